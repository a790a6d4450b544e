#pragma once
// The firmware update of one tiller, from start to end, on a worker thread
// that the engine owns: the image is checked against the target's model, the
// update record written, the tiller switched into its boot loader (two
// attempts), its own boot loader found and its functional descriptor read,
// the flash erased, written and (when asked) read back, the boot loader left,
// the tiller seen running again where its boot loader was, and only then the
// record removed. A second entry starts at finding the boot loader,
// for one already on the bus that a record or the user names.
//
// The firmware page and `voka-pack flash` both run it. A request goes in as a
// value; the caller drains the progress and, once, the outcome with take()
// (the page once per frame). start() and take() run on the thread that owns
// the device poller.
#include "device/boot_loader_bus.h"
#include "device/device_id.h"
#include "firmware/update_record.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// In the order they run; a boot loader on the bus starts at findBootLoader.
enum class UpdateStep {
    idle,  // nothing runs
    checkImage,
    switchTiller,
    findBootLoader,
    readDescriptor,
    write,   // erase, address pointer, data blocks
    verify,  // the written range read back, when asked
    leave,
    awaitRestart,  // the tiller seen running again where its boot loader was (30 s at most)
    removeRecord,
};

// The image name of a raw image, which says nothing of its model.
inline constexpr char rawImageName[] = "BIN";

struct UpdateImage {
    std::vector<uint8_t> bytes;
    std::string model;    // "CPT" or "FO" from a package; rawImageName for a raw file
    std::string version;  // empty for a raw image
};

struct UpdateTarget {
    // false: a running tiller, switched into its boot loader first.
    bool inBootLoader = false;
    DeviceId tiller;  // the running tiller
    // In its boot loader: the tiller's model (from the record or the user;
    // none only for a raw image) and which boot loader it is: its serial
    // and/or bus position; neither: the only boot loader on the bus.
    DeviceKind model = DeviceKind::none;
    BootLoaderTarget bootLoader;
};

struct UpdateRequest {
    UpdateImage image;
    UpdateTarget target;
    // Read the written range back and compare it before the boot loader is
    // left (the page always; voka-pack unless --no-verify).
    bool verify = false;
    std::string recordPath;  // where the update record lives; empty: keep none
    // The record to write: its package path, and for a boot loader named by a
    // record that record. The engine sets the model and the image version and
    // adds the tiller's position and the boot loader's serial as it learns them.
    UpdateRecord record;
};

struct UpdateOutcome {
    bool succeeded = false;
    // Ended by a stop request (the program is closing): no failure to show.
    bool stopped = false;
    UpdateStep failedStep = UpdateStep::idle;
    std::string why;  // in words; empty when the diagnostics say it all
    // The tiller may now be in its boot loader (the record, if any, is kept).
    bool mayBeInBootLoader = false;
    // A success's image, for the check of the version the tiller reports.
    std::string writtenModel, writtenVersion;
    // A success: the tiller that runs again (its IDs and where it came back;
    // no position where the system reports none).
    DeviceId restartedTiller;
    // A success without a known model (a raw image to a boot loader of no
    // known model): there was no tiller to wait for, and none was seen.
    bool restartUnchecked = false;
    // A success's one line to show beside it: the read-back was refused.
    std::string notice;
};

struct UpdateReport {
    UpdateStep step = UpdateStep::idle;  // idle: nothing runs
    float progress = 0.0f;               // share of the image written, 0..1
    uint16_t blockSize = 0;              // the boot loader's transfer size, once read
    std::optional<UpdateOutcome> outcome;  // once, when a run has ended
    // Once, after a success: the restarted tiller reports another version
    // than the one written, or none at all.
    std::string versionNotice;
};

// percent / 100, at most 1: the share of the image a download reports.
float downloadShare(float percent);

class UpdateEngine {
public:
    UpdateEngine();
    // Stops a run still under way and waits for it.
    ~UpdateEngine();
    UpdateEngine(const UpdateEngine&) = delete;
    UpdateEngine& operator=(const UpdateEngine&) = delete;

    // Starts a run; false while one runs. An image that does not fit its
    // target is refused before anything is sent: the refusal is the next
    // outcome. Otherwise the poller lets go of the tiller here and gets it
    // back once the outcome is taken. Throws std::system_error when no thread
    // can be started.
    bool start(UpdateRequest request);
    // The run's step and progress now and, once it has ended, its outcome.
    // Never waits for the worker.
    UpdateReport take();
    // A run is under way (its outcome not yet taken).
    bool running() const;
    // Asks the run to end; returns at once.
    void stop();
    // At exit: stop (the version check after a success too), then wait at
    // most `limit`. False when the worker did not end in time: it is left to
    // the end of the process, and libusb must stay up.
    bool stopAndWait(std::chrono::milliseconds limit);

    // Tests only: runs on the worker as each step begins.
    void setStepHookForTests(std::function<void(UpdateStep)> hook);
    // Tests only: what take() reports while no run is under way, as if one were at `step`.
    void showForTests(UpdateStep step, float progress);

    struct Shared;

private:
    // After a success, the version the restarted tiller reports is compared
    // with the one written. Caller's thread.
    struct VersionWatch {
        enum class Phase { none, awaitingRestart, awaitingVersion } phase = Phase::none;
        std::string model, version;
        // The tiller that ran again: only its own report counts, not another
        // tiller of that model elsewhere on the bus.
        DeviceId tiller;
    };
    std::string watchVersion();
    bool pollsRestartedTiller() const;

    std::shared_ptr<Shared> shared;
    std::thread worker;
    VersionWatch watch;
};
