#include "device/device_poller.h"

#include "device/boot_loader_watch.h"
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

void startPoller(const DeviceId& device) {
    stopAndRearmPoller();
    pollerThread = std::thread(runDevicePoller, device);
    pollerDevice = device;
    // Named so that per-thread figures (top -H, bench/cost) tell it from the UI thread.
    nameThread(pollerThread, "Device Poller");
}

void startProvisionalHolder(const DeviceId& device) {
    stopAndRearmPoller();
    pollerThread = std::thread(runProvisionalHolder, device);
    pollerDevice = device;
    nameThread(pollerThread, "Device Holder");
}

void startBootLoaderWatch(const DeviceId& bootLoader) {
    stopAndRearmPoller();
    pollerThread = std::thread(runBootLoaderWatch);
    pollerDevice = bootLoader;
    nameThread(pollerThread, "Boot Loader Watch");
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
