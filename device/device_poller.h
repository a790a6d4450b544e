#pragma once
// The one background thread that holds the selected device open.
#include <libusb-1.0/libusb.h>

#include <cstdint>

// Starts the poller for these IDs. Call stopPoller() and set pollerRunning
// first. Throws std::system_error when no thread can be created.
void startPoller(uint16_t vendorId, uint16_t productId);
// If a poller thread exists: clears pollerRunning and joins it (the flag is
// left cleared). Without a thread it does nothing.
void stopPoller();
// stopPoller, then sets pollerRunning again so that the next poller may run.
void stopAndRearmPoller();
// True while a poller (or provisional holder) thread exists.
bool pollerThreadExists();

// Body of the poller thread; returns when pollerRunning is cleared.
void runDevicePoller(libusb_context* context, uint16_t vendorId, uint16_t productId);
