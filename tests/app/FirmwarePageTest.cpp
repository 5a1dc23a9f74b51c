// The firmware page against the simulated generator: the wizard is set up as
// a verified serial port page leaves it, then Start runs the update.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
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
#include "Korvo.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "ModalDialogs.h"
#include "QsPage.h"
#include "RunClock.h"
#include "SerialPorts.h"
#include "SimProcess.h"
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

class FirmwarePage : public StepPageTest {
protected:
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

    void expectFlashHolds(const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> expected(flashSize, 0xFF);
        std::copy(data.begin(), data.end(), expected.begin());
        const auto flash = dump.read("flash.bin");
        ASSERT_EQ(flash.size(), expected.size());
        EXPECT_TRUE(flash == expected);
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
    ASSERT_NE(wizard.startButton, nullptr);
    EXPECT_EQ(wizard.startButton->text(), QStringLiteral("Start"));
    EXPECT_TRUE(wizard.startButton->isEnabled());
    EXPECT_EQ(cell(wizard.startButton), (std::vector<int>{2, 0, 1, 1}));
    auto *pageBar = page->findChild<QProgressBar *>();
    ASSERT_NE(pageBar, nullptr);
    EXPECT_EQ(cell(pageBar), (std::vector<int>{2, 1, 1, 4}));
    auto *label = page->findChild<MagicLabel *>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(cell(label), (std::vector<int>{3, 0, 1, 3}));
    EXPECT_TRUE(label->text().isEmpty());
    // Over the bar the run's time; below everything its Details, collapsed.
    ASSERT_NE(wizard.runClock, nullptr);
    EXPECT_EQ(cell(wizard.runClock), (std::vector<int>{1, 1, 1, 4}));
    auto *details = page->findChild<DetailsPane *>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(cell(details), (std::vector<int>{4, 0, 1, 5}));
    EXPECT_FALSE(details->isExpanded());

    // The fields reach the page's widgets.
    wizard.setField(QStringLiteral("bmStatus1"), QStringLiteral("x"));
    EXPECT_EQ(label->text(), QStringLiteral("x"));
    wizard.setProgress(42.0);
    EXPECT_EQ(pageBar->value(), 42);
}

TEST_F(FirmwarePage, UpdatesTheGeneratorAndReleasesThePort)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const auto data = firmwareImage(3000);
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, data));
    ModalDialogs dialogs;

    clickStart();

    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    EXPECT_EQ(statuses, (QStringList{"Loading", "Loading firmware.hex", "firmware.hex Loaded Successfully"}));
    EXPECT_EQ(status->text(), QStringLiteral("firmware.hex Loaded Successfully"));
    EXPECT_FALSE(wizard.startButton->isEnabled());
    EXPECT_EQ(wizard.korvoIo, nullptr);
    EXPECT_EQ(wizard.serialIo, nullptr);
    expectEndOfRun();
    EXPECT_TRUE(wizard.generatorState.isEmpty());
    EXPECT_FALSE(wizard.lastRunFailed);
    // Write progress from the flash blocks (12 of them), then 100.
    ASSERT_FALSE(values.isEmpty());
    EXPECT_EQ(values.last(), 100);
    EXPECT_GT(values.size(), 3);

    // The new firmware runs, and the port is free for others.
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    EXPECT_TRUE(generatorAnswers(sim->path()));
    expectFlashHolds(data);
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

    const QString text =
        QStringLiteral("Couldn't read ") + QString::fromStdString(hexPath) + QStringLiteral(": the file does not exist");
    EXPECT_EQ(dialogs.messages, QStringList{text});
    EXPECT_EQ(statuses, QStringList{text});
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
    KorvoIo *korvo = wizard.korvoIo;
    SerialIo *serial = wizard.serialIo;
    EnableWatch watch(wizard.startButton);
    ModalDialogs dialogs;

    clickStart();

    const QString text = "Couldn't verify KORVO: the generator no longer answers on its port";
    EXPECT_EQ(dialogs.messages, QStringList{text});
    EXPECT_EQ(statuses, (QStringList{"Loading", text}));
    EXPECT_EQ(watch.changes, 2); // disabled for the run, then enabled again
    EXPECT_TRUE(wizard.startButton->isEnabled());
    expectBarShowsTheStop();
    EXPECT_FALSE(wizard.uploadPage->isComplete());
    EXPECT_TRUE(wizard.generatorState.isEmpty());
    EXPECT_EQ(wizard.korvoIo, korvo);
    EXPECT_EQ(wizard.serialIo, serial);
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
    EXPECT_EQ(statuses, (QStringList{"Loading", "Loading firmware.hex", "firmware.hex Loaded Successfully"}));
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    expectFlashHolds(data);
}

// Without a verified port there is nothing to reopen: the generator has been
// restarted into its bootloader, and the message says so.
TEST_F(FirmwarePage, NoVerifiedPortToReopen)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, firmwareImage(100)));
    wizard.verifiedPort.clear();
    ModalDialogs dialogs;

    clickStart();

    EXPECT_EQ(dialogs.messages, QStringList{"Couldn't re-initialize Serial Port: no port was verified"});
    EXPECT_EQ(wizard.korvoIo, nullptr);
    EXPECT_TRUE(wizard.startButton->isEnabled());
    EXPECT_FALSE(wizard.uploadPage->isComplete());
    EXPECT_TRUE(wizard.generatorState.contains("waiting in its bootloader")) << wizard.generatorState.toStdString();
    ASSERT_TRUE(sim->waitForLog("now running the bootloader", 2000)) << sim->log();
}

TEST_F(FirmwarePage, BootloaderThatDoesNotSync)
{
    ASSERT_NO_FATAL_FAILURE(start({"--boot-no-sync"}));
    ASSERT_NO_FATAL_FAILURE(writeHexFile(hexPath, flashBase, firmwareImage(100)));
    ModalDialogs dialogs;

    clickStart();

    const QString text = "Couldn't Initialize bootloader: the bootloader did not answer the synchronisation byte";
    EXPECT_EQ(dialogs.messages, QStringList{text});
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
    // As an earlier run that got into the flash leaves the wizard.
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
