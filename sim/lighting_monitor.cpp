#include "sim/lighting_monitor.h"

#include "platform/thread_name.h"
#include "platform/ui_wake.h"

#include <algorithm>

constexpr auto PASS_PERIOD = std::chrono::milliseconds(100);

void LightingMonitor::addSource(std::unique_ptr<LightingSource> source) {
    if (thread.joinable()) return;
    Slot slot;
    slot.source = std::move(source);
    slots.push_back(std::move(slot));
}

void LightingMonitor::start(const std::string& aircraftFile) {
    if (thread.joinable()) return;
    aircraftFilePath = aircraftFile;
    stopRequested.store(false);
    thread = std::thread(&LightingMonitor::run, this);
    // Linux keeps 15 characters of a thread name.
    nameThread(thread, "Lighting Mon");
}

void LightingMonitor::requestStop() { stopRequested.store(true); }

void LightingMonitor::stop() {
    if (!thread.joinable()) return;
    requestStop();
    thread.join();
    for (Slot& slot : slots) {
        // A source still waiting for its simulator's answer may hold sockets and requests.
        if (!slot.connected) {
            slot.source->disconnect();
            continue;
        }
        slot.source->disconnect();
        slot.connected = false;
        endConnection(slot.followed);
    }
    publish();
}

LightingReading LightingMonitor::reading() const {
    std::lock_guard<std::mutex> lock(publishedMutex);
    return published;
}

// Sleeps until `deadline` in slices of one pass, so that a stop request
// never waits for the rest of a long sleep.
void LightingMonitor::sleepUnlessStopped(SteadyTime deadline) {
    while (!stopRequested.load()) {
        SteadyTime now = clockNow();
        if (now >= deadline) return;
        clockSleepUntil(std::min(deadline, now + PASS_PERIOD));
    }
}

void LightingMonitor::run() {
    while (!stopRequested.load()) {
        for (Slot& slot : slots) serve(slot);
        publish();
        sleepUnlessStopped(clockNow() + PASS_PERIOD);
    }
}

void LightingMonitor::serve(Slot& slot) {
    if (!slot.connected) {
        if (clockNow() < slot.retryAt) return;
        if (!slot.source->connect(stopRequested)) {
            slot.retryAt = clockNow() + slot.source->connectRetryWait();
            return;
        }
        slot.connected = true;
        slot.connectedOrder = ++connections;
        startConnection(slot.followed, slot.source->aircraftTable(aircraftFilePath));
        slot.source->detect(slot.followed.table);
        // Connected even without aircraft reports: reporting notices a drop.
        publish();
    }
    FollowEvents events(slot.followed, *slot.source, &valueSequence, [this] { publish(); });
    if (slot.source->reportValues(events)) return;
    slot.source->disconnect();
    slot.connected = false;
    endConnection(slot.followed);
}

static bool sameReading(const LightingReading& a, const LightingReading& b) {
    return a.connected == b.connected && a.simulator == b.simulator && a.aircraftLabel == b.aircraftLabel &&
           a.hasValue == b.hasValue && a.value == b.value && a.fullScale == b.fullScale && a.sequence == b.sequence;
}

// The source followed: the one with a detected aircraft that connected first,
// else the first connected.
void LightingMonitor::publish() {
    auto rank = [](const Slot& s) { return std::make_pair(s.followed.detected == aircraftUnknown, s.connectedOrder); };
    const Slot* chosen = nullptr;
    for (const Slot& slot : slots)
        if (slot.connected && (!chosen || rank(slot) < rank(*chosen))) chosen = &slot;
    LightingReading reading;
    if (chosen) {
        const FollowedAircraft& followed = chosen->followed;
        reading.connected = true;
        reading.simulator = chosen->source->simulatorName();
        if (followed.detected != aircraftUnknown) {
            const AircraftProfile& profile = followed.table[size_t(followed.detected) - 1];
            reading.aircraftLabel = profile.label;
            if (followed.hasValue) {
                reading.hasValue = true;
                reading.value = followed.value;
                reading.fullScale = profile.fullScale;
                reading.sequence = followed.sequence;
            }
        }
    }
    bool changed;
    {
        std::lock_guard<std::mutex> lock(publishedMutex);
        // The sequence goes on from the last value, whichever source it came from.
        if (!reading.hasValue) reading.sequence = published.sequence;
        changed = !sameReading(published, reading);
        published = reading;
    }
    // The header and the backlight show it: an idle window draws it now, not at the end of its wait.
    if (changed) announceShownValueChange();
}
