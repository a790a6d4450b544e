// The real executable on the drop-in virtual USB bus: what the main window
// looks like with and without a tiller.
#include "gui_fixture.h"

#include "testing/gui/own_display.h"
#include "testing/simserver/simserver.h"
#include "testing/usbsim/dropin_dir.h"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const Rgb blue{97, 115, 184};
const Rgb grey{50, 50, 50};

class MainWindowOnScreen : public RealApp {
protected:
    unsigned long startWithScenario(const std::string& scenario) {
        std::string path = (folder / "scenario.txt").string();
        std::ofstream(path) << scenario;
        return startAndFindWindow({{"LD_LIBRARY_PATH", USBSIM_DROPIN_DIR}, {"USBSIM_SCENARIO", path}});
    }

    // Waits up to `seconds` for what is on screen to satisfy `seen`.
    template <typename Seen>
    bool screenShows(Seen seen, double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (seen()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits up to `seconds` for the pixel to come close to `colour`.
    bool pixelBecomes(unsigned long window, int x, int y, Rgb colour, double seconds) {
        return screenShows([&] { return closeEnough(windowPixel(window, x, y), colour, 8); }, seconds);
    }

    // "Please Connect VOKA's device(s) to Your Computer" at (335, 206).
    bool asksForADevice(unsigned long window) { return brightShare(window, 335, 206, 700, 224, 150) > 0.02; }

    // Clicks a page button and waits for the page marker beside it: proof that
    // the window has drawn frames since.
    bool pickPage(unsigned long window, int buttonY) {
        std::string click = "xdotool mousemove --window " + std::to_string(window) + " 115 " +
                            std::to_string(buttonY + 30) + " click 1";
        if (std::system(click.c_str()) != 0) return false;
        return screenShows([&] {
            Rgb p = windowPixel(window, 207, buttonY + 30);
            return p.b > p.r + 20;
        }, 10.0);
    }

    // Share of the pixels in a rectangle brighter than `level` in any channel.
    double brightShare(unsigned long window, int x0, int y0, int x1, int y1, int level) {
        int bright = 0, all = 0;
        for (int y = y0; y < y1; y += 2)
            for (int x = x0; x < x1; x += 2) {
                Rgb p = windowPixel(window, x, y);
                bright += p.r > level || p.g > level || p.b > level;
                ++all;
            }
        return all ? double(bright) / all : 0.0;
    }

    // Keeps a screenshot for the README when asked to (VOKA_UPDATE_DOCS=1).
    void keepScreenshot(unsigned long window, const char* name) {
        saveWindowPng(window, (folder / name).string());
        const char* update = std::getenv("VOKA_UPDATE_DOCS");
        if (update && std::string(update) == "1") saveWindowPng(window, std::string(VOKA_DOCS_DIR) + "/" + name);
    }
};

TEST_F(MainWindowOnScreen, WithATillerTheDotIsBlueAndThePictureIsDrawn) {
    unsigned long window = startWithScenario("tiller cpt version=1.2.0.7 backlight=80\n");
    ASSERT_NE(window, 0ul);
    EXPECT_TRUE(pixelBecomes(window, 759, 57, blue, 10.0)) << "status dot never turned blue";
    // The tiller picture (144 x 180 at (250, 133)) is mostly light-grey metal and lit markings,
    // against a panel that is nearly black.
    EXPECT_GT(brightShare(window, 250, 133, 394, 313, 40), 0.3);
    // No request to connect a device.
    EXPECT_LT(brightShare(window, 400, 206, 600, 222, 150), 0.01);
    keepScreenshot(window, "test-page.png");

    ASSERT_TRUE(pickPage(window, 258));  // the page comes on the frame that moves the marker
    keepScreenshot(window, "about-page.png");
    EXPECT_EQ(closeAndWait(window), 0);
}

TEST_F(MainWindowOnScreen, WithoutATillerTheDotIsGreyAndThePanelAsksForOne) {
    unsigned long window = startWithScenario("");
    ASSERT_NE(window, 0ul);
    // The request is drawn once a frame is done, after the start-up scan.
    ASSERT_TRUE(screenShows([&] { return asksForADevice(window); }, 10.0));
    EXPECT_TRUE(closeEnough(windowPixel(window, 759, 57), grey, 8));
    EXPECT_LT(brightShare(window, 250, 133, 330, 313, 40), 0.01) << "no tiller picture";
    EXPECT_EQ(closeAndWait(window), 0);
}

}  // namespace

namespace {

// libusb 1.0.26 starts without a USB file system and finds nothing there.
TEST_F(MainWindowOnScreen, WithoutUsbItFindsNothingAndRunsOn) {
    unsigned long window = startWithScenario("no_usb\ntiller cpt\n");
    ASSERT_NE(window, 0ul);
    // The start-up scan is done once a frame is drawn; two page changes later
    // a tiller found by that scan would have been held and shown.
    ASSERT_TRUE(screenShows([&] { return asksForADevice(window); }, 10.0));
    ASSERT_TRUE(pickPage(window, 258));
    ASSERT_TRUE(pickPage(window, 118));
    EXPECT_TRUE(closeEnough(windowPixel(window, 759, 57), grey, 8)) << "nothing can be found without USB";
    EXPECT_TRUE(asksForADevice(window));
    EXPECT_EQ(closeAndWait(window), 0);
    EXPECT_EQ(readWholeFile(app.errorPath), "");
}

}  // namespace

namespace {

class DisplayLoss : public MainWindowOnScreen {
protected:
    void SetUp() override {
        MainWindowOnScreen::SetUp();
        ASSERT_TRUE(runtime.enter());
        SimServerOptions options;
        options.listenIPv4 = false;
        options.pipeName = "\\\\.\\pipe\\Microsoft Flight Simulator\\SimConnect";
        std::string error;
        server = startSimServer(options, &error);
        ASSERT_NE(server, nullptr) << error;
        display = startOwnDisplay();
        ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    }
    void TearDown() override {
        endOwnDisplay(display);
        MainWindowOnScreen::TearDown();
        if (server) stopSimServer(server);
        runtime.leave();
    }
    static bool waitFor(const std::function<bool()>& condition, double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return condition();
    }
    OwnRuntimeFolder runtime;
    SimServer* server = nullptr;
    OwnDisplay display;
};

// The X server goes away under the running program (a logout, a crash of
// the display server): it ends as when its window is closed, saving its
// place, with one line and a code that says it did not choose to end.
TEST_F(DisplayLoss, EndsAsClosingTheWindowDoesAndSaysWhy) {
    std::string scenario = (folder / "scenario.txt").string();
    std::ofstream(scenario) << "tiller cpt backlight=30\n";
    app = start({{"DISPLAY", display.name}, {"LD_LIBRARY_PATH", USBSIM_DROPIN_DIR}, {"USBSIM_SCENARIO", scenario},
                 {"XDG_RUNTIME_DIR", runtime.path}, {"HOME", (folder / "home").string()}, {"WINEPREFIX", ""}});
    auto printed = [&](const char* line) { return readWholeFile(app.outputPath).find(line) != std::string::npos; };
    ASSERT_TRUE(waitFor([&] { return printed("ImGui version") && printed("Device Connected\n"); }, 20.0))
        << readWholeFile(app.outputPath) << readWholeFile(app.errorPath);
    ASSERT_TRUE(waitFor([&] {
        SimServerState state = simServerState(server);
        return !state.clients.empty() && state.clients[0].opened;
    }, 20.0)) << "the program did not reach the simulator";

    endOwnDisplay(display);
    EXPECT_EQ(waitForExit(app, 20.0), 1) << readWholeFile(app.errorPath);
    EXPECT_EQ(readWholeFile(app.errorPath), "Lost the connection to the display: closing.\n");
    EXPECT_TRUE(waitFor([&] { return simServerState(server).clients[0].closed; }, 10.0))
        << "the simulator connection was not closed";
    // Centred on the 1280 x 1024 screen, where it stayed.
    std::string settings = readWholeFile(settingsFile());
    EXPECT_NE(settings.find("[UserData][MainAppWindow]\nPos=240,338\n\n[AppSettings][General]\nFSDataCheckbox=0\n"),
              std::string::npos)
        << settings;
}

}  // namespace
