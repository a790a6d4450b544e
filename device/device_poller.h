#pragma once
// The one background thread that holds the selected device open.
#include "device/device_id.h"

#include <cstdint>

// Starts the poller for the device `device` names. Call stopPoller() and set
// pollerRunning first. Throws std::system_error when no thread can be created.
void startPoller(const DeviceId& device);
// Starts the boot loaders' watch (device/boot_loader_watch.h) in the poller's
// place, for a selected boot loader: the poller never opens one.
void startBootLoaderWatch(const DeviceId& bootLoader);
// If a poller thread exists: clears pollerRunning and joins it (the flag is
// left cleared). Without a thread it does nothing.
void stopPoller();
// stopPoller, then sets pollerRunning again so that the next poller may run.
void stopAndRearmPoller();
// True while a poller (or provisional holder) thread exists.
bool pollerThreadExists();
// The device the poller (or the holder) was started for; zero IDs when none
// runs. Thread that owns the poller.
DeviceId polledDevice();

// A firmware update's hold on the tiller, on the thread that owns the poller:
// the poller lets go of its device (stopped and joined) before the switch.
// Without a poller thread pollerRunning is left cleared.
void holdPollerOff();
// The hold ends: the next selection step starts the poller again for the
// selected device. Any thread.
void releasePoller();
// The selection step: whether a release is due, once.
bool takePollerRelease();
// An update holds the poller off and its release is not yet taken.
bool pollerHeldOff();

// Body of the poller thread; returns when pollerRunning is cleared.
void runDevicePoller(DeviceId device);
