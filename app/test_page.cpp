#include "app/test_page.h"

#include "app/lighting_sync.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/shell_state.h"
#include "device/device_link.h"

#include <imgui.h>

int32_t lastSliderBrightness = -1;
PedalDiscShown pedalDiscShown;

static const ImVec4 captionColour(1.0f, 1.0f, 1.0f, 0.8f);
static const char* const defaultPopupName = "Current Brightness set as Default";

int axisBarValue(uint16_t rawAxis) { return rawAxis < 32768 ? rawAxis + 32768 : rawAxis - 32768; }

static ImTextureID textureId(const TextureSlot& slot) {
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(slot.texture));
}

static void drawTiller(const TextureSlot& picture, const TextureSlot& backlight) {
    const ImVec2 place(250, 133);
    if (picture.texture) {
        ImGui::SetCursorPos(place);
        ImGui::Image(textureId(picture), ImVec2(float(picture.width), float(picture.height)));
    }
    if (backlight.texture) {
        // The lit layer over the picture, as bright as the device says it is.
        ImGui::SetCursorPos(place);
        float level = float(deviceBrightness.load()) / 100.0f;
        ImGui::Image(textureId(backlight), ImVec2(float(backlight.width), float(backlight.height)), ImVec2(0, 0),
                     ImVec2(1, 1), ImVec4(1, 1, 1, level), ImVec4(0, 0, 0, 0));
    }
}

static void drawBacklightSlider() {
    ImGui::SetCursorPos(ImVec2(428, 140));
    ImGui::TextColored(captionColour, "Backlight");

    // The slider keeps no value of its own: every frame it shows the device's level.
    int value = deviceBrightness.load();
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 20.0f);
    ImGui::SetCursorPos(ImVec2(440, 168));
    if (ImGui::VSliderInt("##Backlight", ImVec2(40, 88), &value, 0, 100, "%d")) {
        if (value != lastSliderBrightness && deviceConnected.load()) {
            sendBrightness(selectedDevice(), value);
            lastSliderBrightness = value;
        }
    }
    ImGui::PopStyleVar();
}

static void drawFsData() {
    ImGui::SetCursorPos(ImVec2(514, 170));
    ImGui::TextColored(ImVec4(1.0f, 1.0f, 1.0f, 0.6f), "FS Data");
    if (!fsDataSettingLoaded) {
        bool value = false;
        readFsDataSetting(value);
        fsDataEnabled = value;
        fsDataSettingLoaded = true;
    }
    ImGui::SetCursorPos(ImVec2(486, 168));
    if (ImGui::Checkbox("##FSDataCheckbox", &fsDataEnabled)) {
        writeFsDataSetting(fsDataEnabled);
        saveSettingsFile();
        if (!fsDataEnabled) backlightFade.active = false;
    }
}

static void drawDefaultBrightness() {
    ImGui::SetCursorPos(ImVec2(440, 262));
    if (ImGui::Button("Set", ImVec2(40, 30))) ImGui::OpenPopup(defaultPopupName);

    ImGui::SetNextWindowPos(mainWindowCenter, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowBgAlpha(1.0f);
    ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, ImVec4(0, 0, 0, 0.8f));
    if (ImGui::BeginPopupModal(defaultPopupName, nullptr,
                               ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::NewLine();
        ImGui::TextUnformatted("Current Brightness set as Default to Device!");
        ImGui::NewLine();
        ImGui::Separator();
        if (ImGui::Button("Ok", ImVec2(60, 0))) {
            sendDefaultBrightness(selectedDevice());
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    ImGui::PopStyleColor();
}

static void drawIndicators() {
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    ImVec2 origin = ImGui::GetWindowPos();

    ImGui::SetCursorPos(ImVec2(625, 140));
    ImGui::TextColored(captionColour, "PEDAL DISC");
    // A press that came and went since the last frame shows for this one frame.
    uint32_t presses = pedalDiscPressCount();
    int frame = ImGui::GetFrameCount();
    if (pedalDiscShown.frame != frame - 1) pedalDiscShown.presses = presses;  // older presses are not news
    bool pressed = pedalDiscPressed.load() || presses != pedalDiscShown.presses;
    pedalDiscShown = {presses, frame};
    ImU32 disc = pressed ? IM_COL32(97, 115, 184, 255) : IM_COL32(90, 90, 90, 255);
    drawList->AddCircleFilled(ImVec2(origin.x + 666, origin.y + 179), 12.0f, disc);

    ImGui::SetCursorPos(ImVec2(617, 205));
    ImGui::TextColored(captionColour, "Steering Axis Z");
    int value = axisBarValue(steeringAxis.load());
    ImGui::BeginDisabled();
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 6.0f);
    ImGui::SetCursorPos(ImVec2(588, 233));
    ImGui::SetNextItemWidth(156);
    ImGui::SliderInt("##Axis Z", &value, 0, 65535, "%d");
    ImGui::PopStyleVar();
    ImGui::EndDisabled();
}

void drawTestPage() {
    if (isCptModel) drawTiller(cptPictureTexture, cptBacklightTexture);
    else if (isFoModel) drawTiller(foPictureTexture, foBacklightTexture);

    drawBacklightSlider();
    if (deviceConnected.load() && frameLighting.connected) drawFsData();
    drawDefaultBrightness();
    drawIndicators();

    ImGui::SetCursorPos(ImVec2(616, 262));
    if (ImGui::Button("Recalibrate", ImVec2(100, 30))) sendRecalibration(selectedDevice());
}
