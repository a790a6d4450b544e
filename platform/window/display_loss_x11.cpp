#include "platform/window/display_loss.h"

#include <X11/Xlib.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Written by whichever thread finds the connection broken; only the UI
// thread talks to the X server, so in practice that is the UI thread.
static std::atomic<bool> lost{false};

// UI thread only: where the broken connection returns to, while armed.
static std::jmp_buf lossJump;
static bool jumpArmed = false;
static std::thread::id loopThread;

static int onConnectionBroken(Display*) {
    lost.store(true);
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

bool runWhileDisplayLasts(void (*loop)()) {
    XSetIOErrorHandler(onConnectionBroken);
    loopThread = std::this_thread::get_id();
    if (setjmp(lossJump) != 0) return false;
    jumpArmed = true;
    loop();
    jumpArmed = false;
    return !lost.load();
}

bool displayLost() { return lost.load(); }
