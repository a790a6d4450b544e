#include "device/command_report.h"
#include "device/device_link.h"
#include "device/testing_reset.h"
#include "platform/ui_wake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ReportCase {
    const char* name;
    std::vector<uint8_t> bytes;
    InputReportKind kind;
    uint16_t axis;
    uint8_t pressed;
    uint8_t brightness;
    const char* version;
};

class InputReportTest : public ::testing::TestWithParam<ReportCase> {
protected:
    void SetUp() override {
        resetDeviceLinkForTests();
        // Values a stale report would leave behind, so that "ignored" is visible.
        steeringAxis = 0xAAAA;
        pedalDiscPressed = 1;
        deviceBrightness = 42;
        std::lock_guard<std::mutex> lock(firmwareVersionMutex);
        firmwareVersionText = "Retrieving...";
    }
};

TEST_P(InputReportTest, Decodes) {
    const ReportCase& c = GetParam();
    EXPECT_EQ(handleInputReport(c.bytes.data(), int(c.bytes.size())), c.kind);
    EXPECT_EQ(steeringAxis.load(), c.axis);
    EXPECT_EQ(pedalDiscPressed.load(), c.pressed);
    EXPECT_EQ(deviceBrightness.load(), c.brightness);
    EXPECT_EQ(firmwareVersionCopy(), c.version);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, InputReportTest,
    ::testing::Values(
        ReportCase{"axisLittleEndian", {1, 0x34, 0x12, 0, 10}, InputReportKind::status, 0x1234, 0, 10, "Retrieving..."},
        ReportCase{"buttonBit0Only", {1, 0, 0, 0x03, 100}, InputReportKind::status, 0, 1, 100, "Retrieving..."},
        ReportCase{"otherButtonBitsIgnored", {1, 0xFF, 0xFF, 0xFE, 0}, InputReportKind::status, 0xFFFF, 0, 0, "Retrieving..."},
        ReportCase{"fullLengthStatus", {1, 1, 0x80, 1, 55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   InputReportKind::status, 0x8001, 1, 55, "Retrieving..."},
        ReportCase{"version", {2, 1, 2, 0, 7}, InputReportKind::version, 0xAAAA, 1, 42, "1.2.0.7"},
        ReportCase{"version255", {2, 255, 255, 0, 255}, InputReportKind::version, 0xAAAA, 1, 42, "255.255.0.255"},
        ReportCase{"shortStatus", {1, 0x34, 0x12, 1}, InputReportKind::ignored, 0xAAAA, 1, 42, "Retrieving..."},
        ReportCase{"shortVersion", {2, 1, 2, 3}, InputReportKind::ignored, 0xAAAA, 1, 42, "Retrieving..."},
        ReportCase{"unknownId", {3, 1, 2, 3, 4}, InputReportKind::ignored, 0xAAAA, 1, 42, "Retrieving..."},
        ReportCase{"idZero", {0, 1, 2, 3, 4}, InputReportKind::ignored, 0xAAAA, 1, 42, "Retrieving..."},
        ReportCase{"empty", {}, InputReportKind::ignored, 0xAAAA, 1, 42, "Retrieving..."}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// What the window shows changed: the idle window is woken; a report that
// changes nothing does not wake it. A press counts even when its release
// comes before the window looks.
TEST(StatusReport, WakesTheWindowOnAChangeAndCountsEachPress) {
    resetDeviceLinkForTests();
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool wakes;
        uint32_t presses;  // presses counted by the report
    } steps[] = {
        {"first status", {1, 0, 0x80, 0, 50}, true, 0},
        {"the same again", {1, 0, 0x80, 0, 50}, false, 0},
        {"the axis moves", {1, 1, 0x80, 0, 50}, true, 0},
        {"pressed", {1, 1, 0x80, 1, 50}, true, 1},
        {"still pressed", {1, 1, 0x80, 1, 50}, false, 0},
        {"released", {1, 1, 0x80, 0, 50}, true, 0},
        {"pressed again", {1, 1, 0x80, 1, 50}, true, 1},
        {"backlight", {1, 1, 0x80, 1, 51}, true, 0},
        {"version", {2, 1, 2, 0, 7}, true, 0},
        {"the same version", {2, 1, 2, 0, 7}, false, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        unsigned changes = shownValueChanges();
        uint32_t presses = pedalDiscPressCount();
        handleInputReport(step.bytes.data(), int(step.bytes.size()));
        EXPECT_EQ(shownValueChanges() != changes, step.wakes);
        EXPECT_EQ(pedalDiscPressCount() - presses, step.presses);
    }
}

std::string textOf(const CommandReport& report) {
    return std::string(reinterpret_cast<const char*>(report.data() + 1));
}

TEST(CommandReport, BrightnessIsZeroPaddedToThreeDigits) {
    const std::pair<int, const char*> cases[] = {{0, "SetB:000"}, {5, "SetB:005"}, {7, "SetB:007"}, {42, "SetB:042"}, {100, "SetB:100"}};
    for (const auto& [level, text] : cases) {
        CommandReport report = buildBrightnessReport(level);
        EXPECT_EQ(report[0], 3);
        EXPECT_EQ(textOf(report), text);
        for (size_t i = 1 + std::string(text).size(); i < report.size(); ++i) EXPECT_EQ(report[i], 0) << level << " byte " << i;
    }
}

TEST(CommandReport, TextIsCutAt31CharactersAndTheLastByteStaysZero) {
    CommandReport report = buildCommandReport("0123456789012345678901234567890123456789");
    EXPECT_EQ(report.size(), 33u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(report.data() + 1), 31), "0123456789012345678901234567890");
    EXPECT_EQ(report[32], 0);
}

TEST(DeviceCatalogue, RowsInOrder) {
    ASSERT_EQ(deviceCatalogue.size(), 3u);
    EXPECT_EQ(deviceCatalogue[0].name, "VOKA Steering Tiller CPT");
    EXPECT_EQ(deviceCatalogue[0].vendorId, 0x99DB);
    EXPECT_EQ(deviceCatalogue[0].productId, 0x0102);
    EXPECT_EQ(deviceCatalogue[1].name, "VOKA Steering Tiller FO");
    EXPECT_EQ(deviceCatalogue[1].productId, 0x0103);
    EXPECT_EQ(deviceCatalogue[2].name, "Updating Firmware");
    EXPECT_EQ(deviceCatalogue[2].vendorId, 0x0483);
    EXPECT_EQ(deviceCatalogue[2].productId, 0xDF11);
}

}  // namespace
