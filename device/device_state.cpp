#include "device/device_state.h"

#include "platform/ui_wake.h"

std::atomic<bool> pollerRunning{true};
std::atomic<bool> deviceConnected{false};

std::atomic<uint16_t> steeringAxis{0};
std::atomic<uint8_t> pedalDiscPressed{0};
std::atomic<uint8_t> deviceBrightness{0};
std::atomic<bool> deviceStatusReceived{false};

std::string firmwareVersionText = "Unknown";
std::mutex firmwareVersionMutex;

std::atomic<bool> versionRequestPending{false};
std::atomic<bool> versionResolved{false};

void clearDeviceStatus() {
    deviceConnected.exchange(false);
    steeringAxis.exchange(0);
    pedalDiscPressed.exchange(0);
    deviceBrightness.exchange(0);
    deviceStatusReceived.exchange(false);
    announceShownValueChange();
}

// Written by the poller, read by any thread.
static std::atomic<uint32_t> pedalDiscPresses{0};

void countPedalDiscPress() { pedalDiscPresses.fetch_add(1); }

uint32_t pedalDiscPressCount() { return pedalDiscPresses.load(); }

void setDeviceConnected(bool connected) {
    if (deviceConnected.exchange(connected) != connected) announceShownValueChange();
}

void setFirmwareVersionText(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(firmwareVersionMutex);
        if (firmwareVersionText == text) return;
        firmwareVersionText = text;
    }
    announceShownValueChange();
}

std::string firmwareVersionCopy() {
    std::lock_guard<std::mutex> lock(firmwareVersionMutex);
    return firmwareVersionText;
}
