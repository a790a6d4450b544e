#pragma once
// An X server of the test's own (Xvfb), on a free display number, that the
// test can take away from under a program.
#include <string>

struct OwnDisplay {
    int pid = -1;
    std::string name;  // ":N"; empty when it did not start
};

OwnDisplay startOwnDisplay();
// Ends the server and waits for it.
void endOwnDisplay(OwnDisplay& display);
