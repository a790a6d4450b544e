#pragma once
// The soak driver's end of the control socket that the drop-in
// libusb opens from inside the application (testing/usbsim/dropin_control.cpp)
// when USBSIM_CONTROL names it.
#include <string>

// Listens at `path`; false with the reason in *error.
bool listenForBus(const std::string& path, std::string* error);
// Waits up to `seconds` for the application's bus to connect.
bool acceptBus(double seconds);
// Sends one command line and returns its reply line; "" when the link is gone
// or no reply came within five seconds.
std::string askBus(const std::string& command);
void closeBusLink();
