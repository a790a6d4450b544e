// The in-process mode with a fake host: this test program exports the two
// host functions, so the client believes it runs inside the simulator.
#include "tests/simconnect/client_helpers.h"
#include "tests/simconnect/test_env.h"

#include "platform/clock.h"
#include "platform/host_lookup.h"
#include "platform/testing_reset.h"
#include "platform/window_message.h"
#include "simconnect/in_process.h"
#include "simconnect/io_pool.h"
#include "simconnect/wire.h"
#include "testing/simserver/simserver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

// Runs the client in its in-process mode against a fake host built into this test program. Every
// window message the client posts is captured through recordPost, and every call into the host's
// buffer functions is logged in hostCalls. A pipe-only SimServer answers the open. The tests then
// call receiveHostFunctions and receiveHostMessage directly, as the host would. The order matters:
// openConnection posts one message, dispatching the open reply posts the registration block, and
// only after a matching function table is accepted do requests go out through hostSubmit instead
// of the pipe.
static int hostWindowObject;
// Points at a static object, so it is a non-null address that can be compared in posts;
// NoHostWindowMeansNoHost sets it to nullptr for one open and puts it back.
static void* hostWindow = &hostWindowObject;
// SetUp sets this to the test's own process id, so the host is accepted by default; any other
// value makes the client treat the host as absent.
static uint32_t hostProcessId = 0;

// Both are exported with default visibility so they can be found by name in the running process;
// the answers come from the two statics above.
extern "C" __attribute__((visibility("default"))) void* FlightSimGetMainHwnd() { return hostWindow; }
extern "C" __attribute__((visibility("default"))) uint32_t FlightSimGetProcessId() { return hostProcessId; }

// One captured post-message call, argument by argument.
struct Post {
    void* window;
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
};

// One call into the fake host. size is 0 for release and free received, bytes is filled only for
// submit, and pointer is kept only to compare addresses, since the buffer is freed by then.
struct HostCall {
    const char* what;
    uint32_t hostId, serial, size;
    Bytes bytes;
    void* pointer;
};

// recordPost and postsSoFar both take this lock, so copying the list never overlaps a push.
static std::mutex recordMutex;
static std::vector<Post> posts;
static std::vector<HostCall> hostCalls;

// Returning true makes every post look delivered to the client.
static bool recordPost(void* window, uint32_t message, uint64_t wParam, int64_t lParam) {
    std::lock_guard lock(recordMutex);
    posts.push_back({window, message, wParam, lParam});
    return true;
}

// Fills the buffer with 0xEE so any field the client does not write shows up in the submitted
// bytes; SendsAndReceivesThroughTheHost expects word 44 of a request to be 0.
static void* hostAllocate(uint32_t hostId, uint32_t serial, uint32_t size) {
    void* buffer = std::malloc(size);
    std::memset(buffer, 0xEE, size);  // the client must clear it
    hostCalls.push_back({"allocate", hostId, serial, size, {}, buffer});
    return buffer;
}
// Frees the buffer without sending it; the tests match this pointer against the allocate call just
// before it.
static void hostRelease(uint32_t hostId, uint32_t serial, void* buffer) {
    hostCalls.push_back({"release", hostId, serial, 0, {}, buffer});
    std::free(buffer);
}
// Copies the size bytes out before freeing, so the test can still inspect the request afterwards.
static void hostSubmit(uint32_t hostId, uint32_t serial, uint32_t size, void* buffer) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    hostCalls.push_back({"submit", hostId, serial, size, Bytes(bytes, bytes + size), buffer});
    std::free(buffer);
}
// Frees a message buffer that the test passed in through receiveHostMessage; the client is
// expected to hand it back here once it has dispatched it.
static void hostFreeReceived(uint32_t hostId, uint32_t serial, void* data) {
    hostCalls.push_back({"free received", hostId, serial, 0, {}, data});
    std::free(data);
}

class InProcess : public ::testing::Test {
protected:
    TestWorld world;
    SimServer* server = nullptr;
    ClientClient* client = nullptr;

    // The recording lists are static, so they are cleared for each test. Host id 77 is the value
    // the tests expect in the registration block and in every host call.
    void SetUp() override {
        world = enterTestWorld();
        useSkippingClock();
        posts.clear();
        hostCalls.clear();
        hostProcessId = currentProcessId();
        setPostMessageFunction(recordPost);
        SimServerOptions options;
        // With IPv4 off, the pipe named below is the only way to reach the server.
        options.listenIPv4 = false;
        options.pipeName = "\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect";
        options.hostId = 77;
        server = startSimServer(options);
        ASSERT_NE(server, nullptr);
    }

    // The client is closed before the server stops. Transports and the I/O pool must be gone
    // before the platform is reset, and the world is left last because that restores the working
    // directory and deletes the scratch folder.
    void TearDown() override {
        if (client) closeConnection(client);
        stopSimServer(server);
        EXPECT_TRUE(waitForNoTransports());
        stopIoPoolWhenIdle();
        EXPECT_FALSE(ioPoolRunning());
        resetPlatformForTests();
        leaveTestWorld(world);
    }

    // Returns a copy taken under the lock, so the assertions never read the vector while it grows.
    std::vector<Post> postsSoFar() {
        std::lock_guard lock(recordMutex);
        return posts;
    }

    // Builds the block a host passes to receiveHostFunctions: size, kind, host id and serial as
    // 32-bit words at 0, 4, 8 and 12, then the four fake host functions from byte 16. On a 64-bit
    // build the four 8-byte pointers fill bytes 16 to 47 exactly.
    Bytes functionBlock(uint32_t size, uint32_t kind, uint32_t hostId, uint32_t serial) {
        Bytes block(48, 0);
        putU32(block.data(), 0, size);
        putU32(block.data(), 4, kind);
        putU32(block.data(), 8, hostId);
        putU32(block.data(), 12, serial);
        void* functions[4] = {reinterpret_cast<void*>(&hostAllocate), reinterpret_cast<void*>(&hostRelease),
                              reinterpret_cast<void*>(&hostSubmit), reinterpret_cast<void*>(&hostFreeReceived)};
        std::memcpy(block.data() + 16, functions, sizeof functions);
        return block;
    }

    // Opens and dispatches the open reply, which registers with the host.
    void openAndRegister() {
        ASSERT_EQ(openConnection(&client, "Pedestal Lighting Monitor", nullptr, 0, nullptr, 0), 0);
        Collected collected;
        // Dispatching the first message, the open reply, is what triggers registration with the
        // host.
        ASSERT_EQ(dispatchUntil(client, collected, [&] { return !collected.messages.empty(); }), 0);
    }
};

// Before any reply there is exactly one post, to the host window, carrying the client's own
// module, and the state is 1. Dispatching the reply adds a second post whose lParam points to a
// registration block, and the state becomes 2.
TEST_F(InProcess, RegistersWithTheHostAfterTheOpenReply) {
    ASSERT_EQ(openConnection(&client, "x", nullptr, 0, nullptr, 0), 0);
    std::vector<Post> first = postsSoFar();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].window, hostWindow);
    EXPECT_EQ(first[0].message, 0x0111u);
    EXPECT_EQ(first[0].wParam, 0x2002Au);
    EXPECT_EQ(reinterpret_cast<void*>(first[0].lParam), moduleOfAddress(reinterpret_cast<void*>(&openConnection)));
    EXPECT_EQ(client->inProcessState, 1u);

    Collected collected;
    ASSERT_EQ(dispatchUntil(client, collected, [&] { return !collected.messages.empty(); }), 0);
    std::vector<Post> all = postsSoFar();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].wParam, 0x2002Au);
    auto* block = reinterpret_cast<const uint8_t*>(all[1].lParam);
    // 32 bytes: the 16-byte header plus the two 8-byte receiver pointers read below.
    EXPECT_EQ(getU32(block, 0), 32u);
    EXPECT_EQ(getU32(block, 4), 1u);
    EXPECT_EQ(getU32(block, 8), 77u);
    // The block carries the host id the server sent (77) and this connection's serial, the same
    // pair the host must echo back.
    EXPECT_EQ(getU32(block, 12), client->serial.load());
    void* receivers[2];
    std::memcpy(receivers, block + 16, sizeof receivers);
    EXPECT_EQ(receivers[0], reinterpret_cast<void*>(&receiveHostFunctions));
    EXPECT_EQ(receivers[1], reinterpret_cast<void*>(&receiveHostMessage));
    EXPECT_EQ(client->inProcessState, 2u);
}

// Each of the first four blocks is wrong in exactly one word: size 40, kind 1, host 78 or serial +
// 1. All four return 0 and leave the mode inactive. The exact block returns 1, and a second copy
// of it returns 0, so a table is taken only once.
TEST_F(InProcess, FunctionTableIsTakenOnceAndOnlyWhenItMatches) {
    openAndRegister();
    uint32_t serial = client->serial.load();
    EXPECT_EQ(receiveHostFunctions(functionBlock(40, 2, 77, serial).data()), 0);
    EXPECT_EQ(receiveHostFunctions(functionBlock(48, 1, 77, serial).data()), 0);
    EXPECT_EQ(receiveHostFunctions(functionBlock(48, 2, 78, serial).data()), 0);
    EXPECT_EQ(receiveHostFunctions(functionBlock(48, 2, 77, serial + 1).data()), 0);
    EXPECT_FALSE(client->inProcessActive.load());
    EXPECT_EQ(receiveHostFunctions(functionBlock(48, 2, 77, serial).data()), 1);
    EXPECT_TRUE(client->inProcessActive.load());
    EXPECT_EQ(receiveHostFunctions(functionBlock(48, 2, 77, serial).data()), 0);
}

TEST_F(InProcess, SendsAndReceivesThroughTheHost) {
    openAndRegister();
    uint32_t serial = client->serial.load();
    ASSERT_EQ(receiveHostFunctions(functionBlock(48, 2, 77, serial).data()), 1);

    // Goes out as allocate then submit. The rejected field name then causes allocate followed by
    // release, so a buffer is obtained even for a call that fails, and it goes back unsent.
    ASSERT_EQ(requestObjectData(client, 4, 4, 0, 4, 1, 0, 10, 0), 0);
    std::string tooLong(256, 'x');
    EXPECT_EQ(addDefinitionField(client, 1, tooLong.c_str(), "u", 4, 0, 0), SC_NAME_TOO_LONG);
    // Exactly four calls: two for the request and two for the rejected field.
    ASSERT_EQ(hostCalls.size(), 4u);
    EXPECT_STREQ(hostCalls[0].what, "allocate");
    EXPECT_EQ(hostCalls[0].size, 48u);
    EXPECT_STREQ(hostCalls[1].what, "submit");
    EXPECT_EQ(hostCalls[1].hostId, 77u);
    EXPECT_EQ(hostCalls[1].serial, serial);
    Bytes request = hostCalls[1].bytes;
    ASSERT_EQ(request.size(), 48u);
    EXPECT_EQ(getU32(request.data(), 0), 48u);
    EXPECT_EQ(getU32(request.data(), 4), 5u);
    EXPECT_EQ(getU32(request.data(), 8), 0xF000000Eu);
    EXPECT_EQ(getU32(request.data(), 12), 2u);
    EXPECT_EQ(getU32(request.data(), 44), 0u);  // cleared, not the host's filling
    EXPECT_STREQ(hostCalls[2].what, "allocate");
    EXPECT_STREQ(hostCalls[3].what, "release");
    EXPECT_EQ(hostCalls[3].pointer, hostCalls[2].pointer);
    Bytes incoming = simObjectDataMessage(4, 4, {1.0, 0.0});
    auto* data = static_cast<uint8_t*>(std::malloc(incoming.size()));
    std::memcpy(data, incoming.data(), incoming.size());
    // Hands the malloc'd copy to the client, which must return it through hostFreeReceived after
    // dispatching it.
    receiveHostMessage(77, serial, uint32_t(incoming.size()), data);
    receiveHostMessage(77, serial + 1, 0, nullptr);  // no such connection: ignored
    Collected collected;
    EXPECT_EQ(dispatchMessages(client, collectMessage, &collected), 0);
    ASSERT_EQ(collected.messages.size(), 1u);
    EXPECT_EQ(collected.messages[0], incoming);
    EXPECT_STREQ(hostCalls.back().what, "free received");
    EXPECT_EQ(hostCalls.back().pointer, data);

    // Nothing of this went over the pipe: once the simulator has seen the
    // pipe close, it has seen all that was ever written to it.
    closeConnection(client);
    client = nullptr;
    // Only one message ever arrived over the pipe, so the request reached the simulator through
    // the host alone.
    ASSERT_TRUE(waitForSimServer(server, [](const SimServerState& s) { return s.clients[0].closed; }));
    EXPECT_EQ(simServerState(server).clients[0].received.size(), 1u);
}

// With a foreign process id the open still succeeds over the pipe, but nothing is posted and the
// in-process state stays 0.
TEST_F(InProcess, AnotherProcessIdMeansNoHost) {
    hostProcessId = currentProcessId() + 1;
    openAndRegister();
    EXPECT_TRUE(postsSoFar().empty());
    EXPECT_EQ(client->inProcessState, 0u);
}

// hostWindow is restored straight after the open so later tests see a window again.
TEST_F(InProcess, NoHostWindowMeansNoHost) {
    hostWindow = nullptr;
    openAndRegister();
    hostWindow = &hostWindowObject;
    EXPECT_TRUE(postsSoFar().empty());
}
