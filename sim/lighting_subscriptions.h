#pragma once
// What the lighting monitor asks the simulator for. Each subscription uses
// one number as its data definition and its request identifier.
#include "sim/aircraft_profiles.h"

#include <cstddef>
#include <cstdint>

class ClientClient;

constexpr uint32_t AIRCRAFT_CHECK_ID = 4;   // the built-ins' detection fields, in table order
constexpr uint32_t FENIX_LIGHTING_ID = 2;   // the first place of the aircraft table
constexpr uint32_t FBW_LIGHTING_ID = 3;     // the second
// The lighting of the user's own profiles: 5, 6, ... in table order.
constexpr uint32_t FIRST_USER_LIGHTING_ID = 5;

// The detection of any other profile with a variable of its own (a user
// profile, or a built-in's place holding another variable): 100 + its place
// in the table, so that a variable the simulator refuses costs that profile
// alone.
constexpr uint32_t FIRST_OWN_DETECTION_ID = 100;

// Codes whose meaning belongs to the simulator.
constexpr uint32_t DATA_TYPE_FLOAT64 = 4;
constexpr uint32_t UNUSED_FIELD_ID = 0xFFFFFFFFu;
constexpr uint32_t USER_AIRCRAFT_OBJECT = 0;
constexpr uint32_t PERIOD_SECOND = 4;
constexpr uint32_t FLAG_CHANGED_ONLY = 1;
constexpr uint32_t AIRCRAFT_CHECK_INTERVAL = 10;  // seconds between aircraft reports

// The lighting subscription of the profile at `position` (from 0) of the
// aircraft table: the built-ins' places keep their numbers, whoever fills them.
constexpr uint32_t lightingIdOfProfile(size_t position) {
    return position == 0 ? FENIX_LIGHTING_ID
         : position == 1 ? FBW_LIGHTING_ID
                         : FIRST_USER_LIGHTING_ID + uint32_t(position - 2);
}

constexpr uint32_t detectionIdOfProfile(size_t position) { return FIRST_OWN_DETECTION_ID + uint32_t(position); }
static_assert(lightingIdOfProfile(2 + MAX_USER_AIRCRAFT_PROFILES) < FIRST_OWN_DETECTION_ID,
              "lighting and detection numbers must not meet");

// One 64-bit float field of a definition.
int32_t addLightingField(ClientClient* connection, uint32_t definitionId, const char* variable, const char* unit);
// Once-a-second reports, changes only, of definition `id` as request `id`.
int32_t requestLightingData(ClientClient* connection, uint32_t id, uint32_t interval);
