// From a change of a dataref's value in the stand-in X-Plane to its report
// reaching the client, beside the subscription's own period. X-Plane sends
// a subscribed value once a period, changed or not: a change waits for the
// next send, up to one period and half of one on average, and the client's
// own share comes on top. A change not reported within five periods fails
// the run.
#include "bench/failure_noting_reporter.h"
#include "bench/smoke_run.h"
#include "testing/xplane_standin/xplane_standin.h"
#include "xplane/aircraft_detection.h"
#include "xplane/xplane_client.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

using BenchClock = std::chrono::steady_clock;

static const char LIGHTING[] = "AirbusFBW/PanelBrightnessLevel";

// Polls until the lighting's value is `wanted`; false when `limit` passes first.
static bool waitForValue(XPlaneClient& client, float wanted, BenchClock::duration limit) {
    auto end = BenchClock::now() + limit;
    while (BenchClock::now() < end) {
        std::vector<XPlaneEvent> events;
        client.poll(std::chrono::milliseconds(5), &events);
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].kind == XPlaneEventKind::AircraftChanged) client.subscribeLighting(&events);
            if (events[i].kind == XPlaneEventKind::Value && events[i].value == wanted) return true;
        }
    }
    return false;
}

struct Figures {
    double periodMs = 0, meanMs = 0, maxMs = 0;
};
static std::map<int, Figures> figures;  // by frequency

static void changeToReport(benchmark::State& state) {
    const int frequency = int(state.range(0));
    const auto period = std::chrono::microseconds(1000000 / frequency);
    std::string error;
    XPlaneStandIn* standIn = startXPlaneStandIn(XPlaneStandInOptions{}, &error);
    if (!standIn) {
        state.SkipWithError(("stand-in X-Plane: " + error).c_str());
        return;
    }
    setStandInText(standIn, XPLANE_ICAO_DATAREF, "A320");
    setStandInDataref(standIn, LIGHTING, 0.0f);
    XPlaneClientOptions options;
    options.where.useBeacon = false;
    options.where.address = {0x7F000001, xplaneStandInPort(standIn)};
    options.timings.lightingFrequency = frequency;
    XPlaneClient client(options);
    if (!client.connect(&error) || !waitForValue(client, 0.0f, std::chrono::seconds(10))) {
        state.SkipWithError(error.empty() ? "the lighting was never reported" : error.c_str());
        client.disconnect();
        stopXPlaneStandIn(standIn);
        return;
    }
    int step = 0;
    double totalMs = 0, maxMs = 0;
    for (auto _ : state) {
        // A new value each round, at no fixed phase of the period.
        float value = float(++step % 1000) / 1000.0f + 0.0005f;
        auto changed = BenchClock::now();
        setStandInDataref(standIn, LIGHTING, value);
        if (!waitForValue(client, value, 5 * period)) {
            state.SkipWithError("a change was not reported within five periods");
            break;
        }
        double ms = std::chrono::duration<double, std::milli>(BenchClock::now() - changed).count();
        state.SetIterationTime(ms / 1000.0);
        totalMs += ms;
        maxMs = std::max(maxMs, ms);
        // The next change lands somewhere else in the period.
        std::this_thread::sleep_for(std::chrono::microseconds((step * 7919) % (1000000 / frequency)));
    }
    if (step > 0) {
        Figures& f = figures[frequency];
        f.periodMs = 1000.0 / frequency;
        f.meanMs = totalMs / step;
        f.maxMs = maxMs;
        state.counters["period_ms"] = f.periodMs;
        state.counters["max_ms"] = f.maxMs;
        state.counters["mean_per_period"] = f.meanMs / f.periodMs;
    }
    client.disconnect();
    stopXPlaneStandIn(standIn);
}

int main(int argc, char** argv) {
    bool smoke = takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    // 10 a second is the lighting's own subscription; 20 shows the period's share.
    for (int frequency : {10, 20})
        benchmark::RegisterBenchmark("change_to_report", changeToReport)
            ->Arg(frequency)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(smoke ? 3 : 100);
    FailureNotingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [frequency, f] : figures)
        std::printf("\n%d a second: period %.0f ms, change to report mean %.1f ms (%.2f of a period; about 0.5 "
                    "expected), largest %.1f ms (goal: at most the period and 10 ms)\n",
                    frequency, f.periodMs, f.meanMs, f.meanMs / f.periodMs, f.maxMs);
    benchmark::Shutdown();
    return reporter.exitStatus();
}
