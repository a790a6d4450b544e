#include "app/frame_presenter.h"

#include "platform/clock.h"

#include <imgui.h>

#include <cstdint>

static bool redrawRequested = true;
static uint64_t frameOnScreen = 0;
static SteadyTime lastSlot;

void requestRedraw() { redrawRequested = true; }

// FNV-1a over raw bytes: quick, and a change in any vertex, index or command shows.
static uint64_t mix(uint64_t hash, const void* bytes, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    return hash;
}

static uint64_t frameHash(const ImDrawData* data) {
    uint64_t hash = 14695981039346656037ull;
    hash = mix(hash, &data->DisplaySize, sizeof data->DisplaySize);
    hash = mix(hash, &data->FramebufferScale, sizeof data->FramebufferScale);
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        hash = mix(hash, list->VtxBuffer.Data, size_t(list->VtxBuffer.size_in_bytes()));
        hash = mix(hash, list->IdxBuffer.Data, size_t(list->IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            hash = mix(hash, &cmd.ClipRect, sizeof cmd.ClipRect);
            hash = mix(hash, &cmd.TextureId, sizeof cmd.TextureId);
            hash = mix(hash, &cmd.VtxOffset, sizeof cmd.VtxOffset);
            hash = mix(hash, &cmd.IdxOffset, sizeof cmd.IdxOffset);
            hash = mix(hash, &cmd.ElemCount, sizeof cmd.ElemCount);
        }
    }
    return hash;
}

// A callback draws something the hash cannot see.
static bool hasCallback(const ImDrawData* data) {
    for (int i = 0; i < data->CmdListsCount; ++i)
        for (const ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer)
            if (cmd.UserCallback) return true;
    return false;
}

bool frameNeedsDrawing(const ImDrawData* data) {
    uint64_t hash = frameHash(data);
    bool draw = redrawRequested || hash != frameOnScreen || hasCallback(data);
    redrawRequested = false;
    frameOnScreen = hash;
    return draw;
}

void waitForFrameSlot(std::chrono::nanoseconds period) {
    if (lastSlot != SteadyTime{}) clockSleepUntil(lastSlot + period);
    lastSlot = clockNow();
}
