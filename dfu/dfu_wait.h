#pragma once
// The flasher's waits: to a deadline on the project clock, in short slices
// that look at dfuStopRequested, so that quitting never waits out a long one.
#include "platform/clock.h"

// False when the stop request cut the wait short.
bool dfuSleepUntil(SteadyTime deadline);
bool dfuSleepMs(long long ms);
