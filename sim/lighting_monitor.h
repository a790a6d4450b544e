#pragma once
// The lighting sync's one object on its own thread ("Pedestal Lighting
// Monitor"): it runs one or more sources (lighting_source.h), keeps for each
// its connection, its aircraft table, the detected aircraft, its subscription
// and the latest value, and publishes what the UI needs as a LightingReading
// that the UI takes once per frame. The bridge (backlight_bridge.h) turns the
// reading into backlight commands on the UI thread.
#include "platform/clock.h"
#include "sim/aircraft_check.h"
#include "sim/lighting_reading.h"
#include "sim/lighting_source.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LightingMonitor {
public:
    LightingMonitor() = default;
    LightingMonitor(const LightingMonitor&) = delete;
    LightingMonitor& operator=(const LightingMonitor&) = delete;
    ~LightingMonitor() { stop(); }

    // Before start: a source to follow, in order of preference.
    void addSource(std::unique_ptr<LightingSource> source);
    // Starts the thread. aircraftFile is the user's aircraft profiles ("" for
    // none), read again at each connection so that an edit applies then.
    void start(const std::string& aircraftFile);
    // Asks the thread to end, without waiting for it.
    void requestStop();
    // Asks the thread to end and waits for it: at most one pass (about
    // 100 ms), never a whole retry wait. Then it closes every open
    // connection, which waits up to 100 ms more for bytes still leaving.
    void stop();

    // Any thread: the lighting as it stands.
    LightingReading reading() const;

private:
    struct Slot {
        std::unique_ptr<LightingSource> source;
        bool connected = false;
        uint64_t connectedOrder = 0;  // which source connected first
        SteadyTime retryAt{};
        FollowedAircraft followed;
    };

    void run();
    void serve(Slot& slot);
    void publish();
    void sleepUnlessStopped(SteadyTime deadline);

    // Written before the thread starts, then the thread's alone until stop()
    // has joined it.
    std::vector<Slot> slots;
    std::string aircraftFilePath;
    uint64_t valueSequence = 0;
    uint64_t connections = 0;

    std::atomic<bool> stopRequested{false};
    std::thread thread;  // started and joined by the owner's thread

    mutable std::mutex publishedMutex;
    LightingReading published;  // written by the monitor thread, under the mutex
};
