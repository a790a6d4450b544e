#pragma once
// The tiller's report format: 33-byte command reports out, status and
// version reports in.
#include <array>
#include <cstdint>
#include <string>

constexpr int commandReportSize = 33;
constexpr uint8_t commandReportId = 3;
constexpr uint8_t statusReportId = 1;
constexpr uint8_t versionReportId = 2;

using CommandReport = std::array<uint8_t, commandReportSize>;

// Report ID 3, then the text (at most 31 characters), zero-filled.
CommandReport buildCommandReport(const char* text);
// "SetB:%03d" with the level.
CommandReport buildBrightnessReport(int32_t level);

enum class InputReportKind { ignored, status, version };

// Applies one input report to the shared device state: a status report to
// the three status values, a version report to firmwareVersionText. Reports
// shorter than five bytes and unknown IDs change nothing.
InputReportKind handleInputReport(const uint8_t* data, int length);

// "%d.%d.%d.%d" of the four version bytes.
std::string formatFirmwareVersion(const uint8_t* parts);
