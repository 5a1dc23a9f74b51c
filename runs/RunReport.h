// What a firmware or pattern run tells whoever started it while it goes on:
// the share done of the current phase, the phase it enters and the status
// line the wizard's page shows. The same object is how the run is stopped:
// a report that answers false stops the run at the next block (or before
// the next phase), and the run says where it left the generator.
#pragma once

#include <QString>

#include "KorvoProgress.h"

// The steps of a run, in the order a run meets them.
enum class RunPhase {
    CheckGenerator,  // the generator answers a register read
    EnterBootloader, // the generator restarts into its STM32 system bootloader
    OpenBootloader,  // the port is opened again at 8E1 and the bootloader synchronised
    EraseFlash,      // the pages or sectors the image covers (or the whole flash) are erased
    WriteFlash,      // the image is written block by block (reports a share done)
    VerifyFlash,     // the flash is read back and compared (reports a share done)
    StartFirmware,   // GO to the image's start
    ErasePattern,    // the pattern position is erased
    UploadPicture,   // the picture goes out block by block (reports a share done)
    UploadPreview,   // the LCD preview goes out block by block (reports a share done)
};

// Plain words for a phase, as a command line shows it: "erasing the flash".
QString phaseName(RunPhase phase);

// Whether a phase reports how far it has come as a share of its work (a
// transfer). The other phases are waits: the reports they make, if any, are
// time spent against a time-out, not work done.
bool phaseHasPercent(RunPhase phase);

// The run calls these on the thread it runs on; an implementation that shows
// them elsewhere passes them on (the wizard queues them to its GUI thread).
class RunReport : public KorvoProgress {
public:
    // update(percent), from KorvoProgress: the share of the current phase that
    // is done, 0.0 to 100.0. False asks the run to stop after the block it
    // has just sent.

    // A phase begins. False asks the run to stop before it.
    virtual bool phase(RunPhase phase) = 0;

    // The wizard page's status line changes to text.
    virtual void status(const QString &text) = 0;

    // Whether a stop has been asked for, without reporting anything: for
    // the transport's own waits, which ask it (from the run's thread) while
    // no report is due. An implementation that can be asked to stop at any
    // time says so here too; this one never asks.
    virtual bool stopRequested() const { return false; }

    // During the flash erase: what a stop asked now waits for. unit is the
    // page or sector being erased ("sector 5"), after which the run stops,
    // or empty when the erase is one command (the whole flash), which the
    // run waits out; longestMs is the longest that may still take. Told as
    // each erase command begins and as its time passes. Nothing here.
    virtual void eraseUnderWay(const QString &unit, unsigned longestMs);

protected:
    ~RunReport() = default;
};
