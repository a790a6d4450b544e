#include "app/frame_presenter.h"

#include "platform/clock.h"

#include <imgui.h>

#include <cstring>
#include <vector>

static bool redrawRequested = true;
static SteadyTime lastSlot;

// The bytes of the frame on screen and of the one being compared with it.
// Copying them and comparing with memcmp costs a few microseconds a frame; a
// byte-at-a-time hash over the same vertices cost ten times as much.
static std::vector<unsigned char> frameOnScreen;
static std::vector<unsigned char> frameBytes;

void requestRedraw() { redrawRequested = true; }

static void append(std::vector<unsigned char>& bytes, const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + size);
}

// Everything that decides the pixels: a change in any vertex, index or command shows.
static void collectFrame(const ImDrawData* data, std::vector<unsigned char>& bytes) {
    bytes.clear();
    append(bytes, &data->DisplaySize, sizeof data->DisplaySize);
    append(bytes, &data->FramebufferScale, sizeof data->FramebufferScale);
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        int sizes[3] = {list->VtxBuffer.Size, list->IdxBuffer.Size, list->CmdBuffer.Size};
        append(bytes, sizes, sizeof sizes);
        append(bytes, list->VtxBuffer.Data, size_t(list->VtxBuffer.size_in_bytes()));
        append(bytes, list->IdxBuffer.Data, size_t(list->IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            append(bytes, &cmd.ClipRect, sizeof cmd.ClipRect);
            append(bytes, &cmd.TextureId, sizeof cmd.TextureId);
            append(bytes, &cmd.VtxOffset, sizeof cmd.VtxOffset);
            append(bytes, &cmd.IdxOffset, sizeof cmd.IdxOffset);
            append(bytes, &cmd.ElemCount, sizeof cmd.ElemCount);
        }
    }
}

// A callback draws something the hash cannot see.
static bool hasCallback(const ImDrawData* data) {
    for (int i = 0; i < data->CmdListsCount; ++i)
        for (const ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer)
            if (cmd.UserCallback) return true;
    return false;
}

bool frameNeedsDrawing(const ImDrawData* data) {
    collectFrame(data, frameBytes);
    bool same = frameBytes.size() == frameOnScreen.size() &&
                std::memcmp(frameBytes.data(), frameOnScreen.data(), frameBytes.size()) == 0;
    bool draw = redrawRequested || !same || hasCallback(data);
    redrawRequested = false;
    frameOnScreen.swap(frameBytes);
    return draw;
}

void waitForFrameSlot(std::chrono::nanoseconds period, std::chrono::nanoseconds leastWait) {
    SteadyTime wakeUp = clockNow() + leastWait;
    if (lastSlot != SteadyTime{} && lastSlot + period > wakeUp) wakeUp = lastSlot + period;
    clockSleepUntil(wakeUp);
    lastSlot = clockNow();
}
