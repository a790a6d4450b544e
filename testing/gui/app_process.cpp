#include "testing/gui/app_process.h"
#include "testing/process/virtual_bus_env.h"
#include "testing/usbsim/dropin_dir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static int nextLogNumber = 0;

AppProcess startApp(const std::string& executable, const std::string& logFolder,
                    const std::vector<std::pair<std::string, std::string>>& environment,
                    const std::vector<std::string>& arguments) {
    AppProcess app;
    int number = nextLogNumber++;
    app.outputPath = logFolder + "/app-" + std::to_string(number) + ".out";
    app.errorPath = logFolder + "/app-" + std::to_string(number) + ".err";
    // Every copy the tests start runs on the virtual bus, whatever the caller
    // asked: an empty one unless a scenario is named. It also gets a
    // single-instance lock of this test process's own, shared by the copies
    // one test starts, so a copy the user runs does not stand in its way.
    std::string scenario, trace;
    std::vector<std::string> extra;
    std::vector<std::string> removed;
    for (auto& [name, value] : environment) {
        if (name == "LD_LIBRARY_PATH" || name == "LD_PRELOAD") continue;  // the bus's own
        if (name == "USBSIM_SCENARIO") scenario = value;
        else if (name == "USBSIM_TRACE") trace = value;
        else if (value.empty()) removed.push_back(name);
        else extra.push_back(name + "=" + value);
    }
    std::vector<std::string> entries = virtualBusEnvironment(scenario, trace, extra);
    for (const std::string& name : removed)
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&name](const std::string& e) { return e.rfind(name + "=", 0) == 0; }),
                      entries.end());
    std::vector<char*> envp = environmentPointers(entries);
    std::vector<std::string> line = {"/bin/sh", VOKA_START_APP, "--lock", "voka-test-" + std::to_string(getpid()),
                                     "--bus", USBSIM_DROPIN_DIR, executable};
    line.insert(line.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : line) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test that started it
        int out = open(app.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(app.errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Nothing else of the test goes with it: a stand-in's socket held by
        // the program would keep its port after the stand-in closed it.
        closefrom(3);
        // The script becomes the program: the process id stays the one returned here.
        execve(argv[0], argv.data(), envp.data());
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

void keepXPlaneOnTheLoopback(const std::string& settingsFolder) {
    std::string path = settingsFolder + "/X-Plane.ini";
    if (access(path.c_str(), F_OK) == 0) return;
    mkdir(settingsFolder.c_str(), 0700);
    // Port 9 (discard): no stand-in listens there.
    std::ofstream(path) << "[X-Plane]\nHost=127.0.0.1\nPort=9\n";
}
