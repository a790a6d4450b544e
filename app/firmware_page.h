#pragma once
// The "Firmware Update" page of the main window: choosing a firmware file,
// comparing its version with the tiller's, the confirmation, the switch into
// the boot loader, the progress of the update and its result popups.
// Everything here belongs to the UI thread.
#include <libusb-1.0/libusb.h>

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

extern const char* const fileDialogKey;
extern const char* const confirmationPopupName;
extern const char* const successPopupName;
extern const char* const failurePopupName;

// selectedImageVersion against capturedDeviceVersion: 1 newer, 0 equal, -1 older.
int compareVersions();

void drawFirmwarePage(libusb_context* context);
// The success and failure popups, drawn whatever page is shown.
void drawFirmwareResultPopups();
// The device went away: the chosen file is forgotten (not while the tiller
// is being switched, when it is off the bus on purpose).
void forgetChosenFirmwareFile();
// The tiller is being switched or its boot loader detected on the worker.
bool firmwareSwitchRunning();
// Once per frame before the main window is built: collects the switch
// worker's outcome, takes the image again when the selected device changed,
// and checks the version a restarted tiller reports after an update.
void firmwarePageFrameStart();

// Why the selected boot loader cannot be opened, as the page says it; empty when it can.
std::string recoveryProblemForTests();
// Tests only: every value of the page back to its start-up state.
void resetFirmwarePageForTests();
