#pragma once
// What the lighting monitor asks the simulator for. Each subscription uses
// one number as its data definition and its request identifier.
#include <cstdint>

class ClientClient;

constexpr uint32_t AIRCRAFT_CHECK_ID = 4;   // L:FNX_FLT_LOADED, L:A32NX_IS_READY
constexpr uint32_t FENIX_LIGHTING_ID = 2;   // L:N_PED_LIGHTING_PEDESTAL, 0..2
constexpr uint32_t FBW_LIGHTING_ID = 3;     // LIGHT POTENTIOMETER:85, 0..1

constexpr const char* FENIX_LOADED_VARIABLE = "L:FNX_FLT_LOADED";
constexpr const char* FBW_READY_VARIABLE = "L:A32NX_IS_READY";
constexpr const char* FENIX_LIGHTING_VARIABLE = "L:N_PED_LIGHTING_PEDESTAL";
constexpr const char* FBW_LIGHTING_VARIABLE = "LIGHT POTENTIOMETER:85";

// Codes whose meaning belongs to the simulator.
constexpr uint32_t DATA_TYPE_FLOAT64 = 4;
constexpr uint32_t UNUSED_FIELD_ID = 0xFFFFFFFFu;
constexpr uint32_t USER_AIRCRAFT_OBJECT = 0;
constexpr uint32_t PERIOD_SECOND = 4;
constexpr uint32_t FLAG_CHANGED_ONLY = 1;
constexpr uint32_t AIRCRAFT_CHECK_INTERVAL = 10;  // seconds between aircraft reports

// One 64-bit float field of a definition.
int32_t addLightingField(ClientClient* connection, uint32_t definitionId, const char* variable, const char* unit);
// Once-a-second reports, changes only, of definition `id` as request `id`.
int32_t requestLightingData(ClientClient* connection, uint32_t id, uint32_t interval);
