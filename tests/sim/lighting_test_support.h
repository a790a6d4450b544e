#pragma once
// A clean device link on an empty virtual bus, with a virtual clock, and a
// backlight fade of the test's own, for each test.
#include "device/device_link.h"
#include "sim/backlight_bridge.h"
#include "testing/clock/test_clock.h"
#include "testing/usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

class LightingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    ClockScope clockScope;
    BacklightFade fade;
};

// Plugs a tiller and makes it the connected, selected device as the poller
// would, with `backlight` as its reported level. Returns its slot.
int plugSelectedTiller(UsbsimModel model, int backlight);

// The "SetB:" levels a tiller received, in order.
std::vector<int> sentLevels(int slot);

// Whether every piece appears in `text`, in this order.
::testing::AssertionResult appearInOrder(const std::string& text, const std::vector<std::string>& pieces);

// Runs fn on another thread while virtual time moves on in 10 ms steps, for
// calls that wait in the clock (stopping the monitor, closing a connection).
void withVirtualTimeMoving(const std::function<void()>& fn);

// Standard output (or error) diverted into a file that can be read while
// threads still write to it (the monitor logs there).
struct StdoutTap {
    int fd = 1;
    int savedFd = -1;
    std::string path;
};
StdoutTap tapStdout();
StdoutTap tapStderr();
// Everything written since the tap started.
std::string tappedText(const StdoutTap& tap);
// Puts the stream back and returns everything written.
std::string untapStdout(StdoutTap& tap);
