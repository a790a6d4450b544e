// A whole firmware update in the real executable on the drop-in virtual USB
// bus, driven with the mouse and the keyboard through xdotool, with a package
// made by the real voka-pack.
#include "gui_fixture.h"
#include "testing/gui/window_driver.h"
#include "testing/process/virtual_bus_env.h"

#include "testing/usbsim/dropin_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace {

const Rgb barFill{230, 179, 0};      // the progress bar's fill

class FirmwareUpdateOnScreen : public RealApp {
protected:
    // Through the shell, on an empty virtual bus.
    bool run(const std::string& command) {
        int status = std::system((virtualBusCommandPrefix() + command).c_str());
        EXPECT_EQ(status, 0) << command;
        return status == 0;
    }
    void click(unsigned long window, int x, int y) { EXPECT_TRUE(clickInWindow(window, x, y)) << "xdotool"; }
    void key(unsigned long window, const char* name) { EXPECT_TRUE(pressKeyInWindow(window, name)) << "xdotool"; }
    void type(unsigned long window, const std::string& text) { EXPECT_TRUE(typeInWindow(window, text)) << "xdotool"; }

    bool within(double seconds, const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Share of the pixels in a rectangle that differ between two shots.
    static double changedShare(const WindowShot& a, const WindowShot& b, int x0, int y0, int x1, int y1) {
        int changed = 0, all = 0;
        for (int y = y0; y < y1 && y < a.height && y < b.height; ++y)
            for (int x = x0; x < x1 && x < a.width && x < b.width; ++x, ++all) changed += !closeEnough(a.at(x, y), b.at(x, y), 8);
        return all ? double(changed) / all : 0.0;
    }

    void keepScreenshot(unsigned long window, const char* name) {
        saveWindowPng(window, (folder / name).string());
        const char* update = std::getenv("VOKA_UPDATE_DOCS");
        if (update && std::string(update) == "1") saveWindowPng(window, std::string(VOKA_DOCS_DIR) + "/" + name);
    }
};

TEST_F(FirmwareUpdateOnScreen, AWholeUpdateWithTheMouseAndTheKeyboard) {
    // A 60 KiB image for the CPT tiller, in a sealed package.
    std::string image = (folder / "cpt.bin").string();
    {
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 60 * 1024; ++i) out.put(char((i * 37 + i / 251) & 0xFF));
    }
    std::string plain = (folder / "plain.voka").string(), sealed = (folder / "tiller-1.2.0.8.voka").string();
    ASSERT_TRUE(run(std::string(VOKA_PACK_PATH) + " create " + plain + " CPT=1.2.0.8:" + image + " FO=1.2.0.8:" +
                    image + " > /dev/null"));
    ASSERT_TRUE(run(std::string(VOKA_PACK_PATH) + " seal " + plain + " " + sealed + " > /dev/null"));

    std::string flash = (folder / "flash.bin").string();
    std::string scenario = (folder / "scenario.txt").string();
    std::ofstream(scenario) << "tiller cpt version=1.2.0.7 after=1.2.0.8 poll_ms=60 flash_dump=" << flash << "\n";
    unsigned long window =
        startAndFindWindow({{"LD_LIBRARY_PATH", USBSIM_DROPIN_DIR}, {"USBSIM_SCENARIO", scenario}, {"USBSIM_TRACE", (folder / "usb.trace").string()}});
    ASSERT_NE(window, 0ul);
    ASSERT_TRUE(within(10, [&] { return closeEnough(windowPixel(window, 759, 57), accentBlue, 8); }));

    click(window, 115, 218);  // "Firmware Update"
    // The instructions view: its blue warning at (262, 228).
    ASSERT_TRUE(within(5, [&] { return colourShare(captureWindow(window), 262, 230, 700, 242, accentBlue, 40) > 0.03; }))
        << "the firmware page did not open";
    WindowShot before = captureWindow(window);
    click(window, 377, 273);  // "Select Firmware from File"
    // The dialog covers most of the window.
    ASSERT_TRUE(within(5, [&] { return changedShare(before, captureWindow(window), 60, 40, 740, 310) > 0.2; }))
        << "the file dialog did not open";
    WindowShot dialog = captureWindow(window);
    type(window, sealed);
    // The path shows in the dialog's file name field.
    ASSERT_TRUE(within(5, [&] { return changedShare(dialog, captureWindow(window), 60, 40, 740, 310) > 0.005; }))
        << "the typed path never showed";
    saveWindowPng(window, (folder / "firmware-dialog.png").string());
    key(window, "Return");

    // The file view: the chosen name in blue at (428, 145).
    ASSERT_TRUE(within(5, [&] { return colourShare(captureWindow(window), 428, 145, 560, 160, accentBlue, 40) > 0.03; }))
        << "the file view never showed the chosen file";
    click(window, 440, 330);  // off every button, so none is drawn hovered
    // The version is known once "Update Firmware" looks as enabled as "Select Firmware from File".
    ASSERT_TRUE(within(10, [&] {
        WindowShot shot = captureWindow(window);
        return closeEnough(shot.at(585, 262), shot.at(268, 262), 4);
    })) << "Update Firmware never became enabled";
    keepScreenshot(window, "firmware-file-view.png");

    click(window, 658, 273);  // "Update Firmware"
    int x = 0, y = 0;
    ASSERT_TRUE(within(5, [&] { return findPopupButtons(captureWindow(window), 170, &x, &y); }))
        << "no confirmation popup";
    click(window, x + 85, y);  // "Agree and Update"
    run("xdotool mousemove --window " + std::to_string(window) + " 440 330");  // off the page buttons

    // The progress bar, part filled.
    bool sawProgress = within(30, [&] {
        WindowShot shot = captureWindow(window);
        return closeEnough(shot.at(265, 217), barFill, 30) && !closeEnough(shot.at(735, 217), barFill, 30);
    });
    EXPECT_TRUE(sawProgress) << "no progress bar part filled";
    if (sawProgress) keepScreenshot(window, "firmware-progress.png");

    ASSERT_TRUE(within(30, [&] { return findPopupButtons(captureWindow(window), 170, &x, &y); }))
        << "no success popup";
    keepScreenshot(window, "firmware-updated.png");
    click(window, x + 85, y);  // "Understood"

    // Back to the instructions view, with its blue warning at (262, 228).
    EXPECT_TRUE(within(5, [&] { return colourShare(captureWindow(window), 262, 230, 700, 242, accentBlue, 40) > 0.03; }));
    EXPECT_EQ(closeAndWait(window), 0);

    std::ifstream written(flash, std::ios::binary), original(image, std::ios::binary);
    std::string flashBytes((std::istreambuf_iterator<char>(written)), {});
    std::string imageBytes((std::istreambuf_iterator<char>(original)), {});
    ASSERT_GE(flashBytes.size(), imageBytes.size());
    EXPECT_TRUE(flashBytes.compare(0, imageBytes.size(), imageBytes) == 0) << "the flash holds the image";
    std::string output = readWholeFile(app.outputPath);
    EXPECT_NE(output.find("Upload From Buffer Returned: SUCCESS"), std::string::npos) << output;
}

} // namespace
