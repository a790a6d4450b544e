#include "gui_fixture.h"

#include "testing/network/unanswered_host.h"

#include <imgui.h>
#include <X11/Xlib.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <thread>

namespace {

using Shell = RealApp;

TEST_F(Shell, OpensCentredPrintsItsTitleAndSavesItsPlaceOnClose) {
    unsigned long window = startAndFindWindow();
    ASSERT_NE(window, 0ul);
    WindowGeometry geometry;
    ASSERT_TRUE(windowGeometry(window, &geometry));
    EXPECT_EQ(geometry.width, 800);
    EXPECT_EQ(geometry.height, 348);
    EXPECT_EQ(geometry.x, (screenW - 800) / 2);
    EXPECT_EQ(geometry.y, (screenH - 348) / 2);

    EXPECT_EQ(closeAndWait(window), 0);
    // The lighting monitor, started just before, may log its failed attempts
    // to reach the simulator, and its asking X-Plane, anywhere among these lines.
    std::istringstream output(readWholeFile(app.outputPath));
    std::string shellLines;
    for (std::string line; std::getline(output, line);)
        if (line.rfind("Failed to connect to SimConnect.", 0) != 0 && line.rfind("SimConnect connection failed,", 0) != 0 &&
            line.find("X-Plane") == std::string::npos)
            shellLines += line + "\n";
    EXPECT_EQ(shellLines, std::string("VOKA Zuroziz Adudiv - 0.3.0 BETA\nImGui version: ") + ImGui::GetVersion() + "\n");

    std::string settings = readWholeFile(settingsFile());
    std::string expectedTail = "[UserData][MainAppWindow]\nPos=" + std::to_string((screenW - 800) / 2) + "," +
                               std::to_string((screenH - 348) / 2) + "\n\n[AppSettings][General]\nFSDataCheckbox=0\n";
    ASSERT_GE(settings.size(), expectedTail.size()) << settings;
    EXPECT_EQ(settings.substr(settings.size() - expectedTail.size()), expectedTail) << settings;
}

TEST_F(Shell, ReopensWhereItWasLeftUnlessThatIsFarOffScreen) {
    struct {
        const char* pos;
        int x, y;
    } cases[] = {
        {"100,200", 100, 200},
        {"-800,-348", -800, -348},
        {"-801,200", (screenW - 800) / 2, 200},
        {"-10000,40", (screenW - 800) / 2, (screenH - 348) / 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.pos);
        writeSettings(std::string("[UserData][MainAppWindow]\nPos=") + c.pos + "\n\n");
        unsigned long window = startAndFindWindow();
        ASSERT_NE(window, 0ul);
        WindowGeometry geometry;
        ASSERT_TRUE(windowGeometry(window, &geometry));
        EXPECT_EQ(geometry.x, c.x);
        EXPECT_EQ(geometry.y, c.y);
        EXPECT_EQ(closeAndWait(window), 0);
    }
}

TEST_F(Shell, SecondCopyRaisesTheFirstAndLeaves) {
    unsigned long window = startAndFindWindow();
    ASSERT_NE(window, 0ul);
    WindowGeometry geometry;
    ASSERT_TRUE(windowGeometry(window, &geometry));
    unsigned long cover = createCoverWindow(geometry.x, geometry.y, geometry.width, geometry.height);
    ASSERT_GT(stackingPosition(cover), stackingPosition(window));

    AppProcess second = start();
    EXPECT_EQ(waitForExit(second, 20.0), 0);
    EXPECT_EQ(readWholeFile(second.outputPath), "") << "the second copy starts nothing";
    EXPECT_EQ(findWindows(nativeWindowName).size(), 1u);

    bool raised = false;
    for (int i = 0; i < 200 && !raised; ++i) {
        syncDisplay();
        raised = stackingPosition(window) > stackingPosition(cover);
        if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(raised) << "the first copy did not come to the front";
    destroyCoverWindow(cover);
    EXPECT_EQ(closeAndWait(window), 0);
}

// Ctrl+C, a polite kill and the hang-up of a logout each end it as its
// close button does: status 0, its place saved.
TEST_F(Shell, StopSignalsEndItAsClosingTheWindowDoes) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        std::filesystem::remove(settingsFile());
        unsigned long window = startAndFindWindow();
        ASSERT_NE(window, 0ul);
        // The window is placed before the loop starts; the signal then ends the loop.
        ASSERT_EQ(kill(app.pid, signal), 0);
        EXPECT_EQ(waitForExit(app, 20.0), 0);
        EXPECT_EQ(readWholeFile(app.errorPath), "");
        std::string settings = readWholeFile(settingsFile());
        EXPECT_NE(settings.find("[UserData][MainAppWindow]\nPos=" + std::to_string((screenW - 800) / 2) + "," +
                                std::to_string((screenH - 348) / 2) + "\n"),
                  std::string::npos)
            << settings;
    }
}

TEST_F(Shell, WithoutADisplaySaysSoAndExitsWithOne) {
    app = start({{"DISPLAY", ""}});
    EXPECT_EQ(waitForExit(app, 20.0), 1);
    std::string errors = readWholeFile(app.errorPath);
    EXPECT_EQ(errors.rfind("No display available", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << "one line: " << errors;
    EXPECT_EQ(readWholeFile(app.outputPath), "");
}

}  // namespace

namespace {

// Presses at window point (x, y), drags by (dx, dy) and lets go, with pauses
// so the application sees each step.
void dragWindow(unsigned long window, int x, int y, int dx, int dy) {
    WindowGeometry at;
    windowGeometry(window, &at);
    int sx = at.x + x, sy = at.y + y;
    std::string command = "xdotool mousemove " + std::to_string(sx) + " " + std::to_string(sy) +
                          " sleep 0.2 mousedown 1 sleep 0.2 mousemove " + std::to_string(sx + dx / 2) + " " +
                          std::to_string(sy + dy / 2) + " sleep 0.2 mousemove " + std::to_string(sx + dx) + " " +
                          std::to_string(sy + dy) + " sleep 0.2 mouseup 1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Waits up to ten seconds for the window's top-left corner to be at (x, y).
::testing::AssertionResult windowReaches(unsigned long window, int x, int y) {
    WindowGeometry at;
    for (int i = 0; i < 500; ++i) {
        syncDisplay();
        if (windowGeometry(window, &at) && at.x == x && at.y == y) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "the window is at " << at.x << "," << at.y << ", not " << x << "," << y;
}

TEST_F(Shell, TheTopStripDragsTheWindowButNotItsEnds) {
    unsigned long window = startAndFindWindow();
    ASSERT_NE(window, 0ul);
    WindowGeometry start;
    ASSERT_TRUE(windowGeometry(window, &start));

    dragWindow(window, 400, 10, 100, 50);
    int x = start.x + 100, y = start.y + 50;
    ASSERT_TRUE(windowReaches(window, x, y));

    // The ends of the strip hold the collapse arrow and the close button; below it is the interface.
    for (auto [pressX, pressY] : {std::pair{20, 10}, std::pair{400, 60}}) {
        SCOPED_TRACE(std::to_string(pressX) + "," + std::to_string(pressY));
        dragWindow(window, pressX, pressY, 100, 50);
        // A drag of the strip after it ends where it should only if the one
        // before moved nothing: the window takes its events in order.
        dragWindow(window, 400, 10, -30, 20);
        x -= 30;
        y += 20;
        ASSERT_TRUE(windowReaches(window, x, y));
    }
    EXPECT_EQ(closeAndWait(window), 0);
}

// Waits up to two seconds for the window to reach `height`.
bool heightBecomes(unsigned long window, int height) {
    WindowGeometry at;
    for (int i = 0; i < 100; ++i) {
        syncDisplay();
        if (windowGeometry(window, &at) && at.height == height) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(Shell, CollapsingShrinksTheWindowToItsTitleBarAndExpandingRestoresIt) {
    unsigned long window = startAndFindWindow();
    ASSERT_NE(window, 0ul);
    std::string click = "xdotool mousemove --window " + std::to_string(window) + " 12 11 sleep 0.2 click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    EXPECT_TRUE(heightBecomes(window, 24));
    ASSERT_EQ(std::system(click.c_str()), 0);
    EXPECT_TRUE(heightBecomes(window, 348));
    EXPECT_EQ(closeAndWait(window), 0);
}

// Sizes set on the window from outside, as a window manager would, and the
// sizes it then had, in the order the X server reports them.
class SizeWatch {
public:
    explicit SizeWatch(unsigned long window) : display(XOpenDisplay(nullptr)), window(window) {
        if (display) XSelectInput(display, window, StructureNotifyMask);
    }
    ~SizeWatch() {
        if (display) XCloseDisplay(display);
    }
    void resize(int width, int height) {
        XResizeWindow(display, window, unsigned(width), unsigned(height));
        XFlush(display);
    }
    // Waits up to ten seconds for the window to report this size.
    bool reaches(int width, int height) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == ConfigureNotify && event.xconfigure.width == width && event.xconfigure.height == height)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    Display* display;
    unsigned long window;
};

TEST_F(Shell, ASizeSetFromOutsideIsPutBack) {
    unsigned long window = startAndFindWindow();
    ASSERT_NE(window, 0ul);
    SizeWatch watch(window);
    ASSERT_NE(watch.display, nullptr);
    watch.resize(600, 200);
    ASSERT_TRUE(watch.reaches(600, 200)) << "the resize did not happen";
    EXPECT_TRUE(watch.reaches(800, 348)) << "the size was not put back";
    EXPECT_EQ(closeAndWait(window), 0);
}

}  // namespace

namespace {

bool waitUntil(const std::function<bool()>& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The simulator PC that SimConnect.cfg names never answers: the lighting
// monitor waits in its connect, which the system would give up only after
// about two minutes. Closing the window ends the program at once all the same.
TEST_F(Shell, ClosesWhileTheSimulatorNeverAnswers) {
    UnansweredHost simulatorPc;
    ASSERT_TRUE(simulatorPc.start()) << std::strerror(errno);
    std::filesystem::path home = folder / "home";
    std::filesystem::create_directories(home / "Documents");
    std::ofstream(home / "Documents" / "SimConnect.cfg")
        << "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" << simulatorPc.port << "\n";
    OwnRuntimeFolder runtime;
    ASSERT_TRUE(runtime.enter());
    unsigned long window = startAndFindWindow({{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.path}});
    ASSERT_NE(window, 0ul);
    ASSERT_TRUE(waitUntil([&] { return connectsWaitingFor(simulatorPc.port) == 1; }, 20.0))
        << "the program did not try the simulator PC";

    auto closing = std::chrono::steady_clock::now();
    requestClose(window);
    int code = waitForExit(app, 20.0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing);
    runtime.leave();
    EXPECT_EQ(code, 0) << readWholeFile(app.errorPath);
    EXPECT_EQ(readWholeFile(app.errorPath), "");
    EXPECT_NE(readWholeFile(settingsFile()).find("[UserData][MainAppWindow]\nPos="), std::string::npos);
    RecordProperty("close_to_exit_ms", int(took.count()));
    std::printf("closed %lld ms after the close request, the connect still unanswered\n",
                static_cast<long long>(took.count()));
}

// A crash leaves its line on the error stream and in the log beside the
// settings; the next start says so once.
TEST_F(Shell, ACrashLeavesATraceThatTheNextStartTellsOfOnce) {
    unsigned long window = startAndFindWindow();
    ASSERT_NE(window, 0ul);
    ASSERT_EQ(kill(app.pid, SIGSEGV), 0);
    int status = 0;
    ASSERT_EQ(waitpid(app.pid, &status, 0), app.pid);
    app.pid = -1;
    // Then the crash goes on as it would have: the signal ends the process,
    // or under a sanitizer its handler reports it and exits.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
        << status;
    std::string errors = readWholeFile(app.errorPath);
    std::string said = errors.substr(0, errors.find('\n') + 1);
    EXPECT_EQ(said.rfind("Crashed: signal 11 (SIGSEGV) at ", 0), 0u) << errors;
    std::string log = (folder / "VOKA-ZurozizAdudiv" / "VOKA-ZurozizAdudiv.log").string();
    EXPECT_EQ(readWholeFile(log), said);

    for (const char* expected : {"The last run ended in a crash; its trace is in ", ""}) {
        window = startAndFindWindow();
        ASSERT_NE(window, 0ul);
        EXPECT_EQ(closeAndWait(window), 0);
        std::string told = readWholeFile(app.errorPath);
        if (*expected)
            EXPECT_EQ(told, expected + log + ".\n");
        else
            EXPECT_EQ(told, "") << "told a second time";
    }
}

TEST_F(Shell, VersionAndHelpNameTheFilesAndOpenNoWindow) {
    std::string settings = (folder / "VOKA-ZurozizAdudiv").string();
    for (const char* option : {"--version", "--help"}) {
        SCOPED_TRACE(option);
        app = start({}, {option});
        EXPECT_EQ(waitForExit(app, 20.0), 0);
        std::string text = readWholeFile(app.outputPath);
        EXPECT_NE(text.find("settings           " + settings + "/VOKA-ZurozizAdudiv.ini\n"), std::string::npos) << text;
        EXPECT_NE(text.find("aircraft profiles  " + settings + "/Aircraft.ini\n"), std::string::npos) << text;
        EXPECT_NE(text.find("X-Plane's address  " + settings + "/X-Plane.ini\n"), std::string::npos) << text;
        EXPECT_NE(text.find("update record      " + settings + "/VOKA-ZurozizAdudiv-update.ini\n"), std::string::npos);
        EXPECT_NE(text.find("crash log          " + settings + "/VOKA-ZurozizAdudiv.log\n"), std::string::npos);
        EXPECT_EQ(readWholeFile(app.errorPath), "");
    }
    EXPECT_EQ(readWholeFile(app.outputPath).rfind("Usage: ", 0), 0u);
    app = start({}, {"--version"});
    EXPECT_EQ(waitForExit(app, 20.0), 0);
    EXPECT_EQ(readWholeFile(app.outputPath).rfind("VOKA Zuroziz Adudiv - 0.3.0 BETA\nBuild: version 0.3.0, commit ", 0), 0u);
    app = start({}, {"--frobnicate"});
    EXPECT_EQ(waitForExit(app, 20.0), 2);
    EXPECT_NE(readWholeFile(app.errorPath).find("unknown option \"--frobnicate\""), std::string::npos);
    EXPECT_TRUE(findWindows(nativeWindowName).empty());
    EXPECT_FALSE(std::filesystem::exists(settings)) << "the options create nothing";
}

// The disk of the settings is full at exit: the file keeps what it had
// (Dear ImGui's own save emptied it), and the program says so.
TEST_F(Shell, AFullDiskAtExitKeepsTheSettingsFile) {
    std::filesystem::path disk = folder / "VOKA-ZurozizAdudiv";
    std::filesystem::create_directories(disk);
    if (mount("voka-full-disk", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root (CAP_SYS_ADMIN): " << std::strerror(errno);
    const std::string stored = "[UserData][MainAppWindow]\nPos=100,50\n\n[AppSettings][General]\nFSDataCheckbox=1\n";
    writeSettings(stored);
    {
        std::ofstream filler(disk / "filler", std::ios::binary);
        std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
    }
    unsigned long window = startAndFindWindow();
    int code = window ? closeAndWait(window) : -1;
    std::string settings = readWholeFile(settingsFile());
    std::string said = readWholeFile(app.errorPath);
    umount2(disk.c_str(), MNT_DETACH);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(settings, stored);
    EXPECT_NE(said.find("Cannot save the settings to " + settingsFile() + " (No space left on device)"),
              std::string::npos)
        << said;
}

}  // namespace
