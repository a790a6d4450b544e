// A 256 KiB image flashed into the virtual boot loader (transfer size 2048,
// bwPollTimeout 10 ms) on the real clock: the whole update, and its write
// phase (first data block to the status after the last) against the floor
// the device sets, blocks x the poll wait it asks for. Beside it, where
// installed, dfu-util on the same scenario and image through the drop-in bus,
// and voka-pack flash with the bus trace on.
#include "bench/smoke_run.h"
#include "device/device_link.h"
#include "device/usb_session.h"
#include "dfu/dfu_log.h"
#include "dfu/testing_reset.h"
#include "dfu/update_job.h"
#include "dfu/update_state.h"
#include "testing/usbsim/dropin_dir.h"
#include "testing/usbsim/usbsim.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
constexpr double floorSeconds = blocks * pollMs / 1000.0;
// The waits the update itself prescribes: detection's first 2.5 s, 400 ms
// before the descriptors, 300 + 200 ms around the erase, 100 + 1000 ms of the leave request.
constexpr double updateFixedSeconds = 2.5 + 0.4 + 0.3 + 0.2 + 0.1 + 1.0;
// voka-pack has no detection waits of its own when the boot loader is there.
constexpr double toolFixedSeconds = 0.3 + 0.2 + 0.1 + 1.0;

std::vector<uint8_t> image() {
    std::vector<uint8_t> bytes(imageBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + (i >> 9));
    return bytes;
}

// Seconds from the first data block to the dfuDNLOAD-IDLE status after the last.
double writePhase(const std::vector<std::string>& trace) {
    double first = -1, last = -1;
    for (const std::string& line : trace) {
        double at = std::atof(line.c_str());
        if (first < 0 && line.find("\"DFU_DNLOAD block 2\"") != std::string::npos) first = at;
        if (first >= 0 && line.find("\"DFU_DNLOAD zero-length\"") != std::string::npos) break;
        if (first >= 0 && line.find("dfuDNLOAD-IDLE") != std::string::npos) last = at;
    }
    return first >= 0 && last >= 0 ? last - first : -1;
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

void report(benchmark::State& state, double whole, double write, double fixed) {
    state.counters["whole_s"] = whole;
    state.counters["less_fixed_waits_s"] = whole - fixed;
    if (write >= 0) {
        state.counters["write_s"] = write;
        state.counters["floor_s"] = floorSeconds;
        state.counters["write/floor"] = write / floorSeconds;
    }
}

// The application's update: performDFUUpdateAsync and its worker.
void applicationUpdate(benchmark::State& state) {
    std::vector<uint8_t> bytes = image();
    startUsb();
    setDFULogStream(nullptr);  // the flasher's lines would only slow the terminal
    double whole = 0, write = 0;
    for (auto _ : state) {
        resetDFUForTests();
        usbsimReset();
        UsbsimBootLoaderOptions options;
        options.transferSize = transferSize;
        options.pollMs = pollMs;
        usbsimPlugBootLoader(options);
        auto start = std::chrono::steady_clock::now();
        bool started = performDFUUpdateAsync(bytes, "CPT", "bench", {});
        while (started && updateInProgress.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!updateFinished.load()) {
            state.SkipWithError("the update failed");
            break;
        }
        write = writePhase(usbsimTrace());
        state.SetIterationTime(whole);
    }
    report(state, whole, write, updateFixedSeconds);
    resetDFUForTests();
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
            state.SkipWithError("dfu-util failed");
            break;
        }
        state.SetIterationTime(whole);
    }
    report(state, whole, writePhase(fileLines(folder / "trace.txt")), 0);
    fs::remove_all(folder);
}

void vokaPackFlash(benchmark::State& state) {
    fs::path folder = scratch();
    double whole = 0;
    for (auto _ : state) {
        whole = runOnDropIn(folder, std::string(VOKA_PACK_PATH) + " flash image.bin");
        if (whole < 0) {
            state.SkipWithError("voka-pack flash failed");
            break;
        }
        state.SetIterationTime(whole);
    }
    report(state, whole, writePhase(fileLines(folder / "trace.txt")), toolFixedSeconds);
    fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = takeSmokeFlag(argc, argv) ? 1 : 3;
    benchmark::Initialize(&argc, argv);
    for (auto [name, run] : {std::pair{"applicationUpdate", &applicationUpdate}, std::pair{"vokaPackFlash", &vokaPackFlash},
                             std::pair{"dfuUtil", &dfuUtil}})
        benchmark::RegisterBenchmark(name, run)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
