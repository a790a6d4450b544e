#pragma once
// What the application shell owns: the window title and geometry, the
// collapse and close state of the main window, and the embedded pictures.
// UI thread only: start-up writes the geometry and the pictures, the main
// window its collapse and close state.

extern const char* const windowTitle;

// Fixed window size in pixels (not scaled with the display).
constexpr int windowWidth = 800;
constexpr int windowHeight = 348;
constexpr int collapsedWindowHeight = 24;

extern int screenWidth, screenHeight;
extern int windowX, windowY;
extern bool windowCollapsed;
extern bool mainWindowOpen;

// An embedded picture uploaded as a texture of the window; 0 and 0 x 0 until loaded.
struct TextureSlot {
    unsigned int texture = 0;
    int width = 0;
    int height = 0;
};

extern TextureSlot logoTexture;
extern TextureSlot cptBacklightTexture;
extern TextureSlot cptPictureTexture;
extern TextureSlot foBacklightTexture;
extern TextureSlot foPictureTexture;

// One start-up coordinate of the window: the saved one, unless nothing was
// saved (-10000) or it lies more than one window size off the screen, in
// which case the centred one.
int startupWindowCoordinate(int saved, bool nothingSaved, int screenSize, int windowSize);
