#include "platform/open_url.h"

#include <sys/wait.h>
#include <unistd.h>

static void startBrowser(const char* url) {
    pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        // The middle process leaves at once, so the browser is never our zombie.
        if (fork() == 0) {
            execlp("xdg-open", "xdg-open", url, static_cast<char*>(nullptr));
            _exit(127);
        }
        _exit(0);
    }
    waitpid(child, nullptr, 0);
}

void (*openUrlHandler)(const char* url) = nullptr;

void openUrl(const char* url) {
    if (openUrlHandler) openUrlHandler(url);
    else startBrowser(url);
}
