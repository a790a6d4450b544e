#pragma once
// A manual-reset event: set by one thread, waited for by another.
#include <chrono>
#include <condition_variable>
#include <mutex>

struct NotifyEvent {
    std::mutex mutex;
    std::condition_variable changed;
    bool isSet = false;
};

void setNotifyEvent(NotifyEvent* event);
void resetNotifyEvent(NotifyEvent* event);
// Waits until the event is set or the real-time timeout passes; true if set.
bool waitNotifyEvent(NotifyEvent* event, std::chrono::milliseconds timeout);
