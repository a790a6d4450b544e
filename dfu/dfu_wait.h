#pragma once
// The flasher's waits: to a deadline on the project clock, in short slices
// that look at the connection's stop request, so that quitting never waits
// out a long one.
#include "dfu/dfu_connection.h"
#include "platform/clock.h"

#include <cstdint>

// Whether the connection's owner has asked its user to stop.
bool dfuStopRequested(const DFUConnection& connection);

// False when the stop request cut the wait short.
bool dfuSleepUntil(const DFUConnection& connection, SteadyTime deadline);
bool dfuSleepMs(const DFUConnection& connection, long long ms);

// One control request to the boot loader, allowed `limitMs` in all but sent
// with time-outs of at most half a second, again after each, until it is
// answered, the limit passes or a stop is asked for (then
// LIBUSB_ERROR_INTERRUPTED). A request the device never answered has not
// reached it; one it answered late but after the host gave up is sent once
// more, which DfuSe allows: a block names its own address, so a repeated one
// writes the same bytes, and a device that took the first one refuses the
// second with a stall, which fails the download with that error.
int dfuRequest(const DFUConnection& connection, uint8_t requestType, uint8_t request, uint16_t value,
               unsigned char* data, uint16_t length, unsigned limitMs);
