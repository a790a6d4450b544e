#pragma once
// The "Test Axes & Buttons" page: the tiller picture lit to its backlight
// level, the backlight slider, FS Data, the pedal-disc button, the steering
// axis and recalibration.
#include <cstdint>

// Last level the slider sent, -1 before the first. UI thread.
extern int32_t lastSliderBrightness;

// The pedal-disc presses (device/device_state.h) the page has shown, and the
// frame it last drew the disc on. UI thread.
struct PedalDiscShown {
    uint32_t presses = 0;
    int frame = -1;
};
extern PedalDiscShown pedalDiscShown;

void drawTestPage();

// The bar shows the raw axis read as a signed number, moved into 0..65535,
// so that a centred axis sits in the middle.
int axisBarValue(uint16_t rawAxis);
