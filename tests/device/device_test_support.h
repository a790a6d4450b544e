#pragma once
// A clean device link on an empty virtual bus for each test.
#include "device/device_link.h"
#include "device/testing_reset.h"
#include "device/usb_session.h"
#include "testing/clock/test_clock.h"
#include "testing/usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

class DeviceLinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    ClockScope clockScope;
    bool virtualClock = false;

    // Installs the virtual clock; every later stop keeps its time moving.
    void useVirtual();
    // Stops the poller even when it sleeps in virtual time.
    void stopPollerNow();
};

// Runs fn while another thread keeps virtual time moving in 1 ms steps, for
// calls that block on sleeps of their own.
void withVirtualTimeMoving(const std::function<void()>& fn);

// Real-time wait (at most `limit`) until the condition holds.

int countCommands(int slot, const std::string& text);

UsbsimTillerOptions tiller(UsbsimModel model, uint32_t statusHz = 0);
