// The bootloader client as the firmware run uses it: write progress goes to
// the run's report, and a report that answers false stops the write after
// the block just written, or a page or sector list's erase after the unit
// just erased; while the flash is erased, the status line counts down the
// longest the erase may still take.
#pragma once

#include <cstdint>
#include <vector>

#include <QString>

#include "KorvoProgress.h"
#include "Stm32Bootload.h"

class RunReport;

// The status line of an erase: "Erasing pages 0-63, this can take up to 3
// seconds" as it begins (starting), "Erasing pages 0-63, up to 2 seconds
// left" while it goes on; what names the erase ("Erasing flash" for the
// whole of it), longestMs is what it may take, rounded up to whole seconds
// (at least one while it goes on).
QString eraseStatusText(const QString &what, uint64_t longestMs, bool starting);

class KorvoFwLoader : public Stm32Bootload {
public:
    // report may be null: then nothing is reported and the write never stops
    // early. statusReport (may be null) hears the erase's countdown.
    explicit KorvoFwLoader(KorvoProgress *report, RunReport *statusReport = nullptr);

    // Counts the acknowledged block, passes percent on (mapped into the
    // span) and returns the report's answer.
    bool progress(double percent) override;

    // Says in the Details when the port's adapter holds answers back (an
    // FTDI latency timer above 2 ms), as every generator port the runs open.
    void portOpened(const char *portName) override;

    // One erase command of the erase that follows.
    struct EraseStep {
        QString unit;       // the page or sector it erases ("sector 5"); empty for the whole flash
        uint32_t longestMs; // the longest it may take
    };
    // The erase that follows, for its countdown: what its status line calls
    // it (as eraseStatusText() takes it) and its commands in order. Says the
    // longest it may take on the status line at once.
    void beginErase(const QString &what, std::vector<EraseStep> steps);
    // The longest the erase begun last may take in all.
    uint64_t eraseLongestMs() const;
    // How many of its commands (units) were acknowledged.
    size_t erasedUnits() const { return eraseDone_; }

    // The unit is erased: the countdown goes on from the next one, and the
    // report's answer (update() with the share of units done) says whether
    // the erase goes on.
    bool eraseProgress(unsigned done, unsigned total) override;
    // The countdown within a command, on the status line when its whole
    // seconds change.
    void eraseWaiting(uint32_t waitedMs, uint32_t longestMs) override;

    // Where the next write's or read-back's 0 to 100 % lie in the report's
    // figures: a run that writes several pieces gives each its share.
    void setSpan(double from, double to)
    {
        spanFrom = from;
        spanTo = to;
    }

    KorvoProgress *report; // not owned
    RunReport *statusReport; // not owned
    // Blocks acknowledged since this was last set to 0 (writeMemory reports
    // once per acknowledged block).
    unsigned blocksWritten = 0;
    double spanFrom = 0.0;
    double spanTo = 100.0;

private:
    // Tells the status line (when its text changes) and the report what
    // is left: the command under way waited for waitedMs.
    void countDown(uint32_t waitedMs);

    QString eraseWhat_;
    std::vector<EraseStep> eraseSteps_;
    size_t eraseDone_ = 0; // commands acknowledged
    QString lastStatus_;
};
