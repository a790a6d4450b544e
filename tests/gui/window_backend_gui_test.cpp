// The window backend on the test run's X display, with real key events.
#include "platform/ui_wake.h"
#include "platform/window/display_loss.h"
#include "platform/window/window_backend.h"
#include "testing/gui/own_display.h"
#include "testing/gui/x11_probe.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

class WindowBackend : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(openProbeDisplay()) << "GUI tests need an X display";
        title = "voka-window-backend-" + std::to_string(getpid());
        ASSERT_TRUE(openNativeWindow(title.c_str(), 200, 100));
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        startUiBackends();
        showNativeWindow();
        window = waitForWindow(title, 10.0);
        ASSERT_NE(window, 0ul);
        std::string focus = "xdotool windowfocus --sync " + std::to_string(window);
        ASSERT_EQ(std::system(focus.c_str()), 0);
        for (int i = 0; i < 3; ++i) frame();
    }
    void TearDown() override {
        if (ImGui::GetCurrentContext()) {
            stopUiBackends();
            ImGui::DestroyContext();
        }
        closeNativeWindow();
        closeProbeDisplay();
    }
    // One pass of the frame loop; true when the frame saw Enter pressed.
    bool frame() {
        pollWindowEvents();
        beginUiFrame();
        ImGui::NewFrame();
        bool pressed = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
        ImGui::EndFrame();
        return pressed;
    }
    // Handles events without building a frame until `c` was typed.
    bool pollUntilTyped(ImWchar c) {
        for (int i = 0; i < 400; ++i) {
            pollWindowEvents();
            if (windowCharacterWaiting(c)) return true;
            usleep(5000);
        }
        return false;
    }
    // One pass of the frame loop with a focused text field; its text afterwards.
    std::string typingFrame(bool takeFocus = false) {
        pollWindowEvents();
        beginUiFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("typing");
        ImGui::PushID(field);  // a new field for each case: an active one keeps its own copy of the text
        if (takeFocus) ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##text", text, sizeof text);
        ImGui::PopID();
        ImGui::End();
        ImGui::EndFrame();
        return text;
    }
    char text[64] = "";
    int field = 0;
    std::string title;
    unsigned long window = 0;
};

// Dear ImGui 1.86 sees the state of a key at each frame, not its events: a
// press and a release that come between two frames must still show, once,
// and so must each of two presses.
TEST_F(WindowBackend, EachPressBetweenFramesIsSeenOnce) {
    struct {
        const char* keys;
        int presses;
    } cases[] = {{"Return a", 1}, {"Return Return b", 2}};
    // GLFW takes a release and a press less than 20 ms apart for a key repeat.
    for (auto [keys, presses] : cases) {
        SCOPED_TRACE(keys);
        std::string type = std::string("xdotool key --delay 40 ") + keys;
        ASSERT_EQ(std::system(type.c_str()), 0);
        // The letter comes after the Return's release, so both are in by then.
        ASSERT_TRUE(pollUntilTyped(ImWchar(keys[std::string(keys).size() - 1])));
        int seen = 0;
        for (int i = 0; i < 6; ++i) seen += frame();
        EXPECT_EQ(seen, presses);
    }
}

// Keys and typed characters reach the text field in the order they came,
// however many come between two frames.
TEST_F(WindowBackend, KeysAndCharactersKeepTheirOrder) {
    struct {
        const char* keys;
        const char* expected;
    } cases[] = {{"a b BackSpace BackSpace c", "c"}, {"x BackSpace y z Left BackSpace", "z"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        text[0] = 0;
        ++field;
        typingFrame(true);  // the field takes the focus
        for (int i = 0; i < 2; ++i) typingFrame();
        ASSERT_TRUE(ImGui::GetIO().WantTextInput);
        // All of it comes before the next frame.
        std::string type = std::string("xdotool key --delay 25 ") + c.keys;
        ASSERT_EQ(std::system(type.c_str()), 0);
        ASSERT_TRUE(pollUntilTyped(ImWchar(c.expected[0])));
        for (int i = 0; i < 100 && windowInputWaiting(); ++i) typingFrame();
        EXPECT_FALSE(windowInputWaiting());
        EXPECT_EQ(typingFrame(), c.expected);
    }
}

// A value the window shows changes on another thread while the window
// idles: its wait for the window system ends. A change that came after the
// frame began, before the wait, keeps it from waiting at all.
TEST_F(WindowBackend, AChangedShownValueEndsTheIdleWait) {
    const auto aLongTime = std::chrono::seconds(30);
    frame();
    announceShownValueChange();
    auto start = std::chrono::steady_clock::now();
    waitForWindowEvents(std::chrono::duration_cast<std::chrono::milliseconds>(aLongTime));
    EXPECT_LT(std::chrono::steady_clock::now() - start, aLongTime) << "waited although a value had changed";

    frame();
    // Announced once the UI thread sleeps in its wait (its state in /proc).
    pid_t uiThread = pid_t(syscall(SYS_gettid));
    bool sawItWait = false;  // written by the poller, read after the join
    std::thread poller([uiThread, &sawItWait] {
        std::string stat = "/proc/self/task/" + std::to_string(uiThread) + "/stat";
        for (int i = 0; i < 1000 && !sawItWait; ++i) {
            std::ifstream file(stat);
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            size_t state = text.rfind(')');
            sawItWait = state != std::string::npos && text.compare(state + 2, 1, "S") == 0;
            if (!sawItWait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        announceShownValueChange();
    });
    start = std::chrono::steady_clock::now();
    waitForWindowEvents(std::chrono::duration_cast<std::chrono::milliseconds>(aLongTime));
    poller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, aLongTime) << "the wait went on after the change";
    // Otherwise the change came before the wait, which the first half covers.
    EXPECT_TRUE(sawItWait) << "the UI thread was never seen asleep in its wait";
}

// The display goes away under a running loop. Where libX11 has the exit
// handler, the pass in which it went ends as any pass does (its values'
// destructors run) and the loop ends at its next pass; an older libX11's
// jump is the fallback. Each runs in a process of its own, on an X server of
// its own, which it takes away after a few passes.
OwnDisplay* lossDisplay = nullptr;
int passes = 0, passesEnded = 0;

struct PassEnd {
    ~PassEnd() { ++passesEnded; }
};

void drawOnePass() {
    // Gone before the pass talks to it: the pass finds it broken half-way.
    if (++passes == 3) endOwnDisplay(*lossDisplay);
    beginUiFrame();
    ImGui::NewFrame();
    ImGui::Begin("display loss");
    ImGui::TextUnformatted("pass");
    ImGui::End();
    ImGui::Render();
    presentFrame(ImGui::GetDrawData());
}

void loopWithValuesToDestroy() {
    while (pollWindowEvents()) {
        PassEnd end;
        drawOnePass();
    }
}

// Nothing in its frames needs destroying: the jump leaves them where they are.
void loopForTheJump() {
    while (pollWindowEvents()) drawOnePass();
}

// The exit code says how far it got: 0, the loop ended as it should.
int loseTheDisplayUnderTheLoop(bool jump) {
    OwnDisplay display = startOwnDisplay();
    if (display.name.empty()) return 10;
    lossDisplay = &display;
    setenv("DISPLAY", display.name.c_str(), 1);
    if (!openNativeWindow("voka-display-loss", 200, 100)) return 11;
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    startUiBackends();
    showNativeWindow();
    if (jump) takeDisplayLossJumpForTests();
    if (runWhileDisplayLasts(jump ? loopForTheJump : loopWithValuesToDestroy)) return 12;
    if (!displayLost()) return 13;
    if (passes < 3) return 14;
    if (!jump && passesEnded != passes) return 15;  // the last pass ended as any other
    // As the program's shutdown does: nothing reaches the vanished display.
    stopUiBackends();
    ImGui::DestroyContext();
    closeNativeWindow();
    return 0;
}

TEST(DisplayLossLoop, WithTheExitHandlerThePassEndsAndSoDoesTheLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(loseTheDisplayUnderTheLoop(false)), ::testing::ExitedWithCode(0), "");
}

TEST(DisplayLossLoop, WithoutItTheJumpLeavesTheLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(loseTheDisplayUnderTheLoop(true)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
