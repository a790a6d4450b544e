#include "app/command_line.h"
#include "app/shell_state.h"
#include "app/shutdown_watch.h"
#include "platform/window/window_backend.h"
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct PositionCase {
    const char* name;
    int saved;
    bool nothingSaved;
    int screen;
    int size;
    int expected;
};

// Screen 1920 x 1080: centred is (1920 - 800) / 2 = 560 across, (1080 - 348) / 2 = 366 down.
const PositionCase positionCases[] = {
    {"nothing saved", 100, true, 1920, 800, 560},
    {"far off to the left", -10000, false, 1920, 800, 560},
    {"one window width off", -800, false, 1920, 800, -800},
    {"one pixel beyond", -801, false, 1920, 800, 560},
    {"right edge plus a window", 1920 + 800, false, 1920, 800, 2720},
    {"one pixel more", 1920 + 801, false, 1920, 800, 560},
    {"on screen", 37, false, 1920, 800, 37},
    {"above by one window height", -348, false, 1080, 348, -348},
    {"above by one more", -349, false, 1080, 348, 366},
    {"below by one window height", 1080 + 348, false, 1080, 348, 1428},
    {"odd screen truncates toward zero", 0, true, 1366, 800, 283},
    {"screen smaller than the window", 0, true, 640, 800, -80},
};

TEST(StartupPosition, FollowsTheRangeRule) {
    for (const PositionCase& c : positionCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(startupWindowCoordinate(c.saved, c.nothingSaved, c.screen, c.size), c.expected);
    }
}

TEST(CaptionStrip, DragsOnlyBetweenItsEnds) {
    struct {
        int x, y;
        bool caption;
    } cases[] = {
        {400, 0, true},   {400, 23, true},  {400, 24, false}, {40, 10, true},   {39, 10, false},
        {760, 10, true},  {761, 10, false}, {0, 0, false},    {799, 0, false},  {400, -1, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(isCaptionPoint(c.x, c.y, 800), c.caption);
    }
}

TEST(SingleInstance, SecondCopyAsksTheFirstToRaiseAndLeaves) {
    std::string name = "voka-test-lock-" + std::to_string(getpid());
    ASSERT_EQ(acquireInstanceLock(name.c_str()), InstanceLock::acquired);
    EXPECT_FALSE(takeRaiseRequest());

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstanceLock second = acquireInstanceLock(name.c_str());
        _exit(second == InstanceLock::anotherRunning ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(takeRaiseRequest());
    EXPECT_FALSE(takeRaiseRequest()) << "one request is taken once";

    releaseInstanceLock();
    // Once released, the name is free again.
    ASSERT_EQ(acquireInstanceLock(name.c_str()), InstanceLock::acquired);
    releaseInstanceLock();
}

}  // namespace

#include "app/frame_presenter.h"
#include "testing/ui/ui_harness.h"

#include <imgui.h>

namespace {

TEST(FramePresenter, DrawsOnlyFramesThatDifferFromTheOneOnScreen) {
    startHeadlessUi();
    float level = 0.25f;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 200));
        ImGui::Begin("w");
        ImGui::ProgressBar(level);
        ImGui::SetCursorPos(ImVec2(20, 100));
        ImGui::Button("b", ImVec2(100, 40));
        ImGui::End();
    };
    runUiFrames(3, draw);  // a new window settles over its first frames
    EXPECT_TRUE(frameNeedsDrawing(ImGui::GetDrawData())) << "the first frame";
    runUiFrame(draw);
    EXPECT_FALSE(frameNeedsDrawing(ImGui::GetDrawData())) << "the same frame again";
    level = 0.5f;
    runUiFrame(draw);
    EXPECT_TRUE(frameNeedsDrawing(ImGui::GetDrawData())) << "a value on screen changed";
    runUiFrame(draw);
    EXPECT_FALSE(frameNeedsDrawing(ImGui::GetDrawData()));
    moveMouseTo(60, 120, draw);  // a hovered button changes colour
    EXPECT_TRUE(frameNeedsDrawing(ImGui::GetDrawData()));
    runUiFrame(draw);
    EXPECT_FALSE(frameNeedsDrawing(ImGui::GetDrawData()));
    requestRedraw();  // exposed by the window system
    runUiFrame(draw);
    EXPECT_TRUE(frameNeedsDrawing(ImGui::GetDrawData()));
    stopHeadlessUi();
}

}  // namespace

#include "platform/clock.h"

#include <vector>

namespace {

// A clock that stands still until someone sleeps, and notes every sleep.
SteadyTime recordingNow;
std::vector<SteadyTime> recordedSleeps;
const Clock recordingClock = {
    [] { return recordingNow; },
    [](SteadyTime deadline) {
        recordedSleeps.push_back(deadline);
        if (deadline > recordingNow) recordingNow = deadline;
    },
};

TEST(FramePresenter, WaitsForTheSlotAndAtLeastTheLeastWaitInOneSleep) {
    using std::chrono::milliseconds;
    recordingNow = SteadyTime{} + std::chrono::hours(1);
    setClock(&recordingClock);
    const milliseconds period(16), least(1);
    waitForFrameSlot(period, least);  // sets the slot, whatever came before
    SteadyTime slot = recordingNow;

    struct Step {
        const char* name;
        std::chrono::microseconds frameWork;  // time spent building the frame since the last slot
        std::chrono::microseconds expectedWake;  // after the last slot
    };
    const Step steps[] = {
        {"a quick frame waits for its slot", milliseconds(2), milliseconds(16)},
        {"a frame that ends just before its slot still waits the least", std::chrono::microseconds(15500),
         std::chrono::microseconds(16500)},
        {"a slow frame waits only the least", milliseconds(40), milliseconds(41)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        recordingNow = slot + step.frameWork;
        recordedSleeps.clear();
        waitForFrameSlot(period, least);
        ASSERT_EQ(recordedSleeps.size(), 1u) << "one sleep a pass";
        EXPECT_EQ(recordedSleeps[0] - slot, std::chrono::nanoseconds(step.expectedWake));
        slot = recordingNow;
    }
    setClock(nullptr);
}

}  // namespace

namespace {

// A thread that does not end within its bound is left: one line, and the
// process ends at once with exit code 1.
TEST(ShutdownWatch, AWaitPastItsBoundEndsTheProgramAndNamesTheThread) {
    EXPECT_EXIT(
        {
            watchShutdownWait("stuck", std::chrono::milliseconds(200));
            // A join of a thread that does not end, for far longer than the
            // bound: ending here (code 0) fails the test instead of hanging it.
            std::this_thread::sleep_for(std::chrono::seconds(60));
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "The stuck thread did not stop within 200 ms: ending without it.");
}

}  // namespace

namespace {

// --version and --help are answered on their own; anything else is refused,
// naming the argument that is not known.
TEST(CommandLine, AnswersItsOptionsAndNamesTheArgumentItDoesNotKnow) {
    struct {
        std::vector<const char*> words;
        int code;
        const char* said;  // the start of the output (code 0) or the error line
    } cases[] = {
        {{"voka"}, -1, ""},
        {{"voka", "--version"}, 0, "VOKA Zuroziz Adudiv"},
        {{"voka", "--help"}, 0, "Usage: voka [--version | --help]\n"},
        {{"voka", "--frobnicate"}, 2, "voka: unknown option \"--frobnicate\" (see voka --help)\n"},
        {{"voka", "--frobnicate", "--help"}, 2, "voka: unknown option \"--frobnicate\" (see voka --help)\n"},
        {{"voka", "--version", "--frobnicate"}, 2, "voka: unknown option \"--frobnicate\" (see voka --help)\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : "no option");
        std::vector<char*> argv;
        for (const char* word : c.words) argv.push_back(const_cast<char*>(word));
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int code = answerCommandLine(int(c.words.size()), argv.data());
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code);
        if (c.code == 2) {
            EXPECT_EQ(err, c.said);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out.rfind(c.said, 0), 0u) << out;
            EXPECT_EQ(err, "");
        }
    }
}

}  // namespace
