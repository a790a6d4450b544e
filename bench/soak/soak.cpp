// voka-soak: the real application for a long run (two hours by default) on the
// virtual USB bus and the stand-in simulator, on an Xvfb display of its own.
// Meanwhile the tiller's axis sweeps, the pedestal lighting moves up and
// down, the simulator drops the connection or goes away and comes back, the
// tiller is unplugged and plugged in again, and firmware updates run through
// the Firmware Update page. After each event the soak checks that the
// application still follows: the backlight reaches the lighting's level, the
// window shows the tiller and its moving axis, an update ends in "Firmware
// Updated" with the image in the tiller's flash. Every sample period it reads
// the process's resident memory, descriptors and threads from /proc.
//
// It fails (exit 1, with a line saying why) when the application stops
// following, ends, or when at the end its descriptors or threads differ from
// the baseline sample's, or its resident memory grew by more than 2 MB since.
// Usage errors exit 2. Options: voka-soak --help.
#include "bus_link.h"
#include "process_sample.h"
#include "screen.h"
#include "soak_options.h"

#include "testing/gui/app_process.h"
#include "testing/simserver/simserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

static constexpr long allowedGrowthKb = 2048;
static constexpr const char* nativeWindowName = "VOKA Zuroziz Adudiv";
static constexpr const char* defaultPipe = "\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect";
static constexpr const char* lightingVariable = "L:N_PED_LIGHTING_PEDESTAL";
static constexpr double fenixFullScale = 2.0;
// Backlight levels the lighting steps through, up and down.
static const int lightingLevels[] = {10, 30, 50, 70, 90, 100, 80, 60, 40, 20, 0};
static constexpr double followSeconds = 30;      // for a fade to reach its level
static constexpr double reconnectSeconds = 20;   // the monitor retries every 5 s
static constexpr double findTillerSeconds = 20;  // bus scans and the poller's start
static constexpr double updateSeconds = 90;      // switch, boot loader, download, return
static constexpr double simulatorAwaySeconds = 7;
static constexpr int firmwareImageBytes = 16 * 1024;
static constexpr const char* packageVersion = "1.3.0.0";  // newer than the tiller before and after an update

// Page buttons and page items, in window pixels.
static constexpr int pageButtonX = 115, testPageY = 148, firmwarePageY = 218;
static constexpr int selectFileX = 377, selectFileY = 273, updateFirmwareX = 658, updateFirmwareY = 273;

static std::atomic<bool> stopRequested{false};  // written by the signal handler
bool soakStopRequested() { return stopRequested.load(); }
static void onStopSignal(int) { stopRequested.store(true); }

// Everything the run started; main thread only.
struct Run {
    SoakOptions options;
    fs::path folder;
    int xvfbPid = -1;
    AppProcess app;
    unsigned long window = 0;
    SimServer* simulator = nullptr;
    int tillerSlot = -1;
    SteadyClock::time_point start;
    size_t nextLevel = 0;
    int lightingLevel = -1;       // the level the lighting asks for now
    int simulatorDrops = 0, replugs = 0, updates = 0, lightingSteps = 0, axisChecks = 0;
    double slowestFollow = 0;
    int narrowestAxisSweep = 10000;  // pixels the axis bar's grab crossed in the narrowest check     // seconds from a lighting change to the backlight's arrival
    std::optional<ProcessSample> baseline;
    double baselineAt = 0;
    std::string failure;
};

static double elapsed(const Run& run) { return std::chrono::duration<double>(SteadyClock::now() - run.start).count(); }

static void say(const Run& run, const std::string& text) {
    std::printf("%8s  %s\n", clockText(elapsed(run)).c_str(), text.c_str());
    std::fflush(stdout);
}

static bool fail(Run& run, const std::string& why) {
    // A check cut short by Ctrl-C or SIGTERM says nothing about the application.
    if (run.failure.empty()) run.failure = stopRequested.load() ? "interrupted" : why;
    return false;
}

static bool appAlive(Run& run) {
    if (run.app.pid <= 0) return false;
    int status = 0;
    if (waitpid(run.app.pid, &status, WNOHANG) != run.app.pid) return true;
    run.app.pid = -1;
    std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    std::string errors = readWholeFile(run.app.errorPath);
    if (errors.size() > 600) errors = "..." + errors.substr(errors.size() - 600);
    return fail(run, "the application ended (" + how + ")" + (errors.empty() ? "" : "; its error stream:\n" + errors));
}

// --- The X display ----------------------------------------------------------

static bool startXvfb(Run& run) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return fail(run, std::string("no pipe for Xvfb: ") + std::strerror(errno));
    std::string log = (run.folder / "xvfb.log").string();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the soak, whatever ends it
        close(pipeFds[0]);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) dup2(out, 1), dup2(out, 2);
        std::string fd = std::to_string(pipeFds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) return fail(run, std::string("cannot start Xvfb: ") + std::strerror(errno));
    run.xvfbPid = pid;
    std::string number;
    pollfd waiting{pipeFds[0], POLLIN, 0};
    char c;
    while (poll(&waiting, 1, 20000) == 1 && read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipeFds[0]);
    if (number.empty()) return fail(run, "Xvfb did not start: " + readWholeFile(log));
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    return true;
}

// --- The simulator -----------------------------------------------------------

static bool startSimulator(Run& run) {
    SimServerOptions options;
    options.listenIPv4 = false;
    options.pipeName = defaultPipe;
    std::string error;
    run.simulator = startSimServer(options, &error);
    if (!run.simulator) return fail(run, "the stand-in simulator did not start: " + error);
    setSimVariable(run.simulator, "L:FNX_FLT_LOADED", 1);
    setSimVariable(run.simulator, "L:A32NX_IS_READY", 0);
    if (run.lightingLevel >= 0) setSimVariable(run.simulator, lightingVariable, run.lightingLevel * fenixFullScale / 100);
    return true;
}

static size_t openedClients(Run& run) {
    size_t opened = 0;
    for (const SimClientRecord& client : simServerState(run.simulator).clients) opened += client.opened;
    return opened;
}

// --- The bus -----------------------------------------------------------------

static int tillerBacklight(Run& run) {
    std::string reply = askBus("backlight " + std::to_string(run.tillerSlot));
    return reply.empty() ? -2 : std::atoi(reply.c_str());
}

// --- Checks and events -------------------------------------------------------

// The lighting moves to its next level; the backlight must get there.
static bool lightingStep(Run& run) {
    int level = lightingLevels[run.nextLevel++ % std::size(lightingLevels)];
    if (level == run.lightingLevel) level = lightingLevels[run.nextLevel++ % std::size(lightingLevels)];
    run.lightingLevel = level;
    double value = level * fenixFullScale / 100;
    auto began = SteadyClock::now();
    setSimVariable(run.simulator, lightingVariable, value);
    int shown = -1;
    bool followed = within(followSeconds, [&] { return (shown = tillerBacklight(run)) == level; });
    if (!followed) {
        if (shown == -2) return fail(run, "the virtual bus inside the application no longer answers");
        char text[200];
        std::snprintf(text, sizeof text,
                      "the backlight did not follow the simulator: the pedestal lighting %.2f asks for %d, "
                      "the tiller still shows %d after %.0f s",
                      value, level, shown, followSeconds);
        return fail(run, text);
    }
    run.slowestFollow = std::max(run.slowestFollow, std::chrono::duration<double>(SteadyClock::now() - began).count());
    ++run.lightingSteps;
    return true;
}

static bool showTestPage(Run& run) {
    if (!clickInWindow(run.window, pageButtonX, testPageY)) return fail(run, "xdotool could not click the test page button");
    parkPointer(run.window);
    return true;
}

// Over one and a quarter sweeps the axis bar's grab must cross most of the bar.
static bool axisCheck(Run& run) {
    int lowest = 10000, highest = -1;
    within(5.0, [&] {
        int x = axisGrabX(captureWindow(run.window));
        if (x >= 0) lowest = std::min(lowest, x), highest = std::max(highest, x);
        return false;
    });
    if (stopRequested.load()) return false;
    if (highest < 0) return fail(run, "the test page shows no steering axis bar");
    if (highest - lowest < 60)
        return fail(run, "the steering axis no longer follows the tiller: the bar's grab stayed within x " +
                             std::to_string(lowest) + ".." + std::to_string(highest) +
                             " for 5 s while the axis sweeps end to end every 4 s");
    ++run.axisChecks;
    run.narrowestAxisSweep = std::min(run.narrowestAxisSweep, highest - lowest);
    return true;
}

static bool simulatorDrop(Run& run) {
    size_t before = openedClients(run);
    bool restart = run.simulatorDrops % 2 == 1;
    if (restart) {
        stopSimServer(run.simulator);
        run.simulator = nullptr;
        within(simulatorAwaySeconds, [] { return false; });
        if (stopRequested.load() || !startSimulator(run)) return false;
        before = 0;
    } else {
        dropSimClients(run.simulator);
    }
    if (!within(reconnectSeconds, [&] { return openedClients(run) > before; }))
        return fail(run, std::string("the application did not connect to the simulator again within ") +
                             std::to_string(int(reconnectSeconds)) + " s after " +
                             (restart ? "it was stopped and started" : "it dropped the connection"));
    ++run.simulatorDrops;
    say(run, restart ? "simulator stopped for 7 s and started again; reconnected" : "simulator dropped the connection; reconnected");
    return lightingStep(run);
}

static bool replug(Run& run) {
    std::string slot = std::to_string(run.tillerSlot);
    if (askBus("unplug " + slot) != "ok") return fail(run, "the virtual bus did not take the unplug");
    if (!within(10, [&] { return noTillerShown(run.window); }))
        return fail(run, "the window still shows the tiller 10 s after it was unplugged");
    within(2, [] { return false; });
    if (stopRequested.load()) return false;
    if (askBus("replug " + slot) != "ok") return fail(run, "the virtual bus did not take the replug");
    auto back = SteadyClock::now();
    if (!within(findTillerSeconds, [&] { return tillerShown(run.window); }))
        return fail(run, "the tiller was not found again within " + std::to_string(int(findTillerSeconds)) +
                             " s after it was plugged back in");
    double found = std::chrono::duration<double>(SteadyClock::now() - back).count();
    // The tiller comes back at its own level; the lighting has not changed,
    // and the backlight must be brought to it all the same.
    int level = -1;
    if (!within(followSeconds, [&] { return (level = tillerBacklight(run)) == run.lightingLevel; }))
        return fail(run, "the backlight did not return to the simulator's lighting after a replug: the lighting asks for " +
                             std::to_string(run.lightingLevel) + ", the tiller still shows " + std::to_string(level) +
                             " after " + std::to_string(int(followSeconds)) + " s");
    ++run.replugs;
    char text[160];
    std::snprintf(text, sizeof text, "tiller unplugged and plugged in again; found in %.1f s, backlight back at %d",
                  found, level);
    say(run, text);
    return axisCheck(run) && lightingStep(run);
}

static int countOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

static bool writePackage(Run& run, int number, std::string* image, std::string* package) {
    *image = std::string(firmwareImageBytes, '\0');
    for (int i = 0; i < firmwareImageBytes; ++i) (*image)[size_t(i)] = char((i * 37 + number * 101 + i / 251) & 0xFF);
    fs::path bin = run.folder / "image.bin", plain = run.folder / "plain.voka";
    *package = (run.folder / ("tiller-" + std::to_string(number) + ".voka")).string();
    std::ofstream(bin, std::ios::binary) << *image;
    std::string pack = VOKA_PACK_PATH;
    std::string versions = std::string("=") + packageVersion + ":" + bin.string();
    if (!runCommand(pack + " create " + plain.string() + " CPT" + versions + " FO" + versions + " >/dev/null") ||
        !runCommand(pack + " seal " + plain.string() + " " + *package + " >/dev/null"))
        return fail(run, "voka-pack could not make the package");
    return true;
}

static bool update(Run& run) {
    int number = run.updates + 1;
    std::string image, package;
    if (!writePackage(run, number, &image, &package)) return false;
    fs::path flash = run.folder / "flash.bin";
    fs::remove(flash);
    int successesBefore = countOf(readWholeFile(run.app.outputPath), "Upload From Buffer Returned: SUCCESS");
    unsigned long w = run.window;

    clickInWindow(w, pageButtonX, firmwarePageY);
    within(0.3, [] { return false; });
    clickInWindow(w, selectFileX, selectFileY);
    within(0.7, [] { return false; });
    typeInWindow(w, package);
    within(0.3, [] { return false; });
    pressKeyInWindow(w, "Return");
    // The file view shows the chosen name in blue at (428, 145).
    if (!within(5, [&] { return colourShare(captureWindow(w), 428, 145, 560, 160, accentBlue, 40) > 0.03; }))
        return fail(run, "update " + std::to_string(number) + ": the file dialog did not take the package after Return");
    within(2.5, [] { return false; });  // the version request is answered after two seconds
    parkPointer(w);
    clickInWindow(w, updateFirmwareX, updateFirmwareY);
    int x = 0, y = 0;
    if (!within(5, [&] { return findPopupButtons(captureWindow(w), 170, &x, &y); }))
        return fail(run, "update " + std::to_string(number) + ": no confirmation popup after \"Update Firmware\"");
    within(0.3, [] { return false; });  // placed and centred by now
    findPopupButtons(captureWindow(w), 170, &x, &y);
    clickInWindow(w, x + 85, y);  // "Agree and Update"
    parkPointer(w);
    // The switch holds the window's frames, so the confirmation stays on
    // screen for a while (with "Cancel" looking like a lone popup button):
    // the popup is looked for once the upload has said how it ended.
    auto began = SteadyClock::now();
    const char* ended = "Upload From Buffer Returned:";
    int endedBefore = countOf(readWholeFile(run.app.outputPath), ended);
    if (!within(updateSeconds, [&] { return countOf(readWholeFile(run.app.outputPath), ended) > endedBefore; }))
        return fail(run, "update " + std::to_string(number) + ": the upload did not end within " +
                             std::to_string(int(updateSeconds)) + " s after \"Agree and Update\"");
    if (!within(10, [&] { return findPopupButtons(captureWindow(w), 170, &x, &y); }))
        return fail(run, "update " + std::to_string(number) + ": no popup after the upload ended");
    double took = std::chrono::duration<double>(SteadyClock::now() - began).count();
    within(0.3, [] { return false; });  // the popup's first frames place it
    findPopupButtons(captureWindow(w), 170, &x, &y);
    int successes = countOf(readWholeFile(run.app.outputPath), "Upload From Buffer Returned: SUCCESS");
    if (successes != successesBefore + 1)
        return fail(run, "update " + std::to_string(number) + " did not end in \"Firmware Updated\" (the upload " +
                             "did not report success; see " + run.app.outputPath + ")");
    clickInWindow(w, x + 85, y);  // "Understood"
    parkPointer(w);
    // The instructions view again, with its blue warning at (262, 228).
    if (!within(5, [&] { return colourShare(captureWindow(w), 262, 230, 700, 242, accentBlue, 40) > 0.03; }))
        return fail(run, "update " + std::to_string(number) + ": \"Understood\" did not bring the instructions back");
    std::string written = readWholeFile(flash.string());
    if (written.size() < image.size() || written.compare(0, image.size(), image) != 0)
        return fail(run, "update " + std::to_string(number) + ": the tiller's flash does not hold the package's image");
    if (!showTestPage(run)) return false;
    if (!within(findTillerSeconds, [&] { return tillerShown(w); }))
        return fail(run, "update " + std::to_string(number) + ": the updated tiller was not found again");
    ++run.updates;
    char text[120];
    std::snprintf(text, sizeof text, "firmware update %d through the page: \"Firmware Updated\" after %.1f s", number, took);
    say(run, text);
    return axisCheck(run) && lightingStep(run);
}

// --- Samples -----------------------------------------------------------------

static bool sample(Run& run, const char* label) {
    // The bus inside the application records every command the tiller gets;
    // dropped before each sample, so that its record is not counted as the
    // application's memory.
    if (run.tillerSlot >= 0 && askBus("forget " + std::to_string(run.tillerSlot)) != "ok")
        return fail(run, "the virtual bus inside the application no longer answers");
    ProcessSample now = readSteadySample(run.app.pid, 5, 200);
    if (!now.ok) return appAlive(run) ? fail(run, "the application's /proc entry cannot be read") : false;
    char text[200];
    std::snprintf(text, sizeof text, "%-8s resident %.1f MB, %d descriptors, %d threads", label, now.residentKb / 1024.0,
                  now.descriptors, now.threads);
    say(run, text);
    if (!run.baseline && elapsed(run) >= run.options.baseline) {
        run.baseline = now;
        run.baselineAt = elapsed(run);
    }
    return true;
}

static bool verdict(Run& run, const ProcessSample& end) {
    if (!run.baseline) return fail(run, "no baseline sample was taken");
    const ProcessSample& base = *run.baseline;
    std::string at = " since the baseline at " + clockText(run.baselineAt);
    if (end.descriptors != base.descriptors)
        return fail(run, "open descriptors went from " + std::to_string(base.descriptors) + " to " +
                             std::to_string(end.descriptors) + at + " (" +
                             describeDifference(base.descriptorKinds, end.descriptorKinds) + ")");
    if (end.threads != base.threads)
        return fail(run, "threads went from " + std::to_string(base.threads) + " to " + std::to_string(end.threads) + at +
                             " (" + describeDifference(base.threadNames, end.threadNames) + ")");
    long growth = end.residentKb - base.residentKb;
    if (growth > allowedGrowthKb)
        return fail(run, "resident memory grew by " + std::to_string(growth) + " kB" + at + " (allowed: " +
                             std::to_string(allowedGrowthKb) + " kB)");
    return true;
}

// --- The run -----------------------------------------------------------------

static bool setUp(Run& run) {
    if (!startXvfb(run)) return false;
    fs::create_directories(run.folder / "config" / "VOKA-ZurozizAdudiv");
    fs::create_directories(run.folder / "runtime");
    fs::create_directories(run.folder / "home" / "Documents");
    // FS Data ticked, so that the backlight follows the simulator.
    std::ofstream(run.folder / "config" / "VOKA-ZurozizAdudiv" / "VOKA-ZurozizAdudiv.ini")
        << "[AppSettings][General]\nFSDataCheckbox=1\n";
    // The simulator's pipe lives under the run folder, out of other runs' way.
    setenv("XDG_RUNTIME_DIR", (run.folder / "runtime").c_str(), 1);
    if (!startSimulator(run)) return false;

    fs::path scenario = run.folder / "scenario.txt";
    std::ofstream(scenario) << "tiller cpt version=1.2.0.7 after=1.2.0.8 axis=sweep sweep_ms=4000 backlight=50 flash_dump="
                            << (run.folder / "flash.bin").string() << "\n";
    std::string error;
    if (!listenForBus((run.folder / "bus.sock").string(), &error)) return fail(run, error);

    std::vector<std::pair<std::string, std::string>> environment = {
        {"USBSIM_SCENARIO", scenario.string()},
        {"USBSIM_CONTROL", (run.folder / "bus.sock").string()},
        {"XDG_CONFIG_HOME", (run.folder / "config").string()},
        {"XDG_CONFIG_DIRS", (run.folder / "config").string()},
        {"HOME", (run.folder / "home").string()},
        {"WAYLAND_DISPLAY", ""},
        // A lock of this run's own, so that a copy the user runs does not stop it.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    keepXPlaneOnTheLoopback((run.folder / "config" / "VOKA-ZurozizAdudiv").string());
    run.app = startApp(VOKA_APP_PATH, run.folder.string(), environment);
    if (run.app.pid <= 0) return fail(run, "the application could not be started");
    // Only the drop-in libusb has the control link: its call proves the
    // application runs on the virtual bus and never on the machine's USB.
    if (!acceptBus(20)) {
        if (!appAlive(run)) return false;
        killApp(run.app);
        return fail(run, "the application did not load the virtual USB bus within 20 s");
    }
    // The bus loads its scenario on the application's first USB call.
    within(10, [&] {
        std::string slot = askBus("find");
        run.tillerSlot = slot.empty() ? -1 : std::atoi(slot.c_str());
        return run.tillerSlot >= 0;
    });
    if (run.tillerSlot < 0) return fail(run, "the virtual bus holds no tiller");
    if (!openProbeDisplay()) return fail(run, "cannot open the soak's X display");
    run.window = waitForWindow(nativeWindowName, 30);
    if (!run.window) return appAlive(run) ? fail(run, "the application's window did not appear within 30 s") : false;
    if (!within(findTillerSeconds, [&] { return tillerShown(run.window); }))
        return fail(run, "the window never showed the tiller");
    within(1, [] { return false; });
    saveWindowPng(run.window, (run.folder / "test-page.png").string());
    return true;
}

static void tearDown(Run& run) {
    if (run.window && run.app.pid > 0 && !run.failure.empty())
        saveWindowPng(run.window, (run.folder / "failure.png").string());
    if (run.app.pid > 0) {
        kill(run.app.pid, SIGTERM);
        if (waitForExit(run.app, 10) < 0) killApp(run.app);  // killed when it did not end
    }
    closeProbeDisplay();
    closeBusLink();
    if (run.simulator) stopSimServer(run.simulator);
    run.simulator = nullptr;
    if (run.xvfbPid > 0) {
        kill(run.xvfbPid, SIGTERM);
        waitpid(run.xvfbPid, nullptr, 0);
        run.xvfbPid = -1;
    }
}

struct Due {
    const char* name;
    SoakEvent timing;
    bool (*action)(Run&);
    double next;
};

static bool soak(Run& run) {
    const SoakOptions& o = run.options;
    Due events[] = {
        {"update", o.update, update, o.update.first},
        {"replug", o.replug, replug, o.replug.first},
        {"simulator", o.simulatorDrop, simulatorDrop, o.simulatorDrop.first},
        {"axis", o.axisCheck, axisCheck, o.axisCheck.first},
        {"lighting", o.lighting, lightingStep, o.lighting.first},
    };
    double nextSample = std::min(o.sampleEvery, o.baseline);
    if (!lightingStep(run) || !sample(run, "start")) return false;
    while (!stopRequested.load()) {
        if (!appAlive(run)) return false;
        double now = elapsed(run);
        if (now >= nextSample) {
            if (!sample(run, "sample")) return false;
            while (nextSample <= elapsed(run)) nextSample += o.sampleEvery;
            // The baseline is a sample of its own when it falls between two.
            if (!run.baseline && o.baseline < nextSample) nextSample = std::max(o.baseline, elapsed(run));
        }
        if (now >= o.duration) break;
        Due* due = nullptr;
        for (Due& event : events)
            if (event.next <= now && (!due || event.next < due->next)) due = &event;
        if (due) {
            if (!due->action(run)) {
                // An application that died is the news, whatever check noticed it first.
                std::string why = run.failure;
                run.failure.clear();
                if (appAlive(run)) run.failure = why;
                else if (!why.empty()) run.failure += "\n  (first seen as: " + why + ")";
                return false;
            }
            while (due->next <= elapsed(run)) due->next += due->timing.every;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (stopRequested.load()) return fail(run, "interrupted");
    // The end: quiet, with a finished fade, as at every sample.
    if (!lightingStep(run) || !appAlive(run)) return false;
    ProcessSample end = readSteadySample(run.app.pid, 5, 200);
    if (!end.ok) return appAlive(run) ? fail(run, "the application's /proc entry cannot be read") : false;
    char text[200];
    std::snprintf(text, sizeof text, "end      resident %.1f MB, %d descriptors, %d threads", end.residentKb / 1024.0,
                  end.descriptors, end.threads);
    say(run, text);
    if (!verdict(run, end)) return false;
    std::snprintf(text, sizeof text, "resident memory %+.0f kB, descriptors %+d, threads %+d since the baseline at %s",
                  double(end.residentKb - run.baseline->residentKb), end.descriptors - run.baseline->descriptors,
                  end.threads - run.baseline->threads, clockText(run.baselineAt).c_str());
    say(run, text);
    return true;
}

int main(int argc, char** argv) {
    Run run;
    std::string error;
    if (!parseSoakOptions(argc, argv, &run.options, &error)) {
        if (error == "help") {
            std::fputs(soakUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "voka-soak: %s\n%s", error.c_str(), soakUsage);
        return 2;
    }
    char folder[] = "/tmp/voka-soak-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("voka-soak: no run folder");
        return 1;
    }
    run.folder = folder;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (chdir(folder) != 0) std::perror("voka-soak: chdir");  // the file dialog starts in "."

    std::printf("voka-soak: %s, baseline at %s, run folder %s\n", clockText(run.options.duration).c_str(),
                clockText(run.options.baseline).c_str(), folder);
    run.start = SteadyClock::now();
    bool passed = setUp(run);
    if (passed) {
        std::printf("voka-soak: display %s, application pid %d\n", std::getenv("DISPLAY"), run.app.pid);
        run.start = SteadyClock::now();
        passed = soak(run);
    }
    tearDown(run);
    std::printf("voka-soak: %s of %s: %d lighting steps (slowest follow %.1f s), %d axis checks (narrowest sweep %d px), %d simulator drops, "
                "%d replugs, %d firmware updates\n",
                clockText(elapsed(run)).c_str(), clockText(run.options.duration).c_str(), run.lightingSteps,
                run.slowestFollow, run.axisChecks, run.axisChecks ? run.narrowestAxisSweep : 0, run.simulatorDrops, run.replugs, run.updates);
    if (!passed) {
        std::printf("voka-soak: FAILED: %s\nvoka-soak: logs, settings and a screenshot are kept in %s\n",
                    run.failure.empty() ? "unknown" : run.failure.c_str(), folder);
        return 1;
    }
    std::printf("voka-soak: PASSED\n");
    if (!run.options.keepFolder) fs::remove_all(run.folder);
    return 0;
}
