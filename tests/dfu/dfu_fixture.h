#pragma once
// The flasher on an empty virtual bus under a virtual clock that moves on
// whenever a thread sleeps in it, so waits of seconds take milliseconds and
// their lengths can be read from the trace.
#include "dfu/dfu_connection.h"
#include "testing/clock/test_clock.h"
#include "testing/usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// One DFU control request as the bus traced it.
struct TracedRequest {
    double seconds = 0;
    std::string setup;   // "21 01 0002 0000"
    int length = 0;      // wLength
    std::string result;  // bytes moved or the libusb error name
    std::string text;    // the bus's description, e.g. "DFU_DNLOAD block 2"
};

class DfuTest : public ::testing::Test {
public:
    // The connection the cases drive, and its stop request.
    static DFUConnection connection;
    static std::atomic<bool> stopRequest;

protected:
    void SetUp() override;
    void TearDown() override;

    // Requests to boot loaders since the last usbsimClearTrace().
    static std::vector<TracedRequest> bootLoaderRequests();
    // The same as "text" lines, "-> result" appended when the request failed.
    static std::vector<std::string> requestTexts();

    static int plugBootLoader(UsbsimBootLoaderOptions options = {});
    // Opens the only boot loader and reads its descriptors as the engine does.
    static void openBootLoader();

    std::atomic<bool> ticking{false};
    std::thread ticker;
};

std::vector<uint8_t> pattern(size_t n, unsigned seed = 1);

// Real-time wait (at most `limit`) until the condition holds.

// Runs fn with standard output and error captured.
struct Captured {
    std::string out, err;
};
Captured capture(const std::function<void()>& fn);
