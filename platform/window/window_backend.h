#pragma once
// The application's one native window and everything that reaches the window
// system or the renderer: a borderless GLFW window with an OpenGL 3 context
// (standing in for the Win32 popup window and Direct3D) and Dear ImGui's GLFW
// and OpenGL 3 backends. The user interface draws with Dear ImGui and reaches
// the window only through these calls. UI thread only.
#include <chrono>

struct ImDrawData;

// Starts the window system and creates the window hidden, borderless, not
// resizable, with a current GL context that waits for vertical sync. False,
// after one line on the error stream, when there is no display or no OpenGL 3.
bool openNativeWindow(const char* title, int width, int height);
// Destroys the window and stops the window system.
void closeNativeWindow();

struct ScreenInfo {
    int width = 0;  // pixels; 0 x 0 when unknown
    int height = 0;
    float scale = 1.0f;   // content scale, 1.0 when unknown
    int refreshRate = 0;  // Hz, 0 when unknown
};
ScreenInfo primaryScreen();

// Dear ImGui's platform and renderer backends for the window; the library
// context must exist. Stop them before the context is destroyed.
void startUiBackends();
void stopUiBackends();

// Handles the window system's events and moves the window while its caption
// is dragged. False once the window has been asked to close.
bool pollWindowEvents();
bool nativeWindowMinimised();
// Sleeps until the window system has an event for the window (handling it
// as pollWindowEvents does) or `limit` passes. With wakeOnShownChange, also
// until another thread changes a value the window shows
// (platform/ui_wake.h); when one changed since the last frame began, it
// does not sleep at all.
void waitForWindowEvents(std::chrono::milliseconds limit, bool wakeOnShownChange = true);
// Input that came but has not reached the interface yet (keys and typed
// characters reach it frame by frame, in the order they came): the next
// frame must not wait.
bool windowInputWaiting();
// Whether the typed character has come and waits for a frame.
bool windowCharacterWaiting(unsigned int character);
// The window was exposed, resized or restored since the last call: its
// contents must be drawn again whatever the next frame holds.
bool takeRedrawRequest();

// The backends' part of a new frame; a press held on the caption strip
// belongs to the window and is hidden from the interface. Call before ImGui::NewFrame.
void beginUiFrame();
// Draws the frame into the window and shows it.
void presentFrame(ImDrawData* data);

void setNativeWindowPos(int x, int y);
void setNativeWindowSize(int width, int height);
// Left and top of the window on the screen; once the window (or the
// display) is gone, where it last was. False when it never had a place.
bool nativeWindowPosition(int* left, int* top);
void showNativeWindow();
// Restores the window if minimised and brings it to the front.
void raiseNativeWindow();
// Sets the window icon from RGBA pixels.
void setNativeWindowIcon(const unsigned char* rgba, int width, int height);

// Uploads RGBA pixels as a texture for Dear ImGui's images; 0 when it cannot.
unsigned int createTexture(const unsigned char* rgba, int width, int height);
void destroyTexture(unsigned int texture);

// The top strip drags the window like a caption, but its two ends stay
// clickable for the collapse arrow and the close button.
bool isCaptionPoint(int x, int y, int clientWidth);
