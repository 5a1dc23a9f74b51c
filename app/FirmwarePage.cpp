// Page 3 for a firmware file: Start checks the HEX file's image, hands the
// generator to its system bootloader, writes the image into its flash, reads
// it back and starts it (the firmware run, on the wizard's device thread).
#include <memory>

#include <QByteArray>
#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVariant>

#include "DetailsPane.h"
#include "DeviceThread.h"
#include "FailureCause.h"
#include "FileSelectPage.h"
#include "FirmwareRun.h"
#include "FitWidgets.h"
#include "HeldConnection.h"
#include "Korvo.h"
#include "MagicLabel.h"
#include "Messages.h"
#include "PageFit.h"
#include "Progress.h"
#include "QsPage.h"
#include "RunClock.h"
#include "RunGuard.h"

namespace {

// What a technician does after a run that left the generator without
// working firmware.
const char *const finishLater =
    " Leave it switched on and run the wizard again: Verify finds it waiting in its bootloader, and choosing the "
    "firmware file again finishes the update.";

// What Cancel tells about the generator after a firmware run that did not
// finish: empty while its firmware is untouched or the new one runs. earlier
// is what an earlier run left.
QString firmwareStateText(const RunResult &result, const QString &earlier)
{
    switch (result.state) {
    case GeneratorState::Untouched:
        return earlier;
    case GeneratorState::SentToBootloader:
    case GeneratorState::InBootloader:
        if (!earlier.isEmpty())
            return earlier;
        return QStringLiteral("The Korvo may be waiting in its bootloader; its old firmware is still in place, and "
                              "cycling its power starts it again. Running the wizard again finishes the update.");
    case GeneratorState::NotKnown:
        if (!earlier.isEmpty())
            return earlier;
        // Stopped before its bootloader was asked: it waits there as Verify found it.
        if (result.outcome != RunOutcome::Stopped)
            return QStringLiteral("The Korvo's bootloader did not answer; an earlier update may have left its "
                                  "firmware incomplete.") +
                   QLatin1String(finishLater);
        Q_FALLTHROUGH();
    case GeneratorState::InBootloaderAsLeft:
        if (!earlier.isEmpty())
            return earlier;
        return QStringLiteral("The Korvo is waiting in its bootloader, where an earlier update left it; its "
                              "firmware may be incomplete.") +
               QLatin1String(finishLater);
    case GeneratorState::EraseCutOff:
        return QStringLiteral("The line to the Korvo went in the middle of an erase command: its bootloader may be "
                              "left waiting for bytes no run can send, and its flash may be partly erased. Switch the "
                              "Korvo off and on, then run the wizard again; if Verify then finds nothing, its flash no "
                              "longer holds a firmware that starts.");
    case GeneratorState::FlashMaybeErased:
    case GeneratorState::FlashErased:
        return QStringLiteral("The Korvo is waiting in its bootloader and its flash may be partly erased: it cannot "
                              "start until the update is finished.") +
               QLatin1String(finishLater);
    case GeneratorState::FlashPartlyWritten:
        return QStringLiteral("The Korvo is waiting in its bootloader with its flash erased and partly written: it "
                              "cannot start until the update is finished.") +
               QLatin1String(finishLater);
    case GeneratorState::FlashDiffers:
        return QStringLiteral("The Korvo is waiting in its bootloader and its flash does not hold the new firmware "
                              "as it was written: it must not be started until the update is finished.") +
               QLatin1String(finishLater);
    case GeneratorState::FirmwareNotVerified:
        // The read-back was cut short: GO was never sent.
        return QStringLiteral("The Korvo is waiting in its bootloader with the new firmware written, but not "
                              "verified and not started. Leave it switched on and run the wizard again: Verify finds "
                              "it waiting in its bootloader, and Start with the firmware file finishes the update.");
    case GeneratorState::FirmwareNotStarted:
        if (result.outcome == RunOutcome::Stopped)
            return QStringLiteral("The Korvo is waiting in its bootloader with the new firmware written%1, but not "
                                  "started: cycling its power starts the new firmware, and running the wizard again "
                                  "finishes the update too.")
                .arg(result.readBack ? QStringLiteral(" and verified") : QString());
        return QStringLiteral("The Korvo is waiting in its bootloader with the new firmware written, but it did not "
                              "confirm the start: cycling its power starts the new firmware, and running the wizard "
                              "again finishes the update too.");
    case GeneratorState::NewFirmwareSilent:
        if (result.outcome != RunOutcome::DeviceFailed)
            return QStringLiteral("The new firmware is in the Korvo's flash and was started; the update stopped "
                                  "before the Korvo answered. If it does not answer, cycle its power.");
        return QStringLiteral("The new firmware is in the Korvo's flash and was started, but the Korvo does not "
                              "answer: cycle its power.");
    case GeneratorState::FirmwareSilent:
        return QStringLiteral("The Korvo's firmware was started again but does not answer; its flash is as it was: "
                              "cycle its power.");
    case GeneratorState::NoAnswer:
        return earlier;
    default:
        return QString();
    }
}

// The status line of a run the user stopped: what it left.
QString stoppedText(const RunResult &result)
{
    QString left;
    switch (result.state) {
    case GeneratorState::Untouched:
        left = QStringLiteral("nothing was changed on the generator");
        break;
    case GeneratorState::SentToBootloader:
        left = QStringLiteral("the generator was told to restart into its bootloader, its old firmware still in "
                              "place");
        break;
    case GeneratorState::InBootloader:
        left = QStringLiteral("the generator waits in its bootloader, its old firmware still in place");
        break;
    case GeneratorState::NotKnown:
    case GeneratorState::InBootloaderAsLeft:
        left = QStringLiteral("the generator waits in its bootloader, its flash as an earlier run left it");
        break;
    case GeneratorState::FlashMaybeErased:
    case GeneratorState::FlashErased:
        left = QStringLiteral("the flash may be partly erased");
        break;
    case GeneratorState::FlashPartlyWritten:
        left = QStringLiteral("the flash is erased and partly written");
        break;
    case GeneratorState::FirmwareNotVerified:
        left = QStringLiteral("the new firmware is written but not verified and not started");
        break;
    case GeneratorState::FirmwareNotStarted:
        left = QStringLiteral("the new firmware is written but not started");
        break;
    case GeneratorState::NewFirmwareSilent:
        left = QStringLiteral("the new firmware was started, but the generator has not answered");
        break;
    default:
        left = result.stateText();
        break;
    }
    return QStringLiteral("Firmware update stopped: ") + left;
}

} // namespace

QsPage *Korvo::createFirmwarePage()
{
    auto *page = new QsPage("Firmware");
    auto *layout = new QGridLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    page->setLayout(layout);

    // Wrapped, it keeps the height of its lines: the rows under it are not
    // squeezed when the page is narrow.
    auto *help = new QLabel(tr("Click \"Start\" to begin firmware update."));
    showWrappedTextWhole(help);
    layout->addWidget(help, 0, 0, 1, 3);

    // Reading the flash back doubles the time on the line; it is what shows
    // a write the part did not keep.
    auto *verify = new QCheckBox(tr("Verify after writing"));
    verify->setChecked(true);
    page->registerField(QStringLiteral("verifyAfterWriting"), verify, "checked");
    layout->addWidget(verify, 1, 0, 1, 1);

    startButton = new QPushButton(tr("Start"));
    // Enter never starts a run by itself.
    startButton->setAutoDefault(false);
    connect(startButton, &QPushButton::clicked, this, &Korvo::on_loadFirmware_clicked);
    layout->addWidget(startButton, 2, 0, 1, 1);

    runBar = new FitProgressBar;
    page->registerField(QStringLiteral("bmProgress"), runBar, "value");
    layout->addWidget(runBar, 2, 1, 1, 4);

    // Just over the bar: the phase at its left end, the run's time at its
    // right end.
    layout->addWidget(createBarHeader(), 1, 1, 1, 4);

    // Long texts (a stopped update, an image too large) wrap and make the
    // page taller, never wider.
    auto *status = new MagicLabel;
    showWrappedTextWhole(status);
    status->registerAsField("bmStatus1", page);
    layout->addWidget(status, 3, 0, 1, 5);

    addDetailsPane(layout, 4, 5);
    // Room the page does not need stays below it.
    layout->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 5, 0);

    // Next waits for a successful run: only then is the new firmware in.
    page->complete = false;
    return page;
}

void Korvo::on_loadFirmware_clicked()
{
    if (deviceBusy())
        return;
    if (!reopenUnpluggedPort())
        return;
    // Run guard: a second Start starts nothing, and navigation waits for the
    // run; the check box stays as it was when the run began.
    auto guarded = std::make_shared<RunGuard::Run>(
        *runGuard, uploadPage, QList<QWidget *>{uploadPage ? uploadPage->findChild<QCheckBox *>() : nullptr});
    if (!*guarded)
        return;

    FirmwareJob job;
    job.fileName = filePage ? filePage->fileName : QString();
    // The bootloader is looked for on the port that was verified, whatever
    // the port list or the combo box show by now.
    job.portName = verifiedPort;
    job.timings = runTimings;
    // Without a connection the generator is already in its bootloader (an
    // earlier run restarted it there, or Verify found it waiting): go on
    // with the bootloader, where that run stopped.
    job.fromBootloader = korvoIo == nullptr;
    job.verify = field(QStringLiteral("verifyAfterWriting")).toBool();

    beginRunDetails(uploadPage, QStringLiteral("firmware update from ") + job.fileName);

    auto run = std::make_shared<FirmwareRun>(job);
    const QString earlier = generatorState;
    auto finish = [this, run, earlier, guarded]() mutable {
        const RunResult &result = run->result();
        endRunProgress();
        const bool anotherFile = offerAnotherFile(result);
        generatorState = firmwareStateText(result, earlier);
        lastRunFailed = !result.ok();
        if (result.ok()) {
            setField(QStringLiteral("bmStatus1"), result.status);
            finishText = tr("Your Korvo generator is now updated.  Please cycle the power button for the changes "
                            "to take effect.");
            // The run hands back the connection on which the new firmware
            // answered: nothing more goes over it, and the port is free for
            // others.
            releaseConnection();
            logLine(result.status);
            setProgress(100.0);
            // Only now may the wizard move on.
            if (uploadPage)
                uploadPage->setComplete(true);
        } else if (result.outcome == RunOutcome::Stopped) {
            // Stopped by the user: the window is about to close, once it has
            // said what the generator was left in.
            const QString text = stoppedText(result);
            logLine(text);
            setField(QStringLiteral("bmStatus1"), text);
            stopReport_ = generatorState.isEmpty() ? text : generatorState;
            stopReportIcon_ =
                result.state == GeneratorState::Untouched ? QMessageBox::Information : QMessageBox::Warning;
            if (startButton)
                startButton->setEnabled(true);
        } else {
            // The bar stays where the run ended, and Next stays disabled.
            // What happened, what the generator holds now, what to do.
            const QString text = failureText(runFailureText(result), result.stateText(),
                                             anotherFile ? tr("Click \"Back\" to choose another file.")
                                                         : nextStepText(result));
            logLine(text);
            setField(QStringLiteral("bmStatus1"), text);
            if (startButton)
                startButton->setEnabled(true);
            showMessage(this, result.outcome == RunOutcome::Refused ? QMessageBox::Warning : QMessageBox::Critical,
                        text);
        }
        // The buttons come back once the outcome has been shown.
        guarded.reset();
    };

    // The file is read and checked here, before anything else happens.
    if (!run->prepare()) {
        finish();
        return;
    }
    if (startButton)
        startButton->setEnabled(false);
    beginRunProgress();
    progress->clearStop();
    // The run owns the generator connection while it goes on; the wizard
    // takes back the one it ends with here, on the GUI thread, once the
    // device thread has ended.
    auto given = std::make_shared<GeneratorConnection>(handOverConnection(serialIo, korvoIo));
    const bool started = deviceThread->start(
        [run, given, report = progress] { run->run(std::move(*given), report); },
        [this, run, finish]() mutable {
            keepConnection(run->takeConnection(), serialIo, korvoIo);
            finish();
        });
    if (!started)
        keepConnection(std::move(*given), serialIo, korvoIo);
}
