// The firmware page against the simulated generator: the wizard is set up as
// a verified serial port page leaves it, then Start runs the update.
#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "DetailsPane.h"
#include "FileSelectPage.h"
#include "FirmwareHex.h"
#include "FlashAfter.h"
#include "Korvo.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "ModalDialogs.h"
#include "QsPage.h"
#include "RunClock.h"
#include "QtPrinters.h"
#include "SerialPorts.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "StepPageTest.h"
#include "SIoWin.h"
#include "TempDir.h"

namespace {

// Counts the enabled/disabled switches of a widget.
class EnableWatch : public QObject {
public:
    explicit EnableWatch(QWidget *w) { w->installEventFilter(this); }
    int changes = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::EnabledChange)
            ++changes;
        return false;
    }
};

// What a refusal adds while nothing was sent: the file can be replaced.
// What follows the cause of a file refused before anything was sent: where
// the generator is, and what to do.
const QString anotherFile = ".\nThe generator is unchanged.\nClick \"Back\" to choose another file.";

// The statuses of a whole, verified update of firmware.hex of up to 1 KiB
// (page 0 of an STM32F1, at most 40 ms).
const QStringList updateStatuses = {"Loading",
                                    "Loading firmware.hex",
                                    "Erasing page 0, this can take up to 1 second",
                                    "Loading firmware.hex",
                                    "Verifying firmware.hex",
                                    "firmware.hex Loaded Successfully"};

// The erase's statuses taken out of statuses: what it said as it began,
// then one countdown line for each time the longest time left went down
// (each "<what>, up to N seconds left" with a smaller N than the one before).
QStringList eraseCountdown(QStringList &statuses, const QString &what)
{
    QStringList countdown;
    for (int i = 0; i < statuses.size();) {
        if (statuses[i].startsWith(what + QStringLiteral(", up to ")) && statuses[i].endsWith(QStringLiteral(" left")))
            countdown << statuses.takeAt(i);
        else
            ++i;
    }
    int last = INT_MAX;
    for (const QString &line : countdown) {
        const int seconds = line.mid(what.size() + 8).section(' ', 0, 0).toInt();
        EXPECT_LT(seconds, last) << line.toStdString();
        EXPECT_GE(seconds, 1) << line.toStdString();
        last = seconds;
    }
    return countdown;
}

class FirmwarePage : public StepPageTest {
protected:
    FirmwarePage() { wizard.runTimings = simTimings(); }

    // Starts the generator with simArgs and sets the wizard up as a verified
    // serial port page leaves it, with the firmware page as page 3.
    void start(const std::vector<std::string> &simArgs = {})
    {
        ASSERT_NO_FATAL_FAILURE(startGenerator(simArgs));
        ASSERT_NO_FATAL_FAILURE(connectTo(sim->path()));

        wizard.filePage = new FileSelectPage(&wizard, "Select File");
        wizard.addSetupPage(wizard.filePage, 2);
        hexPath = work.file("firmware.hex");
        wizard.filePage->fileName = QString::fromStdString(hexPath);

        ASSERT_NO_FATAL_FAILURE(watch(wizard.createFirmwarePage()));
    }

    // The flash holds data from its start, the pages or sectors it covers
    // erased beyond it, and the part's old firmware everywhere else.
    void expectFlashHolds(const std::vector<uint8_t> &data, const std::string &part = "f1")
    {
        EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashAfter(bootsim::oldFlash(part), {{flashBase, data}}, part));
    }

    // A run whose end is a new firmware that runs, its port released.
    void expectUpdated(const std::vector<uint8_t> &data, const std::string &part = "f1",
                       const QString &success = QStringLiteral("firmware.hex Loaded Successfully"))
    {
        EXPECT_EQ(status->text(), success);
        EXPECT_FALSE(wizard.startButton->isEnabled());
        expectEndOfRun();
        ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
        EXPECT_EQ(wizard.korvoIo, nullptr);
        EXPECT_EQ(wizard.serialIo, nullptr);
        EXPECT_TRUE(generatorAnswers(sim->path()));
        expectFlashHolds(data, part);
    }

    TempDir work;
    std::string hexPath;
};

} // namespace

// Next waits for a successful run, so the page is built incomplete.
TEST_F(FirmwarePage, IsBuiltIncompleteWithItsWidgetsInPlace)
{
    wizard.uploadPage = wizard.createFirmwarePage();
    wizard.addSetupPage(wizard.uploadPage, 3);
    QsPage *page = wizard.uploadPage;
    EXPECT_EQ(page->title(), QStringLiteral("Firmware"));
    EXPECT_EQ(page->stepBox->text(), QStringLiteral("Firmware"));
    EXPECT_FALSE(page->isComplete());

    auto *layout = qobject_cast<QGridLayout *>(page->layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    auto cell = [layout](QWidget *w) {
        int row, column, rows, columns;
        layout->getItemPosition(layout->indexOf(w), &row, &column, &rows, &columns);
        return std::vector<int>{row, column, rows, columns};
    };
    auto *help = page->findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text(), QStringLiteral("Click \"Start\" to begin firmware update."));
    EXPECT_TRUE(help->wordWrap());
    EXPECT_EQ(cell(help), (std::vector<int>{0, 0, 1, 3}));
    auto *verify = page->findChild<QCheckBox *>();
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(verify->text(), QStringLiteral("Verify after writing"));
    EXPECT_TRUE(verify->isChecked());
    EXPECT_EQ(cell(verify), (std::vector<int>{1, 0, 1, 1})); // the run clock is beside it
    ASSERT_NE(wizard.startButton, nullptr);
    EXPECT_EQ(wizard.startButton->text(), QStringLiteral("Start"));
    EXPECT_TRUE(wizard.startButton->isEnabled());
    EXPECT_EQ(cell(wizard.startButton), (std::vector<int>{2, 0, 1, 1}));
    auto *pageBar = page->findChild<QProgressBar *>();
    ASSERT_NE(pageBar, nullptr);
    EXPECT_EQ(cell(pageBar), (std::vector<int>{2, 1, 1, 4}));
    auto *label = page->findChild<MagicLabel *>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(cell(label), (std::vector<int>{3, 0, 1, 5}));
    EXPECT_TRUE(label->wordWrap());
    EXPECT_TRUE(label->text().isEmpty());
    // Over the bar the phase and the run's time; below everything its
    // Details, collapsed.
    ASSERT_NE(wizard.runClock, nullptr);
    ASSERT_NE(wizard.phaseLabel, nullptr);
    EXPECT_EQ(wizard.phaseLabel->parentWidget(), wizard.runClock->parentWidget());
    EXPECT_EQ(cell(wizard.runClock->parentWidget()), (std::vector<int>{1, 1, 1, 4}));
    auto *details = page->findChild<DetailsPane *>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(cell(details), (std::vector<int>{4, 0, 1, 5}));
    EXPECT_FALSE(details->isExpanded());

    // The fields reach the page's widgets.
    wizard.setField(QStringLiteral("bmStatus1"), QStringLiteral("x"));
    EXPECT_EQ(label->text(), QStringLiteral("x"));
    wizard.setProgress(42.0);
    EXPECT_EQ(pageBar->value(), 42);
    EXPECT_EQ(wizard.field(QStringLiteral("verifyAfterWriting")), QVariant(true));
    verify->setChecked(false);
    EXPECT_EQ(wizard.field(QStringLiteral("verifyAfterWriting")), QVariant(false));
}

// An image of odd length on the default part (an STM32F1 with ERASE): written
// whole, read back, started.
TEST_F(FirmwarePage, UpdatesTheGeneratorAndReleasesThePort)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const auto data = firmwareImage(3001);
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, data));
    ModalDialogs dialogs;

    clickStart();

    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    // Three pages of 40 ms at most: counted down after the first.
    QStringList expected = updateStatuses;
    expected[2] = QStringLiteral("Erasing pages 0-2, this can take up to 1 second");
    expected.insert(3, QStringLiteral("Erasing pages 0-2, up to 1 second left"));
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(wizard.korvoIo, nullptr);
    EXPECT_EQ(wizard.serialIo, nullptr);
    // From 0 at the start, write progress from the flash blocks (12 of
    // them), then the read-back's from 0 (12 again), then 100.
    ASSERT_FALSE(values.isEmpty());
    EXPECT_EQ(values.last(), 100);
    EXPECT_EQ(values.count(0), 2);
    EXPECT_GT(values.size(), 6);

    // The new firmware runs, and the port is free for others. Only the
    // three pages the image covers were erased, one command each.
    ASSERT_NO_FATAL_FAILURE(expectUpdated(data));
    for (const char *page : {"pages 0\n", "pages 1\n", "pages 2\n"})
        EXPECT_NE(sim->log().find(std::string("ERASE: erasing 1 of 128 pages, 1024 bytes, in 20 ms: ") + page),
                  std::string::npos)
            << sim->log();
    EXPECT_EQ(sim->log().find("pages 3"), std::string::npos) << sim->log();
}

// The STM32F4 offers only EXTENDED ERASE, of the sectors the image covers
// (16, 16, 16, 16 and 64 KiB here, 3 s in the simulated part; with the
// simulator's times the run allows 0.6 s for each 16 KiB sector, 1.8 s for
// the 64 KiB one).
TEST_F(FirmwarePage, UpdatesAnF4ErasingItsSectors)
{
    ASSERT_NO_FATAL_FAILURE(start({"--boot-part=f4"}));
    const auto data = firmwareImage(70000);
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, data));
    ModalDialogs dialogs;

    clickStart();

    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    const QString what = QStringLiteral("Erasing sectors 0-4");
    EXPECT_FALSE(eraseCountdown(statuses, what).isEmpty());
    QStringList expected = updateStatuses;
    expected[2] = what + QStringLiteral(", this can take up to 5 seconds");
    EXPECT_EQ(statuses, expected);
    ASSERT_NO_FATAL_FAILURE(expectUpdated(data, "f4"));
    EXPECT_NE(sim->log().find("EXTENDED ERASE: erasing 1 of 12 pages, 65536 bytes, in 1000 ms: sectors 4"),
              std::string::npos)
        << sim->log();
}

// An erase of 5 s (five sectors of a slow part): the window's timers fire
// and it repaints all the while, and Start stays disabled.
TEST_F(FirmwarePage, WindowStaysLiveDuringAFiveSecondErase)
{
    ASSERT_NO_FATAL_FAILURE(start({"--boot-part=f4", "--boot-erase-ms=40000"}));
    // The 64 KiB sector takes 2.5 s: the run waits for it with room to spare.
    wizard.runTimings.sectorEraseMs = 6000;
    const auto data = firmwareImage(70000);
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, data));
    wizard.setStartId(3);
    wizard.show();
    ASSERT_EQ(wizard.currentPage(), wizard.uploadPage);
    LiveWatch live(wizard.uploadPage, status, QStringLiteral("Erasing sectors 0-4, "), LiveWatch::Prefix);
    bool startUsable = false;
    live.onTick = [&] { startUsable = startUsable || wizard.startButton->isEnabled(); };
    ModalDialogs dialogs;

    clickStart();

    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    EXPECT_TRUE(live.ended);
    EXPECT_GE(live.ticks, 10);        // about 50 on an idle machine
    EXPECT_LT(live.longestGap, 1000); // every 100 ms on an idle machine
    EXPECT_GE(live.paints, 5);
    EXPECT_FALSE(startUsable);
    ASSERT_NO_FATAL_FAILURE(expectUpdated(data, "f4"));
}

TEST_F(FirmwarePage, WithoutVerifyingNothingIsReadBack)
{
    // A read-back would find the flipped bit (the first READ MEMORY is the
    // flash size's); none is made.
    ASSERT_NO_FATAL_FAILURE(start({"--boot-corrupt-read=2"}));
    wizard.uploadPage->findChild<QCheckBox *>()->setChecked(false);
    const auto data = firmwareImage(1000);
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, data));
    ModalDialogs dialogs;

    clickStart();

    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    const QString success = QStringLiteral("firmware.hex Loaded Successfully (not read back)");
    EXPECT_EQ(statuses, (QStringList{"Loading", "Loading firmware.hex", "Erasing page 0, this can take up to 1 second",
                                     "Loading firmware.hex", success}));
    ASSERT_NO_FATAL_FAILURE(expectUpdated(data, "f1", success));
    EXPECT_EQ(sim->log().find("READ MEMORY"), std::string::npos) << sim->log();
}

TEST_F(FirmwarePage, UnreadableFileLeavesEverythingAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(start());
    hexPath = work.file("no-such-firmware.hex");
    wizard.filePage->fileName = QString::fromStdString(hexPath);
    KorvoIo *korvo = wizard.korvoIo;
    SerialIo *serial = wizard.serialIo;
    EnableWatch watch(wizard.startButton);
    ModalDialogs dialogs;

    clickStart();

    const QString text = QStringLiteral("Couldn't read ") + QString::fromStdString(hexPath) +
        QStringLiteral("\nno-such-firmware.hex: ") + QString::fromLocal8Bit(std::strerror(ENOENT)) + anotherFile;
    EXPECT_EQ(dialogs.messages, QStringList{text});
    EXPECT_EQ(dialogs.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
    EXPECT_EQ(statuses, QStringList{text});
    EXPECT_FALSE(wizard.filePage->isCommitPage());
    EXPECT_EQ(watch.changes, 0);
    EXPECT_TRUE(wizard.startButton->isEnabled());
    EXPECT_TRUE(values.isEmpty());
    EXPECT_FALSE(wizard.uploadPage->isComplete());
    EXPECT_TRUE(wizard.generatorState.isEmpty()); // the generator was not touched
    EXPECT_EQ(wizard.korvoIo, korvo);
    EXPECT_EQ(wizard.serialIo, serial);
    EXPECT_TRUE(wizard.korvoIo->probe(1));
    EXPECT_EQ(sim->log().find("restarting"), std::string::npos) << sim->log();
}

// Files that are not whole, valid firmware for the flash start: each one is
// refused with its reason before anything goes to the generator, and Start
// can be pressed again at once.
TEST_F(FirmwarePage, BadFilesNeverReachTheGenerator)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const auto data = firmwareImage(64);
    const std::string good = hexText(flashBase, data);
    const std::string eof = ":00000001FF\n";
    const std::string body = good.substr(0, good.size() - eof.size()); // without its end record
    std::string badChecksum = good;
    badChecksum[body.size() - 2] = badChecksum[body.size() - 2] == '0' ? '1' : '0';
    const uint8_t segment[2] = {0x10, 0x00};
    const QString readFailure = QStringLiteral("Couldn't read ") + QString::fromStdString(hexPath) + '\n';
    struct Case {
        const char *name;
        std::string text;
        QString message;
    };
    const std::vector<Case> cases = {
        {"truncated", good.substr(0, 50), readFailure + "firmware.hex: line 2: record shorter than its byte count"},
        {"badChecksum", badChecksum, readFailure + "firmware.hex: line 5: bad checksum"},
        {"sRecord", "S00F000068656C6C6F202020202000003C\nS9030000FC\n",
         readFailure + "firmware.hex: line 1: not an Intel HEX record"},
        {"elfHeader", std::string("\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x28\0", 20),
         readFailure + "firmware.hex: line 1: not an Intel HEX record"},
        {"onlyAnAddressRecord", good.substr(0, good.find('\n') + 1) + eof, readFailure + "firmware.hex: no data"},
        {"segmentRecord", hexRecord(2, 0, segment, 2) + good,
         readFailure + "firmware.hex: line 1: extended segment address 0x1000 is not supported"},
        {"noEndOfFileRecord", body, readFailure + "firmware.hex: no end-of-file record (the file ends after line 5)"},
        {"emptyFile", "", readFailure + "firmware.hex: empty file"},
        {"notAtTheFlashStart", hexText(flashBase + 0x10000, data),
         "Firmware's data starts at 0x08010000, not at the flash start 0x08000000"},
        // Refused for where its data starts, not for a vector table read
        // from the gap below it.
        {"dataAboveTheFlashStart", hexText(flashBase + 0x4000, data),
         "Firmware's data starts at 0x08004000, not at the flash start 0x08000000"},
        {"noStackPointer", hexText(flashBase, std::vector<uint8_t>(64, 0x00)),
         "Firmware's stack pointer 0x00000000 is not in RAM"},
        // An IDE's export with the option bytes: refused by its line, before
        // the generator is switched into its bootloader.
        {"optionBytes", body + hexText(0x1FFFF800, {0xA5, 0x5A, 0xFF, 0x00}),
         "firmware.hex: line 7: data at 0x1FFFF800 is outside the flash (option bytes); this program writes the "
         "flash only"},
        {"ramFunction", body + hexText(0x20000100, std::vector<uint8_t>(32, 0x70)),
         "firmware.hex: line 7: data at 0x20000100 is outside the flash (SRAM); this program writes the flash only"},
    };
    KorvoIo *korvo = wizard.korvoIo;
    EnableWatch watch(wizard.startButton);
    ModalDialogs dialogs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(writeText(hexPath, c.text));
        dialogs.messages.clear();
        statuses.clear();

        clickStart();

        EXPECT_EQ(dialogs.messages, QStringList{c.message + anotherFile});
        EXPECT_EQ(statuses, QStringList{c.message + anotherFile});
        EXPECT_TRUE(wizard.startButton->isEnabled());
        // Nothing happened: the bar does not move and Next stays off.
        EXPECT_TRUE(values.isEmpty());
        EXPECT_FALSE(wizard.uploadPage->isComplete());
    }
    EXPECT_EQ(watch.changes, 0);
    EXPECT_EQ(wizard.korvoIo, korvo);
    EXPECT_TRUE(wizard.korvoIo->probe(1));
    EXPECT_EQ(sim->log().find("restarting"), std::string::npos) << sim->log();
    EXPECT_EQ(sim->log().find("erasing"), std::string::npos) << sim->log();
    EXPECT_FALSE(dump.exists("flash.bin"));
}

// An image larger than the part's flash is refused before the erase: the
// bootloader is asked who it is, then nothing is erased.
TEST_F(FirmwarePage, ImageLargerThanTheFlashIsNotErasedFor)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, firmwareImage(130 * 1024)));
    ModalDialogs dialogs;

    clickStart();

    const QString text = QStringLiteral("firmware.hex: line 8196: data at 0x08020000 is outside the 128 KiB flash of "
                                        "this generator (STM32F10x medium-density, product id 0x0410)");
    // Its old firmware was started again: another file needs another run.
    const QString message = text + ".\nThe generator runs its firmware; its flash is as it was before this run.\n"
                                   "Run the wizard again with a firmware file made for this generator.";
    EXPECT_EQ(dialogs.messages, QStringList{message});
    EXPECT_EQ(statuses, (QStringList{"Loading", "Loading firmware.hex", message}));
    EXPECT_TRUE(wizard.startButton->isEnabled());
    // The generator went into its bootloader and back: no other file from here.
    EXPECT_TRUE(wizard.filePage->isCommitPage());
    expectBarShowsTheStop();
    EXPECT_FALSE(wizard.uploadPage->isComplete());
    EXPECT_EQ(sim->log().find("erasing"), std::string::npos) << sim->log();
    // Its old firmware runs again, untouched, on the connection the wizard keeps.
    EXPECT_TRUE(dump.read("flash.bin") == bootsim::oldFlash());
    ASSERT_NE(wizard.korvoIo, nullptr);
    EXPECT_TRUE(wizard.korvoIo->probe(1));
    EXPECT_TRUE(wizard.generatorState.isEmpty()) << wizard.generatorState.toStdString();
}

TEST_F(FirmwarePage, SilentGeneratorIsNotTouched)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, firmwareImage(100)));
    // The connection now leads to a generator that no longer answers.
    SimProcess silent({"--fault", "silent"});
    ASSERT_TRUE(silent.ok());
    delete wizard.korvoIo;
    delete wizard.serialIo;
    ASSERT_NO_FATAL_FAILURE(connectTo(silent.path()));
    EnableWatch watch(wizard.startButton);
    ModalDialogs dialogs;

    clickStart();

    // Its bootloader was looked for too, on the same port.
    const QString text = "Couldn't verify KORVO: neither the generator nor its bootloader answers on " +
                         QString::fromStdString(silent.path()) +
                         ".\nNeither the generator nor its bootloader answered; this run changed nothing on it.\n"
                         "Check the generator's power and its cable, then press Start again.";
    EXPECT_EQ(dialogs.messages, QStringList{text});
    EXPECT_EQ(statuses, (QStringList{"Loading", "Loading firmware.hex", text}));
    EXPECT_EQ(watch.changes, 2); // disabled for the run, then enabled again
    EXPECT_TRUE(wizard.startButton->isEnabled());
    expectBarShowsTheStop();
    EXPECT_FALSE(wizard.uploadPage->isComplete());
    EXPECT_TRUE(wizard.generatorState.isEmpty());
    // The port went to the bootloader's search; the next Start opens it again.
    EXPECT_EQ(wizard.korvoIo, nullptr);
    EXPECT_EQ(wizard.serialIo, nullptr);
    EXPECT_EQ(silent.log().find("restarting"), std::string::npos) << silent.log();
}

// The bootloader is looked for on the port that was verified, whatever the
// serial page's combo box shows by the time Start is pressed.
TEST_F(FirmwarePage, OpensTheVerifiedPortWhateverTheComboShows)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const auto data = firmwareImage(1000);
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, data));
    combo.setCurrentIndex(0); // the prompt, as after a rescan
    combo.addItem("Another port", QByteArray("/dev/no-such-port"));
    combo.setCurrentIndex(2);
    ModalDialogs dialogs;

    clickStart();

    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    EXPECT_EQ(statuses, updateStatuses);
    ASSERT_NO_FATAL_FAILURE(expectUpdated(data));
}

// Without a port to find the bootloader on afterwards, the generator is not
// switched: nothing happens to it, and a run with the port known updates it.
TEST_F(FirmwarePage, NoVerifiedPortLeavesTheGeneratorAlone)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const auto data = firmwareImage(1000);
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, data));
    const QByteArray verified = wizard.verifiedPort;
    wizard.verifiedPort.clear();
    KorvoIo *korvo = wizard.korvoIo;
    ModalDialogs dialogs;

    clickStart();

    const QString text = "Couldn't re-initialize Serial Port: no serial port is known for the generator.\n"
                         "The generator is unchanged.\n"
                         "Check that the USB serial adapter is plugged in and that no other program uses the port, "
                         "then press Start again.";
    EXPECT_EQ(dialogs.messages, QStringList{text});
    EXPECT_EQ(statuses, (QStringList{"Loading", text}));
    EXPECT_TRUE(wizard.startButton->isEnabled());
    EXPECT_FALSE(wizard.uploadPage->isComplete());
    EXPECT_TRUE(wizard.generatorState.isEmpty()); // the generator was not touched
    EXPECT_EQ(wizard.korvoIo, korvo);
    EXPECT_EQ(sim->log().find("restarting"), std::string::npos) << sim->log();

    wizard.verifiedPort = verified;
    statuses.clear();
    clickStart();

    EXPECT_EQ(dialogs.messages.size(), 1);
    EXPECT_EQ(statuses, updateStatuses);
    ASSERT_NO_FATAL_FAILURE(expectUpdated(data));
}

TEST_F(FirmwarePage, BootloaderThatDoesNotSync)
{
    ASSERT_NO_FATAL_FAILURE(start({"--boot-no-sync"}));
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, firmwareImage(100)));
    ModalDialogs dialogs;

    clickStart();

    ASSERT_EQ(dialogs.messages.size(), 1);
    const QString text = dialogs.messages[0];
    EXPECT_TRUE(text.startsWith("Couldn't Initialize bootloader: the bootloader does not answer on " +
                                QString::fromStdString(sim->path())))
        << text.toStdString();
    EXPECT_EQ(statuses, (QStringList{"Loading", "Loading firmware.hex", text}));
    EXPECT_TRUE(wizard.startButton->isEnabled());
    expectBarShowsTheStop();
    EXPECT_FALSE(wizard.uploadPage->isComplete());
    EXPECT_EQ(wizard.korvoIo, nullptr);
    EXPECT_EQ(wizard.serialIo, nullptr);
    // The loader has let the port go.
    SIoWin port;
    EXPECT_TRUE(port.open(sim->path().c_str(), 3, 8, 2, 1));
}

// What an earlier run left the generator in is not forgotten by a run that
// fails before it gets further: Cancel still says it.
TEST_F(FirmwarePage, AnEarlierRunsStateOutlivesALaterFailure)
{
    ASSERT_NO_FATAL_FAILURE(start({"--boot-no-sync"}));
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, firmwareImage(100)));
    // As an earlier run that got into the flash leaves the wizard (and the
    // generator: in its bootloader, which now does not answer).
    wizard.korvoIo->enterBootloader();
    ASSERT_TRUE(sim->waitForLog("now running the bootloader", 3000)) << sim->log();
    delete wizard.korvoIo;
    wizard.korvoIo = nullptr;
    delete wizard.serialIo;
    wizard.serialIo = nullptr;
    const QString earlier = "The Korvo is waiting in its bootloader with its flash erased and partly written.";
    wizard.generatorState = earlier;
    ModalDialogs dialogs;

    wizard.filePage->fileName = QString::fromStdString(work.file("missing.hex"));
    clickStart();
    EXPECT_EQ(wizard.generatorState, earlier);

    wizard.filePage->fileName = QString::fromStdString(hexPath);
    clickStart();
    ASSERT_EQ(dialogs.messages.size(), 2);
    EXPECT_TRUE(dialogs.messages[1].startsWith("Couldn't Initialize bootloader")) << dialogs.messages[1].toStdString();
    EXPECT_EQ(wizard.generatorState, earlier);
}

// A failure past the synchronisation leaves the bootloader synchronised (and
// the flash erased or half written); a second Start reaches it again,
// finishes the update and starts the new firmware.
struct FailureCase {
    const char *name;
    std::vector<std::string> simArgs; // "LINK" stands for a link in the test's folder
    QString message;
    QString lastStatus; // before the message
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class FirmwarePageFailure : public FirmwarePage, public testing::WithParamInterface<FailureCase> {};

TEST_P(FirmwarePageFailure, SecondStartFinishesTheUpdate)
{
    std::vector<std::string> args = GetParam().simArgs;
    for (std::string &a : args) {
        if (a == "LINK")
            a = work.file("port");
    }
    ASSERT_NO_FATAL_FAILURE(start(args));
    const auto data = firmwareImage(1000);
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, data));
    ModalDialogs dialogs;

    clickStart();

    // The message and the status line: what failed, then why (a message of
    // two lines already says both), where the generator is and what to do:
    // the Start that follows.
    ASSERT_EQ(dialogs.messages.size(), 1);
    const QString &message = GetParam().message;
    EXPECT_TRUE(dialogs.messages[0].startsWith(message + (message.contains('\n') ? ".\n" : ": ")))
        << dialogs.messages[0].toStdString();
    const QStringList parts = dialogs.messages[0].split('\n');
    EXPECT_TRUE(parts.size() >= 3 && parts[parts.size() - 2].startsWith("The generator ") &&
                parts[parts.size() - 2].contains(" its bootloader"))
        << dialogs.messages[0].toStdString();
    const bool pulled = GetParam().simArgs.back() == "LINK";
    EXPECT_TRUE(dialogs.messages[0].endsWith(
        pulled ? "\nPlug the USB serial adapter back in, then press Start to finish the update."
               : "\nLeave the generator switched on and press Start to finish the update."))
        << dialogs.messages[0].toStdString();
    ASSERT_GE(statuses.size(), 2);
    EXPECT_EQ(statuses[statuses.size() - 2], GetParam().lastStatus);
    EXPECT_EQ(statuses.last(), dialogs.messages[0]);
    EXPECT_TRUE(wizard.startButton->isEnabled());
    if (std::string(GetParam().name) != "goRefused") // only the start was missing
        expectBarShowsTheStop();
    EXPECT_FALSE(wizard.uploadPage->isComplete());
    // The new firmware does not run.
    EXPECT_EQ(sim->log().find("starting the application"), std::string::npos) << sim->log();
    if (GetParam().simArgs.back() == "LINK") {
        ASSERT_TRUE(sim->waitForLog("back on the line", 5000)) << sim->log();
    }

    // The second run starts its bar afresh: busy through the erase, not
    // where the first one stopped.
    QString barDuringErase;
    QObject::connect(status, &MagicLabel::ltextChanged, [&](const QString &s) {
        if (s.startsWith("Erasing "))
            barDuringErase = bar->maximum() == 0 ? QString("busy") : QString::number(bar->value());
    });
    statuses.clear();
    clickStart();

    EXPECT_EQ(barDuringErase, QString("busy"));
    EXPECT_EQ(dialogs.messages.size(), 1) << dialogs.messages.join('|').toStdString();
    EXPECT_EQ(statuses.last(), QStringLiteral("firmware.hex Loaded Successfully"));
    ASSERT_NO_FATAL_FAILURE(expectUpdated(data));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FirmwarePageFailure,
    testing::Values(
        FailureCase{"refusedWriteBlock", {"--boot-nack-write=2"}, "Couldn't load new firmware", "Loading firmware.hex"},
        FailureCase{"hangUpAtAWriteBlock", {"--boot-hangup-write=2", "--link", "LINK"}, "Couldn't load new firmware",
                    "Loading firmware.hex"},
        FailureCase{"eraseThatNeverAnswers", {"--boot-erase-hang"}, "Couldn't erase flash",
                    "Erasing page 0, this can take up to 1 second"},
        // The line cut in the middle of a command, which the bootloader
        // still collects when it is back.
        FailureCase{"hangUpInAWritesData", {"--boot-hangup-data=2:100", "--link", "LINK"},
                    "Couldn't load new firmware", "Loading firmware.hex"},
        FailureCase{"hangUpInAWritesAddress", {"--boot-hangup-address=2:3", "--link", "LINK"},
                    "Couldn't load new firmware", "Loading firmware.hex"},
        FailureCase{"hangUpBeforeTheErasesCount", {"--boot-hangup-erase=0", "--link", "LINK"},
                    "Couldn't erase flash", "Erasing page 0, this can take up to 1 second"},
        FailureCase{"corruptedReadBack", {"--boot-corrupt-read=3"},
                    "Couldn't verify new firmware\nFirst difference at 0x08000180", "Verifying firmware.hex"},
        FailureCase{"goRefused", {"--boot-nack-go"}, "Couldn't reboot KORVO", "Verifying firmware.hex"},
        // Still deaf when the first run sends its last 0x7F, about 3 s after
        // the restart with the simulator's waits (the quiet line, 1 s for the
        // first 0x7F, the filler), up when the second one sends its own,
        // over 7 s after it. A busy machine only makes the runs later.
        FailureCase{"bootloaderSlowToStart", {"--boot-start-ms=6000"}, "Couldn't Initialize bootloader",
                    "Loading firmware.hex"}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });
