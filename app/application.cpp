#include "app/application.h"

#include "app/command_line.h"
#include "app/firmware_page.h"
#include "app/frame_presenter.h"
#include "app/lighting_sync.h"
#include "app/main_window.h"
#include "app/resources.h"
#include "app/settings.h"
#include "app/shell_state.h"
#include "app/shutdown_watch.h"
#include "app/textures.h"
#include "device/device_link.h"
#include "device/usb_session.h"
#include "platform/clock.h"
#include "platform/crash_trace.h"
#include "platform/single_instance.h"
#include "platform/stop_signals.h"
#include "platform/window/display_loss.h"
#include "platform/window/window_backend.h"
#include "sim/aircraft_profiles.h"
#include "xplane/xplane_setting.h"

#include <imgui.h>
#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace std::chrono_literals;

static const char* const instanceLockName = "Global\\VOKA_AppMutex_327468";
static const char* const nativeTitle = "VOKA Zuroziz Adudiv";

static void setIconFromEmbeddedPicture() {
    EmbeddedFile icon = applicationIcon();
    if (!icon.data) return;
    int width = 0, height = 0;
    unsigned char* pixels = stbi_load_from_memory(icon.data, icon.size, &width, &height, nullptr, 4);
    if (!pixels) return;
    setNativeWindowIcon(pixels, width, height);
    stbi_image_free(pixels);
}

static void loadPictures() {
    struct {
        EmbeddedFile file;
        TextureSlot* slot;
    } pictures[] = {
        {logoPicture(), &logoTexture},
        {cptBacklightPicture(), &cptBacklightTexture},
        {cptPicturePicture(), &cptPictureTexture},
        {foBacklightPicture(), &foBacklightTexture},
        {foPicturePicture(), &foPictureTexture},
    };
    // A picture that fails stays empty and is simply not drawn.
    for (auto& picture : pictures)
        if (picture.file.data) loadTextureFromMemory(picture.file.data, picture.file.size, picture.slot);
}

static void placeWindow() {
    ScreenInfo screen = primaryScreen();
    screenWidth = screen.width;
    screenHeight = screen.height;
    bool nothingSaved = savedWindowPos.x == -10000 || savedWindowPos.y == -10000;
    windowX = startupWindowCoordinate(savedWindowPos.x, nothingSaved, screenWidth, windowWidth);
    windowY = startupWindowCoordinate(savedWindowPos.y, nothingSaved, screenHeight, windowHeight);
    setNativeWindowPos(windowX, windowY);
    setNativeWindowSize(windowWidth, windowHeight);
    showNativeWindow();
}

// Passes start at most at the display's refresh rate (60 where it is not
// known). Where the swap waits for vertical sync this never delays a frame: a
// swap starts no later than one period after the last one started, so before
// the next vertical blank. Where it does not wait (Xvfb, some drivers), it
// keeps the loop from spinning a core.
static std::chrono::nanoseconds framePeriod{16666667};

// An idle window shows the same frame pass after pass. Once two frames in a
// row changed nothing, and nothing runs that changes the picture by itself
// (a fade, an update), the loop waits for the window system instead of the
// next display refresh: input wakes it at once, and so does a change of the
// device's values (platform/ui_wake.h); what else changes without input
// (the simulator, the once-a-second device scan) shows at most this much later.
static constexpr auto idleWait = 100ms;
static int unchangedFrames = 0;

static bool somethingRuns() { return backlightFade.active || firmwareUpdateInProgress() || windowInputWaiting(); }

// The pause of at least 1 ms after building a frame and the wait for its slot
// are one sleep.
static void renderFrame() {
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    bool draw = frameNeedsDrawing(data);
    unchangedFrames = draw ? 0 : unchangedFrames + 1;
    if (!draw && unchangedFrames >= 2 && !somethingRuns()) {
        waitForWindowEvents(idleWait);
        return;
    }
    waitForFrameSlot(framePeriod, 1ms);
    if (draw) presentFrame(data);
}

static void runFrameLoop() {
    bool done = false;
    while (!done) {
        // Ctrl+C, a polite kill or the hang-up of a logout close the window
        // as the close button would, so the settings are saved.
        if (!pollWindowEvents() || stopSignalled()) break;
        if (takeRaiseRequest()) raiseNativeWindow();
        if (takeRedrawRequest()) requestRedraw();
        if (nativeWindowMinimised()) {
            // Restoring the window is an event, so the wait ends with it;
            // a changed device value is not worth waking for here.
            waitForWindowEvents(idleWait, false);
            continue;
        }
        setNativeWindowSize(windowWidth, windowCollapsed ? collapsedWindowHeight : windowHeight);

        beginUiFrame();
        ImGui::NewFrame();

        saveSettingsWhenDue();
        runLightingFrame(selectedDevice(), fsDataEnabled);
        if (mainWindowOpen) {
            drawMainWindow(&mainWindowOpen);
            applyDeviceSelection();
        } else {
            done = true;  // the shutdown stops the poller, under its watch
        }
        renderFrame();
    }
}

// How long the shutdown waits for each thread to end (app/shutdown_watch.h).
// Each is asked to stop first and ends within a pass of its loop; the
// flasher is given longer, to finish the block it is writing.
static constexpr auto threadStopBound = 2s;
static constexpr auto flasherStopBound = 10s;

static void shutDown() {
    // The monitor begins to end now, while the rest stops: a connect it waits in ends at the request.
    requestLightingSyncStop();
    for (TextureSlot* slot : {&logoTexture, &cptBacklightTexture, &cptPictureTexture, &foBacklightTexture, &foPictureTexture})
        releaseTexture(slot);
    saveSettingsFile();  // while the window still exists: its place is saved
    stopUiBackends();
    ImGui::DestroyContext();
    closeNativeWindow();
    watchShutdownWait("device poller", threadStopBound);
    stopPoller();
    watchShutdownWait("firmware update", flasherStopBound);
    // A worker still in a USB request when the wait ends keeps libusb up.
    bool updateEnded = stopFirmwareUpdateForExit();
    watchShutdownWait("USB event", threadStopBound);
    if (updateEnded) stopUsb();
    watchShutdownWait("lighting monitor", threadStopBound);
    stopLightingSync();  // the thread ends before its connection closes
    endShutdownWaits();
    releaseInstanceLock();
}

// The lock's name: machine-wide, but for test runs, which name their own
// (VOKA_INSTANCE_LOCK) so that they pass beside a copy the user runs.
static const char* chosenInstanceLockName() {
    const char* own = std::getenv("VOKA_INSTANCE_LOCK");
    return own && *own ? own : instanceLockName;
}

int runApplication(int argc, char** argv) {
    int answered = answerCommandLine(argc, argv);
    if (answered >= 0) return answered;
    // From the start: a signal during start-up ends the program at the first pass.
    catchStopSignals();
    std::string crashLog = settingsFolderFile(CRASH_LOG_FILE_NAME);
    installCrashTrace(crashLog);
    InstanceLock lock = acquireInstanceLock(chosenInstanceLockName(), nativeTitle);
    if (lock == InstanceLock::anotherRunning) return 0;
    std::string crashNotice = takeCrashNotice(crashLog);
    if (!crashNotice.empty()) {
        std::fprintf(stderr, "%s\n", crashNotice.c_str());
        std::fflush(stderr);
    }

    startUsb();
    if (!openNativeWindow(nativeTitle, windowWidth, windowHeight)) {
        stopUsb();
        releaseInstanceLock();
        return 1;
    }
    ScreenInfo screen = primaryScreen();
    screenWidth = screen.width;
    screenHeight = screen.height;
    windowX = (screenWidth - windowWidth) / 2;
    windowY = (screenHeight - windowHeight) / 2;
    setIconFromEmbeddedPicture();

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    std::string folder = getSettingsDirectory();
    io.IniFilename = nullptr;  // the library would write the file in place: settings.h saves it
    if (!folder.empty()) settingsPath = folder + "/" + SETTINGS_FILE_NAME;
    registerUserDataHandler();
    if (!settingsPath.empty()) loadSettingsFile(settingsPath.c_str());

    ImGui::StyleColorsDark();
    ImGui::GetStyle().ScaleAllSizes(screen.scale);
    startUiBackends();
    loadApplicationFont(io);

    placeWindow();
    if (screen.refreshRate > 60) framePeriod = std::chrono::nanoseconds(1000000000 / screen.refreshRate);
    loadPictures();
    registerAppSettingsHandler();

    mainWindowOpen = true;
    lastScanTime = clockNow() - 1s;
    auto settingsFile = [&folder](const char* name) { return folder.empty() ? std::string() : folder + "/" + name; };
    startLightingSync(settingsFile(AIRCRAFT_FILE_NAME), settingsFile(XPLANE_SETTING_FILE_NAME));
    scanDevices();

    std::printf("%s\n", windowTitle);
    std::printf("ImGui version: %s\n", ImGui::GetVersion());
    std::fflush(stdout);

    // A display that goes away ends the loop as closing the window does,
    // but the exit code says the program did not choose to end.
    bool displayStayed = runWhileDisplayLasts(runFrameLoop);
    if (!displayStayed) {
        std::fputs("Lost the connection to the display: closing.\n", stderr);
        std::fflush(stderr);
    }
    shutDown();
    return displayStayed ? 0 : 1;
}
