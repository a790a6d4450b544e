#include "testing/ui/ui_harness.h"

#include "app/resources.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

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
    // Any non-zero id: nothing is rendered. Kept clear of the small ids tests give their pictures.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(0xF0F0)));
    io.MousePos = ImVec2(-1, -1);
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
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

bool runUiFramesUntil(const std::function<bool()>& done, const DrawFunction& draw, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        runUiFrame(draw);
        if (done()) {
            runUiFrame(draw);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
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

void doubleClickAt(float x, float y, const DrawFunction& draw) {
    ImGuiIO& io = ImGui::GetIO();
    moveMouseTo(x, y, draw);
    for (int i = 0; i < 2; ++i) {
        io.MouseDown[0] = true;
        runUiFrame(draw);
        io.MouseDown[0] = false;
        runUiFrame(draw);
    }
}

void typeText(const char* text, const DrawFunction& draw) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    runUiFrame(draw);
}

void pressKey(int key, const DrawFunction& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[key]] = true;
    runUiFrame(draw);
    io.KeysDown[io.KeyMap[key]] = false;
    runUiFrame(draw);
}

bool mouseHeld() { return ImGui::GetIO().MouseDown[0]; }

template <typename Visit>
static void forEachDrawList(Visit visit) {
    ImDrawData* data = ImGui::GetDrawData();
    if (!data) return;
    for (int i = 0; i < data->CmdListsCount; ++i) visit(*data->CmdLists[i]);
}

static bool near(ImVec2 a, float x, float y) { return std::fabs(a.x - x) < 0.01f && std::fabs(a.y - y) < 0.01f; }

bool drewFilledRect(float x0, float y0, float x1, float y1, unsigned int colour) {
    bool found = false;
    forEachDrawList([&](const ImDrawList& list) {
        const ImDrawVert* v = list.VtxBuffer.Data;
        for (int i = 0; i + 3 < list.VtxBuffer.Size && !found; ++i) {
            // A plain filled rectangle is four vertices clockwise from its top-left corner.
            found = v[i].col == colour && v[i + 1].col == colour && v[i + 2].col == colour && v[i + 3].col == colour &&
                    near(v[i].pos, x0, y0) && near(v[i + 1].pos, x1, y0) && near(v[i + 2].pos, x1, y1) &&
                    near(v[i + 3].pos, x0, y1);
        }
    });
    return found;
}

bool drewColourNear(float x, float y, float radius, unsigned int colour) {
    bool found = false;
    forEachDrawList([&](const ImDrawList& list) {
        for (const ImDrawVert& v : list.VtxBuffer) {
            float dx = v.pos.x - x, dy = v.pos.y - y;
            if (v.col == colour && dx * dx + dy * dy <= radius * radius) found = true;
        }
    });
    return found;
}

bool drewTexture(unsigned int texture) {
    bool found = false;
    forEachDrawList([&](const ImDrawList& list) {
        for (const ImDrawCmd& cmd : list.CmdBuffer)
            if (cmd.ElemCount > 0 && cmd.TextureId == reinterpret_cast<ImTextureID>(intptr_t(texture))) found = true;
    });
    return found;
}

namespace {
struct DrawnGlyph {
    char character;
    float left, right;
};
}  // namespace

// Each glyph is a quad whose first corner carries the glyph's own texture
// coordinates: map them back to the character.
static std::vector<DrawnGlyph> drawnGlyphs() {
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    std::vector<DrawnGlyph> glyphs;
    forEachDrawList([&](const ImDrawList& list) {
        for (int i = 0; i + 5 < list.IdxBuffer.Size; i += 6) {
            const ImDrawVert& corner = list.VtxBuffer[list.IdxBuffer[i]];
            for (const ImFontGlyph& glyph : font->Glyphs) {
                if (glyph.Visible && glyph.U0 == corner.uv.x && glyph.V0 == corner.uv.y && glyph.Codepoint < 0x80) {
                    DrawnGlyph drawn{char(glyph.Codepoint), corner.pos.x, corner.pos.x};
                    for (int k = 1; k < 6; ++k) {
                        float x = list.VtxBuffer[list.IdxBuffer[i + k]].pos.x;
                        drawn.left = std::min(drawn.left, x);
                        drawn.right = std::max(drawn.right, x);
                    }
                    glyphs.push_back(drawn);
                    break;
                }
            }
        }
    });
    return glyphs;
}

std::string drawnTextWithoutSpaces() {
    std::string text;
    for (const DrawnGlyph& glyph : drawnGlyphs()) text += glyph.character;
    return text;
}

bool drawnTextSpan(const std::string& text, float* left, float* right) {
    std::string wanted;
    for (char c : text)
        if (c != ' ') wanted += c;
    std::vector<DrawnGlyph> glyphs = drawnGlyphs();
    std::string drawn;
    for (const DrawnGlyph& glyph : glyphs) drawn += glyph.character;
    size_t at = drawn.find(wanted);
    if (wanted.empty() || at == std::string::npos) return false;
    *left = glyphs[at].left;
    *right = glyphs[at + wanted.size() - 1].right;
    return true;
}

bool drewText(const std::string& text) {
    std::string wanted;
    for (char c : text)
        if (c != ' ') wanted += c;
    return drawnTextWithoutSpaces().find(wanted) != std::string::npos;
}
