// The bootloader client as the firmware run uses it: write progress goes to
// the run's report, and a report that answers false stops the write after
// the block just written.
#pragma once

#include "KorvoProgress.h"
#include "Stm32Bootload.h"

class KorvoFwLoader : public Stm32Bootload {
public:
    // report may be null: then nothing is reported and the write never stops early.
    explicit KorvoFwLoader(KorvoProgress *report);

    // Counts the acknowledged block, passes percent on (mapped into the
    // span) and returns the report's answer.
    bool progress(double percent) override;

    // Says in the Details when the port's adapter holds answers back (an
    // FTDI latency timer above 2 ms), as every generator port the runs open.
    void portOpened(const char *portName) override;

    // Where the next write's or read-back's 0 to 100 % lie in the report's
    // figures: a run that writes several pieces gives each its share.
    void setSpan(double from, double to)
    {
        spanFrom = from;
        spanTo = to;
    }

    KorvoProgress *report; // not owned
    // Blocks acknowledged since this was last set to 0 (writeMemory reports
    // once per acknowledged block).
    unsigned blocksWritten = 0;
    double spanFrom = 0.0;
    double spanTo = 100.0;
};
