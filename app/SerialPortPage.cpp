// Page 1: the user picks the serial port the generator hangs on and has the
// wizard verify that a generator answers there. A verified port stays open
// (serialIo, korvoIo) for the later pages.
#include <memory>

#include <QByteArray>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "DeviceThread.h"
#include "GeneratorProbe.h"
#include "Korvo.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "QsPage.h"
#include "SerialPorts.h"

QsPage *Korvo::createSerialPortPage()
{
    auto *page = new QsPage("Select Serial Port");
    auto *grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);

    auto *intro = new QLabel(tr(""));
    intro->setWordWrap(true);
    grid->addWidget(intro, 0, 0, 1, 3);

    portCombo = new QComboBox;
    portCombo->setEditable(false);
    grid->addWidget(portCombo, 1, 0, 1, 1);
    on_RescanSerialPorts_clicked();

    auto *verify = new QPushButton(QStringLiteral("Verify Serial Port"));
    connect(verify, &QPushButton::clicked, this, &Korvo::on_VerifySerialPort_clicked);
    grid->addWidget(verify, 1, 1, 1, 1);

    auto *rescan = new QPushButton(QStringLiteral("Rescan Serial Ports"));
    connect(rescan, &QPushButton::clicked, this, &Korvo::on_RescanSerialPorts_clicked);
    grid->addWidget(rescan, 2, 0, 1, 1);

    auto *help = new MagicLabel(
        tr("Click on the \"Select Serial Port\" drop down box above and select the Serial Port that is connected to "
           "the Korvo.\n\nOnce the port selected, click the \"Verify Port\" button. The system will verify the "
           "connection to the Korvo and automatically move to the next screen.\n\nIf you select the incorrect port "
           "an error message will pop up and you can select a different port.\n\nWhen you see the \"Verified\" "
           "message, click \"Next\" to continue."));
    help->setWordWrap(true);
    help->registerAsField("verifySerial", page);
    grid->addWidget(help, 3, 0, 1, 3);

    page->setLayout(grid);
    page->complete = false;
    serialPage = page;
    return page;
}

void Korvo::on_RescanSerialPorts_clicked()
{
    if (deviceBusy())
        return;
    freeSerialPorts(ports, portCount);
    ports = nullptr;
    portCount = 0;
    enumerateSerialPorts(&ports, &portCount);

    portCombo->clear();
    portCombo->addItem(QStringLiteral("Select Serial Port"));
    for (int i = 0; i < portCount; ++i) {
        if (ports[i].friendlyName)
            portCombo->addItem(QString::fromUtf8(ports[i].friendlyName));
    }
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
    delete korvoIo;
    korvoIo = nullptr;
    delete serialIo; // closes the port
    serialIo = nullptr;
    serialPage->setComplete(false);

    const int index = portCombo->currentIndex();
    const QString text = portCombo->currentText();
    auto tell = [](const QString &message) {
        QMessageBox box;
        box.setText(message);
        box.exec();
    };

    if (index < 1) {
        tell(QStringLiteral("No serial port selected"));
        return;
    }
    const QByteArray wanted = text.toLocal8Bit();
    QByteArray portName;
    for (int i = 0; i < portCount && portName.isEmpty(); ++i) {
        if (ports[i].friendlyName && ports[i].portName && wanted == QByteArray(ports[i].friendlyName))
            portName = ports[i].portName;
    }
    if (portName.isEmpty()) {
        // The combo and the port list disagree: there is nothing to open.
        tell(QStringLiteral("Couldn't find serial port ") + text);
        return;
    }

    // The probe waits up to about 4 s for a silent port: off the GUI thread,
    // with the page's buttons held until it is over.
    const auto buttons = serialPage->findChildren<QPushButton *>();
    for (QPushButton *button : buttons)
        button->setEnabled(false);
    auto probe = std::make_shared<GeneratorProbe>();
    deviceThread->start([probe, portName] { *probe = probeGenerator(portName, false); },
                        [this, probe, text, portName, buttons, tell] {
                            if (probe->answer == GeneratorProbe::Generator) {
                                serialIo = probe->serialIo.release();
                                korvoIo = probe->korvoIo.release();
                                serialPage->setComplete(true);
                                setField(QStringLiteral("verifySerial"),
                                         QStringLiteral("Serial connection to KORVO Ok, click Next to continue."));
                            } else {
                                tell(probe->answer == GeneratorProbe::PortFailed
                                         ? QStringLiteral("Couldn't initialize serial port on ") + text +
                                               openFailureWhy(probe->cause, portName)
                                         : QStringLiteral("Korvo not found on ") + text);
                            }
                            for (QPushButton *button : buttons)
                                button->setEnabled(true);
                        });
}
