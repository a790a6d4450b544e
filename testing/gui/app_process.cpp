#include "testing/gui/app_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static int nextLogNumber = 0;

AppProcess startApp(const std::string& executable, const std::string& logFolder,
                    const std::vector<std::pair<std::string, std::string>>& environment) {
    AppProcess app;
    int number = nextLogNumber++;
    app.outputPath = logFolder + "/app-" + std::to_string(number) + ".out";
    app.errorPath = logFolder + "/app-" + std::to_string(number) + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        for (auto& [name, value] : environment) {
            if (value.empty()) unsetenv(name.c_str());
            else setenv(name.c_str(), value.c_str(), 1);
        }
        int out = open(app.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(app.errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    app.pid = pid;
    return app;
}

int waitForExit(AppProcess& app, double seconds) {
    if (app.pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(app.pid, &status, WNOHANG);
        if (done == app.pid) {
            app.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            killApp(app);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void killApp(AppProcess& app) {
    if (app.pid <= 0) return;
    kill(app.pid, SIGKILL);
    waitpid(app.pid, nullptr, 0);
    app.pid = -1;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
