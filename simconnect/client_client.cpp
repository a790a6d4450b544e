// ClientClient: the connection on top of the transport. Staging and sending,
// the queue of received messages, notification, dispatching.
#include "simconnect/client.h"

#include "simconnect/in_process.h"
#include "simconnect/status.h"
#include "simconnect/wire.h"

#include "platform/notify_event.h"
#include "platform/window_message.h"

#include <asio/ip/tcp.hpp>

#include <cstdlib>
#include <cstring>
#include <new>

std::atomic<int> liveConnectionCount{0};

ClientClient::ClientClient() {
    liveConnectionCount.fetch_add(1);
    staging = static_cast<uint8_t*>(std::calloc(STAGING_CAPACITY, 1));
    stagingCapacity = staging ? STAGING_CAPACITY : 0;
    flushMark = writePosition = staging;
}

static void freeReceivedData(ClientClient* client, MessageRecord* node) {
    if (node->hostOwned) {
        if (client->hostFreeReceived) client->hostFreeReceived(client->hostId.load(), node->serial, node->data);
    } else {
        std::free(node->data);
    }
}

ClientClient::~ClientClient() {
    liveConnectionCount.fetch_sub(1);
    while (MessageRecord* node = receiveHead) {
        receiveHead = node->next;
        freeReceivedData(this, node);
        delete node;
    }
    receiveTail = nullptr;
    std::free(pendingHost);
    std::free(staging);
}

void ClientClient::prepare() {
    CClient::prepare();
    if (disableNagle && transportKind == TRANSPORT_SOCKET && addressFamily != 0) {
        std::error_code ignored;
        stream.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    std::lock_guard lock(stateLock);
    state = STATE_CONNECTED;
}

// The targets are used under their own lock, so that once setNotification
// has cleared them no thread is still announcing to an event the caller may
// be about to free.
static void notify(ClientClient* client) {
    std::lock_guard lock(client->notifyLock);
    if (client->notifyWindow && client->notifyMessage)
        postWindowMessage(client->notifyWindow, client->notifyMessage, 0, 0);
    if (client->notifyEvent) setNotifyEvent(client->notifyEvent);
}

void ClientClient::disconnect(bool failure, uint32_t code) {
    CClient::disconnect(failure, code);
    if (failure) notify(this);
}

void ClientClient::onMessage(ReceiveRecord& received) {
    uint8_t* data = received.data;
    uint32_t size = uint32_t(received.size);
    received = {0, 0, nullptr};
    queueReceivedMessage(this, data, size, serial.load(), false);
}

void setNotification(ClientClient* client, void* window, uint32_t message, NotifyEvent* event) {
    std::lock_guard lock(client->notifyLock);
    client->notifyWindow = window;
    client->notifyMessage = message;
    client->notifyEvent = event;
}

void queueReceivedMessage(ClientClient* client, uint8_t* data, uint32_t size, uint32_t serial, bool hostOwned) {
    auto* node = new (std::nothrow) MessageRecord{nullptr, data, size, serial, hostOwned};
    if (!node) {
        // Losing a message silently would leave the application waiting for
        // it; end the connection instead.
        MessageRecord lost{nullptr, data, size, serial, hostOwned};
        freeReceivedData(client, &lost);
        client->disconnect(true, uint32_t(SC_OUT_OF_MEMORY));
        return;
    }
    {
        std::lock_guard lock(client->receiveQueueLock);
        if (client->receiveTail)
            client->receiveTail->next = node;
        else
            client->receiveHead = node;
        client->receiveTail = node;
        client->receiveCount += 1;
        client->receiveBytes += size;
    }
    notify(client);
}

// ---- sending ----

static uint32_t nextSendId(ClientClient* client) {
    if (++client->sendId == 0) client->sendId = 1;
    return client->sendId;
}

uint8_t* reserveMessage(ClientClient* client, uint32_t size, bool* broken) {
    *broken = false;
    if (!client->staging) return nullptr;
    if (client->closedWithFailure.load()) {
        *broken = true;
        return nullptr;
    }
    if (client->inProcessActive.load()) {
        if (uint8_t* buffer = reserveHostBuffer(client, size)) {
            putU32(buffer, MESSAGE_SEND_ID_WORD, nextSendId(client));
            return buffer;
        }
    }
    if (client->stagingCapacity - uint32_t(client->writePosition - client->flushMark) < size) return nullptr;
    uint8_t* message = client->writePosition;
    putU32(message, MESSAGE_SEND_ID_WORD, nextSendId(client));
    client->writePosition += size;
    return message;
}

void releaseMessage(ClientClient* client, uint8_t* message, uint32_t size) {
    if (releaseHostBuffer(client, message)) return;
    client->writePosition = message;
    std::memset(message, 0, size);
}

bool commitMessage(ClientClient* client) {
    // A message the host gave no buffer for went to the staging area: it
    // leaves by the socket rather than staying there for ever.
    if (client->inProcessActive.load()) submitHostBuffers(client);
    if (client->writePosition == client->flushMark) return true;
    uint32_t size = uint32_t(client->writePosition - client->flushMark);
    auto* data = static_cast<uint8_t*>(std::malloc(size));
    auto* record = data ? new (std::nothrow) MessageRecord{nullptr, data, size, client->serial.load(), false} : nullptr;
    if (data && record) std::memcpy(data, client->flushMark, size);
    std::memset(client->flushMark, 0, size);
    client->writePosition = client->flushMark;
    if (!record) {
        std::free(data);
        return false;
    }
    return queueSendRecord(client, record);
}

int32_t reserveFailureStatus(ClientClient* client, bool broken) {
    if (broken) {
        int32_t code = int32_t(client->failureCode.load());
        return code < 0 ? code : SC_FAIL;
    }
    return SC_FAIL;
}

// ---- dispatching ----

int32_t dispatchMessages(ClientClient* client, DispatchCallback callback, void* context) {
    if (!client) return SC_FAIL;
    DispatchCallback chosen = callback ? callback : client->defaultCallback;
    if (!chosen) return SC_FAIL;
    client->lastCallback = chosen;
    client->lastContext = context;

    MessageRecord* node;
    {
        std::lock_guard lock(client->receiveQueueLock);
        node = client->receiveHead;
        client->receiveHead = client->receiveTail = nullptr;
        client->receiveCount = 0;
        client->receiveBytes = 0;
    }
    while (node) {
        MessageRecord* next = node->next;
        if (node->size >= MIN_RECEIVED_SIZE && node->data) {
            checkOpenReply(client, node->data, node->size);
            chosen(node->data, node->size, context);
        }
        freeReceivedData(client, node);
        delete node;
        node = next;
    }
    if (client->closedWithFailure.load()) return int32_t(client->failureCode.load());
    return SC_OK;
}
