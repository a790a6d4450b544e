// The poller on a virtual tiller, on the real clock: how soon a status report
// shows in steeringAxis (against the poller's 1 ms read time-out), and how much
// of one core the poller uses while it holds a connected tiller.
#include "device/device_link.h"
#include "device/testing_reset.h"
#include "device/usb_session.h"
#include "testing/usbsim/usbsim.h"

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

int connectTiller(uint32_t statusHz) {
    resetDeviceLinkForTests();
    usbsimReset();
    UsbsimTillerOptions options;
    options.statusHz = statusHz;
    int slot = usbsimPlugTiller(options);
    selectedVendorId = 0x99DB;
    selectedProductId = 0x0102;
    startPoller(0x99DB, 0x0102);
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
        while (steeringAxis.load() != axis) std::this_thread::yield();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    stopPoller();
}

// Reference: the least a reader can do on the same bus, a thread that does
// nothing but 1 ms hidraw reads and publishes the axis.
void bareReadLoop(benchmark::State& state) {
    resetDeviceLinkForTests();
    usbsimReset();
    UsbsimTillerOptions options;
    options.statusHz = 0;
    int slot = usbsimPlugTiller(options);
    hid_device* device = hid_open(0x99DB, 0x0102, nullptr);
    if (!device) {
        state.SkipWithError("the tiller did not open");
        return;
    }
    std::atomic<bool> running{true};
    std::atomic<uint16_t> seen{0};
    std::thread reader([&] {
        uint8_t buffer[33];
        while (running.load()) {
            int n = hid_read_timeout(device, buffer, sizeof buffer, 1);
            if (n >= 5 && buffer[0] == 1) seen.store(uint16_t(buffer[1] | buffer[2] << 8));
        }
    });
    uint16_t axis = 1;
    for (auto _ : state) {
        axis = axis == 0xFFFF ? 1 : axis + 1;
        auto start = std::chrono::steady_clock::now();
        usbsimQueueInputReport(slot, {1, uint8_t(axis), uint8_t(axis >> 8), 0, 50});
        while (seen.load() != axis) std::this_thread::yield();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    running.store(false);
    reader.join();
    hid_close(device);
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The main thread only sleeps here, so the process's CPU time beyond its own
// is the poller's (and the virtual bus's work inside the poller's calls).
void pollerCpu(benchmark::State& state) {
    int slot = connectTiller(uint32_t(state.range(0)));
    if (slot < 0) {
        state.SkipWithError("the tiller did not connect");
        return;
    }
    double busy = 0, wall = 0;
    for (auto _ : state) {
        double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), self = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        busy += (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) - (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self);
    }
    stopPoller();
    state.counters["core_percent"] = 100.0 * busy / wall;
}

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> latencyUs;
    std::map<std::string, double> corePercent;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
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
    benchmark::Initialize(&argc, argv);
    if (!startUsb()) return 1;
    benchmark::RegisterBenchmark("report_to_axis", reportToAxis)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
    benchmark::RegisterBenchmark("report_to_axis/reference_bare_read_loop", bareReadLoop)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
    benchmark::RegisterBenchmark("poller_cpu/status_hz", pollerCpu)->Arg(0)->Arg(100)->Arg(1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    resetDeviceLinkForTests();
    stopUsb();

    auto latency = [&](const char* label, const char* prefix) {
        for (const auto& [name, us] : reporter.latencyUs)
            if (name.rfind(prefix, 0) == 0) std::printf("%-48s %9.1f us %9.1f us\n", label, us, 1000.0);
    };
    std::printf("\n%-48s %12s %12s\n", "", "measured", "1 ms read time-out");
    latency("status report -> steeringAxis (poller), mean", "report_to_axis/iterations");
    latency("same report, bare 1 ms hid_read loop, mean", "report_to_axis/reference");
    std::printf("\n%-48s %12s %12s\n", "", "measured", "one core");
    for (const auto& [name, percent] : reporter.corePercent) {
        std::string hz = name.substr(std::string("poller_cpu/status_hz/").size());
        hz = hz.substr(0, hz.find('/'));
        std::printf("%-48s %10.2f %% %10.1f %%\n", ("poller CPU, connected tiller, " + hz + " reports/s").c_str(), percent, 100.0);
    }
    return 0;
}
