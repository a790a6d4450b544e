#include "tests/device/device_test_support.h"

#include "device/hidraw_match.h"

#include <atomic>
#include <thread>

void DeviceLinkTest::SetUp() {
    usbsimReset();
    sysfsRoot = usbsimSysfsRoot();
    ASSERT_TRUE(startUsb());
    resetDeviceLinkForTests();
}

void DeviceLinkTest::TearDown() {
    stopPollerNow();
    resetDeviceLinkForTests();
    usbsimReset();
}

void DeviceLinkTest::useVirtual() {
    useVirtualClock();
    virtualClock = true;
    lastScanTime = clockNow() - std::chrono::seconds(1);
}

void DeviceLinkTest::stopPollerNow() {
    if (virtualClock)
        withVirtualTimeMoving([] { stopPoller(); });
    else
        stopPoller();
}

void withVirtualTimeMoving(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!done.load()) {
            advanceVirtualClock(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    fn();
    done.store(true);
    mover.join();
}


int countCommands(int slot, const std::string& text) {
    int count = 0;
    for (const std::string& t : usbsimCommandTexts(slot)) count += t == text;
    return count;
}

UsbsimTillerOptions tiller(UsbsimModel model, uint32_t statusHz) {
    UsbsimTillerOptions options;
    options.model = model;
    options.statusHz = statusHz;
    return options;
}
