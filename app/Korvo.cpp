#include "Korvo.h"

#include <cstdio>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QVariant>

#include "DetailsPane.h"
#include "DeviceThread.h"
#include "DiagnosticLog.h"
#include "KorvoIo.h"
#include "Progress.h"
#include "FileSelectPage.h"
#include "QsPage.h"
#include "RunClock.h"
#include "RunGuard.h"
#include "SerialIo.h"
#include "SerialPorts.h"

Korvo::Korvo(QWidget *parent)
    : QQSetup(tr("Korvo Updater"), QPixmap(QStringLiteral(":/Artwork/banner.png")),
              QPixmap(QStringLiteral(":/Artwork/watermark.png")),
              QPixmap(QStringLiteral(":/Artwork/Korvo-Updater-logo.png")), parent)
    , serialIo(nullptr)
    , ports(nullptr)
    , portCount(0)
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
    , bootloaderWaiting(false)
    , lastRunFailed(false)
    , runClock(nullptr)
    , finishLabel(nullptr)
    , closeAfterRun_(false)
    , runDetails_(nullptr)
    , runMark_(0)
{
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
    delete korvoIo;
    delete serialIo;
    freeSerialPorts(ports, portCount);
    delete progress;
}

QsPage *Korvo::createTextPage(const char *title, const QString &text)
{
    auto *page = new QsPage(title);
    auto *layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(text);
    label->setWordWrap(true);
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
    setField(QStringLiteral("bmProgress"), QVariant(percent));
    if (runClock)
        runClock->report(percent);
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
    std::fprintf(stderr, "Korvo Setup: %s\n", text.toLocal8Bit().constData());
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
    delete korvoIo;
    korvoIo = nullptr;
    delete serialIo; // closes the port
    serialIo = nullptr;
}

void Korvo::reject()
{
    if (runGuard->running()) {
        // The run goes on while the question is open; it may end meanwhile.
        if (!runGuard->stopRequested() && RunGuard::askToStop() && runGuard->running()) {
            runGuard->requestStop();
            progress->requestStop();
            closeAfterRun_ = true;
        }
        return;
    }
    if (!generatorState.isEmpty()) {
        QMessageBox box;
        box.setText(generatorState);
        box.exec();
    }
    QQSetup::reject();
}

void Korvo::runEnded(bool stopped)
{
    setOption(QWizard::NoDefaultButton, currentPage() && currentPage() == uploadPage && lastRunFailed);
    if (!stopped || !closeAfterRun_)
        return;
    closeAfterRun_ = false;
    // The stop is in the status line; the port goes before the window.
    releaseConnection();
    if (diagnostics)
        diagnostics->flush();
    reject();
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
    if (id == 4 && finishLabel) {
        finishLabel->setText(finishText.isEmpty() ? QStringLiteral("Nothing was changed on your Korvo generator.")
                                                  : finishText);
    }
}
