// The main window and its pages, driven headless with the mouse at the
// window's own pixel positions, against tillers on the virtual USB bus.
#include "app/about_page.h"
#include "app/lighting_sync.h"
#include "app/firmware_page.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/shell_state.h"
#include "app/test_page.h"
#include "app/testing_reset.h"
#include "device/command_report.h"
#include "device/device_link.h"
#include "device/testing_reset.h"
#include "device/usb_session.h"
#include "platform/open_url.h"
#include "platform/testing_reset.h"
#include "sim/aircraft_profiles.h"
#include "testing/clock/test_clock.h"
#include "testing/ui/ui_harness.h"
#include "testing/usbsim/usbsim.h"
#include "update/update_engine.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const ImU32 blue = IM_COL32(97, 115, 184, 255);
const ImU32 grey = IM_COL32(50, 50, 50, 255);
const ImU32 marker = IM_COL32(97, 115, 184, 100);

// Picture ids the tests give the five slots, so draw commands name them.
enum : unsigned { logoId = 11, cptBacklightId, cptPictureId, foBacklightId, foPictureId };

void frame() {
    drawMainWindow(&mainWindowOpen);
    applyDeviceSelection();
}

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Fast real time: the poller, the bus and the once-a-second scan all keep moving.
        useScaledClock(20.0);
        usbsimReset();
        startUsb();
        resetDeviceLinkForTests();
        resetAppForTests();
        startHeadlessUi();
        logoTexture = {logoId, 466, 80};
        cptBacklightTexture = {cptBacklightId, 144, 180};
        cptPictureTexture = {cptPictureId, 144, 180};
        foBacklightTexture = {foBacklightId, 144, 180};
        foPictureTexture = {foPictureId, 144, 180};
        resetFirmwarePageForTests();
    }
    void TearDown() override {
        resetDeviceLinkForTests();
        stopHeadlessUi();
        usbsimReset();
        resetFirmwarePageForTests();
        resetAppForTests();
        resetPlatformForTests();
    }

    template <typename Condition>
    bool framesUntil(Condition done) {
        return runUiFramesUntil(done, frame);
    }

    int plugTiller(UsbsimModel model, int backlight = 50) {
        UsbsimTillerOptions options;
        options.model = model;
        options.backlight = uint8_t(backlight);
        return usbsimPlugTiller(options);
    }

    // Plugs a CPT tiller and runs frames until the poller holds it and has its first status.
    int connectCpt(int backlight = 50) {
        int slot = plugTiller(UsbsimModel::cpt, backlight);
        EXPECT_TRUE(framesUntil([&] { return deviceConnected.load() && deviceBrightness.load() == backlight; }));
        return slot;
    }

    // y of a level on the backlight slider (40 x 88 at (440, 168), grab 20 high, 2 pixels of
    // padding), rounded as the library rounds the mouse; exact for 45 and 70.
    static float sliderY(int level) { return float(int(180.0f + 64.0f * (1.0f - float(level) / 100.0f))); }
};

TEST_F(MainWindow, PageButtonsSelectTheirPageAndMoveTheMarkerOnTheSameFrame) {
    struct {
        const char* name;
        float y;
        bool test, firmware, about;
        int row;
    } cases[] = {
        {"firmware", 188, false, true, false, 1},
        {"about", 258, false, false, true, 2},
        {"test", 118, true, false, false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clickAt(115, c.y + 30, frame);
        EXPECT_EQ(showTestPage, c.test);
        EXPECT_EQ(showFirmwarePage, c.firmware);
        EXPECT_EQ(showAboutPage, c.about);
        EXPECT_TRUE(drewFilledRect(205, 118 + 70.0f * c.row, 210, 178 + 70.0f * c.row, marker));
    }
}

TEST_F(MainWindow, DuringAnUpdateThePageButtonsChangeNothingAndThereIsNoCloseButton) {
    runUiFrame(frame);
    EXPECT_TRUE(ImGui::FindWindowByName(windowTitle)->HasCloseButton);
    firmwareUpdateEngineForTests().showForTests(UpdateStep::write, 0.5f);
    clickAt(115, 188 + 30, frame);
    clickAt(115, 258 + 30, frame);
    EXPECT_TRUE(showTestPage);
    EXPECT_FALSE(showFirmwarePage || showAboutPage);
    EXPECT_TRUE(drewFilledRect(205, 118, 210, 178, marker));
    EXPECT_FALSE(ImGui::FindWindowByName(windowTitle)->HasCloseButton);
}

TEST_F(MainWindow, TheCloseButtonClearsMainWindowOpen) {
    runUiFrame(frame);
    ImGuiWindow* window = ImGui::FindWindowByName(windowTitle);
    float size = ImGui::GetFrameHeight();
    clickAt(window->Pos.x + window->Size.x - size * 0.5f - ImGui::GetStyle().FramePadding.x, size * 0.5f, frame);
    EXPECT_FALSE(mainWindowOpen);
}

TEST_F(MainWindow, WithoutADeviceTheStatusIsGreyAndThePanelAsksForOne) {
    runUiFrames(3, frame);
    EXPECT_TRUE(drewColourNear(759, 57, 6.5f, grey));
    EXPECT_FALSE(drewColourNear(759, 57, 6.5f, blue));
    EXPECT_FALSE(drewTexture(cptPictureId));
    EXPECT_TRUE(drewFilledRect(230, 118, 770, 318, IM_COL32(29, 29, 29, 200)));
    EXPECT_TRUE(drewTexture(logoId));
    EXPECT_STREQ(deviceSelectorPreview(selectedDeviceIndex.load()), "No Any Device Available");
}

TEST_F(MainWindow, AConnectedTillerShowsTheBlueDotAndItsLitPicture) {
    connectCpt(50);
    runUiFrame(frame);
    EXPECT_TRUE(drewColourNear(759, 57, 6.5f, blue));
    EXPECT_TRUE(drewTexture(cptPictureId));
    EXPECT_TRUE(drewTexture(cptBacklightId));
    EXPECT_FALSE(drewTexture(foPictureId));
    // The backlight layer is tinted to the reported level: half of 255 in alpha.
    EXPECT_TRUE(drewColourNear(250 + 72, 133 + 90, 200, IM_COL32(255, 255, 255, 128)));
}

// The header names the simulator and the aircraft the frame's reading
// follows, and nothing while no simulator or no tiller is connected.
TEST_F(MainWindow, TheHeaderShowsTheSimulatorAndAircraftOfTheReading) {
    runUiFrame(frame);
    frameLighting.connected = true;
    frameLighting.simulator = "MSFS";
    frameLighting.aircraftLabel = "MYAC";
    runUiFrame(frame);
    EXPECT_FALSE(drewText("MSFS")) << "no tiller connected";
    connectCpt();
    EXPECT_TRUE(drewText("MSFS"));
    EXPECT_TRUE(drewText("MYAC"));
    frameLighting.simulator = "X-Plane";
    frameLighting.aircraftLabel = "";
    runUiFrame(frame);
    EXPECT_TRUE(drewText("X-Plane"));
    EXPECT_FALSE(drewText("MSFS"));
    EXPECT_FALSE(drewText("MYAC"));
    frameLighting.connected = false;
    runUiFrame(frame);
    EXPECT_FALSE(drewText("X-Plane"));
    EXPECT_TRUE(drewText("DeviceConnected")) << "the frame was drawn";
}

// Whatever simulator and aircraft the header names, the name stays clear of
// "Device Connected" and the label of the name, as "MSFS" and "Fenix A3XX"
// do; beside "MSFS" the built-ins stand where they always stood.
TEST_F(MainWindow, TheHeadersLabelsFitBesideEachOther) {
    connectCpt();
    frameLighting.connected = true;
    const std::string labels[] = {"Fenix A3XX", "FBW A32NX", "ToLiss 319", "ToLiss 346", "A330-300", "MYAC",
                                  "WWWWWWWWWW"};
    float deviceLeft = 0, deviceRight = 0;
    for (const char* simulator : {"MSFS", "X-Plane"})
        for (const std::string& label : labels) {
            SCOPED_TRACE(std::string(simulator) + ", " + label);
            frameLighting.simulator = simulator;
            frameLighting.aircraftLabel = label;
            runUiFrame(frame);
            float nameLeft, nameRight, labelLeft, labelRight;
            ASSERT_TRUE(drawnTextSpan(simulator, &nameLeft, &nameRight));
            ASSERT_TRUE(drawnTextSpan(label, &labelLeft, &labelRight));
            ASSERT_TRUE(drawnTextSpan("Device Connected", &deviceLeft, &deviceRight));
            EXPECT_GE(deviceLeft - nameRight, 8.0f) << "the name runs into \"Device Connected\"";
            EXPECT_GE(nameLeft - labelRight, 6.0f) << "the label runs into the name";
            EXPECT_GE(labelLeft, 400.0f);
            if (std::string(simulator) == "MSFS") {
                EXPECT_NEAR(nameLeft, 578.0f, 2.0f);
                if (label == "Fenix A3XX") {
                    EXPECT_NEAR(labelLeft, 496.0f, 2.0f);
                }
                if (label == "FBW A32NX") {
                    EXPECT_NEAR(labelLeft, 492.0f, 2.0f);
                }
            }
        }
}

TEST_F(MainWindow, SelectorListsCptThenFoAndPickingFoSwitchesThePicture) {
    plugTiller(UsbsimModel::fo);
    plugTiller(UsbsimModel::cpt);
    ASSERT_TRUE(framesUntil([] { return connectedDevices.size() == 2 && deviceConnected.load(); }));
    EXPECT_EQ(connectedDevices[0].name, "VOKA Steering Tiller CPT");
    EXPECT_EQ(connectedDevices[1].name, "VOKA Steering Tiller FO");
    EXPECT_STREQ(deviceSelectorPreview(selectedDeviceIndex.load()), "VOKA Steering Tiller CPT");
    EXPECT_TRUE(drewTexture(cptPictureId));

    clickAt(580 + 95, 68 + 10, frame);  // opens the list
    runUiFrame(frame);                   // a popup takes its place on its second frame
    ImGuiContext& g = *GImGui;
    ASSERT_FALSE(g.OpenPopupStack.empty());
    ImGuiWindow* list = g.OpenPopupStack.back().Window;
    ASSERT_NE(list, nullptr);
    float second = list->DC.CursorStartPos.y + ImGui::GetTextLineHeightWithSpacing() + ImGui::GetTextLineHeight() * 0.5f;
    clickAt(list->Pos.x + 40, second, frame);
    EXPECT_EQ(selectedDeviceIndex.load(), 1);
    // The selection is applied after that frame: from the next one on, the page
    // shows the FO tiller whenever it is drawn (the new poller first has to connect).
    EXPECT_TRUE(isFoModel);
    bool sawCpt = false;
    EXPECT_TRUE(framesUntil([&] {
        sawCpt = sawCpt || drewTexture(cptPictureId);
        return drewTexture(foPictureId);
    }));
    EXPECT_FALSE(sawCpt);
}

TEST_F(MainWindow, PreviewFallsBackWhenTheIndexIsBeyondTheList) {
    plugTiller(UsbsimModel::cpt);
    ASSERT_TRUE(framesUntil([] { return connectedDevices.size() == 1; }));
    EXPECT_STREQ(deviceSelectorPreview(0), "VOKA Steering Tiller CPT");
    EXPECT_STREQ(deviceSelectorPreview(1), "No Any Device Available");
    EXPECT_STREQ(deviceSelectorPreview(-1), "No Any Device Available");
}

TEST_F(MainWindow, CollapsingStopsScanningUntilExpanded) {
    runUiFrame(frame);
    float arrow = ImGui::GetStyle().FramePadding.x + ImGui::GetFontSize() * 0.5f;
    clickAt(arrow, ImGui::GetFrameHeight() * 0.5f, frame);
    runUiFrame(frame);
    ASSERT_TRUE(windowCollapsed);

    plugTiller(UsbsimModel::cpt);
    SteadyTime until = clockNow() + std::chrono::seconds(3);
    while (clockNow() < until) runUiFrame(frame);
    EXPECT_TRUE(connectedDevices.empty()) << "a collapsed window must not scan";

    clickAt(arrow, ImGui::GetFrameHeight() * 0.5f, frame);
    EXPECT_TRUE(framesUntil([] { return connectedDevices.size() == 1; }));
    EXPECT_FALSE(windowCollapsed);
}

TEST_F(MainWindow, DraggingTheSliderFrom40To45SendsOneCommand) {
    int slot = connectCpt(40);
    usbsimClearCommands(slot);
    dragTo(460, sliderY(45), 460, sliderY(45), 0, frame);  // 40 to 45 in one frame
    runUiFrames(20, frame);                                // held still
    releaseMouse(frame);
    EXPECT_EQ(usbsimCommandTexts(slot), std::vector<std::string>{"SetB:045"});
    EXPECT_EQ(lastSliderBrightness, 45);
}

TEST_F(MainWindow, DraggingBackToTheLastSentLevelSendsNothing) {
    int slot = connectCpt(40);
    dragTo(460, sliderY(45), 460, sliderY(45), 0, frame);
    releaseMouse(frame);
    ASSERT_EQ(lastSliderBrightness, 45);
    // Something else (the simulator bridge) puts the device back to 40.
    sendBrightness(selectedDevice(), 40);
    ASSERT_TRUE(framesUntil([] { return deviceBrightness.load() == 40; }));
    usbsimClearCommands(slot);
    dragTo(460, sliderY(45), 460, sliderY(45), 0, frame);
    runUiFrames(5, frame);
    releaseMouse(frame);
    EXPECT_TRUE(usbsimCommandTexts(slot).empty());
}

TEST_F(MainWindow, WithTheDeviceGoneTheSliderSendsNothing) {
    int slot = connectCpt(40);
    // The device is reported gone while the page is still on screen for a frame.
    stopPoller();
    deviceConnected.exchange(false);
    usbsimClearCommands(slot);
    auto pageOnly = [] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 348));
        ImGui::Begin("page only", nullptr, ImGuiWindowFlags_NoTitleBar);
        drawTestPage();
        ImGui::End();
    };
    dragTo(460, sliderY(40), 460, sliderY(70), 3, pageOnly);
    releaseMouse(pageOnly);
    EXPECT_TRUE(usbsimCommandTexts(slot).empty());
    EXPECT_EQ(lastSliderBrightness, -1);
}

TEST_F(MainWindow, SetThenOkStoresTheDefaultAndRecalibrateRecalibrates) {
    int slot = connectCpt();
    usbsimClearCommands(slot);
    clickAt(460, 277, frame);  // "Set"
    runUiFrame(frame);
    ImGuiWindow* popup = ImGui::FindWindowByName("Current Brightness set as Default");
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->Active);
    EXPECT_TRUE(usbsimCommandTexts(slot).empty()) << "nothing is sent before Ok";
    const ImGuiStyle& style = ImGui::GetStyle();
    float okY = popup->Pos.y + popup->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() * 0.5f;
    clickAt(popup->Pos.x + style.WindowPadding.x + 30, okY, frame);
    runUiFrame(frame);
    EXPECT_FALSE(ImGui::FindWindowByName("Current Brightness set as Default")->Active);
    EXPECT_EQ(usbsimCommandTexts(slot), std::vector<std::string>{"SetLedToFlash"});

    usbsimClearCommands(slot);
    clickAt(616 + 50, 262 + 15, frame);
    EXPECT_EQ(usbsimCommandTexts(slot), std::vector<std::string>{"GoToRecalibration"});
}

TEST_F(MainWindow, PedalDiscIndicatorFollowsTheButton) {
    int slot = connectCpt();
    usbsimSetPedalDisc(slot, true);
    ASSERT_TRUE(framesUntil([] { return pedalDiscPressed.load() != 0; }));
    EXPECT_TRUE(drewColourNear(666, 179, 12.5f, blue));
    usbsimSetPedalDisc(slot, false);
    ASSERT_TRUE(framesUntil([] { return pedalDiscPressed.load() == 0; }));
    EXPECT_TRUE(drewColourNear(666, 179, 12.5f, IM_COL32(90, 90, 90, 255)));
}

// A press that comes and goes between two frames (shorter than a frame, or
// than the idle window's wait) is drawn as pressed on the next frame, once.
TEST_F(MainWindow, APressBetweenTwoFramesIsDrawnForOneFrame) {
    connectCpt();
    runUiFrames(2, frame);
    const ImU32 released = IM_COL32(90, 90, 90, 255);
    ASSERT_TRUE(drewColourNear(666, 179, 12.5f, released));
    // As the poller takes them: the press, then its release, before the next frame.
    const uint8_t press[] = {1, 0, 0x80, 1, 50}, release[] = {1, 0, 0x80, 0, 50};
    handleInputReport(press, sizeof press);
    handleInputReport(release, sizeof release);
    runUiFrame(frame);
    EXPECT_TRUE(drewColourNear(666, 179, 12.5f, blue)) << "the press was not drawn";
    runUiFrame(frame);
    EXPECT_TRUE(drewColourNear(666, 179, 12.5f, released)) << "the press was drawn for more than one frame";

    // Presses while the page was not drawn are not news when it comes back.
    handleInputReport(press, sizeof press);
    handleInputReport(release, sizeof release);
    showTestPage = false;
    showAboutPage = true;
    runUiFrame(frame);
    showAboutPage = false;
    showTestPage = true;
    runUiFrame(frame);
    EXPECT_TRUE(drewColourNear(666, 179, 12.5f, released));
}

// An aircraft label may hold exactly the characters the window's font draws:
// what the profile reader lets through must never show as the font's '?'.
TEST(AircraftLabel, TakesExactlyTheCharactersTheFontDraws) {
    startHeadlessUi();
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    int drawable = 0;
    for (unsigned c = 0; c <= 0xFFFF; ++c) {
        // The library makes a tab of four spaces for any font; a label has no place for one.
        bool drawn = c != '\t' && font->FindGlyphNoFallback(ImWchar(c)) != nullptr;
        EXPECT_EQ(labelCharacterDrawable(char32_t(c)), drawn) << "U+" << std::hex << c;
        drawable += drawn;
    }
    EXPECT_GT(drawable, 180);  // Latin-1 at least
    EXPECT_FALSE(labelCharacterDrawable(0x1F600));
    stopHeadlessUi();
}

TEST(AxisBar, ShowsTheRawValueReadAsSigned) {
    struct {
        uint16_t raw;
        int shown;
    } cases[] = {{0, 32768}, {32767, 65535}, {32768, 0}, {65535, 32767}, {1, 32769}, {40000, 7232}};
    for (auto& c : cases) EXPECT_EQ(axisBarValue(c.raw), c.shown) << c.raw;
}

class FsData : public MainWindow {
protected:
    void SetUp() override {
        MainWindow::SetUp();
        folder = std::filesystem::temp_directory_path() / ("voka-fsdata-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        path = (folder / "VOKA-ZurozizAdudiv.ini").string();
        std::ofstream(path) << "[AppSettings][General]\nFSDataCheckbox=1\n";
        settingsPath = path;
        // As at start-up: the full save that follows a toggle writes through these.
        registerUserDataHandler();
        registerAppSettingsHandler();
    }
    void TearDown() override {
        MainWindow::TearDown();
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
    std::string path;
};

TEST_F(FsData, HiddenWithoutTheSimulatorSoTheSettingIsNotReadAndASaveKeepsIt) {
    connectCpt();
    runUiFrames(3, frame);
    EXPECT_FALSE(fsDataSettingLoaded);
    EXPECT_FALSE(fsDataEnabled);

    // Quitting now writes the settings: the unread choice stays as stored.
    ASSERT_TRUE(saveSettingsFile());
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("[AppSettings][General]\nFSDataCheckbox=1\n"), std::string::npos) << text.str();
}

TEST_F(FsData, FirstDrawReadsTheFileAndUntickingWritesZeroAndStopsTheFade) {
    connectCpt();
    frameLighting.connected = true;
    frameLighting.simulator = "MSFS";
    runUiFrame(frame);
    EXPECT_TRUE(fsDataSettingLoaded);
    EXPECT_TRUE(fsDataEnabled);

    backlightFade.active = true;
    clickAt(486 + 10, 168 + 10, frame);
    EXPECT_FALSE(fsDataEnabled);
    EXPECT_FALSE(backlightFade.active);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("[AppSettings][General]\nFSDataCheckbox=0\n"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("FSDataCheckbox=1"), std::string::npos) << text.str();
}

std::string openedUrl;

TEST_F(MainWindow, AboutLinkOpensTheMakersPage) {
    connectCpt();
    openedUrl.clear();
    openUrlHandler = [](const char* url) { openedUrl = url; };
    clickAt(115, 258 + 30, frame);
    ASSERT_TRUE(showAboutPage);
    float linkX = 378 + ImGui::CalcTextSize("Check for Updates at").x + ImGui::GetStyle().ItemSpacing.x + 10;
    moveMouseTo(linkX, 216 + 8, frame);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
    EXPECT_EQ(openedUrl, "");
    clickAt(linkX, 216 + 8, frame);
    EXPECT_EQ(openedUrl, makerPageUrl);
}

TEST_F(MainWindow, AboutPageShowsNothingWithoutATiller) {
    showTestPage = false;
    showAboutPage = true;
    openedUrl.clear();
    openUrlHandler = [](const char* url) { openedUrl = url; };
    runUiFrame(frame);
    float linkX = 378 + ImGui::CalcTextSize("Check for Updates at").x + ImGui::GetStyle().ItemSpacing.x + 10;
    clickAt(linkX, 216 + 8, frame);
    EXPECT_EQ(openedUrl, "");
}

}  // namespace
