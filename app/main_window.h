#pragma once
#include <imgui.h>
#include <cstdint>

// Which page the content panel shows; exactly one is set. Written by the page
// buttons of the main window (UI thread, as everything here).
extern bool showTestPage;
extern bool showFirmwarePage;
extern bool showAboutPage;
// Centre of the main window, where its popups open.
extern ImVec2 mainWindowCenter;

// What the closed device selector shows for a selection index.
const char* deviceSelectorPreview(int32_t selectedIndex);

// Builds the one immediate-mode window that covers the native window.
void drawMainWindow(bool* open);
