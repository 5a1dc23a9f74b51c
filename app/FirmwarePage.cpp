// Page 3 for a firmware file: Start checks the HEX file's image, hands the
// generator to its system bootloader, writes the image into its flash, reads
// it back and starts it.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <string>

#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVariant>

#include "FileSelectPage.h"
#include "FirmwareChecks.h"
#include "FirmwareFile.h"
#include "Korvo.h"
#include "KorvoFwLoader.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "PortTransport.h"
#include "QsPage.h"
#include "SerialIo.h"
#include "SerialPorts.h"

namespace {

// How long the generator gets to restart into its bootloader before the port
// is opened again.
constexpr unsigned long bootloaderStartMs = 1000;

struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};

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
    const QString fileName = filePage ? filePage->fileName : QString();
    const QByteArray path = fileName.toLocal8Bit();
    const QString shortName = QFileInfo(fileName).fileName();
    std::unique_ptr<uint8_t, FreeDeleter> image;
    uint32_t length = 0;
    uint32_t base = 0;
    const bool verify = field(QStringLiteral("verifyAfterWriting")).toBool();
    // Destroyed before the image; closes the port it opened.
    KorvoFwLoader loader(this);

    // Returns the error text, or an empty text once the new firmware runs.
    auto run = [&]() -> QString {
        if (serialIo && isNetworkPort(serialIo->name()))
            return QString::fromUtf8(networkPortFirmwareRefusal);
        uint8_t *data = nullptr;
        std::string reason;
        if (!readHexFile(path.constData(), &data, &length, &base, 0, &reason))
            return QStringLiteral("Couldn't read ") + fileName + QLatin1Char('\n') +
                QString::fromLocal8Bit(reason.c_str());
        image.reset(data);
        // An image that could not start from the flash never reaches the generator.
        const std::string problem = checkFirmwareImage(image.get(), length, base);
        if (!problem.empty())
            return QString::fromStdString(problem);

        if (startButton)
            startButton->setEnabled(false);
        setField(QStringLiteral("bmStatus1"), QStringLiteral("Loading"));

        // Without a connection an earlier run has already restarted the
        // generator into its bootloader and released the port: go on with
        // the bootloader, which is where that run stopped.
        if (korvoIo) {
            if (!korvoIo->probe(3))
                return QStringLiteral("Couldn't verify KORVO");
            korvoIo->enterBootloader();
            QThread::msleep(bootloaderStartMs);
            delete korvoIo;
            korvoIo = nullptr;
            delete serialIo;
            serialIo = nullptr;
        }

        setField(QStringLiteral("bmStatus1"), QStringLiteral("Loading ") + shortName);

        const QByteArray shown = portCombo ? portCombo->currentText().toLocal8Bit() : QByteArray();
        const char *portName = nullptr;
        for (int i = 0; ports && i < portCount && !portName; ++i) {
            if (ports[i].friendlyName && ports[i].portName && shown == QByteArray(ports[i].friendlyName))
                portName = ports[i].portName;
        }
        if (!portName)
            return QStringLiteral("Couldn't re-initialize Serial Port");
        if (isNetworkPort(portName))
            return QString::fromUtf8(networkPortFirmwareRefusal);
        if (loader.openPort(portName) != BootOk)
            return QStringLiteral("Couldn't Initialize bootloader");
        // Which part, and which erase command it offers.
        uint16_t productId = 0;
        if (loader.get(nullptr, nullptr) != BootOk || loader.getId(&productId) != BootOk)
            return QStringLiteral("Couldn't Initialize bootloader");
        const std::string tooLarge = checkFirmwareFits(length, productId);
        if (!tooLarge.empty())
            return QString::fromStdString(tooLarge);

        // A mass erase with EXTENDED ERASE (STM32F4) takes up to half a
        // minute, and nothing moves meanwhile: say so before it starts.
        setField(QStringLiteral("bmStatus1"), loader.offers(Stm32Bootload::CmdErase)
                     ? QStringLiteral("Erasing flash")
                     : QStringLiteral("Erasing flash, this can take up to 40 seconds"));
        QCoreApplication::processEvents();
        if (loader.eraseAll() != BootOk)
            return QStringLiteral("Couldn't erase flash");
        setField(QStringLiteral("bmStatus1"), QStringLiteral("Loading ") + shortName);
        if (loader.writeMemory(base, image.get(), length) != BootOk)
            return QStringLiteral("Couldn't load new firmware");
        if (verify) {
            setField(QStringLiteral("bmStatus1"), QStringLiteral("Verifying ") + shortName);
            uint32_t where = 0;
            const BootResult checked = loader.verifyMemory(base, image.get(), length, &where);
            const QString address = QStringLiteral("0x%1").arg(where, 8, 16, QLatin1Char('0'));
            if (checked == BootVerifyFailed)
                return QStringLiteral("Couldn't verify new firmware\nFirst difference at ") + address;
            if (checked != BootOk)
                return QStringLiteral("Couldn't verify new firmware\nReading back ") + address +
                    QStringLiteral(" failed");
        }
        if (loader.go(base) != BootOk)
            return QStringLiteral("Couldn't reboot KORVO");
        return QString();
    };

    const QString error = run();
    if (error.isEmpty()) {
        setField(QStringLiteral("bmStatus1"), shortName + QStringLiteral(" Loaded Successfully"));
    } else {
        QMessageBox box;
        box.setText(error);
        box.exec();
        if (startButton)
            startButton->setEnabled(true);
        setField(QStringLiteral("bmStatus1"), error);
    }

    setProgress(100.0);
    if (uploadPage)
        uploadPage->setComplete(true);
}
