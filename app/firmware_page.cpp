#include "app/firmware_page.h"

#include "app/file_dialog.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "device/boot_loader_watch.h"
#include "device/device_link.h"
#include "device/diagnostic_line.h"
#include "firmware/firmware_choice.h"
#include "firmware/firmware_key.h"
#include "firmware/firmware_version.h"
#include "platform/clock.h"
#include "update/record_upkeep.h"
#include "update/update_engine.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>

bool windowCollapseDisabled = false;
bool fileChosen = false;
std::string selectedFilePath, selectedFolder, selectedFileName;
std::string lastSeenFileName;
std::vector<std::uint8_t> selectedImageData;
std::string selectedTargetName;
std::string selectedImageVersion;
bool firmwareLoaded = false;
std::string capturedDeviceVersion;
bool deviceVersionCaptured = false;
bool updateAllowed = false;
bool firmwareFileCorrupted = false;
std::string imageLoadedForModel;
bool packageLacksModel = false;
std::string switchRefusedNotice;
std::string shownProgressLabel;
std::string writtenVersionNotice;
bool dfuRequestPending = false;
UpdateResult updateResult = UpdateResult::none;
std::string updateFailureWhy;

// The one engine that runs the window's updates, and what it reported at the
// start of this frame.
static UpdateEngine engine;
static UpdateReport shown;
// The chosen file begins like a package (its name says nothing), and why it
// did not load when the reader said.
static bool selectedFileIsPackage = false;
static std::string fileProblem;
// A success's own line (the read-back the boot loader refused), shown with it.
static std::string successNotice;

const char* const fileDialogKey = "ChooseFileDlgKey";
const char* const confirmationPopupName = "Confirmation of Firmware Update";
const char* const successPopupName = "Firmware Updated";
const char* const failurePopupName = "Failed Firmware Update";

// Frame in which the page was last drawn: a gap means the page was left.
static int lastDrawnFrame = -1;

static const ImVec4 greyText(0.7f, 0.7f, 0.7f, 1.0f);
static const ImVec4 blueText(0.38f, 0.45f, 0.72f, 1.0f);
static const ImVec4 warningText(0.9f, 0.55f, 0.2f, 1.0f);
static const float popupButtonWidth = 170;
static const ImGuiWindowFlags popupFlags =
    ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize;

int compareVersions() { return compareVersionTexts(selectedImageVersion, capturedDeviceVersion); }

// A boot loader selected on the page: what the bus and the update record say
// about it, asked at most once a second. The boot loaders' watch reads the
// serials on its own thread; this looks at its list and the record only.
static UnfinishedUpdate recovery;
static SteadyTime recoveryReadAt{};
static bool recoveryRead = false;
// The record's package was offered once for this boot loader; a cancel is not undone.
static std::string recoveryOfferedFor;

static std::string updateRecordPath();

// The boot loader the user confirmed as the record's tiller (its identity on
// the bus); a record without a serial vouches for no board by itself.
static std::string confirmedBootLoader;
// The record problem last reported, so that it goes to the log once.
static std::string reportedRecordProblem;

static void refreshRecoveryView() {
    if (recoveryRead && clockNow() - recoveryReadAt < std::chrono::seconds(1)) return;
    std::optional<std::vector<BootLoaderOnBus>> loaders = watchedBootLoaders();
    if (!loaders) return;  // the watch has not looked yet
    recoveryRead = true;
    recoveryReadAt = clockNow();
    recovery = lookForUnfinishedUpdate(updateRecordPath(), *loaders);
    if (recovery.recordProblem != reportedRecordProblem && !recovery.recordProblem.empty())
        errorLine(recovery.recordProblem);
    reportedRecordProblem = recovery.recordProblem;
}

static bool bootLoaderConfirmed() {
    return !recovery.needsConfirmation || confirmedBootLoader == recovery.loader.identity;
}

std::string recoveryProblemForTests() { return recovery.loader.openError; }

static bool recoveringBootLoader() { return isDfuMode && recovery.recordMatches && bootLoaderConfirmed(); }

// The image name the selected device needs; empty when it is no tiller. A
// boot loader that a record names takes the record's model.
static std::string selectedDeviceModel() {
    if (isDfuMode) return recovery.recordMatches ? recovery.record.model : "";
    return wantedImageName(isCptModel, isFoModel, selectedVendorId, selectedProductId);
}

// From "Agree and Update" until the engine's outcome has been taken.
static bool updateBusy() { return engine.running(); }

// The engine reports its steps in order: up to the switch the page says so;
// from the search for the boot loader on, it shows the progress.
static bool switchShown() {
    return shown.step == UpdateStep::checkImage || shown.step == UpdateStep::switchTiller;
}
static bool progressShown() { return shown.step >= UpdateStep::findBootLoader; }

bool firmwareUpdateInProgress() { return progressShown(); }
float firmwareUpdateProgress() { return shown.progress; }
UpdateEngine& firmwareUpdateEngineForTests() { return engine; }

static std::string updateRecordPath() {
    if (settingsPath.empty()) return "";
    return (std::filesystem::path(settingsPath).parent_path() / "VOKA-ZurozizAdudiv-update.ini").string();
}

static void textAt(float x, float y, const char* text) {
    ImGui::SetCursorPos(ImVec2(x, y));
    ImGui::TextUnformatted(text);
}

static void colouredTextAt(float x, float y, const ImVec4& colour, const std::string& text) {
    ImGui::SetCursorPos(ImVec2(x, y));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

static void drawInstructions() {
    colouredTextAt(262, 140, greyText, "Device Firmware: " + firmwareVersionCopy());
    textAt(262, 165, "1. Select and Check the Device that you are going to Update");
    textAt(262, 185, "2. Select New Firmware from a File on your Computer");
    textAt(262, 205, "3. Click 'Update Firmware' Button and Accept Agreements");
    if (!writtenVersionNotice.empty())
        colouredTextAt(262, 228, warningText, writtenVersionNotice);
    else
        colouredTextAt(262, 228, blueText, "Warning! Do not Touch or Disconnect the Device during the Update!");
    deviceVersionCaptured = false;
    capturedDeviceVersion.clear();
    updateAllowed = false;
}

static std::string noFirmwareForModelText() {
    std::string model = selectedDeviceModel();
    if (model.empty()) return "The package has no firmware for this device";
    return "The package has no firmware for the " + model + " tiller";
}

static void drawFileView() {
    if (!progressShown() && !isDfuMode) {
        textAt(262, 145, "Selected Firmware File:");
        colouredTextAt(428, 145, blueText, selectedFileName);
    }
    bool packageFile = selectedFileIsPackage;
    if (selectedFileName != lastSeenFileName) {
        deviceVersionCaptured = false;
        capturedDeviceVersion.clear();
        lastSeenFileName = selectedFileName;
    }
    if (!packageFile || progressShown()) {
        updateAllowed = true;
        if (firmwareFileCorrupted && !progressShown()) {
            if (!fileProblem.empty()) colouredTextAt(262, 185, warningText, fileProblem);
            textAt(262, 228, "The Firmware File is Corrupted");
        }
        return;
    }
    textAt(262, 165, "Selected Device for Updating:");
    colouredTextAt(466, 165, greyText, selectedTargetName);
    textAt(262, 185, "Selected Firmware File Version:");
    colouredTextAt(480, 185, greyText, selectedImageVersion);
    if (!deviceVersionCaptured) {
        capturedDeviceVersion = firmwareVersionCopy();
        if (capturedDeviceVersion.empty()) capturedDeviceVersion = "Unknown";
        deviceVersionCaptured = true;
    }
    textAt(262, 205, "Device Firmware Version:");
    colouredTextAt(440, 205, greyText, capturedDeviceVersion);
    if (selectedImageVersion.empty() || capturedDeviceVersion.empty())
        updateAllowed = false;
    else
        updateAllowed = compareVersions() == 1;
    if (!firmwareLoaded) updateAllowed = false;
    // The notices share one line: the one that explains more wins.
    if (firmwareFileCorrupted)
        textAt(262, 228, "The Firmware File is Corrupted");

    else if (!switchRefusedNotice.empty())
        colouredTextAt(262, 228, warningText, switchRefusedNotice);
    else if (packageLacksModel)
        colouredTextAt(262, 228, blueText, noFirmwareForModelText());
    else if (!updateAllowed)
        colouredTextAt(262, 228, blueText, "The device has the latest firmware version");
}

// Takes the image of the chosen file for the selected device; whatever was
// loaded before is dropped first.
static void loadChosenFile() {
    selectedImageData.clear();
    selectedTargetName.clear();
    selectedImageVersion.clear();
    firmwareLoaded = false;
    switchRefusedNotice.clear();
    std::span<const std::uint8_t> key;
    if (firmwareKey.size() == 32) key = firmwareKey;
    imageLoadedForModel = selectedDeviceModel();
    FirmwareChoice choice = loadFirmwareChoice(selectedFilePath, imageLoadedForModel, key);
    firmwareFileCorrupted = choice.corrupted;
    packageLacksModel = choice.noImageForModel;
    selectedFileIsPackage = choice.package;
    fileProblem = choice.why;
    if (!fileProblem.empty()) errorLine(selectedFilePath + ": " + fileProblem);
    if (!choice.loaded) return;
    selectedImageData = std::move(choice.data);
    selectedTargetName = std::move(choice.targetName);
    selectedImageVersion = std::move(choice.version);
    firmwareLoaded = true;
}

static void drawFileDialog() {
    if (!FileDialog::IsOpened(fileDialogKey)) return;
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetMainViewport()->Pos.x + 50, ImGui::GetMainViewport()->Pos.y + 24));
    ImGui::SetNextWindowSize(ImVec2(800, 340), ImGuiCond_Appearing);
    if (!FileDialog::Display(fileDialogKey, ImVec2(700, 300), ImVec2(700, 300))) return;
    fileChosen = FileDialog::IsOk();
    firmwareFileCorrupted = false;
    packageLacksModel = false;
    writtenVersionNotice.clear();
    if (fileChosen) {
        selectedFilePath = FileDialog::GetFilePathName();
        selectedFolder = FileDialog::GetCurrentPath();
        selectedFileName = FileDialog::GetCurrentFileName();
        loadChosenFile();
    }
    FileDialog::Close();
    // The click that closed the dialog must not reach the page underneath.
    clockSleepMs(100);
}

static void drawButtons() {
    ImGui::SetCursorPos(ImVec2(262, 258));
    if (ImGui::Button("Select Firmware from File", ImVec2(230, 30)) && !progressShown())
        FileDialog::OpenDialog(fileDialogKey, "Choose File", ".voka", ".", 1, FileDialog::Modal);
    drawFileDialog();

    // A file that did not load leaves nothing to write, whatever its kind.
    // A boot loader reports no version: finishing an update needs only the image.
    bool enabled = firmwareLoaded && (recoveringBootLoader() || (updateAllowed && versionResolved.load()));
    ImGui::SetCursorPos(ImVec2(578, 258));
    ImGui::BeginDisabled(!enabled);
    bool pressed = ImGui::Button("Update Firmware", ImVec2(160, 30));
    ImGui::EndDisabled();
    if (pressed && firmwareLoaded && !progressShown() && (recoveringBootLoader() || !versionRequestPending.load()))
        ImGui::OpenPopup(confirmationPopupName);
}

static std::string selectedDeviceName() {
    for (const DeviceEntry& entry : deviceCatalogue)
        if (entry.vendorId == selectedVendorId && entry.productId == selectedProductId) return entry.name;
    return "selected device";
}

static void beginCentredPopup() {
    ImGui::SetNextWindowPos(mainWindowCenter, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
}

static void drawConfirmation() {
    beginCentredPopup();
    if (!ImGui::BeginPopupModal(confirmationPopupName, nullptr, popupFlags)) return;
    ImGui::NewLine();
    ImGui::TextUnformatted("Please read this information carefully:");
    ImGui::NewLine();
    ImGui::TextUnformatted("You are fully responsible for the device update process.");
    ImGui::TextUnformatted(
        "If, as a result of your actions or failure to follow the instructions for updating the device, it fails,");
    ImGui::TextUnformatted(
        "you will be responsible for reimbursing all necessary costs to restore it to working condition.");
    if (selectedTargetName == rawImageName) {
        // A raw image carries no model: say which tiller gets it.
        ImGui::NewLine();
        ImGui::TextUnformatted(("This image has no model. It will be written to the " + selectedDeviceName() + ".").c_str());
    }
    ImGui::NewLine();
    ImGui::TextUnformatted("Do you want to continue?");
    ImGui::NewLine();
    if (ImGui::Button("Agree and Update", ImVec2(popupButtonWidth, 0))) {
        ImGui::CloseCurrentPopup();
        dfuRequestPending = true;
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel", ImVec2(popupButtonWidth, 0))) {
        ImGui::CloseCurrentPopup();
        dfuRequestPending = false;
        fileChosen = false;
    }
    ImGui::EndPopup();
}

// "Agree and Update" hands the engine its request; the switch, the detection
// and the download run on its worker while the frame goes on. The engine
// checks the image against the tiller once more before anything is sent.
static void runSwitch() {
    if (updateBusy() || !dfuRequestPending) return;
    dfuRequestPending = false;
    switchRefusedNotice.clear();
    writtenVersionNotice.clear();
    UpdateRequest request;
    request.verify = true;
    request.image = {selectedImageData, selectedTargetName, selectedImageVersion};
    if (recoveringBootLoader()) {
        // Already in its boot loader: only the one the record names is written.
        request.target.inBootLoader = true;
        request.target.model = modelKind(recovery.record.model);
        // A matching serial names it wherever it is now (replugged into
        // another port); without one, the position does.
        bool serialMatched = !recovery.loader.serial.empty() && recovery.loader.serial == recovery.record.serial;
        request.target.bootLoader.busPosition = serialMatched ? "" : recovery.loader.busPosition;
        request.target.bootLoader.serial = recovery.loader.serial;
        request.record = recovery.record;
    } else {
        request.target.tiller = selectedDevice();
    }
    request.recordPath = updateRecordPath();
    request.record.packagePath = selectedFilePath;
    engine.start(std::move(request));
}

static void drawSwitching() {
    textAt(262, 165, ("Switching the " + selectedDeviceName() + " into its boot loader...").c_str());
    colouredTextAt(262, 185, greyText, "This can take up to half a minute. Do not disconnect the device.");
}

static void drawProgress() {
    if (!progressShown()) return;
    float f = std::clamp(shown.progress, 0.0f, 1.0f);
    // The fill is eased; its label is the share really written, never rounded up.
    char label[8];
    std::snprintf(label, sizeof label, "%d%%", int(f * 100.0f));
    shownProgressLabel = label;
    ImGui::SetCursorPos(ImVec2(262, 202));
    ImGui::ProgressBar((3.0f - 2.0f * f) * f * f, ImVec2(476, 30), label);
    textAt(405, 160, "Firmware Update in Progress");
    // Written and let go: the update counts once the tiller runs again.
    if (shown.step == UpdateStep::awaitRestart)
        colouredTextAt(262, 240, greyText, "Waiting for the tiller to start with its new firmware...");
    windowCollapseDisabled = true;
}

static void drawSuccessPopup() {
    if (updateResult == UpdateResult::succeeded) ImGui::OpenPopup(successPopupName);
    beginCentredPopup();
    if (!ImGui::BeginPopupModal(successPopupName, nullptr, popupFlags)) return;
    ImGui::NewLine();
    ImGui::TextUnformatted("Firmware has been Successfully Updated!");
    ImGui::NewLine();
    if (!successNotice.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, warningText);
        ImGui::TextUnformatted(successNotice.c_str());
        ImGui::PopStyleColor();
        ImGui::NewLine();
    }
    ImGui::TextUnformatted("1. Turn Off / Turn On The device. (Unplug the Device from the Computer)");
    ImGui::TextUnformatted("2. Recalibrate the Device.");
    ImGui::TextUnformatted("   Recalibration:");
    ImGui::TextUnformatted(
        "   a) During backlite flashing. Turn the Tiller handle all the way to one side, then to the other.");
    ImGui::TextUnformatted("   b) Press the PEDAL DISC button to complete the recalibration.");
    ImGui::TextUnformatted(
        "   (Please, Visit the VOKA Website (Knowledge Base) for further instructions on the Calibration Process)");
    ImGui::NewLine();
    if (ImGui::Button("Understood", ImVec2(popupButtonWidth, 0))) {
        updateResult = UpdateResult::none;
        windowCollapseDisabled = false;
        dfuRequestPending = false;
        isDfuMode = false;
        deviceVersionCaptured = false;
        capturedDeviceVersion.clear();
        updateAllowed = false;
        selectedImageData.clear();
        selectedTargetName.clear();
        selectedImageVersion.clear();
        firmwareLoaded = false;
        ImGui::CloseCurrentPopup();
        fileChosen = false;
    }
    ImGui::EndPopup();
}

static void drawBootLoaderFacts() {
    if (!recovery.loader.openError.empty()) {
        // Cause and fix are long: wrapped inside the panel.
        ImGui::SetCursorPos(ImVec2(262, 140));
        ImGui::PushStyleColor(ImGuiCol_Text, warningText);
        ImGui::PushTextWrapPos(750);
        ImGui::TextUnformatted(recovery.loader.openError.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        return;
    }
    if (!recovery.recordProblem.empty()) {
        ImGui::SetCursorPos(ImVec2(262, 205));
        ImGui::PushStyleColor(ImGuiCol_Text, warningText);
        ImGui::PushTextWrapPos(750);
        ImGui::TextUnformatted(recovery.recordProblem.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    }
    if (!recovery.recordMatches) {
        std::string serial = recovery.loader.serial.empty() ? "SERIAL" : recovery.loader.serial;
        textAt(262, 140, "A boot loader is on the bus, with no unfinished update of this program on record.");
        textAt(262, 160, "It could be any STM32 board, so this page does not write it.");
        textAt(262, 180, "If it is a VOKA tiller, write it from a terminal, naming its model (CPT or FO):");
        colouredTextAt(262, 200, blueText, "voka-pack flash FILE --model M --serial " + serial);
        return;
    }
    const UpdateRecord& record = recovery.record;
    if (!bootLoaderConfirmed()) {
        // Only its port ties it to the record: any STM32 board could sit there now.
        textAt(262, 140, ("An update of the " + record.model + " tiller did not finish at port " +
                          recovery.loader.busPosition + ".").c_str());
        textAt(262, 160, "The boot loader there could not be identified: its serial number is not on record.");
        textAt(262, 180, ("Write it only if it is that " + record.model + " tiller.").c_str());
        ImGui::SetCursorPos(ImVec2(262, 210));
        if (ImGui::Button(("It Is the " + record.model + " Tiller").c_str(), ImVec2(230, 30)))
            confirmedBootLoader = recovery.loader.identity;
        return;
    }
    textAt(262, 140, ("An update of the " + record.model + " tiller did not finish. It can be finished now.").c_str());
    // The record's package is offered once; the user may pick another file.
    std::string offer = record.packagePath + "|" + recovery.loader.serial + "|" + recovery.loader.busPosition;
    if (recoveryOfferedFor != offer) {
        recoveryOfferedFor = offer;
        selectedFilePath = record.packagePath;
        selectedFolder = std::filesystem::path(record.packagePath).parent_path().string();
        selectedFileName = std::filesystem::path(record.packagePath).filename().string();
        fileChosen = true;
        loadChosenFile();
    }
    if (!fileChosen) {
        textAt(262, 165, "Select the firmware file to finish it with.");
        return;
    }
    textAt(262, 165, "Selected Firmware File:");
    colouredTextAt(428, 165, blueText, selectedFileName);
    if (firmwareLoaded) {
        textAt(262, 185, "Selected Firmware File Version:");
        colouredTextAt(480, 185, greyText, selectedImageVersion.empty() ? std::string("-") : selectedImageVersion);
    } else if (!std::filesystem::exists(selectedFilePath)) {
        colouredTextAt(262, 205, warningText, "The file of that update is gone: select another firmware file.");
    } else {
        colouredTextAt(262, 205, warningText, "This file holds no usable " + record.model +
                                                  " firmware: select another firmware file.");
    }
}

// A boot loader selected and nothing running: finish the recorded update, or
// explain why this boot loader is left alone.
static void drawBootLoaderPage() {
    refreshRecoveryView();
    if (!recoveryRead) return;
    if (!recovery.bootLoaderOnBus) {
        textAt(262, 165, "The boot loader has left the bus.");
        return;
    }
    drawBootLoaderFacts();
    updateAllowed = recoveringBootLoader();
    if (recoveringBootLoader() && recovery.loader.openError.empty()) drawButtons();
    drawConfirmation();
    runSwitch();
}

void drawFirmwarePage() {
    int frame = ImGui::GetFrameCount();
    if (lastDrawnFrame != frame - 1) firmwareFileCorrupted = false;
    lastDrawnFrame = frame;

    if (switchShown()) {
        drawSwitching();
        return;
    }
    // After an update the result popup stands over the page it came from.
    if (isDfuMode && !updateBusy() && updateResult == UpdateResult::none) {
        drawBootLoaderPage();
        return;
    }
    if (!fileChosen)
        drawInstructions();
    else
        drawFileView();
    if (!updateBusy()) drawButtons();
    drawConfirmation();
    runSwitch();
    drawProgress();
}

// Both results show whatever the page and whether or not the tiller is on the
// bus: it restarts after an update, and may not come back at once.
void drawFirmwareResultPopups() {
    drawSuccessPopup();
    if (updateResult == UpdateResult::failed) ImGui::OpenPopup(failurePopupName);
    beginCentredPopup();
    if (!ImGui::BeginPopupModal(failurePopupName, nullptr, popupFlags)) return;
    ImGui::NewLine();
    ImGui::TextUnformatted("Firmware Update has been failed!");
    ImGui::NewLine();
    ImGui::TextUnformatted("1. Turn Off the Device (Unplug the Device from the Computer).");
    ImGui::TextUnformatted("2. Close VOKA Zuroziz Adudiv App.");
    ImGui::TextUnformatted("3. Turn On the device.");
    ImGui::TextUnformatted("4. Try to Firmware Update again.");
    ImGui::NewLine();
    if (!updateFailureWhy.empty()) {
        ImGui::TextUnformatted(updateFailureWhy.c_str());
        ImGui::NewLine();
    }
    ImGui::TextUnformatted("(Please, contact VOKA support if it will not solve your issue)");
    ImGui::NewLine();
    if (ImGui::Button("Understood", ImVec2(popupButtonWidth, 0))) {
        // The selection still says what is on the bus: a tiller stranded in
        // its boot loader stays in view, with its recovery.
        dfuRequestPending = false;
        updateResult = UpdateResult::none;
        // Collapsing comes back with the page's controls.
        windowCollapseDisabled = false;
        ImGui::CloseCurrentPopup();
        fileChosen = false;
    }
    ImGui::EndPopup();
}

void forgetChosenFirmwareFile() {
    // While the tiller is switched it is off the bus on purpose.
    if (!firmwareSwitchRunning()) fileChosen = false;
}

bool firmwareSwitchRunning() { return updateBusy() && shown.step <= UpdateStep::readDescriptor; }

bool firmwareUpdateRunning() { return updateBusy(); }

static void collectOutcome(const UpdateOutcome& outcome) {
    // Quitting is no failure.
    if (outcome.succeeded) updateResult = UpdateResult::succeeded;
    else if (outcome.failedStep == UpdateStep::checkImage) switchRefusedNotice = outcome.why;
    else if (!outcome.stopped) updateResult = UpdateResult::failed;
    updateFailureWhy = outcome.succeeded ? "" : outcome.why;
    successNotice = outcome.succeeded ? outcome.notice : "";
}

// A package's image is taken again whenever the selected device changes, so
// the page never offers one tiller's image to another.
static void followSelectedDevice() {
    if (updateBusy() || selectedFilePath.empty()) return;
    if (selectedTargetName == rawImageName) return;
    if (!selectedFileIsPackage) return;
    if (selectedDeviceModel() == imageLoadedForModel) return;
    loadChosenFile();
    // The device version shown belongs to the device now selected.
    deviceVersionCaptured = false;
    capturedDeviceVersion.clear();
}

// The record is looked at once a second, never while an update runs.
static SteadyTime recordLookedAt{};

static void tidyRecord() {
    if (updateBusy() || isDfuMode || clockNow() - recordLookedAt < std::chrono::seconds(1)) return;
    recordLookedAt = clockNow();
    dropRecordOfReturnedTiller(updateRecordPath());
}

void firmwarePageFrameStart() {
    shown = engine.take();
    if (shown.outcome) collectOutcome(*shown.outcome);
    // The restarted tiller's own report says whether the image took.
    if (!shown.versionNotice.empty()) writtenVersionNotice = shown.versionNotice;
    tidyRecord();
    followSelectedDevice();
}

void resetFirmwarePageForTests() {
    engine.stopAndWait(std::chrono::hours(1));
    engine.take();
    engine.setStepHookForTests(nullptr);
    engine.showForTests(UpdateStep::idle, 0.0f);
    shown = UpdateReport();
    if (FileDialog::IsOpened(fileDialogKey)) FileDialog::Close();
    windowCollapseDisabled = false;
    fileChosen = false;
    selectedFilePath.clear();
    selectedFolder.clear();
    selectedFileName.clear();
    lastSeenFileName.clear();
    selectedImageData.clear();
    selectedTargetName.clear();
    selectedImageVersion.clear();
    firmwareLoaded = false;
    capturedDeviceVersion.clear();
    deviceVersionCaptured = false;
    updateAllowed = false;
    firmwareFileCorrupted = false;
    imageLoadedForModel.clear();
    packageLacksModel = false;
    selectedFileIsPackage = false;
    fileProblem.clear();
    successNotice.clear();
    switchRefusedNotice.clear();
    shownProgressLabel.clear();
    writtenVersionNotice.clear();
    recordLookedAt = SteadyTime{};
    recovery = UnfinishedUpdate();
    recoveryRead = false;
    recoveryReadAt = SteadyTime{};
    recoveryOfferedFor.clear();
    confirmedBootLoader.clear();
    reportedRecordProblem.clear();
    lastDrawnFrame = -1;
    updateResult = UpdateResult::none;
    updateFailureWhy.clear();
    dfuRequestPending = false;
}

bool stopFirmwareUpdateForExit() {
    // A stop is seen within a second at every wait; a USB request in flight
    // may hold it longer.
    bool ended = engine.stopAndWait(std::chrono::seconds(2));
    if (!ended) errorLine("The firmware update did not stop within 2 s: the program closes without waiting for it.");
    return ended;
}
