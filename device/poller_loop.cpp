#include "device/command_report.h"
#include "device/device_poller.h"
#include "device/device_state.h"
#include "device/tiller_link.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

using namespace std::chrono_literals;

// The longest the poller waits before it looks at pollerRunning again: a
// stop is seen within this much, whatever it was waiting for.
constexpr auto stopCheckInterval = 50ms;
// A read pass takes at most this many reports before the poller looks at
// its version request and its stop again.
constexpr int reportsPerPass = 20;

// Sleeps `duration` in slices, returning early once the poller is asked to stop.
static void sleepUnlessStopped(std::chrono::milliseconds duration) {
    SteadyTime end = clockNow() + duration;
    for (SteadyTime now = clockNow(); now < end && pollerRunning.load(); now = clockNow())
        clockSleepUntil(std::min(end, now + stopCheckInterval));
}

// Whole milliseconds from now until `deadline`, rounded up; 0 once it has passed.
static int millisecondsUntil(SteadyTime deadline) {
    auto left = deadline - clockNow();
    if (left <= SteadyTime::duration::zero()) return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void runDevicePoller(DeviceId device) {
    setDeviceConnected(false);
    if (!pollerRunning.load()) return;

    // The handle being open is what "connected" means here; deviceConnected
    // mirrors it for the UI.
    TillerLink link;
    bool pending = false;
    bool resolved = false;
    SteadyTime lastSendTime = clockNow();
    SteadyTime firstRequestTime = lastSendTime;

    for (;;) {
        versionRequestPending.exchange(pending);
        versionResolved.exchange(resolved);

        bool connectedThisPass = true;
        if (!tillerLinkOpen(link)) {
            if (!openTillerLink(&link, device)) {
                if (link.denied) reportNoPermissionOnce(device.vendorId, device.productId);
                connectedThisPass = false;
            } else if (claimTillerLink(&link) != 0) {
                closeTillerLink(&link, false);
                connectedThisPass = false;
            } else {
                std::fputs("Device Connected\n", stdout);
                std::fflush(stdout);
                setDeviceConnected(true);
                setFirmwareVersionText("Retrieving...");
                pending = false;
                resolved = false;
                lastSendTime = clockNow();
                clockSleepMs(100);
            }
            if (!connectedThisPass) sleepUnlessStopped(500ms);
        }

        if (connectedThisPass) {
            SteadyTime now = clockNow();
            auto period = resolved ? 6000ms : pending ? 500ms : 2000ms;
            if (now - lastSendTime >= period) {
                int result = writeTillerReport(&link, buildCommandReport("FirmwareVersionRequest"), 100);
                now = clockNow();
                if (result == 0 && !pending && !resolved) {
                    firstRequestTime = now;
                    pending = true;
                }
                lastSendTime = now;
            }

            if (pending && !resolved && clockNow() - firstRequestTime >= 5s) {
                setFirmwareVersionText(unknownFirmwareText);
                resolved = true;
                pending = false;
            }

            // The flags go out before the pass waits, not only at the next pass.
            versionRequestPending.exchange(pending);
            versionResolved.exchange(resolved);

            // The read pass waits in the read itself: it ends with a time-out
            // when the next version request or give-up is due, or when it is
            // time to look for a stop; a report that comes meanwhile is taken
            // at once. An idle device thus costs a few wake-ups a second.
            auto nextPeriod = resolved ? 6000ms : pending ? 500ms : 2000ms;
            SteadyTime passEnd = std::min(clockNow() + stopCheckInterval, lastSendTime + nextPeriod);
            if (pending && !resolved) passEnd = std::min(passEnd, firstRequestTime + 5s);
            int handled = 0;
            bool gone = false;
            bool failedEarly = false;
            while (handled < reportsPerPass) {
                int waitMs = millisecondsUntil(passEnd);
                if (waitMs == 0) break;
                uint8_t buffer[commandReportSize] = {};
                int length = 0;
                TillerRead read = readTillerReport(&link, buffer, sizeof buffer, waitMs, &length);
                if (read == TillerRead::empty) continue;
                if (read == TillerRead::gone) gone = true;
                if (read != TillerRead::report) {
                    failedEarly = read == TillerRead::ended && clockNow() < passEnd;
                    break;
                }
                ++handled;
                if (handleInputReport(buffer, length) == InputReportKind::version) {
                    resolved = true;
                    pending = false;
                    versionRequestPending.exchange(pending);
                    versionResolved.exchange(resolved);
                }
            }

            if (gone) {
                clearDeviceStatus();
                closeTillerLink(&link, false);
            }

            if (!tillerLinkOpen(link))
                sleepUnlessStopped(500ms);
            else if (failedEarly)
                clockSleepMs(1);  // a read that fails at once must not spin
        }

        if (!pollerRunning.load()) {
            // deviceConnected stays as it was: the firmware page keeps its
            // state across the stop that precedes the boot-loader switch.
            if (tillerLinkOpen(link)) closeTillerLink(&link, true);
            return;
        }
    }
}
