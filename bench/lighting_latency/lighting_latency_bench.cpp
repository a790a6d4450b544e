// From a change of the simulator's lighting value to the first backlight
// command on each connected tiller: the stand-in simulator over loopback
// TCP, the lighting monitor with the simulator source on its thread, and the
// bridge on this thread paced as the program's frame loop paces it (a frame
// each 1/60 s while a fade runs and two frames after, else a wait of up to
// 100 ms for the window system, which a changed reading ends through
// platform/ui_wake.h), with a CPT and an FO tiller on the virtual bus.
//
// Each change comes at a random moment of the simulator's reporting period
// (a "second", period code 4, for a subscription of changes), so the wait
// for the report is spread over the period as it is in the simulator. The
// figures come in three parts: the simulator's report leaving it, the value
// in the monitor's reading, the first command on each tiller.
//
//   lighting_latency_bench [--smoke] [--changes N] [--period-ms P]
#include "bench/smoke_run.h"
#include "device/device_link.h"
#include "device/testing_reset.h"
#include "platform/ui_wake.h"
#include "sim/backlight_bridge.h"
#include "sim/lighting_monitor.h"
#include "sim/simconnect_source.h"
#include "testing/simserver/simserver.h"
#include "testing/usbsim/usbsim.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

constexpr auto FRAME_PERIOD = std::chrono::nanoseconds(16666667);
constexpr auto IDLE_WAIT = 100ms;
constexpr double FENIX_FULL_SCALE = 2.0;

namespace {

struct Options {
    int changes = 30;
    std::chrono::milliseconds period{1000};
};

// Milliseconds between two moments.
double ms(Wall::time_point from, Wall::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

struct Figures {
    std::vector<double> report, reading, firstCommand[2];
};

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = size_t(share * double(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void printRow(const char* what, const std::vector<double>& values) {
    std::printf("  %-44s median %7.1f ms, 90th %7.1f ms, max %7.1f ms\n", what, percentile(values, 0.5),
                percentile(values, 0.9), percentile(values, 1.0));
}

// The simulator side's moments: when each object data report left it.
class ReportWatch {
public:
    explicit ReportWatch(SimServer* server) : server(server), thread([this] { run(); }) {}
    ~ReportWatch() {
        stopping.store(true);
        thread.join();
    }
    // The first report that left at or after `since`.
    bool firstSince(Wall::time_point since, Wall::time_point* at) {
        std::lock_guard<std::mutex> lock(mutex);
        for (Wall::time_point t : moments)
            if (t >= since) return *at = t, true;
        return false;
    }

private:
    void run() {
        uint32_t seen = 0;
        while (!stopping.load()) {
            uint32_t now = seen;
            auto check = [&](const SimServerState& s) {
                if (!s.clients.empty()) now = s.clients.back().objectDataSent;
                return now != seen;
            };
            if (!waitForSimServer(server, check, 50ms)) continue;
            std::lock_guard<std::mutex> lock(mutex);
            moments.push_back(Wall::now());
            seen = now;
        }
    }
    SimServer* server;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<Wall::time_point> moments;
    std::thread thread;
};

// The monitor side's moments: when the reading first held each new value.
class ReadingWatch {
public:
    explicit ReadingWatch(const LightingMonitor& monitor) : monitor(monitor), thread([this] { run(); }) {}
    ~ReadingWatch() {
        stopping.store(true);
        thread.join();
    }
    bool valueSince(double value, Wall::time_point since, Wall::time_point* at) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [t, v] : moments)
            if (t >= since && v == value) return *at = t, true;
        return false;
    }

private:
    void run() {
        uint64_t sequence = 0;
        while (!stopping.load()) {
            LightingReading now = monitor.reading();
            if (now.hasValue && now.sequence != sequence) {
                sequence = now.sequence;
                std::lock_guard<std::mutex> lock(mutex);
                moments.push_back({Wall::now(), now.value});
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    const LightingMonitor& monitor;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::pair<Wall::time_point, double>> moments;
    std::thread thread;
};

int levelsSent(int slot) {
    int count = 0;
    for (const std::string& text : usbsimCommandTexts(slot)) count += text.rfind("SetB:", 0) == 0;
    return count;
}

// What ends the idle wait in place of the window system: the monitor's
// announcement of a changed reading.
std::mutex wakeMutex;
std::condition_variable wakeSignal;
uint64_t wakes = 0;  // under wakeMutex

void wakeIdleWait() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        ++wakes;
    }
    wakeSignal.notify_all();
}

// The program's frame loop, as far as the bridge sees it.
class FrameLoop {
public:
    explicit FrameLoop(LightingMonitor& monitor) : monitor(monitor) { setUiWakeFunction(wakeIdleWait); }
    ~FrameLoop() { setUiWakeFunction(nullptr); }
    void frame() {
        seenChanges = shownValueChanges();
        applyLightingToBacklight(fade, monitor.reading(), true, selectedDevice());
        quietFrames = fade.active ? 0 : quietFrames + 1;
    }
    void pause() {
        if (quietFrames < 2) {
            std::this_thread::sleep_for(FRAME_PERIOD);
            return;
        }
        uint64_t before;
        {
            std::lock_guard<std::mutex> lock(wakeMutex);
            before = wakes;
        }
        if (!beginUiWait(seenChanges)) return;
        {
            std::unique_lock<std::mutex> lock(wakeMutex);
            wakeSignal.wait_for(lock, IDLE_WAIT, [&] { return wakes != before; });
        }
        endUiWait();
    }
    // The newest value has been taken and faded to.
    bool settled() const { return !fade.active && fade.takenSequence == monitor.reading().sequence; }

private:
    LightingMonitor& monitor;
    BacklightFade fade;
    int quietFrames = 0;
    unsigned seenChanges = 0;
};

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--changes") == 0 && hasValue) options->changes = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--period-ms") == 0 && hasValue)
            options->period = std::chrono::milliseconds(std::max(10, std::atoi(argv[++i])));
        else return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (takeSmokeFlag(argc, argv)) {
        options.changes = 3;
        options.period = 100ms;
    }
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: lighting_latency_bench [--smoke] [--changes N] [--period-ms P]\n");
        return 2;
    }

    SimServerOptions serverOptions;
    serverOptions.periodUnit = options.period;
    std::string error;
    SimServer* server = startSimServer(serverOptions, &error);
    if (!server) {
        std::fprintf(stderr, "stand-in simulator: %s\n", error.c_str());
        return 1;
    }
    // A private configuration that points the client at the stand-in.
    std::string folder = std::filesystem::temp_directory_path() / ("voka-lighting-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/SimConnect.cfg") << "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort="
                                              << simServerPortIPv4(server) << "\n";
    for (const char* variable : {"XDG_CONFIG_DIRS", "HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
        setenv(variable, folder.c_str(), 1);

    // Two tillers, each at 20; the program's poller would have found them.
    usbsimReset();
    resetDeviceLinkForTests();
    int slots[2];
    for (int i = 0; i < 2; ++i) {
        UsbsimTillerOptions tiller;
        tiller.model = i == 0 ? UsbsimModel::cpt : UsbsimModel::fo;
        tiller.backlight = 20;
        tiller.statusHz = 0;
        slots[i] = usbsimPlugTiller(tiller);
    }
    connectedDevices = {deviceCatalogue[0], deviceCatalogue[1]};
    selectedDeviceIndex.store(0);
    selectedVendorId = deviceCatalogue[0].vendorId;
    selectedProductId = deviceCatalogue[0].productId;
    deviceBrightness.store(20);
    deviceStatusReceived.store(true);
    deviceConnected.store(true);

    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", 0.4);  // 20 %
    // The monitor's lines would drown the figures.
    std::fflush(stdout);
    int savedOut = dup(1);
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    auto monitor = std::make_unique<LightingMonitor>();
    monitor->addSource(std::make_unique<SimConnectSource>());
    monitor->start("");
    ReportWatch reports(server);
    ReadingWatch readings(*monitor);
    FrameLoop loop(*monitor);

    Figures figures;
    std::mt19937 random(20261213);
    std::uniform_real_distribution<double> phase(0.0, 1.0);
    bool ok = true;
    std::string failure;
    // Until the lighting is followed at all.
    auto deadline = Wall::now() + 10s;
    while (!(monitor->reading().hasValue && loop.settled()) && Wall::now() < deadline) {
        loop.frame();
        loop.pause();
    }
    if (!monitor->reading().hasValue) {
        ok = false;
        failure = "the lighting never reached the monitor";
    }
    for (int change = 0; ok && change < options.changes; ++change) {
        // Both tillers at rest, then a moment anywhere in the period.
        while (!loop.settled()) {
            loop.frame();
            loop.pause();
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(phase(random) * std::chrono::duration<double>(options.period).count()));
        double value = change % 2 == 0 ? 1.2 : 0.8;  // 60 %, 40 %
        int before[2] = {levelsSent(slots[0]), levelsSent(slots[1])};
        Wall::time_point changedAt = Wall::now();
        setSimVariable(server, "L:N_PED_LIGHTING_PEDESTAL", value);
        Wall::time_point first[2] = {};
        bool got[2] = {false, false};
        auto limit = changedAt + 3 * options.period + 2s;
        while (!(got[0] && got[1]) && Wall::now() < limit) {
            loop.frame();
            Wall::time_point now = Wall::now();
            for (int i = 0; i < 2; ++i)
                if (!got[i] && levelsSent(slots[i]) > before[i]) got[i] = true, first[i] = now;
            loop.pause();
        }
        Wall::time_point reportAt, readingAt;
        const char* missing = !got[0] || !got[1]                           ? "did not reach both tillers"
                              : !reports.firstSince(changedAt, &reportAt) ? "was never reported by the simulator"
                              : !readings.valueSince(value, changedAt, &readingAt) ? "never reached the monitor's reading"
                                                                                   : nullptr;
        if (missing) {
            ok = false;
            failure = "change " + std::to_string(change + 1) + " " + missing;
            break;
        }
        figures.report.push_back(ms(changedAt, reportAt));
        figures.reading.push_back(ms(changedAt, readingAt));
        for (int i = 0; i < 2; ++i) figures.firstCommand[i].push_back(ms(changedAt, first[i]));
    }
    monitor->stop();
    stopSimServer(server);
    std::filesystem::remove_all(folder);
    std::fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);

    if (!ok) {
        std::printf("lighting latency: FAILED, %s\n", failure.c_str());
        return 1;
    }
    double period = double(options.period.count());
    std::printf("lighting latency: %d changes, the simulator reporting every %.0f ms (a change waits %.0f ms for its "
                "report on average)\n",
                options.changes, period, period / 2);
    printRow("change -> the simulator's report leaves", figures.report);
    printRow("change -> the value in the monitor's reading", figures.reading);
    printRow("change -> first backlight command, CPT", figures.firstCommand[0]);
    printRow("change -> first backlight command, FO", figures.firstCommand[1]);
    std::vector<double> own;
    for (size_t i = 0; i < figures.report.size(); ++i)
        own.push_back(std::max(figures.firstCommand[0][i], figures.firstCommand[1][i]) - figures.report[i]);
    printRow("the program's share: report -> both tillers", own);
    std::printf("  median change -> both tillers: %.2f of the reporting period\n",
                percentile([&] {
                    std::vector<double> both;
                    for (size_t i = 0; i < figures.report.size(); ++i)
                        both.push_back(std::max(figures.firstCommand[0][i], figures.firstCommand[1][i]));
                    return both;
                }(), 0.5) / period);
    return 0;
}
