#include "device/command_report.h"

#include "device/device_state.h"
#include "platform/ui_wake.h"

#include <cstdio>
#include <cstring>

CommandReport buildCommandReport(const char* text) {
    CommandReport report{};
    report[0] = commandReportId;
    size_t length = std::strlen(text);
    if (length > 31) length = 31;
    std::memcpy(report.data() + 1, text, length);
    return report;
}

CommandReport buildBrightnessReport(int32_t level) {
    char text[32];
    std::snprintf(text, sizeof text, "SetB:%03d", int(level));
    return buildCommandReport(text);
}

std::string formatFirmwareVersion(const uint8_t* parts) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    return text;
}

InputReportKind handleInputReport(const uint8_t* data, int length) {
    if (length < 5) return InputReportKind::ignored;
    if (data[0] == statusReportId) {
        uint16_t axis = uint16_t(data[1] | (data[2] << 8));
        uint8_t pressed = data[3] & 1, level = data[4];
        uint8_t wasPressed = pedalDiscPressed.exchange(pressed);
        if (pressed && !wasPressed) countPedalDiscPress();
        bool changed = wasPressed != pressed;
        changed |= steeringAxis.exchange(axis) != axis;
        changed |= deviceBrightness.exchange(level) != level;
        changed |= !deviceStatusReceived.exchange(true);
        if (changed) announceShownValueChange();
        return InputReportKind::status;
    }
    if (data[0] == versionReportId) {
        setFirmwareVersionText(formatFirmwareVersion(data + 1));
        return InputReportKind::version;
    }
    return InputReportKind::ignored;
}
