#include "platform/ui_wake.h"

#include <atomic>
#include <mutex>

// Raised by any thread; read by the UI thread.
static std::atomic<unsigned> changes{0};
// Set by the UI thread while it waits; taken (exchange) by the first
// announcement, which wakes it.
static std::atomic<bool> uiWaiting{false};
// Set by the UI thread; called by any thread, under the lock, so that it is
// never called after the window system has stopped.
static std::mutex wakeLock;
static void (*wakeFunction)() = nullptr;

void announceShownValueChange() {
    changes.fetch_add(1);
    if (!uiWaiting.exchange(false)) return;
    std::lock_guard guard(wakeLock);
    if (wakeFunction) wakeFunction();
}

unsigned shownValueChanges() { return changes.load(); }

bool beginUiWait(unsigned seen) {
    // Waiting is announced before the count is read: a change either shows
    // here or finds the flag set and wakes the wait.
    uiWaiting.store(true);
    if (changes.load() == seen) return true;
    uiWaiting.store(false);
    return false;
}

void endUiWait() { uiWaiting.store(false); }

void setUiWakeFunction(void (*wake)()) {
    std::lock_guard guard(wakeLock);
    wakeFunction = wake;
}
