#include "tests/sim/lighting_test_support.h"

#include "device/testing_reset.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

void withVirtualTimeMoving(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done.store(true);
    });
    while (!done.load()) {
        advanceVirtualClock(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    worker.join();
}

void LightingTest::SetUp() {
    useVirtualClock();
    usbsimReset();
    resetDeviceLinkForTests();
    fade = BacklightFade();
}

void LightingTest::TearDown() {
    resetDeviceLinkForTests();
    usbsimReset();
}

int plugSelectedTiller(UsbsimModel model, int backlight) {
    UsbsimTillerOptions options;
    options.model = model;
    options.backlight = uint8_t(backlight);
    options.statusHz = 0;
    int slot = usbsimPlugTiller(options);
    const DeviceEntry& entry = deviceCatalogue[model == UsbsimModel::cpt ? 0 : 1];
    connectedDevices = {entry};
    selectedDeviceIndex.store(0);
    selectedVendorId = entry.vendorId;
    selectedProductId = entry.productId;
    deviceBrightness.store(uint8_t(backlight));
    deviceStatusReceived.store(true);
    deviceConnected.store(true);
    return slot;
}

std::vector<int> sentLevels(int slot) {
    std::vector<int> levels;
    for (const std::string& text : usbsimCommandTexts(slot)) {
        if (text.rfind("SetB:", 0) == 0) levels.push_back(std::stoi(text.substr(5)));
    }
    return levels;
}

::testing::AssertionResult appearInOrder(const std::string& text, const std::vector<std::string>& pieces) {
    size_t at = 0;
    for (const std::string& piece : pieces) {
        size_t found = text.find(piece, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in this order): \"" << piece << "\"\nin:\n" << text;
        at = found + piece.size();
    }
    return ::testing::AssertionSuccess();
}

static StdoutTap tapStream(int streamFd) {
    StdoutTap tap;
    tap.fd = streamFd;
    char pattern[] = "/tmp/voka-stdout-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) return tap;
    tap.path = pattern;
    std::fflush(stdout);
    std::fflush(stderr);
    tap.savedFd = dup(streamFd);
    dup2(fd, streamFd);
    close(fd);
    return tap;
}

StdoutTap tapStdout() { return tapStream(STDOUT_FILENO); }
StdoutTap tapStderr() { return tapStream(STDERR_FILENO); }

std::string tappedText(const StdoutTap& tap) {
    std::ifstream file(tap.path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string untapStdout(StdoutTap& tap) {
    if (tap.savedFd < 0) return "";
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(tap.savedFd, tap.fd);
    close(tap.savedFd);
    tap.savedFd = -1;
    std::string text = tappedText(tap);
    std::remove(tap.path.c_str());
    return text;
}
