#pragma once
// The "Firmware Update" page of the main window: choosing a firmware file,
// comparing its version with the tiller's, the confirmation, the switch into
// the boot loader, the progress of the update and its result popups.
// The update itself runs in the update engine (update/): the page draws what
// the engine reports and turns clicks into its requests. Everything here
// belongs to the UI thread.
#include <cstdint>
#include <string>
#include <vector>

// Set while the update's progress is shown: the main window then has no collapse arrow.
extern bool windowCollapseDisabled;

// The file dialog was last closed with a confirmed choice.
extern bool fileChosen;
extern std::string selectedFilePath, selectedFolder, selectedFileName;
// File name for which the device version was last captured.
extern std::string lastSeenFileName;
// The image to write, its name ("CPT", "FO" or "BIN") and version (empty for a raw file).
extern std::vector<std::uint8_t> selectedImageData;
extern std::string selectedTargetName;
extern std::string selectedImageVersion;
extern bool firmwareLoaded;
// The tiller's version, copied once per chosen file.
extern std::string capturedDeviceVersion;
extern bool deviceVersionCaptured;
// The chosen file may be written: its image is newer, or it is a raw file.
extern bool updateAllowed;
// The chosen file could not be read; the notice stays until another file is
// chosen or the page is left.
extern bool firmwareFileCorrupted;
// The image name the loaded image was taken for (the selected device's model then).
extern std::string imageLoadedForModel;
// The chosen package holds no image for the selected model.
extern bool packageLacksModel;
// Why the last confirmed update switched nothing; empty when it went ahead.
extern std::string switchRefusedNotice;
// The label of the progress bar in the last frame that drew it.
extern std::string shownProgressLabel;
// The restarted tiller reported another version than the one written.
extern std::string writtenVersionNotice;
// The user agreed to the update and its request is due.
extern bool dfuRequestPending;
// The result popup shown, until "Understood".
enum class UpdateResult { none, succeeded, failed };
extern UpdateResult updateResult;
// Why the last update failed, in words for the failure popup; empty when the log says it all.
extern std::string updateFailureWhy;

extern const char* const fileDialogKey;
extern const char* const confirmationPopupName;
extern const char* const successPopupName;
extern const char* const failurePopupName;

// selectedImageVersion against capturedDeviceVersion: 1 newer, 0 equal, -1 older.
int compareVersions();

void drawFirmwarePage();
// The success and failure popups, drawn whatever page is shown.
void drawFirmwareResultPopups();
// The device went away: the chosen file is forgotten (not while the tiller
// is being switched, when it is off the bus on purpose).
void forgetChosenFirmwareFile();
// The tiller is being switched or its boot loader looked for: it is off the
// bus on purpose, and the bus is not scanned.
bool firmwareSwitchRunning();
// From the search for the boot loader to the end of the update: the progress
// is shown, and its share of the image written.
bool firmwareUpdateInProgress();
float firmwareUpdateProgress();
// An update runs, from "Agree and Update" until its outcome has been taken.
bool firmwareUpdateRunning();
// Once per frame before the main window is built: takes the engine's report
// and outcome, keeps the update record tidy and takes the image again when
// the selected device changed.
void firmwarePageFrameStart();
// At exit: asks a running update to stop and waits at most a moment. False
// when it did not end: it still uses libusb.
bool stopFirmwareUpdateForExit();

// Why the selected boot loader cannot be opened, as the page says it; empty when it can.
std::string recoveryProblemForTests();
// Tests only: every value of the page back to its start-up state.
void resetFirmwarePageForTests();
// Tests only: the engine that runs the page's updates.
class UpdateEngine;
UpdateEngine& firmwareUpdateEngineForTests();
