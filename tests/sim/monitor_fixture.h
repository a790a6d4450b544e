#pragma once
// The monitor thread against the stand-in simulator (TCP and the pipe's
// socket), the bridge against the virtual bus, all on the virtual clock: the
// test thread plays the UI thread, one frame per 100 ms monitor pass.
#include "tests/sim/lighting_test_support.h"

#include "sim/lighting_monitor.h"
#include "sim/simconnect_source.h"

#include "tests/simconnect/test_env.h"
#include "testing/simserver/simserver.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;

enum class Transport { tcp, pipe };

inline const char* const defaultPipe = "\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect";

class MonitorEndToEnd : public LightingTest {
protected:
    void SetUp() override {
        LightingTest::SetUp();
        world = enterTestWorld();
        aircraftFile = world.root + "/Aircraft.ini";
    }
    void TearDown() override {
        // The monitor and the connection's close both sleep in virtual time.
        if (monitor) withVirtualTimeMoving([&] { monitor.reset(); });
        LightingTest::TearDown();
        // Failures printed while the output was diverted would be lost.
        std::string rest = untapStdout(tap);
        if (HasFailure()) std::fprintf(stderr, "%s%s", stoppedLog.c_str(), rest.c_str());
        if (server) stopSimServer(server);
        leaveTestWorld(world);
    }

    // A simulator whose "second" is 20 ms, reachable over the transport
    // without anything but what the transport needs.
    void startSimulator(Transport transport) {
        SimServerOptions options;
        options.periodUnit = 20ms;
        options.listenIPv4 = transport == Transport::tcp;
        if (transport == Transport::pipe) options.pipeName = defaultPipe;
        std::string error;
        server = startSimServer(options, &error);
        ASSERT_NE(server, nullptr) << error;
        if (transport == Transport::tcp)
            writeTextFile(world.current + "/SimConnect.cfg", "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" +
                                                                 std::to_string(simServerPortIPv4(server)) + "\n");
    }

    void startMonitor(const std::string& aircraftFile = "") {
        tap = tapStdout();
        ASSERT_GE(tap.savedFd, 0);
        monitor = std::make_unique<LightingMonitor>();
        monitor->addSource(std::make_unique<SimConnectSource>());
        monitor->start(aircraftFile);
    }
    // Stops the monitor and returns everything it logged.
    std::string stopMonitor() {
        withVirtualTimeMoving([&] { monitor->stop(); });
        stoppedLog = untapStdout(tap);
        return stoppedLog;
    }
    bool logged(const std::string& text) { return tappedText(tap).find(text) != std::string::npos; }
    LightingReading reading() { return monitor ? monitor->reading() : LightingReading(); }
    bool valueIs(double value) {
        LightingReading now = reading();
        return now.hasValue && now.value == value;
    }
    bool detected(const std::string& label) { return reading().aircraftLabel == label; }
    bool fadedTo(int slot, int level) { return usbsimBacklight(slot) == level && !fade.active; }
    // The user's aircraft profiles (aircraftFile, not there until written).
    void writeProfiles(const std::string& text) { std::ofstream(aircraftFile, std::ios::trunc) << text; }
    // One UI frame: the bridge with the reading as it stands.
    void frame(bool fsDataOn = true) { applyLightingToBacklight(fade, reading(), fsDataOn, selectedDevice()); }

    // Frames (FS Data as given) and 100 ms passes of virtual time until the
    // condition holds; false after `limit` of real time, also when the
    // monitor does not go back to sleep within it.
    bool passUntil(const std::function<bool()>& condition, bool fsDataOn = true, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            frame(fsDataOn);
            if (condition()) return true;
            // Time moves on only once the monitor sleeps again, so that no pass is skipped.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!waitForVirtualClockSleepers(1, std::max(left, std::chrono::milliseconds(1)))) break;
            advanceVirtualClock(100ms);
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    SimClientRecord client(size_t index) {
        SimServerState state = simServerState(server);
        return index < state.clients.size() ? state.clients[index] : SimClientRecord{};
    }
    size_t clientCount() { return simServerState(server).clients.size(); }

    TestWorld world;
    SimServer* server = nullptr;
    std::unique_ptr<LightingMonitor> monitor;
    std::string aircraftFile;
    StdoutTap tap;
    std::string stoppedLog;  // shown when the test failed
};

inline bool sameRequest(const SimRequest& a, const SimRequest& b) {
    return a.requestId == b.requestId && a.definitionId == b.definitionId && a.objectId == b.objectId &&
           a.period == b.period && a.flags == b.flags && a.origin == b.origin && a.interval == b.interval &&
           a.limit == b.limit;
}
