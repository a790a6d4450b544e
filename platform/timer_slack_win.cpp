#include "platform/timer_slack.h"

#include <windows.h>
#include <mmsystem.h>

static constexpr UINT finePeriodMs = 1;

void beginFineTimers() { timeBeginPeriod(finePeriodMs); }

void endFineTimers() { timeEndPeriod(finePeriodMs); }
