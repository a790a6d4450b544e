#pragma once
// Shared set-up for the virtual bus tests: an empty bus and a virtual clock
// that only moves when the test moves it (blocking calls need useScaledClock).
#include "testing/clock/test_clock.h"
#include "testing/usbsim/usbsim.h"

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class Usbsim : public ::testing::Test {
protected:
    void SetUp() override {
        useVirtualClock();
        usbsimReset();
        ASSERT_EQ(libusb_init(nullptr), 0);
    }
    void TearDown() override {
        stopTicker();
        libusb_exit(nullptr);
        usbsimReset();
        useSteadyClock();
    }

    static void advance(int ms) { advanceVirtualClock(std::chrono::milliseconds(ms)); }

    // Moves the virtual clock on in 1 ms steps while a thread sleeps in it, so
    // a blocking call in the test thread returns once the time it waits for
    // has come (the clock may run a little past it, never short of it).
    void startTicker() {
        ticking = true;
        ticker = std::thread([this] {
            while (ticking.load()) {
                if (virtualClockSleepers() > 0) advanceVirtualClock(std::chrono::milliseconds(1));
                // Gives the woken thread time to run before the clock moves again.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void stopTicker() {
        ticking = false;
        if (ticker.joinable()) ticker.join();
    }
    std::atomic<bool> ticking{false};
    std::thread ticker;

    static int plugTiller(UsbsimTillerOptions options = {}) {
        std::string error;
        int slot = usbsimPlugTiller(options, &error);
        EXPECT_GT(slot, 0) << error;
        return slot;
    }

    static int plugBootLoader(UsbsimBootLoaderOptions options = {}) {
        std::string error;
        int slot = usbsimPlugBootLoader(options, &error);
        EXPECT_GT(slot, 0) << error;
        return slot;
    }

    // A 33-byte command report: ID 3 and the text.
    static std::vector<unsigned char> command(const std::string& text) {
        std::vector<unsigned char> report(33, 0);
        report[0] = 3;
        for (size_t i = 0; i < text.size() && i < 32; ++i) report[i + 1] = static_cast<unsigned char>(text[i]);
        return report;
    }

    static libusb_device_handle* open(uint16_t vendor, uint16_t product) {
        return libusb_open_device_with_vid_pid(nullptr, vendor, product);
    }
};
