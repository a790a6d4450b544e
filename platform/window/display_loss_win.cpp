#include "platform/window/display_loss.h"

// A Windows desktop does not go away under its windows: the session ends
// with WM_CLOSE/WM_QUIT, which the frame loop already handles.
bool runWhileDisplayLasts(void (*loop)()) {
    loop();
    return true;
}

bool displayLost() { return false; }

void takeDisplayLossJumpForTests() {}
