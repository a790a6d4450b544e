// The lighting monitor with two sources that the test scripts: which one the
// reading follows (the one with a detected aircraft that connected first,
// else the first connected), and what a source that connects again brings.
#include "tests/sim/monitor_fixture.h"

#include <mutex>
#include <utility>

namespace {

// What a scripted simulator says, set by the test thread and taken by the
// monitor thread, under the mutex.
struct Script {
    std::mutex mutex;
    bool dropOnce = false;                     // the next pass finds the connection broken
    bool hasCheck = false;                     // an aircraft check to hand on, with:
    std::vector<bool> loaded;
    std::vector<std::pair<size_t, double>> values;  // lighting values to hand on after it
    int connections = 0;
    int passesOnConnection = 0;  // reports taken since the last connect
};

class ScriptedSource final : public LightingSource {
public:
    ScriptedSource(const char* name, Script& script) : name(name), script(script) {}
    const char* simulatorName() const override { return name; }
    std::vector<AircraftProfile> aircraftTable(const std::string&) override { return builtInAircraftProfiles(); }
    bool connect(const std::atomic<bool>&) override {
        std::lock_guard<std::mutex> lock(script.mutex);
        ++script.connections;
        script.passesOnConnection = 0;
        return true;
    }
    void detect(const std::vector<AircraftProfile>&) override {}
    bool subscribe(AircraftType) override { return true; }
    bool reportValues(LightingEvents& events) override {
        bool check;
        std::vector<bool> loaded;
        std::vector<std::pair<size_t, double>> values;
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            if (std::exchange(script.dropOnce, false)) return false;
            ++script.passesOnConnection;
            check = std::exchange(script.hasCheck, false);
            loaded = script.loaded;
            values.swap(script.values);
        }
        if (check) events.aircraftChecked(loaded);
        for (const auto& [position, value] : values) events.lightingValue(position, value);
        return true;
    }
    void disconnect() override {}

private:
    const char* name;
    Script& script;
};

class MonitorSources : public MonitorEndToEnd {
protected:
    void SetUp() override {
        MonitorEndToEnd::SetUp();
        tap = tapStdout();
        ASSERT_GE(tap.savedFd, 0);
        monitor = std::make_unique<LightingMonitor>();
        monitor->addSource(std::make_unique<ScriptedSource>("MSFS", first));
        monitor->addSource(std::make_unique<ScriptedSource>("X-Plane", second));
        monitor->start("");
    }
    // The source's simulator has `loaded` (one flag per built-in), then reports `values`.
    static void say(Script& script, std::vector<bool> loaded, std::vector<std::pair<size_t, double>> values = {}) {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.hasCheck = true;
        script.loaded = std::move(loaded);
        script.values = std::move(values);
    }
    static bool taken(Script& script) {
        std::lock_guard<std::mutex> lock(script.mutex);
        return !script.hasCheck && script.values.empty();
    }
    bool follows(const char* simulator, const char* label) {
        LightingReading now = reading();
        return now.connected && now.simulator == simulator && now.aircraftLabel == label;
    }

    Script first, second;  // connected in this order: the first pass serves them in turn
};

TEST_F(MonitorSources, TheBacklightFollowsADetectedAircraftAndOfTwoTheSourceConnectedFirst) {
    int slot = plugSelectedTiller(UsbsimModel::cpt, 20);
    ASSERT_TRUE(passUntil([&] { return follows("MSFS", ""); })) << "neither has an aircraft: the first connected";

    say(second, {true, false}, {{0, 1.0}});
    ASSERT_TRUE(passUntil([&] { return follows("X-Plane", "Fenix A3XX") && fadedTo(slot, 50); }));

    say(first, {false, true}, {{1, 0.3}});
    ASSERT_TRUE(passUntil([&] { return follows("MSFS", "FBW A32NX") && fadedTo(slot, 30); }))
        << "both have one: the first connected";

    // Back to the other source's value, which the bridge took before.
    say(first, {false, false});
    ASSERT_TRUE(passUntil([&] { return follows("X-Plane", "Fenix A3XX") && fadedTo(slot, 50); }));
    stopMonitor();
}

// A source that connects again knows no aircraft until its new connection's
// check: it is not taken for one with a detected aircraft.
TEST_F(MonitorSources, ASourceThatConnectsAgainIsNotFollowedForItsLastConnectionsAircraft) {
    say(second, {true, false}, {{0, 1.0}});
    ASSERT_TRUE(passUntil([&] { return follows("X-Plane", "Fenix A3XX"); }));
    {
        std::lock_guard<std::mutex> lock(second.mutex);
        second.dropOnce = true;
    }
    ASSERT_TRUE(passUntil([&] {
        std::lock_guard<std::mutex> lock(second.mutex);
        return second.connections == 2 && second.passesOnConnection >= 1;
    }));
    EXPECT_TRUE(follows("MSFS", "")) << reading().simulator << " " << reading().aircraftLabel;
    EXPECT_FALSE(reading().hasValue);

    say(second, {true, false});
    ASSERT_TRUE(passUntil([&] { return taken(second) && follows("X-Plane", "Fenix A3XX"); }));
    stopMonitor();
}

}  // namespace
