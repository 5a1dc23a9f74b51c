// A generator behind a serial device server: Debian's ser2net bridges the
// simulated generator's terminal to a raw TCP port on the loopback address,
// and the wizard reaches it through a HOST:PORT port entry. Verify and a
// pattern replacement go through the bridge; a firmware update is refused.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "FileSelectPage.h"
#include "Korvo.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "ModalDialogs.h"
#include "PatternImage.h"
#include "PortOpen.h"
#include "PortTransport.h"
#include "QsPage.h"
#include "SIoTcp.h"
#include "Ser2NetBridge.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "TempDir.h"

namespace {

const QString rackPort = "Korvo in the rack (ser2net)";

QPixmap stripes()
{
    QImage image(64, 16, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb((x * 6) & 0xFF, (y * 10) & 0xFF, ((x ^ y) * 5) & 0xFF));
    return QPixmap::fromImage(image);
}

// The picture as the generator receives it: scaled to fit 1920 x 1080.
std::vector<uint8_t> rgbBytes(const QPixmap &picture)
{
    const QImage image = fitPatternImage(picture.toImage());
    std::vector<uint8_t> bytes;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            bytes.insert(bytes.end(), {uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p))});
        }
    return bytes;
}

class NetworkPort : public ::testing::Test {
protected:
    NetworkPort() { wizard.runTimings = simTimings(); }

    void SetUp() override
    {
        sim = std::make_unique<SimProcess>(std::vector<std::string>{"--dump", dump.path(), "--erase-ms", "20",
                                                                    "--verbose"});
        ASSERT_TRUE(sim->ok());
        // Without ser2net's character delay a whole picture goes through in
        // about the time it takes over the terminal itself.
        bridge = std::make_unique<Ser2NetBridge>(sim->path(), std::vector<std::string>{"chardelay: false"});
        ASSERT_TRUE(bridge->ok()) << "is ser2net installed? (scripts/setup.sh)\n" << bridge->log();

        qputenv("KORVO_SYSFS_ROOT", QByteArray::fromStdString(sysfs.path()));
        listPorts(bridge->address() + "=" + rackPort.toStdString());
    }
    void TearDown() override
    {
        qunsetenv("KORVO_SYSFS_ROOT");
        qunsetenv("KORVO_VIRTUAL_PORTS");
    }

    // Lists the ports and builds the pages; the serial page shows.
    void listPorts(const std::string &list)
    {
        qputenv("KORVO_VIRTUAL_PORTS", QByteArray::fromStdString(list));
    }
    void start()
    {
        wizard.createPages();
        wizard.show();
        wizard.next();
        ASSERT_EQ(wizard.currentId(), 1);
    }

    // Chooses the rack port and presses Verify; returns the messages shown.
    QStringList verify()
    {
        const int index = wizard.portCombo->findText(rackPort);
        EXPECT_GT(index, 0);
        wizard.portCombo->setCurrentIndex(index);
        ModalDialogs boxes;
        wizard.on_VerifySerialPort_clicked();
        waitForDevice();
        return boxes.messages;
    }

    // Handles events until the operation on the device thread has ended and
    // the page has shown its outcome.
    void waitForDevice()
    {
        QElapsedTimer clock;
        clock.start();
        while (wizard.deviceBusy() && clock.elapsed() < 240000)
            QTest::qWait(5);
        EXPECT_FALSE(wizard.deviceBusy());
    }

    // Adds page 3 for fileName (as Commit on the file page does) and
    // records the texts its status line shows.
    void addPage3(QsPage *page)
    {
        wizard.uploadPage = page;
        wizard.addSetupPage(page, 3);
        status = page->findChild<MagicLabel *>();
        ASSERT_NE(status, nullptr);
        QObject::connect(status, &MagicLabel::ltextChanged, [this](const QString &s) { statuses << s; });
    }

    QStringList clickStart()
    {
        ModalDialogs boxes;
        testing::internal::CaptureStdout();
        wizard.startButton->click();
        waitForDevice();
        testing::internal::GetCapturedStdout();
        return boxes.messages;
    }

    TempDir sysfs, dump, work;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Ser2NetBridge> bridge;
    Korvo wizard;
    MagicLabel *status = nullptr;
    QStringList statuses;
};

} // namespace

TEST_F(NetworkPort, VerifyConnectsThroughTheDeviceServer)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(isNetworkPort(bridge->address().c_str()));
    EXPECT_EQ(verify(), QStringList());
    EXPECT_EQ(wizard.field("verifySerial").toString(),
              QStringLiteral("Serial connection to KORVO Ok, click Next to continue."));
    EXPECT_TRUE(wizard.serialPage->isComplete());
    auto *client = dynamic_cast<SIoTcp *>(wizard.serialIo);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(std::string(client->name()), bridge->address());
}

TEST_F(NetworkPort, AServerThatIsGoneIsNotVerified)
{
    bridge->stop();
    ASSERT_NO_FATAL_FAILURE(start());
    const QStringList messages = verify();
    ASSERT_EQ(messages.size(), 1);
    // What failed, then why.
    EXPECT_TRUE(messages[0].startsWith("Couldn't initialize serial port on " + rackPort + ": "))
        << messages[0].toStdString();
    EXPECT_EQ(wizard.serialIo, nullptr);
    EXPECT_FALSE(wizard.serialPage->isComplete());
}

TEST_F(NetworkPort, APatternReplacementLeavesThePictureInTheGenerator)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(verify(), QStringList());
    wizard.filePage->fileName = QStringLiteral("/home/user/pictures/stripes.png");
    wizard.picture = stripes();
    ASSERT_NO_FATAL_FAILURE(addPage3(wizard.createPatternPage()));
    wizard.slotGroup->button(4)->setChecked(true);

    EXPECT_EQ(clickStart(), QStringList());

    EXPECT_EQ(statuses, (QStringList{"Erasing Flash", "Loading stripes.png", "stripes.png Loaded Successfully",
                                     "Loading LCD Preview.", "KORVO Pattern has been installed."}));
    ASSERT_TRUE(sim->waitForLog("preview received", 2000)) << sim->log();
    EXPECT_TRUE(dump.read("pattern-04.rgb") == rgbBytes(wizard.picture)) << dump.readText("transfers.log");
    const QImage preview = toLcdPreview(toPatternImage(fitPatternImage(wizard.picture.toImage())));
    const std::vector<uint8_t> previewBytes(preview.constBits(), preview.constBits() + preview.sizeInBytes());
    // Position 4's preview (index 40) starts at block (40 + 1) * 192.
    EXPECT_TRUE(dump.read("preview-7872.rgb565") == previewBytes);
}

TEST_F(NetworkPort, AFirmwareUpdateIsRefusedBeforeAnythingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(verify(), QStringList());
    const std::string hex = work.file("update.hex");
    {
        std::FILE *f = std::fopen(hex.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(":0400000001020304F2\n:00000001FF\n", f);
        std::fclose(f);
    }
    wizard.filePage->fileName = QString::fromStdString(hex);
    ASSERT_NO_FATAL_FAILURE(addPage3(wizard.createFirmwarePage()));
    // Verify's question, the last thing the generator heard.
    ASSERT_TRUE(sim->waitForLog("frame: command", 2000)) << sim->log();
    const std::string before = sim->log();

    // The refusal says what to do; the generator is as it was.
    const QString refusal = QString::fromUtf8(networkPortFirmwareRefusal) + "\nThe generator is unchanged.";
    EXPECT_EQ(clickStart(), QStringList{refusal});
    EXPECT_EQ(status->text(), refusal);
    EXPECT_TRUE(wizard.startButton->isEnabled());

    // The generator heard nothing (it logs every frame and console line) and
    // still answers as itself on the same connection: after Verify's
    // question, its log holds only the questions asked here, which come
    // after anything the run could have sent.
    ASSERT_NE(wizard.korvoIo, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(wizard.korvoIo->probe(3));
    testing::internal::GetCapturedStdout();
    const std::string question = "korvo-sim: frame: command 0x8062, 0 payload bytes\n";
    ASSERT_TRUE(sim->waitForLog(before + question, 2000)) << sim->log();
    std::string after = sim->log().substr(before.size());
    while (after.compare(0, question.size(), question) == 0)
        after.erase(0, question.size());
    EXPECT_EQ(after, std::string()) << sim->log();
}
