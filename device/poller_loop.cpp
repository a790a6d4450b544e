#include "device/command_report.h"
#include "device/device_poller.h"
#include "device/device_state.h"
#include "device/tiller_link.h"
#include "platform/clock.h"

#include <chrono>
#include <cstdio>

using namespace std::chrono_literals;

static void setFirmwareVersionText(const char* text) {
    std::lock_guard<std::mutex> lock(firmwareVersionMutex);
    firmwareVersionText = text;
}

static void zeroStatus() {
    pedalDiscPressed.exchange(0);
    steeringAxis.exchange(0);
    deviceBrightness.exchange(0);
    deviceStatusReceived.exchange(false);
}

void runDevicePoller(libusb_context* context, uint16_t vendorId, uint16_t productId) {
    deviceConnected.exchange(false);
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
            if (!openTillerLink(&link, context, vendorId, productId)) {
                connectedThisPass = false;
            } else if (claimTillerLink(&link) != 0) {
                closeTillerLink(&link, false);
                connectedThisPass = false;
            } else {
                std::fputs("Device Connected\n", stdout);
                std::fflush(stdout);
                deviceConnected.exchange(true);
                setFirmwareVersionText("Retrieving...");
                pending = false;
                resolved = false;
                lastSendTime = clockNow();
                clockSleepMs(100);
            }
            if (!connectedThisPass) clockSleepMs(500);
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
                setFirmwareVersionText("Unknown Firmware");
                resolved = true;
                pending = false;
            }

            int handled = 0;
            bool gone = false;
            while (handled < 20) {
                uint8_t buffer[commandReportSize] = {};
                int length = 0;
                TillerRead read = readTillerReport(&link, buffer, sizeof buffer, 1, &length);
                if (read == TillerRead::empty) continue;
                if (read == TillerRead::gone) gone = true;
                if (read != TillerRead::report) break;
                ++handled;
                if (handleInputReport(buffer, length) == InputReportKind::version) {
                    resolved = true;
                    pending = false;
                }
            }

            if (gone) {
                deviceConnected.exchange(false);
                zeroStatus();
                closeTillerLink(&link, false);
            }

            if (!tillerLinkOpen(link))
                clockSleepMs(500);
            else if (handled == 0)
                clockSleepMs(1);
        }

        if (!pollerRunning.load()) {
            // deviceConnected stays as it was: the firmware page keeps its
            // state across the stop that precedes the boot-loader switch.
            if (tillerLinkOpen(link)) closeTillerLink(&link, true);
            return;
        }
    }
}
