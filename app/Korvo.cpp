#include "Korvo.h"

#include <algorithm>
#include <cstdio>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>

#include "DetailsPane.h"
#include "DeviceThread.h"
#include "DiagnosticLog.h"
#include "FitWidgets.h"
#include "Messages.h"
#include "HeldConnection.h"
#include "PageFit.h"
#include "Progress.h"
#include "FileSelectPage.h"
#include "FleetMode.h"
#include "QsPage.h"
#include "RunClock.h"
#include "RunGuard.h"
#include "RunResult.h"
#include "UserGuide.h"

namespace {

// A picture of the wizard's artwork for the screens at hand: on one scaled
// above 100 % the drawing at twice the size (QIcon finds the @2x file),
// shown at the size of the plain one.
QPixmap artwork(const char *name)
{
    const QString path = QStringLiteral(":/Artwork/") + QLatin1String(name);
    const QPixmap plain(path);
    if (plain.isNull() || qApp->devicePixelRatio() <= 1.0)
        return plain;
    return QIcon(path).pixmap(plain.size());
}

} // namespace

Korvo::Korvo(QWidget *parent)
    : QQSetup(tr("Korvo Updater"), artwork("banner.png"), artwork("watermark.png"), artwork("Korvo-Updater-logo.png"),
              parent)
    , serialIo(nullptr)
    , korvoIo(nullptr)
    , serialPage(nullptr)
    , portCombo(nullptr)
    , filePage(nullptr)
    , uploadPage(nullptr)
    , progress(new Progress(this))
    , startButton(nullptr)
    , slotGroup(nullptr)
    , runGuard(new RunGuard(this))
    , deviceThread(new DeviceThread(this))
    , diagnostics(nullptr)
    , fleet(new FleetMode(this))
    , bootloaderWaiting(false)
    , lastRunFailed(false)
    , runClock(nullptr)
    , runBar(nullptr)
    , phaseLabel(nullptr)
    , finishLabel(nullptr)
    , closeAfterRun_(false)
    , runDetails_(nullptr)
    , runMark_(0)
    , phase_(RunPhase::CheckGenerator)
    , phaseKnown_(false)
    , barBeforeWait_(0)
    , stopReportIcon_(QMessageBox::Information)
    , uploadKind_(0)
    , generatorChanged_(false)
{
    programFolder = QCoreApplication::applicationDirPath();
    // Help (and F1) opens the technicians' guide, installed with the program.
    setOption(QWizard::HaveHelpButton, true);
    setButtonText(QWizard::HelpButton, tr("&Help"));
    button(QWizard::HelpButton)->setToolTip(tr("Open the user guide"));
    connect(this, &QWizard::helpRequested, this, [this] { openUserGuide(this, programFolder); });
    connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, this, &QWizard::helpRequested);
    connect(runGuard, &RunGuard::runEnded, this, &Korvo::runEnded);
    connect(this, &QWizard::currentIdChanged, this, &Korvo::pageShown);
}

Korvo::~Korvo()
{
    // An operation still running uses the connection: stop it at its next
    // report and wait for it before anything goes. Its end no longer reaches
    // the window.
    runGuard->disconnect(this);
    runGuard->requestStop();
    progress->requestStop();
    deviceThread->wait();
    closeConnection(serialIo, korvoIo);
    delete progress;
}

QsPage *Korvo::createTextPage(const char *title, const QString &text)
{
    auto *page = new QsPage(title);
    auto *layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(text);
    showWrappedTextWhole(label);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(label);
    page->setLayout(layout);
    return page;
}

void Korvo::createPages()
{
    addSetupPage(createTextPage("Welcome",
                                tr("Welcome to the Korvo updater utility.  This program will install new firmware or "
                                   "bitmap patterns on your Korvo generator.\n\nPlease make sure your Korvo is \n"
                                   "  * Connected to a power source\n  * DISCONNECTED from any video device\n"
                                   "  * Connected to your computer.\n\nClick \"Next\" when you are ready.")),
                 0);
    addSetupPage(createSerialPortPage(), 1);
    filePage = createFileSelectPage();
    addSetupPage(filePage, 2);
    QsPage *finish = createTextPage("Finish", tr("Your Korvo generator is now updated.  Please cycle the power button "
                                                 "for the changes to take effect."));
    finishLabel = finish->findChild<QLabel *>();
    fleet->addToFinishPage(finish);
    addSetupPage(finish, 4);
}

bool Korvo::setProgress(double percent)
{
    showProgress(percent);
    QCoreApplication::processEvents();
    return !runGuard->stopRequested();
}

void Korvo::showProgress(double percent)
{
    if (phaseKnown_ && !phaseHasPercent(phase_))
        return;
    setField(QStringLiteral("bmProgress"), QVariant(percent));
    if (runClock)
        runClock->report(percent);
}

QString Korvo::phaseText(RunPhase phase)
{
    switch (phase) {
    case RunPhase::CheckGenerator: return Korvo::tr("Checking the generator");
    case RunPhase::EnterBootloader: return Korvo::tr("Switching to the bootloader");
    case RunPhase::OpenBootloader: return Korvo::tr("Opening the bootloader");
    case RunPhase::EraseFlash: return Korvo::tr("Erasing");
    case RunPhase::WriteFlash: return Korvo::tr("Writing");
    case RunPhase::VerifyFlash: return Korvo::tr("Reading back");
    case RunPhase::StartFirmware: return Korvo::tr("Starting the new firmware");
    case RunPhase::ErasePattern: return Korvo::tr("Erasing");
    case RunPhase::UploadPicture: return Korvo::tr("Uploading picture");
    case RunPhase::UploadPreview: return Korvo::tr("Uploading preview");
    }
    return QString();
}

void Korvo::showEraseUnderWay(const QString &unit, unsigned longestMs)
{
    eraseUnit_ = unit;
    eraseUnitMs_ = longestMs;
    eraseUnitClock_.start();
}

void Korvo::showPhase(RunPhase phase)
{
    phase_ = phase;
    phaseKnown_ = true;
    phaseClock_.start();
    eraseUnit_.clear();
    // The clock beside the bar estimates the time left of a transfer; the
    // other phases are waits, which it only counts.
    const bool transfer = phaseHasPercent(phase);
    if (runClock)
        runClock->startStep(transfer);
    // Once a stop has been asked for, the label says so until the run ends.
    if (phaseLabel && !runGuard->stopRequested())
        phaseLabel->setText(phaseText(phase));
    if (runBar) {
        if (transfer) {
            runBar->setRange(0, 100);
            runBar->setValue(0);
        } else if (runBar->maximum() != 0) {
            barBeforeWait_ = std::max(0, runBar->value());
            runBar->setRange(0, 0);
        }
    }
}

QWidget *Korvo::createBarHeader()
{
    phaseLabel = new QLabel;
    phaseLabel->setObjectName(QStringLiteral("phaseLabel"));
    runClock = new RunClockLabel;
    // An empty label is a little lower than one with text: the row keeps
    // the height it has during a run, so that nothing under it moves when
    // a run begins.
    for (QLabel *label : {phaseLabel, static_cast<QLabel *>(runClock)})
        label->setMinimumHeight(label->fontMetrics().height());
    // Where the page is too narrow for a phase and the clock's estimate side
    // by side, the clock has a line of its own from the start, before a run
    // and whatever it shows: the page does not grow wider, nor the row
    // taller, in the middle of a run.
    auto *header = new TwoEndsRow(phaseLabel, runClock);
    QStringList phases{tr("Stopping")};
    for (RunPhase phase : {RunPhase::CheckGenerator, RunPhase::EnterBootloader, RunPhase::OpenBootloader,
                           RunPhase::EraseFlash, RunPhase::WriteFlash, RunPhase::VerifyFlash,
                           RunPhase::StartFirmware, RunPhase::ErasePattern, RunPhase::UploadPicture,
                           RunPhase::UploadPreview})
        phases << phaseText(phase);
    header->setLongestTexts(phases, RunClock::longestTexts());
    // Where even the clock's estimate is wider than the row (the firmware
    // page, beside its check box), the estimate goes under the elapsed time.
    header->setRightBreak(&RunClockLabel::onTwoLines);
    connect(header, &TwoEndsRow::rightBroken, runClock, &RunClockLabel::setOnTwoLines);
    return header;
}

void Korvo::beginRunProgress()
{
    phaseKnown_ = false;
    barBeforeWait_ = 0;
    if (phaseLabel)
        phaseLabel->clear();
    if (runBar) {
        runBar->setRange(0, 100);
        runBar->setValue(0);
    }
    if (runClock)
        runClock->start();
}

void Korvo::endRunProgress()
{
    phaseKnown_ = false;
    if (phaseLabel)
        phaseLabel->clear();
    // A run that ended in a wait: the bar shows again how far the transfer
    // before it got.
    if (runBar && runBar->maximum() == 0) {
        runBar->setRange(0, 100);
        runBar->setValue(barBeforeWait_);
    }
    if (runClock)
        runClock->stop();
}

QString Korvo::stoppingText() const
{
    if (!phaseKnown_)
        return tr("Stopping: waiting for the current step to end.");
    // What an erase may still take, as "up to 5 seconds more": its longest
    // time less what has passed since clock started, at least a second
    // while the wait goes on.
    auto upTo = [](qint64 longestMs, const QElapsedTimer &clock) {
        const int seconds = std::max(1, int((std::max<qint64>(0, longestMs - clock.elapsed()) + 999) / 1000));
        return seconds == 1 ? tr("up to 1 second more") : tr("up to %1 seconds more").arg(seconds);
    };
    switch (phase_) {
    case RunPhase::EraseFlash:
        // A page or sector list stops after the unit being erased.
        if (!eraseUnit_.isEmpty())
            return tr("Stopping: waiting for the erase of %1 to end. An erase cannot be interrupted; it may take %2.")
                .arg(eraseUnit_, upTo(qint64(eraseUnitMs_), eraseUnitClock_));
        return tr("Stopping: waiting for the flash erase to end. An erase cannot be interrupted; it may take %1.")
            .arg(upTo(qint64(runTimings.eraseMs), phaseClock_));
    case RunPhase::ErasePattern:
        return tr("Stopping: waiting for the generator to finish erasing the pattern position. An erase cannot be "
                  "interrupted; it may take %1.")
            .arg(upTo(qint64(runTimings.patternEraseMs) + runTimings.patternLateAnswerMs, phaseClock_));
    case RunPhase::WriteFlash:
    case RunPhase::VerifyFlash:
    case RunPhase::UploadPicture:
    case RunPhase::UploadPreview:
        return tr("Stopping: waiting for the answer to the block being sent.");
    case RunPhase::StartFirmware:
        return tr("Stopping: the new firmware is being started; waiting for the generator's answer.");
    default:
        return tr("Stopping: waiting for the generator's answer.");
    }
}

bool Korvo::deviceBusy() const
{
    return deviceThread->busy();
}

void Korvo::setDiagnostics(DiagnosticLog *log)
{
    diagnostics = log;
    if (log)
        connect(log, &DiagnosticLog::lineAdded, this, &Korvo::showDiagnostic);
    // A device operation's lines go straight to the log, from its thread.
    deviceThread->setDiagnosticLines(log ? DiagnosticScope::LineHandler([log](const std::string &line) { log->take(line); })
                                         : DiagnosticScope::LineHandler());
}

DetailsPane *Korvo::addDetailsPane(QGridLayout *grid, int row, int columns)
{
    auto *pane = new DetailsPane;
    if (diagnostics)
        pane->setLogFile(diagnostics->path(), diagnostics->fileProblem());
    grid->addWidget(pane, row, 0, 1, columns);
    return pane;
}

void Korvo::beginRunDetails(QsPage *page, const QString &what)
{
    // Lines still on their way belong to whatever ran before.
    if (diagnostics)
        diagnostics->flush();
    runDetails_ = page ? page->findChild<DetailsPane *>() : nullptr;
    if (runDetails_)
        runDetails_->clear();
    runMark_ = diagnostics ? diagnostics->mark() : 0;
    logLine(what);
}

QStringList Korvo::runLines()
{
    if (!diagnostics)
        return QStringList();
    diagnostics->flush();
    return diagnostics->linesSince(runMark_);
}

void Korvo::logLine(const QString &text)
{
    // UTF-8, as the libraries write the file names they name.
    std::fprintf(stderr, "Korvo Setup: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

void Korvo::showDiagnostic(const QString &line)
{
    DetailsPane *pane = runDetails_;
    if (!runGuard->running() && currentPage())
        pane = currentPage()->findChild<DetailsPane *>();
    if (pane)
        pane->appendLine(line);
}

void Korvo::releaseConnection()
{
    closeConnection(serialIo, korvoIo); // closes the port
    // What was lost is not to be opened again once it is let go of.
    portToReopen_ = false;
}

bool Korvo::reopenUnpluggedPort()
{
    // The dead connection goes at once; until the port opens again, every
    // Start tries anew (the adapter may still be out).
    if (connectionGone(serialIo)) {
        releaseConnection();
        portToReopen_ = true;
    }
    if (!portToReopen_)
        return true;
    QString cause;
    if (!reopenConnection(verifiedPort, serialIo, korvoIo, &cause)) {
        const QString text = tr("Couldn't open the serial port again: %1").arg(cause);
        logLine(text);
        showMessage(this, QMessageBox::Warning, text);
        return false;
    }
    portToReopen_ = false;
    logLine(tr("%1 opened again").arg(QString::fromLocal8Bit(verifiedPort)));
    return true;
}

void Korvo::reject()
{
    if (runGuard->running()) {
        // The run goes on while the question is open; it may end meanwhile.
        if (!runGuard->stopRequested() && RunGuard::askToStop(this) && runGuard->running()) {
            runGuard->requestStop();
            progress->requestStop();
            closeAfterRun_ = true;
            stopReport_.clear();
            // Nothing more to press until the run has ended: the page says
            // what the stop waits for.
            if (QAbstractButton *cancel = button(QWizard::CancelButton))
                cancel->setEnabled(false);
            if (startButton)
                startButton->setEnabled(false);
            if (uploadPage && currentPage() == uploadPage) {
                if (phaseLabel)
                    phaseLabel->setText(tr("Stopping"));
                const QString text = stoppingText();
                logLine(text);
                setField(QStringLiteral("bmStatus1"), text);
                // An erase the stop waits for counts down.
                if (!stopCountdown_) {
                    stopCountdown_ = new QTimer(this);
                    connect(stopCountdown_, &QTimer::timeout, this, &Korvo::countDownStop);
                }
                stopCountdown_->start(1000);
            } else if (serialPage && currentPage() == serialPage) {
                setField(QStringLiteral("verifySerial"), tr("Stopping: waiting for the check of the port to end."));
            }
        }
        return;
    }
    if (!generatorState.isEmpty())
        showMessage(this, QMessageBox::Warning, generatorState);
    QQSetup::reject();
}

void Korvo::countDownStop()
{
    const bool erasing = phaseKnown_ && (phase_ == RunPhase::EraseFlash || phase_ == RunPhase::ErasePattern);
    if (!runGuard->running() || !runGuard->stopRequested() || !erasing || !uploadPage || currentPage() != uploadPage) {
        stopCountdown_->stop();
        return;
    }
    const QString text = stoppingText();
    if (field(QStringLiteral("bmStatus1")).toString() != text)
        setField(QStringLiteral("bmStatus1"), text);
}

void Korvo::runEnded(bool stopped)
{
    if (stopCountdown_)
        stopCountdown_->stop();
    setOption(QWizard::NoDefaultButton, currentPage() && currentPage() == uploadPage && lastRunFailed);
    if (!stopped || !closeAfterRun_)
        return;
    closeAfterRun_ = false;
    // The port goes before the window; what the run left is said before
    // the window closes.
    releaseConnection();
    if (diagnostics)
        diagnostics->flush();
    // (A run that failed rather than stopped has shown its failure; what it
    // left, if anything, is the generator's state.)
    if (!stopReport_.isEmpty())
        showMessage(this, stopReportIcon_, stopReport_);
    else if (!generatorState.isEmpty())
        showMessage(this, QMessageBox::Warning, generatorState);
    QQSetup::reject();
}

void Korvo::done(int result)
{
    // A run still going on uses the connection; it is let go of when the
    // run has ended (runEnded) or with the window's end.
    if (!deviceBusy())
        releaseConnection();
    QQSetup::done(result);
}

bool Korvo::offerAnotherFile(const RunResult &result)
{
    if (result.state != GeneratorState::Untouched)
        generatorChanged_ = true;
    const bool offer =
        result.outcome == RunOutcome::Refused && !generatorChanged_ && (korvoIo != nullptr || bootloaderWaiting);
    // The file page stays a commit page while it has nothing to offer: the
    // wizard then keeps Back on page 3 disabled.
    if (filePage)
        filePage->setCommitPage(!offer);
    return offer;
}

void Korvo::setUploadPageFor(int kind)
{
    if (uploadPage && uploadKind_ == kind)
        return;
    if (uploadPage) {
        // Only a page whose runs sent nothing is replaced; what points into
        // it goes with it.
        removePage(3);
        runDetails_ = nullptr;
        delete uploadPage;
        delete slotGroup;
        uploadPage = nullptr;
        slotGroup = nullptr;
        startButton = nullptr;
        runClock = nullptr;
        runBar = nullptr;
        phaseLabel = nullptr;
        lastRunFailed = false;
    }
    uploadKind_ = kind;
    uploadPage = fleet->chosen() ? fleet->createPage(kind) : kind == 1 ? createFirmwarePage() : createPatternPage();
    addSetupPage(uploadPage, 3);
}

bool Korvo::validateCurrentPage()
{
    const bool ok = QQSetup::validateCurrentPage();
    if (ok && uploadPage && currentPage() == uploadPage && lastRunFailed)
        uploadPage->stepBox->setChecked(false);
    return ok;
}

void Korvo::pageShown(int id)
{
    // After a failure Enter must not walk on: no default button on page 3.
    setOption(QWizard::NoDefaultButton, uploadPage && page(id) == uploadPage && lastRunFailed);
    // Once the page is laid out, the window grows towards what it would
    // like to show, as far as the screen allows.
    QTimer::singleShot(0, this, [this] {
        if (currentPage())
            growWindowTowards(currentPage());
    });
    // Back from page 3 to choose another file: Commit moves on for good again.
    if (filePage && page(id) == filePage)
        filePage->setCommitPage(true);
    // Nothing runs from the Finish page: the port is free for other
    // programs. Back to page 3 and Start open it again.
    if (id == 4 && korvoIo && !deviceBusy()) {
        releaseConnection();
        portToReopen_ = true;
    }
    if (id == 4 && finishLabel) {
        const QString several = fleet->finishText();
        finishLabel->setText(!several.isEmpty()       ? several
                             : finishText.isEmpty() ? QStringLiteral("Nothing was changed on your Korvo generator.")
                                                    : finishText);
    }
}
