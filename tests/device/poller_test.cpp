#include "tests/device/device_test_support.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Exact timelines: the poller is the only thread asleep in virtual time, and
// the test moves the time in 1 ms steps, letting it run at every step.
class PollerTimeline : public DeviceLinkTest {
protected:
    void SetUp() override {
        DeviceLinkTest::SetUp();
        useVirtual();
        start = clockNow();
    }
    int startOn(const UsbsimTillerOptions& options) {
        int slot = usbsimPlugTiller(options);
        selectedVendorId = 0x99DB;
        selectedProductId = options.model == UsbsimModel::cpt ? 0x0102 : 0x0103;
        startPoller({selectedVendorId, selectedProductId, "", ""});
        EXPECT_TRUE(waitForVirtualClockSleepers(1));
        return slot;
    }
    // Moves virtual time on until `ms` after the poller started.
    void runUntil(long long ms) {
        auto target = start + std::chrono::milliseconds(ms);
        if (clockNow() >= target) return;
        ASSERT_TRUE(runVirtualClockFor(target - clockNow(), 1ms, 1)) << "the poller stopped sleeping";
    }
    SteadyTime start;
};

TEST_F(PollerTimeline, SilentDeviceGivesUpAfterFiveSecondsAndALateAnswerStillCounts) {
    UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
    options.silent = true;
    int slot = startOn(options);
    EXPECT_TRUE(deviceConnected.load());
    EXPECT_EQ(firmwareVersionCopy(), "Retrieving...");

    struct Point {
        long long ms;
        int requests;
        const char* text;
        bool pending, resolved;
    };
    const Point timeline[] = {
        {1990, 0, "Retrieving...", false, false},    // idle: every 2 s
        {2010, 1, "Retrieving...", true, false},     // first accepted request at 2 s
        {2490, 1, "Retrieving...", true, false},
        {2510, 2, "Retrieving...", true, false},     // pending: every 0.5 s
        {6990, 10, "Retrieving...", true, false},
        {7010, 11, "Unknown Firmware", false, true}, // 5 s after the first request
        {12990, 11, "Unknown Firmware", false, true},
        {13010, 12, "Unknown Firmware", false, true}, // resolved: every 6 s
    };
    for (const Point& p : timeline) {
        runUntil(p.ms);
        EXPECT_EQ(countCommands(slot, "FirmwareVersionRequest"), p.requests) << p.ms;
        EXPECT_EQ(firmwareVersionCopy(), p.text) << p.ms;
        EXPECT_EQ(versionRequestPending.load(), p.pending) << p.ms;
        EXPECT_EQ(versionResolved.load(), p.resolved) << p.ms;
    }

    usbsimSetSilent(slot, false);
    runUntil(18990);
    EXPECT_EQ(firmwareVersionCopy(), "Unknown Firmware");
    runUntil(19010);
    EXPECT_EQ(countCommands(slot, "FirmwareVersionRequest"), 13);
    EXPECT_EQ(firmwareVersionCopy(), "1.2.0.7");
}

TEST_F(PollerTimeline, AnsweredVersionIsAskedAgainEverySixSeconds) {
    int slot = startOn(tiller(UsbsimModel::fo));
    runUntil(2010);
    EXPECT_EQ(firmwareVersionCopy(), "1.2.0.7");
    EXPECT_TRUE(versionResolved.load());
    EXPECT_FALSE(versionRequestPending.load());
    runUntil(7990);
    EXPECT_EQ(countCommands(slot, "FirmwareVersionRequest"), 1);
    runUntil(8010);
    EXPECT_EQ(countCommands(slot, "FirmwareVersionRequest"), 2);
}

TEST_F(PollerTimeline, FailedRequestIsNotCountedAsTheFirst) {
    UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
    options.silent = true;
    int slot = startOn(options);
    // At 1999 ms the poller sleeps between its read and the next pass, so the
    // next transfer is the request at 2 s.
    runUntil(1999);
    usbsimFailNextTransfer(slot, LIBUSB_ERROR_IO);
    runUntil(3990);
    EXPECT_FALSE(versionRequestPending.load());
    runUntil(4010);  // sent again 2 s later, and this one starts the 5 s
    EXPECT_TRUE(versionRequestPending.load());
    runUntil(8990);
    EXPECT_EQ(firmwareVersionCopy(), "Retrieving...");
    runUntil(9010);
    EXPECT_EQ(firmwareVersionCopy(), "Unknown Firmware");
}

TEST_F(PollerTimeline, ReportsReachTheSharedValues) {
    int slot = startOn(tiller(UsbsimModel::cpt));
    usbsimQueueInputReport(slot, {1, 0x34, 0x12, 0x03, 77});
    runUntil(150);
    EXPECT_EQ(steeringAxis.load(), 0x1234);
    EXPECT_EQ(pedalDiscPressed.load(), 1);
    EXPECT_EQ(deviceBrightness.load(), 77);

    usbsimQueueInputReport(slot, {1, 0xFF, 0xFF, 0x00});  // too short
    usbsimQueueInputReport(slot, {7, 0xFF, 0xFF, 0x00, 1});  // unknown ID
    usbsimQueueInputReport(slot, {2, 255, 0, 255, 1});
    runUntil(200);
    EXPECT_EQ(steeringAxis.load(), 0x1234);
    EXPECT_EQ(deviceBrightness.load(), 77);
    EXPECT_EQ(firmwareVersionCopy(), "255.0.255.1");
    EXPECT_TRUE(versionResolved.load());
}

TEST_F(PollerTimeline, UnplugZeroesTheStatusAndReconnectStartsOver) {
    int slot = startOn(tiller(UsbsimModel::cpt, 100));
    usbsimSetAxis(slot, 0x4321);
    usbsimSetPedalDisc(slot, true);
    runUntil(2100);
    EXPECT_EQ(firmwareVersionCopy(), "1.2.0.7");
    EXPECT_EQ(steeringAxis.load(), 0x4321);
    EXPECT_EQ(pedalDiscPressed.load(), 1);
    EXPECT_EQ(deviceBrightness.load(), 50);

    usbsimUnplug(slot);
    runUntil(2110);
    EXPECT_FALSE(deviceConnected.load());
    EXPECT_EQ(steeringAxis.load(), 0);
    EXPECT_EQ(pedalDiscPressed.load(), 0);
    EXPECT_EQ(deviceBrightness.load(), 0);

    runUntil(3000);
    EXPECT_FALSE(deviceConnected.load());  // retries every 0.5 s while it is away
    usbsimReplug(slot);
    runUntil(3510);
    EXPECT_TRUE(deviceConnected.load());
    EXPECT_EQ(firmwareVersionCopy(), "Retrieving...");
    EXPECT_FALSE(versionResolved.load());
    int requests = countCommands(slot, "FirmwareVersionRequest");
    runUntil(5600);  // the fresh connection waits its 2 s again
    EXPECT_EQ(countCommands(slot, "FirmwareVersionRequest"), requests + 1);
    EXPECT_EQ(firmwareVersionCopy(), "1.2.0.7");
}

// A failed read of a tiller that is still there ends the read pass and no
// more: the values stay, the link stays open and the version stays read.
TEST_F(PollerTimeline, ReadErrorOfADevicePresentIsNotAnUnplug) {
    for (int error : {LIBUSB_ERROR_IO, LIBUSB_ERROR_INTERRUPTED, LIBUSB_ERROR_OVERFLOW}) {
        SCOPED_TRACE(error);
        stopPollerNow();
        usbsimReset();
        resetDeviceLinkForTests();
        start = clockNow();
        int slot = startOn(tiller(UsbsimModel::cpt, 100));
        usbsimSetAxis(slot, 0x4321);
        runUntil(2100);
        ASSERT_EQ(firmwareVersionCopy(), "1.2.0.7");
        ASSERT_EQ(steeringAxis.load(), 0x4321);
        testing::internal::CaptureStdout();

        usbsimFailNextTransfer(slot, error);
        runUntil(2200);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, "") << "the link was opened again";
        EXPECT_TRUE(deviceConnected.load());
        EXPECT_EQ(steeringAxis.load(), 0x4321);
        EXPECT_EQ(deviceBrightness.load(), 50);
        EXPECT_EQ(firmwareVersionCopy(), "1.2.0.7");
        // The failure did happen: the fault was taken by a read.
        bool failedRead = false;
        for (const std::string& line : usbsimTrace())
            failedRead = failedRead || (line.find(" hid-read ") != std::string::npos && line.find("-> -1") != std::string::npos);
        EXPECT_TRUE(failedRead);
    }
}

// A still tiller that reports only on change sends nothing: the poller
// sleeps in its read instead of asking the device every millisecond, yet a
// report that comes is taken at once.
TEST_F(PollerTimeline, WaitsInItsReadUntilAReportComes) {
    int slot = startOn(tiller(UsbsimModel::cpt));
    runUntil(200);
    int before = usbsimReadCalls(slot);
    runUntil(1200);
    EXPECT_LE(usbsimReadCalls(slot) - before, 25) << "reads in one quiet second";

    usbsimQueueInputReport(slot, {1, 0x22, 0x11, 0x00, 60});
    runUntil(1202);
    EXPECT_EQ(steeringAxis.load(), 0x1122);
    EXPECT_EQ(deviceBrightness.load(), 60);
}

// Stops it from each of its waits: in a read, and between two attempts to
// open a device that is not there; each time within 100 ms.
TEST_F(PollerTimeline, AStopIsSeenWithinAHundredMilliseconds) {
    for (bool plugged : {true, false}) {
        SCOPED_TRACE(plugged ? "waiting for a report" : "waiting to retry");
        stopPollerNow();
        usbsimReset();
        resetDeviceLinkForTests();
        start = clockNow();
        if (plugged) {
            startOn(tiller(UsbsimModel::cpt));
            runUntil(300);
            ASSERT_TRUE(deviceConnected.load());
        } else {
            startPoller({0x99DB, 0x0102, "", ""});
            ASSERT_TRUE(waitForVirtualClockSleepers(1));
            runUntil(700);  // 200 ms into a 500 ms retry wait
        }
        std::atomic<bool> stopped{false};
        pollerRunning.exchange(false);  // the stop, asked now; the thread below joins
        std::thread stopper([&] {
            stopPoller();
            stopped.store(true);
        });
        SteadyTime asked = clockNow();
        // Time moves only while the poller sleeps, so each step lets it run.
        while (!stopped.load() && clockNow() - asked < 100ms)
            if (!runVirtualClockFor(1ms, 1ms, 1, 500ms)) break;  // it did not sleep again: it ended
        bool seen = eventually([&] { return stopped.load(); }, 2000ms);
        if (!seen) withVirtualTimeMoving([&] { eventually([&] { return stopped.load(); }); });
        stopper.join();
        EXPECT_TRUE(seen) << "still running 100 ms after the stop";
        EXPECT_LE(clockNow() - asked, 100ms);
        pollerRunning.exchange(true);
    }
}

TEST_F(PollerTimeline, StopsPromptlyWhileDisconnected) {
    selectedVendorId = 0x99DB;
    selectedProductId = 0x0102;
    startPoller({0x99DB, 0x0102, "", ""});  // nothing plugged: it retries
    ASSERT_TRUE(waitForVirtualClockSleepers(1));
    runUntil(1200);
    EXPECT_FALSE(deviceConnected.load());
    EXPECT_EQ(firmwareVersionCopy(), "Unknown");
    stopPollerNow();
    EXPECT_FALSE(pollerThreadExists());
    EXPECT_FALSE(pollerRunning.load());
}

// The poller reads through hidraw: the kernel's driver keeps the tiller (the
// game still sees its joystick) and one-shot senders get through meanwhile.
TEST_F(DeviceLinkTest, PollerLeavesTheKernelDriverBound) {
    useScaledClock(20);
    int slot = usbsimPlugTiller(tiller(UsbsimModel::cpt, 100));
    selectedVendorId = 0x99DB;
    selectedProductId = 0x0102;
    startPoller({0x99DB, 0x0102, "", ""});
    ASSERT_TRUE(eventually([] { return deviceConnected.load(); }));

    libusb_device_handle* handle = libusb_open_device_with_vid_pid(nullptr, 0x99DB, 0x0102);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 1);
    libusb_close(handle);

    sendBrightness({0x99DB, 0x0102, "", ""}, 7);
    EXPECT_EQ(countCommands(slot, "SetB:007"), 1);
    EXPECT_TRUE(eventually([] { return deviceBrightness.load() == 7; }));
    sendDefaultBrightness({0x99DB, 0x0102, "", ""});
    sendRecalibration({0x99DB, 0x0102, "", ""});
    EXPECT_EQ(countCommands(slot, "SetLedToFlash"), 1);
    EXPECT_EQ(countCommands(slot, "GoToRecalibration"), 1);
    EXPECT_TRUE(deviceConnected.load());
}

}  // namespace
