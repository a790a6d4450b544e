#include "platform/window/window_backend.h"

#include "platform/ui_wake.h"
#include "platform/window/display_loss.h"
#include "platform/window/input_modules.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Windows' own OpenGL header stops at version 1.1.
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

static GLFWwindow* window = nullptr;

// Until the window system is up, its errors are folded into one start-up line.
static bool windowSystemUp = false;
static std::string lastWindowSystemError;

static bool redrawRequested = true;

// The announcements of changed shown values when the last frame began.
static unsigned shownChangesAtFrame = 0;

// What the window system last reported, so that the loop's checks of every
// pass ask nothing of the X server: each question is a round trip that
// wakes the server and this thread.
static bool windowIconified = false;
static int windowWidthNow = 0, windowHeightNow = 0;

// Whether anything reached the window since the last frame began (input,
// focus, pointer, size, position, exposure), and whether something did the
// frame before; and when the last frame began, in GLFW's seconds.
static bool windowActivity = true;
static bool activityLastFrame = true;
static double lastFrameTime = 0;

// Where the window last was on the screen, for the settings written at exit,
// which may come after the window (or the display) is gone.
static bool positionKnown = false;
static int lastLeft = 0, lastTop = 0;

static void rememberPosition(int left, int top) {
    positionKnown = true;
    lastLeft = left;
    lastTop = top;
}

// Keys and characters wait here for the frames, in the order they came.
// Dear ImGui 1.86 reads each key's state once a frame, so a press and its
// release that come between two frames would cancel out: each frame takes at
// most one change per key. And a text field takes a frame's characters
// before its keys (Backspace, arrows, Enter): a character that came after a
// key press waits for the next frame, or typed "ab<BS><BS>c" would give "a".
struct InputEvent {
    bool isCharacter;
    unsigned int character;  // for a character
    int key, scancode, action, mods;  // for a key
};
static std::vector<InputEvent> inputEvents;

// Caption drag: where the press started, in window coordinates.
static bool dragging = false;
static double dragStartX = 0, dragStartY = 0;

static void reportGlfwError(int code, const char* description) {
    lastWindowSystemError = description ? description : "";
    if (!windowSystemUp) return;
    std::fprintf(stderr, "Window system error 0x%X: %s\n", code, lastWindowSystemError.c_str());
    std::fflush(stderr);
}

bool openNativeWindow(const char* title, int width, int height) {
    glfwSetErrorCallback(reportGlfwError);
    if (!glfwInit()) {
        std::fprintf(stderr, "No display available (%s): cannot open the application window.\n",
                     lastWindowSystemError.empty() ? "unknown reason" : lastWindowSystemError.c_str());
        std::fflush(stderr);
        return false;
    }
    windowSystemUp = true;
    setUiWakeFunction(glfwPostEmptyEvent);
    keepInputModulesLoaded();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
    window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "Cannot create the application window (OpenGL 3 is required).\n");
        std::fflush(stderr);
        closeNativeWindow();
        return false;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    return true;
}

void closeNativeWindow() {
    setUiWakeFunction(nullptr);
    if (displayLost()) {
        // Nothing may reach the X server now; the process ends soon anyway.
        window = nullptr;
        windowSystemUp = false;
        return;
    }
    if (window) glfwDestroyWindow(window);
    window = nullptr;
    glfwTerminate();
    windowSystemUp = false;
}

ScreenInfo primaryScreen() {
    ScreenInfo screen;
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (!monitor) return screen;
    if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
        screen.width = mode->width;
        screen.height = mode->height;
        screen.refreshRate = mode->refreshRate;
    }
    float x = 1.0f, y = 1.0f;
    glfwGetMonitorContentScale(monitor, &x, &y);
    if (x > 0.0f) screen.scale = x;
    return screen;
}

bool isCaptionPoint(int x, int y, int clientWidth) {
    if (y < 0 || y >= 24) return false;
    return x >= 40 && x <= clientWidth - 40;
}

static void onMouseButton(GLFWwindow* target, int button, int action, int mods) {
    windowActivity = true;
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_PRESS) {
        double x = 0, y = 0;
        int width = 0, height = 0;
        glfwGetCursorPos(target, &x, &y);
        glfwGetWindowSize(target, &width, &height);
        if (isCaptionPoint(int(x), int(y), width)) {
            dragging = true;
            dragStartX = x;
            dragStartY = y;
            return;  // a caption press never reaches the user interface
        }
    }
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_RELEASE && dragging) {
        dragging = false;
        return;
    }
    ImGui_ImplGlfw_MouseButtonCallback(target, button, action, mods);
}

static void onWindowRefresh(GLFWwindow*) {
    redrawRequested = true;
    windowActivity = true;
}

static void onWindowIconify(GLFWwindow*, int iconified) {
    windowIconified = iconified == GLFW_TRUE;
    windowActivity = true;
}

static void onWindowSize(GLFWwindow*, int width, int height) {
    windowWidthNow = width;
    windowHeightNow = height;
    windowActivity = true;
}

static void onWindowPos(GLFWwindow*, int left, int top) {
    rememberPosition(left, top);
    windowActivity = true;
}
// The rest only note that something happened; the backend, which chains to
// the ones it also handles, does the work.
static void onFramebufferSize(GLFWwindow*, int, int) { windowActivity = true; }
static void onCursorPos(GLFWwindow*, double, double) { windowActivity = true; }
static void onCursorEnter(GLFWwindow*, int) { windowActivity = true; }
static void onFocus(GLFWwindow*, int) { windowActivity = true; }
static void onScroll(GLFWwindow*, double, double) { windowActivity = true; }
// Installed in place of the backend's, which get the events at the frame.
static void onKey(GLFWwindow*, int key, int scancode, int action, int mods) {
    windowActivity = true;
    inputEvents.push_back({false, 0, key, scancode, action, mods});
}

static void onChar(GLFWwindow*, unsigned int character) {
    windowActivity = true;
    inputEvents.push_back({true, character, 0, 0, 0, 0});
}

// The events this frame can take, in order; the rest, from the first that
// must wait, stays for the next frames.
static void deliverInputEvents() {
    std::vector<int> changed;  // keys that changed state this frame
    bool keyPressed = false;   // a key acted this frame: characters now wait
    size_t taken = 0;
    for (; taken < inputEvents.size(); ++taken) {
        const InputEvent& event = inputEvents[taken];
        if (event.isCharacter) {
            if (keyPressed) break;
            ImGui_ImplGlfw_CharCallback(window, event.character);
            continue;
        }
        if (std::find(changed.begin(), changed.end(), event.key) != changed.end()) break;
        ImGui_ImplGlfw_KeyCallback(window, event.key, event.scancode, event.action, event.mods);
        if (event.action != GLFW_REPEAT) changed.push_back(event.key);
        if (event.action != GLFW_RELEASE) keyPressed = true;
    }
    inputEvents.erase(inputEvents.begin(), inputEvents.begin() + long(taken));
    if (!inputEvents.empty()) windowActivity = true;  // the next frame must come soon
}

void startUiBackends() {
    // Before the backend, which keeps these and calls them after its own.
    glfwSetCursorEnterCallback(window, onCursorEnter);
    glfwSetWindowFocusCallback(window, onFocus);
    glfwSetScrollCallback(window, onScroll);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    glfwSetKeyCallback(window, onKey);
    glfwSetCharCallback(window, onChar);
    // Installed after the backend's own callbacks, which it chains to.
    glfwSetMouseButtonCallback(window, onMouseButton);
    glfwSetWindowRefreshCallback(window, onWindowRefresh);
    glfwSetWindowIconifyCallback(window, onWindowIconify);
    glfwSetWindowSizeCallback(window, onWindowSize);
    glfwSetWindowPosCallback(window, onWindowPos);
    glfwSetFramebufferSizeCallback(window, onFramebufferSize);
    glfwSetCursorPosCallback(window, onCursorPos);
    glfwGetWindowSize(window, &windowWidthNow, &windowHeightNow);
    windowIconified = glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_TRUE;
    ImGui_ImplOpenGL3_Init("#version 130");
}

void stopUiBackends() {
    // Both would talk to the vanished display (the GL objects, the cursors).
    if (displayLost()) return;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
}

static void updateCaptionDrag() {
    if (!dragging) return;
    if (glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
        dragging = false;
        return;
    }
    double x = 0, y = 0;
    int left = 0, top = 0;
    glfwGetCursorPos(window, &x, &y);
    glfwGetWindowPos(window, &left, &top);
    int dx = int(x - dragStartX), dy = int(y - dragStartY);
    if (dx != 0 || dy != 0) {
        glfwSetWindowPos(window, left + dx, top + dy);
        rememberPosition(left + dx, top + dy);
    }
}

bool pollWindowEvents() {
    if (displayLost()) return false;  // the display went during the last pass
    glfwPollEvents();
    if (displayLost() || glfwWindowShouldClose(window)) return false;
    updateCaptionDrag();
    return true;
}

void waitForWindowEvents(std::chrono::milliseconds limit, bool wakeOnShownChange) {
    if (displayLost()) return;
    if (!wakeOnShownChange) {
        glfwWaitEventsTimeout(std::chrono::duration<double>(limit).count());
        return;
    }
    if (!beginUiWait(shownChangesAtFrame)) return;
    glfwWaitEventsTimeout(std::chrono::duration<double>(limit).count());
    endUiWait();
}

bool windowInputWaiting() { return !inputEvents.empty(); }

bool windowCharacterWaiting(unsigned int character) {
    for (const InputEvent& event : inputEvents)
        if (event.isCharacter && event.character == character) return true;
    return false;
}

bool nativeWindowMinimised() { return window && windowIconified; }

bool takeRedrawRequest() {
    bool requested = redrawRequested;
    redrawRequested = false;
    return requested;
}

void beginUiFrame() {
    shownChangesAtFrame = shownValueChanges();
    ImGui_ImplOpenGL3_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // The backend asks the X server for the window size, the framebuffer
    // size, the focus and the pointer: four round trips a frame. When nothing
    // reached the window since the last frame, and nothing the frame before
    // (a press and release within one poll show as a press for one frame),
    // all four are as they were. The buttons come from GLFW's own copy.
    bool askBackend = windowActivity || activityLastFrame || lastFrameTime == 0;
    activityLastFrame = windowActivity;
    windowActivity = false;
    if (askBackend) {
        ImGui_ImplGlfw_NewFrame();
    } else {
        for (int i = 0; i < IM_ARRAYSIZE(io.MouseDown); ++i)
            io.MouseDown[i] = glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_1 + i) == GLFW_PRESS;
    }
    // The library's clock runs on every frame, asked or not.
    double now = glfwGetTime();
    if (lastFrameTime > 0) io.DeltaTime = float(now - lastFrameTime > 1e-6 ? now - lastFrameTime : 1e-6);
    lastFrameTime = now;
    if (dragging) io.MouseDown[0] = false;
    // The display can go between the poll and here: the sizes GLFW then
    // reports are not sizes. An empty frame is drawn nowhere, and the next
    // poll ends the loop.
    if (displayLost() || io.DisplaySize.x < 0.0f || io.DisplaySize.y < 0.0f) io.DisplaySize = ImVec2(0.0f, 0.0f);
    deliverInputEvents();
}

void presentFrame(ImDrawData* data) {
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(data);
    glfwSwapBuffers(window);
}

void setNativeWindowPos(int x, int y) {
    if (!window) return;
    glfwSetWindowPos(window, x, y);
    rememberPosition(x, y);
}

void setNativeWindowSize(int width, int height) {
    if (!window) return;
    // Re-applying an unchanged size would only add round trips to the X
    // server. Until the server confirms a new size, it is asked again each pass.
    if (windowWidthNow != width || windowHeightNow != height) glfwSetWindowSize(window, width, height);
}

bool nativeWindowPosition(int* left, int* top) {
    if (window && !displayLost()) {
        int x = 0, y = 0;
        glfwGetWindowPos(window, &x, &y);
        rememberPosition(x, y);
    }
    if (!positionKnown) return false;
    *left = lastLeft;
    *top = lastTop;
    return true;
}

void showNativeWindow() {
    if (window) glfwShowWindow(window);
}

void raiseNativeWindow() {
    if (!window) return;
    if (nativeWindowMinimised()) glfwRestoreWindow(window);
    glfwShowWindow(window);
    glfwFocusWindow(window);
}

void setNativeWindowIcon(const unsigned char* rgba, int width, int height) {
    if (!window || !rgba) return;
    GLFWimage image{width, height, const_cast<unsigned char*>(rgba)};
    glfwSetWindowIcon(window, 1, &image);
}

unsigned int createTexture(const unsigned char* rgba, int width, int height) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (texture == 0) return 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &texture);
        return 0;
    }
    return texture;
}

void destroyTexture(unsigned int texture) {
    if (displayLost()) return;  // the context went with the display
    GLuint name = texture;
    if (name) glDeleteTextures(1, &name);
}
