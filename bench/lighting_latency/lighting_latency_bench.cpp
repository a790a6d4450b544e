// From a change of the simulator's lighting value to the first backlight
// command on each connected tiller: the stand-in simulator over loopback
// TCP, or with --xplane the stand-in X-Plane over loopback UDP (at the
// address of an X-Plane.ini), the lighting monitor with that source on its
// thread, and the bridge on this thread paced as the program's frame loop
// paces it (a frame each 1/60 s while a fade runs and two frames after, else
// a wait of up to 100 ms for the window system, which a changed reading
// ends through platform/ui_wake.h), with a CPT and an FO tiller on the virtual bus.
//
// Each change comes at a random moment of the simulator's reporting period
// (for the simulator a "second", period code 4, for a subscription of
// changes; for X-Plane the period of the lighting's subscription, which
// X-Plane answers whether the value changed or not), so the wait for the
// report is spread over the period as it is in the simulator. The figures
// come in three parts: the simulator's report leaving it, the value in the
// monitor's reading, the first command on each tiller.
//
//   lighting_latency_bench [--smoke] [--simulator | --xplane] [--changes N] [--period-ms P]
//
// Without --simulator or --xplane it measures both, one after the other.
#include "bench/smoke_run.h"
#include "device/device_link.h"
#include "device/testing_reset.h"
#include "platform/ui_wake.h"
#include "sim/backlight_bridge.h"
#include "sim/lighting_monitor.h"
#include "sim/simconnect_source.h"
#include "sim/xplane_source.h"
#include "testing/simserver/simserver.h"
#include "testing/usbsim/usbsim.h"
#include "testing/xplane_standin/xplane_standin.h"
#include "xplane/aircraft_detection.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

constexpr auto FRAME_PERIOD = std::chrono::nanoseconds(16666667);
constexpr auto IDLE_WAIT = 100ms;
const char* const FENIX_LIGHTING = "L:N_PED_LIGHTING_PEDESTAL";
constexpr double FENIX_FULL_SCALE = 2.0;
const char* const TOLISS_LIGHTING = "AirbusFBW/PanelBrightnessLevel";
constexpr double TOLISS_FULL_SCALE = 1.0;

namespace {

struct Options {
    bool xplane = false;
    int changes = 30;
    std::chrono::milliseconds period{0};  // 0: the simulator's own (1 s; X-Plane's lighting 100 ms)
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

// Waits up to the time given for the count of the simulator's reports to
// pass *count, and sets it; false when it stays.
using ReportCount = std::function<bool(uint32_t* count, std::chrono::milliseconds)>;

// The simulator side's moments: when each report of the lighting left it.
class ReportWatch {
public:
    explicit ReportWatch(ReportCount reports) : reports(std::move(reports)), thread([this] { run(); }) {}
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
            if (!reports(&seen, 50ms)) continue;
            std::lock_guard<std::mutex> lock(mutex);
            moments.push_back(Wall::now());
        }
    }
    ReportCount reports;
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
        if (std::strcmp(argv[i], "--xplane") == 0) options->xplane = true;
        else if (std::strcmp(argv[i], "--changes") == 0 && hasValue) options->changes = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--period-ms") == 0 && hasValue)
            options->period = std::chrono::milliseconds(std::max(10, std::atoi(argv[++i])));
        else return false;
    }
    return true;
}

}  // namespace

// The simulator under measure: the stand-in and the source that follows it.
struct Peer {
    std::string name;  // for the figures: "the simulator", "X-Plane"
    double fullScale = 1.0;
    std::function<void(double)> setLighting;
    ReportCount reports;
    std::function<std::unique_ptr<LightingSource>()> makeSource;
    std::function<void()> stop;
};

// The stand-in simulator on TCP with the Fenix A320 loaded; the client reads
// a SimConnect.cfg in `folder`.
bool startSimulator(const Options& options, const std::string& folder, Peer* peer, std::string* error) {
    SimServerOptions serverOptions;
    serverOptions.periodUnit = options.period;
    SimServer* server = startSimServer(serverOptions, error);
    if (!server) return false;
    std::ofstream(folder + "/SimConnect.cfg") << "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort="
                                              << simServerPortIPv4(server) << "\n";
    setSimVariable(server, "L:FNX_FLT_LOADED", 1);
    setSimVariable(server, "L:A32NX_IS_READY", 0);
    setSimVariable(server, FENIX_LIGHTING, 0.4);  // 20 %
    peer->name = "the simulator";
    peer->fullScale = FENIX_FULL_SCALE;
    peer->setLighting = [server](double value) { setSimVariable(server, FENIX_LIGHTING, value); };
    peer->reports = [server](uint32_t* count, std::chrono::milliseconds wait) {
        uint32_t now = *count;
        auto check = [&](const SimServerState& s) {
            if (!s.clients.empty()) now = s.clients.back().objectDataSent;
            return now != *count;
        };
        if (!waitForSimServer(server, check, wait)) return false;
        *count = now;
        return true;
    };
    peer->makeSource = [] { return std::make_unique<SimConnectSource>(); };
    peer->stop = [server] { stopSimServer(server); };
    return true;
}

// The stand-in X-Plane on the loopback with a ToLiss A320 loaded, named by
// an X-Plane.ini in `folder`; the lighting subscribed at the period's rate.
bool startXPlane(const Options& options, const std::string& folder, Peer* peer, std::string* error) {
    XPlaneStandIn* standIn = startXPlaneStandIn(XPlaneStandInOptions{}, error);
    if (!standIn) return false;
    std::ofstream(folder + "/X-Plane.ini") << "[X-Plane]\nHost=127.0.0.1\nPort=" << xplaneStandInPort(standIn) << "\n";
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A320");
    setStandInDataref(standIn, TOLISS_LIGHTING, 0.2f);  // 20 %
    peer->name = "X-Plane";
    peer->fullScale = TOLISS_FULL_SCALE;
    peer->setLighting = [standIn](double value) { setStandInDataref(standIn, TOLISS_LIGHTING, float(value)); };
    peer->reports = [standIn](uint32_t* count, std::chrono::milliseconds wait) {
        uint32_t now = *count;
        auto check = [&](const XPlaneStandInState& s) {
            auto found = s.valuesSentOf.find(TOLISS_LIGHTING);
            if (found != s.valuesSentOf.end()) now = found->second;
            return now != *count;
        };
        if (!waitForXPlaneStandIn(standIn, check, wait)) return false;
        *count = now;
        return true;
    };
    XPlaneSourceOptions sourceOptions;
    sourceOptions.settingFile = folder + "/X-Plane.ini";
    sourceOptions.timings.lightingFrequency = int32_t(1000 / options.period.count());
    peer->makeSource = [sourceOptions] { return std::make_unique<XPlaneSource>(sourceOptions); };
    peer->stop = [standIn] { stopXPlaneStandIn(standIn); };
    return true;
}

// One run against one stand-in: 0 when every change reached both tillers.
int measure(Options options, bool smoke) {
    // A smoke run of the simulator reports ten times as often as the simulator does.
    if (options.period.count() == 0) options.period = options.xplane ? 100ms : smoke ? 100ms : 1000ms;

    // A private configuration that points the source at its stand-in.
    std::string folder = std::filesystem::temp_directory_path() / ("voka-lighting-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    for (const char* variable : {"XDG_CONFIG_DIRS", "HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
        setenv(variable, folder.c_str(), 1);
    Peer peer;
    std::string error;
    if (!(options.xplane ? startXPlane : startSimulator)(options, folder, &peer, &error)) {
        std::fprintf(stderr, "stand-in %s: %s\n", options.xplane ? "X-Plane" : "simulator", error.c_str());
        std::filesystem::remove_all(folder);
        return 1;
    }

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

    // The monitor's lines would drown the figures.
    std::fflush(stdout);
    int savedOut = dup(1);
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    auto monitor = std::make_unique<LightingMonitor>();
    monitor->addSource(peer.makeSource());
    monitor->start("");
    ReportWatch reports(peer.reports);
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
        // 60 %, 40 %, as the source reports it (X-Plane's values are 32-bit).
        double value = (change % 2 == 0 ? 0.6 : 0.4) * peer.fullScale;
        if (options.xplane) value = double(float(value));
        int before[2] = {levelsSent(slots[0]), levelsSent(slots[1])};
        Wall::time_point changedAt = Wall::now();
        peer.setLighting(value);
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
        // The watchers sample on threads of their own: on a loaded machine
        // they may note a moment after the tillers already had it.
        auto noted = [](const std::function<bool()>& check) {
            for (auto until = Wall::now() + 2s; Wall::now() < until; std::this_thread::sleep_for(1ms))
                if (check()) return true;
            return check();
        };
        const char* missing =
            !got[0] || !got[1] ? "did not reach both tillers"
            : !noted([&] { return reports.firstSince(changedAt, &reportAt); }) ? "was never reported by the stand-in"
            : !noted([&] { return readings.valueSince(value, changedAt, &readingAt); })
                ? "never reached the monitor's reading"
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
    peer.stop();
    std::filesystem::remove_all(folder);
    std::fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);

    if (!ok) {
        std::printf("lighting latency: FAILED, %s\n", failure.c_str());
        return 1;
    }
    double period = double(options.period.count());
    std::printf("lighting latency, %s: %d changes, %s reporting every %.0f ms (a change waits %.0f ms for its "
                "report on average)\n",
                peer.name.c_str(), options.changes, peer.name.c_str(), period, period / 2);
    printRow(("change -> the report of " + peer.name + " leaves").c_str(), figures.report);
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

int main(int argc, char** argv) {
    Options options;
    bool smoke = takeSmokeFlag(argc, argv);
    if (smoke) options.changes = 3;
    bool simulatorOnly = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--simulator") == 0) {
            simulatorOnly = true;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    if (!parse(argc, argv, &options) || (simulatorOnly && options.xplane)) {
        std::fprintf(stderr, "usage: lighting_latency_bench [--smoke] [--simulator | --xplane] [--changes N] "
                             "[--period-ms P]\n");
        return 2;
    }
    // Without a choice: the simulator, then X-Plane.
    bool bothRuns = !simulatorOnly && !options.xplane;
    int status = 0;
    if (!options.xplane) status = measure(options, smoke);
    if (bothRuns) {
        std::printf("\n");
        options.xplane = true;
    }
    if (options.xplane && status == 0) status = measure(options, smoke);
    return status;
}
