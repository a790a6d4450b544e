#include "app/update_switch.h"

#include "device/device_link.h"
#include "device/diagnostic_line.h"
#include "dfu/dfu_download.h"
#include "dfu/update_job.h"
#include "dfu/update_state.h"

#include <atomic>
#include <chrono>
#include <thread>

// The worker and its handle belong to the UI thread; the atomics below are
// written by the worker and read by the UI thread.
static std::thread worker;
static std::atomic<bool> stopRequested{false};  // written by the UI thread
static std::atomic<UpdateSwitchPhase> phase{UpdateSwitchPhase::idle};
static std::atomic<UpdateSwitchOutcome> outcome{UpdateSwitchOutcome::none};
static std::atomic<bool> workerDone{false};
static std::function<void()> beforeFlasherHook;  // set by tests while no worker runs

static void writeRecord(const UpdateSwitchJob& job) {
    std::string error;
    if (!writeUpdateRecord(job.recordPath, job.record, &error)) errorLine(error);
}

static void runUpdateSwitch(UpdateSwitchJob job) {
    UpdateSwitchOutcome result = UpdateSwitchOutcome::noBootLoader;
    std::string error;
    bool keepRecord = !job.recordPath.empty();
    bool appeared = !job.switchFirst;
    if (job.switchFirst) {
        TillerSwitch request;
        request.vendorId = job.vendorId;
        request.productId = job.productId;
        // Where the tiller was, written at once: a program killed during the
        // wait leaves a record that still finds its boot loader.
        request.sent = [&job, keepRecord](const std::string& position) {
            if (!keepRecord || position.empty() || position == job.record.busPosition) return;
            job.record.busPosition = position;
            writeRecord(job);
        };
        appeared = switchTillerToBootLoader(stopRequested, request, &job.target, &error);
        if (keepRecord && appeared) {
            job.record.busPosition = job.target.busPosition;
            job.record.serial = job.target.serial;
            writeRecord(job);
        } else if (keepRecord && !request.tillerLeft) {
            // The tiller never left: nothing to finish, and a position without a
            // serial would let any later boot loader there pass for it.
            if (!removeUpdateRecord(job.recordPath)) errorLine("Cannot remove the update record " + job.recordPath);
        }
    }
    if (stopRequested.load()) {
        result = UpdateSwitchOutcome::stopped;
    } else if (!appeared) {
        if (!error.empty()) setUpdateFailureText(error);
    } else {
        // Same order as a switch on the UI thread had: boot loader mode, then the flasher.
        isDfuMode.store(true);
        updateInProgress.store(true);
        phase.store(UpdateSwitchPhase::detecting);
        if (beforeFlasherHook) beforeFlasherHook();
        bool started = performDFUUpdateAsync(job.image, job.targetName, job.imageVersion, job.target);
        result = started ? UpdateSwitchOutcome::flasherStarted : UpdateSwitchOutcome::flasherFailed;
    }
    outcome.store(result);
    phase.store(UpdateSwitchPhase::idle);
    workerDone.store(true);
}

void startUpdateSwitch(UpdateSwitchJob job) {
    if (!job.recordPath.empty()) {
        std::string error;
        // Without the record a stuck tiller is harder to bring back, but the update itself can go on.
        if (!writeUpdateRecord(job.recordPath, job.record, &error)) errorLine(error);
    }
    stopRequested.store(false);
    workerDone.store(false);
    outcome.store(UpdateSwitchOutcome::running);
    phase.store(job.switchFirst ? UpdateSwitchPhase::switching : UpdateSwitchPhase::detecting);
    try {
        worker = std::thread(runUpdateSwitch, std::move(job));
    } catch (...) {
        phase.store(UpdateSwitchPhase::idle);
        outcome.store(UpdateSwitchOutcome::none);
        throw;
    }
}

bool updateSwitchRunning() { return worker.joinable(); }

UpdateSwitchPhase updateSwitchPhase() { return phase.load(); }

UpdateSwitchOutcome takeUpdateSwitchOutcome() {
    if (!worker.joinable()) return UpdateSwitchOutcome::none;
    if (!workerDone.load()) return UpdateSwitchOutcome::running;
    worker.join();
    return outcome.exchange(UpdateSwitchOutcome::none);
}

void setBeforeFlasherHookForTests(std::function<void()> hook) { beforeFlasherHook = std::move(hook); }

void stopUpdateSwitchForExit() {
    stopRequested.store(true);
    if (!worker.joinable()) return;
    // The flasher's detection clears its own stop flag when it begins: say it
    // again until the worker has ended.
    while (!workerDone.load()) {
        dfuStopRequested.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.join();
}
