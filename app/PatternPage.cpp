// Page 3 for a picture: the user picks one of the ten pattern positions and
// Start replaces it with the picture and its LCD preview (the pattern run,
// on the wizard's device thread).
#include <memory>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QFileInfo>
#include <QGridLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVariant>

#include "DetailsPane.h"
#include "DeviceThread.h"
#include "FailureCause.h"
#include "FileSelectPage.h"
#include "FitWidgets.h"
#include "Korvo.h"
#include "MagicLabel.h"
#include "Messages.h"
#include "PatternRun.h"
#include "Progress.h"
#include "QsPage.h"
#include "RunClock.h"
#include "RunGuard.h"
#include "PageFit.h"

QsPage *Korvo::createPatternPage()
{
    auto *page = new QsPage("Load Bitmap");
    auto *layout = new QGridLayout;
    layout->setContentsMargins(0, 0, 0, 0);

    auto *help = new QLabel(
        tr("Select the pattern you want to replace, the image may not match if you have changed pattern's, for "
           "your convenience the position number is also on the image, the position corresponds with pressing the "
           "\"up\" button to move through the patterns"));
    showWrappedTextWhole(help);
    layout->addWidget(help, 0, 0, 1, 6);

    // The ten positions in as many columns as the window's width takes;
    // a low window scrolls them.
    auto *positions = new ButtonFlowArea;
    positions->setObjectName(QStringLiteral("positions"));
    positions->maxColumns = 5;
    positions->preferredColumns = 3;
    // The group belongs to the wizard, like the member that holds it.
    slotGroup = new QButtonGroup(this);
    for (int i = 0; i < PatternRun::positions; ++i) {
        auto *button = new QRadioButton;
        button->setIcon(QIcon(QString::asprintf(":/Artwork/preview/pattern-%d.png", i)));
        // The previews are 3:2; shown at half their size.
        button->setIconSize(QSize(96, 64));
        button->setToolTip(tr("Pattern position %1").arg(i));
        // None is chosen for the user: Start would overwrite a stored
        // pattern.
        button->setChecked(false);
        slotGroup->addButton(button, i);
        positions->addButton(button);
    }
    layout->addWidget(positions, 1, 0, 1, 6);
    layout->setRowStretch(1, 1);

    // Just over the bar: the phase at its left end, the run's time at its
    // right end.
    layout->addWidget(createBarHeader(), 2, 1, 1, 5);

    startButton = new QPushButton(tr("Start"));
    // Enter never starts a run by itself.
    startButton->setAutoDefault(false);
    connect(startButton, &QPushButton::clicked, this, &Korvo::on_loadBitmap_clicked);
    layout->addWidget(startButton, 3, 0, 1, 1);
    // Start waits for the first choice of a position; after that, the runs
    // decide whether it can be pressed again.
    startButton->setEnabled(false);
    auto firstChoice = std::make_shared<QMetaObject::Connection>();
    *firstChoice = connect(slotGroup, &QButtonGroup::idToggled, startButton,
                           [this, firstChoice](int, bool checked) {
                               if (!checked)
                                   return;
                               disconnect(*firstChoice);
                               if (startButton && !deviceBusy())
                                   startButton->setEnabled(true);
                           });

    runBar = new FitProgressBar;
    page->registerField(QStringLiteral("bmProgress"), runBar, "value");
    layout->addWidget(runBar, 3, 1, 1, 5);

    // Long texts wrap and make the page taller, never wider.
    // Until a run says how it goes, the status line says what to do.
    auto *status = new MagicLabel(tr("Choose a position, then press Start"));
    showWrappedTextWhole(status);
    status->registerAsField("bmStatus1", page);
    // A longer status (a failure: what happened, what the position holds,
    // what to do) takes room from the positions: once the page has laid it
    // out, the window grows towards it as far as the screen allows.
    connect(status, &MagicLabel::ltextChanged, page, [page] {
        QTimer::singleShot(0, page, [page] { growWindowTowards(page); });
    });
    layout->addWidget(status, 4, 0, 1, 6);

    addDetailsPane(layout, 5, 6);

    page->setLayout(layout);
    // Next waits for a run to end; nothing is shown yet, so no signal.
    page->complete = false;
    return page;
}

void Korvo::on_loadBitmap_clicked()
{
    if (deviceBusy())
        return;
    // No run without a position the user chose.
    const int chosen = slotGroup ? slotGroup->checkedId() : -1;
    if (chosen < 0)
        return;
    if (!reopenUnpluggedPort())
        return;
    // Run guard: a second Start starts nothing; the positions and navigation
    // wait for the run.
    QList<QWidget *> positions;
    if (slotGroup) {
        for (QAbstractButton *button : slotGroup->buttons())
            positions << button;
    }
    auto guarded = std::make_shared<RunGuard::Run>(*runGuard, uploadPage, positions);
    if (!*guarded)
        return;

    PatternJob job;
    // Read once: changing the choice during the run changes nothing for it.
    job.position = chosen;
    job.fileName = filePage ? filePage->fileName : QString();
    // The run works on an image: a pixmap belongs to the GUI thread.
    job.picture = picture.toImage();
    job.timings = runTimings;
    const QString shortName = QFileInfo(job.fileName).fileName();

    beginRunDetails(uploadPage, QStringLiteral("pattern position %1 from %2").arg(job.position).arg(job.fileName));

    auto run = std::make_shared<PatternRun>(job);
    auto finish = [this, run, shortName, guarded]() mutable {
        const RunResult &result = run->result();
        const int position = run->job().position;
        endRunProgress();
        const bool anotherFile = offerAnotherFile(result);
        QString finalStatus = result.status;
        // What the Finish page will say; nothing changed when the generator
        // was not touched.
        // A run that failed before it touched the generator changed nothing:
        // the status says why, and Next still waits for a run.
        const bool untouched = !result.ok() && result.outcome != RunOutcome::Stopped &&
                               result.state == GeneratorState::Untouched;
        if (!untouched)
            lastRunFailed = !result.ok();
        switch (result.state) {
        case GeneratorState::PatternInstalled:
            finishText = QStringLiteral("Your Korvo generator is now updated: pattern position %1 holds %2.  Please "
                                        "cycle the power button for the changes to take effect.")
                             .arg(position)
                             .arg(shortName);
            break;
        case GeneratorState::PreviewIncomplete:
            finishText = QStringLiteral("The picture %1 is installed at pattern position %2, but its LCD preview "
                                        "could not be sent: the generator's display may show an old or incomplete "
                                        "preview.  Run the wizard again to replace both.")
                             .arg(shortName)
                             .arg(position);
            break;
        case GeneratorState::PatternIncomplete:
            finishText = QStringLiteral("The pattern upload failed: pattern position %1 of your Korvo generator now "
                                        "holds an incomplete picture.  Run the wizard again to replace it.")
                             .arg(position);
            break;
        case GeneratorState::PatternEraseUnconfirmed:
            finishText = QStringLiteral("The generator did not confirm the erase of pattern position %1: the "
                                        "position may be erased and holds no complete picture.  Run the wizard "
                                        "again to replace it.")
                             .arg(position);
            break;
        default:
            break;
        }
        if (result.outcome == RunOutcome::Stopped) {
            // A stop asked for by the user: the window closes once the run is over.
            finalStatus = result.state == GeneratorState::PreviewIncomplete
                              ? QStringLiteral("Stopped: the LCD preview of pattern position %1 is incomplete")
                                    .arg(position)
                          : result.state == GeneratorState::PatternIncomplete
                              ? QStringLiteral("Stopped: pattern position %1 now holds an incomplete picture")
                                    .arg(position)
                          : result.state == GeneratorState::PatternEraseUnconfirmed
                              ? QStringLiteral("Stopped: pattern position %1 may be partly erased").arg(position)
                              : QStringLiteral("Stopped: nothing was changed on the generator");
            // Said once more in a message box before the window closes.
            stopReportIcon_ = QMessageBox::Warning;
            switch (result.state) {
            case GeneratorState::PatternEraseUnconfirmed:
                stopReport_ = tr("The transfer was stopped: pattern position %1 may be partly erased and holds no "
                                 "complete picture.  Run the wizard again to replace it.")
                                  .arg(position);
                break;
            case GeneratorState::PatternIncomplete:
                stopReport_ = tr("The transfer was stopped: pattern position %1 of your Korvo generator now holds "
                                 "an incomplete picture.  Run the wizard again to replace it.")
                                  .arg(position);
                break;
            case GeneratorState::PreviewIncomplete:
                stopReport_ = tr("The transfer was stopped: pattern position %1 holds %2, but its LCD preview is "
                                 "incomplete.  Run the wizard again to replace both.")
                                  .arg(position)
                                  .arg(shortName);
                break;
            default:
                stopReport_ = tr("The transfer was stopped before anything was changed on the generator.");
                stopReportIcon_ = QMessageBox::Information;
                break;
            }
        } else if (!result.ok()) {
            // The diagnostic lines say where an upload broke off, unless the
            // adapter was unplugged: that is the cause, and the run says so.
            // The box says what happened, what the position holds now and
            // what to do; the status line, under the ten positions, what
            // happened and why (the page has room for two lines of it at
            // 150 % with its Details open).
            const QStringList lines = runLines();
            const QString cause = patternFailureCause(result, lines);
            const QString next = anotherFile ? tr("Click \"Back\" to choose another file.") : nextStepText(result);
            finalStatus = cause.isEmpty() || result.status.contains(cause)
                              ? result.status
                              : result.status + QStringLiteral(": ") + cause;
            if (anotherFile)
                finalStatus = failureText(finalStatus, QString(), next);
            const QString text = failureText(patternFailureText(result, lines), result.stateText(), next);
            logLine(text);
            if (!result.message.isEmpty()) {
                showMessage(this,
                            result.outcome == RunOutcome::Refused ? QMessageBox::Warning : QMessageBox::Critical,
                            text);
            }
        }
        // Start runs the whole sequence again while the picture is not in;
        // once it is, a failed preview is not worth another upload of the
        // whole picture.
        const bool again = !result.ok() && (result.state == GeneratorState::Untouched ||
                                            result.state == GeneratorState::PatternEraseUnconfirmed ||
                                            result.state == GeneratorState::PatternIncomplete);
        if (startButton)
            startButton->setEnabled(again);
        if (result.ok())
            setProgress(100.0);
        logLine(finalStatus);
        setField(QStringLiteral("bmStatus1"), finalStatus);
        if (uploadPage && !untouched)
            uploadPage->setComplete(true);
        guarded.reset();
    };

    // Nothing is erased for a picture that cannot be sent.
    if (!run->prepare()) {
        finish();
        return;
    }
    if (startButton)
        startButton->setEnabled(false);
    beginRunProgress();
    progress->clearStop();
    deviceThread->start([this, run] { run->run(korvoIo, progress); }, finish);
}
