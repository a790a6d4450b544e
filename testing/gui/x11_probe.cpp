#include "testing/gui/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb_image_write.h>

#include <chrono>
#include <cstdlib>
#include <thread>

static Display* display = nullptr;

bool openProbeDisplay() {
    if (!display) display = XOpenDisplay(nullptr);
    return display != nullptr;
}

void closeProbeDisplay() {
    if (display) XCloseDisplay(display);
    display = nullptr;
}

void screenSize(int* width, int* height) {
    *width = DisplayWidth(display, DefaultScreen(display));
    *height = DisplayHeight(display, DefaultScreen(display));
}

void syncDisplay() { XSync(display, False); }

static std::string windowName(Window window) {
    char* name = nullptr;
    std::string result;
    if (XFetchName(display, window, &name) && name) {
        result = name;
        XFree(name);
    }
    return result;
}

std::vector<unsigned long> findWindows(const std::string& name) {
    std::vector<unsigned long> found;
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i)
        if (windowName(children[i]) == name) found.push_back(children[i]);
    if (children) XFree(children);
    return found;
}

unsigned long waitForWindow(const std::string& name, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        for (unsigned long window : findWindows(name)) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
                return window;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

bool windowGeometry(unsigned long window, WindowGeometry* geometry) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return false;
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    *geometry = {x, y, attributes.width, attributes.height};
    return true;
}

int stackingPosition(unsigned long window) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    int position = -1;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return -1;
    for (unsigned int i = 0; i < count; ++i)
        if (children[i] == window) position = int(i);
    if (children) XFree(children);
    return position;
}

static Rgb pixelOf(XImage* image, int x, int y) {
    unsigned long value = XGetPixel(image, x, y);
    return {int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF)};
}

Rgb windowPixel(unsigned long window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    Rgb rgb = pixelOf(image, 0, 0);
    XDestroyImage(image);
    return rgb;
}

WindowShot captureWindow(unsigned long window) {
    WindowShot shot;
    WindowGeometry geometry;
    if (!windowGeometry(window, &geometry)) return shot;
    XImage* image = XGetImage(display, window, 0, 0, unsigned(geometry.width), unsigned(geometry.height), AllPlanes, ZPixmap);
    if (!image) return shot;
    shot.width = geometry.width;
    shot.height = geometry.height;
    shot.pixels.reserve(size_t(shot.width) * size_t(shot.height));
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) shot.pixels.push_back(pixelOf(image, x, y));
    XDestroyImage(image);
    return shot;
}

bool closeEnough(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

bool saveWindowPng(unsigned long window, const std::string& path) {
    WindowGeometry geometry;
    if (!windowGeometry(window, &geometry)) return false;
    XImage* image = XGetImage(display, window, 0, 0, unsigned(geometry.width), unsigned(geometry.height), AllPlanes, ZPixmap);
    if (!image) return false;
    std::vector<unsigned char> rgb(size_t(geometry.width) * size_t(geometry.height) * 3);
    for (int y = 0; y < geometry.height; ++y)
        for (int x = 0; x < geometry.width; ++x) {
            Rgb p = pixelOf(image, x, y);
            unsigned char* out = &rgb[(size_t(y) * size_t(geometry.width) + size_t(x)) * 3];
            out[0] = (unsigned char)p.r;
            out[1] = (unsigned char)p.g;
            out[2] = (unsigned char)p.b;
        }
    XDestroyImage(image);
    return stbi_write_png(path.c_str(), geometry.width, geometry.height, 3, rgb.data(), geometry.width * 3) != 0;
}

void requestClose(unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

unsigned long createCoverWindow(int x, int y, int width, int height) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
    Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height), 0,
                                  CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XStoreName(display, window, "cover");
    XMapRaised(display, window);
    XSync(display, False);
    return window;
}

void destroyCoverWindow(unsigned long window) {
    XDestroyWindow(display, window);
    XSync(display, False);
}
