#pragma once
// What the application does on an open connection: ask for data and take
// the messages that came in. Every operation returns a status (status.h).
#include "simconnect/status.h"

#include <cstdint>

class ClientClient;

// Called once per received message; the memory is valid only during the call.
using DispatchCallback = void (*)(const void* message, uint32_t size, void* context);

// Host functions of the in-process mode.
using HostAllocateFunction = void* (*)(uint32_t hostId, uint32_t serial, uint32_t size);
using HostReleaseFunction = void (*)(uint32_t hostId, uint32_t serial, void* buffer);
using HostSubmitFunction = void (*)(uint32_t hostId, uint32_t serial, uint32_t size, void* buffer);
using HostFreeReceivedFunction = void (*)(uint32_t hostId, uint32_t serial, void* data);

int32_t addDefinitionField(ClientClient* client, uint32_t definitionId, const char* variableName,
                           const char* unitName, uint32_t dataType, float epsilon, uint32_t fieldId);

int32_t requestObjectData(ClientClient* client, uint32_t requestId, uint32_t definitionId, uint32_t objectId,
                          uint32_t period, uint32_t flags, uint32_t origin, uint32_t interval, uint32_t limit);

// The send id of the last message the connection stamped, 0 before the
// first: what the simulator names in an exception about it.
uint32_t lastSendId(ClientClient* client);

// Hands every message queued so far to callback (or to the connection's
// default callback when callback is nullptr), in arrival order. Returns 0,
// the connection's failure code once it has broken, or 0x80004005.
int32_t dispatchMessages(ClientClient* client, DispatchCallback callback, void* context);
