// The receive path cut into reads by hand: framing, failures, dispatching,
// and the send path's staging and send ids.
#include "tests/simconnect/client_helpers.h"

#include "platform/notify_event.h"
#include "platform/window_message.h"
#include "simconnect/io_pool.h"
#include "simconnect/requests.h"
#include "simconnect/wire.h"
#include "testing/simserver/receive_feed.h"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <random>

// Sets the size word at 0 and the kind at 8 only when the message has room for it (12 bytes or
// more); every other byte, offsets 4 to 7 included, holds the fill value.
static Bytes message(uint32_t size, uint32_t kind = 8, uint8_t fill = 0xA5) {
    Bytes bytes(size, fill);
    putU32(bytes.data(), 0, size);
    if (size >= 12) putU32(bytes.data(), 8, kind);
    return bytes;
}

static Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class Framing : public ::testing::Test {
protected:
    // Each test gets its own fed connection, which is made here and freed in TearDown.
    ClientClient* client = newFedConnection();
    Collected collected;

    void TearDown() override { freeFedConnection(client); }

    void feed(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // feedBytes may take fewer bytes than offered, so the loop keeps feeding the rest, and
            // a return of 0 means the buffer has no room left.
            uint32_t taken = feedBytes(client, bytes.data() + done, uint32_t(bytes.size() - done));
            ASSERT_GT(taken, 0u) << "no room left for the rest";
            done += taken;
        }
    }

    int32_t dispatch() { return dispatchMessages(client, collectMessage, &collected); }
};

TEST_F(Framing, TwoMessagesInOneReadAreBothQueuedInOrder) {
    Bytes a = message(40, 8, 1), b = message(56, 1, 2);
    feed(join({a, b}));
    // Both messages are framed and queued as soon as they are fed, before any dispatch.
    EXPECT_EQ(client->receiveCount, 2u);
    EXPECT_EQ(dispatch(), 0);
    ASSERT_EQ(collected.messages.size(), 2u);
    EXPECT_EQ(collected.messages[0], a);
    EXPECT_EQ(collected.messages[1], b);
}

TEST_F(Framing, MessageSplitOverThreeReadsIsDeliveredOnceAfterTheLast) {
    Bytes m = message(300, 8, 7);
    // Two bytes do not even cover the size word, and 150 bytes do not complete the 300-byte
    // message, so the count stays 0 until the last piece.
    feed(Bytes(m.begin(), m.begin() + 2));  // not even the size word yet
    EXPECT_EQ(client->receiveCount, 0u);
    feed(Bytes(m.begin() + 2, m.begin() + 150));
    EXPECT_EQ(client->receiveCount, 0u);
    feed(Bytes(m.begin() + 150, m.end()));
    EXPECT_EQ(client->receiveCount, 1u);
    EXPECT_EQ(dispatch(), 0);
    ASSERT_EQ(collected.messages.size(), 1u);
    EXPECT_EQ(collected.messages[0], m);
}

TEST_F(Framing, EmptyQueueDispatchesNothing) {
    EXPECT_EQ(dispatch(), 0);
    EXPECT_TRUE(collected.messages.empty());
}

TEST_F(Framing, DispatchNeedsACallback) { EXPECT_EQ(dispatchMessages(client, nullptr, nullptr), SC_FAIL); }

TEST_F(Framing, MessagesUnderTwelveBytesAreDroppedUnseen) {
    Bytes shortest = message(12, 8, 3);
    // Sizes 4, 8 and 11 are framed and then dropped, while 12 bytes, the smallest size that holds
    // a kind, is delivered.
    feed(join({message(4), message(8), message(11), shortest}));
    EXPECT_EQ(dispatch(), 0);
    ASSERT_EQ(collected.messages.size(), 1u);
    EXPECT_EQ(collected.messages[0], shortest);
}

// Size words that end the connection; what came before still gets through.
class BadSizeWord : public Framing, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BadSizeWord, ClosesWithAbort) {
    Bytes good = message(20);
    Bytes bad(8, 0);
    putU32(bad.data(), 0, GetParam());
    // 28 bytes is the 20-byte good message plus the 8-byte bad one, fed in a single call.
    feedBytes(client, join({good, bad}).data(), 28);
    // The message before the bad size word is still delivered, and then dispatch reports the
    // abort.
    EXPECT_EQ(dispatch(), SC_ABORT);
    ASSERT_EQ(collected.messages.size(), 1u);
    EXPECT_EQ(collected.messages[0], good);
    // After the abort, sends are refused with the same code.
    EXPECT_EQ(addDefinitionField(client, 1, "A", "B", 4, 0, 0), SC_ABORT);
}

// 0 to 3 cannot hold the size word; 41089 is above the default buffer, 0x100001 is one byte past 1
// MiB, and 0xFFFFFFFF is the largest word possible.
INSTANTIATE_TEST_SUITE_P(Framing, BadSizeWord, ::testing::Values(0u, 1u, 2u, 3u, 41089u, 0x100001u, 0xFFFFFFFFu));

// Read failures: the code comes back from dispatch, negative.
struct FailureCase {
    uint32_t status;
    uint32_t expected;
};

class ReadFailure : public Framing, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReadFailure, RecordsTheCode) {
    Bytes before = message(16);
    feed(before);
    NotifyEvent event;
    setNotification(client, nullptr, 0, &event);
    feedCompletion(client, GetParam().status);
    // Wait time 0: the event must already be set when the failed completion returns.
    EXPECT_TRUE(waitNotifyEvent(&event, std::chrono::milliseconds(0)));
    int32_t status = dispatch();
    // Dispatch first hands over the message fed before the failure, then returns the code.
    EXPECT_EQ(uint32_t(status), GetParam().expected);
    EXPECT_LT(status, 0);
    EXPECT_EQ(collected.messages.size(), 1u);
    // The event is detached before the local NotifyEvent goes out of scope.
    setNotification(client, nullptr, 0, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Framing, ReadFailure,
                         ::testing::Values(FailureCase{0xC000014Bu, 0xC000014Bu}, FailureCase{0xC000020Du, 0xC000020Du},
                                           FailureCase{0xC0000120u, 0xC0000120u}, FailureCase{0xC000013Cu, 0xC000013Cu},
                                           FailureCase{0x80000005u, 0x80000005u},
                                           FailureCase{0, 0xC000013Eu}));  // 0 bytes: end of stream

static std::vector<std::pair<void*, uint32_t>> windowPosts;

static bool recordWindowPost(void* window, uint32_t message, uint64_t wParam, int64_t lParam) {
    // Only posts with zero wParam and lParam are recorded, so a post carrying other values would
    // be missing from the expected list.
    if (wParam == 0 && lParam == 0) windowPosts.push_back({window, message});
    return true;
}

TEST_F(Framing, ArrivalAndFailurePostTheWindowMessage) {
    int window;
    windowPosts.clear();
    setPostMessageFunction(recordWindowPost);
    setNotification(client, &window, 0x8001, nullptr);
    feed(message(16));
    feedCompletion(client, 0xC000020Du);
    // With message id 0 the third arrival posts nothing, which leaves two posts: one for the
    // arrival and one for the failure.
    setNotification(client, &window, 0, nullptr);  // message id 0: nothing is posted
    feed(message(16));
    setNotification(client, nullptr, 0, nullptr);
    setPostMessageFunction(nullptr);
    std::vector<std::pair<void*, uint32_t>> expected = {{&window, 0x8001u}, {&window, 0x8001u}};
    EXPECT_EQ(windowPosts, expected);
}

TEST_F(Framing, FirstFailureIsTheOneReported) {
    feedCompletion(client, 0xC000020Du);
    feedCompletion(client, 0xC0000120u);  // the cancelled read that follows
    client->disconnect(false, 0);         // and the close
    // The later cancellation and the disconnect do not replace the code of the first failure.
    EXPECT_EQ(uint32_t(dispatch()), 0xC000020Du);
}

TEST_F(Framing, MessageLargerThanTheBufferGrowsIt) {
    Bytes big = message(41088, 8, 9);
    // Bytes from offset 16 on hold a position-based pattern, so any piece copied to the wrong
    // place while the buffer grows would not compare equal.
    for (size_t i = 16; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    for (size_t done = 0; done < big.size(); done += 1000) {
        Bytes part(big.begin() + done, big.begin() + std::min(big.size(), done + 1000));
        feed(part);
    }
    EXPECT_GE(client->receiveCapacity, 41088u);
    EXPECT_EQ(dispatch(), 0);
    ASSERT_EQ(collected.messages.size(), 1u);
    EXPECT_EQ(collected.messages[0], big);
}

TEST(FramingLimit, NothingAboveOneMebibyteEvenWhenAllowed) {
    // Even with a 4 MiB limit, 0x100000 bytes is the largest message accepted, and one byte more
    // aborts.
    ClientClient* client = newFedConnection(4u << 20);
    Collected collected;
    Bytes exact = message(0x100000, 8, 4);
    for (size_t done = 0; done < exact.size();) {
        uint32_t taken = feedBytes(client, exact.data() + done, uint32_t(exact.size() - done));
        ASSERT_GT(taken, 0u);
        done += taken;
    }
    EXPECT_EQ(dispatchMessages(client, collectMessage, &collected), 0);
    ASSERT_EQ(collected.messages.size(), 1u);
    EXPECT_EQ(collected.messages[0], exact);

    Bytes over(16, 0);
    putU32(over.data(), 0, 0x100001);
    feedBytes(client, over.data(), 16);
    EXPECT_EQ(dispatchMessages(client, collectMessage, &collected), SC_ABORT);
    freeFedConnection(client);
}

TEST_F(Framing, AnyCuttingOfTheStreamDeliversEveryMessageIntact) {
    // A fixed seed makes the same cuts each run, so a failure can be reproduced.
    std::mt19937 random(1234);
    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
        Bytes m = message(12 + random() % 5000, 8, uint8_t(i));
        // Writing the index at offset 12 makes every message distinct, so a lost, repeated or
        // reordered message shows in the final comparison.
        putU32(m.data(), 12, uint32_t(i));
        sent.push_back(m);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    for (size_t done = 0; done < stream.size();) {
        uint32_t want = 1 + random() % 6000;
        uint32_t taken = feedBytes(client, stream.data() + done, uint32_t(std::min<size_t>(want, stream.size() - done)));
        ASSERT_GT(taken, 0u);
        done += taken;
        // Dispatching at random points (about one step in four) checks that framing keeps partial
        // messages across dispatches.
        if (random() % 4 == 0) {
            ASSERT_EQ(dispatch(), 0);
        }
    }
    ASSERT_EQ(dispatch(), 0);
    EXPECT_EQ(collected.messages, sent);
}

// ---- the send path ----

TEST_F(Framing, SendIdsCountFromOneAndSkipZero) {
    bool broken;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        uint8_t* m = reserveMessage(client, 48, &broken);
        ASSERT_NE(m, nullptr);
        ids.push_back(getU32(m, 12));
    }
    // Send ids start at 1, and each reservation takes the next one even before anything is
    // committed.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
    commitMessage(client);  // not connected: dropped, staging emptied
    EXPECT_EQ(client->writePosition, client->flushMark);
    EXPECT_EQ(client->sendCount, 0u);

    // sendId holds the last id handed out, so the next two are 0xFFFFFFFF and then 1, never 0.
    client->sendId = 0xFFFFFFFEu;
    EXPECT_EQ(getU32(reserveMessage(client, 16, &broken), 12), 0xFFFFFFFFu);
    EXPECT_EQ(getU32(reserveMessage(client, 16, &broken), 12), 1u);
}

// The transport is gone when the open message is flushed: nothing is queued,
// so opening must not report success.
TEST_F(Framing, OpenMessageThatCannotBeQueuedFails) {
    EXPECT_EQ(sendOpenMessage(client, "Pedestal Lighting Monitor"), SC_FAIL);
    EXPECT_EQ(client->sendCount, 0u);
    EXPECT_EQ(client->writePosition, client->flushMark);
}

TEST_F(Framing, FullStagingAreaRefusesWithFailure) {
    bool broken;
    // Reserving all but 40 bytes leaves exactly 40 bytes free.
    ASSERT_NE(reserveMessage(client, STAGING_CAPACITY - 40, &broken), nullptr);
    EXPECT_EQ(requestObjectData(client, 1, 1, 0, 4, 0, 0, 0, 0), SC_FAIL);  // 48 bytes do not fit
    EXPECT_EQ(reserveMessage(client, 40, &broken) != nullptr, true);       // 40 still do
    EXPECT_FALSE(broken);
}

TEST_F(Framing, ReleasedMessageLeavesTheStagingAreaZeroed) {
    bool broken;
    uint8_t* m = reserveMessage(client, 544, &broken);
    ASSERT_NE(m, nullptr);
    std::string tooLong(300, 'x');
    EXPECT_EQ(addDefinitionField(client, 1, tooLong.c_str(), "u", 4, 0, 0), SC_NAME_TOO_LONG);
    // Only the first reservation is left staged; the refused one is wiped.
    EXPECT_EQ(client->writePosition, client->flushMark + 544);
    // Bytes 544 to 1087 are where the refused 544-byte definition was staged, and all of them must
    // be back to zero.
    for (uint32_t i = 544; i < 2 * 544; ++i) ASSERT_EQ(client->flushMark[i], 0) << i;
}

// ---- the error mapping ----

TEST(ErrorMapping, SocketErrorsMapToTheirFailureCodes) {
    struct {
        std::error_code error;
        uint32_t code;
    } cases[] = {
        {asio::error::operation_aborted, 0xC0000120u}, {asio::error::broken_pipe, 0xC000014Bu},
        {asio::error::connection_reset, 0xC000020Du},  {asio::error::not_connected, 0xC000013Cu},
        {asio::error::connection_aborted, 0xC0000241u}, {asio::error::access_denied, 0xC0000001u},
        {std::error_code(), 0u},
    };
    // An empty error_code maps to 0, meaning no failure.
    for (const auto& c : cases) EXPECT_EQ(failureCodeForError(c.error), c.code) << c.error.message();
}
