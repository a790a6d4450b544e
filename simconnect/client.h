#pragma once
// A connection to the simulator: CClient is the transport (a TCP socket or
// the named pipe: a Unix socket on Linux, a pipe handle on Windows; one read
// and at most one write in flight on the completion threads), ClientClient the connection built on it (staging
// and send ids, the queue of received messages, notification, in-process
// mode).
//
// Locks: stateLock guards the state, the serial and every call on the socket
// (posting reads and writes, shutting down, closing); sendQueueLock guards
// the send queue; receiveQueueLock guards the received messages; notifyLock
// guards the notification targets and is held while announcing. Order: stateLock, then sendQueueLock. Nothing calls
// user code while holding a lock.
#include "simconnect/messages.h"

#include "platform/byte_stream.h"

#include <atomic>
#include <cstdint>
#include <mutex>

struct NotifyEvent;
class CClient;

// A queued message: a send record on the way out, a receive node on the way in.
struct MessageRecord {
    MessageRecord* next;
    uint8_t* data;  // heap (malloc), owned unless hostOwned
    uint32_t size;
    uint32_t serial;
    bool hostOwned;
};

// The message being cut out of the receive buffer.
struct ReceiveRecord {
    int32_t size;
    uint32_t capacity;
    uint8_t* data;
};

// One direction of I/O in flight; stands for the system's overlapped block.
struct IoBlock {
    CClient* owner;
    bool isWrite;
    uint32_t length;   // buffer descriptor
    uint8_t* pointer;
};

constexpr uint32_t STATE_DISCONNECTED = 0;
constexpr uint32_t STATE_CONNECTED = 2;
constexpr uint32_t TRANSPORT_SOCKET = 0;
constexpr uint32_t TRANSPORT_PIPE = 1;

constexpr uint32_t RECEIVE_BUFFER_STEP = 2048;
constexpr uint32_t RECEIVE_BUFFER_LIMIT = 0x100000;
constexpr uint32_t DEFAULT_MAX_RECEIVE_SIZE = 41088;
constexpr uint32_t STAGING_CAPACITY = 41088;

// extractMessage results.
constexpr int EXTRACT_MESSAGE = 0;
constexpr int EXTRACT_NEED_MORE = 1;
constexpr int EXTRACT_TOO_LARGE = 2;
constexpr int EXTRACT_TOO_SMALL = 3;
constexpr int EXTRACT_NO_MEMORY = 4;

class CClient {
public:
    CClient();
    virtual ~CClient();
    virtual void prepare();
    virtual void disconnect(bool failure, uint32_t code);
    virtual void onMessage(ReceiveRecord& record);
    virtual void onData();

    ByteStream stream;  // closed: no handle
    uint32_t state = STATE_DISCONNECTED;
    std::atomic<uint32_t> lastSystemError{0};
    std::atomic<uint32_t> failureCode{0};
    uint32_t transportKind = TRANSPORT_SOCKET;
    uint32_t lastReceiveBytes = 0;

    std::mutex sendQueueLock;
    MessageRecord* sendHead = nullptr;
    MessageRecord* sendTail = nullptr;
    uint32_t sendCount = 0;
    uint32_t sendBytes = 0;

    bool writeInProgress = false;
    uint32_t lastSendBytes = 0;

    uint8_t* receiveStart = nullptr;
    uint8_t* receiveEnd = nullptr;
    uint8_t* readPosition = nullptr;
    uint32_t receiveCapacity = 0;

    std::mutex stateLock;
    bool stateLockInitialised = false;

    ReceiveRecord record = {0, 0, nullptr};

    int addressFamily = 0;  // 0 for the pipe
    bool disableNagle = false;

    IoBlock readBlock = {};
    IoBlock writeBlock = {};
    uint8_t* writeBuffer = nullptr;  // the heap block being written
    uint32_t writeSize = 0;
    uint32_t writeDone = 0;

    std::atomic<uint32_t> serial{0};
    uint32_t maxMessageSize = 1024;
    std::atomic<uint32_t> references{1};
    std::atomic<uint32_t> closedWithFailure{0};
};

// Live transport objects in the process. Changed by each transport's
// constructor and destructor, on whichever thread makes or drops it.
extern std::atomic<int> liveTransportCount;

void addReference(CClient* client);
void releaseReference(CClient* client);

// Right after connecting: takes the socket, sets up the receive side.
bool initialiseTransport(CClient* client, ByteStream&& stream, uint32_t kind,
                         int addressFamily, uint32_t maxMessageSize, bool disableNagle);
// Posts a read when connected; closes the connection as a failure when the
// read cannot be posted.
void postFirstRead(CClient* client);

// The completion routine: status 0 or a failure code, the byte count, and the
// block of the read or write that completed. Drops that I/O's reference.
void completionRoutine(uint32_t status, uint32_t bytes, IoBlock* block);

int extractMessage(CClient* client);

// Queues a heap block for writing; it is dropped when not connected. False
// when it was dropped or its write could not be started.
bool queueSendRecord(CClient* client, MessageRecord* record);

class ClientClient : public CClient {
public:
    ClientClient();
    ~ClientClient() override;
    void prepare() override;
    void disconnect(bool failure, uint32_t code) override;
    void onMessage(ReceiveRecord& record) override;

    std::mutex receiveQueueLock;
    MessageRecord* receiveHead = nullptr;
    MessageRecord* receiveTail = nullptr;
    uint32_t receiveCount = 0;
    uint32_t receiveBytes = 0;

    // Guarded by notifyLock, which is held while announcing; it is always the
    // last lock taken.
    std::mutex notifyLock;
    void* notifyWindow = nullptr;
    uint32_t notifyMessage = 0;
    NotifyEvent* notifyEvent = nullptr;

    DispatchCallback defaultCallback = nullptr;
    DispatchCallback lastCallback = nullptr;
    void* lastContext = nullptr;

    uint32_t stagingCapacity = 0;
    uint8_t* staging = nullptr;
    uint8_t* flushMark = nullptr;
    uint8_t* writePosition = nullptr;

    uint32_t sendId = 0;

    ClientClient* previous = nullptr;
    ClientClient* next = nullptr;

    // In-process mode.
    std::atomic<uint32_t> hostId{0};
    uint32_t inProcessState = 0;  // 0 none, 1 host window known, 2 registration sent
    void* hostWindow = nullptr;
    uint8_t registrationBlock[32] = {};
    HostAllocateFunction hostAllocate = nullptr;
    HostReleaseFunction hostRelease = nullptr;
    HostSubmitFunction hostSubmit = nullptr;
    HostFreeReceivedFunction hostFreeReceived = nullptr;
    std::atomic<bool> inProcessActive{false};
    struct PendingHostBuffer {
        uint8_t* buffer;
        uint32_t size;
    };
    PendingHostBuffer* pendingHost = nullptr;
    uint32_t pendingHostCount = 0;
    uint32_t pendingHostCapacity = 0;
};

// Live connection objects in the process. Changed by each connection's
// constructor and destructor, on whichever thread makes or drops it.
extern std::atomic<int> liveConnectionCount;

// Queues one received message and notifies; takes ownership of data.
void queueReceivedMessage(ClientClient* client, uint8_t* data, uint32_t size, uint32_t serial, bool hostOwned);
// Sets where arrivals and failures are announced.
void setNotification(ClientClient* client, void* window, uint32_t message, NotifyEvent* event);

// The send path. reserveMessage gives the place for `size` bytes with the
// next send id stamped at byte 12, or nullptr with *broken telling a broken
// connection from no room.
uint8_t* reserveMessage(ClientClient* client, uint32_t size, bool* broken);
void releaseMessage(ClientClient* client, uint8_t* message, uint32_t size);
// Queues what is staged. False when something staged was lost: no memory for
// it, or the transport went away since it was reserved.
bool commitMessage(ClientClient* client);
// The status an operation returns when reserveMessage gave nothing.
int32_t reserveFailureStatus(ClientClient* client, bool broken);
