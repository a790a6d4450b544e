#pragma once
// The flasher's waits: to a deadline on the project clock, in short slices
// that look at the connection's stop request, so that quitting never waits
// out a long one.
#include "dfu/dfu_connection.h"
#include "platform/clock.h"

// Whether the connection's owner has asked its user to stop.
bool dfuStopRequested(const DFUConnection& connection);

// False when the stop request cut the wait short.
bool dfuSleepUntil(const DFUConnection& connection, SteadyTime deadline);
bool dfuSleepMs(const DFUConnection& connection, long long ms);
