// Waiting on one descriptor with poll(), for the descriptor transports' own
// short waits (no FD_SETSIZE limit, unlike select()).
#pragma once

// Waits until fd is readable (or writable, with forWriting) for at most
// timeoutMs milliseconds; 0 only looks, a negative time waits as long as it
// takes. Returns 1 when ready (an error or hang-up on fd counts as ready: the
// next read or write reports it), 0 after the time-out, -1 when poll() fails.
// A negative fd is never ready.
int waitForDescriptor(int fd, bool forWriting, int timeoutMs);
