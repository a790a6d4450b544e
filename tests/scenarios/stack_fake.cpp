// The fake stack: the virtual bus's own libusb and hidapi, on virtual time.
#include "tests/scenarios/stack.h"

#include "device/hidraw_match.h"
#include "testing/clock/test_clock.h"
#include "testing/usbsim/usbsim.h"

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

const char* stackName() { return "fake"; }
bool stackIsReal() { return false; }

void stackReset() {
    usbsimReset();
    useVirtualClock();
    sysfsRoot = usbsimSysfsRoot();
}

void stackSettle() {}

// One millisecond of virtual time at a time, with a moment of real time for
// the threads that woke to run.
static void step() {
    advanceVirtualClock(1ms);
    std::this_thread::sleep_for(50us);
}

bool stackWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    for (auto passed = 0ms; passed <= limit; passed += 1ms) {
        if (condition()) return true;
        step();
    }
    return condition();
}

void stackPass(std::chrono::milliseconds duration) {
    for (auto passed = 0ms; passed < duration; passed += 1ms) step();
}

void stackRun(const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!done.load()) step();
    });
    call();
    done.store(true);
    mover.join();
}
