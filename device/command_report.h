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

// Where the reports travel on interface 0.
constexpr uint8_t commandOutEndpoint = 0x01;  // interrupt OUT: command reports
constexpr uint8_t statusInEndpoint = 0x81;    // interrupt IN: status and version reports

// HID class SET_REPORT (host to device, class, interface) of feature report 0:
// the way to a tiller whose interface has no OUT endpoint.
constexpr uint8_t hidSetReportRequestType = 0x21;
constexpr uint8_t hidSetReportRequest = 0x09;
constexpr uint16_t hidFeatureReportValue = 0x0300;  // report type 3 (feature) high, report ID 0 low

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
