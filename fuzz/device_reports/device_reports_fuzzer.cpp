// A run of input reports as the poller hands them over: each is one length
// byte (the transfer's size, 0..64) and that many bytes. After every report
// the shared status values and version text say exactly what it carried.
//
// Input: pairs of (length, report bytes).
#include "device/command_report.h"
#include "device/device_state.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    clearDeviceStatus();
    size_t at = 0;
    while (at < size) {
        int length = data[at++] % 65;
        if (size_t(length) > size - at) length = int(size - at);
        uint16_t axis = steeringAxis.load();
        std::string version = firmwareVersionCopy();
        InputReportKind kind = handleInputReport(data + at, length);
        const uint8_t* report = data + at;
        switch (kind) {
        case InputReportKind::status:
            if (length < 5 || report[0] != statusReportId) std::abort();
            if (steeringAxis.load() != uint16_t(report[1] | report[2] << 8)) std::abort();
            if (pedalDiscPressed.load() > 1 || deviceBrightness.load() != report[4]) std::abort();
            break;
        case InputReportKind::version: {
            if (length < 5 || report[0] != versionReportId) std::abort();
            char expected[32];
            std::snprintf(expected, sizeof expected, "%d.%d.%d.%d", report[1], report[2], report[3], report[4]);
            if (firmwareVersionCopy() != expected) std::abort();
            break;
        }
        case InputReportKind::ignored:
            if (length >= 5 && (report[0] == statusReportId || report[0] == versionReportId)) std::abort();
            if (steeringAxis.load() != axis || firmwareVersionCopy() != version) std::abort();
            break;
        }
        at += size_t(length);
    }
    return 0;
}
