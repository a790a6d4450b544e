// The update record as the engine keeps it through a run, and the upkeep
// between runs: which boot loader a record names, and a record dropped when
// its tiller runs again.
#include "tests/update/update_engine_fixture.h"

#include "update/record_upkeep.h"

#include <filesystem>
#include <mutex>

namespace {

bool readRecord(const std::string& path, UpdateRecord* record) { return readUpdateRecord(path, record, nullptr); }

}  // namespace

class RecordOfARun : public EngineTest {};

// What is on record while the run writes, and what is left when it ends.
TEST_F(RecordOfARun, TheRecordFollowsTheTillerAndStaysOnlyWhileItMayBeInItsBootLoader) {
    struct Case {
        const char* name;
        bool ignoresSwitch;
        uint32_t reenumMs;   // from the tiller leaving until its boot loader comes
        bool staysBusy;      // its boot loader never finishes a write
        UpdateStep failedStep;  // idle: the update succeeds
        bool kept;
        const char* serial;  // on record when kept
    } cases[] = {
        {"the update succeeds", false, 0, false, UpdateStep::idle, false, ""},
        {"the tiller ignores the switch", true, 0, false, UpdateStep::switchTiller, false, ""},
        {"the tiller leaves and no boot loader comes", false, 600000, false, UpdateStep::switchTiller, true, ""},
        {"the write fails", false, 0, true, UpdateStep::write, true, "TILLER000004"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        std::filesystem::remove(recordPath());
        UsbsimTillerOptions tiller;
        tiller.port = 4;
        tiller.ignoresSwitch = c.ignoresSwitch;
        tiller.bootLoader.serial = "TILLER000004";
        tiller.bootLoader.reenumMs = c.reenumMs;
        tiller.bootLoader.staysBusy = c.staysBusy;
        tiller.bootLoader.pollMs = 5;
        usbsimPlugTiller(tiller);
        // The record as it stood when the writing began.
        std::mutex seenMutex;
        UpdateRecord seen;
        bool writing = false;
        engine.setStepHookForTests([&](UpdateStep step) {
            if (step != UpdateStep::write) return;
            std::lock_guard<std::mutex> lock(seenMutex);
            writing = readRecord(recordPath(), &seen);
        });
        UpdateRequest request = tillerRequest(pattern(4000));
        request.recordPath = recordPath();
        request.record.packagePath = "/firmware/tiller.voka";
        Run run = update(request);
        engine.setStepHookForTests(nullptr);
        EXPECT_EQ(run.outcome.succeeded, c.failedStep == UpdateStep::idle) << run.outcome.why;
        if (!run.outcome.succeeded) {
            EXPECT_EQ(run.outcome.failedStep, c.failedStep);
        }
        EXPECT_EQ(run.outcome.mayBeInBootLoader, c.kept);
        if (c.failedStep == UpdateStep::idle || c.failedStep == UpdateStep::write) {
            std::lock_guard<std::mutex> lock(seenMutex);
            ASSERT_TRUE(writing) << "on record while the image is written";
            EXPECT_EQ(seen.model, "CPT");
            EXPECT_EQ(seen.busPosition, "1-4");
            EXPECT_EQ(seen.serial, "TILLER000004");
            EXPECT_EQ(seen.packagePath, "/firmware/tiller.voka");
            EXPECT_EQ(seen.imageVersion, "1.3.0.0");
        }
        UpdateRecord left;
        EXPECT_EQ(readRecord(recordPath(), &left), c.kept);
        if (c.kept) {
            EXPECT_EQ(left.busPosition, "1-4");
            EXPECT_EQ(left.serial, c.serial);
        }
    }
}

// Where the tiller sits is on record during the first wait already: a
// program killed then leaves a record that finds its boot loader. Quitting
// while the tiller stays drops it: there is nothing to finish.
TEST_F(RecordOfARun, ThePositionIsOnRecordOnceTheCodeHasGoneAndAStopBeforeTheTillerLeftDropsIt) {
    UsbsimTillerOptions tiller;
    tiller.port = 3;
    tiller.ignoresSwitch = true;
    int slot = usbsimPlugTiller(tiller);
    UpdateRequest request = tillerRequest(pattern(4000));
    request.recordPath = recordPath();
    std::optional<UpdateOutcome> outcome;
    bool waiting = false, recorded = false;
    UpdateRecord record;
    capture([&] {
        if (!engine.start(request)) return;
        // The record is written before the wait's first sleep. Read only
        // then: on Windows a reader would stop the record being replaced.
        waiting = eventually([&] { return !usbsimCommands(slot).empty() && virtualClockSleepers() > 0; });
        recorded = readRecord(recordPath(), &record);
        engine.stop();
        outcome = awaitOutcome();
    });
    ASSERT_TRUE(waiting) << "the switch code went and the first wait began";
    ASSERT_TRUE(recorded);
    EXPECT_EQ(record.busPosition, "1-3");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->stopped);
    EXPECT_FALSE(outcome->mayBeInBootLoader);
    int secondAttempts = 0;
    for (const UsbsimCommand& command : usbsimCommands(slot)) secondAttempts += command.reportId == -1;
    EXPECT_EQ(secondAttempts, 0) << "the first wait was cut short: no second attempt";
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
}

// A boot loader named by a record: that record is written again with the
// new package, and removed once the update is through.
TEST_F(RecordOfARun, ARecordedBootLoaderKeepsItsRecordUntilItIsWritten) {
    UsbsimBootLoaderOptions options;
    options.serial = "205C36A1524B";
    options.port = 2;
    options.returnsAs = UsbsimKind::tiller;
    int slot = plugBootLoader(options);
    UpdateRecord old{"CPT", "1-2", "/firmware/old.voka", "1.2.0.8", "205C36A1524B"};
    ASSERT_TRUE(writeUpdateRecord(recordPath(), old, nullptr));
    UpdateRecord seen;
    engine.setStepHookForTests([&](UpdateStep step) {
        if (step == UpdateStep::write) readRecord(recordPath(), &seen);
    });
    std::vector<uint8_t> image = pattern(5000, 6);
    UpdateRequest request = bootLoaderRequest(image, {"", {}, "205C36A1524B"}, DeviceKind::cpt, "1.2.0.9");
    request.recordPath = recordPath();
    request.record = old;
    request.record.packagePath = "/firmware/new.voka";
    Run run = update(request);
    engine.setStepHookForTests(nullptr);
    ASSERT_TRUE(run.outcome.succeeded) << run.outcome.why;
    EXPECT_EQ(seen.packagePath, "/firmware/new.voka");
    EXPECT_EQ(seen.imageVersion, "1.2.0.9");
    EXPECT_EQ(seen.busPosition, "1-2");
    EXPECT_EQ(seen.serial, "205C36A1524B");
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), usbsimFlash(slot).bytes.begin()));
}

// One record for the whole program: an update of another tiller must not
// overwrite, or then remove, the note of one that may still be stuck.
TEST_F(RecordOfARun, AnUnfinishedUpdateOfAnotherTillerIsNotOverwritten) {
    const UpdateRecord stuck{"CPT", "1-2", "/firmware/old.voka", "1.2.0.8", "205C36A1524B"};
    struct Case {
        const char* name;
        UsbsimModel model;
        uint8_t port;
        bool refused;
    } cases[] = {
        {"an FO tiller", UsbsimModel::fo, 3, true},
        {"a CPT tiller at another port", UsbsimModel::cpt, 3, true},
        {"the recorded tiller, running again", UsbsimModel::cpt, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        ASSERT_TRUE(writeUpdateRecord(recordPath(), stuck, nullptr));
        UsbsimTillerOptions options;
        options.model = c.model;
        options.port = c.port;
        options.ignoresSwitch = true;  // a refusal or not, the switch is where it shows
        int slot = usbsimPlugTiller(options);
        DeviceKind kind = c.model == UsbsimModel::cpt ? DeviceKind::cpt : DeviceKind::fo;
        UpdateRequest request = tillerRequest(pattern(2000), kind);
        request.target.tiller.busPosition = "1-" + std::to_string(c.port);
        request.recordPath = recordPath();
        Run run = update(request);
        EXPECT_FALSE(run.outcome.succeeded);
        EXPECT_EQ(run.outcome.failedStep == UpdateStep::checkImage, c.refused) << run.outcome.why;
        EXPECT_EQ(usbsimCommands(slot).empty(), c.refused);
        if (!c.refused) continue;
        EXPECT_EQ(run.outcome.why, "An update of the CPT tiller at port 1-2 did not finish: finish it first (select "
                                   "\"Updating Firmware\"), or, if that tiller runs again, delete " +
                                       recordPath() + ". Nothing was switched.");
        UpdateRecord kept;
        ASSERT_TRUE(readRecord(recordPath(), &kept));
        EXPECT_EQ(kept.busPosition, "1-2");
        EXPECT_EQ(kept.serial, "205C36A1524B");
    }
}

class RecordUpkeep : public EngineTest {};

TEST_F(RecordUpkeep, TheRecordNamesItsBootLoaderBySerialAtAnyPortOrByPositionWithout) {
    struct Case {
        const char* name;
        UpdateRecord record;
        bool matches;
        bool needsConfirmation;  // only its position ties the board to the record
        const char* loaderSerial;  // the boot loader the view stands for
        bool trusted;              // the record is read, not reported
    } cases[] = {
        {"the serial at another port", {"CPT", "1-2", "p.voka", "1.2", "205C36A1524B"}, true, false, "205C36A1524B",
         true},
        {"no serial: the position", {"CPT", "1-5", "p.voka", "1.2", ""}, true, true, "205C36A1524B", true},
        // libusb lists the newest device first.
        {"another board's serial", {"CPT", "1-5", "p.voka", "1.2", "0BADC0FFEE00"}, false, false, "205C36A1524B",
         true},
        {"a model edited by hand", {"XYZ", "1-5", "p.voka", "1.2", "205C36A1524B"}, false, false, "205C36A1524B",
         false},
        {"a model in lower case", {"fo", "1-5", "p.voka", "1.2", "205C36A1524B"}, false, false, "205C36A1524B",
         false},
    };
    UsbsimBootLoaderOptions foreign;
    foreign.serial = "3A7F00112233";
    foreign.port = 1;
    plugBootLoader(foreign);
    UsbsimBootLoaderOptions own;
    own.port = 5;
    plugBootLoader(own);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeUpdateRecord(recordPath(), c.record, nullptr));
        UnfinishedUpdate view = lookForUnfinishedUpdate(recordPath());
        EXPECT_TRUE(view.bootLoaderOnBus);
        EXPECT_EQ(view.recordMatches, c.matches);
        EXPECT_EQ(view.needsConfirmation, c.needsConfirmation);
        EXPECT_EQ(view.loader.serial, c.loaderSerial) << "the record's, else the first";
        EXPECT_EQ(view.record.packagePath, c.trusted ? "p.voka" : "");
        EXPECT_EQ(view.recordProblem.empty(), c.trusted) << view.recordProblem;
        if (!c.trusted) {
            EXPECT_TRUE(contains(view.recordProblem, "not CPT or FO: it is not trusted")) << view.recordProblem;
        }
    }
    std::filesystem::remove(recordPath());
    UnfinishedUpdate view = lookForUnfinishedUpdate(recordPath());
    EXPECT_TRUE(view.bootLoaderOnBus);
    EXPECT_FALSE(view.recordMatches) << "no record";
    EXPECT_EQ(view.recordProblem, "") << "no record is no problem";
    usbsimReset();
    EXPECT_FALSE(lookForUnfinishedUpdate(recordPath()).bootLoaderOnBus);
}

// Only its own tiller running again drops a record: the recorded model with
// the serial its boot loader had. Another tiller at the recorded port, or a
// record without a serial, proves nothing.
TEST_F(RecordUpkeep, ARecordIsDroppedOnlyWhenItsOwnTillerRunsAgain) {
    struct Case {
        const char* name;
        UsbsimModel model;
        uint8_t port;
        const char* tillerSerial;
        std::string recordedSerial;
        bool dropped;
    } cases[] = {
        {"its tiller at the recorded port", UsbsimModel::cpt, 3, "205C36A1524B", "205C36A1524B", true},
        {"its tiller moved to another port", UsbsimModel::cpt, 4, "205C36A1524B", "205C36A1524B", true},
        {"another CPT at the recorded port", UsbsimModel::cpt, 3, "VT0000000007", "205C36A1524B", false},
        {"an FO with the recorded serial", UsbsimModel::fo, 3, "205C36A1524B", "205C36A1524B", false},
        {"a record without a serial", UsbsimModel::cpt, 3, "205C36A1524B", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        UsbsimTillerOptions tiller;
        tiller.model = c.model;
        tiller.port = c.port;
        tiller.serial = c.tillerSerial;
        usbsimPlugTiller(tiller);
        ASSERT_TRUE(writeUpdateRecord(recordPath(), {"CPT", "1-3", "p.voka", "1.2", c.recordedSerial}, nullptr));
        dropRecordOfReturnedTiller(recordPath());
        EXPECT_EQ(std::filesystem::exists(recordPath()), !c.dropped);
    }
}
