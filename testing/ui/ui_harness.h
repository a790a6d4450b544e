#pragma once
// A Dear ImGui context with the application's font and no renderer, so tests
// can run frames of the real drawing code and click at window coordinates.
// Dear ImGui 1.86 has no input queue: a press and its release go in separate frames.
#include <functional>
#include <string>

using DrawFunction = std::function<void()>;

// Creates the context: 800 x 348 display, dark style, no settings file.
void startHeadlessUi();
void stopHeadlessUi();

void runUiFrame(const DrawFunction& draw);
void runUiFrames(int count, const DrawFunction& draw);
// Runs frames until `done` holds, then one more (the poller may have changed
// things after the last frame was drawn); false when `seconds` of real time pass first.
bool runUiFramesUntil(const std::function<bool()>& done, const DrawFunction& draw, double seconds = 5);

// Moves the mouse to (x, y) and runs one frame.
void moveMouseTo(float x, float y, const DrawFunction& draw);
// Hover, press and release at (x, y): three frames.
void clickAt(float x, float y, const DrawFunction& draw);
// Press at the start, move in `steps` frames to the end (still held), and
// leave the button held; call releaseMouse() to let go.
void dragTo(float fromX, float fromY, float toX, float toY, int steps, const DrawFunction& draw);
void releaseMouse(const DrawFunction& draw);
// Double click at (x, y), within the library's double-click time.
void doubleClickAt(float x, float y, const DrawFunction& draw);

// Keyboard. The keys are mapped as a platform backend maps them.
// Types UTF-8 text into the focused field: one frame.
void typeText(const char* text, const DrawFunction& draw);
// Press and release of one key (an ImGuiKey_ value): two frames.
void pressKey(int key, const DrawFunction& draw);


// What the last frame drew, read back from its draw data.
// A filled rectangle with exactly these corners and colour.
bool drewFilledRect(float x0, float y0, float x1, float y1, unsigned int colour);
// Any shape of this colour with a vertex within `radius` of (x, y).
bool drewColourNear(float x, float y, float radius, unsigned int colour);
// Any draw command that uses this texture.
bool drewTexture(unsigned int texture);
// The ASCII text drawn, glyph by glyph in draw order; spaces draw nothing, so
// they are not there.
std::string drawnTextWithoutSpaces();
// Whether the text was drawn in one run (its spaces ignored).
bool drewText(const std::string& text);
// Where the first run of the text was drawn, from the left edge of its first
// glyph to the right edge of its last (its spaces ignored); false when it was not.
bool drawnTextSpan(const std::string& text, float* left, float* right);
