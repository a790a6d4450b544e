#pragma once
// Which USB stack serves the scenario: every scenario suite is built twice,
// once on the fake libusb and hidapi of the virtual bus (virtual time, fast,
// under the sanitizers) and once on the system's own libusb and hidapi with
// the same devices emulated through umockdev (real time, plain builds only).
// Scenarios drive the devices through testing/usbsim/usbsim.h on both, and
// let device time pass only through the functions here.
#include <chrono>
#include <functional>

// "fake" or "real", for messages.
const char* stackName();
bool stackIsReal();

// Per test: empties the bus and lets the stack catch up with it.
void stackReset();
// After plugging, unplugging or replugging: returns once the stack shows the bus as it is now.
void stackSettle();
// Lets device time pass until the condition holds or `limit` has passed; false on time-out.
bool stackWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
// Lets `duration` of device time pass.
void stackPass(std::chrono::milliseconds duration);
// Runs a call that waits on the clock itself (the switch to the boot loader),
// keeping device time moving meanwhile.
void stackRun(const std::function<void()>& call);
