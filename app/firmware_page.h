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

extern const char* const fileDialogKey;
extern const char* const confirmationPopupName;
extern const char* const successPopupName;
extern const char* const failurePopupName;

// selectedImageVersion against capturedDeviceVersion: 1 newer, 0 equal, -1 older.
int compareVersions();

void drawFirmwarePage(libusb_context* context);
// The success and failure popups, drawn whatever page is shown.
void drawFirmwareResultPopups();
// The device went away: the chosen file is forgotten.
void forgetChosenFirmwareFile();

// Tests only: every value of the page back to its start-up state.
void resetFirmwarePageForTests();
