#include "device/device_poller.h"

#include "device/device_state.h"
#include "device/provisional_holder.h"
#include "platform/thread_name.h"

#include <atomic>
#include <thread>

// The one poller thread (or the provisional holder that stands in for it).
// Dropping a joinable std::thread ends the process, so every path that
// replaces it joins first. Both belong to the thread that owns the poller.
static std::thread pollerThread;
static DeviceId pollerDevice;
// Set by releasePoller, taken by the selection step.
static std::atomic<bool> releaseDue{false};

void startPoller(uint16_t vendorId, uint16_t productId) {
    stopAndRearmPoller();
    pollerThread = std::thread(runDevicePoller, vendorId, productId);
    pollerDevice = {vendorId, productId, ""};
    // Named so that per-thread figures (top -H, bench/cost) tell it from the UI thread.
    nameThread(pollerThread, "Device Poller");
}

void startProvisionalHolder(uint16_t vendorId, uint16_t productId) {
    stopAndRearmPoller();
    pollerThread = std::thread(runProvisionalHolder, vendorId, productId);
    pollerDevice = {vendorId, productId, ""};
    nameThread(pollerThread, "Device Holder");
}

void stopPoller() {
    if (!pollerThread.joinable()) return;
    pollerRunning.exchange(false);
    pollerThread.join();
    pollerDevice = DeviceId{};
}

void stopAndRearmPoller() {
    stopPoller();
    pollerRunning.exchange(true);
}

bool pollerThreadExists() { return pollerThread.joinable(); }

DeviceId polledDevice() { return pollerDevice; }

// From holdPollerOff until its release is taken. Thread that owns the poller.
static bool heldOff = false;

void holdPollerOff() {
    heldOff = true;
    pollerRunning.exchange(false);
    if (pollerThreadExists()) stopAndRearmPoller();
}

void releasePoller() { releaseDue.store(true); }

bool takePollerRelease() {
    if (!releaseDue.exchange(false)) return false;
    heldOff = false;
    return true;
}

bool pollerHeldOff() { return heldOff; }
