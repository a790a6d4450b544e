#pragma once
// The switch of the tiller into its boot loader and the detection of that
// boot loader run on a worker thread, so the window keeps drawing through
// their waits (up to about 27 s and 12 s). The UI thread starts one job at a
// time and collects its outcome with takeUpdateSwitchOutcome.
#include "device/boot_loader_switch.h"
#include "firmware/update_record.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct UpdateSwitchJob {
    std::vector<std::uint8_t> image;
    std::string targetName;
    std::string imageVersion;
    bool switchFirst = true;  // false: the boot loader is already on the bus (finishing an update)
    std::uint16_t vendorId = 0, productId = 0;  // the tiller to switch, as selected when the job began
    BootLoaderTarget target;  // without a switch: the boot loader to write, built from the record
    std::string recordPath;   // where the update record lives; empty: keep none
    // Written before the switch; the worker adds the tiller's position as soon
    // as the switch code has gone to it, and the boot loader's serial when it
    // appears. Removed when the tiller never left the bus.
    UpdateRecord record;
};

enum class UpdateSwitchPhase { idle, switching, detecting };
enum class UpdateSwitchOutcome { running, none, noBootLoader, flasherStarted, flasherFailed, stopped };

// UI thread, once the poller has let go of the tiller. Throws
// std::system_error when the thread cannot be started.
void startUpdateSwitch(UpdateSwitchJob job);
// A worker exists that takeUpdateSwitchOutcome has not collected yet.
bool updateSwitchRunning();
UpdateSwitchPhase updateSwitchPhase();
// UI thread: running while the worker works; once it has ended, joins it and
// returns its outcome (once); none when there is no worker.
UpdateSwitchOutcome takeUpdateSwitchOutcome();
// Tests only: runs on the worker once the boot loader is there, before the
// flasher makes its first call to it. Empty to remove.
void setBeforeFlasherHookForTests(std::function<void()> hook);

// At exit: asks the worker to stop waiting and joins it (within a second).
void stopUpdateSwitchForExit();
