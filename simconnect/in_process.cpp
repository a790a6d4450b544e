#include "simconnect/in_process.h"

#include "simconnect/client.h"
#include "simconnect/connection.h"
#include "simconnect/live_connections.h"
#include "simconnect/wire.h"

#include "platform/host_lookup.h"
#include "platform/window_message.h"


#include <cstdlib>
#include <cstring>

void* findInProcessHost() {
    auto mainWindow = reinterpret_cast<HostMainWindowFunction>(findOwnExport("FlightSimGetMainHwnd"));
    auto processId = reinterpret_cast<HostProcessIdFunction>(findOwnExport("FlightSimGetProcessId"));
    void* window = mainWindow ? mainWindow() : nullptr;
    uint32_t pid = processId ? processId() : 0;
    if (!window || pid != currentProcessId()) return nullptr;
    void* module = moduleOfAddress(reinterpret_cast<const void*>(&openConnection));
    if (!module) return nullptr;
    postWindowMessage(window, WM_COMMAND_MESSAGE, REGISTRATION_COMMAND, int64_t(reinterpret_cast<intptr_t>(module)));
    return window;
}

void checkOpenReply(ClientClient* client, const uint8_t* message, uint32_t size) {
    if (size != OPEN_REPLY_SIZE || getU32(message, MESSAGE_TYPE_WORD) != KIND_OPEN_REPLY) return;
    if (client->hostId.load() != 0 || client->inProcessState != 1) return;
    uint32_t hostId = getU32(message, OPEN_REPLY_HOST_ID);
    if (hostId == 0) return;
    client->hostId.store(hostId);
    client->inProcessState = 2;

    uint8_t* block = client->registrationBlock;
    putU32(block, 0, REGISTRATION_BLOCK_SIZE);
    putU32(block, 4, 1);
    putU32(block, 8, hostId);
    putU32(block, 12, client->serial.load());
    void* functions[2] = {reinterpret_cast<void*>(&receiveHostFunctions), reinterpret_cast<void*>(&receiveHostMessage)};
    std::memcpy(block + 16, functions, sizeof functions);
    postWindowMessage(client->hostWindow, WM_COMMAND_MESSAGE, REGISTRATION_COMMAND,
                      int64_t(reinterpret_cast<intptr_t>(block)));
}

static int32_t takeFunctions(ClientClient* client, void* argument) {
    if (client->inProcessActive.load()) return 0;
    const auto* block = static_cast<const uint8_t*>(argument);
    void* functions[4];
    std::memcpy(functions, block + 16, sizeof functions);
    client->hostAllocate = reinterpret_cast<HostAllocateFunction>(functions[0]);
    client->hostRelease = reinterpret_cast<HostReleaseFunction>(functions[1]);
    client->hostSubmit = reinterpret_cast<HostSubmitFunction>(functions[2]);
    client->hostFreeReceived = reinterpret_cast<HostFreeReceivedFunction>(functions[3]);
    client->inProcessActive.store(true);
    return 1;
}

int32_t receiveHostFunctions(const void* block) {
    if (!block) return 0;
    if (getU32(block, 0) != HOST_FUNCTIONS_BLOCK_SIZE || getU32(block, 4) != 2) return 0;
    return withConnection(getU32(block, 8), getU32(block, 12), takeFunctions, const_cast<void*>(block));
}

struct HostMessage {
    uint32_t size;
    void* data;
};

static int32_t queueHostMessage(ClientClient* client, void* argument) {
    auto* message = static_cast<HostMessage*>(argument);
    queueReceivedMessage(client, static_cast<uint8_t*>(message->data), message->size, client->serial.load(), true);
    return 1;
}

void receiveHostMessage(uint32_t hostId, uint32_t serial, uint32_t size, void* data) {
    HostMessage message = {size, data};
    withConnection(hostId, serial, queueHostMessage, &message);
}

uint8_t* reserveHostBuffer(ClientClient* client, uint32_t size) {
    if (!client->hostAllocate) return nullptr;
    auto* buffer = static_cast<uint8_t*>(client->hostAllocate(client->hostId.load(), client->serial.load(), size));
    if (!buffer) return nullptr;
    if (client->pendingHostCount == client->pendingHostCapacity) {
        uint32_t capacity = client->pendingHostCapacity ? client->pendingHostCapacity * 2 : 4;
        void* grown = std::realloc(client->pendingHost, capacity * sizeof(ClientClient::PendingHostBuffer));
        if (!grown) {
            if (client->hostRelease) client->hostRelease(client->hostId.load(), client->serial.load(), buffer);
            return nullptr;
        }
        client->pendingHost = static_cast<ClientClient::PendingHostBuffer*>(grown);
        client->pendingHostCapacity = capacity;
    }
    std::memset(buffer, 0, size);
    client->pendingHost[client->pendingHostCount++] = {buffer, size};
    return buffer;
}

bool releaseHostBuffer(ClientClient* client, uint8_t* buffer) {
    for (uint32_t i = 0; i < client->pendingHostCount; ++i) {
        if (client->pendingHost[i].buffer != buffer) continue;
        if (client->hostRelease) client->hostRelease(client->hostId.load(), client->serial.load(), buffer);
        std::memmove(&client->pendingHost[i], &client->pendingHost[i + 1],
                     (client->pendingHostCount - i - 1) * sizeof(ClientClient::PendingHostBuffer));
        client->pendingHostCount -= 1;
        return true;
    }
    return false;
}

void submitHostBuffers(ClientClient* client) {
    for (uint32_t i = 0; i < client->pendingHostCount; ++i)
        if (client->hostSubmit)
            client->hostSubmit(client->hostId.load(), client->serial.load(), client->pendingHost[i].size,
                               client->pendingHost[i].buffer);
    client->pendingHostCount = 0;
}
