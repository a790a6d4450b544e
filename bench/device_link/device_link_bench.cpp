// The poller on a virtual tiller, on the real clock: how soon a status report
// shows in steeringAxis, and how much of one core the poller uses while it
// holds a connected tiller; each beside a bare read loop on the same bus.
#include "device/device_link.h"
#include "device/testing_reset.h"
#include "device/usb_session.h"
#include "testing/usbsim/usbsim.h"
#include "bench/failure_noting_reporter.h"
#include "bench/smoke_run.h"

#include <hidapi/hidapi.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// How long a queued report may take to show before the run counts as failed.
constexpr auto reportDeadline = 2s;

// Spins until seen() returns axis; false when the deadline passed first.
template <typename Seen>
bool waitForAxis(uint16_t axis, Seen seen) {
    auto end = std::chrono::steady_clock::now() + reportDeadline;
    while (seen() != axis) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::yield();
    }
    return true;
}

int connectTiller(uint32_t statusHz) {
    resetDeviceLinkForTests();
    usbsimReset();
    UsbsimTillerOptions options;
    options.statusHz = statusHz;
    int slot = usbsimPlugTiller(options);
    selectedVendorId = 0x99DB;
    selectedProductId = 0x0102;
    startPoller({0x99DB, 0x0102, "", ""});
    auto end = std::chrono::steady_clock::now() + 2s;
    while (!deviceConnected.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return deviceConnected.load() ? slot : -1;
}

void reportToAxis(benchmark::State& state) {
    int slot = connectTiller(0);
    if (slot < 0) {
        state.SkipWithError("the tiller did not connect");
        return;
    }
    uint16_t axis = 1;
    for (auto _ : state) {
        axis = axis == 0xFFFF ? 1 : axis + 1;
        auto start = std::chrono::steady_clock::now();
        usbsimQueueInputReport(slot, {1, uint8_t(axis), uint8_t(axis >> 8), 0, 50});
        if (!waitForAxis(axis, [] { return steeringAxis.load(); })) {
            state.SkipWithError("a status report never reached steeringAxis");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    stopPoller();
}

// Reference: the least a reader can do on the same bus, a thread that does
// nothing but 1 ms hidraw reads and publishes the axis. Started and stopped
// around whatever measures it.
struct BareReader {
    hid_device* device = nullptr;
    std::atomic<bool> running{true};
    std::atomic<uint16_t> seen{0};
    std::thread thread;
};

int startBareReader(BareReader& reader, uint32_t statusHz) {
    resetDeviceLinkForTests();
    usbsimReset();
    UsbsimTillerOptions options;
    options.statusHz = statusHz;
    int slot = usbsimPlugTiller(options);
    reader.device = hid_open(0x99DB, 0x0102, nullptr);
    if (!reader.device) return -1;
    reader.thread = std::thread([&reader] {
        uint8_t buffer[33];
        while (reader.running.load()) {
            int n = hid_read_timeout(reader.device, buffer, sizeof buffer, 1);
            if (n >= 5 && buffer[0] == 1) reader.seen.store(uint16_t(buffer[1] | buffer[2] << 8));
        }
    });
    return slot;
}

void stopBareReader(BareReader& reader) {
    reader.running.store(false);
    if (reader.thread.joinable()) reader.thread.join();
    if (reader.device) hid_close(reader.device);
}

void bareReadLoop(benchmark::State& state) {
    BareReader reader;
    int slot = startBareReader(reader, 0);
    if (slot < 0) {
        state.SkipWithError("the tiller did not open");
        return;
    }
    uint16_t axis = 1;
    for (auto _ : state) {
        axis = axis == 0xFFFF ? 1 : axis + 1;
        auto start = std::chrono::steady_clock::now();
        usbsimQueueInputReport(slot, {1, uint8_t(axis), uint8_t(axis >> 8), 0, 50});
        if (!waitForAxis(axis, [&reader] { return reader.seen.load(); })) {
            state.SkipWithError("a status report never reached the bare reader");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    stopBareReader(reader);
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::chrono::milliseconds cpuWindow = std::chrono::milliseconds(1000);

// Share of one core that the process used beyond the calling thread, which
// only sleeps meanwhile.
double othersCorePercent() {
    double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), self = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(cpuWindow);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double busy = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) - (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self);
    return 100.0 * busy / wall;
}

// Mean of othersCorePercent over the benchmark's iterations, as "core_percent".
void measureOthersCore(benchmark::State& state) {
    double sum = 0;
    int count = 0;
    for (auto _ : state) {
        sum += othersCorePercent();
        ++count;
    }
    state.counters["core_percent"] = count ? sum / count : 0;
}

// The poller's CPU (with the virtual bus's work inside its calls).
void pollerCpu(benchmark::State& state) {
    int slot = connectTiller(uint32_t(state.range(0)));
    if (slot < 0) {
        state.SkipWithError("the tiller did not connect");
        return;
    }
    measureOthersCore(state);
    stopPoller();
}

// Reference: the bare read loop's CPU at the same report rate.
void bareReaderCpu(benchmark::State& state) {
    BareReader reader;
    if (startBareReader(reader, uint32_t(state.range(0))) < 0) {
        state.SkipWithError("the tiller did not open");
        return;
    }
    measureOthersCore(state);
    stopBareReader(reader);
}

class CollectingReporter : public FailureNotingReporter {
public:
    std::map<std::string, double> latencyUs;
    std::map<std::string, double> corePercent;
    void ReportRuns(const std::vector<Run>& runs) override {
        FailureNotingReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            auto found = run.counters.find("core_percent");
            if (found != run.counters.end())
                corePercent[run.benchmark_name()] = found->second.value;
            else
                latencyUs[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool smoke = takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (!startUsb()) return 1;
    int latencyRounds = smoke ? 5 : 2000, cpuRounds = smoke ? 1 : 3;
    if (smoke) cpuWindow = std::chrono::milliseconds(20);
    benchmark::RegisterBenchmark("report_to_axis/poller", reportToAxis)
        ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(latencyRounds);
    benchmark::RegisterBenchmark("report_to_axis/bare_read_loop", bareReadLoop)
        ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(latencyRounds);
    for (int hz : {0, 100, 1000}) {
        benchmark::RegisterBenchmark("cpu/poller", pollerCpu)->Arg(hz)->Iterations(cpuRounds)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("cpu/bare_read_loop", bareReaderCpu)->Arg(hz)->Iterations(cpuRounds)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    resetDeviceLinkForTests();
    stopUsb();

    // Run names carry the settings after the given name ("cpu/poller/100/iterations:3/real_time").
    // A failed run has no figure and shows as such, never as a number.
    auto figure = [](const std::map<std::string, double>& figures, const std::string& name, const char* unit) {
        char text[32];
        for (const auto& [run, value] : figures)
            if (run == name || run.rfind(name + "/", 0) == 0) {
                std::snprintf(text, sizeof text, unit[0] == '%' ? "%.2f %s" : "%.1f %s", value, unit);
                return std::string(text);
            }
        return std::string("failed");
    };
    std::printf("\nEach figure is measured; the reference beside it is a bare thread on the same virtual bus\n"
                "that only calls hid_read_timeout (1 ms) and stores the axis: what is left once the\n"
                "poller's own work is taken away.\n");
    std::printf("\n%-52s %12s %12s\n", "status report -> shared axis, mean", "poller", "reference");
    std::printf("%-52s %12s %12s\n", "queue the report, wake the blocked read, publish",
                figure(reporter.latencyUs, "report_to_axis/poller", "us").c_str(),
                figure(reporter.latencyUs, "report_to_axis/bare_read_loop", "us").c_str());
    std::printf("\n%-52s %12s %12s\n", "CPU of the reading thread and the bus's work in it", "poller", "reference");
    for (int hz : {0, 100, 1000}) {
        std::string suffix = "/" + std::to_string(hz);
        std::printf("%-52s %12s %12s\n", ("% of one core, " + std::to_string(hz) + " status reports/s").c_str(),
                    figure(reporter.corePercent, "cpu/poller" + suffix, "%").c_str(),
                    figure(reporter.corePercent, "cpu/bare_read_loop" + suffix, "%").c_str());
    }
    return reporter.exitStatus();
}
