// The real stack: the system's libusb and hidapi, the devices shown to them
// through a umockdev testbed, in real time. The test program runs under
// umockdev-wrapper, so the preload is there before anything opens a device.
#include "tests/scenarios/stack.h"

#include "testing/usbsim/umockdev_bus.h"
#include "testing/usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

class RealStackEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!umockBusPreloaded()) {
            std::fprintf(stderr, "the real-stack scenarios must run under umockdev-wrapper\n");
            std::exit(2);
        }
        std::string error;
        if (!umockBusStart(&error)) {
            std::fprintf(stderr, "umockdev: %s\n", error.c_str());
            std::exit(2);
        }
    }
    void TearDown() override {
        usbsimReset();
        umockBusStop();
    }
};

const auto* environment = ::testing::AddGlobalTestEnvironment(new RealStackEnvironment);

}  // namespace

const char* stackName() { return "real"; }
bool stackIsReal() { return true; }

void stackReset() {
    usbsimReset();
    umockBusSync();
}

void stackSettle() { umockBusSync(); }

bool stackWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(500us);
    }
    return true;
}

void stackPass(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void stackRun(const std::function<void()>& call) { call(); }
