#include "testing/ui/ui_harness.h"

#include "app/resources.h"

#include <imgui.h>

#include <cstdint>

void startHeadlessUi() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 348);
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::StyleColorsDark();
    loadApplicationFont(io);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(1)));
    io.MousePos = ImVec2(-1, -1);
}

void stopHeadlessUi() { ImGui::DestroyContext(); }

void runUiFrame(const DrawFunction& draw) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    draw();
    ImGui::Render();
}

void runUiFrames(int count, const DrawFunction& draw) {
    for (int i = 0; i < count; ++i) runUiFrame(draw);
}

void moveMouseTo(float x, float y, const DrawFunction& draw) {
    ImGui::GetIO().MousePos = ImVec2(x, y);
    runUiFrame(draw);
}

void clickAt(float x, float y, const DrawFunction& draw) {
    ImGuiIO& io = ImGui::GetIO();
    moveMouseTo(x, y, draw);
    io.MouseDown[0] = true;
    runUiFrame(draw);
    io.MouseDown[0] = false;
    runUiFrame(draw);
}

void dragTo(float fromX, float fromY, float toX, float toY, int steps, const DrawFunction& draw) {
    ImGuiIO& io = ImGui::GetIO();
    moveMouseTo(fromX, fromY, draw);
    io.MouseDown[0] = true;
    runUiFrame(draw);
    for (int i = 1; i <= steps; ++i) {
        float t = float(i) / float(steps);
        io.MousePos = ImVec2(fromX + (toX - fromX) * t, fromY + (toY - fromY) * t);
        runUiFrame(draw);
    }
}

void releaseMouse(const DrawFunction& draw) {
    ImGui::GetIO().MouseDown[0] = false;
    runUiFrame(draw);
}

bool mouseHeld() { return ImGui::GetIO().MouseDown[0]; }
