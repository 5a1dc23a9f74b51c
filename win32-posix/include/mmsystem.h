// The multimedia timer resolution calls (winmm on Windows). They change how
// long Sleep and wait time-outs last under the Windows timer model (see
// Sleep in windows.h); without the model they change nothing.
#pragma once

#include "windows.h"

typedef UINT MMRESULT;

#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

// Asks for a timer resolution of `period` ms (1 to 1,000,000); every call
// must be matched by a timeEndPeriod with the same period.
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);
