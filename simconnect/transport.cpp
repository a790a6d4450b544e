// CClient: the transport, its reference count, its reads and writes, and
// cutting whole messages out of the received bytes.
#include "simconnect/client.h"

#include "simconnect/io_pool.h"
#include "simconnect/status.h"
#include "simconnect/wire.h"

#include <asio/error.hpp>

#include <cstdlib>
#include <cstring>
#include <new>

std::atomic<int> liveTransportCount{0};

static std::atomic<uint32_t> serialCounter{0};

static uint32_t nextSerial() {
    uint32_t serial;
    do serial = serialCounter.fetch_add(1) + 1;
    while (serial == 0);
    return serial;
}

static void freeSendQueue(CClient* client) {
    std::lock_guard lock(client->sendQueueLock);
    while (MessageRecord* record = client->sendHead) {
        client->sendHead = record->next;
        std::free(record->data);
        delete record;
    }
    client->sendTail = nullptr;
    client->sendCount = 0;
    client->sendBytes = 0;
}

CClient::CClient() : stream(ioContext()) {
    liveTransportCount.fetch_add(1);
    readBlock.owner = this;
    writeBlock.owner = this;
    writeBlock.isWrite = true;
}

CClient::~CClient() { liveTransportCount.fetch_sub(1); }

void CClient::prepare() {
    freeSendQueue(this);
    std::free(writeBuffer);
    writeBuffer = nullptr;
    writeInProgress = false;
    serial.store(nextSerial());
    readPosition = receiveEnd = receiveStart;
}

void CClient::disconnect(bool failure, uint32_t code) {
    std::unique_lock lock(stateLock, std::defer_lock);
    if (stateLockInitialised) lock.lock();
    uint32_t oldState = state;
    state = STATE_DISCONNECTED;
    serial.store(0);
    if (oldState != STATE_DISCONNECTED && byteStreamIsOpen(stream)) closeByteStream(stream, oldState == STATE_CONNECTED);
    // The first failure is the one the application hears about; a later
    // close or a cancelled I/O must not hide it.
    if (failure) {
        uint32_t none = 0;
        failureCode.compare_exchange_strong(none, code);
        closedWithFailure.store(1);
    }
}

void CClient::onMessage(ReceiveRecord&) {}

void CClient::onData() {}

void addReference(CClient* client) { client->references.fetch_add(1, std::memory_order_relaxed); }

void releaseReference(CClient* client) {
    if (client->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    freeSendQueue(client);
    std::free(client->writeBuffer);
    client->writeBuffer = nullptr;
    std::free(client->receiveStart);
    client->receiveStart = client->receiveEnd = client->readPosition = nullptr;
    std::free(client->record.data);
    client->record = {0, 0, nullptr};
    delete client;
}

bool initialiseTransport(CClient* client, ByteStream&& stream, uint32_t kind,
                         int addressFamily, uint32_t maxMessageSize, bool disableNagle) {
    client->stream = std::move(stream);
    client->transportKind = kind;
    client->addressFamily = addressFamily;
    client->maxMessageSize = maxMessageSize;
    client->disableNagle = disableNagle;
    std::free(client->receiveStart);
    client->receiveStart = static_cast<uint8_t*>(std::malloc(RECEIVE_BUFFER_STEP));
    if (!client->receiveStart) return false;
    client->receiveCapacity = RECEIVE_BUFFER_STEP;
    client->receiveEnd = client->readPosition = client->receiveStart;
    client->record = {0, 0, nullptr};
    client->readBlock = {client, false, 0, nullptr};
    client->writeBlock = {client, true, 0, nullptr};
    client->closedWithFailure.store(0);
    client->state = STATE_DISCONNECTED;
    client->stateLockInitialised = true;
    return true;
}

// The status a finished read or write hands to the completion routine.
static void ioDone(IoBlock* block, const std::error_code& error, size_t bytes) {
    uint32_t status = 0;
    if (error == asio::error::eof) {
        bytes = 0;
    } else if (error) {
        status = failureCodeForError(error);
        block->owner->lastSystemError.store(uint32_t(error.value()));
    }
    completionRoutine(status, uint32_t(bytes), block);
}

// Posting, with the state lock held. Returns 0, or the failure code when the
// I/O could not even be posted (the connection is then closed by the caller,
// after the lock). `post` starts the Asio operation with the completion handler.
template <typename Post>
static uint32_t postLocked(CClient* client, IoBlock* block, Post post) {
    addReference(client);
    try {
        post(asio::buffer(block->pointer, block->length),
             [block](const std::error_code& error, size_t bytes) { ioDone(block, error, bytes); });
    } catch (const std::bad_alloc&) {
        releaseReference(client);
        return SC_STATUS_NO_RESOURCES;
    } catch (const std::system_error& error) {
        releaseReference(client);
        return failureCodeForError(error.code());
    }
    return 0;
}

static uint32_t postReadLocked(CClient* client) {
    if (client->state != STATE_CONNECTED) return 0;
    IoBlock* block = &client->readBlock;
    block->length = client->receiveCapacity - uint32_t(client->receiveEnd - client->receiveStart);
    block->pointer = client->receiveEnd;
    return postLocked(client, block, [client](auto buffer, auto done) { byteStreamReadSome(client->stream, buffer, done); });
}

static uint32_t postWriteLocked(CClient* client) {
    IoBlock* block = &client->writeBlock;
    block->length = client->writeSize - client->writeDone;
    block->pointer = client->writeBuffer + client->writeDone;
    return postLocked(client, block, [client](auto buffer, auto done) { byteStreamWriteSome(client->stream, buffer, done); });
}

static uint32_t startWriteLocked(CClient* client, bool afterCompletion) {
    if (!afterCompletion && client->writeInProgress) return 0;
    std::free(client->writeBuffer);
    client->writeBuffer = nullptr;
    MessageRecord* record;
    {
        std::lock_guard lock(client->sendQueueLock);
        record = client->sendHead;
        if (record) {
            client->sendHead = record->next;
            if (!client->sendHead) client->sendTail = nullptr;
            client->sendCount -= 1;
            client->sendBytes -= record->size;
        }
    }
    if (!record) {
        if (afterCompletion) client->writeInProgress = false;
        return 0;
    }
    client->writeBuffer = record->data;
    client->writeSize = record->size;
    client->writeDone = 0;
    delete record;
    client->writeInProgress = true;
    return postWriteLocked(client);
}

bool queueSendRecord(CClient* client, MessageRecord* record) {
    uint32_t failure = 0;
    {
        std::unique_lock lock(client->stateLock, std::defer_lock);
        if (client->stateLockInitialised) lock.lock();
        if (client->state != STATE_CONNECTED) {
            std::free(record->data);
            delete record;
            return false;
        }
        {
            std::lock_guard queueLock(client->sendQueueLock);
            record->next = nullptr;
            if (client->sendTail)
                client->sendTail->next = record;
            else
                client->sendHead = record;
            client->sendTail = record;
            client->sendCount += 1;
            client->sendBytes += record->size;
        }
        failure = startWriteLocked(client, false);
    }
    if (failure) client->disconnect(true, failure);
    return failure == 0;
}

void postFirstRead(CClient* client) {
    uint32_t failure;
    {
        std::lock_guard lock(client->stateLock);
        failure = postReadLocked(client);
    }
    if (failure) client->disconnect(true, failure);
}

int extractMessage(CClient* client) {
    uint32_t available = uint32_t(client->receiveEnd - client->readPosition);
    int result;
    if (available < 4) {
        result = EXTRACT_NEED_MORE;
    } else {
        uint32_t size = getU32(client->readPosition, MESSAGE_SIZE_WORD);
        // Nothing above the buffer's limit can ever be completed: refuse it
        // before allocating for it.
        if (size > client->maxMessageSize || size > RECEIVE_BUFFER_LIMIT) return EXTRACT_TOO_LARGE;
        if (size < 4) return EXTRACT_TOO_SMALL;
        ReceiveRecord& record = client->record;
        if (record.capacity < size) {
            std::free(record.data);
            record.data = static_cast<uint8_t*>(std::malloc(size));
            record.capacity = record.data ? size : 0;
        }
        record.size = int32_t(size);
        if (!record.data) return EXTRACT_NO_MEMORY;
        if (available < size) {
            result = EXTRACT_NEED_MORE;
        } else {
            std::memcpy(record.data, client->readPosition, size);
            client->readPosition += size;
            if (client->readPosition == client->receiveEnd) client->readPosition = client->receiveEnd = client->receiveStart;
            result = EXTRACT_MESSAGE;
        }
    }

    if (result == EXTRACT_MESSAGE) {
        uint32_t left = uint32_t(client->receiveEnd - client->readPosition);
        if (left >= 4 && getU32(client->readPosition, MESSAGE_SIZE_WORD) <= left) return result;
    }
    if (uint32_t(client->receiveEnd - client->receiveStart) < client->receiveCapacity) return result;
    if (client->readPosition > client->receiveStart) {
        uint32_t unread = uint32_t(client->receiveEnd - client->readPosition);
        std::memmove(client->receiveStart, client->readPosition, unread);
        client->readPosition = client->receiveStart;
        client->receiveEnd = client->receiveStart + unread;
        return result;
    }
    // The buffer is full of one message that is not complete yet.
    if (client->receiveCapacity >= RECEIVE_BUFFER_LIMIT) return EXTRACT_TOO_LARGE;
    uint32_t capacity = client->receiveCapacity + RECEIVE_BUFFER_STEP;
    auto* grown = static_cast<uint8_t*>(std::malloc(capacity));
    if (!grown) return EXTRACT_NO_MEMORY;
    uint32_t used = uint32_t(client->receiveEnd - client->receiveStart);
    std::memcpy(grown, client->receiveStart, used);
    std::free(client->receiveStart);
    client->receiveStart = client->readPosition = grown;
    client->receiveEnd = grown + used;
    client->receiveCapacity = capacity;
    return result;
}

static void readCompleted(CClient* client, uint32_t bytes) {
    client->receiveEnd += bytes;
    client->lastReceiveBytes = bytes;
    for (;;) {
        int result = extractMessage(client);
        if (result == EXTRACT_MESSAGE) {
            client->onMessage(client->record);
            continue;
        }
        if (result == EXTRACT_NEED_MORE) {
            uint32_t failure;
            {
                std::lock_guard lock(client->stateLock);
                failure = postReadLocked(client);
            }
            if (failure) client->disconnect(true, failure);
        } else if (result == EXTRACT_TOO_LARGE || result == EXTRACT_TOO_SMALL) {
            client->disconnect(true, uint32_t(SC_ABORT));
        } else {
            client->disconnect(true, uint32_t(SC_OUT_OF_MEMORY));
        }
        return;
    }
}

static void writeCompleted(CClient* client, uint32_t bytes) {
    uint32_t failure = 0;
    {
        std::lock_guard lock(client->stateLock);
        client->lastSendBytes = bytes;
        if (client->state == STATE_CONNECTED) {
            client->writeDone += bytes;
            // A socket may take part of a buffer; the rest goes before anything else.
            failure = client->writeDone < client->writeSize ? postWriteLocked(client) : startWriteLocked(client, true);
        }
    }
    if (failure) client->disconnect(true, failure);
}

void completionRoutine(uint32_t status, uint32_t bytes, IoBlock* block) {
    if (!block || !block->owner) return;
    CClient* client = block->owner;
    if (status != 0) {
        client->disconnect(true, status);
    } else if (bytes == 0) {
        client->disconnect(true, SC_STATUS_END_OF_STREAM);
    } else if (block->isWrite) {
        writeCompleted(client, bytes);
    } else {
        readCompleted(client, bytes);
    }
    releaseReference(client);
}
