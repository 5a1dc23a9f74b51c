/*
 * Turns the outcome of a failed operation and the lines the libraries printed during it into a
 * short cause for the user. The lines are searched from the newest back, so the latest matching
 * message decides, and a fixed phrase stands in when nothing fits. The boot and upload causes
 * depend on the exact wording of those lines and on which line comes directly before another, so a
 * changed message or order changes the cause. For a pattern run, the upload cause replaces the
 * recorded one only when the device failed while its port was still there.
 */
#include "FailureCause.h"

#include "FileProblem.h"
#include "PatternImage.h"
#include "RunResult.h"
#include "SerialIo.h"

#include <QRegularExpression>

namespace {

// Lines that begin so are the program's own messages and must not be taken for a library's cause.
const QString ownPrefix = QStringLiteral("Korvo Setup: ");

} // namespace

// Gives the newest line that is neither blank nor the program's own, trimmed, or an empty string
// when there is none; the callers here then use their own phrase.
QString lastLibraryLine(const QStringList &lines)
{
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QString line = lines[i].trimmed();
        if (!line.isEmpty() && !line.startsWith(ownPrefix))
            return line;
    }
    return QString();
}

QString hexFileCause(const QString &path, const QStringList &lines)
{
    // A problem with the file itself goes first, before anything a reader printed about its
    // content.
    const QString problem = fileProblem(path);
    if (!problem.isEmpty())
        return problem;
    QString line = lastLibraryLine(lines);
    // The reader's name goes: the cause is what it said.
    for (const QString &reader : {QStringLiteral("readHexFile: "), QStringLiteral("readFirmwareImage: ")}) {
        // For example, "readHexFile: bad record" becomes "bad record".
        if (line.startsWith(reader))
            line.remove(0, reader.size());
    }
    return line.isEmpty() ? QStringLiteral("it is not a firmware file the wizard can read") : line;
}

QString portOpenCause(const QStringList &lines)
{
    const QString line = lastLibraryLine(lines);
    return line.isEmpty() ? QStringLiteral("the port did not open") : line;
}

QString noisyLineCause(const QString &port, const SerialIo *io)
{
    if (!io)
        return QStringLiteral("the line never went quiet");
    // Works on a copy, whose end is set to NeverQuiet so that the wording fits a noisy line
    // whatever the last flush recorded.
    SerialIo::FlushReport report = io->lastFlush();
    report.end = SerialIo::FlushReport::NeverQuiet;
    return QString::fromStdString(SerialIo::noisyLineCause(report, port.toLocal8Bit().constData()));
}

// The text in what names the step and is set into the phrases as it stands, as in "the bootloader
// refused " followed by it. Results with a fixed meaning return from the switch; a protocol error
// goes on to the search for the byte that was received.
QString bootCause(BootResult result, const QString &what, const QStringList &lines)
{
    switch (result) {
    case BootOk:
        return QString();
    case BootOpenFailed:
        return QStringLiteral("the port did not open: ") + portOpenCause(lines);
    case BootNoSync:
        return QStringLiteral("the bootloader did not answer the synchronisation byte");
    case BootStopped:
        return QStringLiteral("stopped by the user");
    case BootNotOpen:
        return QStringLiteral("the port is not open");
    case BootVerifyFailed:
        return QStringLiteral("the flash read back differs from the image");
    case BootUnsupported:
        return QStringLiteral("the bootloader does not offer the command");
    case BootNoQuiet: {
        // The transport said what it saw.
        static const QString said = QStringLiteral("flushInput: ");
        for (int i = lines.size() - 1; i >= 0; --i) {
            if (lines[i].startsWith(said + QStringLiteral("the line never went quiet")))
                return lines[i].mid(said.size()).trimmed();
        }
        return QStringLiteral("the line never went quiet");
    }
    case BootProtocolError:
        break;
    }
    // The client says what it expected and what it got instead; before a
    // missing answer it says how the wait for it ended.
    static const QRegularExpression received(QStringLiteral("expected 0x([0-9a-f]{2}), received 0x([0-9a-f]{2})"));
    // Only the newest line with an expected and a received byte decides, since each path after a
    // match returns.
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QRegularExpressionMatch m = received.match(lines[i]);
        if (!m.hasMatch())
            continue;
        const QString got = m.captured(2);
        // 0x1f is the byte with which the STM32 bootloader refuses a command.
        if (got == QLatin1String("1f"))
            return QStringLiteral("the bootloader refused ") + what;
        // 0xff counts as a missing answer only when the line just before tells how the wait ended:
        // "readyForRead: -1" is a failed port, "readyForRead: 0" a timeout. Without such a line it
        // is reported as a byte that really came.
        if (got == QLatin1String("ff") && i > 0 && lines[i - 1].startsWith(QStringLiteral("readyForRead: -1")))
            return QStringLiteral("the port failed during ") + what + QStringLiteral(" (was the cable pulled?)");
        if (got == QLatin1String("ff") && i > 0 && lines[i - 1].startsWith(QStringLiteral("readyForRead: 0")))
            return QStringLiteral("the bootloader did not answer ") + what + QStringLiteral(" in time");
        // Passing both texts to one arg call keeps a percent sign within what from being taken for
        // a placeholder.
        return QStringLiteral("the bootloader answered 0x%1 to %2 instead of acknowledging it").arg(got, what);
    }
    return QStringLiteral("the bootloader did not acknowledge ") + what;
}

// Finds the newest failure line of loadImage or loadLcdImage and looks at the line directly before
// it to tell a wrong answer from a missing one. The three prefixes are compared letter for letter,
// so the odd spelling "recevied " has to stay as it is. With total 1000, "Error loading image at
// byte 768 (0x00000300)" and no such line before it gives "the generator stopped answering at byte
// 768 of 1000".
QString uploadCause(const QStringList &lines, unsigned total)
{
    static const QRegularExpression failedAt(QStringLiteral("^Error loading (?:lcd )?image at (?:byte|index) (-?\\d+)"));
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QRegularExpressionMatch m = failedAt.match(lines[i]);
        if (!m.hasMatch())
            continue;
        // A wrong answer leaves its own lines before the failure; a missing one none.
        const bool wrongAnswer = i > 0
            && (lines[i - 1].startsWith(QStringLiteral("received ")) || lines[i - 1].startsWith(QStringLiteral("t2("))
                || lines[i - 1].startsWith(QStringLiteral("recevied ")));
        // The number in a preview line is a block index, not a byte position, so it is not shown.
        const QString where = lines[i].contains(QStringLiteral("lcd image"))
                                  ? QStringLiteral("the preview")
                                  : QStringLiteral("byte %1 of %2").arg(m.captured(1)).arg(total);
        return wrongAnswer ? QStringLiteral("the generator gave a wrong answer at ") + where
                           : QStringLiteral("the generator stopped answering at ") + where;
    }
    // Without a failure line, the newest library message is the best cause there is.
    const QString line = lastLibraryLine(lines);
    return line.isEmpty() ? QStringLiteral("the generator did not answer") : line;
}

QString runFailureText(const RunResult &result)
{
    const QString text = result.message.isEmpty() ? result.status : result.message;
    // The cause is left off when the text already contains it or runs over several lines, where a
    // tail after the last line would not read as part of the sentence.
    if (result.cause.isEmpty() || text.contains(QLatin1Char('\n')) || text.contains(result.cause))
        return text;
    return text + QStringLiteral(": ") + result.cause;
}

QString patternFailureText(const RunResult &result, const QStringList &lines)
{
    QString text = runFailureText(result);
    // These conditions match those in patternFailureCause and have to change together with them.
    // An incomplete pattern starts from the message, an incomplete preview from the status; every
    // other result keeps the text of runFailureText.
    const bool deviceFailed = result.outcome == RunOutcome::DeviceFailed && !result.portGone;
    if (deviceFailed && result.state == GeneratorState::PatternIncomplete)
        text = result.message + QStringLiteral(": ") + patternFailureCause(result, lines);
    else if (deviceFailed && result.state == GeneratorState::PreviewIncomplete)
        text = result.status + QStringLiteral(": ") + patternFailureCause(result, lines);
    return text;
}

QString patternFailureCause(const RunResult &result, const QStringList &lines)
{
    // When the port is gone, the recorded cause is kept and the printed lines are not searched.
    const bool deviceFailed = result.outcome == RunOutcome::DeviceFailed && !result.portGone;
    if (deviceFailed && result.state == GeneratorState::PatternIncomplete)
        return uploadCause(lines, unsigned(patternBytes));
    // The total is in bytes, two for each pixel of the preview.
    if (deviceFailed && result.state == GeneratorState::PreviewIncomplete)
        return uploadCause(lines, unsigned(lcdPreviewWidth * lcdPreviewHeight * 2));
    return result.cause;
}
