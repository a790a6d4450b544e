// The messages the client sends: open, add a definition field, request data.
#include "simconnect/client.h"
#include "simconnect/requests.h"
#include "simconnect/wire.h"

#include <cstring>

static void writeHeader(uint8_t* message, uint32_t size, uint32_t type) {
    putU32(message, MESSAGE_SIZE_WORD, size);
    putU32(message, MESSAGE_VERSION_WORD, WIRE_VERSION);
    putU32(message, MESSAGE_TYPE_WORD, type);
}

// Copies name (nullptr: empty) with its zero into a 256-byte field.
static bool writeName(uint8_t* field, const char* name) {
    size_t length = name ? std::strlen(name) : 0;
    if (length > NAME_FIELD_SIZE - 1) return false;
    if (length) std::memcpy(field, name, length);
    field[length] = 0;
    return true;
}

int32_t sendOpenMessage(ClientClient* client, const char* applicationName) {
    bool broken;
    uint8_t* message = reserveMessage(client, OPEN_SIZE, &broken);
    if (!message) {
        int32_t code = int32_t(client->failureCode.load());
        return broken && code < 0 ? code : SC_FAIL;
    }
    writeHeader(message, OPEN_SIZE, TYPE_OPEN);
    if (!writeName(message + OPEN_NAME, applicationName)) {
        releaseMessage(client, message, OPEN_SIZE);
        return SC_NAME_TOO_LONG;
    }
    // The trailer words the simulator expects after the name.
    putU32(message, OPEN_TRAILER + 0, 0);
    const uint8_t marker[4] = {0x00, 0x48, 0x4B, 0x00};
    std::memcpy(message + OPEN_TRAILER + 4, marker, sizeof marker);
    putU32(message, OPEN_TRAILER + 8, 11);
    putU32(message, OPEN_TRAILER + 12, 0);
    putU32(message, OPEN_TRAILER + 16, 62651);
    putU32(message, OPEN_TRAILER + 20, 3);
    // Unlike later requests, an open message that is lost leaves a connection
    // that will never open: report it.
    if (!commitMessage(client)) return SC_FAIL;
    return SC_OK;
}

int32_t addDefinitionField(ClientClient* client, uint32_t definitionId, const char* variableName,
                           const char* unitName, uint32_t dataType, float epsilon, uint32_t fieldId) {
    if (!client) return SC_FAIL;
    bool broken;
    uint8_t* message = reserveMessage(client, ADD_FIELD_SIZE, &broken);
    if (!message) return reserveFailureStatus(client, broken);
    writeHeader(message, ADD_FIELD_SIZE, TYPE_ADD_DEFINITION_FIELD);
    putU32(message, ADD_FIELD_DEFINITION, definitionId);
    if (!writeName(message + ADD_FIELD_VARIABLE, variableName) || !writeName(message + ADD_FIELD_UNIT, unitName)) {
        releaseMessage(client, message, ADD_FIELD_SIZE);
        return SC_NAME_TOO_LONG;
    }
    putU32(message, ADD_FIELD_DATA_TYPE, dataType);
    putF32(message, ADD_FIELD_EPSILON, epsilon);
    putU32(message, ADD_FIELD_FIELD_ID, fieldId);
    commitMessage(client);
    return SC_OK;
}

int32_t requestObjectData(ClientClient* client, uint32_t requestId, uint32_t definitionId, uint32_t objectId,
                          uint32_t period, uint32_t flags, uint32_t origin, uint32_t interval, uint32_t limit) {
    if (!client) return SC_FAIL;
    bool broken;
    uint8_t* message = reserveMessage(client, REQUEST_SIZE, &broken);
    if (!message) return reserveFailureStatus(client, broken);
    writeHeader(message, REQUEST_SIZE, TYPE_REQUEST_OBJECT_DATA);
    const uint32_t words[] = {requestId, definitionId, objectId, period, flags, origin, interval, limit};
    for (uint32_t i = 0; i < 8; ++i) putU32(message, REQUEST_REQUEST_ID + 4 * i, words[i]);
    commitMessage(client);
    return SC_OK;
}

uint32_t lastSendId(ClientClient* client) { return client ? client->sendId : 0; }
