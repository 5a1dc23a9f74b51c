/*
 * Replaces one stored pattern in three phases: erase the position, upload the picture, upload its
 * LCD preview. run() wraps runSteps(), which has prepare() judge the job before anything is sent
 * and then moves result_.state forward at each point where the generator's contents change.
 * Failures and stops leave through end(), which does not touch that state, so the result still
 * tells how far the generator got. One StopLatch wraps the caller's report for the whole run.
 */
#include "PatternRun.h"

#include <QFileInfo>

#include "KorvoIo.h"
#include "PatternImage.h"
#include "StopLatch.h"

namespace {

// The port a connection is on, as the user knows it: without the "\\.\"
// of a Windows device path.
QString portOf(const KorvoIo *korvoIo)
{
    SerialIo *io = korvoIo->serialIo();
    const char *name = io ? io->name() : nullptr;
    QString port = QString::fromLocal8Bit(name ? name : "the port");
    // The C++ literal spells four characters, so a port named \\.\COM12 becomes COM12.
    if (port.startsWith(QStringLiteral("\\\\.\\")))
        port.remove(0, 4);
    return port;
}

} // namespace

PatternRun::PatternRun(PatternJob job)
    : job_(std::move(job))
{
    result_.position = job_.position;
}

bool PatternRun::prepare()
{
    if (prepared_)
        return accepted_;
    // Set before the checks, so a refusal is remembered too: a later call returns the first
    // verdict and leaves result_ alone.
    prepared_ = true;

    const QString shortName = QFileInfo(job_.fileName).fileName();
    if (job_.position < 0 || job_.position >= positions) {
        end(RunOutcome::Refused, QStringLiteral("Error loading ") + shortName,
            QStringLiteral("Couldn't load ") + shortName,
            QStringLiteral("pattern position %1 does not exist (0 to 9)").arg(job_.position));
        return false;
    }
    // An empty picture would erase the position and put nothing in its place.
    if (job_.picture.isNull() && job_.converted.isNull()) {
        end(RunOutcome::Refused, QStringLiteral("Error loading ") + shortName,
            QStringLiteral("Couldn't load ") + shortName,
            QStringLiteral("the picture could not be decoded"));
        return false;
    }
    accepted_ = true;
    return true;
}

const RunResult &PatternRun::end(RunOutcome outcome, const QString &status, const QString &message,
                                 const QString &cause)
{
    result_.outcome = outcome;
    result_.status = status;
    result_.message = message;
    result_.cause = cause;
    return result_;
}

const RunResult &PatternRun::stopped()
{
    // The text is built from result_.state, so a caller must bring the state up to date before it
    // returns through here.
    return end(RunOutcome::Stopped, QStringLiteral("Stopped. ") + result_.stateText(), QString(),
               QStringLiteral("stopped on request"));
}

ConvertedPicture convertPicture(const QImage &picture)
{
    ConvertedPicture converted;
    if (picture.isNull())
        return converted;
    // The preview is made from the fitted pattern, not from the source picture, just as runSteps()
    // does when the job brings no preview.
    converted.pattern = toPatternImage(fitPatternImage(picture));
    converted.preview = toLcdPreview(converted.pattern);
    return converted;
}

const RunResult &PatternRun::run(KorvoIo *korvoIo, RunReport *report)
{
    // The connection's counter may already hold earlier traffic, so the run reports the
    // difference: 5000 before and 8000 after give 3000 bytes written.
    const uint64_t before = korvoIo ? korvoIo->bytesAcknowledged() : 0;
    runSteps(korvoIo, report);
    if (korvoIo)
        result_.bytesWritten = korvoIo->bytesAcknowledged() - before;
    return result_;
}

const RunResult &PatternRun::runSteps(KorvoIo *korvoIo, RunReport *report)
{
    if (!prepare())
        return result_;
    // A job can be run again, so nothing of an earlier outcome may remain; the position is part of
    // what is cleared and has to be set again.
    result_ = RunResult();
    result_.position = job_.position;
    StopLatch r(report);
    const QString shortName = QFileInfo(job_.fileName).fileName();
    const QString pictureFailed = QStringLiteral("Error loading ") + shortName;
    const QString pictureMessage = QStringLiteral("Couldn't load ") + shortName;

    if (!r.phase(RunPhase::ErasePattern))
        return stopped();
    r.status(QStringLiteral("Erasing Flash"));
    if (!korvoIo)
        return end(RunOutcome::DeviceFailed, pictureFailed, pictureMessage,
                   QStringLiteral("there is no connection to the generator"));
    job_.timings.applyTo(*korvoIo);
    // Set before the erase is asked for: from here until the confirmation the old pattern can no
    // longer be counted on, and a stop or failure in between must say so.
    result_.state = GeneratorState::PatternEraseUnconfirmed;
    // Blocks sent while the generator still erases are lost: the picture
    // goes only once the erase was confirmed.
    // A stop asked during the erase waits for its end: the generator goes
    // on erasing whatever is sent.
    bool confirmed = false;
    const bool erased = korvoIo->erasePatternSlot(job_.position, &r, &confirmed);
    // The adapter was unplugged: nothing more can reach the generator.
    auto lost = [&](const QString &status, const QString &message, RunPhase phase) -> const RunResult & {
        // Captures result_ through this, so the state reached before the unplugging stays in the
        // result.
        result_.portGone = true;
        return end(RunOutcome::DeviceFailed, status, message,
                   unpluggedCause(portOf(korvoIo), QStringLiteral("while ") + phaseName(phase)));
    };
    // Comes before the stop check, so a failed erase on an unplugged adapter is reported as a
    // device failure even when a stop was asked as well.
    if (!erased && korvoIo->deviceGone())
        return lost(pictureFailed, pictureMessage, RunPhase::ErasePattern);
    if (r.stopped()) {
        // A stop can arrive after the erase was confirmed; the position is then known to be erased
        // and without its picture, which is more than "unconfirmed" says.
        if (confirmed)
            result_.state = GeneratorState::PatternIncomplete;
        return stopped();
    }
    if (!erased)
        return end(RunOutcome::DeviceFailed, pictureFailed, pictureMessage,
                   QStringLiteral("the generator did not confirm the erase of pattern position %1; no picture was "
                                  "sent")
                       .arg(job_.position));
    result_.state = GeneratorState::PatternIncomplete;
    r.update(0.0);

    if (!r.phase(RunPhase::UploadPicture))
        return stopped();
    r.status(QStringLiteral("Loading ") + shortName);
    // This local image keeps the pixels alive while loadImage() reads them, and constBits() does
    // not detach a copy shared with other runs. At 24 bits a row takes 5760 bytes, a multiple of
    // four, so QImage adds no padding and the size is 1920 x 1080 x 3 = 6220800 bytes.
    const QImage patternImage =
        job_.converted.isNull() ? toPatternImage(fitPatternImage(job_.picture)) : job_.converted;
    if (!korvoIo->loadImage(patternImage.constBits(), unsigned(patternImage.sizeInBytes()), &r)) {
        if (korvoIo->deviceGone())
            return lost(pictureFailed, pictureMessage, RunPhase::UploadPicture);
        if (r.stopped())
            return stopped();
        return end(RunOutcome::DeviceFailed, pictureFailed, pictureMessage,
                   QStringLiteral("the generator stopped answering during the picture upload")); 
    }
    r.status(shortName + QStringLiteral(" Loaded Successfully"));
    // Moved on before the next phase is announced, so a stop there reports a complete picture that
    // lacks only its preview.
    result_.state = GeneratorState::PreviewIncomplete;
    r.update(100.0);

    if (!r.phase(RunPhase::UploadPreview))
        return stopped();
    r.status(QStringLiteral("Loading LCD Preview."));
    const QImage preview = job_.preview.isNull() ? toLcdPreview(patternImage) : job_.preview;
    r.update(0.0);
    // Position 3, for example, goes to preview index 39.
    if (!korvoIo->loadLcdImage(job_.position + firstPreviewIndex, preview.constBits(),
                               unsigned(preview.sizeInBytes()), &r)) {
        if (korvoIo->deviceGone())
            return lost(QStringLiteral("Error loading LCD Preview"), QString(), RunPhase::UploadPreview);
        if (r.stopped())
            return stopped();
        return end(RunOutcome::DeviceFailed, QStringLiteral("Error loading LCD Preview"), QString(),
                   QStringLiteral("the generator stopped answering during the LCD preview upload"));
    }
    r.update(100.0);
    result_.state = GeneratorState::PatternInstalled;
    return end(RunOutcome::Done, QStringLiteral("KORVO Pattern has been installed."), QString(), QString());
}
