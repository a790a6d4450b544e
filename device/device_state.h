#pragma once
// Values shared between the poller thread and the UI.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// The poller may run; cleared to ask it to stop.
extern std::atomic<bool> pollerRunning;
// The poller holds the device open.
extern std::atomic<bool> deviceConnected;
// Set by the firmware update page to have the poller restarted on the next frame.
extern std::atomic<bool> pollerRestartRequested;

// Last status report of the tiller; zero while it is not connected.
extern std::atomic<uint16_t> steeringAxis;
extern std::atomic<uint8_t> pedalDiscPressed;  // 0 or 1
extern std::atomic<uint8_t> deviceBrightness;  // 0..100 as the device reports it
// A status report has come since the device was opened: until then the values above read 0.
extern std::atomic<bool> deviceStatusReceived;

// "Unknown", "Retrieving...", a version such as "1.2.0.7", or "Unknown Firmware".
// Copy it only while holding firmwareVersionMutex.
extern std::string firmwareVersionText;
extern std::mutex firmwareVersionMutex;

// Hints for the firmware update page: a version request awaits its answer /
// the version text is final for this connection.
extern std::atomic<bool> versionRequestPending;
extern std::atomic<bool> versionResolved;

// A copy of firmwareVersionText taken under its mutex.
std::string firmwareVersionCopy();
