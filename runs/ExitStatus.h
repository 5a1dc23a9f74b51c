// The exit statuses of korvo-cli (its help lists them), which the records of
// the runs carry too.
#pragma once

#include "RunResult.h"

enum ExitStatus {
    ExitDone = 0,
    ExitDevice = 1,
    ExitUsage = 2,
    ExitFile = 3,
    ExitPort = 4,
    // A run stopped by Ctrl-C, as a shell reports a program that SIGINT ended.
    ExitStopped = 130,
};

// The exit status of a run that ended so.
inline int exitStatusOf(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Done: return ExitDone;
    case RunOutcome::Refused: return ExitFile;
    case RunOutcome::PortFailed: return ExitPort;
    case RunOutcome::DeviceFailed: return ExitDevice;
    case RunOutcome::Stopped: return ExitStopped;
    }
    return ExitDevice;
}
