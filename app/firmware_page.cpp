#include "app/firmware_page.h"

#include "app/file_dialog.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/update_switch.h"
#include "device/diagnostic_line.h"
#include "device/device_link.h"
#include "dfu/update_job.h"
#include "dfu/update_state.h"
#include "firmware/firmware_choice.h"
#include "firmware/firmware_key.h"
#include "firmware/firmware_version.h"
#include "platform/clock.h"
#include "device/boot_loader_bus.h"
#include "device/device_catalogue.h"
#include "firmware/update_record.h"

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

// The version written by the last successful update, until the restarted
// tiller has reported its own; the model it was written for.
static std::string expectedVersion, expectedModel;
enum class VersionCheck { none, awaitingRestart, awaitingVersion };
static VersionCheck versionCheck = VersionCheck::none;
// The record of the update under way: removed when it succeeds.
static bool updateRecordInUse = false;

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

// The image name the selected device needs; empty when it is no tiller.
// A boot loader selected on the page: what the bus and the update record say
// about it. Refreshed at most once a second (reading a serial opens the device).
struct RecoveryView {
    bool onBus = false;
    BootLoaderOnBus loader;
    bool recordMatches = false;
    UpdateRecord record;
    SteadyTime readAt{};
    bool read = false;
};
static RecoveryView recovery;
// The record's package was offered once for this boot loader; a cancel is not undone.
static std::string recoveryOfferedFor;

static std::string updateRecordPath();

static void refreshRecoveryView() {
    if (recovery.read && clockNow() - recovery.readAt < std::chrono::seconds(1)) return;
    recovery = RecoveryView();
    recovery.read = true;
    recovery.readAt = clockNow();
    // The selector lists one boot loader for all: the record's, when it names
    // one of them, else the first.
    std::vector<BootLoaderOnBus> loaders = listBootLoaders();
    if (loaders.empty()) return;
    recovery.onBus = true;
    recovery.loader = loaders.front();
    std::string path = updateRecordPath(), error;
    if (path.empty()) return;
    if (!readUpdateRecord(path, &recovery.record, &error)) {
        if (!error.empty()) errorLine(error);
        return;
    }
    for (const BootLoaderOnBus& loader : loaders) {
        if (!updateRecordMatches(recovery.record, loader.serial, loader.busPosition)) continue;
        recovery.loader = loader;
        recovery.recordMatches = true;
        break;
    }
}

std::string recoveryProblemForTests() { return recovery.loader.openError; }

static bool recoveringBootLoader() { return isDfuMode.load() && recovery.recordMatches; }

// The image name the selected device needs; empty when it is no tiller. A
// boot loader that a record names takes the record's model.
static std::string selectedDeviceModel() {
    if (isDfuMode.load()) return recovery.recordMatches ? recovery.record.model : "";
    return wantedImageName(isCptModel, isFoModel, selectedVendorId, selectedProductId);
}

static bool updateBusy() { return updateInProgress.load() || updateSwitchRunning(); }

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
    if (!updateInProgress && !isDfuMode) {
        textAt(262, 145, "Selected Firmware File:");
        colouredTextAt(428, 145, blueText, selectedFileName);
    }
    bool packageFile = isPackageFileName(selectedFileName);
    if (selectedFileName != lastSeenFileName) {
        deviceVersionCaptured = false;
        capturedDeviceVersion.clear();
        lastSeenFileName = selectedFileName;
    }
    if (!packageFile || updateInProgress) {
        updateAllowed = true;
        if (firmwareFileCorrupted && !updateInProgress)
            textAt(262, 228, "The Firmware File is Corrupted");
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
    updateProgress = 0.0f;
    FileDialog::Close();
    // The click that closed the dialog must not reach the page underneath.
    clockSleepMs(100);
}

static void drawButtons() {
    ImGui::SetCursorPos(ImVec2(262, 258));
    if (ImGui::Button("Select Firmware from File", ImVec2(230, 30)) && !updateInProgress)
        FileDialog::OpenDialog(fileDialogKey, "Choose File", ".voka", ".", 1, FileDialog::Modal);
    drawFileDialog();

    // A file that did not load leaves nothing to write, whatever its kind.
    // A boot loader reports no version: finishing an update needs only the image.
    bool enabled = firmwareLoaded && (recoveringBootLoader() || (updateAllowed && versionResolved.load()));
    ImGui::SetCursorPos(ImVec2(578, 258));
    ImGui::BeginDisabled(!enabled);
    bool pressed = ImGui::Button("Update Firmware", ImVec2(160, 30));
    ImGui::EndDisabled();
    if (pressed && firmwareLoaded && !updateInProgress && (recoveringBootLoader() || !versionRequestPending.load()))
        ImGui::OpenPopup(confirmationPopupName);
}

static const char* const rawImageName = "BIN";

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

// Why the loaded image must not go to the device about to be switched; empty
// when it may. A package's image must carry the selected tiller's name; a raw
// image needs a tiller at all.
static std::string imageMismatch() {
    std::string model = selectedDeviceModel();
    if (model.empty()) return "No tiller is selected: nothing was switched.";
    if (selectedTargetName != rawImageName && selectedTargetName != model)
        return "The image is for the " + selectedTargetName + " tiller, not the selected " + model +
               " tiller: nothing was switched.";
    return "";
}

// The switch and the detection run on a worker; the frame goes on.
static void runSwitch() {
    if (updateSwitchRunning() || !dfuRequestPending) return;
    dfuRequestPending = false;
    switchRefusedNotice = imageMismatch();
    if (!switchRefusedNotice.empty()) {
        errorLine(switchRefusedNotice);
        return;
    }
    // The poller lets go of the tiller here, on its own thread's owner.
    pollerRunning.exchange(false);
    if (pollerThreadExists()) stopAndRearmPoller();
    UpdateSwitchJob job;
    if (recoveringBootLoader()) {
        // Already in its boot loader: only the one the record names is written.
        job.switchFirst = false;
        // A matching serial names it wherever it is now (replugged into
        // another port); without one, the position does.
        bool serialMatched = !recovery.loader.serial.empty() && recovery.loader.serial == recovery.record.serial;
        job.target.busPosition = serialMatched ? "" : recovery.loader.busPosition;
        job.target.serial = recovery.loader.serial;
    }
    job.vendorId = selectedVendorId;
    job.productId = selectedProductId;
    job.image = selectedImageData;
    job.targetName = selectedTargetName;
    job.imageVersion = selectedImageVersion;
    job.recordPath = updateRecordPath();
    job.record = recovery.recordMatches && isDfuMode.load() ? recovery.record : UpdateRecord();
    job.record.model = selectedDeviceModel();
    job.record.packagePath = selectedFilePath;
    job.record.imageVersion = selectedImageVersion;
    updateRecordInUse = !job.recordPath.empty();
    startUpdateSwitch(std::move(job));
}

static void drawSwitching() {
    if (updateSwitchPhase() != UpdateSwitchPhase::switching) return;
    textAt(262, 165, ("Switching the " + selectedDeviceName() + " into its boot loader...").c_str());
    colouredTextAt(262, 185, greyText, "This can take up to half a minute. Do not disconnect the device.");
}

static void drawProgress() {
    if (!updateInProgress) return;
    float f = std::clamp(updateProgress.load(), 0.0f, 1.0f);
    // The fill is eased; its label is the share really written, never rounded up.
    char label[8];
    std::snprintf(label, sizeof label, "%d%%", int(f * 100.0f));
    shownProgressLabel = label;
    ImGui::SetCursorPos(ImVec2(262, 202));
    ImGui::ProgressBar((3.0f - 2.0f * f) * f * f, ImVec2(476, 30), label);
    textAt(405, 160, "Firmware Update in Progress");
    windowCollapseDisabled = true;
}

static void drawSuccessPopup() {
    if (updateFinished.load()) ImGui::OpenPopup(successPopupName);
    beginCentredPopup();
    if (!ImGui::BeginPopupModal(successPopupName, nullptr, popupFlags)) return;
    ImGui::NewLine();
    ImGui::TextUnformatted("Firmware has been Successfully Updated!");
    ImGui::NewLine();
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
        // The restarted tiller's own report says whether the image took.
        expectedVersion = selectedImageVersion;
        expectedModel = selectedTargetName;
        versionCheck = expectedVersion.empty() ? VersionCheck::none : VersionCheck::awaitingRestart;
        writtenVersionNotice.clear();
        updateProgress = 0.0f;
        updateFinished.exchange(false);
        windowCollapseDisabled = false;
        dfuRequestPending = false;
        updateInProgress = false;
        isDfuMode = false;
        updateFailed = false;
        dfuLeft = false;
        deviceVersionCaptured = false;
        capturedDeviceVersion.clear();
        updateAllowed = false;
        selectedImageData.clear();
        selectedTargetName.clear();
        selectedImageVersion.clear();
        firmwareLoaded = false;
        pollerRestartRequested.exchange(true);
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
    if (!recovery.recordMatches) {
        std::string serial = recovery.loader.serial.empty() ? "SERIAL" : recovery.loader.serial;
        textAt(262, 140, "A boot loader is on the bus, with no unfinished update of this program on record.");
        textAt(262, 160, "It could be any STM32 board, so this page does not write it.");
        textAt(262, 180, "If it is a VOKA tiller, write it from a terminal, naming its model (CPT or FO):");
        colouredTextAt(262, 200, blueText, "voka-pack flash FILE --model M --serial " + serial);
        return;
    }
    const UpdateRecord& record = recovery.record;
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
    if (!recovery.onBus) {
        textAt(262, 165, "The boot loader has left the bus.");
        return;
    }
    drawBootLoaderFacts();
    updateAllowed = recoveringBootLoader();
    if (recoveringBootLoader() && recovery.loader.openError.empty()) drawButtons();
    drawConfirmation();
    runSwitch();
}

void drawFirmwarePage(libusb_context*) {
    int frame = ImGui::GetFrameCount();
    if (lastDrawnFrame != frame - 1) firmwareFileCorrupted = false;
    lastDrawnFrame = frame;

    if (updateSwitchPhase() == UpdateSwitchPhase::switching) {
        drawSwitching();
        return;
    }
    if (isDfuMode.load() && !updateBusy()) {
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
    if (updateFailed.load()) ImGui::OpenPopup(failurePopupName);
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
    std::string why = updateFailureText();
    if (!why.empty()) {
        ImGui::TextUnformatted(why.c_str());
        ImGui::NewLine();
    }
    ImGui::TextUnformatted("(Please, contact VOKA support if it will not solve your issue)");
    ImGui::NewLine();
    if (ImGui::Button("Understood", ImVec2(popupButtonWidth, 0))) {
        updateProgress = 0.0f;
        dfuRequestPending = false;
        updateInProgress = false;
        isDfuMode = false;
        dfuLeft = false;
        updateFailed = false;
        // Collapsing comes back with the page's controls.
        windowCollapseDisabled = false;
        pollerRestartRequested.exchange(true);
        ImGui::CloseCurrentPopup();
        fileChosen = false;
    }
    ImGui::EndPopup();
}

void forgetChosenFirmwareFile() {
    // While the tiller is switched it is off the bus on purpose.
    if (!updateSwitchRunning()) fileChosen = false;
}

bool firmwareSwitchRunning() { return updateSwitchRunning(); }

static void collectSwitchOutcome() {
    UpdateSwitchOutcome outcome = takeUpdateSwitchOutcome();
    // No boot loader after both attempts: the failure popup. A flasher that
    // could not start has said so itself.
    if (outcome == UpdateSwitchOutcome::noBootLoader) updateFailed.store(true);
    if (updateFinished.load() && updateRecordInUse) {
        std::string path = updateRecordPath();
        if (!removeUpdateRecord(path)) errorLine("Cannot remove the update record " + path);
        updateRecordInUse = false;
    }
}

// A package's image is taken again whenever the selected device changes, so
// the page never offers one tiller's image to another.
static void followSelectedDevice() {
    if (updateBusy() || selectedFilePath.empty()) return;
    if (selectedTargetName == rawImageName) return;
    if (!isPackageFileName(std::filesystem::path(selectedFilePath).filename().string())) return;
    if (selectedDeviceModel() == imageLoadedForModel) return;
    loadChosenFile();
    // The device version shown belongs to the device now selected.
    deviceVersionCaptured = false;
    capturedDeviceVersion.clear();
}

// After a successful update: the version the restarted tiller reports must be
// the one written.
static void checkWrittenVersion() {
    if (versionCheck == VersionCheck::none || updateBusy()) return;
    // The restarted poller first forgets the old answer; only a later one counts.
    if (versionCheck == VersionCheck::awaitingRestart) {
        if (!versionResolved.load()) versionCheck = VersionCheck::awaitingVersion;
        return;
    }
    if (!deviceConnected.load() || !versionResolved.load() || selectedDeviceModel() != expectedModel) return;
    std::string reported = firmwareVersionCopy();
    if (reported == unknownFirmwareText) {
        // The poller gave up on the request: there is no version to compare.
        writtenVersionNotice =
            "The " + expectedModel + " tiller did not report its version; " + expectedVersion + " was written.";
        errorLine(writtenVersionNotice);
    } else if (compareVersionTexts(expectedVersion, reported) != 0) {
        writtenVersionNotice = "The " + expectedModel + " tiller reports firmware " + reported + ", not the written " +
                               expectedVersion + ".";
        errorLine(writtenVersionNotice);
    }
    versionCheck = VersionCheck::none;
}

// A record whose tiller runs at its position again is of no more use: the
// tiller came back by itself, and a boot loader that turns up there later is
// not known to be it. Looked at once a second, never while an update runs.
static SteadyTime recordLookedAt{};

static void dropRecordOfReturnedTiller() {
    if (updateBusy() || isDfuMode.load() || clockNow() - recordLookedAt < std::chrono::seconds(1)) return;
    recordLookedAt = clockNow();
    std::string path = updateRecordPath();
    UpdateRecord record;
    if (path.empty() || !std::filesystem::exists(path) || !readUpdateRecord(path, &record, nullptr)) return;
    if (record.busPosition.empty()) return;
    uint16_t productId = record.model == "CPT" ? cptProductId : record.model == "FO" ? foProductId : 0;
    if (productId == 0) return;
    std::vector<std::string> running = busPositionsOf(tillerVendorId, productId);
    if (std::find(running.begin(), running.end(), record.busPosition) == running.end()) return;
    if (!removeUpdateRecord(path)) errorLine("Cannot remove the update record " + path);
}

void firmwarePageFrameStart() {
    collectSwitchOutcome();
    dropRecordOfReturnedTiller();
    followSelectedDevice();
    checkWrittenVersion();
}

void resetFirmwarePageForTests() {
    stopUpdateSwitchForExit();
    takeUpdateSwitchOutcome();
    setBeforeFlasherHookForTests(nullptr);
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
    switchRefusedNotice.clear();
    shownProgressLabel.clear();
    writtenVersionNotice.clear();
    expectedVersion.clear();
    expectedModel.clear();
    versionCheck = VersionCheck::none;
    updateRecordInUse = false;
    recordLookedAt = SteadyTime{};
    recovery = RecoveryView();
    recoveryOfferedFor.clear();
    lastDrawnFrame = -1;
    updateInProgress = false;
    updateProgress = 0.0f;
    updateFinished = false;
    updateFailed = false;
    dfuLeft = false;
    dfuRequestPending = false;
}
