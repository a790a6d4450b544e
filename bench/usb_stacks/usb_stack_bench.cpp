// The cost of the USB stack itself, built once on the fake libusb and hidapi
// and once on the system's libraries against the devices emulated through
// umockdev: one control transfer, a whole 256 KiB DfuSe download, and the
// poller's share of a core with a tiller at rest (status reports at 100 Hz).
#include "device/testing_reset.h"
#include "device/device_link.h"
#include "device/usb_session.h"
#include "testing/usbsim/usbsim.h"
#include "bench/smoke_run.h"
#ifdef USB_STACK_REAL
#include "testing/usbsim/umockdev_bus.h"
#endif

#include <libusb-1.0/libusb.h>
#include <sys/resource.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

// Printed first, so each run's figures name the build they came from.
static const char* stack =
#ifdef USB_STACK_REAL
    "real (system libusb and hidapi, umockdev)";
#else
    "fake (virtual bus API)";
#endif

// Under umockdev, waits for the emulated bus to show the change just made. On the fake bus there
// is nothing to wait for.
static void settle() {
#ifdef USB_STACK_REAL
    umockBusSync();
#endif
}

// User plus system CPU for the whole process, including the poller's and the emulation's threads.
static double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Each case prints its figure only when everything it timed worked; a failed
// one says so and makes the program exit non-zero.
static bool controlTransfer(int count) {
    usbsimReset();
    // Status reports are turned off so they do not compete with the timed transfers.
    UsbsimTillerOptions options;
    options.statusHz = 0;
    usbsimPlugTiller(options);
    settle();
    libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, 0x99DB, 0x0102);
    if (!h) {
        std::printf("one control transfer (GET_STATUS): FAILED, the tiller did not open\n");
        return false;
    }
    unsigned char status[2];
    int failedAt = -1, result = 0;
    auto start = Wall::now();
    for (int i = 0; i < count && failedAt < 0; ++i) {
        // A standard GET_STATUS answers with 2 bytes, so any other result counts as a failure and
        // ends the loop.
        result = libusb_control_transfer(h, 0x80, 0, 0, 0, status, 2, 1000);  // GET_STATUS
        if (result != 2) failedAt = i;
    }
    // The average is always divided by the full count. It is printed only when no transfer failed.
    double us = std::chrono::duration<double, std::micro>(Wall::now() - start).count() / count;
    libusb_close(h);
    if (failedAt >= 0) {
        std::printf("one control transfer (GET_STATUS): FAILED, transfer %d returned %d\n", failedAt, result);
        return false;
    }
    std::printf("one control transfer (GET_STATUS): %.1f us\n", us);
    return true;
}

// DfuSe: erase every page, set the address, write 2048-byte blocks, each followed by GETSTATUS polls.
static bool dfuStatus(libusb_device_handle* h, int* state) {
    unsigned char status[6];
    if (libusb_control_transfer(h, 0xA1, 3, 0, 0, status, 6, 5000) != 6) return false;
    *state = status[4];
    return true;
}

// Polls until the download is accepted. It gives up after 10000 polls or on the first failed
// GETSTATUS.
static bool waitIdle(libusb_device_handle* h) {
    for (int i = 0; i < 10000; ++i) {
        int state = 0;
        if (!dfuStatus(h, &state)) return false;
        if (state == 5 || state == 2) return true;  // dfuDNLOAD-IDLE, dfuIDLE
    }
    return false;
}

static bool flash() {
    usbsimReset();
    UsbsimBootLoaderOptions options;
    options.pollMs = 0;  // the stack's cost alone, not the flash's
    usbsimPlugBootLoader(options);
    settle();
    libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, 0x0483, 0xDF11);
    if (!h || libusb_claim_interface(h, 0) != 0) {
        std::printf("256 KiB DfuSe download: FAILED, the boot loader did not open\n");
        if (h) libusb_close(h);
        return false;
    }
    const uint32_t base = 0x08000000, size = 256 * 1024, block = 2048;
    std::vector<unsigned char> image(size);
    // Multiplying the index by 7 and keeping the low byte gives varied data, so a block landing at
    // the wrong place fails the final comparison.
    for (size_t i = 0; i < image.size(); ++i) image[i] = (unsigned char)(i * 7);
    auto start = Wall::now();
    bool ok = true;
    // 256 KiB in steps of 2048 gives the 128 page erases named in the printed line. Each erase
    // sends a command byte and then the page address, lowest byte first.
    for (uint32_t page = 0; page < size && ok; page += 2048) {
        uint32_t at = base + page;
        unsigned char erase[5] = {0x41, (unsigned char)at, (unsigned char)(at >> 8), (unsigned char)(at >> 16),
                                  (unsigned char)(at >> 24)};
        ok = libusb_control_transfer(h, 0x21, 1, 0, 0, erase, 5, 5000) == 5 && waitIdle(h);
    }
    // The address bytes are base (0x08000000) lowest byte first, so the data blocks start there.
    unsigned char address[5] = {0x21, 0, 0, 0, 0x08};
    ok = ok && libusb_control_transfer(h, 0x21, 1, 0, 0, address, 5, 5000) == 5 && waitIdle(h);
    // wValue counts from 2 because DfuSe keeps blocks 0 and 1 for commands. 256 KiB / 2048 gives
    // 128 blocks.
    for (uint32_t n = 0; n < size / block && ok; ++n)
        ok = libusb_control_transfer(h, 0x21, 1, uint16_t(n + 2), 0, &image[n * block], block, 5000) == int(block) &&
             waitIdle(h);
    double ms = std::chrono::duration<double, std::milli>(Wall::now() - start).count();
    UsbsimFlash written = usbsimFlash(1);
    // Checking the size first keeps std::equal from reading past the written bytes.
    ok = ok && written.bytes.size() >= size && std::equal(image.begin(), image.end(), written.bytes.begin());
    libusb_release_interface(h, 0);
    libusb_close(h);
    if (!ok) {
        std::printf("256 KiB DfuSe download: FAILED, a transfer failed or the flash does not hold the image\n");
        return false;
    }
    std::printf("256 KiB DfuSe download (128 page erases, 128 blocks, busy time 0): %.0f ms\n", ms);
    return true;
}

// CPU used over wall time, as a percentage of one core. For example, 0.05 s of CPU over 5 s gives
// 1 %.
static double cpuShareOver(std::chrono::seconds span) {
    double cpu = processCpuSeconds();
    auto start = Wall::now();
    std::this_thread::sleep_for(span);
    return (processCpuSeconds() - cpu) / std::chrono::duration<double>(Wall::now() - start).count() * 100;
}

// The poller's share is the process share with it running minus the share measured with only the
// emulation and its 100 Hz reports.
static bool pollerAtRest(std::chrono::seconds baseline, std::chrono::seconds measured) {
    usbsimReset();
    resetDeviceLinkForTests();
    UsbsimTillerOptions options;
    options.statusHz = 100;
    usbsimPlugTiller(options);
    settle();
    double idle = cpuShareOver(baseline);  // the emulation alone
    // The selected ids are set to the tiller's before the poller starts.
    selectedVendorId = 0x99DB;
    selectedProductId = 0x0102;
    startPoller({0x99DB, 0x0102, "", ""});
    // The figure means something only while the poller holds the tiller.
    auto until = Wall::now() + 5s;
    while (!deviceConnected.load() && Wall::now() < until) std::this_thread::sleep_for(10ms);
    if (!deviceConnected.load()) {
        stopPoller();
        resetDeviceLinkForTests();
        std::printf("poller with a tiller at rest: FAILED, the tiller did not connect\n");
        return false;
    }
    // The measured span starts only after the connection has had time to settle.
    std::this_thread::sleep_for(500ms);
    double withPoller = cpuShareOver(measured);
    // Sampled right after the span and before the poller stops. A tiller lost during the span
    // makes the figure fail.
    bool stillConnected = deviceConnected.load();
    stopPoller();
    if (!stillConnected) {
        resetDeviceLinkForTests();
        std::printf("poller with a tiller at rest: FAILED, the tiller was lost while measuring\n");
        return false;
    }
    std::printf("poller with a tiller at rest, 100 status reports/s: %.1f %% of a core "
                "(process %.1f %% with it, %.1f %% without)\n",
                withPoller - idle, withPoller, idle);
    // Leaves the device link reset on every exit path, so later runs start clean.
    resetDeviceLinkForTests();
    return true;
}

int main(int argc, char** argv) {
    // Smoke mode shortens each case so the bench can run as a quick check.
    bool smoke = takeSmokeFlag(argc, argv);
#ifdef USB_STACK_REAL
    std::string error;
    if (!umockBusStart(&error)) {
        std::fprintf(stderr, "umockdev: %s (run under umockdev-wrapper)\n", error.c_str());
        return 1;
    }
#endif
    // In the real build this runs after umockdev is up, so the system libusb sees the emulated
    // devices.
    if (!startUsb()) return 1;
    std::printf("USB stack: %s\n", stack);
    bool ok = controlTransfer(smoke ? 20 : 2000);
    // Each case runs before "&& ok", so a failure earlier does not skip the later cases.
    ok = flash() && ok;
    ok = (smoke ? pollerAtRest(1s, 1s) : pollerAtRest(3s, 5s)) && ok;
    // Unplugs whatever the last case left before the bus is stopped.
    usbsimReset();
#ifdef USB_STACK_REAL
    umockBusStop();
#endif
    return ok ? 0 : 1;
}
