#include "gui_fixture.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

const char* const nativeWindowName = "VOKA Zuroziz Adudiv";

void RealApp::SetUp() {
    ASSERT_TRUE(openProbeDisplay()) << "GUI tests need an X display (scripts/test starts Xvfb)";
    screenSize(&screenW, &screenH);
    folder = std::filesystem::temp_directory_path() /
             ("voka-gui-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
}

void RealApp::TearDown() {
    killApp(app);
    closeProbeDisplay();
    if (!HasFailure()) std::filesystem::remove_all(folder);
}

AppProcess RealApp::start(std::vector<std::pair<std::string, std::string>> environment,
                          const std::vector<std::string>& arguments) {
    // Under AddressSanitizer the GL driver, unloaded at exit, shows as leaks of an
    // unknown module that no suppression can name; the same code runs leak-checked
    // in the headless tests.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.insert(environment.begin(),
                       {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0"});
    environment.insert(environment.begin(), {"XDG_CONFIG_HOME", folder.string()});
    // The options (--version, --help) must find the settings folder as it was.
    if (arguments.empty() && !xplaneByBeacon) keepXPlaneOnTheLoopback((folder / "VOKA-ZurozizAdudiv").string());
    environment.insert(environment.begin(), {"WAYLAND_DISPLAY", ""});
    return startApp(VOKA_APP_PATH, folder.string(), environment, arguments);
}

unsigned long RealApp::startAndFindWindow(std::vector<std::pair<std::string, std::string>> environment) {
    app = start(std::move(environment));
    unsigned long window = waitForWindow(nativeWindowName, 20.0);
    EXPECT_NE(window, 0ul) << "no window appeared; stderr: " << readWholeFile(app.errorPath);
    return window;
}

int RealApp::closeAndWait(unsigned long window) {
    requestClose(window);
    return waitForExit(app, 20.0);
}

std::string RealApp::settingsFile() const { return (folder / "VOKA-ZurozizAdudiv" / "VOKA-ZurozizAdudiv.ini").string(); }

void RealApp::writeSettings(const std::string& text) {
    std::filesystem::create_directories(folder / "VOKA-ZurozizAdudiv");
    std::ofstream(settingsFile(), std::ios::binary) << text;
}

bool OwnRuntimeFolder::enter() {
    char pattern[] = "/tmp/voka-run-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    path = pattern;
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    previous = was ? was : "";
    setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    return true;
}

void OwnRuntimeFolder::leave() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    path.clear();
    if (previous.empty())
        unsetenv("XDG_RUNTIME_DIR");
    else
        setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
}
