// Page 3 for a firmware file: Start hands the generator to its system
// bootloader and writes the HEX file's image into its flash.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <QByteArray>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVariant>

#include "DetailsPane.h"
#include "FailureCause.h"
#include "FileSelectPage.h"
#include "FirmwareFile.h"
#include "Korvo.h"
#include "KorvoFwLoader.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "QsPage.h"
#include "RunClock.h"
#include "RunGuard.h"
#include "SerialIo.h"
#include "SerialPorts.h"

namespace {

// How long the generator gets to restart into its bootloader before the port
// is opened again.
constexpr unsigned long bootloaderStartMs = 1000;

struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};

// What a technician does after a run that left the generator without
// working firmware.
const char *const finishLater =
    " Leave it switched on and run the wizard again: Verify finds it waiting in its bootloader, and choosing the "
    "firmware file again finishes the update.";

} // namespace

QsPage *Korvo::createFirmwarePage()
{
    auto *page = new QsPage("Firmware");
    auto *layout = new QGridLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    page->setLayout(layout);

    auto *help = new QLabel(tr("Click \"Start\" to begin firmware update."));
    help->setWordWrap(true);
    layout->addWidget(help, 0, 0, 1, 3);

    startButton = new QPushButton(QStringLiteral("Start"));
    // Enter never starts a run by itself.
    startButton->setAutoDefault(false);
    connect(startButton, &QPushButton::clicked, this, &Korvo::on_loadFirmware_clicked);
    layout->addWidget(startButton, 2, 0, 1, 1);

    auto *bar = new QProgressBar;
    page->registerField(QStringLiteral("bmProgress"), bar, "value");
    layout->addWidget(bar, 2, 1, 1, 4);

    // The run's time, just over the bar's right end.
    runClock = new RunClockLabel;
    layout->addWidget(runClock, 1, 1, 1, 4);

    auto *status = new MagicLabel;
    status->registerAsField("bmStatus1", page);
    layout->addWidget(status, 3, 0, 1, 3);

    addDetailsPane(layout, 4, 5);

    // Next waits for a successful run: only then is the new firmware in.
    page->complete = false;
    return page;
}

void Korvo::on_loadFirmware_clicked()
{
    // Run guard: a second Start during a progress report starts nothing, and
    // navigation waits for the run.
    RunGuard::Run guarded(*runGuard, uploadPage);
    if (!guarded)
        return;

    const QString fileName = filePage ? filePage->fileName : QString();
    const QByteArray path = fileName.toLocal8Bit();
    const QString shortName = QFileInfo(fileName).fileName();
    std::unique_ptr<uint8_t, FreeDeleter> image;
    uint32_t length = 0;
    uint32_t base = 0;
    // Destroyed before the image; closes the port it opened.
    KorvoFwLoader loader(this);
    // The generator's state as far as it is known: what an earlier run left
    // (empty: still running its firmware), then what each step leaves.
    QString state = generatorState;
    bool stopped = false;

    beginRunDetails(uploadPage, QStringLiteral("firmware update from ") + fileName);

    // Returns the error text, or an empty text once the new firmware runs.
    auto run = [&]() -> QString {
        uint8_t *data = nullptr;
        if (!readHexFile(path.constData(), &data, &length, &base, 0))
            return QStringLiteral("Couldn't read ") + fileName + QStringLiteral(": ") +
                   hexFileCause(fileName, runLines());
        image.reset(data);

        if (startButton)
            startButton->setEnabled(false);
        setField(QStringLiteral("bmStatus1"), QStringLiteral("Loading"));
        if (runClock)
            runClock->start();

        // Without a connection the generator is already in its bootloader
        // (an earlier run restarted it there, or Verify found it waiting):
        // go on with the bootloader, where that run stopped.
        if (korvoIo) {
            if (!korvoIo->probe(3))
                return QStringLiteral("Couldn't verify KORVO: the generator no longer answers on its port");
            korvoIo->enterBootloader();
            QThread::msleep(bootloaderStartMs);
            releaseConnection();
        }

        setField(QStringLiteral("bmStatus1"), QStringLiteral("Loading ") + shortName);

        // The port opened for the bootloader is the one that was verified.
        if (state.isEmpty() && bootloaderWaiting)
            state = QStringLiteral("The Korvo is waiting in its bootloader, where an earlier update left it; its "
                                   "firmware may be incomplete.") + QLatin1String(finishLater);
        else if (state.isEmpty())
            state = QStringLiteral("The Korvo may be waiting in its bootloader; its old firmware is still in place, "
                                   "and cycling its power starts it again. Running the wizard again finishes the "
                                   "update.");
        if (verifiedPort.isEmpty())
            return QStringLiteral("Couldn't re-initialize Serial Port: no port was verified");
        const BootResult opened = loader.reachBootloader(verifiedPort.constData());
        if (opened != BootOk)
            return QStringLiteral("Couldn't Initialize bootloader: ") +
                   bootCause(opened, QStringLiteral("the synchronisation"), runLines());

        state = QStringLiteral("The Korvo is waiting in its bootloader and its flash may be partly erased: it cannot "
                               "start until the update is finished.") + QLatin1String(finishLater);
        if (const BootResult r = loader.erase(0xFF))
            return QStringLiteral("Couldn't erase flash: ") + bootCause(r, QStringLiteral("the erase"), runLines());

        state = QStringLiteral("The Korvo is waiting in its bootloader with its flash erased and partly written: it "
                               "cannot start until the update is finished.") + QLatin1String(finishLater);
        if (runClock)
            runClock->startStep(true);
        if (const BootResult r = loader.writeMemory(base, image.get(), length)) {
            stopped = r == BootStopped;
            return QStringLiteral("Couldn't load new firmware: ") +
                   bootCause(r, QStringLiteral("a block of the firmware"), runLines());
        }
        if (runClock)
            runClock->startStep(false);

        state = QStringLiteral("The Korvo is waiting in its bootloader with the new firmware written, but it did not "
                               "confirm the start: cycling its power starts the new firmware, and running the wizard "
                               "again finishes the update too.");
        if (const BootResult r = loader.go(base))
            return QStringLiteral("Couldn't reboot KORVO: ") + bootCause(r, QStringLiteral("the start"), runLines());
        state.clear();
        return QString();
    };

    const QString error = run();
    if (runClock)
        runClock->stop();
    generatorState = state;
    lastRunFailed = !error.isEmpty();
    if (error.isEmpty()) {
        setField(QStringLiteral("bmStatus1"), shortName + QStringLiteral(" Loaded Successfully"));
        finishText = tr("Your Korvo generator is now updated.  Please cycle the power button for the changes to "
                        "take effect.");
        logLine(shortName + QStringLiteral(" Loaded Successfully"));
        setProgress(100.0);
        // Only now may the wizard move on.
        if (uploadPage)
            uploadPage->setComplete(true);
    } else if (stopped) {
        // Stopped by the user at a block: the window is about to close.
        const QString text = QStringLiteral("Firmware update stopped: the flash is erased and partly written");
        logLine(text);
        setField(QStringLiteral("bmStatus1"), text);
        if (startButton)
            startButton->setEnabled(true);
    } else {
        // The bar stays where the run ended, and Next stays disabled.
        logLine(error);
        QMessageBox box;
        box.setText(error);
        box.exec();
        if (startButton)
            startButton->setEnabled(true);
        setField(QStringLiteral("bmStatus1"), error);
    }
}
