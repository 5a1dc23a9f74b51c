// The serial port page: the port list, and verification against the
// simulated generator found through port discovery.
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "QtPrinters.h"

#include "Korvo.h"
#include "KorvoIo.h"
#include "ModalDialogs.h"
#include "QsPage.h"
#include "SIoWin.h"
#include "SimProcess.h"
#include "TempDir.h"

namespace {

const QString prompt = "Select Serial Port";
const QString verified = "Serial connection to KORVO Ok, click Next to continue.";

// Port discovery sees an empty device tree plus the virtual ports a test
// names, so the machine's own serial devices never show up.
class SerialPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("KORVO_SYSFS_ROOT", QByteArray::fromStdString(sysfs.path()));
        qunsetenv("KORVO_VIRTUAL_PORTS");
    }
    void TearDown() override
    {
        qunsetenv("KORVO_SYSFS_ROOT");
        qunsetenv("KORVO_VIRTUAL_PORTS");
    }

    static void setPorts(const std::string &list) { qputenv("KORVO_VIRTUAL_PORTS", QByteArray::fromStdString(list)); }

    // Builds the pages (the serial page lists the ports as it is made) and
    // shows the serial page.
    void start()
    {
        wizard.createPages();
        wizard.show();
        wizard.next();
        ASSERT_EQ(wizard.currentId(), 1);
    }

    QStringList items() const
    {
        QStringList texts;
        for (int i = 0; i < wizard.portCombo->count(); ++i)
            texts << wizard.portCombo->itemText(i);
        return texts;
    }

    // Selects a combo item, presses Verify, waits (handling events) until the
    // probe on the device thread has ended and returns the messages shown.
    QStringList verify(int index)
    {
        wizard.portCombo->setCurrentIndex(index);
        ModalDialogs boxes;
        wizard.on_VerifySerialPort_clicked();
        waitForDevice();
        return boxes.messages;
    }

    void waitForDevice()
    {
        QElapsedTimer clock;
        clock.start();
        while (wizard.deviceBusy() && clock.elapsed() < 60000)
            QTest::qWait(5);
        EXPECT_FALSE(wizard.deviceBusy());
    }

    bool nextEnabled() const { return wizard.button(QWizard::NextButton)->isEnabled(); }
    QString label() const { return wizard.field("verifySerial").toString(); }

    void expectNotVerified() const
    {
        EXPECT_EQ(wizard.serialIo, nullptr);
        EXPECT_EQ(wizard.korvoIo, nullptr);
        EXPECT_FALSE(wizard.serialPage->isComplete());
        EXPECT_FALSE(nextEnabled());
    }

    void expectVerified() const
    {
        ASSERT_NE(wizard.serialIo, nullptr);
        ASSERT_NE(wizard.korvoIo, nullptr);
        EXPECT_TRUE(wizard.serialPage->isComplete());
        EXPECT_TRUE(nextEnabled());
        // The connection is still open and the generator still answers on it.
        EXPECT_TRUE(wizard.korvoIo->probe(1));
    }

    TempDir sysfs;
    TempDir files;
    Korvo wizard;
};

TEST_F(SerialPage, Layout)
{
    setPorts("/dev/korvo-test-a=Alpha");
    start();
    QsPage *page = wizard.serialPage;
    EXPECT_EQ(wizard.page(1), page);
    EXPECT_EQ(page->title(), QString("Select Serial Port"));
    EXPECT_EQ(page->stepBox->text(), QString("Select Serial Port"));
    EXPECT_FALSE(page->isComplete());
    EXPECT_FALSE(nextEnabled());
    EXPECT_FALSE(wizard.portCombo->isEditable());
    EXPECT_EQ(wizard.portCombo->parentWidget(), page);

    QStringList buttons;
    for (QPushButton *b : page->findChildren<QPushButton *>())
        buttons << b->text();
    buttons.sort();
    EXPECT_EQ(buttons, QStringList({"Rescan Serial Ports", "Verify Serial Port"}));
    EXPECT_TRUE(label().startsWith("Click on the \"Select Serial Port\" drop down box above and select the Serial "
                                   "Port that is connected to the Korvo.\n\nOnce the port selected, click the "
                                   "\"Verify Port\" button."));
    EXPECT_TRUE(label().endsWith("When you see the \"Verified\" message, click \"Next\" to continue."));
}

TEST_F(SerialPage, ListsPortsWithFriendlyNamesOnly)
{
    setPorts("/dev/korvo-test-a=Alpha;/dev/korvo-test-b;/dev/korvo-test-c=Gamma");
    start();
    EXPECT_EQ(wizard.portCount, 3);
    EXPECT_EQ(items(), QStringList({prompt, "Alpha", "Gamma"}));
    EXPECT_EQ(wizard.portCombo->currentIndex(), 0);

    // A rescan replaces the list and goes back to the prompt.
    wizard.portCombo->setCurrentIndex(2);
    setPorts("/dev/korvo-test-d=Delta");
    wizard.on_RescanSerialPorts_clicked();
    EXPECT_EQ(wizard.portCount, 1);
    EXPECT_EQ(items(), QStringList({prompt, "Delta"}));
    EXPECT_EQ(wizard.portCombo->currentIndex(), 0);
}

TEST_F(SerialPage, NoPortsOnlyThePrompt)
{
    start();
    EXPECT_EQ(wizard.portCount, 0);
    EXPECT_EQ(items(), QStringList({prompt}));
    EXPECT_EQ(verify(0), QStringList({"No serial port selected"}));
    expectNotVerified();
}

TEST_F(SerialPage, VerifiedConnectionSurvivesARescan)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Korvo sim");
    start();
    EXPECT_FALSE(nextEnabled());

    EXPECT_EQ(verify(1), QStringList());
    expectVerified();
    EXPECT_EQ(label(), verified);
    EXPECT_EQ(wizard.currentId(), 1); // the user presses Next

    SerialIo *io = wizard.serialIo;
    wizard.on_RescanSerialPorts_clicked();
    EXPECT_EQ(wizard.portCombo->currentIndex(), 0);
    EXPECT_EQ(items(), QStringList({prompt, "Korvo sim"}));
    EXPECT_EQ(wizard.serialIo, io);
    expectVerified();

    wizard.next();
    EXPECT_EQ(wizard.currentId(), 2);
}

TEST_F(SerialPage, VerifyingAgainReopensThePort)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Korvo sim");
    start();
    ASSERT_EQ(verify(1), QStringList());
    expectVerified();

    std::vector<bool> states;
    QObject::connect(wizard.serialPage, &QWizardPage::completeChanged,
                     [&] { states.push_back(wizard.serialPage->isComplete()); });
    // The port is opened exclusively: this succeeds only if the held one was
    // closed first.
    EXPECT_EQ(verify(1), QStringList());
    EXPECT_EQ(states, std::vector<bool>({false, true}));
    expectVerified();
}

TEST_F(SerialPage, FailureAfterSuccessReleasesTheConnection)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Korvo sim");
    start();
    ASSERT_EQ(verify(1), QStringList());
    expectVerified();

    EXPECT_EQ(verify(0), QStringList({"No serial port selected"}));
    expectNotVerified();
    EXPECT_EQ(label(), verified);

    // The port was closed: it can be verified again.
    EXPECT_EQ(verify(1), QStringList());
    expectVerified();
}

TEST_F(SerialPage, SameFriendlyNameOpensTheFirstEntry)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Twin;" + files.file("missing-port") + "=Twin");
    start();
    ASSERT_EQ(items(), QStringList({prompt, "Twin", "Twin"}));
    // The second item names a port that does not exist; the first is opened.
    EXPECT_EQ(verify(2), QStringList());
    expectVerified();
}

TEST_F(SerialPage, SilentGeneratorIsNotFound)
{
    SimProcess sim({"--fault", "silent"});
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Korvo sim");
    start();
    EXPECT_EQ(verify(1), QStringList({"Korvo not found on Korvo sim"}));
    expectNotVerified();
    EXPECT_TRUE(label().startsWith("Click on the"));
}

// Verify of a silent port waits about 3.75 s for three register reads: the
// click returns at once, the window keeps handling its events meanwhile, and
// the page's buttons are held until the probe is over.
TEST_F(SerialPage, WindowStaysLiveWhileVerifying)
{
    SimProcess sim({"--fault", "silent"});
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Korvo sim");
    start();
    wizard.portCombo->setCurrentIndex(1);
    const auto buttons = wizard.serialPage->findChildren<QPushButton *>();
    ASSERT_EQ(buttons.size(), 2);
    int ticksWhileBusy = 0;
    bool buttonUsable = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!wizard.deviceBusy())
            return;
        ++ticksWhileBusy;
        for (QPushButton *b : buttons)
            buttonUsable = buttonUsable || b->isEnabled();
    });
    timer.start(50);
    ModalDialogs boxes;

    wizard.on_VerifySerialPort_clicked();
    EXPECT_TRUE(wizard.deviceBusy());
    waitForDevice();

    EXPECT_EQ(boxes.messages, QStringList({"Korvo not found on Korvo sim"}));
    EXPECT_GE(ticksWhileBusy, 10); // about 75 on an idle machine
    EXPECT_FALSE(buttonUsable);
    for (QPushButton *b : buttons)
        EXPECT_TRUE(b->isEnabled());
    expectNotVerified();
}

TEST_F(SerialPage, PortThatCannotBeOpened)
{
    // Listed by the last rescan, gone by the time it is verified.
    setPorts(files.file("vanished") + "=Vanished port");
    start();
    EXPECT_EQ(verify(1), QStringList({"Couldn't initialize serial port on Vanished port: no such port"}));
    expectNotVerified();
}

TEST_F(SerialPage, PortHeldByAnotherProgramSaysSo)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Korvo sim");
    start();
    SIoWin other; // another program has the port
    ASSERT_TRUE(other.open(sim.path().c_str(), 3, 8, 2, 1));
    EXPECT_EQ(verify(1),
              QStringList({"Couldn't initialize serial port on Korvo sim: the port is in use by another program"}));
    expectNotVerified();
}

TEST_F(SerialPage, ComboTextNotInThePortListOpensNothing)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Korvo sim");
    start();
    wizard.portCombo->addItem("Ghost");
    EXPECT_EQ(verify(2), QStringList({"Couldn't find serial port Ghost"}));
    expectNotVerified();
}

} // namespace
