// The cause of a failed step in plain words, for the message that reports
// it: worked out from what the step returned and from the diagnostic lines
// the libraries printed meanwhile.
#pragma once

#include <QString>
#include <QStringList>

#include "Stm32Bootload.h"

class SerialIo;

// The last line the libraries printed (the wizard's own lines, which begin
// "Korvo Setup: ", are passed over); empty when there is none.
QString lastLibraryLine(const QStringList &lines);

// Why a HEX file that exists was refused: the reader's own line about it.
QString hexFileCause(const QString &path, const QStringList &lines);

// Why the port did not open: what the transport said about it.
QString portOpenCause(const QStringList &lines);

// Why the line of port could not be used for the bootloader's
// synchronisation: "the line never went quiet: COM3 sent 4097 bytes in 0.4 s
// without a pause of 2.0 s", from what io's last flushInput() discarded.
QString noisyLineCause(const QString &port, const SerialIo *io);

// Why a bootloader step (named in what, e.g. "the erase") failed.
QString bootCause(BootResult result, const QString &what, const QStringList &lines);

// Why a picture or preview upload of total bytes failed.
QString uploadCause(const QStringList &lines, unsigned total);

struct RunResult;

// The text a page shows for a firmware or pattern run that failed: the run's
// status line, and its cause in plain words after a colon where the status
// does not already say it.
QString runFailureText(const RunResult &result);

// The same for a pattern run that failed, with lines the diagnostic lines of
// the run: where the generator broke off an upload is said from them, unless
// the adapter was unplugged (the run says that itself).
QString patternFailureText(const RunResult &result, const QStringList &lines);

// The cause alone of a pattern run that failed, said as patternFailureText
// says it: where the generator broke off an upload, or the run's own cause.
QString patternFailureCause(const RunResult &result, const QStringList &lines);
