// Page 1: the user picks the serial port the generator hangs on and has the
// wizard verify that a generator answers there. A verified port stays open
// (serialIo, korvoIo) for the later pages.
#include <memory>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVariant>

#include "DetailsPane.h"
#include "DeviceThread.h"
#include "FailureCause.h"
#include "FitWidgets.h"
#include "FleetMode.h"
#include "GeneratorProbe.h"
#include "Korvo.h"
#include "MagicLabel.h"
#include "Messages.h"
#include "PortListWatch.h"
#include "PortList.h"
#include "PortOpen.h"
#include "QsPage.h"
#include "RunGuard.h"
#include "PageFit.h"

namespace {

// The page's instructions, shown until Verify finds the generator.
QString serialHelpText()
{
    return Korvo::tr(
        "Click on the \"Select Serial Port\" drop down box above and select the Serial Port that is connected to "
        "the Korvo.\n\nOnce the port selected, click the \"Verify Serial Port\" button. The system will verify "
        "the connection to the Korvo.\n\nIf you select the incorrect port an error message will pop up and you can "
        "select a different port.\n\nWhen you see the \"Serial connection to KORVO Ok\" message, click \"Next\" "
        "to continue.");
}

} // namespace

QsPage *Korvo::createSerialPortPage()
{
    auto *page = new QsPage("Select Serial Port");
    auto *grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);

    portCombo = new QComboBox;
    portCombo->setEditable(false);
    grid->addWidget(portCombo, 1, 0, 1, 1);
    on_RescanSerialPorts_clicked();
    // "Several generators": a checkable list in the combo box's place.
    fleet->addToSerialPage(grid, 1, portCombo);

    auto *verify = new QPushButton(tr("Verify Serial Port"));
    verify->setObjectName(QStringLiteral("verifyButton"));
    connect(verify, &QPushButton::clicked, this, &Korvo::on_VerifySerialPort_clicked);
    grid->addWidget(verify, 1, 1, 1, 1);

    auto *rescan = new QPushButton(tr("Rescan Serial Ports"));
    rescan->setObjectName(QStringLiteral("rescanButton"));
    connect(rescan, &QPushButton::clicked, this, &Korvo::on_RescanSerialPorts_clicked);
    grid->addWidget(rescan, 2, 0, 1, 1);

    auto *help = new MagicLabel(serialHelpText());
    showWrappedTextWhole(help);
    help->registerAsField("verifySerial", page);
    grid->addWidget(help, 3, 0, 1, 3);

    // Verify can take several seconds on a port where nothing answers: the
    // bar moves all the while, in the room its row has (a Windows theme's
    // bar would make the window wider).
    auto *busy = new FitProgressBar;
    busy->setObjectName(QStringLiteral("verifyBusy"));
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setVisible(false);
    grid->addWidget(busy, 2, 1, 1, 2);

    addDetailsPane(grid, 4, 3);
    // Room the page does not need stays below it.
    grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 5, 0);

    page->setLayout(grid);
    // Tab goes from the port to Verify, as the page reads: the several
    // generators' list stands in the port box's place, and their check box
    // beside Verify comes after it.
    QWidget *several = page->findChild<QWidget *>(QStringLiteral("severalGenerators"));
    QWidget *fleetList = page->findChild<QWidget *>(QStringLiteral("fleetPorts"));
    QWidget *before = portCombo;
    for (QWidget *next : {fleetList, static_cast<QWidget *>(verify), several, static_cast<QWidget *>(rescan)}) {
        if (!next)
            continue;
        QWidget::setTabOrder(before, next);
        before = next;
    }
    page->complete = false;
    serialPage = page;

    // The list follows the hardware while the page is shown. A change heard
    // while another page is shown or an operation runs is followed once the
    // page is back and the operation has ended.
    auto *watch = new PortListWatch(this, page);
    if (!watch->watching())
        logLine(QStringLiteral("ports that come or go are not noticed (%1): click \"Rescan Serial Ports\"")
                    .arg(watch->why()));
    connect(watch, &PortListWatch::portsChanged, this, &Korvo::followPortChange);
    // A watch that lost its events lists the ports every few seconds: said once.
    auto relistingSaid = std::make_shared<bool>(false);
    connect(watch, &PortListWatch::portsChanged, this, [this, watch, relistingSaid] {
        if (*relistingSaid || !watch->relisting())
            return;
        *relistingSaid = true;
        logLine(QStringLiteral("ports that come or go are found by listing the ports every few seconds (%1)")
                    .arg(watch->why()));
    });
    auto followLater = [this] {
        if (portListStale_)
            QTimer::singleShot(0, this, &Korvo::followPortChange);
    };
    connect(this, &QWizard::currentIdChanged, watch, followLater);
    connect(runGuard, &RunGuard::runEnded, watch, followLater);
    return page;
}

void Korvo::on_RescanSerialPorts_clicked()
{
    listPorts(false);
}

void Korvo::followPortChange()
{
    portListStale_ = true;
    if (serialPage == nullptr || currentPage() != serialPage || deviceBusy())
        return;
    portListStale_ = false;
    listPorts(true);
}

void Korvo::listPorts(bool afterChange)
{
    if (deviceBusy())
        return;
    std::vector<ListedPort> found = listSerialPorts();
    if (afterChange && found == ports)
        return;

    // What was chosen and what was verified, by their port names.
    const int chosenIndex = portCombo->currentIndex();
    const QByteArray chosenPort = chosenIndex > 0 ? portCombo->itemData(chosenIndex).toByteArray() : QByteArray();
    const int verifiedIndex = verifiedPort.isEmpty() ? -1 : portCombo->findData(verifiedPort);
    const QString verifiedText =
        verifiedIndex > 0 ? portCombo->itemText(verifiedIndex) : QString::fromLocal8Bit(verifiedPort);

    ports = std::move(found);

    // Friendly names come in the platform's 8-bit encoding (the ANSI code
    // page on Windows); each entry carries its port name, which is what
    // Verify opens.
    portCombo->clear();
    portCombo->addItem(QStringLiteral("Select Serial Port"));
    for (const ListedPort &port : ports) {
        if (!port.friendlyName.isNull())
            portCombo->addItem(QString::fromLocal8Bit(port.friendlyName), port.portName);
    }
    if (!chosenPort.isEmpty()) {
        const int index = portCombo->findData(chosenPort);
        if (index > 0)
            portCombo->setCurrentIndex(index);
    }

    // A verified port stays chosen; if it is gone, so is its connection.
    if (!verifiedPort.isEmpty() && serialPage && serialPage->isComplete()) {
        const int index = portCombo->findData(verifiedPort);
        if (index > 0) {
            portCombo->setCurrentIndex(index);
        } else {
            releaseConnection();
            bootloaderWaiting = false;
            verifiedPort.clear();
            serialPage->setComplete(false);
            if (afterChange) {
                logLine(verifiedText + QStringLiteral(" was removed"));
                setField(QStringLiteral("verifySerial"),
                         tr("%1 was removed; choose the port again and click \"Verify Serial Port\".")
                             .arg(verifiedText));
            } else {
                setField(QStringLiteral("verifySerial"),
                         QStringLiteral("The verified port is no longer listed. Select the port of the Korvo and "
                                        "verify it again."));
            }
        }
    }
    fleet->portsListed();
}

namespace {
// ": why" for the failure message, from a cause that names the port first
// ("/dev/ttyUSB0: the port is in use by another program"); empty when the
// system said nothing a user can act on.
QString openFailureWhy(const QString &cause, const QByteArray &portName)
{
    const QString prefix = QString::fromLocal8Bit(portName) + QStringLiteral(": ");
    if (!cause.startsWith(prefix) || cause.endsWith(QStringLiteral("the port did not open")))
        return QString();
    return QStringLiteral(": ") + cause.mid(prefix.size());
}
} // namespace

void Korvo::on_VerifySerialPort_clicked()
{
    if (deviceBusy())
        return;
    if (fleet->chosen()) {
        fleet->verify();
        return;
    }
    // Run guard: one device operation at a time, navigation waits for it.
    auto guarded = std::make_shared<RunGuard::Run>(
        *runGuard, serialPage,
        QList<QWidget *>{portCombo, serialPage->findChild<QPushButton *>(QStringLiteral("verifyButton")),
                         serialPage->findChild<QPushButton *>(QStringLiteral("rescanButton")),
                         serialPage->findChild<QCheckBox *>(QStringLiteral("severalGenerators"))});
    if (!*guarded)
        return;

    releaseConnection();
    verifiedPort.clear();
    bootloaderWaiting = false;
    serialPage->setComplete(false);

    const int index = portCombo->currentIndex();
    const QString text = portCombo->currentText();
    auto tell = [this](const QString &message) {
        logLine(message);
        showMessage(this, QMessageBox::Warning, message);
    };

    if (index < 1) {
        tell(QStringLiteral("No serial port selected"));
        return;
    }
    // The entry carries its port name; an entry without one has no port
    // behind it.
    const QByteArray portName = portCombo->itemData(index).toByteArray();
    beginRunDetails(serialPage, QStringLiteral("verifying %1 (%2)").arg(QString::fromLocal8Bit(portName), text));
    if (portName.isEmpty()) {
        tell(QStringLiteral("Couldn't find serial port ") + text);
        return;
    }

    // The probe waits some seconds for a silent port: off the GUI thread,
    // with the page's buttons and navigation held until it is over. When the
    // generator does not answer, its bootloader may: an interrupted firmware
    // update leaves it waiting there (a raw TCP network port has no
    // bootloader to try; an rfc2217:// port sets 8E1 and is tried).
    const bool network = isRawNetworkPort(portName);
    setField(QStringLiteral("verifySerial"),
             network ? tr("Checking %1 for the Korvo; this can take up to 5 seconds.").arg(text)
                     : tr("Checking %1 for the Korvo, then for its bootloader; this can take up to 15 seconds.")
                           .arg(text));
    auto *busy = serialPage->findChild<QProgressBar *>(QStringLiteral("verifyBusy"));
    if (busy)
        busy->setVisible(true);
    auto probe = std::make_shared<GeneratorProbe>();
    // A stop (Cancel, or the window closing) ends the probe's long waits.
    RunGuard *guard = runGuard;
    deviceThread->start([probe, portName, timings = runTimings, guard] {
                            *probe = probeGenerator(portName, true, timings, [guard] { return guard->stopRequested(); });
                        },
                        [this, probe, portName, text, tell, guarded, busy]() mutable {
                            if (busy)
                                busy->setVisible(false);
                            QString message;
                            switch (probe->answer) {
                            case GeneratorProbe::Generator:
                                serialIo = probe->serialIo.release();
                                korvoIo = probe->korvoIo.release();
                                verifiedPort = portName;
                                serialPage->setComplete(true);
                                setField(QStringLiteral("verifySerial"),
                                         QStringLiteral("Serial connection to KORVO Ok, click Next to continue."));
                                logLine(QStringLiteral("the generator answers on ") + text);
                                break;
                            case GeneratorProbe::Bootloader:
                                verifiedPort = portName;
                                bootloaderWaiting = true;
                                serialPage->setComplete(true);
                                setField(QStringLiteral("verifySerial"),
                                         QStringLiteral("The Korvo on %1 is waiting in its bootloader: an earlier "
                                                        "firmware update did not finish. Leave it switched on, click "
                                                        "Next and choose the firmware file (.hex) to finish the "
                                                        "update.")
                                             .arg(text));
                                logLine(QStringLiteral("the generator on %1 is waiting in its bootloader").arg(text));
                                break;
                            case GeneratorProbe::PortFailed:
                                // What the transport printed, else what the probe found.
                                // The transport's own reason first, else what it printed.
                                message = QStringLiteral("Couldn't initialize serial port on ") + text +
                                          openFailureWhy(probe->cause, portName);
                                if (message.endsWith(text))
                                    message += QStringLiteral(": ") +
                                               (lastLibraryLine(runLines()).isEmpty() && !probe->cause.isEmpty()
                                                    ? probe->cause
                                                    : portOpenCause(runLines()));
                                break;
                            case GeneratorProbe::Nothing:
                                // Verify sends nothing that changes the generator.
                                message = failureText(
                                    QStringLiteral("Korvo not found on ") + text +
                                        QStringLiteral(": neither the generator nor its bootloader answered"),
                                    tr("The generator is unchanged."),
                                    tr("Check that it is switched on and its cable plugged in, or choose another "
                                       "COM port, then press Verify Serial Port again."));
                                break;
                            case GeneratorProbe::NoisyLine:
                                message = QStringLiteral("Korvo not found on ") + text + QStringLiteral(": ") +
                                          probe->cause;
                                break;
                            }
                            // A check that was stopped (the window closes) says nothing more.
                            if (runGuard->stopRequested() && probe->answer != GeneratorProbe::Generator)
                                message.clear();
                            // The buttons come back once the outcome has been shown;
                            // the page shows its instructions again.
                            // A port where nothing answers keeps its message
                            // and hint on the page after the box's OK.
                            if (!message.isEmpty()) {
                                setField(QStringLiteral("verifySerial"), probe->answer == GeneratorProbe::Nothing
                                                                             ? message
                                                                             : serialHelpText());
                                tell(message);
                            }
                            guarded.reset();
                        });
}
