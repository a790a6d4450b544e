#pragma once
// Shared set-up for the virtual bus tests: an empty bus and a virtual clock
// that only moves when the test moves it (blocking calls need useScaledClock).
#include "testing/clock/test_clock.h"
#include "testing/usbsim/usbsim.h"

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <string>
#include <vector>

class Usbsim : public ::testing::Test {
protected:
    void SetUp() override {
        useVirtualClock();
        usbsimReset();
        ASSERT_EQ(libusb_init(nullptr), 0);
    }
    void TearDown() override {
        libusb_exit(nullptr);
        usbsimReset();
        useSteadyClock();
    }

    static void advance(int ms) { advanceVirtualClock(std::chrono::milliseconds(ms)); }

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
