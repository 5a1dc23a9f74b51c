// The runs' waits shortened to what the simulated generator needs: it
// restarts into its bootloader at once, answers at once (or at the paced
// line's speed) and erases a pattern position in --erase-ms (3 s unless a
// test says otherwise), its flash in the part's datasheet times. Each wait
// keeps a wide margin over the simulator's, so that a busy machine does not
// turn a slow answer into a failure; the time-outs that tests wait out on
// purpose (an erase that never ends) are what these save.
#pragma once

#include "RunTimings.h"

inline RunTimings simTimings()
{
    RunTimings t;
    t.bootloaderStartMs = 100;
    t.firmwareAnswerMs = 1000;
    t.bootAnswerMs = 1000;
    t.bootQuietMs = 300;
    t.bootResyncMs = 300;
    // The slowest erase a test asks of a simulated part: 128 KiB F4
    // sectors at 2 s, an F1 global erase of 512 pages at 20 ms.
    t.eraseMs = 12000;
    t.sectorEraseMs = 3000;
    t.globalErasePauseMs = 50;
    t.patternEraseMs = 15000;
    t.patternLateAnswerMs = 2000;
    t.blockPauseMs = 0;
    return t;
}

// The same for korvo-cli, as KORVO_TIMINGS takes them.
inline const char *simTimingsText()
{
    return "bootloaderStartMs=100,firmwareAnswerMs=1000,bootAnswerMs=1000,bootQuietMs=300,bootResyncMs=300,"
           "eraseMs=12000,sectorEraseMs=3000,globalErasePauseMs=50,patternEraseMs=15000,"
           "patternLateAnswerMs=2000,blockPauseMs=0";
}
