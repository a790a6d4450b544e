#include "testing/gui/own_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

OwnDisplay startOwnDisplay() {
    OwnDisplay display;
    int fds[2];
    if (pipe(fds) != 0) return display;
    std::string fd = std::to_string(fds[1]);
    pid_t pid = fork();
    if (pid == 0) {
        // Gone with the process that started it, even one that ends without endOwnDisplay.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        int quiet = open("/dev/null", O_WRONLY);  // it reports each display number it finds taken
        if (quiet >= 0) dup2(quiet, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    display.pid = pid;
    // Xvfb writes the number it took once it accepts connections; EOF, or
    // nothing within 20 s, means it failed.
    std::string number;
    char c = 0;
    pollfd waiting{fds[0], POLLIN, 0};
    while (poll(&waiting, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display.name = ":" + number;
    return display;
}

void endOwnDisplay(OwnDisplay& display) {
    if (display.pid <= 0) return;
    kill(display.pid, SIGTERM);
    waitpid(display.pid, nullptr, 0);
    display.pid = -1;
}

