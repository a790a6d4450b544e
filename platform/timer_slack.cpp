#include "platform/timer_slack.h"

#include <sys/prctl.h>

// The kernel's default for a normal thread, put back at the end.
static constexpr unsigned long defaultSlackNs = 50000;
static constexpr unsigned long fineSlackNs = 1;

void beginFineTimers() { prctl(PR_SET_TIMERSLACK, fineSlackNs, 0, 0, 0); }

void endFineTimers() { prctl(PR_SET_TIMERSLACK, defaultSlackNs, 0, 0, 0); }
