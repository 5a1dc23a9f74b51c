// Page 3 for a firmware file: Start checks the HEX file's image, hands the
// generator to its system bootloader, writes the image into its flash, reads
// it back and starts it (the firmware run, on the wizard's device thread).
#include <memory>

#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVariant>

#include "DeviceThread.h"
#include "FileSelectPage.h"
#include "FirmwareRun.h"
#include "Korvo.h"
#include "MagicLabel.h"
#include "Progress.h"
#include "QsPage.h"
#include "SerialPorts.h"

QsPage *Korvo::createFirmwarePage()
{
    auto *page = new QsPage("Firmware");
    auto *layout = new QGridLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    page->setLayout(layout);

    auto *help = new QLabel(tr("Click \"Start\" to begin firmware update."));
    help->setWordWrap(true);
    layout->addWidget(help, 0, 0, 1, 3);

    // Reading the flash back doubles the time on the line; it is what shows
    // a write the part did not keep.
    auto *verify = new QCheckBox(QStringLiteral("Verify after writing"));
    verify->setChecked(true);
    page->registerField(QStringLiteral("verifyAfterWriting"), verify, "checked");
    layout->addWidget(verify, 1, 0, 1, 3);

    startButton = new QPushButton(QStringLiteral("Start"));
    connect(startButton, &QPushButton::clicked, this, &Korvo::on_loadFirmware_clicked);
    layout->addWidget(startButton, 2, 0, 1, 1);

    auto *bar = new QProgressBar;
    page->registerField(QStringLiteral("bmProgress"), bar, "value");
    layout->addWidget(bar, 2, 1, 1, 4);

    auto *status = new MagicLabel;
    status->registerAsField("bmStatus1", page);
    layout->addWidget(status, 3, 0, 1, 3);

    return page;
}

void Korvo::on_loadFirmware_clicked()
{
    if (deviceBusy())
        return;

    FirmwareJob job;
    job.fileName = filePage ? filePage->fileName : QString();
    // The port the serial port page shows: the entry whose friendly name is
    // the combo box's text.
    const QByteArray shown = portCombo ? portCombo->currentText().toLocal8Bit() : QByteArray();
    for (int i = 0; ports && i < portCount && job.portName.isEmpty(); ++i) {
        if (ports[i].friendlyName && ports[i].portName && shown == QByteArray(ports[i].friendlyName))
            job.portName = ports[i].portName;
    }
    // Without a connection an earlier run has already restarted the
    // generator into its bootloader and released the port: go on with the
    // bootloader, which is where that run stopped.
    job.fromBootloader = korvoIo == nullptr;
    job.verify = field(QStringLiteral("verifyAfterWriting")).toBool();

    auto run = std::make_shared<FirmwareRun>(job);
    auto finish = [this, run] {
        const RunResult &result = run->result();
        if (result.ok()) {
            setField(QStringLiteral("bmStatus1"), result.status);
        } else {
            if (!result.message.isEmpty()) {
                QMessageBox box;
                box.setText(result.message);
                box.exec();
            }
            if (startButton)
                startButton->setEnabled(true);
            setField(QStringLiteral("bmStatus1"), result.status);
        }
        setProgress(100.0);
        if (uploadPage)
            uploadPage->setComplete(true);
    };

    // The file is read and checked here, before anything else happens.
    if (!run->prepare()) {
        finish();
        return;
    }
    if (startButton)
        startButton->setEnabled(false);
    progress->clearStop();
    deviceThread->start([this, run] { run->run(serialIo, korvoIo, progress); }, finish);
}
