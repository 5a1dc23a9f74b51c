// How a firmware or pattern run ended, in the words the wizard's page shows
// and the plain-words cause a command line prints, and where it left the
// generator.
#pragma once

#include <cstdint>

#include <QString>

enum class RunOutcome {
    Done,         // everything was done
    Refused,      // the file was refused; nothing was sent to the generator
    PortFailed,   // a serial port could not be opened
    DeviceFailed, // the generator or its bootloader did not answer, refused a
                  // command or the line hung up
    Stopped,      // the run was asked to stop and did, at a block or between phases
};

// Where a run left the generator.
enum class GeneratorState {
    Untouched,          // nothing was changed on it
    SentToBootloader,   // this run told it to restart into its bootloader, which has not answered;
                        // flash as it was before the run
    MaybeSentToBootloader, // a run quit while it was telling it to restart into its bootloader: it may or
                           // may not have heard; flash as it was before the run
    InBootloader,       // this run restarted it into its bootloader, which answered; flash as it
                        // was before the run
    NotKnown,           // a run that began at the bootloader, which has not answered: where the
                        // generator is and what its flash holds is not known
    InBootloaderAsLeft, // a run that began at the bootloader, which answered; the flash as an
                        // earlier run left it: it may be erased or partly written
    FlashMaybeErased,   // in its bootloader; an erase began and was not confirmed
    EraseCutOff,        // the line went during an EXTENDED ERASE: its bootloader may be waiting for a
                        // sector count no run can end; what the erase did before is as units say
    FlashErased,        // in its bootloader; flash erased: the pages or sectors erasedUnits names, or
                        // the whole flash
    FlashPartlyWritten, // in its bootloader; flash erased and (partly) written, the write unfinished
    FirmwareNotVerified, // in its bootloader; the new firmware written, its read-back not done or cut
                         // short: not verified, not started
    FirmwareNotStarted, // in its bootloader; the new firmware written (and read back, when asked), not started
    FlashDiffers,       // in its bootloader; the flash read back differs from the image
    FirmwareUpdated,    // the new firmware was started and the generator answers
    NewFirmwareSilent,  // the new firmware was written and started; the generator has not answered
    RunsFirmware,       // the generator answers with its firmware running; its flash is as it was
                        // before this run
    FirmwareSilent,     // its old firmware was started again and does not answer; flash as it was
    NoAnswer,           // neither the generator nor its bootloader answered; nothing was changed
    PatternEraseUnconfirmed, // the position's erase began and was not confirmed: it may be (partly) erased
    PatternIncomplete,  // the position was erased and holds an incomplete picture
    PreviewIncomplete,  // the position holds the new picture; its LCD preview is incomplete
    PatternInstalled,   // the position holds the new picture and its preview
};

struct RunResult {
    RunOutcome outcome = RunOutcome::Done;
    GeneratorState state = GeneratorState::Untouched;
    // The page's final status line: the success line or the error text.
    QString status;
    // The text of the page's message box; empty when the page shows none.
    QString message;
    // Why it failed, in plain words, naming the port or the file; empty on success.
    QString cause;
    // The pattern position of a pattern run, else -1.
    int position = -1;
    // A firmware run read the written flash back and found it equal to the image.
    bool readBack = false;
    // The pages or sectors a firmware run's erase was confirmed for, as
    // "pages 0-63" or "sector 5", and how many; empty (0) when it erased the
    // whole flash or erased nothing.
    QString erasedUnits;
    unsigned erasedCount = 0;
    // The bytes of the image or picture and preview the generator or its
    // bootloader acknowledged.
    uint64_t bytesWritten = 0;
    // The port's device went away during the run (a USB serial adapter
    // unplugged): the port was released, and the list of ports is out of date.
    bool portGone = false;

    bool ok() const { return outcome == RunOutcome::Done; }
    // Whether the generator was sent to its bootloader or found there: a
    // firmware run that starts at the bootloader work is the way on.
    bool inBootloader() const;
    // Where the generator is left, as a sentence: "The generator is waiting in
    // its bootloader; pages 0-63 of its flash are erased."
    QString stateText() const;
};

// The cause of a run whose serial port's device went away:
// "COM3: the USB serial adapter was unplugged while writing the flash".
QString unpluggedCause(const QString &port, const QString &during);
