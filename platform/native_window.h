#pragma once
// The application's one native window: a borderless GLFW window with an
// OpenGL 3 context, standing in for the Win32 popup window and Direct3D.
struct GLFWwindow;

extern GLFWwindow* nativeWindow;

// Starts the window system; false (after one line on the error stream) when there is no display.
bool initWindowSystem();
void shutdownWindowSystem();

// Primary screen size in pixels and its content scale (1.0 when unknown).
void primaryScreenSize(int* width, int* height);
float primaryMonitorScale();
// The primary monitor's refresh rate, 0 when unknown.
int primaryMonitorRefreshRate();

// Creates the window hidden, borderless, not resizable, with a current GL context and swap interval 1.
bool createNativeWindow(const char* title, int width, int height);
void destroyNativeWindow();

void setNativeWindowPos(int x, int y);
void setNativeWindowSize(int width, int height);
void showNativeWindow();
bool nativeWindowMinimised();
// Restores the window if minimised and brings it to the front.
void restoreAndRaiseNativeWindow();
// Left and top of the window on the screen; false when there is no window.
bool nativeWindowPosition(int* left, int* top);
// Sets the window icon from RGBA pixels.
void setNativeWindowIcon(const unsigned char* rgba, int width, int height);

// The top strip drags the window like a caption, but its two ends stay
// clickable for the collapse arrow and the close button.
bool isCaptionPoint(int x, int y, int clientWidth);

// Hooks the caption drag into the window's mouse input; call after the
// Dear ImGui GLFW backend has installed its callbacks.
void installCaptionDrag();
// True while a press that started on the caption is held: the press belongs
// to the window, not to the user interface.
bool captionDragActive();
// Moves the window with the cursor while a caption drag is active.
void updateCaptionDrag();
