#include "app/main_window.h"

#include "app/about_page.h"
#include "app/firmware_page.h"
#include "app/lighting_sync.h"
#include "app/shell_state.h"
#include "app/test_page.h"
#include "device/device_link.h"
#include "platform/clock.h"

#include <cstdint>

bool showTestPage = true;
bool showFirmwarePage = false;
bool showAboutPage = false;
ImVec2 mainWindowCenter;

static const ImU32 accentColour = IM_COL32(97, 115, 184, 255);

static void drawRect(float x0, float y0, float x1, float y1, ImU32 colour) {
    ImVec2 origin = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(origin.x + x0, origin.y + y0), ImVec2(origin.x + x1, origin.y + y1),
                                              colour);
}

const char* deviceSelectorPreview(int32_t selected) {
    bool valid = selected >= 0 && selected < int32_t(connectedDevices.size());
    return valid ? connectedDevices[size_t(selected)].name.c_str() : "No Any Device Available";
}

// While the tiller is switched or updated, the selection stays put: the bus
// is not scanned (the tiller leaves it on purpose) and picks change nothing.
static bool selectionFrozen() { return firmwareUpdateInProgress() || firmwareSwitchRunning(); }

static void drawDeviceSelector() {
    ImGui::SetCursorPos(ImVec2(580, 68));
    ImGui::SetNextItemWidth(190);
    if (!firmwareSwitchRunning()) scanDevices();
    int32_t selected = selectedDeviceIndex.load();
    if (!ImGui::BeginCombo("##Select Device", deviceSelectorPreview(selected), 0)) return;
    for (int32_t i = 0; i < int32_t(connectedDevices.size()); ++i) {
        ImGui::PushID(i);
        bool isSelected = i == selected;
        if (ImGui::Selectable(connectedDevices[size_t(i)].name.c_str(), isSelected) && !isSelected && !selectionFrozen())
            selectedDeviceIndex.exchange(i);
        if (isSelected) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

static void drawSimulatorLabels() {
    if (!deviceConnected.load() || !frameLighting.connected) return;
    // Every simulator's name ends where "MSFS" ends: "X-Plane", wider, would
    // run into "Device Connected".
    const char* simulator = frameLighting.simulator.c_str();
    float shift = ImGui::CalcTextSize("MSFS").x - ImGui::CalcTextSize(simulator).x;
    ImGui::SetCursorPos(ImVec2(578 + shift, 48));
    ImGui::TextColored(ImVec4(0.8f, 0.8f, 0.8f, 1.0f), "%s", simulator);
    const std::string& label = frameLighting.aircraftLabel;
    if (label.empty()) return;
    // Beside "MSFS" the built-ins' labels stand where they always stood; any
    // other ends where "Fenix A3XX" ends. Beside a wider name all move left with it.
    float x = 496;
    if (label == "FBW A32NX") x = 492;
    else if (label != "Fenix A3XX") x = 496 + ImGui::CalcTextSize("Fenix A3XX").x - ImGui::CalcTextSize(label.c_str()).x;
    ImGui::SetCursorPos(ImVec2(x + shift, 48));
    ImGui::TextColored(ImVec4(0.4f, 0.4f, 0.4f, 1.0f), "%s", label.c_str());
}

static void drawConnectionStatus() {
    ImVec2 origin = ImGui::GetWindowPos();
    ImVec2 dot(origin.x + 759, origin.y + 57);
    // A device in its boot loader, or on its way there, counts as connected.
    if (!deviceConnected.load() && !isDfuMode && !firmwareSwitchRunning()) {
        ImGui::SetCursorPos(ImVec2(605, 48));
        ImGui::TextUnformatted("Device Disconnected");
        ImGui::GetWindowDrawList()->AddCircleFilled(dot, 6.0f, IM_COL32(50, 50, 50, 255));
        forgetChosenFirmwareFile();
    } else {
        ImGui::SetCursorPos(ImVec2(625, 48));
        ImGui::TextUnformatted("Device Connected");
        ImGui::GetWindowDrawList()->AddCircleFilled(dot, 6.0f, accentColour);
    }
}

static void drawPageButton(const char* label, float y, bool* page) {
    ImGui::SetCursorPos(ImVec2(30, y));
    // During an update the buttons still react to the mouse but change nothing.
    if (ImGui::Button(label, ImVec2(170, 60)) && !selectionFrozen()) {
        showTestPage = page == &showTestPage;
        showFirmwarePage = page == &showFirmwarePage;
        showAboutPage = page == &showAboutPage;
    }
}

static void drawPageButtons() {
    drawPageButton("Test Axes & Buttons", 118, &showTestPage);
    drawPageButton("Firmware Update", 188, &showFirmwarePage);
    drawPageButton("About", 258, &showAboutPage);
    int row = showTestPage ? 0 : showFirmwarePage ? 1 : 2;
    drawRect(205, 118 + 70.0f * row, 210, 178 + 70.0f * row, IM_COL32(97, 115, 184, 100));
}

void drawMainWindow(bool* open) {
    firmwarePageFrameStart();
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
    ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav;
    if (windowCollapseDisabled) flags |= ImGuiWindowFlags_NoCollapse;
    if (!ImGui::Begin(windowTitle, firmwareUpdateInProgress() ? nullptr : open, flags)) {
        // Collapsed: a title bar and nothing else, not even the bus scan.
        ImGui::End();
        clockSleepMs(10);
        windowCollapsed = true;
        return;
    }
    windowCollapsed = false;
    ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    mainWindowCenter = ImVec2(pos.x + size.x * 0.5f, pos.y + size.y * 0.5f);

    drawRect(230, 118, 770, 318, IM_COL32(29, 29, 29, 200));
    if (logoTexture.texture) {
        ImGui::SetCursorPos(ImVec2(8, 26));
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(logoTexture.texture)),
                     ImVec2(float(logoTexture.width), float(logoTexture.height)));
    }
    drawDeviceSelector();
    drawSimulatorLabels();
    drawConnectionStatus();

    bool connected = deviceConnected.load();
    bool switching = firmwareSwitchRunning();
    if (showTestPage && connected) drawTestPage();
    if (showFirmwarePage && (connected || isDfuMode || switching)) drawFirmwarePage();
    if (!connected && !isDfuMode && !switching) {
        ImGui::SetCursorPos(ImVec2(335, 206));
        ImGui::TextUnformatted("Please Connect VOKA's device(s) to Your Computer");
    }
    if (showAboutPage && connected) drawAboutPage();

    drawPageButtons();
    drawFirmwareResultPopups();
    ImGui::End();
}
