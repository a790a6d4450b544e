#include "tests/device/device_test_support.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <string>

using namespace std::chrono_literals;

namespace {

const char code[] = "r8td4qzv2m7kx1wp";

class SwitchTest : public DeviceLinkTest {
protected:
    const std::atomic<bool> neverStop{false};
    void SetUp() override {
        DeviceLinkTest::SetUp();
        useVirtual();  // the send itself never sleeps
    }
    int plugSelected(UsbsimTillerOptions options) {
        options.ignoresSwitch = true;  // stay on the bus so that every send can be read back
        int slot = usbsimPlugTiller(options);
        select(0x99DB, options.model == UsbsimModel::cpt ? 0x0102 : 0x0103);
        return slot;
    }
    void select(uint16_t vendorId, uint16_t productId) { selected = {vendorId, productId, "", ""}; }
    DeviceId selected;
    bool send(bool withReportId, std::string* errors) {
        testing::internal::CaptureStderr();
        bool sent = sendDfuSwitchCommand(selected, withReportId);
        *errors = testing::internal::GetCapturedStderr();
        return sent;
    }
};

std::vector<uint8_t> expectedReport(bool withReportId) {
    std::vector<uint8_t> bytes(33, 0);
    size_t at = withReportId ? 1 : 0;
    if (withReportId) bytes[0] = 3;
    std::memcpy(bytes.data() + at, code, 16);
    return bytes;
}

struct RouteCase {
    const char* name;
    bool noOutEndpoint, outOnLaterInterface;
    const char* route;
    uint8_t endpoint;
};

class SwitchRouteTest : public SwitchTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(SwitchRouteTest, WithReportId) {
    const RouteCase& c = GetParam();
    UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
    options.noOutEndpoint = c.noOutEndpoint;
    options.outOnLaterInterface = c.outOnLaterInterface;
    int slot = plugSelected(options);
    usbsimClearTrace();
    std::string errors;
    EXPECT_TRUE(send(true, &errors));
    EXPECT_EQ(errors, "");  // set-configuration is refused as busy (the HID driver holds it): not reported
    std::vector<UsbsimCommand> commands = usbsimCommands(slot);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].route, c.route);
    EXPECT_EQ(commands[0].bytes, expectedReport(true));
    if (std::string(c.route) == "interrupt") {
        EXPECT_EQ(commands[0].endpoint, c.endpoint);
    } else {
        bool setReport = false;
        for (const std::string& line : usbsimTrace())
            setReport |= line.find("ctrl 21 09 0300 0000 len=33") != std::string::npos;
        EXPECT_TRUE(setReport) << "SET_REPORT with value 0x0300 and index 0 expected";
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, SwitchRouteTest,
                         ::testing::Values(RouteCase{"interruptOut", false, false, "interrupt", 0x01},
                                           RouteCase{"hidSetReport", true, false, "set-report", 0},
                                           RouteCase{"outOnLaterInterface", false, true, "interrupt", 0x02}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST_F(SwitchTest, WithoutReportIdGoesFirstToEndpoint1ThenByTheRoute) {
    UsbsimTillerOptions options = tiller(UsbsimModel::fo);
    options.noOutEndpoint = true;
    int slot = plugSelected(options);
    std::string errors;
    EXPECT_TRUE(send(false, &errors));
    std::vector<UsbsimCommand> commands = usbsimCommands(slot);
    // The extra send to 0x01 finds no endpoint there; only SET_REPORT arrives.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].route, "set-report");
    EXPECT_EQ(commands[0].bytes, expectedReport(false));

    usbsimUnplug(slot);
    slot = plugSelected(tiller(UsbsimModel::fo));
    EXPECT_TRUE(send(false, &errors));
    commands = usbsimCommands(slot);
    ASSERT_EQ(commands.size(), 2u);
    for (const UsbsimCommand& command : commands) {
        EXPECT_EQ(command.route, "interrupt");
        EXPECT_EQ(command.endpoint, 0x01);
        EXPECT_EQ(command.bytes, expectedReport(false));
    }
}

TEST_F(SwitchTest, Failures) {
    std::string errors;
    select(0x99DB, 0x0102);
    EXPECT_FALSE(send(true, &errors));
    EXPECT_EQ(errors, "Failed to open device 99db:102\n");

    // The boot loader has one DFU interface without endpoints: no way to send.
    usbsimPlugBootLoader({});
    select(0x0483, 0xDF11);
    EXPECT_FALSE(send(true, &errors));
    EXPECT_EQ(errors, "No suitable interface found to send DFU switch command.\n");

    int slot = plugSelected(tiller(UsbsimModel::cpt));
    usbsimFailNextTransfer(slot, LIBUSB_ERROR_PIPE);
    EXPECT_FALSE(send(true, &errors));
    EXPECT_EQ(errors, "Failed to send DFU switch command via OUT endpoint. rc=-9 transferred=0\n");

    usbsimUnplug(slot);
    UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
    options.noOutEndpoint = true;
    slot = plugSelected(options);
    usbsimFailNextTransfer(slot, LIBUSB_ERROR_PIPE);
    EXPECT_FALSE(send(true, &errors));
    EXPECT_EQ(errors, "Failed to send DFU switch via HID SET_REPORT. rc=-9\n");
}

TEST_F(SwitchTest, ClaimRefusedWhileAnotherProgramHoldsTheInterface) {
    plugSelected(tiller(UsbsimModel::cpt));
    libusb_device_handle* other = libusb_open_device_with_vid_pid(nullptr, 0x99DB, 0x0102);
    ASSERT_NE(other, nullptr);
    libusb_set_auto_detach_kernel_driver(other, 1);
    ASSERT_EQ(libusb_claim_interface(other, 0), 0);
    std::string errors;
    EXPECT_FALSE(send(true, &errors));
    EXPECT_EQ(errors, "libusb_claim_interface(0) failed: -6\n");
    libusb_release_interface(other, 0);
    libusb_close(other);
}

TEST_F(SwitchTest, WaitWithZeroTimeOutDoesNotLook) {
    usbsimPlugBootLoader({});
    BootLoaderTarget target;
    std::string error;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(waitForBootLoader(neverStop, &target, 0, &error));
    EXPECT_FALSE(waitForBootLoader(neverStop, &target, -5, &error));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Preparing device for DFU mode...\nPreparing device for DFU mode...\n");
    EXPECT_TRUE(waitForBootLoader(neverStop, &target, 1, &error));
    EXPECT_EQ(target.serial, "205C36A1524B") << "the serial is filled in when it is there";
}

TEST_F(SwitchTest, WaitCountsOnlyItsSleeps) {
    bool found = true;
    BootLoaderTarget target;
    std::string error;
    SteadyTime begin = clockNow();
    std::thread waiter([&] { found = waitForBootLoader(neverStop, &target, 1000, &error); });
    EXPECT_TRUE(runVirtualClockFor(800ms, 200ms, 1));
    advanceVirtualClock(200ms);  // the last sleep ends the wait
    waiter.join();
    EXPECT_FALSE(found);
    EXPECT_EQ(clockNow() - begin, 1000ms);

    std::thread finder([&] { found = waitForBootLoader(neverStop, &target, 1000, &error); });
    EXPECT_TRUE(runVirtualClockFor(400ms, 200ms, 1));
    usbsimPlugBootLoader({});
    EXPECT_TRUE(runVirtualClockFor(200ms, 200ms, 0));
    finder.join();
    EXPECT_TRUE(found);
}

// The whole procedure on a thread of its own, in virtual time that moves on
// only while it sleeps: no send can race the tiller leaving the bus.
class EnterBootLoaderTest : public DeviceLinkTest {
protected:
    void SetUp() override {
        DeviceLinkTest::SetUp();
        useVirtual();
    }
    std::atomic<bool> stop{false};
    BootLoaderTarget target;
    std::string error;
    DeviceId switched = {0x99DB, 0x0102, "", ""};  // when no request is given
    // As an update does it: the poller lets go of the tiller on this thread,
    // which owns it, then the switch runs on a worker. `atSleep`, when given,
    // runs each time the procedure sleeps, with the time since it began.
    bool enter(std::string* errors, const std::function<void(std::chrono::nanoseconds)>& atSleep = {},
               TillerSwitch* request = nullptr) {
        std::atomic<bool> done{false};
        bool entered = false;
        TillerSwitch own;
        own.tiller = switched;
        if (!request) request = &own;
        // A running poller sleeps in the virtual clock: it stops only while the time moves.
        if (pollerThreadExists())
            withVirtualTimeMoving([] { holdPollerOff(); });
        else
            holdPollerOff();
        testing::internal::CaptureStderr();
        SteadyTime begin = clockNow();
        std::thread worker([&] {
            entered = switchTillerToBootLoader(stop, *request, &target, &error);
            done.store(true);
        });
        bool moved = true;
        for (;;) {
            // A time-out here is a procedure that neither sleeps again nor ends.
            if (!eventually([&] { return done.load() || virtualClockSleepers() >= 1; })) {
                moved = false;
                stop.store(true);
                withVirtualTimeMoving([&] { (void)eventually([&] { return done.load(); }); });
                break;
            }
            if (done.load()) break;
            if (atSleep) atSleep(clockNow() - begin);
            if (!runVirtualClockFor(200ms, 200ms, 0, std::chrono::milliseconds(10000))) moved = false;
        }
        worker.join();
        *errors = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(moved) << "the procedure stopped sleeping without ending";
        return entered;
    }
};

TEST_F(EnterBootLoaderTest, FirstAttemptStopsThePollerAndSwitches) {
    int slot = usbsimPlugTiller(tiller(UsbsimModel::cpt));
    startPoller({0x99DB, 0x0102, "", ""});
    ASSERT_TRUE(eventually([] { return deviceConnected.load(); }));
    std::string errors;
    EXPECT_TRUE(enter(&errors));
    EXPECT_EQ(errors, "!DFU Mode try executed, command sent=true\n");
    EXPECT_FALSE(pollerThreadExists());
    EXPECT_TRUE(pollerRunning.load());
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::bootLoader);
}

// The switch takes its tiller from the request, and says where that tiller
// was and whether it left the bus.
TEST_F(EnterBootLoaderTest, TheRequestNamesTheTillerAndHearsWhereItWasAndWhetherItLeft) {
    for (bool ignores : {false, true}) {
        SCOPED_TRACE(ignores ? "a tiller that ignores the switch" : "a tiller that switches");
        usbsimReset();
        int cptSlot = usbsimPlugTiller(tiller(UsbsimModel::cpt));
        UsbsimTillerOptions fo = tiller(UsbsimModel::fo);
        fo.ignoresSwitch = ignores;
        int foSlot = usbsimPlugTiller(fo);
        TillerSwitch request;
        request.tiller = {0x99DB, 0x0103, "", ""};
        std::vector<std::string> positions;
        request.sent = [&](const std::string& position) { positions.push_back(position); };
        std::string errors;
        EXPECT_EQ(enter(&errors, {}, &request), !ignores);
        EXPECT_EQ(usbsimDevice(cptSlot).kind, UsbsimKind::tiller) << "the CPT is left alone";
        EXPECT_EQ(usbsimDevice(foSlot).kind, ignores ? UsbsimKind::tiller : UsbsimKind::bootLoader);
        std::string foPosition = "1-" + std::to_string(foSlot);
        std::vector<std::string> expected(ignores ? 2 : 1, foPosition);
        EXPECT_EQ(positions, expected) << "once per attempt that reached the tiller";
        EXPECT_EQ(request.tillerLeft, !ignores);
    }
}

TEST_F(EnterBootLoaderTest, SecondAttemptAfterAFailedFirstSend) {
    UsbsimTillerOptions options = tiller(UsbsimModel::fo);
    options.switchDelayMs = 1000;  // leaves 1 s after the first send of the second attempt
    int slot = usbsimPlugTiller(options);
    switched = {0x99DB, 0x0103, "", ""};
    usbsimFailNextTransfer(slot, LIBUSB_ERROR_TIMEOUT);
    std::string errors;
    EXPECT_TRUE(enter(&errors));
    EXPECT_EQ(errors,
              "Failed to send DFU switch command via OUT endpoint. rc=-7 transferred=0\n"
              "!DFU Mode try executed, command sent=false\n"
              "!DFU Mode second try executed, command sent=true\n");
    EXPECT_FALSE(pollerRunning.load());  // no poller was running: the flag stays clear
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::bootLoader);
}

TEST_F(EnterBootLoaderTest, FailsAfterBothWaits) {
    UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
    options.ignoresSwitch = true;
    int slot = usbsimPlugTiller(options);
    std::string errors;
    SteadyTime begin = clockNow();
    EXPECT_FALSE(enter(&errors));
    EXPECT_GE(clockNow() - begin, 27s);
    EXPECT_EQ(errors,
              "!DFU Mode try executed, command sent=true\n"
              "!DFU Mode second try executed, command sent=true\n");
    EXPECT_EQ(usbsimCommands(slot).size(), 3u);  // with ID; without ID to 0x01 and by the route
}

// Quitting while the procedure waits for the boot loader ends it within a second.
TEST_F(EnterBootLoaderTest, AStopEndsTheWaitWithinASecond) {
    UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
    options.ignoresSwitch = true;
    usbsimPlugTiller(options);
    std::chrono::nanoseconds stoppedAfter{0};
    SteadyTime begin = clockNow();
    std::string errors;
    EXPECT_FALSE(enter(&errors, [&](std::chrono::nanoseconds elapsed) {
        if (elapsed >= 5s && !stop.load()) {
            stop.store(true);
            stoppedAfter = elapsed;
        }
    }));
    ASSERT_TRUE(stop.load());
    EXPECT_LE(clockNow() - begin - stoppedAfter, 1s);
    EXPECT_EQ(error, "Stopped waiting for the boot loader: the program is closing.");
    EXPECT_EQ(errors, "!DFU Mode try executed, command sent=true\n") << "no second attempt after a stop";
}

// A stop is looked at right before each send: one that came before the
// first, or as the first wait ended, keeps that code from going.
TEST_F(EnterBootLoaderTest, AStopBeforeASendKeepsTheCodeFromGoing) {
    struct {
        const char* name;
        bool before;              // stopped before the switch began
        std::chrono::milliseconds at;  // else: during the sleep that ends the first wait
        size_t codes;             // switch codes the tiller received
        const char* errors;
    } cases[] = {
        {"before the first send", true, 0ms, 0, ""},
        {"as the first wait ends", false, 11800ms, 1, "!DFU Mode try executed, command sent=true\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        stop.store(c.before);
        UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
        options.ignoresSwitch = true;
        int slot = usbsimPlugTiller(options);
        std::string errors;
        EXPECT_FALSE(enter(&errors, [&](std::chrono::nanoseconds elapsed) {
            if (elapsed >= c.at && elapsed < 12s) stop.store(true);
        }));
        EXPECT_EQ(usbsimCommands(slot).size(), c.codes);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(error, "Stopped waiting for the boot loader: the program is closing.");
    }
}

// The second attempt sends the code twice (to endpoint 0x01, then by the
// route): a stop during the first of them, to a tiller that does not take
// its reports, keeps the second from going and ends within a second.
TEST_F(EnterBootLoaderTest, AStopBetweenTheSecondAttemptsTwoSendsKeepsTheSecondFromGoing) {
    UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
    options.ignoresSwitch = true;
    int slot = usbsimPlugTiller(options);
    std::chrono::nanoseconds stoppedAfter{0};
    SteadyTime begin = clockNow();
    std::string errors;
    EXPECT_FALSE(enter(&errors, [&](std::chrono::nanoseconds elapsed) {
        // From the first wait on every report to it waits out its time-out.
        if (elapsed >= 1s) usbsimSetUnresponsive(slot, true);
        if (elapsed >= 12300ms && !stop.load()) {
            stop.store(true);
            stoppedAfter = elapsed;
        }
    }));
    ASSERT_TRUE(stop.load());
    EXPECT_GT(stoppedAfter, 12s) << "stopped during the second attempt";
    EXPECT_LE(clockNow() - begin - stoppedAfter, 1s);
    int sends = 0;
    for (const std::string& line : usbsimTrace()) sends += line.find(" intr ep=0x01") != std::string::npos;
    EXPECT_EQ(sends, 2) << "the first attempt's send and the second attempt's first";
    EXPECT_EQ(error, "Stopped waiting for the boot loader: the program is closing.");
}

// After a stop that followed a send, the switch looks whether the tiller
// takes the code: a tiller that leaves within a second of it did.
TEST_F(EnterBootLoaderTest, AfterAStopTheTillerThatTakesTheCodeIsSeenToLeave) {
    struct {
        const char* name;
        bool ignoresSwitch;
        uint32_t switchDelayMs;
        bool left;
    } cases[] = {{"leaves 600 ms after the code", false, 600, true}, {"stays", true, 50, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        stop.store(false);
        UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
        options.ignoresSwitch = c.ignoresSwitch;
        options.switchDelayMs = c.switchDelayMs;
        int slot = usbsimPlugTiller(options);
        TillerSwitch request;
        request.tiller = switched;
        std::string errors;
        SteadyTime begin = clockNow();
        EXPECT_FALSE(enter(&errors, [&](std::chrono::nanoseconds) { stop.store(true); }, &request));
        EXPECT_EQ(request.tillerLeft, c.left);
        EXPECT_LE(clockNow() - begin, 1200ms) << "the stop is through within a second";
        EXPECT_EQ(usbsimCommands(slot).size(), 1u);
    }
}

// The position is the switched tiller's: without one named, the first with its IDs.
TEST_F(EnterBootLoaderTest, TheTargetIsWhereTheTillerWas) {
    UsbsimTillerOptions fo = tiller(UsbsimModel::fo);
    fo.port = 3;
    usbsimPlugTiller(fo);
    UsbsimTillerOptions cpt = tiller(UsbsimModel::cpt);
    cpt.port = 4;
    cpt.bootLoader.serial = "CPT0BOOT0001";
    int slot = usbsimPlugTiller(cpt);
    std::string errors;
    EXPECT_TRUE(enter(&errors));
    EXPECT_EQ(target.busPosition, "1-4");
    EXPECT_EQ(target.serial, "CPT0BOOT0001");
    EXPECT_TRUE(target.presentBefore.empty());
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::bootLoader);
}

// Of two tillers of one model, a position names one: only that one is switched.
TEST_F(EnterBootLoaderTest, APositionNamesOneOfTwoTillersOfAModel) {
    UsbsimTillerOptions first = tiller(UsbsimModel::cpt), second = tiller(UsbsimModel::cpt);
    first.port = 2;
    second.port = 3;
    second.bootLoader.serial = "SECOND000003";
    int firstSlot = usbsimPlugTiller(first);
    int secondSlot = usbsimPlugTiller(second);
    // libusb lists the newest first: without the position the one at port 3 would go.
    switched = {0x99DB, 0x0102, "1-2", ""};
    std::string errors;
    EXPECT_TRUE(enter(&errors));
    EXPECT_EQ(target.busPosition, "1-2");
    EXPECT_EQ(usbsimDevice(firstSlot).kind, UsbsimKind::bootLoader);
    EXPECT_EQ(usbsimDevice(secondSlot).kind, UsbsimKind::tiller);
    EXPECT_TRUE(usbsimCommands(secondSlot).empty()) << "not one command went to the other tiller";
}

// No tiller to send the code to: nothing could tell its boot loader from a
// board that comes in the seconds after, so the switch ends at once.
TEST_F(EnterBootLoaderTest, WithoutTheTillerOnTheBusNothingIsWaitedFor) {
    bool boardPlugged = false;
    auto plugABoard = [&](std::chrono::nanoseconds) {
        if (boardPlugged) return;
        boardPlugged = true;
        UsbsimBootLoaderOptions board;
        board.serial = "FOREIGN1";
        usbsimPlugBootLoader(board);
    };
    std::string errors;
    EXPECT_FALSE(enter(&errors, plugABoard));
    EXPECT_EQ(error, "The tiller is not on the bus: nothing was switched.");
    EXPECT_EQ(errors,
              "Failed to open device 99db:102\n"
              "!DFU Mode try executed, command sent=false\n");
    EXPECT_FALSE(boardPlugged) << "it did not wait";
    EXPECT_TRUE(target.serial.empty());
}

}  // namespace
