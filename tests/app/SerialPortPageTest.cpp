// The serial port page: the port list, and verification against the
// simulated generator found through port discovery.
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QComboBox>
#include <QLabel>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QProgressBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QSet>
#include <QTextCodec>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "QtPrinters.h"

#include "DetailsPane.h"
#include "DiagnosticLog.h"
#include "Korvo.h"
#include "Stm32Bootload.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "ModalDialogs.h"
#include "NoisyLine.h"
#include "PortListWatch.h"
#include "QsPage.h"
#include "SIoWin.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "TempDir.h"

namespace {

const QString prompt = "Select Serial Port";
const QString verified = "Serial connection to KORVO Ok, click Next to continue.";
// Where nothing answers on the port "Korvo sim": what happened, that the
// generator is unchanged, and what to do.
const QString silentPort = "Korvo not found on Korvo sim: neither the generator nor its bootloader answered.\n"
                           "The generator is unchanged.\n"
                           "Check that it is switched on and its cable plugged in, or choose another COM port, then "
                           "press Verify Serial Port again.";

// Port discovery sees an empty device tree plus the virtual ports a test
// names, so the machine's own serial devices never show up.
class SerialPage : public ::testing::Test {
protected:
    SerialPage()
    {
        wizard.runTimings = simTimings();
        wizard.setDiagnostics(&log);
    }

    void SetUp() override
    {
        qputenv("KORVO_SYSFS_ROOT", QByteArray::fromStdString(sysfs.path()));
        qputenv("KORVO_PORT_DIR", QByteArray::fromStdString(portLinks.path()));
        qunsetenv("KORVO_VIRTUAL_PORTS");
    }
    void TearDown() override
    {
        qunsetenv("KORVO_SYSFS_ROOT");
        qunsetenv("KORVO_PORT_DIR");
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

    // A port appears as a link in the watched folder of port links, and
    // goes when the link is removed, as a plugged and pulled adapter does.
    void plug(const std::string &name, const std::string &device)
    {
        ASSERT_EQ(::symlink(device.c_str(), portLinks.file(name).c_str()), 0) << name;
    }
    void pull(const std::string &name) { ASSERT_EQ(::unlink(portLinks.file(name).c_str()), 0) << name; }

    // Handles events until the port list is `expected`; false when it is
    // not within 20 s (the watch needs a fraction of a second).
    bool waitForItems(const QStringList &expected)
    {
        return waitFor([&] { return items() == expected; });
    }

    // Handles events until done() holds; false when it does not within 20 s.
    static bool waitFor(const std::function<bool()> &done)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 20000)
            QTest::qWait(10);
        return done();
    }

    // Counts the port watch's reports to the page (each counted once the
    // page has had it) and the entries put into the port combo box: a list
    // that is left alone gets none.
    void countReportsAndEntries()
    {
        auto *watch = wizard.serialPage->findChild<PortListWatch *>();
        ASSERT_NE(watch, nullptr);
        ASSERT_TRUE(watch->watching()) << watch->why().toStdString();
        QObject::connect(watch, &PortListWatch::portsChanged, [this] {
            ++reports;
            if (wizard.deviceBusy())
                ++reportsWhileBusy;
        });
        QObject::connect(wizard.portCombo->model(), &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex &, int first, int last) { entriesPut += last - first + 1; });
    }
    // Handles events until the watch has made more than `seen` reports.
    bool waitForReportAfter(int seen)
    {
        return waitFor([&] { return reports > seen; });
    }
    int reports = 0;
    int reportsWhileBusy = 0;
    int entriesPut = 0;

    TempDir sysfs;
    TempDir portLinks;
    TempDir files;
    DiagnosticLog log{QString::fromStdString(files.file("korvo-setup.log"))};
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
    // The instructions name the page's own controls and texts, and promise
    // nothing the page does not do.
    EXPECT_EQ(label(), "Click on the \"Select Serial Port\" drop down box above and select the Serial Port that is "
                       "connected to the Korvo.\n\nOnce the port selected, click the \"Verify Serial Port\" button. "
                       "The system will verify the connection to the Korvo.\n\nIf you select the incorrect port an "
                       "error message will pop up and you can select a different port.\n\nWhen you see the \"Serial "
                       "connection to KORVO Ok\" message, click \"Next\" to continue.");
    EXPECT_TRUE(label().contains(verified.left(verified.indexOf(','))));
}

// From the keyboard, Tab goes from the port box to Verify (Space then
// verifies), and "Several generators" is not in the way.
TEST_F(SerialPage, TabFromThePortBoxReachesVerify)
{
    setPorts("/dev/korvo-test-a=Alpha");
    start();
    wizard.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
    wizard.portCombo->setFocus();
    QTest::keyClick(wizard.portCombo, Qt::Key_Tab);
    auto *verify = wizard.serialPage->findChild<QPushButton *>(QStringLiteral("verifyButton"));
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), verify)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
    auto *several = wizard.serialPage->findChild<QAbstractButton *>(QStringLiteral("severalGenerators"));
    ASSERT_NE(several, nullptr);
    QTest::keyClick(verify, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), several);
    EXPECT_FALSE(several->isChecked());
}

TEST_F(SerialPage, ListsPortsWithFriendlyNamesOnly)
{
    setPorts("/dev/korvo-test-a=Alpha;/dev/korvo-test-b;/dev/korvo-test-c=Gamma");
    start();
    EXPECT_EQ(wizard.ports.size(), 3u);
    EXPECT_EQ(items(), QStringList({prompt, "Alpha", "Gamma"}));
    EXPECT_EQ(wizard.portCombo->currentIndex(), 0);

    // A rescan replaces the list and goes back to the prompt.
    wizard.portCombo->setCurrentIndex(2);
    setPorts("/dev/korvo-test-d=Delta");
    wizard.on_RescanSerialPorts_clicked();
    EXPECT_EQ(wizard.ports.size(), 1u);
    EXPECT_EQ(items(), QStringList({prompt, "Delta"}));
    EXPECT_EQ(wizard.portCombo->currentIndex(), 0);
}

TEST_F(SerialPage, NoPortsOnlyThePrompt)
{
    start();
    EXPECT_EQ(wizard.ports.size(), 0u);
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

    // The rescan keeps the verified entry chosen, not the prompt.
    SerialIo *io = wizard.serialIo;
    setPorts("/dev/korvo-test-a=Alpha;" + sim.path() + "=Korvo sim");
    wizard.on_RescanSerialPorts_clicked();
    EXPECT_EQ(items(), QStringList({prompt, "Alpha", "Korvo sim"}));
    EXPECT_EQ(wizard.portCombo->currentIndex(), 2);
    EXPECT_EQ(wizard.serialIo, io);
    expectVerified();
    EXPECT_EQ(label(), verified);

    wizard.next();
    EXPECT_EQ(wizard.currentId(), 2);
}

TEST_F(SerialPage, RescanWithoutTheVerifiedPortAsksToVerifyAgain)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Korvo sim");
    start();
    ASSERT_EQ(verify(1), QStringList());
    expectVerified();

    setPorts("/dev/korvo-test-a=Alpha");
    wizard.on_RescanSerialPorts_clicked();
    EXPECT_EQ(items(), QStringList({prompt, "Alpha"}));
    EXPECT_EQ(wizard.portCombo->currentIndex(), 0);
    expectNotVerified();
    EXPECT_TRUE(wizard.verifiedPort.isEmpty());
    EXPECT_EQ(label(), "The verified port is no longer listed. Select the port of the Korvo and verify it again.");
}

// Verify holds the navigation and its own buttons while it runs.
TEST_F(SerialPage, VerifyLocksThePageWhileItRuns)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Korvo sim");
    start();
    auto *verifyButton = wizard.serialPage->findChild<QPushButton *>("verifyButton");
    auto *rescanButton = wizard.serialPage->findChild<QPushButton *>("rescanButton");
    ASSERT_NE(verifyButton, nullptr);
    ASSERT_NE(rescanButton, nullptr);
    std::vector<bool> enabledDuring;
    // Looked at as the run reports its success, before it has ended.
    auto *help = wizard.serialPage->findChild<MagicLabel *>();
    ASSERT_NE(help, nullptr);
    QObject::connect(help, &MagicLabel::ltextChanged, [&] {
        enabledDuring = {wizard.button(QWizard::BackButton)->isEnabled(), wizard.button(QWizard::NextButton)->isEnabled(),
                         verifyButton->isEnabled(), rescanButton->isEnabled(), wizard.portCombo->isEnabled()};
    });
    EXPECT_EQ(verify(1), QStringList());
    EXPECT_EQ(enabledDuring, std::vector<bool>({false, false, false, false, false}));
    EXPECT_TRUE(wizard.button(QWizard::BackButton)->isEnabled());
    EXPECT_TRUE(nextEnabled());
    EXPECT_TRUE(verifyButton->isEnabled());
    EXPECT_TRUE(rescanButton->isEnabled());
    EXPECT_TRUE(wizard.portCombo->isEnabled());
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
    ASSERT_FALSE(states.empty());
    EXPECT_FALSE(states.front());
    EXPECT_TRUE(states.back());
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

// Each entry carries its own port name: of two ports with the same name,
// the one chosen is the one opened.
TEST_F(SerialPage, SameFriendlyNameOpensTheChosenEntry)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    const std::string missing = files.file("missing-port");
    setPorts(missing + "=Twin;" + sim.path() + "=Twin");
    start();
    ASSERT_EQ(items(), QStringList({prompt, "Twin", "Twin"}));
    const QStringList first = verify(1);
    ASSERT_EQ(first.size(), 1);
    // The first entry's port does not exist; the second one's would have opened.
    EXPECT_EQ(first[0], "Couldn't initialize serial port on Twin: no such port");
    expectNotVerified();

    EXPECT_EQ(verify(2), QStringList());
    expectVerified();
    EXPECT_EQ(wizard.verifiedPort, QByteArray::fromStdString(sim.path()));
}

// A friendly name in the platform's 8-bit encoding (as Windows gives it in
// its ANSI code page) is shown decoded, and its port verifies.
TEST_F(SerialPage, EightBitFriendlyNameVerifies)
{
    QTextCodec *before = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("Windows-1252"));
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    qputenv("KORVO_VIRTUAL_PORTS", QByteArray::fromStdString(sim.path()) + "=Serielles USB-Ger\xe4t (COM3)");
    start();
    const QStringList shown = items();
    const QStringList messages = verify(1);
    QTextCodec::setCodecForLocale(before);

    EXPECT_EQ(shown, QStringList({prompt, QString::fromUtf8("Serielles USB-Ger\xc3\xa4t (COM3)")}));
    EXPECT_EQ(messages, QStringList());
    expectVerified();
}

TEST_F(SerialPage, SilentGeneratorIsNotFound)
{
    SimProcess sim({"--fault", "silent"});
    ASSERT_TRUE(sim.ok());
    setPorts(sim.path() + "=Korvo sim");
    start();
    EXPECT_EQ(verify(1), QStringList({silentPort}));
    expectNotVerified();
    EXPECT_FALSE(wizard.bootloaderWaiting);
    // The message and its hint stay on the page after the box's OK.
    EXPECT_EQ(label(), silentPort);
}

// A line that never falls quiet (a floating line): Verify ends, and says why
// the bootloader could not be tried.
TEST_F(SerialPage, LineThatNeverGoesQuietIsNotFoundWithTheCause)
{
    NoisyLine line(std::string(64, '\xF0'), 0);
    ASSERT_TRUE(line.ok());
    setPorts(line.path() + "=Noisy line");
    start();
    const QStringList messages = verify(1);
    ASSERT_EQ(messages.size(), 1) << messages.join("\n").toStdString();
    EXPECT_TRUE(messages[0].startsWith("Korvo not found on Noisy line: the line never went quiet: " +
                                       QString::fromStdString(line.path()) + " sent 4097 bytes in "))
        << messages[0].toStdString();
    expectNotVerified();
    EXPECT_FALSE(wizard.bootloaderWaiting);
}

// Closing the window while Verify waits for a line that never falls quiet:
// the window goes at once, without waiting out the bootloader's quiet line
// (here 20 s, and the flush's grace after it).
TEST_F(SerialPage, ClosingTheWindowDuringVerifyOnALineThatNeverGoesQuiet)
{
    NoisyLine line("tick\r\n", 50);
    ASSERT_TRUE(line.ok());
    setPorts(line.path() + "=Chatty line");
    auto closing = std::make_unique<Korvo>();
    closing->runTimings = simTimings();
    closing->runTimings.bootQuietMs = 20000;
    closing->createPages();
    closing->show();
    closing->next();
    ASSERT_EQ(closing->currentId(), 1);
    closing->portCombo->setCurrentIndex(1);
    ModalDialogs boxes;
    closing->on_VerifySerialPort_clicked();
    ASSERT_TRUE(closing->deviceBusy());
    // The register reads are over (each ends at the first wrong answer);
    // the bootloader's try waits for the quiet now.
    QTest::qWait(1500);
    ASSERT_TRUE(closing->deviceBusy());
    QElapsedTimer clock;
    clock.start();
    closing.reset();
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(boxes.messages, QStringList());
}

// A generator left in its bootloader (an update that did not finish) does
// not answer the probe; Verify finds the bootloader and lets the user go on
// with a firmware file. The bootloader may or may not have been spoken to
// since it started.
TEST_F(SerialPage, GeneratorWaitingInItsBootloader)
{
    for (bool synchronisedBefore : {false, true}) {
        SimProcess sim;
        ASSERT_TRUE(sim.ok());
        {
            SIoWin serial;
            ASSERT_TRUE(serial.open(sim.path().c_str(), 3, 8, 2, 1));
            KorvoIo(&serial).enterBootloader();
        }
        ASSERT_TRUE(sim.waitForLog("now running the bootloader", 2000)) << sim.log();
        if (synchronisedBefore) {
            Stm32Bootload earlier;
            simTimings().applyTo(earlier);
            ASSERT_EQ(earlier.openPort(sim.path().c_str()), BootOk);
        }
        setPorts(sim.path() + "=Korvo sim");
        if (wizard.pageIds().isEmpty())
            start();
        else
            wizard.on_RescanSerialPorts_clicked();

        EXPECT_EQ(verify(1), QStringList()) << synchronisedBefore;
        EXPECT_TRUE(wizard.bootloaderWaiting);
        EXPECT_EQ(wizard.verifiedPort, QByteArray::fromStdString(sim.path()));
        EXPECT_EQ(wizard.serialIo, nullptr);
        EXPECT_EQ(wizard.korvoIo, nullptr);
        EXPECT_TRUE(wizard.serialPage->isComplete());
        EXPECT_TRUE(nextEnabled());
        EXPECT_EQ(label(), "The Korvo on Korvo sim is waiting in its bootloader: an earlier firmware update did not "
                           "finish. Leave it switched on, click Next and choose the firmware file (.hex) to finish "
                           "the update.");
        // The port was let go: the bootloader can be spoken to again.
        Stm32Bootload after;
        simTimings().applyTo(after);
        after.timeoutMs = 500;
        EXPECT_EQ(after.openPort(sim.path().c_str()), BootOk) << synchronisedBefore;
    }
}

// Verify of a silent port waits some seconds for three register reads and
// the bootloader's synchronisation: the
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
    QTimer timer;
    auto *busy = wizard.serialPage->findChild<QProgressBar *>("verifyBusy");
    ASSERT_NE(busy, nullptr);
    EXPECT_FALSE(busy->isVisible());
    int ticksWhileBusy = 0;
    bool buttonUsable = false;
    // What the page shows while the port is checked: that it checks, and
    // for how long, beside a moving bar.
    QSet<QString> shown;
    int ticksWithBar = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!wizard.deviceBusy())
            return;
        ++ticksWhileBusy;
        for (QPushButton *b : buttons)
            buttonUsable = buttonUsable || b->isEnabled();
        if (busy->isVisible() && busy->maximum() == 0) {
            ++ticksWithBar;
            shown << label();
        }
    });
    timer.start(50);
    ModalDialogs boxes;

    wizard.on_VerifySerialPort_clicked();
    EXPECT_TRUE(wizard.deviceBusy());
    waitForDevice();

    EXPECT_EQ(boxes.messages, QStringList({silentPort}));
    EXPECT_GE(ticksWhileBusy, 10); // about 75 on an idle machine
    EXPECT_FALSE(buttonUsable);
    EXPECT_EQ(shown, QSet<QString>{"Checking Korvo sim for the Korvo, then for its bootloader; this can take up to 15 "
                                   "seconds."});
    EXPECT_GE(ticksWithBar, 10);
    // Afterwards the bar goes, and the page keeps what was found and what to do.
    EXPECT_FALSE(busy->isVisible());
    EXPECT_EQ(label(), silentPort);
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

// The Details show every line from its start, opened after the lines came
// and while more come; the last lines are in view. Lines longer than the
// area still scroll sideways, when the user asks.
TEST_F(SerialPage, DetailsOpenAtTheStartOfTheirLines)
{
    // A long path makes every line about the port longer than the area.
    setPorts(files.file("a-port-with-a-long-name-that-has-gone-before-it-is-verified") + "=Vanished port");
    start();
    auto *details = wizard.serialPage->findChild<DetailsPane *>();
    ASSERT_NE(details, nullptr);
    QScrollBar *across = details->lines->horizontalScrollBar();
    QScrollBar *down = details->lines->verticalScrollBar();
    auto settle = [] {
        for (int i = 0; i < 4; ++i)
            QTest::qWait(5);
    };

    for (int run = 0; run < 4; ++run)
        EXPECT_EQ(verify(1).size(), 1) << run;
    details->toggle->click();
    settle();
    ASSERT_TRUE(details->lines->isVisible());
    ASSERT_GT(across->maximum(), 0) << "no line is longer than the area";
    EXPECT_EQ(across->value(), 0);
    EXPECT_EQ(down->value(), down->maximum());

    // More lines while the area is open.
    EXPECT_EQ(verify(1).size(), 1);
    settle();
    EXPECT_EQ(across->value(), 0);

    // Closed and opened again after the user scrolled sideways.
    across->setValue(across->maximum());
    details->toggle->click();
    EXPECT_EQ(verify(1).size(), 1);
    details->toggle->click();
    settle();
    EXPECT_EQ(across->value(), 0);
    EXPECT_EQ(down->value(), down->maximum());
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

// The list follows the hardware while the page is shown: a port that
// appears or goes updates it without Rescan, and the entry the user chose
// stays chosen while its port is there.
TEST_F(SerialPage, PortsThatComeAndGoFollowWithoutRescan)
{
    SimProcess first, second;
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    setPorts("/dev/korvo-test-a=Alpha");
    start();
    ASSERT_EQ(items(), QStringList({prompt, "Alpha"}));
    wizard.portCombo->setCurrentIndex(1);

    plug("COM7", first.path());
    ASSERT_TRUE(waitForItems({prompt, "Alpha", "Virtual Serial Port (COM7)"})) << items().join(", ").toStdString();
    EXPECT_EQ(wizard.portCombo->currentText(), "Alpha");
    plug("COM12", second.path());
    ASSERT_TRUE(waitForItems({prompt, "Alpha", "Virtual Serial Port (COM7)", "Virtual Serial Port (COM12)"}))
        << items().join(", ").toStdString();

    // The chosen entry moves with its port; when its port goes, the prompt
    // is chosen.
    wizard.portCombo->setCurrentIndex(3);
    pull("COM7");
    ASSERT_TRUE(waitForItems({prompt, "Alpha", "Virtual Serial Port (COM12)"})) << items().join(", ").toStdString();
    EXPECT_EQ(wizard.portCombo->currentText(), "Virtual Serial Port (COM12)");
    EXPECT_EQ(wizard.portCombo->currentData().toByteArray(), QByteArray::fromStdString(portLinks.file("COM12")));
    pull("COM12");
    ASSERT_TRUE(waitForItems({prompt, "Alpha"})) << items().join(", ").toStdString();
    EXPECT_EQ(wizard.portCombo->currentIndex(), 0);
    expectNotVerified();
}

// A verified port that goes un-verifies the page and says so; plugged in
// again, it verifies again (its connection was let go).
TEST_F(SerialPage, VerifiedPortThatGoesUnverifiesThePage)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    plug("COM5", sim.path());
    start();
    ASSERT_EQ(items(), QStringList({prompt, "Virtual Serial Port (COM5)"}));
    ASSERT_EQ(verify(1), QStringList());
    expectVerified();

    pull("COM5");
    ASSERT_TRUE(waitForItems({prompt})) << items().join(", ").toStdString();
    expectNotVerified();
    EXPECT_TRUE(wizard.verifiedPort.isEmpty());
    EXPECT_EQ(label(), "Virtual Serial Port (COM5) was removed; choose the port again and click \"Verify Serial "
                       "Port\".");
    log.flush();
    const QString lines = log.linesSince(0).join('\n');
    EXPECT_TRUE(lines.contains("Virtual Serial Port (COM5) was removed")) << lines.toStdString();

    plug("COM5", sim.path());
    ASSERT_TRUE(waitForItems({prompt, "Virtual Serial Port (COM5)"})) << items().join(", ").toStdString();
    EXPECT_FALSE(nextEnabled());
    EXPECT_EQ(verify(1), QStringList());
    expectVerified();
}

// A port that comes while another page is shown is listed when the serial
// page is shown again, not before.
TEST_F(SerialPage, ChangeWhileAwayIsFollowedOnReturn)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    start();
    ASSERT_NO_FATAL_FAILURE(countReportsAndEntries());
    wizard.back();
    ASSERT_EQ(wizard.currentId(), 0);
    const int seen = reports;
    plug("COM9", sim.path());
    // The watch has told the page; the page is not shown, so its list stays
    // as it was.
    ASSERT_TRUE(waitForReportAfter(seen));
    EXPECT_EQ(items(), QStringList({prompt}));
    EXPECT_EQ(entriesPut, 0);
    wizard.next();
    ASSERT_EQ(wizard.currentId(), 1);
    EXPECT_TRUE(waitForItems({prompt, "Virtual Serial Port (COM9)"})) << items().join(", ").toStdString();
}

// What appears in the folder of port links but is no serial port is heard
// by the watch and listed by nobody: the list, and the entry the user chose,
// are left alone. A port plugged in after them is listed.
TEST_F(SerialPage, WhatIsNoPortLeavesTheListAlone)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    setPorts("/dev/korvo-test-a=Alpha");
    start();
    ASSERT_NO_FATAL_FAILURE(countReportsAndEntries());
    wizard.portCombo->setCurrentIndex(1);
    const std::string plainFile = files.file("notes.txt");
    std::ofstream(plainFile) << "not a port\n";

    const struct {
        const char *what;
        std::function<int(const std::string &)> make; // 0 when made
    } cases[] = {
        {"a file", [](const std::string &path) { return std::ofstream(path) << "not a port\n" ? 0 : -1; }},
        {"a link to a file", [&](const std::string &path) { return ::symlink(plainFile.c_str(), path.c_str()); }},
        {"a link to nothing",
         [&](const std::string &path) { return ::symlink(files.file("gone").c_str(), path.c_str()); }},
        {"a folder", [](const std::string &path) { return ::mkdir(path.c_str(), 0700); }},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int seen = reports;
        ASSERT_EQ(c.make(portLinks.file("COM" + std::to_string(++n))), 0);
        ASSERT_TRUE(waitForReportAfter(seen));
        EXPECT_EQ(items(), QStringList({prompt, "Alpha"}));
        EXPECT_EQ(entriesPut, 0);
        EXPECT_EQ(wizard.portCombo->currentText(), "Alpha");
    }

    plug("COM9", sim.path());
    ASSERT_TRUE(waitForItems({prompt, "Alpha", "Virtual Serial Port (COM9)"})) << items().join(", ").toStdString();
    EXPECT_EQ(wizard.portCombo->currentText(), "Alpha");
}

// A change heard while Verify runs leaves the list alone until Verify has
// ended; then the list follows.
TEST_F(SerialPage, ChangeDuringVerifyWaitsForItsEnd)
{
    SimProcess silent({"--fault", "silent"});
    SimProcess other;
    ASSERT_TRUE(silent.ok());
    ASSERT_TRUE(other.ok());
    setPorts(silent.path() + "=Korvo sim");
    start();
    ASSERT_NO_FATAL_FAILURE(countReportsAndEntries());
    wizard.portCombo->setCurrentIndex(1);
    QStringList seenWhileBusy;
    bool indexKept = true;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!wizard.deviceBusy())
            return;
        seenWhileBusy = items();
        indexKept = indexKept && wizard.portCombo->currentIndex() == 1;
    });
    timer.start(20);
    ModalDialogs boxes;
    wizard.on_VerifySerialPort_clicked();
    ASSERT_TRUE(wizard.deviceBusy());
    plug("COM8", other.path());
    waitForDevice();
    timer.stop();

    // The change was heard while Verify ran, and left the list alone.
    EXPECT_GE(reportsWhileBusy, 1);
    EXPECT_EQ(seenWhileBusy, QStringList({prompt, "Korvo sim"}));
    EXPECT_TRUE(indexKept);
    EXPECT_EQ(boxes.messages, QStringList({silentPort}));
    ASSERT_TRUE(waitForItems({prompt, "Korvo sim", "Virtual Serial Port (COM8)"})) << items().join(", ").toStdString();
    EXPECT_EQ(wizard.portCombo->currentText(), "Korvo sim");
}

} // namespace
