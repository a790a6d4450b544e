// A 256 KiB image flashed into the virtual boot loader (transfer size 2048,
// bwPollTimeout 10 ms) on the real clock: the whole update, its write phase
// (first data block sent to the status after the last) against the floor the
// device sets (the poll wait it asks for after each block, and after the
// address pointer set again for the first block, written last), and the
// read-back (the status after the last block to the end of the download).
// The page's update of a running tiller is timed from the agreement to the
// outcome, against its floor: the tiller's switch and re-enumeration, the
// write floor, the read-back as measured and the restart as the scenario
// sets them; the program's own fixed waits are named beside it. Beside it, where
// installed, dfu-util on the same scenario and image through the drop-in bus,
// and voka-pack flash with the bus trace on. Every figure is measured: the
// time before the first data block and after the last status are read from
// the bus trace, not taken from the flasher's constants.
//
// Fails (exit 1) when an update fails, or, outside --smoke, when the
// application's or the tool's write phase is more than 1 % over the floor.
#include "bench/failure_noting_reporter.h"
#include "bench/smoke_run.h"
#include "device/device_link.h"
#include "device/usb_session.h"
#include "dfu/dfu_log.h"
#include "testing/usbsim/dropin_dir.h"
#include "testing/usbsim/usbsim.h"
#include "update/update_engine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t imageBytes = 256 * 1024;
constexpr uint16_t transferSize = 2048;
constexpr uint32_t pollMs = 10;
constexpr double blocks = double(imageBytes) / transferSize;
// One poll wait per block, and one for the address pointer set again before
// the first block, which goes last.
constexpr double floorSeconds = (blocks + 1) * pollMs / 1000.0;
constexpr double writeGoal = 1.01;  // write phase over the floor

bool benchFailed = false;
bool enforceGoal = true;  // off under --smoke, whose figures mean nothing

void fail(benchmark::State& state, const std::string& why) {
    benchFailed = true;
    state.SkipWithError(why.c_str());
}

std::vector<uint8_t> image() {
    std::vector<uint8_t> bytes(imageBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + (i >> 9));
    return bytes;
}

// Trace times (seconds from the trace's start) of the first data block and of
// the dfuDNLOAD-IDLE status after the last; -1 when missing.
// The best of the runs: a machine shared with builds preempts now and then,
// and one preemption of a few milliseconds is a run's whole margin.
struct WritePhase;
void keepBest(WritePhase& best, const WritePhase& run);

struct WritePhase {
    double first = -1, last = -1;
    double endOfDownload = -1;  // the zero-length download that ends it
    // Per block, how much longer than the poll time the device was left
    // waiting (busy status to the idle one); the median, which load does not move.
    double medianExcessUs = -1;
    double seconds() const { return first >= 0 && last >= 0 ? last - first : -1; }
    double readBackSeconds() const { return last >= 0 && endOfDownload >= 0 ? endOfDownload - last : -1; }
};

void keepBest(WritePhase& best, const WritePhase& run) {
    if (run.seconds() >= 0 && (best.seconds() < 0 || run.seconds() < best.seconds())) best = run;
}

WritePhase writePhase(const std::vector<std::string>& trace) {
    WritePhase phase;
    std::vector<double> excess;
    double busyAt = -1;
    bool readingBack = false;
    for (const std::string& line : trace) {
        double at = std::atof(line.c_str());
        if (phase.first >= 0 && !readingBack && line.find("dfuDNBUSY") != std::string::npos) busyAt = at;
        if (busyAt >= 0 && line.find("dfuDNLOAD-IDLE") != std::string::npos) {
            excess.push_back((at - busyAt) * 1e6 - pollMs * 1000.0);
            busyAt = -1;
        }
        if (phase.first < 0 && line.find("\"DFU_DNLOAD block ") != std::string::npos) phase.first = at;
        if (phase.first >= 0 && line.find("\"DFU_DNLOAD zero-length\"") != std::string::npos) {
            phase.endOfDownload = at;
            break;
        }
        // The read-back begins with an abort: the write phase has ended.
        if (phase.first >= 0 && line.find("\"DFU_ABORT") != std::string::npos) readingBack = true;
        if (phase.first >= 0 && !readingBack && line.find("dfuDNLOAD-IDLE") != std::string::npos) phase.last = at;
    }
    if (!excess.empty()) {
        std::nth_element(excess.begin(), excess.begin() + ptrdiff_t(excess.size() / 2), excess.end());
        phase.medianExcessUs = excess[excess.size() / 2];
    }
    return phase;
}

std::vector<std::string> fileLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

fs::path scratch() {
    fs::path folder = fs::temp_directory_path() / ("dfu_flash_bench_" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::vector<uint8_t> bytes = image();
    std::ofstream(folder / "image.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::ofstream(folder / "scenario.txt") << "bootloader transfer_size=" << transferSize << " poll_ms=" << pollMs << "\n";
    return folder;
}

// `phase`: the best run's. `goal`: its write phase must keep within writeGoal of the floor.
void report(benchmark::State& state, const char* name, double whole, const WritePhase& phase, bool goal) {
    state.counters["whole_s"] = whole;
    double write = phase.seconds();
    if (write < 0) {
        if (goal) fail(state, "no write phase in the trace");
        return;
    }
    // The trace starts with the run: what comes before the first block and
    // after the last status is detection, erase, leave request and exit.
    state.counters["before_write_s"] = phase.first;
    state.counters["after_write_s"] = whole - phase.last;
    state.counters["write_s"] = write;
    state.counters["floor_s"] = floorSeconds;
    state.counters["write/floor"] = write / floorSeconds;
    state.counters["block_wait_excess_median_us"] = phase.medianExcessUs;
    state.counters["read_back_s"] = phase.readBackSeconds();
    // Also when the goal fails, which hides the counters.
    std::printf("%s: write phase %.4f s, %.4f x the floor of %.3f s, median excess per block %.0f us; read-back %.4f s\n",
                name, write, write / floorSeconds, floorSeconds, phase.medianExcessUs, phase.readBackSeconds());
    if (goal && enforceGoal && write / floorSeconds > writeGoal)
        fail(state, "the write phase is " + std::to_string(write / floorSeconds) + " x the floor, over the 1 % allowed");
}

// The application's update: the engine the page runs, on a boot loader
// already on the bus (no switch), drained as often as the page would.
void applicationUpdate(benchmark::State& state) {
    std::vector<uint8_t> bytes = image();
    startUsb();
    setDFULogStream(nullptr);  // the flasher's lines would only slow the terminal
    double whole = 0;
    WritePhase write;
    UpdateEngine engine;
    for (auto _ : state) {
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.transferSize = transferSize;
        options.pollMs = pollMs;
        // The tiller it was comes back at once: the engine waits for it.
        options.returnsAs = UsbsimKind::tiller;
        options.returnsModel = UsbsimModel::cpt;
        usbsimPlugBootLoader(options);
        UpdateRequest request;
        request.image = {bytes, "CPT", "bench"};
        request.target.inBootLoader = true;
        request.target.model = DeviceKind::cpt;
        request.verify = true;  // as the page asks
        auto start = std::chrono::steady_clock::now();
        engine.start(request);
        std::optional<UpdateOutcome> outcome;
        while (!(outcome = engine.take().outcome)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!outcome->succeeded) {
            fail(state, "the update failed: " + outcome->why);
            break;
        }
        keepBest(write, writePhase(usbsimTrace()));
        state.SetIterationTime(whole);
    }
    report(state, "applicationUpdate", whole, write, true);
    setDFULogStream(stdout);
}

// The page's update of a running CPT tiller, from the agreement (the
// engine's start) to its outcome, with the read-back the page always asks for.
void pageUpdate(benchmark::State& state) {
    constexpr uint32_t switchDelayMs = 50, reenumMs = 20, manifestMs = 5;
    // The program's own waits: the boot loader's settle after a switch and before
    // its descriptor, after the erase command and step, and the leave's two.
    constexpr double fixedWaits = (2500 + 400 + 300 + 200 + 100 + 1000) / 1000.0;
    std::vector<uint8_t> bytes = image();
    startUsb();
    setDFULogStream(nullptr);
    double whole = 0;
    WritePhase write;
    UpdateEngine engine;
    for (auto _ : state) {
        usbsimReset();
        UsbsimTillerOptions tiller;
        tiller.switchDelayMs = switchDelayMs;
        tiller.bootLoader.transferSize = transferSize;
        tiller.bootLoader.pollMs = pollMs;
        tiller.bootLoader.reenumMs = reenumMs;
        tiller.bootLoader.manifestMs = manifestMs;
        tiller.bootLoader.returnsAs = UsbsimKind::tiller;
        usbsimPlugTiller(tiller);
        UpdateRequest request;
        request.image = {bytes, "CPT", "bench"};
        request.target.tiller = tillerOfModel(DeviceKind::cpt);
        request.verify = true;
        auto start = std::chrono::steady_clock::now();
        engine.start(request);
        std::optional<UpdateOutcome> outcome;
        while (!(outcome = engine.take().outcome)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!outcome->succeeded) {
            fail(state, "the update failed: " + outcome->why);
            break;
        }
        keepBest(write, writePhase(usbsimTrace()));
        state.SetIterationTime(whole);
    }
    // The device's share: the tiller leaves and its boot loader comes, the
    // write floor, the read-back as it went, the restart.
    double floor = (switchDelayMs + reenumMs) / 1000.0 + floorSeconds + std::max(0.0, write.readBackSeconds()) +
                   (manifestMs + reenumMs) / 1000.0;
    state.counters["whole_floor_s"] = floor;
    state.counters["fixed_waits_s"] = fixedWaits;
    std::printf("pageUpdate: agreement to outcome %.3f s; floor %.3f s (switch %.3f, write %.3f, read-back %.3f, restart "
                "%.3f); the program's fixed waits %.3f s; the rest %.3f s\n",
                whole, floor, (switchDelayMs + reenumMs) / 1000.0, floorSeconds, write.readBackSeconds(),
                (manifestMs + reenumMs) / 1000.0, fixedWaits, whole - floor - fixedWaits);
    report(state, "pageUpdate", whole, write, false);  // the same write as applicationUpdate, which holds the goal
    setDFULogStream(stdout);
}

// Runs a program on the drop-in bus with the scenario and a trace file; its wall time.
double runOnDropIn(const fs::path& folder, const std::string& command) {
    fs::remove(folder / "trace.txt");
    std::string line = "cd " + folder.string() + " && LD_LIBRARY_PATH=" USBSIM_DROPIN_DIR " USBSIM_SCENARIO=scenario.txt "
                       "USBSIM_TRACE=trace.txt " + command + " >/dev/null 2>&1";
    auto start = std::chrono::steady_clock::now();
    int status = std::system(line.c_str());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

void dfuUtil(benchmark::State& state) {
    if (std::system("command -v dfu-util >/dev/null 2>&1") != 0) {
        state.SkipWithError("dfu-util is not installed");
        return;
    }
    fs::path folder = scratch();
    double whole = 0;
    for (auto _ : state) {
        whole = runOnDropIn(folder, "dfu-util -a 0 -s 0x08000000:leave -D image.bin");
        if (whole < 0) {
            fail(state, "dfu-util failed");
            break;
        }
        state.SetIterationTime(whole);
    }
    report(state, "dfuUtil", whole, writePhase(fileLines(folder / "trace.txt")), false);
    fs::remove_all(folder);
}

void vokaPackFlash(benchmark::State& state) {
    fs::path folder = scratch();
    double whole = 0;
    WritePhase write;
    for (auto _ : state) {
        whole = runOnDropIn(folder, std::string(VOKA_PACK_PATH) + " flash image.bin");
        if (whole < 0) {
            fail(state, "voka-pack flash failed");
            break;
        }
        keepBest(write, writePhase(fileLines(folder / "trace.txt")));
        state.SetIterationTime(whole);
    }
    report(state, "vokaPackFlash", whole, write, true);
    fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = takeSmokeFlag(argc, argv);
    enforceGoal = !smoke;
    int iterations = smoke ? 1 : 5;
    benchmark::Initialize(&argc, argv);
    for (auto [name, run] : {std::pair{"applicationUpdate", &applicationUpdate}, std::pair{"pageUpdate", &pageUpdate},
                             std::pair{"vokaPackFlash", &vokaPackFlash},
                             std::pair{"dfuUtil", &dfuUtil}})
        benchmark::RegisterBenchmark(name, run)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
    FailureNotingReporter reporter;  // a run skipped with an error fails too
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return benchFailed ? 1 : reporter.exitStatus();
}
