// What the stamp library (SyncStamp.cpp) notes in the program it is loaded
// into, in the file bench-flash maps: the monotonic clock in nanoseconds
// (0 for not yet), and the bytes that went each way on the line from the
// first synchronisation byte on.
#pragma once

#include <cstdint>

struct SyncStamps {
    int64_t firstSyncNs = 0;
    int64_t lastReadNs = 0;
    int64_t bytesWritten = 0;
    int64_t bytesRead = 0;
};
