#include "device/device_poller.h"

#include "device/device_state.h"
#include "device/provisional_holder.h"
#include "platform/thread_name.h"

#include <thread>

// The one poller thread (or the provisional holder that stands in for it).
// Dropping a joinable std::thread ends the process, so every path that
// replaces it joins first.
static std::thread pollerThread;

void startPoller(uint16_t vendorId, uint16_t productId) {
    stopAndRearmPoller();
    pollerThread = std::thread(runDevicePoller, nullptr, vendorId, productId);
    // Named so that per-thread figures (top -H, bench/cost) tell it from the UI thread.
    nameThread(pollerThread, "Device Poller");
}

void startProvisionalHolder(uint16_t vendorId, uint16_t productId) {
    stopAndRearmPoller();
    pollerThread = std::thread(runProvisionalHolder, nullptr, vendorId, productId);
    nameThread(pollerThread, "Device Holder");
}

void stopPoller() {
    if (!pollerThread.joinable()) return;
    pollerRunning.exchange(false);
    pollerThread.join();
}

void stopAndRearmPoller() {
    stopPoller();
    pollerRunning.exchange(true);
}

bool pollerThreadExists() { return pollerThread.joinable(); }
