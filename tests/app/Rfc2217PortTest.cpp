// The wizard with a generator behind ser2net's RFC 2217 accepter, chosen as
// an rfc2217://HOST:PORT port entry: Verify, a whole firmware update through
// the server (the bootloader's 8E1 set over the network), and Verify finding
// a generator that waits in its bootloader.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "FileSelectPage.h"
#include "FirmwareHex.h"
#include "FlashAfter.h"
#include "Korvo.h"
#include "MagicLabel.h"
#include "ModalDialogs.h"
#include "QsPage.h"
#include "SIoRfc2217.h"
#include "Ser2NetBridge.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "TempDir.h"

namespace {

// The friendly name under which port discovery lists the bridge; verify() finds the combo entry by
// this text.
const QString rackPort = "Korvo in the rack (RFC 2217)";

// Chains three parts: the wizard connects to ser2net over the network, and ser2net passes the
// bytes to the simulated generator's port. Each test starts on the serial port page with the
// bridge listed but not yet verified.
class Rfc2217Port : public ::testing::Test {
protected:
    Rfc2217Port() { wizard.runTimings = simTimings(); }

    void SetUp() override
    {
        // The simulator must run first, because the bridge is given its path. It writes what it
        // received into the dump folder, where the test reads it back.
        sim = std::make_unique<SimProcess>(std::vector<std::string>{"--dump", dump.path(), "--erase-ms", "20"});
        ASSERT_TRUE(sim->ok());
        bridge = std::make_unique<Ser2NetBridge>(sim->path(), std::vector<std::string>{"chardelay: false"},
                                                 Ser2NetBridge::Accepter::Rfc2217);
        ASSERT_TRUE(bridge->ok()) << "is ser2net installed? (scripts/setup.sh)\n" << bridge->log();
        // Both variables have to be set before createPages, as the serial page lists the ports
        // while it is being made. The empty sysfs folder keeps the machine's own devices out of
        // the list.
        qputenv("KORVO_SYSFS_ROOT", QByteArray::fromStdString(sysfs.path()));
        qputenv("KORVO_VIRTUAL_PORTS", QByteArray::fromStdString(bridge->portName() + "=" + rackPort.toStdString()));
        wizard.createPages();
        wizard.show();
        wizard.next();
        ASSERT_EQ(wizard.currentId(), 1);
    }
    void TearDown() override
    {
        qunsetenv("KORVO_SYSFS_ROOT");
        qunsetenv("KORVO_VIRTUAL_PORTS");
    }

    // Chooses the rack port and presses Verify; returns the messages shown.
    QStringList verify()
    {
        const int index = wizard.portCombo->findText(rackPort);
        // findText gives -1 for a missing entry, and index 0 is the prompt, so only a value above
        // 0 is a real port.
        EXPECT_GT(index, 0);
        wizard.portCombo->setCurrentIndex(index);
        // Has to exist before the click, since messages can appear at any time until the device
        // work has ended.
        ModalDialogs boxes;
        wizard.on_VerifySerialPort_clicked();
        waitForDevice();
        return boxes.messages;
    }

    void waitForDevice()
    {
        // The device work runs on its own thread, and qWait handles events meanwhile so that its
        // results reach the wizard. After 180 s the wait gives up and the test fails instead of
        // hanging.
        QElapsedTimer clock;
        clock.start();
        while (wizard.deviceBusy() && clock.elapsed() < 180000)
            QTest::qWait(5);
        EXPECT_FALSE(wizard.deviceBusy());
    }

    // Members are destroyed in reverse order, so the wizard goes first, while the bridge, the
    // simulator and the folders still exist.
    TempDir sysfs, dump, work;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Ser2NetBridge> bridge;
    Korvo wizard;
};

} // namespace

TEST_F(Rfc2217Port, VerifyThenAFirmwareUpdateThroughTheDeviceServer)
{
    ASSERT_EQ(verify(), QStringList());
    EXPECT_EQ(wizard.field("verifySerial").toString(),
              QStringLiteral("Serial connection to KORVO Ok, click Next to continue."));
    // Shows that the port name led to the network client and not to the class for local serial
    // ports.
    auto *client = dynamic_cast<SIoRfc2217 *>(wizard.serialIo);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(std::string(client->name()), bridge->portName());

    const std::string hex = work.file("firmware.hex");
    const auto data = firmwareImage(5000);
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hex, flashBase, data));
    wizard.filePage->fileName = QString::fromStdString(hex);
    QsPage *page = wizard.createFirmwarePage();
    wizard.uploadPage = page;
    // The firmware page is added by hand and its Start button clicked directly, without passing
    // through the file page; only the file name set above is needed from there.
    wizard.addSetupPage(page, 3);
    auto *status = page->findChild<MagicLabel *>();
    ASSERT_NE(status, nullptr);

    ModalDialogs boxes;
    testing::internal::CaptureStdout();
    wizard.startButton->click();
    waitForDevice();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(boxes.messages, QStringList());
    EXPECT_EQ(status->text(), QStringLiteral("firmware.hex Loaded Successfully"));
    EXPECT_TRUE(page->isComplete());
    // The simulator is a separate process whose log can lag behind the wizard's success message,
    // hence the wait before the dump is read.
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    // Compares the whole flash, not just the 5000 bytes sent, so a change outside the new image
    // would show as well.
    EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashAfter(bootsim::oldFlash(), {{flashBase, data}}));
}

TEST_F(Rfc2217Port, VerifyFindsAGeneratorWaitingInItsBootloader)
{
    {
        // The console lives only in this inner block, so it is gone before verify() opens the same
        // port.
        SIoRfc2217 console;
        ASSERT_TRUE(console.open(bridge->portName().c_str(), 3, 8, 2, 1)) << console.openFailureReason();
        testing::internal::CaptureStderr();
        console.print("\r\nISP 32 1\r\n");
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(sim->waitForLog("now running the bootloader", 3000)) << sim->log();
    }
    testing::internal::CaptureStdout();
    const QStringList messages = verify();
    testing::internal::GetCapturedStdout();
    // A waiting bootloader counts as a successful check: no message box appears, and the page is
    // complete so that the user can go on to choose a file.
    EXPECT_EQ(messages, QStringList());
    EXPECT_EQ(wizard.field("verifySerial").toString(),
              QStringLiteral("The Korvo on %1 is waiting in its bootloader: an earlier firmware update did not "
                             "finish. Leave it switched on, click Next and choose the firmware file (.hex) to finish "
                             "the update.")
                  .arg(rackPort));
    EXPECT_TRUE(wizard.serialPage->isComplete());
}
