#include "sim/lighting_subscriptions.h"

#include "simconnect/messages.h"

int32_t addLightingField(ClientClient* connection, uint32_t definitionId, const char* variable, const char* unit) {
    return addDefinitionField(connection, definitionId, variable, unit, DATA_TYPE_FLOAT64, 0.0f, UNUSED_FIELD_ID);
}

int32_t requestLightingData(ClientClient* connection, uint32_t id, uint32_t interval) {
    return requestObjectData(connection, id, id, USER_AIRCRAFT_OBJECT, PERIOD_SECOND, FLAG_CHANGED_ONLY, 0, interval, 0);
}
