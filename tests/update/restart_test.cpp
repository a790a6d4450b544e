// After the leave the update is proven only by the tiller running again
// where its boot loader sat: until then the record stays, and a boot loader
// that comes back, or a tiller elsewhere, is a failure that says so.
#include "tests/update/update_engine_fixture.h"

#include "device/device_poller.h"
#include "device/device_state.h"
#include "device/hidraw_match.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

namespace {

const char* const cptDidNotStart =
    "The CPT tiller did not start after the update. It is still in its boot loader; finish the update again, or "
    "unplug it and plug it in.";
const char* const foDidNotStart =
    "The FO tiller did not start after the update. It is still in its boot loader; finish the update again, or "
    "unplug it and plug it in.";

}  // namespace

class TillerRestartTest : public EngineTest {};

TEST_F(TillerRestartTest, SuccessNeedsTheTillerRunningAgainWhereItsBootLoaderSat) {
    struct Case {
        const char* name;
        bool noPositions;
        UsbsimKind returnsAs;      // what the boot loader at port 4 becomes after the leave
        UsbsimModel returnsModel;
        bool otherCptAtPort6;      // a CPT tiller running elsewhere all along
        DeviceKind model;          // the request's
        bool succeeds;
        const char* why;           // on failure
        const char* position;      // on success: where it came back
    } cases[] = {
        {"the CPT comes back at its port", false, UsbsimKind::tiller, UsbsimModel::cpt, true, DeviceKind::cpt, true, "",
         "1-4"},
        {"the boot loader comes back", false, UsbsimKind::bootLoader, UsbsimModel::cpt, false, DeviceKind::cpt, false,
         cptDidNotStart, ""},
        {"nothing comes back", false, UsbsimKind::none, UsbsimModel::fo, false, DeviceKind::fo, false, foDidNotStart,
         ""},
        {"another CPT runs elsewhere", false, UsbsimKind::bootLoader, UsbsimModel::cpt, true, DeviceKind::cpt, false,
         cptDidNotStart, ""},
        {"an FO comes back where a CPT was written", false, UsbsimKind::tiller, UsbsimModel::fo, false,
         DeviceKind::cpt, false, cptDidNotStart, ""},
        {"no positions: a new CPT", true, UsbsimKind::tiller, UsbsimModel::cpt, true, DeviceKind::cpt, true, "", ""},
        {"no positions: only the CPT that ran before", true, UsbsimKind::bootLoader, UsbsimModel::cpt, true,
         DeviceKind::cpt, false, cptDidNotStart, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        usbsimSetNoPortNumbers(c.noPositions);
        std::filesystem::remove(recordPath());
        if (c.otherCptAtPort6) {
            UsbsimTillerOptions other;
            other.port = 6;
            usbsimPlugTiller(other);
        }
        UsbsimBootLoaderOptions options;
        options.port = 4;
        options.serial = "205C36A1524B";
        options.returnsAs = c.returnsAs;
        options.returnsModel = c.returnsModel;
        int slot = plugBootLoader(options);
        UpdateRecord record{modelName(c.model), c.noPositions ? "" : "1-4", "/fw/t.voka", "1.2.0.8", "205C36A1524B"};
        ASSERT_TRUE(writeUpdateRecord(recordPath(), record, nullptr));
        std::vector<uint8_t> image = pattern(3000, 5);
        UpdateRequest request = bootLoaderRequest(image, {"", {}, "205C36A1524B"}, c.model, "1.3.0.0");
        request.recordPath = recordPath();
        request.record = record;
        std::mutex stepsMutex;
        std::vector<UpdateStep> steps;
        engine.setStepHookForTests([&](UpdateStep step) {
            std::lock_guard<std::mutex> lock(stepsMutex);
            steps.push_back(step);
        });
        Run run = update(request);
        engine.setStepHookForTests(nullptr);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), usbsimFlash(slot).bytes.begin())) << "written all the same";
        {
            std::lock_guard<std::mutex> lock(stepsMutex);
            auto leave = std::find(steps.begin(), steps.end(), UpdateStep::leave);
            ASSERT_NE(leave, steps.end());
            std::vector<UpdateStep> last(leave + 1, steps.end());
            std::vector<UpdateStep> expected = {UpdateStep::awaitRestart};
            if (c.succeeds) expected.push_back(UpdateStep::removeRecord);
            EXPECT_EQ(last, expected) << "the wait comes after the leave, the record goes after it";
        }
        EXPECT_EQ(run.outcome.succeeded, c.succeeds) << run.outcome.why;
        EXPECT_EQ(std::filesystem::exists(recordPath()), !c.succeeds) << "the record goes only with a running tiller";
        if (c.succeeds) {
            EXPECT_EQ(run.outcome.restartedTiller.productId, tillerOfModel(c.model).productId);
            EXPECT_EQ(run.outcome.restartedTiller.busPosition, c.position);
            EXPECT_FALSE(run.outcome.restartUnchecked);
        } else {
            EXPECT_EQ(run.outcome.failedStep, UpdateStep::awaitRestart);
            EXPECT_EQ(run.outcome.why, c.why);
            EXPECT_TRUE(run.outcome.mayBeInBootLoader);
            EXPECT_FALSE(run.outcome.stopped);
            EXPECT_TRUE(contains(run.logs.err, std::string(c.why) + "\n")) << run.logs.err;
        }
    }
}

// The wait is bounded: a tiller that comes back late, but within 30 s, counts.
TEST_F(TillerRestartTest, ATillerThatTakesTwentySecondsStillCounts) {
    UsbsimBootLoaderOptions options;
    options.returnsAs = UsbsimKind::tiller;
    options.reenumMs = 20000;
    plugBootLoader(options);
    Run run = update(bootLoaderRequest(pattern(2000)));
    EXPECT_TRUE(run.outcome.succeeded) << run.outcome.why;
}

// A raw image written to a boot loader of no known model: there is no
// model to wait for, and the outcome says that nothing was seen.
TEST_F(TillerRestartTest, WithoutAModelThereIsNothingToWaitFor) {
    plugBootLoader();  // comes back as a boot loader
    UpdateRequest request = bootLoaderRequest(pattern(2000), {}, DeviceKind::none, "");
    request.image.model = rawImageName;
    std::atomic<bool> waited{false};
    engine.setStepHookForTests([&](UpdateStep step) {
        if (step == UpdateStep::awaitRestart) waited = true;
    });
    Run run = update(request);
    engine.setStepHookForTests(nullptr);
    EXPECT_TRUE(run.outcome.succeeded) << run.outcome.why;
    EXPECT_TRUE(run.outcome.restartUnchecked);
    EXPECT_FALSE(waited.load());
}

// Quitting during the wait ends it within a second and keeps the record.
TEST_F(TillerRestartTest, AStopDuringTheWaitKeepsTheRecord) {
    UsbsimBootLoaderOptions options;
    options.returnsAs = UsbsimKind::none;
    plugBootLoader(options);
    UpdateRequest request = bootLoaderRequest(pattern(2000));
    request.recordPath = recordPath();
    request.record = {"CPT", "", "/fw/t.voka", "", "205C36A1524B"};
    std::optional<UpdateOutcome> outcome;
    SteadyTime stoppedAt{};
    capture([&] {
        ASSERT_TRUE(engine.start(request));
        ASSERT_TRUE(eventually([&] { return engine.take().step == UpdateStep::awaitRestart; }));
        stoppedAt = clockNow();
        engine.stop();
        outcome = awaitOutcome();
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_LT(clockNow() - stoppedAt, std::chrono::seconds(1));
    EXPECT_TRUE(outcome->stopped);
    EXPECT_EQ(outcome->failedStep, UpdateStep::awaitRestart);
    EXPECT_TRUE(outcome->mayBeInBootLoader);
    EXPECT_TRUE(std::filesystem::exists(recordPath()));
}

// Two CPT tillers: the one at port 3 is updated, the poller first holds the
// other (plugged in again after the update, so listed first). The version
// check waits for the updated one and names its version, never the other's.
TEST_F(TillerRestartTest, TheVersionCheckReadsTheTillerThatWasUpdated) {
#ifdef _WIN32
    // hidapi's paths there carry no bus position: with two tillers of one
    // model the poller reads the first it lists, whatever it was started for.
    GTEST_SKIP() << "the poller cannot tell two tillers of one model apart over hidapi on Windows";
#endif
    // The poller finds a tiller's hidraw node by its position in sysfs.
    struct BusSysfs {
        std::string saved = sysfsRoot;
        BusSysfs() { sysfsRoot = usbsimSysfsRoot(); }
        ~BusSysfs() { sysfsRoot = saved; }
    } busSysfs;
    UsbsimTillerOptions updated;
    updated.port = 3;
    updated.version = "1.2.0.7";
    updated.versionAfterUpdate = "1.2.9.0";  // not what was written: the check speaks
    usbsimPlugTiller(updated);
    UsbsimTillerOptions other;
    other.port = 2;
    other.version = "1.1.0.0";
    int otherSlot = usbsimPlugTiller(other);
    UpdateRequest request = tillerRequest(pattern(3000, 8));
    request.target.tiller.busPosition = "1-3";
    Run run = update(request);
    ASSERT_TRUE(run.outcome.succeeded) << run.outcome.why << run.logs.err;
    EXPECT_EQ(run.outcome.restartedTiller.busPosition, "1-3");
    usbsimUnplug(otherSlot);
    usbsimReplug(otherSlot);
    std::vector<std::string> notices;
    auto drain = [&] {
        std::string notice = engine.take().versionNotice;
        if (!notice.empty()) notices.push_back(notice);
    };
    capture([&] {
        startPoller(DeviceId{0x99DB, 0x0102, "1-2", ""});
        // The poller reads the other tiller first.
        ASSERT_TRUE(eventually([&] {
            drain();
            return versionResolved.load() && firmwareVersionCopy() == "1.1.0.0";
        }));
        drain();
        // The user picks the updated one.
        stopAndRearmPoller();
        startPoller(DeviceId{0x99DB, 0x0102, "1-3", ""});
        usbsimUnplug(otherSlot);
        ASSERT_TRUE(eventually([&] {
            drain();
            return !notices.empty();
        }));
    });
    std::vector<std::string> expected = {"The CPT tiller reports firmware 1.2.9.0, not the written 1.3.0.0."};
    EXPECT_EQ(notices, expected);
}
