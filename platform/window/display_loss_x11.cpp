#include "platform/window/display_loss.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

// GLFW's own (glfw3native.h declares it, but pulls in the XRandR headers).
extern "C" Display* glfwGetX11Display(void);

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Written by whichever thread finds the connection broken; only the UI
// thread talks to the X server, so in practice that is the UI thread.
static std::atomic<bool> lost{false};

// libX11 1.8 and later call an exit handler of the display's own after the
// I/O error handler, in place of exit(); when it returns, every later call on
// the broken connection fails quietly, and the loop ends at its next pass.
// Looked up at run time: an older libX11 lacks it. UI thread only.
using ExitHandler = void (*)(Display*, void*);
using SetExitHandler = void (*)(Display*, ExitHandler, void*);
static bool exitHandlerSet = false;
static bool jumpOnly = false;

// Older libX11: the handler must not return (Xlib would exit()), so it jumps
// back out of the loop, leaving the loop's frames as they were. UI thread only.
static std::jmp_buf lossJump;
static bool jumpArmed = false;
static std::thread::id loopThread;

static void onExitInsteadOfExit(Display*, void*) { lost.store(true); }

static int onConnectionBroken(Display*) {
    lost.store(true);
    if (exitHandlerSet) return 0;  // Xlib goes on to onExitInsteadOfExit, and then back
    if (jumpArmed && std::this_thread::get_id() == loopThread) {
        jumpArmed = false;
        std::longjmp(lossJump, 1);
    }
    // Outside the loop (start-up) there is nothing to save yet, and Xlib
    // would exit() under running threads once this returns: end at once.
    std::fputs("Lost the connection to the display: closing.\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

void takeDisplayLossJumpForTests() { jumpOnly = true; }

bool runWhileDisplayLasts(void (*loop)()) {
    XSetIOErrorHandler(onConnectionBroken);
    loopThread = std::this_thread::get_id();
    auto setExitHandler = jumpOnly ? nullptr : reinterpret_cast<SetExitHandler>(dlsym(RTLD_DEFAULT, "XSetIOErrorExitHandler"));
    Display* display = glfwGetX11Display();
    if (setExitHandler && display) {
        setExitHandler(display, onExitInsteadOfExit, nullptr);
        exitHandlerSet = true;
        loop();
        return !lost.load();
    }
    if (setjmp(lossJump) != 0) return false;
    jumpArmed = true;
    loop();
    jumpArmed = false;
    return !lost.load();
}

bool displayLost() { return lost.load(); }
