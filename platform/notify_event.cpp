#include "platform/notify_event.h"

void setNotifyEvent(NotifyEvent* event) {
    {
        std::lock_guard lock(event->mutex);
        event->isSet = true;
    }
    event->changed.notify_all();
}

void resetNotifyEvent(NotifyEvent* event) {
    std::lock_guard lock(event->mutex);
    event->isSet = false;
}

bool waitNotifyEvent(NotifyEvent* event, std::chrono::milliseconds timeout) {
    std::unique_lock lock(event->mutex);
    return event->changed.wait_for(lock, timeout, [&] { return event->isSet; });
}
