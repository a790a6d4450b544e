#include "app/firmware_page.h"

#include "app/file_dialog.h"
#include "app/main_window.h"
#include "device/device_link.h"
#include "dfu/update_job.h"
#include "dfu/update_state.h"
#include "firmware/firmware_choice.h"
#include "firmware/firmware_key.h"
#include "firmware/firmware_version.h"
#include "platform/clock.h"

#include <imgui.h>

#include <algorithm>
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

const char* const fileDialogKey = "ChooseFileDlgKey";
const char* const confirmationPopupName = "Confirmation of Firmware Update";
const char* const successPopupName = "Firmware Updated";
const char* const failurePopupName = "Failed Firmware Update";

// Frame in which the page was last drawn: a gap means the page was left.
static int lastDrawnFrame = -1;

static const ImVec4 greyText(0.7f, 0.7f, 0.7f, 1.0f);
static const ImVec4 blueText(0.38f, 0.45f, 0.72f, 1.0f);
static const float popupButtonWidth = 170;
static const ImGuiWindowFlags popupFlags =
    ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize;

int compareVersions() { return compareVersionTexts(selectedImageVersion, capturedDeviceVersion); }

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
    colouredTextAt(262, 228, blueText, "Warning! Do not Touch or Disconnect the Device during the Update!");
    deviceVersionCaptured = false;
    capturedDeviceVersion.clear();
    updateAllowed = false;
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
    // Both notices sit on the same line: the one that explains more wins.
    if (firmwareFileCorrupted)
        textAt(262, 228, "The Firmware File is Corrupted");
    else if (!updateAllowed)
        colouredTextAt(262, 228, blueText, "The device has the latest firmware version");
}

static void loadChosenFile() {
    std::span<const std::uint8_t> key;
    if (firmwareKey.size() == 32) key = firmwareKey;
    FirmwareChoice choice = loadFirmwareChoice(
        selectedFilePath, wantedImageName(isCptModel, isFoModel, selectedVendorId, selectedProductId), key);
    firmwareFileCorrupted = choice.corrupted;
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
    if (fileChosen) {
        selectedFilePath = FileDialog::GetFilePathName();
        selectedFolder = FileDialog::GetCurrentPath();
        selectedFileName = FileDialog::GetCurrentFileName();
        selectedImageData.clear();
        selectedTargetName.clear();
        selectedImageVersion.clear();
        firmwareLoaded = false;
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
    bool enabled = updateAllowed && versionResolved.load() && firmwareLoaded;
    ImGui::SetCursorPos(ImVec2(578, 258));
    ImGui::BeginDisabled(!enabled);
    bool pressed = ImGui::Button("Update Firmware", ImVec2(160, 30));
    ImGui::EndDisabled();
    if (pressed && firmwareLoaded && !updateInProgress && !versionRequestPending.load())
        ImGui::OpenPopup(confirmationPopupName);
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

// Blocks the frame while the tiller restarts into its boot loader.
static void runSwitch() {
    if (!dfuRequestPending) return;
    static const std::atomic<bool> neverStop{false};
    BootLoaderTarget target;
    std::string switchError;
    if (!enterBootLoader(neverStop, &target, &switchError)) {
        updateFailed = true;
        dfuRequestPending = false;
        return;
    }
    isDfuMode = true;
    dfuRequestPending = false;
    updateInProgress = true;
    // The tiller now waits in its boot loader: a flasher that cannot start must say so.
    if (!performDFUUpdateAsync(selectedImageData, selectedTargetName, selectedImageVersion, target)) updateFailed = true;
}

static void drawProgress() {
    if (!updateInProgress) return;
    float f = std::clamp(updateProgress.load(), 0.0f, 1.0f);
    ImGui::SetCursorPos(ImVec2(262, 202));
    ImGui::ProgressBar((3.0f - 2.0f * f) * f * f, ImVec2(476, 30));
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

void drawFirmwarePage(libusb_context*) {
    int frame = ImGui::GetFrameCount();
    if (lastDrawnFrame != frame - 1) firmwareFileCorrupted = false;
    lastDrawnFrame = frame;

    if (!fileChosen)
        drawInstructions();
    else
        drawFileView();
    if (!updateInProgress) drawButtons();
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

void forgetChosenFirmwareFile() { fileChosen = false; }

void resetFirmwarePageForTests() {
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
    lastDrawnFrame = -1;
    updateInProgress = false;
    updateProgress = 0.0f;
    updateFinished = false;
    updateFailed = false;
    dfuLeft = false;
    dfuRequestPending = false;
}
