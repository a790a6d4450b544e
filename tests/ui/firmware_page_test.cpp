// The "Firmware Update" page driven headless at its own pixel positions,
// against tillers on the virtual USB bus, with firmware files made by the
// package writer that voka-pack uses.
#include "app/firmware_page.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/shell_state.h"
#include "device/device_link.h"
#include "device/testing_reset.h"
#include "device/usb_session.h"
#include "firmware/firmware_key.h"
#include "firmware/update_record.h"
#include "platform/usb_access_fix.h"
#include "testing/clock/test_clock.h"
#include "testing/files/scratch_files.h"
#include "testing/ui/ui_harness.h"
#include "testing/usbsim/usbsim.h"
#include "tools/voka-pack/package_writer.h"
#include "update/update_engine.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

namespace {

const char* const switchCodeText = "r8td4qzv2m7kx1wp";
const std::vector<std::uint8_t> cptImage(3000, 0xC5);

void frame() {
    drawMainWindow(&mainWindowOpen);
    applyDeviceSelection();
}

ImU32 colourOf(float r, float g, float b) { return ImGui::ColorConvertFloat4ToU32(ImVec4(r, g, b, 1.0f)); }

// The text was drawn in the last frame: its visible glyphs as consecutive
// quads of the font atlas, in any window.
bool drewText(const std::string& text) {
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    std::vector<const ImFontGlyph*> glyphs;
    for (char c : text) {
        const ImFontGlyph* glyph = font->FindGlyph(ImWchar(static_cast<unsigned char>(c)));
        if (glyph && glyph->Visible) glyphs.push_back(glyph);
    }
    ImDrawData* data = ImGui::GetDrawData();
    if (!data || glyphs.empty()) return false;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
        for (int start = 0; start + 4 * int(glyphs.size()) <= v.Size; ++start) {
            bool all = true;
            for (std::size_t g = 0; g < glyphs.size() && all; ++g) {
                const ImDrawVert& a = v[start + 4 * int(g)];
                const ImDrawVert& c = v[start + 4 * int(g) + 2];
                all = a.uv.x == glyphs[g]->U0 && a.uv.y == glyphs[g]->V0 && c.uv.x == glyphs[g]->U1 &&
                      c.uv.y == glyphs[g]->V1;
            }
            if (all) return true;
        }
    }
    return false;
}

class FirmwarePage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string made = makeScratchFolder("voka-page-");
        ASSERT_NE(made, "");
        folder = made;
        useScaledClock(20.0);
        usbsimReset();
        startUsb();
        resetDeviceLinkForTests();
                resetFirmwarePageForTests();
        startHeadlessUi();
        showFirmwarePage = true;
        showTestPage = showAboutPage = false;
        mainWindowOpen = true;
        windowCollapsed = false;
        lastScanTime = clockNow() - std::chrono::seconds(1);
        settingsPath = (folder / "VOKA-ZurozizAdudiv.ini").string();
    }
    void TearDown() override {
        settingsPath.clear();
        resetDeviceLinkForTests();
                resetFirmwarePageForTests();
        stopHeadlessUi();
        usbsimReset();
        useSteadyClock();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    template <typename Condition>
    bool framesUntil(Condition done, double seconds = 5) {
        return runUiFramesUntil(done, frame, seconds);
    }

    // The CPT tiller back on the bus as itself, the only one listed, its poller
    // running and its version read. Once the scan has seen it, the poller for
    // it is the last one to start.
    bool cptBackAndReady(int slot) {
        return framesUntil([&] {
                   return usbsimDevice(slot).kind == UsbsimKind::tiller && connectedDevices.size() == 1 &&
                          connectedDevices[0].productId == cptProductId;
               }) &&
               framesUntil([] { return deviceConnected.load() && versionResolved.load(); }, 10);
    }

    int plugCpt(UsbsimTillerOptions options = {}) {
        options.model = UsbsimModel::cpt;
        int slot = usbsimPlugTiller(options);
        EXPECT_TRUE(framesUntil([] { return deviceConnected.load() && isCptModel; }));
        return slot;
    }
    int connectCpt(UsbsimTillerOptions options = {}) {
        int slot = plugCpt(options);
        EXPECT_TRUE(framesUntil([] { return versionResolved.load(); }));
        return slot;
    }

    std::string writeFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::string where = (folder / name).string();
        std::ofstream(where, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return where;
    }
    std::string writePackage(const std::string& name, const std::vector<FirmwareImage>& images, bool sealed = false) {
        std::vector<std::uint8_t> plain, out;
        std::string error;
        EXPECT_TRUE(buildFirmwarePackage(1, images, plain, &error)) << error;
        if (!sealed) return writeFile(name, plain);
        std::vector<std::uint8_t> nonce(12, 0x42);
        EXPECT_TRUE(sealFirmwarePackage(plain, firmwareKey, nonce, out, &error)) << error;
        return writeFile(name, out);
    }
    std::string cptPackage(const std::string& name, const std::string& version, bool sealed = false) {
        return writePackage(name, {{"CPT", version, cptImage}, {"FO", version, {1, 2, 3}}}, sealed);
    }

    // "Select Firmware from File", the path typed into the dialog, Enter.
    void chooseFile(const std::string& path) {
        clickAt(262 + 115, 258 + 15, frame);
        runUiFrames(2, frame);
        ASSERT_NE(ImGui::FindWindowByName("Choose File##ChooseFileDlgKey"), nullptr);
        typeText(path.c_str(), frame);
        pressKey(ImGuiKey_Enter, frame);
        runUiFrame(frame);
    }

    // Opens the device selector and picks its n-th entry.
    void selectDevice(int n) {
        clickAt(580 + 95, 68 + 10, frame);  // opens the list
        runUiFrame(frame);                   // a popup takes its place on its second frame
        ImGuiContext& g = *GImGui;
        ASSERT_FALSE(g.OpenPopupStack.empty());
        ImGuiWindow* list = g.OpenPopupStack.back().Window;
        ASSERT_NE(list, nullptr);
        float y = list->DC.CursorStartPos.y + ImGui::GetTextLineHeightWithSpacing() * n + ImGui::GetTextLineHeight() * 0.5f;
        clickAt(list->Pos.x + 40, y, frame);
    }
    std::string recordPath() const { return (folder / "VOKA-ZurozizAdudiv-update.ini").string(); }
    std::string recordedPosition() const {
        UpdateRecord record;
        return readUpdateRecord(recordPath(), &record, nullptr) ? record.busPosition : "";
    }
    // The switch worker has ended and its outcome has been taken.
    bool switchEnds(double seconds = 10) {
        return framesUntil([] { return !firmwareSwitchRunning(); }, seconds);
    }

    static bool succeeded() { return updateResult == UpdateResult::succeeded; }
    static bool failed() { return updateResult == UpdateResult::failed; }
    // `armed` runs on the engine's worker once the boot loader is there,
    // before the first call to it.
    static void atTheBootLoader(std::function<void()> armed) {
        firmwareUpdateEngineForTests().setStepHookForTests([armed](UpdateStep step) {
            if (step == UpdateStep::findBootLoader) armed();
        });
    }
    static bool popupShown(const char* name) {
        ImGuiWindow* window = ImGui::FindWindowByName(name);
        return window && window->Active;
    }
    // Centre of the n-th button on the popup's last line (170 wide each).
    static ImVec2 popupButton(const char* name, int n) {
        ImGuiWindow* window = ImGui::FindWindowByName(name);
        const ImGuiStyle& style = ImGui::GetStyle();
        return ImVec2(window->Pos.x + style.WindowPadding.x + 85 + n * (170 + style.ItemSpacing.x),
                      window->Pos.y + window->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() / 2);
    }
    void clickPopupButton(const char* name, int n) {
        ASSERT_TRUE(popupShown(name)) << name;
        ImVec2 at = popupButton(name, n);
        clickAt(at.x, at.y, frame);
        runUiFrame(frame);
    }
    void clickUpdate() {
        clickAt(578 + 80, 258 + 15, frame);
        runUiFrame(frame);
    }
    static bool latestVersionNoteShown() { return drewColourNear(262 + 4, 228 + 8, 8, colourOf(0.38f, 0.45f, 0.72f)); }

    static int switchCodes(int slot, int reportId) {
        int count = 0;
        for (const UsbsimCommand& command : usbsimCommands(slot))
            count += command.text == switchCodeText && command.reportId == reportId;
        return count;
    }

    std::filesystem::path folder;
};

TEST_F(FirmwarePage, TheInstructionsShowTheDeviceVersionAndOfferNoUpdate) {
    connectCpt();
    EXPECT_FALSE(fileChosen);
    EXPECT_TRUE(drewColourNear(262 + 4, 140 + 8, 8, colourOf(0.7f, 0.7f, 0.7f))) << "the grey version line";
    EXPECT_TRUE(drewColourNear(262 + 4, 228 + 8, 8, colourOf(0.38f, 0.45f, 0.72f))) << "the blue warning";
    EXPECT_FALSE(updateAllowed);
    clickUpdate();
    EXPECT_FALSE(popupShown(confirmationPopupName));
}

TEST_F(FirmwarePage, ANewerPackageWaitsForTheVersionThenAsksForConsentAndCancelReturnsToIdle) {
    // The first request goes out 2 s after connecting and this tiller answers 2 s
    // later: slow the clock so the test can act while the version is retrieved.
    useScaledClock(2.0);
    UsbsimTillerOptions slow;
    slow.versionDelayMs = 2000;
    int slot = plugCpt(slow);
    ASSERT_EQ(firmwareVersionCopy(), "Retrieving...");
    chooseFile(cptPackage("tiller.voka", "1.2.0.8", true));
    ASSERT_TRUE(fileChosen);
    EXPECT_EQ(selectedFileName, "tiller.voka");
    EXPECT_EQ(selectedFolder, folder.string());
    EXPECT_EQ(selectedTargetName, "CPT");
    EXPECT_EQ(selectedImageVersion, "1.2.0.8");
    EXPECT_EQ(selectedImageData, cptImage);
    EXPECT_EQ(capturedDeviceVersion, "Retrieving...");
    EXPECT_TRUE(updateAllowed) << "Retrieving... counts as 0";
    clickUpdate();
    EXPECT_FALSE(popupShown(confirmationPopupName)) << "the version request has not been answered";

    ASSERT_TRUE(framesUntil([] { return versionResolved.load(); }));
    EXPECT_EQ(firmwareVersionCopy(), "1.2.0.7");
    EXPECT_EQ(capturedDeviceVersion, "Retrieving...") << "captured once per chosen file";
    clickUpdate();
    EXPECT_TRUE(popupShown(confirmationPopupName));

    usbsimClearCommands(slot);
    clickPopupButton(confirmationPopupName, 1);  // Cancel
    EXPECT_FALSE(popupShown(confirmationPopupName));
    EXPECT_FALSE(fileChosen);
    EXPECT_FALSE(dfuRequestPending);
    EXPECT_FALSE(updateAllowed);
    EXPECT_TRUE(firmwareLoaded) << "the image stays, unusable until a file is chosen again";
    runUiFrames(3, frame);
    EXPECT_EQ(switchCodes(slot, 3) + switchCodes(slot, -1), 0);
    EXPECT_TRUE(usbsimTillerState(slot).present);
}

TEST_F(FirmwarePage, EqualOrOlderImagesAreNotOffered) {
    connectCpt();
    for (const char* version : {"1.2.0.7", "1.2.0.6", "1.2", "1.2.0.7.0"}) {
        SCOPED_TRACE(version);
        chooseFile(cptPackage(std::string("v") + version + ".voka", version));
        ASSERT_TRUE(fileChosen);
        EXPECT_EQ(capturedDeviceVersion, "1.2.0.7");
        EXPECT_FALSE(updateAllowed);
        EXPECT_TRUE(latestVersionNoteShown());
        clickUpdate();
        EXPECT_FALSE(popupShown(confirmationPopupName));
    }
}

TEST_F(FirmwarePage, AnUpperCaseVokaIsReadAsAPackage) {
    connectCpt();
    chooseFile(cptPackage("TILLER.VOKA", "1.2.0.8"));
    EXPECT_EQ(selectedTargetName, "CPT");
    EXPECT_EQ(selectedImageVersion, "1.2.0.8");
    EXPECT_TRUE(updateAllowed);
    EXPECT_FALSE(latestVersionNoteShown());
    clickUpdate();
    EXPECT_TRUE(popupShown(confirmationPopupName));
}

TEST_F(FirmwarePage, APackageWithoutTheTillersImageLoadsNothing) {
    connectCpt();
    chooseFile(writePackage("fo-only.voka", {{"FO", "9.0", {1, 2, 3}}}));
    EXPECT_TRUE(fileChosen);
    EXPECT_FALSE(firmwareLoaded);
    EXPECT_EQ(selectedTargetName, "");
    EXPECT_EQ(selectedImageVersion, "");
    EXPECT_FALSE(firmwareFileCorrupted);
    EXPECT_FALSE(updateAllowed);
    EXPECT_TRUE(drewText("The package has no firmware for the CPT tiller"));
    EXPECT_FALSE(drewText("The device has the latest firmware version"));
    clickUpdate();
    EXPECT_FALSE(popupShown(confirmationPopupName));
}

TEST_F(FirmwarePage, ARawImageIsOfferedOnceTheVersionIsKnown) {
    connectCpt();
    chooseFile(writeFile("image.bin", cptImage));
    EXPECT_EQ(selectedTargetName, "BIN");
    EXPECT_EQ(selectedImageVersion, "");
    EXPECT_EQ(selectedImageData, cptImage);
    EXPECT_TRUE(updateAllowed);
    clickUpdate();
    ASSERT_TRUE(popupShown(confirmationPopupName));
    runUiFrame(frame);
    EXPECT_TRUE(drewText("This image has no model. It will be written to the VOKA Steering Tiller CPT."));
}

TEST_F(FirmwarePage, APackagesConfirmationKeepsItsText) {
    connectCpt();
    chooseFile(cptPackage("tiller.voka", "1.2.0.8"));
    clickUpdate();
    ASSERT_TRUE(popupShown(confirmationPopupName));
    runUiFrame(frame);
    EXPECT_TRUE(drewText("Do you want to continue?"));
    EXPECT_FALSE(drewText("This image has no model."));
}

TEST_F(FirmwarePage, TheCorruptedNoticeStaysUntilAnotherFileOrThePageIsLeft) {
    connectCpt();
    std::string corrupt = writeFile("broken.voka", {'V', 'O', 'K', 'E', 1, 0});
    chooseFile(corrupt);
    EXPECT_EQ(selectedFilePath, corrupt);
    EXPECT_TRUE(firmwareFileCorrupted);
    runUiFrames(30, frame);
    EXPECT_TRUE(firmwareFileCorrupted);
    EXPECT_FALSE(firmwareLoaded);
    EXPECT_FALSE(latestVersionNoteShown()) << "one notice at a time on that line";
    clickUpdate();
    EXPECT_FALSE(popupShown(confirmationPopupName));

    chooseFile(cptPackage("good.voka", "1.2.0.8"));
    EXPECT_FALSE(firmwareFileCorrupted);
    EXPECT_TRUE(firmwareLoaded);

    chooseFile(corrupt);
    EXPECT_TRUE(firmwareFileCorrupted);
    clickAt(115, 258 + 30, frame);  // About
    clickAt(115, 188 + 30, frame);  // back to Firmware Update
    runUiFrame(frame);
    EXPECT_FALSE(firmwareFileCorrupted);
}

TEST_F(FirmwarePage, AnEmptyRawFileIsNotOffered) {
    connectCpt();
    chooseFile(writeFile("empty.bin", {}));
    EXPECT_TRUE(firmwareFileCorrupted);
    EXPECT_FALSE(firmwareLoaded);
    clickUpdate();
    EXPECT_FALSE(popupShown(confirmationPopupName)) << "an empty image would only erase the tiller";
}

TEST_F(FirmwarePage, ClosingTheDialogWithoutAChoiceKeepsTheLoadedImage) {
    connectCpt();
    chooseFile(cptPackage("tiller.voka", "1.2.0.8"));
    ASSERT_TRUE(firmwareLoaded);
    clickAt(262 + 115, 258 + 15, frame);
    runUiFrames(2, frame);
    pressKey(ImGuiKey_Escape, frame);
    runUiFrame(frame);
    EXPECT_FALSE(fileChosen);
    EXPECT_TRUE(firmwareLoaded);
    EXPECT_EQ(selectedImageData, cptImage);
    EXPECT_FALSE(updateAllowed) << "the instructions view offers nothing";
}

TEST_F(FirmwarePage, UnpluggingTheTillerForgetsTheChosenFile) {
    int slot = connectCpt();
    chooseFile(cptPackage("tiller.voka", "1.2.0.8"));
    ASSERT_TRUE(fileChosen);
    usbsimUnplug(slot);
    ASSERT_TRUE(framesUntil([] { return !deviceConnected.load(); }));
    EXPECT_FALSE(fileChosen);
}

TEST_F(FirmwarePage, TheProgressIsEasedAndTheWindowCannotCollapse) {
    connectCpt();
    UpdateEngine& engine = firmwareUpdateEngineForTests();
    engine.showForTests(UpdateStep::write, 0.25f);
    runUiFrames(2, frame);
    EXPECT_TRUE(windowCollapseDisabled);
    EXPECT_TRUE(ImGui::FindWindowByName(windowTitle)->Flags & ImGuiWindowFlags_NoCollapse);
    // (3 - 2f) f^2 at f = 0.25: 0.15625 of the bar.
    ImU32 fill = ImGui::GetColorU32(ImGuiCol_PlotHistogram);
    EXPECT_TRUE(drewFilledRect(262, 202, 262 + 476 * 0.15625f, 232, fill));
    EXPECT_FALSE(drewFilledRect(262, 202, 262 + 476 * 0.25f, 232, fill)) << "not the raw share";
    // The label tells the share really written, not the eased fill.
    EXPECT_TRUE(drewText("25%"));
    EXPECT_FALSE(drewText("16%"));
    EXPECT_EQ(shownProgressLabel, "25%");
    for (auto [share, label] : {std::pair{0.0f, "0%"}, {0.999f, "99%"}, {1.0f, "100%"}, {1.5f, "100%"}}) {
        engine.showForTests(UpdateStep::write, share);
        runUiFrame(frame);
        EXPECT_EQ(shownProgressLabel, label) << share;
        EXPECT_TRUE(drewText(label)) << share;
    }
    // The page offers nothing else meanwhile.
    clickAt(262 + 115, 258 + 15, frame);
    EXPECT_EQ(ImGui::FindWindowByName("Choose File##ChooseFileDlgKey"), nullptr);
    engine.showForTests(UpdateStep::idle, 0.0f);
}

TEST_F(FirmwarePage, ASwitchTheTillerIgnoresEndsInTheFailurePopupAndThePollerComesBack) {
    UsbsimTillerOptions stubborn;
    stubborn.ignoresSwitch = true;
    int slot = connectCpt(stubborn);
    chooseFile(cptPackage("tiller.voka", "1.2.0.8"));
    clickUpdate();
    usbsimClearCommands(slot);
    clickPopupButton(confirmationPopupName, 0);  // Agree and Update

    // The window keeps drawing while the switch waits, and says what happens.
    ASSERT_TRUE(firmwareSwitchRunning());
    int framesBefore = ImGui::GetFrameCount();
    ASSERT_TRUE(framesUntil([&] { return switchCodes(slot, 3) == 1 && ImGui::GetFrameCount() > framesBefore + 5; }));
    EXPECT_TRUE(firmwareSwitchRunning());
    // Where the tiller sits is on record during the first wait already: a
    // program killed now leaves a record that finds its boot loader.
    ASSERT_TRUE(framesUntil([&] { return !recordedPosition().empty(); }));
    EXPECT_EQ(switchCodes(slot, -1), 0) << "still in the first wait";
    EXPECT_EQ(recordedPosition(), "1-" + std::to_string(slot));
    EXPECT_TRUE(drewText("Switching the VOKA Steering Tiller CPT into its boot loader..."));
    EXPECT_TRUE(drewText("Device Connected")) << "the tiller is off the bus on purpose";
    EXPECT_FALSE(drewText("Update Firmware")) << "no page button meanwhile";
    clickAt(115, 258 + 30, frame);  // About: does nothing meanwhile
    EXPECT_TRUE(showFirmwarePage);
    EXPECT_TRUE(fileChosen);

    ASSERT_TRUE(switchEnds(10));
    EXPECT_EQ(switchCodes(slot, 3), 1);
    EXPECT_GE(switchCodes(slot, -1), 1);
    EXPECT_TRUE(failed());
    EXPECT_FALSE(dfuRequestPending);
    EXPECT_FALSE(firmwareUpdateInProgress());
    EXPECT_TRUE(popupShown(failurePopupName));
    // No further attempt without a new confirmation.
    runUiFrames(10, frame);
    EXPECT_EQ(switchCodes(slot, 3), 1);

    clickPopupButton(failurePopupName, 0);  // Understood
    EXPECT_FALSE(failed());
    EXPECT_FALSE(fileChosen);
    EXPECT_FALSE(isDfuMode);
    EXPECT_TRUE(firmwareLoaded) << "the loaded image stays";
    EXPECT_TRUE(framesUntil([] { return deviceConnected.load() && versionResolved.load(); }))
        << "the poller is restarted";
    EXPECT_FALSE(popupShown(failurePopupName));
    EXPECT_FALSE(std::filesystem::exists(recordPath())) << "the tiller never left: no update to finish";
}

TEST_F(FirmwarePage, QuittingDuringTheSwitchStopsItsWait) {
    UsbsimTillerOptions stubborn;
    stubborn.ignoresSwitch = true;
    int slot = connectCpt(stubborn);
    chooseFile(cptPackage("tiller.voka", "1.2.0.8"));
    clickUpdate();
    usbsimClearCommands(slot);
    clickPopupButton(confirmationPopupName, 0);
    ASSERT_TRUE(framesUntil([&] { return switchCodes(slot, 3) == 1; }));
    EXPECT_TRUE(stopFirmwareUpdateForExit());  // what shutdown calls
    EXPECT_EQ(switchCodes(slot, -1), 0) << "the first wait was cut short: no second attempt";
    runUiFrames(2, frame);
    EXPECT_FALSE(firmwareUpdateRunning());
    EXPECT_EQ(updateResult, UpdateResult::none) << "quitting is no failure";
    EXPECT_FALSE(popupShown(failurePopupName));
    EXPECT_FALSE(std::filesystem::exists(recordPath())) << "the tiller stayed: no update to finish";
}

// A tiller of the recorded model running at the recorded position came back
// by itself: its record is dropped, so no later boot loader there passes for it.
TEST_F(FirmwarePage, ARecordIsDroppedWhenItsOwnTillerRunsAgain) {
    UpdateRecord record{"CPT", "1-3", (folder / "tiller.voka").string(), "1.2.0.8", "205C36A1524B"};
    ASSERT_TRUE(writeUpdateRecord(recordPath(), record, nullptr));
    // First an FO with that serial, then another CPT at that port: neither is
    // the record's tiller, and the record stays.
    UsbsimTillerOptions fo;
    fo.model = UsbsimModel::fo;
    fo.port = 3;
    fo.serial = "205C36A1524B";
    UsbsimTillerOptions otherCpt;
    otherCpt.port = 3;
    otherCpt.serial = "VT0000000042";
    for (const UsbsimTillerOptions& other : {fo, otherCpt}) {
        int otherSlot = usbsimPlugTiller(other);
        // The record is looked at once a second: two of them pass with it there.
        SteadyTime seen = clockNow();
        ASSERT_TRUE(framesUntil([&] { return clockNow() - seen > std::chrono::milliseconds(2500); }));
        EXPECT_TRUE(std::filesystem::exists(recordPath())) << "not the record's tiller";
        usbsimUnplug(otherSlot);
    }

    UsbsimTillerOptions own;
    own.port = 4;  // moved meanwhile
    own.serial = "205C36A1524B";
    usbsimPlugTiller(own);
    EXPECT_TRUE(framesUntil([&] { return !std::filesystem::exists(recordPath()); }));
}

// Two tillers on the bus; the page follows the selected one.
class TwoTillers : public FirmwarePage {
protected:
    const std::vector<std::uint8_t> foImage = std::vector<std::uint8_t>(2500, 0xF0);
    int cptSlot = -1, foSlot = -1;
    void plugBoth() {
        UsbsimTillerOptions cpt, fo;
        cpt.model = UsbsimModel::cpt;
        fo.model = UsbsimModel::fo;
        cpt.versionAfterUpdate = fo.versionAfterUpdate = "1.2.0.9";
        cptSlot = usbsimPlugTiller(cpt);
        foSlot = usbsimPlugTiller(fo);
        ASSERT_TRUE(framesUntil([] {
            return connectedDevices.size() == 2 && deviceConnected.load() && isCptModel && versionResolved.load();
        }, 10));
    }
    // The FO entry picked and applied, and its poller connected before the
    // next frame: no "Device Disconnected" frame comes in between.
    void selectFoWithoutAFrame() {
        selectedDeviceIndex.exchange(1);
        applyDeviceSelection();
        ASSERT_TRUE(eventually([] { return deviceConnected.load(); }));
        ASSERT_TRUE(isFoModel);
    }
    std::string bothModels() {
        return writePackage("both.voka", {{"CPT", "1.2.0.8", cptImage}, {"FO", "1.2.0.9", foImage}});
    }
};

TEST_F(TwoTillers, AnotherSelectionTakesItsOwnImageFromThePackage) {
    plugBoth();
    chooseFile(bothModels());
    ASSERT_EQ(selectedTargetName, "CPT");
    ASSERT_EQ(selectedImageVersion, "1.2.0.8");

    selectFoWithoutAFrame();
    runUiFrame(frame);
    ASSERT_TRUE(fileChosen);
    EXPECT_EQ(selectedTargetName, "FO");
    EXPECT_EQ(selectedImageVersion, "1.2.0.9");
    EXPECT_EQ(selectedImageData, foImage);
    EXPECT_TRUE(drewText("1.2.0.9"));
    EXPECT_FALSE(drewText("1.2.0.8"));

    ASSERT_TRUE(framesUntil([] { return versionResolved.load(); }, 10));
    clickUpdate();
    clickPopupButton(confirmationPopupName, 0);
    ASSERT_TRUE(switchEnds());
    ASSERT_TRUE(framesUntil([] { return !firmwareUpdateInProgress() && (succeeded() || failed()); }, 20));
    ASSERT_TRUE(succeeded());
    UsbsimFlash flash = usbsimFlash(foSlot);
    ASSERT_GE(flash.bytes.size(), foImage.size());
    EXPECT_TRUE(std::equal(foImage.begin(), foImage.end(), flash.bytes.begin())) << "the FO tiller got the FO image";
    EXPECT_EQ(usbsimDevice(cptSlot).kind, UsbsimKind::tiller);
}

// Picked in the selector, the poller may or may not let a "Device
// Disconnected" frame through (which forgets the file): either way the page
// never offers the CPT image while the FO tiller is selected.
TEST_F(TwoTillers, ThePageNeverShowsTheOldModelsImage) {
    plugBoth();
    chooseFile(bothModels());
    selectDevice(1);
    bool sawCpt = false;
    ASSERT_TRUE(framesUntil([&] {
        sawCpt = sawCpt || (isFoModel && fileChosen && (selectedTargetName != "FO" || drewText("1.2.0.8")));
        return isFoModel && deviceConnected.load() && versionResolved.load();
    }, 10));
    EXPECT_FALSE(sawCpt);
    if (fileChosen) {
        EXPECT_EQ(selectedImageData, foImage);
    }
}

TEST_F(TwoTillers, APackageWithoutTheNewSelectionsImageOffersNothing) {
    plugBoth();
    chooseFile(writePackage("cpt-only.voka", {{"CPT", "1.2.0.8", cptImage}}));
    ASSERT_TRUE(firmwareLoaded);
    selectFoWithoutAFrame();
    ASSERT_TRUE(framesUntil([] { return versionResolved.load(); }, 10));
    ASSERT_TRUE(fileChosen);
    EXPECT_FALSE(firmwareLoaded);
    EXPECT_TRUE(selectedImageData.empty());
    EXPECT_FALSE(updateAllowed);
    EXPECT_TRUE(drewText("The package has no firmware for the FO tiller"));
    clickUpdate();
    EXPECT_FALSE(popupShown(confirmationPopupName));
}

TEST_F(TwoTillers, ARawImageStaysAndTheConfirmationNamesTheNewTiller) {
    plugBoth();
    chooseFile(writeFile("image.bin", cptImage));
    selectFoWithoutAFrame();
    ASSERT_TRUE(framesUntil([] { return versionResolved.load(); }, 10));
    ASSERT_TRUE(fileChosen);
    EXPECT_TRUE(firmwareLoaded);
    EXPECT_EQ(selectedTargetName, "BIN");
    clickUpdate();
    ASSERT_TRUE(popupShown(confirmationPopupName));
    runUiFrame(frame);
    EXPECT_TRUE(drewText("This image has no model. It will be written to the VOKA Steering Tiller FO."));
}

// The last check before the switch: an image whose name is not the selected
// tiller's switches nothing, however the page came to hold it.
TEST_F(FirmwarePage, AnImageForAnotherModelSwitchesNothing) {
    int slot = connectCpt();
    chooseFile(writePackage("both.voka", {{"CPT", "1.2.0.8", cptImage}, {"FO", "1.2.0.8", {1, 2, 3}}}));
    clickUpdate();
    ASSERT_TRUE(popupShown(confirmationPopupName));
    selectedTargetName = "FO";
    selectedImageData = {1, 2, 3};
    imageLoadedForModel = "CPT";
    usbsimClearCommands(slot);
    clickPopupButton(confirmationPopupName, 0);  // Agree and Update
    runUiFrames(3, frame);
    EXPECT_FALSE(firmwareSwitchRunning());
    EXPECT_EQ(switchCodes(slot, 3) + switchCodes(slot, -1), 0);
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::tiller);
    EXPECT_FALSE(firmwareUpdateInProgress());
    EXPECT_FALSE(dfuRequestPending);
    EXPECT_TRUE(drewText("The image is for the FO tiller, not the selected CPT tiller: nothing was switched."));
    EXPECT_FALSE(std::filesystem::exists(recordPath())) << "nothing was started";
}

TEST_F(FirmwarePage, TheFailurePopupShowsOnAnyPage) {
    connectCpt();
    showFirmwarePage = false;
    showAboutPage = true;
    updateResult = UpdateResult::failed;
    runUiFrames(2, frame);
    EXPECT_TRUE(popupShown(failurePopupName));
    windowCollapseDisabled = true;
    clickPopupButton(failurePopupName, 0);
    EXPECT_FALSE(failed());
    EXPECT_FALSE(windowCollapseDisabled) << "the window can be collapsed again";
}

// Whole updates through the page: the switch, the real flasher on the
// virtual boot loader, the result popups and the poller coming back.
class UpdateFromThePage : public FirmwarePage {
protected:
    static UsbsimTillerOptions tillerGettingNewFirmware() {
        UsbsimTillerOptions options;
        options.version = "1.2.0.7";
        options.versionAfterUpdate = "1.2.0.8";
        options.bootLoader.pollMs = 100;  // slow enough to watch the bar rise
        return options;
    }
    // Chooses the file, "Update Firmware", "Agree and Update": returns once the
    // worker has switched the tiller and started the flasher (or failed to).
    void agreeToUpdate(const std::string& file) {
        chooseFile(file);
        ASSERT_TRUE(updateAllowed);
        clickUpdate();
        clickPopupButton(confirmationPopupName, 0);
        ASSERT_TRUE(switchEnds());
    }
    // Frames until the update has ended either way; every share of progress seen on the way.
    std::vector<float> framesUntilTheUpdateEnds() {
        std::vector<float> seen;
        EXPECT_TRUE(framesUntil(
            [&] {
                if (firmwareUpdateInProgress()) {
                    float f = firmwareUpdateProgress();
                    if (seen.empty() || seen.back() != f) seen.push_back(f);
                    EXPECT_TRUE(windowCollapseDisabled);
                    EXPECT_FALSE(ImGui::FindWindowByName(windowTitle)->HasCloseButton);
                }
                return !firmwareUpdateInProgress() && (succeeded() || failed());
            },
            20));
        return seen;
    }
    static bool flashHolds(int slot, const std::vector<std::uint8_t>& image) {
        UsbsimFlash flash = usbsimFlash(slot);
        return flash.base == 0x08000000 && flash.bytes.size() >= image.size() &&
               std::equal(image.begin(), image.end(), flash.bytes.begin());
    }
};

TEST_F(UpdateFromThePage, ASealedPackageIsWrittenAndThePollerReadsTheNewVersion) {
    UsbsimTillerOptions options = tillerGettingNewFirmware();
    options.port = 3;
    int slot = connectCpt(options);
    std::vector<std::uint8_t> image(40000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i * 31 + 7);
    std::string file = writePackage("tiller.voka", {{"FO", "1.2.0.8", {9}}, {"CPT", "1.2.0.8", image}}, true);
    agreeToUpdate(file);
    // The record of the update under way, beside the settings.
    UpdateRecord record;
    ASSERT_TRUE(readUpdateRecord(recordPath(), &record, nullptr));
    EXPECT_EQ(record.model, "CPT");
    EXPECT_EQ(record.packagePath, file);
    EXPECT_EQ(record.imageVersion, "1.2.0.8");
    EXPECT_EQ(record.busPosition, "1-3");
    EXPECT_EQ(record.serial, "205C36A1524B") << "the boot loader's serial";
    EXPECT_EQ(usbsimDevice(slot).kind, UsbsimKind::bootLoader);
    EXPECT_TRUE(firmwareUpdateInProgress()) << "the flasher started";
    runUiFrame(frame);
    EXPECT_TRUE(drewText("Device Connected")) << "the tiller in its boot loader counts as connected";
    EXPECT_FALSE(dfuRequestPending);

    // The page buttons do nothing meanwhile.
    clickAt(115, 258 + 30, frame);
    EXPECT_TRUE(showFirmwarePage);

    std::vector<float> seen = framesUntilTheUpdateEnds();
    EXPECT_GE(seen.size(), 3u) << "the bar rises block by block";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    ASSERT_TRUE(succeeded());
    EXPECT_FALSE(failed());
    EXPECT_TRUE(flashHolds(slot, image));
    std::string trace;
    for (const std::string& line : usbsimTrace()) trace += line + "\n";
    size_t readBack = trace.find("DFU_UPLOAD");
    ASSERT_NE(readBack, std::string::npos) << "the page always reads the written image back";
    EXPECT_LT(readBack, trace.find("\"DFU_DNLOAD zero-length\"")) << "before the boot loader is let go";
    runUiFrame(frame);
    EXPECT_TRUE(popupShown(successPopupName));
    EXPECT_FALSE(popupShown(failurePopupName));

    clickPopupButton(successPopupName, 0);  // Understood
    EXPECT_FALSE(popupShown(successPopupName));
    EXPECT_FALSE(succeeded());
    EXPECT_FALSE(fileChosen);
    EXPECT_FALSE(firmwareLoaded);
    EXPECT_TRUE(selectedImageData.empty());
    EXPECT_FALSE(windowCollapseDisabled);
    EXPECT_FALSE(firmwareUpdateInProgress());
    ASSERT_TRUE(framesUntil([] { return versionResolved.load() && firmwareVersionCopy() == "1.2.0.8"; }, 10))
        << firmwareVersionCopy();
    EXPECT_TRUE(deviceConnected.load());
    EXPECT_TRUE(ImGui::FindWindowByName(windowTitle)->HasCloseButton);
    EXPECT_EQ(writtenVersionNotice, "") << "the tiller reports the version written";
    EXPECT_FALSE(std::filesystem::exists(recordPath())) << "a success removes the record";
}

TEST_F(UpdateFromThePage, ATillerReportingAnotherVersionAfterTheUpdateIsNamedOnThePage) {
    UsbsimTillerOptions options = tillerGettingNewFirmware();
    options.versionAfterUpdate = "1.2.0.7";  // the image did not take
    connectCpt(options);
    agreeToUpdate(cptPackage("tiller.voka", "1.2.0.8"));
    framesUntilTheUpdateEnds();
    ASSERT_TRUE(succeeded()) << "the write itself succeeded";
    ASSERT_TRUE(framesUntil([] { return popupShown(successPopupName); }, 2));
    clickPopupButton(successPopupName, 0);  // Understood
    const std::string notice = "The CPT tiller reports firmware 1.2.0.7, not the written 1.2.0.8.";
    ASSERT_TRUE(framesUntil([&] { return writtenVersionNotice == notice; }, 10)) << writtenVersionNotice;
    EXPECT_TRUE(drewText(notice));
}

// A boot loader with read-out protection lets nothing be read back: the
// update goes on, and its result says that the image was not compared.
TEST_F(UpdateFromThePage, AReadBackTheBootLoaderRefusesIsSaidWithTheSuccess) {
    UsbsimTillerOptions options = tillerGettingNewFirmware();
    options.bootLoader.readProtected = true;
    connectCpt(options);
    agreeToUpdate(cptPackage("tiller.voka", "1.2.0.8"));
    framesUntilTheUpdateEnds();
    ASSERT_TRUE(succeeded()) << updateFailureWhy;
    ASSERT_TRUE(framesUntil([] { return popupShown(successPopupName); }, 2));
    EXPECT_TRUE(drewText("The boot loader does not allow the flash to be read back (read-out protection); the "
                         "written image was not compared."));
}

// The tiller restarts after its update and may be off the bus for a while,
// or not come back at all: the result stays on screen until it is read.
// A tiller that never answers the version request reports no version at
// all: the poller's give-up is not compared with the written one.
TEST_F(UpdateFromThePage, ATillerThatReportsNoVersionAfterTheUpdateIsNotCalledWrong) {
    UsbsimTillerOptions options = tillerGettingNewFirmware();
    options.silent = true;
    connectCpt(options);
    agreeToUpdate(cptPackage("tiller.voka", "1.2.0.8"));
    framesUntilTheUpdateEnds();
    ASSERT_TRUE(succeeded());
    ASSERT_TRUE(framesUntil([] { return popupShown(successPopupName); }, 2));
    clickPopupButton(successPopupName, 0);  // Understood
    const std::string notice = "The CPT tiller did not report its version; 1.2.0.8 was written.";
    ASSERT_TRUE(framesUntil([&] { return !writtenVersionNotice.empty(); }, 10));
    EXPECT_EQ(writtenVersionNotice, notice);
    EXPECT_TRUE(drewText(notice));
}

TEST_F(UpdateFromThePage, TheSuccessPopupStaysWhileTheTillerIsOffTheBus) {
    int slot = connectCpt(tillerGettingNewFirmware());
    agreeToUpdate(writeFile("image.bin", cptImage));
    framesUntilTheUpdateEnds();
    ASSERT_TRUE(succeeded());
    ASSERT_TRUE(framesUntil([] { return popupShown(successPopupName); }, 2));
    usbsimUnplug(slot);
    ASSERT_TRUE(framesUntil([] { return connectedDevices.empty() && !deviceConnected.load(); }, 10))
        << "the scan sees the tiller gone";
    EXPECT_TRUE(popupShown(successPopupName));
    clickPopupButton(successPopupName, 0);  // Understood
    EXPECT_FALSE(succeeded());
    EXPECT_FALSE(windowCollapseDisabled);
}

TEST_F(UpdateFromThePage, ARawImageIsWrittenToo) {
    int slot = connectCpt(tillerGettingNewFirmware());
    agreeToUpdate(writeFile("image.bin", cptImage));
    framesUntilTheUpdateEnds();
    EXPECT_TRUE(succeeded());
    EXPECT_TRUE(flashHolds(slot, cptImage));
}

TEST_F(UpdateFromThePage, AFailedDownloadShowsTheFailurePopupAndTheNextUpdateSucceeds) {
    UsbsimTillerOptions options = tillerGettingNewFirmware();
    options.bootLoader.pollMs = 5;
    options.bootLoader.staysBusy = true;  // the boot loader never finishes a write
    int slot = connectCpt(options);
    std::string file = cptPackage("tiller.voka", "1.2.0.8");
    agreeToUpdate(file);
    EXPECT_TRUE(firmwareUpdateInProgress()) << "the switch worked and the flasher started";
    framesUntilTheUpdateEnds();
    EXPECT_FALSE(succeeded());
    EXPECT_TRUE(failed());
    runUiFrame(frame);
    EXPECT_TRUE(popupShown(failurePopupName));
    EXPECT_FALSE(popupShown(successPopupName));
    clickPopupButton(failurePopupName, 0);  // Understood
    EXPECT_FALSE(failed());
    EXPECT_FALSE(windowCollapseDisabled);
    // The tiller is stranded in its boot loader: the page offers to finish the update.
    EXPECT_TRUE(framesUntil([] { return drewText("An update of the CPT tiller did not finish. It can be finished now."); }, 5));
    EXPECT_TRUE(isDfuMode);
    EXPECT_TRUE(std::filesystem::exists(recordPath()));

    // As the popup says: unplug the tiller and plug it in again; it comes back as itself.
    usbsimSetStaysBusy(slot, false);
    usbsimUnplug(slot);
    usbsimReplug(slot);
    ASSERT_TRUE(cptBackAndReady(slot));
    agreeToUpdate(file);
    framesUntilTheUpdateEnds();
    EXPECT_TRUE(succeeded());
    EXPECT_TRUE(flashHolds(slot, cptImage));
}

TEST_F(UpdateFromThePage, AFlasherThatCannotStartShowsTheFailurePopup) {
    int slot = connectCpt(tillerGettingNewFirmware());
    // Once the tiller has turned into its boot loader, and before the flasher
    // touches it, its descriptor read (its fourth call to the device) finds it gone.
    std::atomic<bool> armed{false};
    atTheBootLoader([&] {
        usbsimUnplugAtCall(slot, 4);
        armed = true;
    });
    agreeToUpdate(cptPackage("tiller.voka", "1.2.0.8"));
    ASSERT_TRUE(armed);
    EXPECT_FALSE(firmwareUpdateInProgress());
    EXPECT_TRUE(failed());
    runUiFrame(frame);
    EXPECT_TRUE(popupShown(failurePopupName));
    clickPopupButton(failurePopupName, 0);
    EXPECT_FALSE(isDfuMode);
    EXPECT_FALSE(failed());
}

// The boot loader leaves the bus at each USB call of the flasher in turn,
// from its first look at the boot loader until the update is through. Every
// run ends (no hang) in the failure popup, the window can be collapsed again,
// and a clean update of the same tiller, plugged in again, then succeeds;
// success is shown only when the device left after the whole image was written.
TEST_F(UpdateFromThePage, AnUnplugAtEachCallOfTheFlasherFailsCleanlyAndTheNextUpdateSucceeds) {
    int failures = 0, lateUnplugs = 0;
    bool completed = false;
    for (int n = 1; n <= 400 && !completed; ++n) {
        SCOPED_TRACE("unplugged at call " + std::to_string(n));
        TearDown();
        SetUp();
        UsbsimTillerOptions options = tillerGettingNewFirmware();
        options.bootLoader.pollMs = 5;
        int slot = connectCpt(options);
        std::string file = cptPackage("tiller.voka", "1.2.0.8");
        std::atomic<bool> armed{false};
        atTheBootLoader([&] {
            usbsimUnplugAtCall(slot, n);
            armed = true;
        });
        agreeToUpdate(file);
        ASSERT_TRUE(armed);
        firmwareUpdateEngineForTests().setStepHookForTests(nullptr);
        framesUntilTheUpdateEnds();
        ASSERT_FALSE(firmwareUpdateInProgress()) << "the update hangs";
        runUiFrame(frame);
        if (usbsimDevice(slot).kind != UsbsimKind::none) {
            // The flasher made fewer than n calls: the sweep has passed the whole update.
            EXPECT_TRUE(succeeded());
            EXPECT_TRUE(flashHolds(slot, cptImage));
            completed = true;
            break;
        }
        if (succeeded()) {
            // Gone only once every block was confirmed written (the request that
            // ends the download resets it): success, and only then.
            EXPECT_TRUE(flashHolds(slot, cptImage)) << "success reported for an image not written";
            EXPECT_TRUE(framesUntil([] { return popupShown(successPopupName); }, 2));
            EXPECT_FALSE(popupShown(failurePopupName));
            ++lateUnplugs;
            continue;
        }
        ++failures;
        ASSERT_TRUE(failed());
        EXPECT_TRUE(popupShown(failurePopupName));
        EXPECT_FALSE(popupShown(successPopupName));
        clickPopupButton(failurePopupName, 0);  // Understood
        // The selection follows the bus: the boot loader is gone, so is its view.
        EXPECT_TRUE(framesUntil([] { return !isDfuMode; }, 3));
        EXPECT_FALSE(windowCollapseDisabled);

        usbsimReplug(slot);
        ASSERT_TRUE(cptBackAndReady(slot));
        agreeToUpdate(file);
        framesUntilTheUpdateEnds();
        EXPECT_TRUE(succeeded()) << "the clean update after the unplug";
        EXPECT_TRUE(flashHolds(slot, cptImage));
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(completed) << "the sweep never got past the update";
    EXPECT_GE(failures, 5) << "the flasher makes more calls than that";
    EXPECT_LT(lateUnplugs, failures) << "only the end of the download may lose the device and still succeed";
    std::printf("%d unplugs failed the update, %d came after the image was written\n", failures, lateUnplugs);
}

// A tiller left in its boot loader, selected on the page.
class StuckInBootLoader : public UpdateFromThePage {
protected:
    // `denied`: it cannot be opened from the start, as the watch reads it
    // only once, when it appears.
    int plugStuckTiller(const std::string& serial = "205C36A1524B", uint8_t port = 2, bool denied = false) {
        UsbsimBootLoaderOptions options;
        options.serial = serial;
        options.port = port;
        options.returnsAs = UsbsimKind::tiller;
        options.returnsModel = UsbsimModel::cpt;
        options.returnsVersion = "1.2.0.8";
        int slot = usbsimPlugBootLoader(options);
        if (denied) usbsimSetNoPermission(slot, true);
        EXPECT_TRUE(framesUntil([] { return isDfuMode && !connectedDevices.empty(); }));
        return slot;
    }
    void writeRecord(const std::string& package, const std::string& serial, const std::string& position = "1-2") {
        UpdateRecord record{"CPT", position, package, "1.2.0.8", serial};
        std::string error;
        ASSERT_TRUE(writeUpdateRecord(recordPath(), record, &error)) << error;
    }
};

TEST_F(StuckInBootLoader, ARecordedUpdateIsFinishedFromTheSamePackage) {
    std::string package = cptPackage("tiller.voka", "1.2.0.8");
    writeRecord(package, "205C36A1524B");
    int slot = plugStuckTiller();
    ASSERT_TRUE(framesUntil([] { return firmwareLoaded; }, 5));
    EXPECT_TRUE(drewText("An update of the CPT tiller did not finish. It can be finished now."));
    EXPECT_EQ(selectedTargetName, "CPT") << "the model comes from the record";
    EXPECT_EQ(selectedImageData, cptImage);
    clickUpdate();
    clickPopupButton(confirmationPopupName, 0);  // Agree and Update
    ASSERT_TRUE(switchEnds());
    framesUntilTheUpdateEnds();
    ASSERT_TRUE(succeeded());
    EXPECT_TRUE(flashHolds(slot, cptImage));
    EXPECT_EQ(switchCodes(slot, 3) + switchCodes(slot, -1), 0) << "nothing to switch";
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
}

TEST_F(StuckInBootLoader, WhenThePackageIsGoneAnotherIsPickedForTheRecordsModel) {
    writeRecord((folder / "gone.voka").string(), "205C36A1524B");
    int slot = plugStuckTiller();
    ASSERT_TRUE(framesUntil([] { return drewText("The file of that update is gone: select another firmware file."); }, 5));
    EXPECT_FALSE(firmwareLoaded);
    clickUpdate();
    EXPECT_FALSE(popupShown(confirmationPopupName));
    chooseFile(writePackage("other.voka", {{"FO", "1.2.0.9", {1, 2, 3}}, {"CPT", "1.2.0.9", cptImage}}));
    EXPECT_EQ(selectedTargetName, "CPT");
    EXPECT_EQ(selectedImageVersion, "1.2.0.9");
    clickUpdate();
    clickPopupButton(confirmationPopupName, 0);
    ASSERT_TRUE(switchEnds());
    framesUntilTheUpdateEnds();
    EXPECT_TRUE(succeeded());
    EXPECT_TRUE(flashHolds(slot, cptImage));
}

// Without a record that names it, a boot loader could be any STM32 board.
TEST_F(StuckInBootLoader, AnUnrecordedBootLoaderIsNotWrittenAndTheCommandIsNamed) {
    for (bool otherRecord : {false, true}) {
        SCOPED_TRACE(otherRecord ? "a record of another boot loader" : "no record");
        TearDown();
        SetUp();
        std::string package = cptPackage("tiller.voka", "1.2.0.8");
        if (otherRecord) writeRecord(package, "0BADC0FFEE00", "1-5");
        int slot = plugStuckTiller("3A7F00112233");
        ASSERT_TRUE(framesUntil([] { return drewText("It could be any STM32 board, so this page does not write it."); }, 5));
        EXPECT_TRUE(drewText("voka-pack flash FILE --model M --serial 3A7F00112233"));
        EXPECT_FALSE(firmwareLoaded);
        clickUpdate();
        EXPECT_FALSE(popupShown(confirmationPopupName));
        EXPECT_EQ(usbsimDevice(slot).dfuState, 2) << "left idle, untouched";
    }
}

// The record is matched against every boot loader listed, and its serial
// alone names the tiller when it was plugged into another port meanwhile.
TEST_F(StuckInBootLoader, TheRecordedBootLoaderIsFoundBesideAnotherAndAtAnotherPort) {
    std::string package = cptPackage("tiller.voka", "1.2.0.8");
    writeRecord(package, "205C36A1524B", "1-2");
    UsbsimBootLoaderOptions foreign;
    foreign.serial = "3A7F00112233";
    foreign.port = 1;
    int foreignSlot = usbsimPlugBootLoader(foreign);
    int slot = plugStuckTiller("205C36A1524B", 5);
    ASSERT_TRUE(framesUntil([] { return firmwareLoaded; }, 5));
    EXPECT_TRUE(drewText("An update of the CPT tiller did not finish. It can be finished now."));
    clickUpdate();
    clickPopupButton(confirmationPopupName, 0);
    ASSERT_TRUE(switchEnds());
    framesUntilTheUpdateEnds();
    EXPECT_TRUE(succeeded()) << updateFailureWhy;
    EXPECT_TRUE(flashHolds(slot, cptImage));
    EXPECT_EQ(usbsimDevice(foreignSlot).dfuState, 2) << "the other board is left idle, untouched";
}

// Only its position ties a board to a record without a serial: nothing is
// offered until the user says it is the recorded tiller.
TEST_F(StuckInBootLoader, ARecordWithoutSerialAsksTheUserToConfirmTheBoard) {
    std::string package = cptPackage("tiller.voka", "1.2.0.8");
    writeRecord(package, "", "1-2");
    int slot = plugStuckTiller();
    ASSERT_TRUE(framesUntil([] { return drewText("The boot loader there could not be identified: its serial number is not on record."); }, 5));
    EXPECT_TRUE(drewText("An update of the CPT tiller did not finish at port 1-2."));
    EXPECT_TRUE(drewText("Write it only if it is that CPT tiller."));
    EXPECT_FALSE(firmwareLoaded) << "nothing offered before the confirmation";
    clickUpdate();
    EXPECT_FALSE(popupShown(confirmationPopupName));
    EXPECT_EQ(usbsimDevice(slot).dfuState, 2) << "left idle, untouched";
    clickAt(262 + 115, 210 + 15, frame);  // "It Is the CPT Tiller"
    ASSERT_TRUE(framesUntil([] { return firmwareLoaded; }, 5));
    EXPECT_TRUE(drewText("An update of the CPT tiller did not finish. It can be finished now."));
    clickUpdate();
    clickPopupButton(confirmationPopupName, 0);
    ASSERT_TRUE(switchEnds());
    framesUntilTheUpdateEnds();
    EXPECT_TRUE(succeeded()) << updateFailureWhy;
    EXPECT_TRUE(flashHolds(slot, cptImage));
}

// A record that cannot be trusted is said on the page and matches nothing.
TEST_F(StuckInBootLoader, ARecordWithAnUnknownModelIsReportedNotTrusted) {
    UpdateRecord record{"XYZ", "1-2", cptPackage("tiller.voka", "1.2.0.8"), "1.2.0.8", "205C36A1524B"};
    ASSERT_TRUE(writeUpdateRecord(recordPath(), record, nullptr));
    int slot = plugStuckTiller();
    std::string why = "The update record " + recordPath() + " names the model \"XYZ\", not CPT or FO: it is not trusted.";
    ASSERT_TRUE(framesUntil([&] { return drewText(why); }, 5));
    EXPECT_TRUE(drewText("It could be any STM32 board, so this page does not write it."));
    EXPECT_FALSE(firmwareLoaded);
    EXPECT_EQ(usbsimDevice(slot).dfuState, 2);
}

TEST_F(StuckInBootLoader, ABootLoaderThatCannotBeOpenedNamesTheFix) {
    writeRecord(cptPackage("tiller.voka", "1.2.0.8"), "205C36A1524B");
    plugStuckTiller("205C36A1524B", 2, true);
    std::string why;
    ASSERT_TRUE(framesUntil([&] {
        why = recoveryProblemForTests();
        return !why.empty();
    }, 5));
    // The system's own fix: the rules file on Linux, the WinUSB driver on Windows.
    EXPECT_NE(why.find(usbAccessFix("STM32 BOOTLOADER")), std::string::npos) << why;
    EXPECT_TRUE(drewText(why));
    clickUpdate();
    EXPECT_FALSE(popupShown(confirmationPopupName));
}

} // namespace
