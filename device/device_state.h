#pragma once
// Values shared between the poller thread and the UI. Each says which thread
// writes it; the reset for tests (device/testing_reset.h) writes them all
// while no poller runs.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// The poller may run; cleared to ask it to stop. Written by the thread that
// starts and stops the poller (the UI thread).
extern std::atomic<bool> pollerRunning;
// The poller holds the device open. Written by the poller (or the provisional
// holder); the UI thread clears it when the scan finds no device.
extern std::atomic<bool> deviceConnected;

// Last status report of the tiller; zero while it is not connected. Written by the poller.
extern std::atomic<uint16_t> steeringAxis;
extern std::atomic<uint8_t> pedalDiscPressed;  // 0 or 1
extern std::atomic<uint8_t> deviceBrightness;  // 0..100 as the device reports it
// A status report has come since the device was opened: until then the values above read 0.
extern std::atomic<bool> deviceStatusReceived;

// What the version reads when the tiller never answered the request.
inline constexpr char unknownFirmwareText[] = "Unknown Firmware";
// "Unknown", "Retrieving...", a version such as "1.2.0.7", or unknownFirmwareText.
// Written by the poller under firmwareVersionMutex; copy it only while holding it.
extern std::string firmwareVersionText;
extern std::mutex firmwareVersionMutex;

// Hints for the firmware update page: a version request awaits its answer /
// the version text is final for this connection. Written by the poller.
extern std::atomic<bool> versionRequestPending;
extern std::atomic<bool> versionResolved;

// The device is no longer held: clears deviceConnected and zeroes the status values.
void clearDeviceStatus();
// The poller's writes of what the window shows: each wakes the idle window
// when the value changed (platform/ui_wake.h).
void setDeviceConnected(bool connected);
void setFirmwareVersionText(const std::string& text);
// Presses of the pedal disc seen so far (releases to presses): a press that
// ends between two frames still counts, so the window can show it once.
// Counted by the poller, read by any thread.
void countPedalDiscPress();
uint32_t pedalDiscPressCount();

// A copy of firmwareVersionText taken under its mutex.
std::string firmwareVersionCopy();
