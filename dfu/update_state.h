#pragma once
// The state of a firmware update, shared by the update page (UI thread) and
// the upload worker. Values both threads write are atomics.
#include <atomic>
#include <string>

// Set by the page before the switch and by performDFUUpdateAsync; cleared by
// the worker when it ends and by the page when the result is dismissed.
extern std::atomic<bool> updateInProgress;
// Share of the image written, 0..1. Worker writes while downloading; UI resets it.
extern std::atomic<float> updateProgress;
// The update succeeded. Worker sets it; UI clears it when the popup is dismissed.
extern std::atomic<bool> updateFinished;
// The update failed after the user confirmed it (switch, detection or download).
// UI or worker sets it; UI clears it when the failure popup is dismissed.
extern std::atomic<bool> updateFailed;
// The leave request of this update has been sent. Worker sets it; UI clears it.
extern std::atomic<bool> dfuLeft;
// The user confirmed an update and the switch is due. UI thread only.
extern bool dfuRequestPending;

// Why the last update failed, in words for the failure popup; empty when the
// log says it all. Written by whoever fails the update, read by the UI.
void setUpdateFailureText(const std::string& text);
std::string updateFailureText();
