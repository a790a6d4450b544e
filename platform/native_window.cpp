#include "platform/native_window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>

#include <cstdio>
#include <string>

GLFWwindow* nativeWindow = nullptr;

// Until the window system is up, its errors are folded into one start-up line.
static bool windowSystemUp = false;
static std::string lastWindowSystemError;

static void reportGlfwError(int code, const char* description) {
    lastWindowSystemError = description ? description : "";
    if (!windowSystemUp) return;
    std::fprintf(stderr, "Window system error 0x%X: %s\n", code, lastWindowSystemError.c_str());
    std::fflush(stderr);
}

bool initWindowSystem() {
    glfwSetErrorCallback(reportGlfwError);
    if (!glfwInit()) {
        std::fprintf(stderr, "No display available (%s): cannot open the application window.\n",
                     lastWindowSystemError.empty() ? "unknown reason" : lastWindowSystemError.c_str());
        std::fflush(stderr);
        return false;
    }
    windowSystemUp = true;
    return true;
}

void shutdownWindowSystem() {
    glfwTerminate();
    windowSystemUp = false;
}

void primaryScreenSize(int* width, int* height) {
    *width = 0;
    *height = 0;
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (mode) {
        *width = mode->width;
        *height = mode->height;
    }
}

float primaryMonitorScale() {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (!monitor) return 1.0f;
    float x = 1.0f, y = 1.0f;
    glfwGetMonitorContentScale(monitor, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

int primaryMonitorRefreshRate() {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    return mode ? mode->refreshRate : 0;
}

bool createNativeWindow(const char* title, int width, int height) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
    nativeWindow = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (!nativeWindow) return false;
    glfwMakeContextCurrent(nativeWindow);
    glfwSwapInterval(1);
    return true;
}

void destroyNativeWindow() {
    if (nativeWindow) glfwDestroyWindow(nativeWindow);
    nativeWindow = nullptr;
}

void setNativeWindowPos(int x, int y) {
    if (nativeWindow) glfwSetWindowPos(nativeWindow, x, y);
}

void setNativeWindowSize(int width, int height) {
    if (!nativeWindow) return;
    int w = 0, h = 0;
    glfwGetWindowSize(nativeWindow, &w, &h);
    // Re-applying an unchanged size would only add round trips to the X server.
    if (w != width || h != height) glfwSetWindowSize(nativeWindow, width, height);
}

void showNativeWindow() {
    if (nativeWindow) glfwShowWindow(nativeWindow);
}

bool nativeWindowMinimised() {
    return nativeWindow && glfwGetWindowAttrib(nativeWindow, GLFW_ICONIFIED);
}

void restoreAndRaiseNativeWindow() {
    if (!nativeWindow) return;
    if (nativeWindowMinimised()) glfwRestoreWindow(nativeWindow);
    glfwShowWindow(nativeWindow);
    glfwFocusWindow(nativeWindow);
}

bool nativeWindowPosition(int* left, int* top) {
    if (!nativeWindow) return false;
    glfwGetWindowPos(nativeWindow, left, top);
    return true;
}

void setNativeWindowIcon(const unsigned char* rgba, int width, int height) {
    if (!nativeWindow || !rgba) return;
    GLFWimage image{width, height, const_cast<unsigned char*>(rgba)};
    glfwSetWindowIcon(nativeWindow, 1, &image);
}

bool isCaptionPoint(int x, int y, int clientWidth) {
    if (y < 0 || y >= 24) return false;
    return x >= 40 && x <= clientWidth - 40;
}

// Caption drag: where the press started, in window coordinates.
static bool dragging = false;
static double dragStartX = 0, dragStartY = 0;

static void onMouseButton(GLFWwindow* window, int button, int action, int mods) {
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_PRESS) {
        double x = 0, y = 0;
        int width = 0, height = 0;
        glfwGetCursorPos(window, &x, &y);
        glfwGetWindowSize(window, &width, &height);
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
    ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
}

void installCaptionDrag() {
    if (nativeWindow) glfwSetMouseButtonCallback(nativeWindow, onMouseButton);
}

bool captionDragActive() { return dragging; }

void updateCaptionDrag() {
    if (!dragging || !nativeWindow) return;
    if (glfwGetMouseButton(nativeWindow, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
        dragging = false;
        return;
    }
    double x = 0, y = 0;
    int left = 0, top = 0;
    glfwGetCursorPos(nativeWindow, &x, &y);
    glfwGetWindowPos(nativeWindow, &left, &top);
    int dx = int(x - dragStartX), dy = int(y - dragStartY);
    if (dx != 0 || dy != 0) glfwSetWindowPos(nativeWindow, left + dx, top + dy);
}
