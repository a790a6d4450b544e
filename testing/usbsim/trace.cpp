/*
 * Keeps a trace of the simulator's USB requests. traceLocked turns each request into one line with
 * the seconds since an origin, the device slot and its vendor:product. It keeps the line in memory
 * and, when a file is open, appends it there and flushes. traceLocked takes no lock itself, while
 * usbsimTrace, usbsimClearTrace and usbsimTraceToFile take the bus lock.
 */
#include "testing/usbsim/slots.h"

#include <libusb-1.0/libusb.h>

#include <cstdio>

static std::vector<std::string> traceLines;
static std::FILE* traceFile = nullptr;
// Set during static initialization, so times count from program start until traceResetOrigin moves
// the origin.
static SteadyTime traceOrigin = clockNow();

void traceResetOrigin(SteadyTime now) {
    traceOrigin = now;
    traceLines.clear();
}

std::string errorName(int code) {
    // The trace names the success the way libusb's own list does not.
    return code == LIBUSB_SUCCESS ? "LIBUSB_SUCCESS" : libusb_error_name(code);
}

// Non-negative results print as numbers, e.g. 64 gives "64"; negative ones print as libusb error
// names.
std::string resultText(int code) { return code >= 0 ? std::to_string(code) : errorName(code); }

void traceLocked(const Attachment* a, const char* kind, const std::string& target, int length,
                 const std::string& result, const std::string& text) {
    double seconds = std::chrono::duration<double>(clockNow() - traceOrigin).count();
    unsigned vendor = 0, product = 0;
    // Bytes 8 to 11 of a standard device descriptor hold idVendor and idProduct, little-endian; a
    // missing or short descriptor leaves 0000:0000.
    if (a && a->descriptors.device.size() >= 12) {
        vendor = a->descriptors.device[8] | a->descriptors.device[9] << 8;
        product = a->descriptors.device[10] | a->descriptors.device[11] << 8;
    }
    char head[96];
    std::snprintf(head, sizeof head, "%.6f dev%d %04x:%04x ", seconds, a ? a->slot : 0, vendor, product);
    std::string line = head;
    line += kind;
    line += " ";
    line += target;
    line += " len=" + std::to_string(length) + " -> " + result;
    if (!text.empty()) line += " \"" + text + "\"";
#ifndef USBSIM_DROPIN
    traceLines.push_back(line);  // a drop-in runs for hours: only the file keeps it
#endif
    if (traceFile) {
        std::fprintf(traceFile, "%s\n", line.c_str());
        // Flushed after every line, so the file is complete up to the last request even if the
        // process ends abruptly.
        std::fflush(traceFile);
    }
}

std::vector<std::string> usbsimTrace() {
    auto lock = lockBusRaw();
    return traceLines;
}

void usbsimClearTrace() {
    auto lock = lockBusRaw();
    traceLines.clear();
}

bool usbsimTraceToFile(const std::string& path) {
    auto lock = lockBusRaw();
    if (traceFile) std::fclose(traceFile);
    traceFile = nullptr;
    // An empty path only closes the current file; otherwise false means the open failed and no
    // file is set.
    if (path.empty()) return true;
    traceFile = std::fopen(path.c_str(), "a");
    return traceFile != nullptr;
}

void writeFlashDump(const Slot& slot) {
    const std::string& path = slot.boot.options.flashDumpPath;
    if (path.empty()) return;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "usbsim: cannot write the flash dump %s\n", path.c_str());
        return;
    }
    bool ok = std::fwrite(slot.boot.flash.data(), 1, slot.boot.flash.size(), f) == slot.boot.flash.size();
    // A short write or a failing close is only reported on stderr; the caller gets no result.
    if (std::fclose(f) != 0 || !ok) std::fprintf(stderr, "usbsim: writing the flash dump %s failed\n", path.c_str());
}

int usbsimDfuRequests(int slot) {
    int n = 0;
    // The spaces keep dev1 from matching dev12. In a USBSIM_DROPIN build the list stays empty, so
    // the count is always 0.
    std::string device = " dev" + std::to_string(slot) + " ";
    for (const std::string& line : usbsimTrace())
        n += line.find(device) != std::string::npos &&
             (line.find(" ctrl 21 ") != std::string::npos || line.find(" ctrl a1 ") != std::string::npos);
    return n;
}
