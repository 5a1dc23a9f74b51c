// Whole runs through the real wizard against the simulated generator: its
// own pages and buttons, from Verify through Browse (a stubbed file
// dialog), Commit and Start to the Finish page, and what Cancel, Esc and the
// window's close button do while a transfer runs.
#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QElapsedTimer>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "QtPrinters.h"

#include "BootSimSupport.h"
#include "DetailsPane.h"
#include "DiagnosticLog.h"
#include "FileSelectPage.h"
#include "FirmwareHex.h"
#include "FlashAfter.h"
#include "Korvo.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "ModalDialogs.h"
#include "PatternImage.h"
#include "QsPage.h"
#include "RunClock.h"
#include "SIoWin.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "StoppedRunHolds.h"
#include "TempDir.h"
#include "WizardFixture.h"

namespace {

const QString stopQuestion = "Stop the running transfer?";

// How a user tries to leave while a transfer runs.
enum class Leave { CancelButton, EscapeKey, CloseButton };

const char *name(Leave how)
{
    switch (how) {
    case Leave::CancelButton:
        return "Cancel";
    case Leave::EscapeKey:
        return "Esc";
    case Leave::CloseButton:
        return "close";
    }
    return "?";
}

class WizardRun : public WizardFixture {
protected:
    void startGenerator(const std::vector<std::string> &simArgs = {})
    {
        std::vector<std::string> args = {"--dump", dump.path(), "--erase-ms", "20"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ok());
        qputenv("KORVO_VIRTUAL_PORTS", QByteArray::fromStdString(sim->path() + "=Korvo sim"));
    }

    // Chooses the generator's port and presses Verify; returns the messages.
    QStringList verify()
    {
        wizard->portCombo->setCurrentIndex(1);
        ModalDialogs dialogs;
        pageButton(wizard->serialPage, "Verify Serial Port")->click();
        waitForDevice();
        return dialogs.messages;
    }

    // Clicks pattern position i on the pattern page: none is chosen before.
    void choosePosition(int i)
    {
        ASSERT_NE(wizard->slotGroup, nullptr);
        wizard->slotGroup->button(i)->click();
        ASSERT_EQ(wizard->slotGroup->checkedId(), i);
        ASSERT_TRUE(wizard->startButton->isEnabled());
    }

    // Presses Start and waits for the run to end.
    void clickStart()
    {
        wizard->startButton->click();
        waitForDevice();
    }

    // Presses Browse and picks path; returns the messages.
    QStringList browse(const QString &path)
    {
        ModalDialogs dialogs;
        dialogs.choose(path);
        pageButton(wizard->filePage, "Browse")->click();
        return dialogs.messages;
    }

    // Verify, Next, Browse and Commit: the wizard on page 3 for path.
    void upToPageThree(const QString &path)
    {
        ASSERT_NO_FATAL_FAILURE(openWizard());
        ASSERT_EQ(verify(), QStringList());
        click(QWizard::NextButton);
        ASSERT_EQ(wizard->currentId(), 2);
        ASSERT_EQ(browse(path), QStringList());
        click(QWizard::CommitButton);
        ASSERT_EQ(wizard->currentId(), 3);
        status = wizard->uploadPage->findChild<MagicLabel *>();
        bar = wizard->uploadPage->findChild<QProgressBar *>();
        ASSERT_NE(status, nullptr);
        ASSERT_NE(bar, nullptr);
        QObject::connect(status, &MagicLabel::ltextChanged, [this](const QString &s) { statuses << s; });
    }

    QString picture(const std::string &file, int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, (x + y) & 0xFF));
        const QString path = QString::fromStdString(files.file(file));
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }

    QString firmware(const std::vector<uint8_t> &data)
    {
        const std::string path = files.file("firmware.hex");
        writeHexFile(path, flashBase, data);
        return QString::fromStdString(path);
    }

    // The image from the flash start, the pages it covers erased beyond it,
    // the old firmware elsewhere.
    void expectFlashHolds(const std::vector<uint8_t> &data) const
    {
        EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashAfter(bootsim::oldFlash(), {{flashBase, data}}));
    }

    // Runs action once, at the first bar value at or above percent while the
    // status line reads a text starting with during.
    void atProgress(int percent, const QString &during, std::function<void()> action)
    {
        auto done = std::make_shared<bool>(false);
        QObject::connect(bar, &QProgressBar::valueChanged, [=](int value) {
            if (!*done && value >= percent && status->text().startsWith(during)) {
                *done = true;
                action();
            }
        });
    }

    // The user leaves the way given; the event is handled at the run's next
    // progress report, as a real click or key would be.
    void leave(Leave how)
    {
        QTimer::singleShot(0, wizard.get(), [this, how] {
            switch (how) {
            case Leave::CancelButton:
                button(QWizard::CancelButton)->click();
                break;
            case Leave::EscapeKey:
                QTest::keyClick(wizard.get(), Qt::Key_Escape);
                break;
            case Leave::CloseButton:
                wizard->close();
                break;
            }
        });
    }

    // Nobody holds the port any more: a new open succeeds.
    bool portIsFree() const
    {
        SIoWin port;
        return port.open(sim->path().c_str(), 3, 8, 2, 1);
    }

    // The side list's step box of page 3.
    bool stepChecked() const { return wizard->uploadPage->stepBox->isChecked(); }

    TempDir dump;
    std::unique_ptr<SimProcess> sim;
    MagicLabel *status = nullptr;
    QProgressBar *bar = nullptr;
    QStringList statuses;
};

} // namespace

TEST_F(WizardRun, FirmwareUpdateFromStartToFinish)
{
    ASSERT_NO_FATAL_FAILURE(startGenerator());
    const auto data = firmwareImage(20000);
    ASSERT_NO_FATAL_FAILURE(upToPageThree(firmware(data)));
    EXPECT_EQ(wizard->uploadPage->title(), QString("Firmware"));
    // Next waits for the new firmware to be in.
    EXPECT_FALSE(button(QWizard::NextButton)->isEnabled());
    EXPECT_FALSE(button(QWizard::BackButton)->isEnabled());

    auto *details = wizard->uploadPage->findChild<DetailsPane *>();
    ASSERT_NE(details, nullptr);
    EXPECT_FALSE(details->isExpanded());
    // Once the page has settled (the window grows towards what it would like).
    QTest::qWait(10);
    const int collapsedHeight = wizard->height();
    details->toggle->click();
    QCoreApplication::processEvents();
    // The window makes room for the open area.
    EXPECT_GE(wizard->uploadPage->height(), wizard->uploadPage->minimumSizeHint().height());
    EXPECT_GE(wizard->height(), collapsedHeight);
    std::vector<bool> navigation;
    QString clockDuring;
    atProgress(1, "Loading", [&] {
        navigation = {button(QWizard::BackButton)->isEnabled(), button(QWizard::NextButton)->isEnabled(),
                      button(QWizard::CancelButton)->isEnabled(), wizard->startButton->isEnabled()};
        clockDuring = wizard->runClock->text();
    });

    ModalDialogs dialogs;
    clickStart();

    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    // 20 pages of 40 ms at most, counted down after the first.
    EXPECT_EQ(statuses, (QStringList{"Loading", "Loading firmware.hex", "Erasing pages 0-19, this can take up to 1 second",
                                     "Erasing pages 0-19, up to 1 second left", "Loading firmware.hex",
                                     "Verifying firmware.hex", "firmware.hex Loaded Successfully"}));
    // During the write: no way on or back, Cancel asks, Start is off.
    EXPECT_EQ(navigation, std::vector<bool>({false, false, true, false}));
    EXPECT_TRUE(clockDuring.startsWith("Elapsed 0:0")) << clockDuring.toStdString();
    EXPECT_EQ(bar->value(), 100);
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    expectFlashHolds(data);

    // Details show the run's lines, and where the log file is; the file has
    // the same lines with their times.
    const QString shown = details->lines->toPlainText();
    EXPECT_TRUE(shown.startsWith("Korvo Setup: firmware update from ")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("readFirmwareImage: 20000 bytes")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("res: 0x79")) << shown.toStdString();
    EXPECT_EQ(details->logFile->text(), "Log file: " + log.path());
    const std::string file = logDir.readText("korvo-setup.log");
    EXPECT_NE(file.find(" korvo-setup: readFirmwareImage: 20000 bytes"), std::string::npos) << file;
    EXPECT_NE(file.find(" korvo-setup: Korvo Setup: firmware.hex Loaded Successfully"), std::string::npos) << file;

    // Closed again, the window goes back to its size.
    details->toggle->click();
    EXPECT_EQ(wizard->height(), collapsedHeight);

    click(QWizard::NextButton);
    ASSERT_EQ(wizard->currentId(), 4);
    EXPECT_TRUE(stepChecked());
    EXPECT_EQ(wizard->finishLabel->text(), "Your Korvo generator is now updated.  Please cycle the power button for "
                                           "the changes to take effect.");
    click(QWizard::FinishButton);
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_EQ(wizard->result(), int(QDialog::Accepted));
}

// A picture of another size, its position chosen by a click, uploaded
// whole; the run cannot be started twice, its position cannot change, and
// answering No to Cancel carries on.
TEST_F(WizardRun, PictureFromStartToFinish)
{
    ASSERT_NO_FATAL_FAILURE(startGenerator());
    const QString path = picture("bars.png", 1000, 500);
    ASSERT_NO_FATAL_FAILURE(openWizard());
    wizard->runTimings = simTimings();
    ASSERT_EQ(verify(), QStringList());
    click(QWizard::NextButton);
    ASSERT_EQ(browse(path), QStringList());
    EXPECT_EQ(wizard->field("dataFileCaption").toString(), QString("1000 x 500, scaled to 1920 x 1080"));
    click(QWizard::CommitButton);
    ASSERT_EQ(wizard->currentId(), 3);
    status = wizard->uploadPage->findChild<MagicLabel *>();
    bar = wizard->uploadPage->findChild<QProgressBar *>();
    QObject::connect(status, &MagicLabel::ltextChanged, [this](const QString &s) { statuses << s; });
    wizard->slotGroup->button(4)->click();
    ASSERT_EQ(wizard->slotGroup->checkedId(), 4);

    std::vector<bool> positionsEnabled;
    ModalDialogs dialogs;
    dialogs.reply(QMessageBox::No);
    atProgress(2, "Loading", [&] {
        for (QAbstractButton *b : wizard->slotGroup->buttons())
            positionsEnabled.push_back(b->isEnabled());
        wizard->slotGroup->button(7)->click();
        // Start pressed again while the upload reports: starts nothing.
        wizard->on_loadBitmap_clicked();
        leave(Leave::CancelButton);
    });
    clickStart();

    EXPECT_EQ(dialogs.messages, QStringList{stopQuestion});
    EXPECT_EQ(positionsEnabled, std::vector<bool>(10, false));
    EXPECT_EQ(wizard->slotGroup->checkedId(), 4);
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_EQ(statuses, (QStringList{"Erasing Flash", "Loading bars.png", "bars.png Loaded Successfully",
                                     "Loading LCD Preview.", "KORVO Pattern has been installed."}));
    ASSERT_TRUE(sim->waitForLog("preview received", 2000)) << sim->log();
    const std::string simLog = sim->log();
    EXPECT_EQ(simLog.find("erasing pattern position"), simLog.rfind("erasing pattern position")) << simLog;
    EXPECT_NE(simLog.find("erasing pattern position 04"), std::string::npos) << simLog;

    const QImage sent = toPatternImage(QPixmap(path));
    const auto bytes = dump.read("pattern-04.rgb");
    ASSERT_EQ(bytes.size(), 6220800u);
    EXPECT_TRUE(bytes == std::vector<uint8_t>(sent.constBits(), sent.constBits() + sent.sizeInBytes()));
    for (QAbstractButton *b : wizard->slotGroup->buttons())
        EXPECT_TRUE(b->isEnabled());

    click(QWizard::NextButton);
    ASSERT_EQ(wizard->currentId(), 4);
    EXPECT_EQ(wizard->finishLabel->text(), "Your Korvo generator is now updated: pattern position 4 holds bars.png.  "
                                           "Please cycle the power button for the changes to take effect.");
}

class LeavingAPatternUpload : public WizardRun, public ::testing::WithParamInterface<Leave> {};

// Yes stops the upload at its next block, says so at once and what the
// position holds at the end, lets the port go and closes the window:
// nothing goes on behind it.
TEST_P(LeavingAPatternUpload, StopsAtABlockAndCloses)
{
    ASSERT_NO_FATAL_FAILURE(startGenerator());
    ASSERT_NO_FATAL_FAILURE(upToPageThree(picture("bars.png", 1920, 1080)));
    ASSERT_NO_FATAL_FAILURE(choosePosition(0));
    ModalDialogs dialogs;
    dialogs.reply(QMessageBox::Yes);
    int stoppedAt = -1;
    atProgress(1, "Loading", [&] { leave(GetParam()); });
    QObject::connect(wizard.get(), &QDialog::rejected, [&] { stoppedAt = bar->value(); });
    // While the run stops, nothing can be pressed.
    std::vector<bool> whileStopping;
    QObject::connect(status, &MagicLabel::ltextChanged, [&](const QString &s) {
        if (s.startsWith("Stopping"))
            whileStopping = {button(QWizard::CancelButton)->isEnabled(), wizard->startButton->isEnabled()};
    });

    clickStart();

    // The stop is asked for, then what it left is said before the window
    // closes.
    EXPECT_EQ(dialogs.messages,
              (QStringList{stopQuestion, "The transfer was stopped: pattern position 0 of your Korvo generator now "
                                         "holds an incomplete picture.  Run the wizard again to replace it."}));
    EXPECT_EQ(dialogs.icons, (QList<QMessageBox::Icon>{QMessageBox::Question, QMessageBox::Warning}));
    // (Closing the wizard then clears its fields.)
    EXPECT_EQ(statuses.mid(0, 4), (QStringList{"Erasing Flash", "Loading bars.png",
                                              "Stopping: waiting for the answer to the block being sent.",
                                              "Stopped: pattern position 0 now holds an incomplete picture"}));
    EXPECT_EQ(whileStopping, std::vector<bool>({false, false}));
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_EQ(wizard->result(), int(QDialog::Rejected));
    EXPECT_GE(stoppedAt, 1);
    EXPECT_LT(stoppedAt, 5);
    EXPECT_EQ(wizard->serialIo, nullptr);
    EXPECT_EQ(wizard->korvoIo, nullptr);
    EXPECT_TRUE(portIsFree());
    // Nothing more arrives: the run has ended, not gone on unseen. The
    // generator answers a probe only once it has taken everything sent
    // before it; the probe itself leaves no line in its log.
    const std::string before = sim->log();
    {
        SIoWin port;
        ASSERT_TRUE(port.open(sim->path().c_str(), 3, 8, 2, 1));
        KorvoIo korvo(&port);
        EXPECT_TRUE(korvo.probe(3));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(sim->log(), before);
    EXPECT_EQ(before.find("picture for pattern position"), std::string::npos) << before;
}

INSTANTIATE_TEST_SUITE_P(Ways, LeavingAPatternUpload,
                         ::testing::Values(Leave::CancelButton, Leave::EscapeKey, Leave::CloseButton),
                         [](const ::testing::TestParamInfo<Leave> &info) { return std::string(name(info.param)); });

class LeavingAFlashWrite : public WizardRun, public ::testing::WithParamInterface<Leave> {};

// Stopping a flash write leaves the generator in its bootloader with part of
// its firmware: the wizard says so before it closes, and a new wizard
// finishes the update (the recovery path).
TEST_P(LeavingAFlashWrite, StopsSaysWhatIsLeftAndTheNextWizardFinishes)
{
    // At the line's real speed the write takes about 3 s, so the window sees
    // 5 % and asks to stop long before the last block, however busy the
    // machine; unpaced, a slow window saw the write end first.
    ASSERT_NO_FATAL_FAILURE(startGenerator({"--pace", "115200"}));
    const auto data = firmwareImage(32 * 1024);
    const QString hex = firmware(data);
    ASSERT_NO_FATAL_FAILURE(upToPageThree(hex));
    {
        ModalDialogs dialogs;
        dialogs.reply(QMessageBox::Yes);
        atProgress(5, "Loading firmware.hex", [&] { leave(GetParam()); });

        clickStart();

        ASSERT_EQ(dialogs.messages.size(), 2) << dialogs.messages.join('|').toStdString();
        EXPECT_EQ(dialogs.messages[0], stopQuestion);
        EXPECT_EQ(dialogs.messages[1],
                  "The Korvo is waiting in its bootloader with its flash erased and partly written: it cannot start "
                  "until the update is finished. Leave it switched on and run the wizard again: Verify finds it "
                  "waiting in its bootloader, and choosing the firmware file again finishes the update.");
        EXPECT_EQ(statuses.mid(0, 8),
                  (QStringList{"Loading", "Loading firmware.hex", "Erasing pages 0-31, this can take up to 2 seconds",
                               "Erasing pages 0-31, up to 2 seconds left", "Erasing pages 0-31, up to 1 second left",
                               "Loading firmware.hex", "Stopping: waiting for the answer to the block being sent.",
                               "Firmware update stopped: the flash is erased and partly written"}));
        EXPECT_FALSE(wizard->isVisible());
        EXPECT_LT(bar->value(), 100);
        EXPECT_TRUE(portIsFree());
        EXPECT_FALSE(generatorAnswers(sim->path()));
    }

    // The program is started again.
    statuses.clear();
    ASSERT_NO_FATAL_FAILURE(openWizard());
    ASSERT_EQ(verify(), QStringList());
    EXPECT_TRUE(wizard->bootloaderWaiting);
    EXPECT_TRUE(wizard->field("verifySerial").toString().contains("waiting in its bootloader"));
    click(QWizard::NextButton);
    // A picture is refused: only the firmware finishes the update.
    const QString png = picture("bars.png", 64, 32);
    EXPECT_EQ(browse(png).size(), 1);
    EXPECT_FALSE(button(QWizard::CommitButton)->isEnabled());
    ASSERT_EQ(browse(hex), QStringList());
    click(QWizard::CommitButton);
    ASSERT_EQ(wizard->currentId(), 3);
    ModalDialogs dialogs;
    clickStart();
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    EXPECT_EQ(wizard->field("bmStatus1").toString(), QString("firmware.hex Loaded Successfully"));
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    expectFlashHolds(data);
    EXPECT_TRUE(generatorAnswers(sim->path()));
}

INSTANTIATE_TEST_SUITE_P(Ways, LeavingAFlashWrite, ::testing::Values(Leave::CancelButton, Leave::CloseButton),
                         [](const ::testing::TestParamInfo<Leave> &info) { return std::string(name(info.param)); });

// Cancel during an erase: the erase of a sector cannot be interrupted, so
// the page says at once which one it waits for and how long that may take,
// the bar stays busy and nothing can be pressed until that sector is erased;
// the sectors after it are not. Then the wizard says what the flash holds
// and closes.
TEST_F(WizardRun, StopDuringAnEraseWaitsForTheSectorUnderWay)
{
    // Sectors 0-4 of a slow STM32F4: the 16 KiB ones 0.6 s each, the 64 KiB
    // one 2.5 s.
    ASSERT_NO_FATAL_FAILURE(startGenerator({"--boot-part=f4", "--boot-erase-ms=40000"}));
    ASSERT_NO_FATAL_FAILURE(upToPageThree(firmware(firmwareImage(70000))));
    ModalDialogs dialogs;
    dialogs.reply(QMessageBox::Yes);
    std::vector<bool> whileStopping; // a busy bar, Cancel, Start
    QString phase;
    QObject::connect(status, &MagicLabel::ltextChanged, [&](const QString &s) {
        if (s.startsWith("Erasing sectors 0-4, this"))
            leave(Leave::CancelButton);
        if (s.startsWith("Stopping")) {
            whileStopping = {bar->maximum() == 0, button(QWizard::CancelButton)->isEnabled(),
                             wizard->startButton->isEnabled()};
            phase = wizard->phaseLabel->text();
        }
    });

    clickStart();

    ASSERT_GE(statuses.size(), 5) << statuses.join('|').toStdString();
    // With the simulator's times a 16 KiB sector may take 0.6 s, the 64 KiB
    // one 1.8 s: 4.2 s in all.
    EXPECT_EQ(statuses.mid(0, 3),
              (QStringList{"Loading", "Loading firmware.hex", "Erasing sectors 0-4, this can take up to 5 seconds"}));
    // What the stop waits for: the first sector, which may take 0.6 s.
    const QRegularExpression stopping("Stopping: waiting for the erase of sector 0 to end\\. An erase cannot be "
                                      "interrupted; it may take up to (\\d+) seconds? more\\.");
    const QRegularExpressionMatch left = stopping.match(statuses[3]);
    ASSERT_TRUE(left.hasMatch()) << statuses[3].toStdString();
    EXPECT_LE(left.captured(1).toInt(), 1);
    // Sector 0 alone was erased.
    const std::string log = sim->log();
    EXPECT_NE(log.find("ms: sectors 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERASE: erasing"), log.rfind("ERASE: erasing")) << log;
    EXPECT_EQ(statuses[4], QString("Firmware update stopped: the flash may be partly erased"));
    EXPECT_EQ(whileStopping, std::vector<bool>({true, false, false}));
    EXPECT_EQ(phase, QString("Stopping"));
    ASSERT_EQ(dialogs.messages.size(), 2);
    EXPECT_TRUE(dialogs.messages[1].startsWith("The Korvo is waiting in its bootloader and its flash may be partly "
                                               "erased"))
        << dialogs.messages[1].toStdString();
    EXPECT_EQ(dialogs.icons.value(1), QMessageBox::Warning);
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_TRUE(portIsFree());
}

using bootsim::Holds;

// What the page says at its end for each, and how the message before the
// window closes begins.
struct StopWords {
    QString status;
    QString report;
};

StopWords stopWords(Holds h)
{
    switch (h) {
    case Holds::Unchanged:
        return {"Firmware update stopped: nothing was changed on the generator",
                "Firmware update stopped: nothing was changed on the generator"};
    case Holds::OldFlashBootloader:
        // Told to restart there, or heard there: either way the old firmware is in place.
        return {"Firmware update stopped: the generator ",
                "The Korvo may be waiting in its bootloader; its old firmware is still in place, and cycling its "
                "power starts it again. Running the wizard again finishes the update."};
    case Holds::FlashPartlyErased:
        return {"Firmware update stopped: the flash may be partly erased",
                "The Korvo is waiting in its bootloader and its flash may be partly erased: it cannot start until "
                "the update is finished."};
    case Holds::FlashPartlyWritten:
        return {"Firmware update stopped: the flash is erased and partly written",
                "The Korvo is waiting in its bootloader with its flash erased and partly written: it cannot start "
                "until the update is finished."};
    case Holds::ImageNotStarted:
        return {"Firmware update stopped: the new firmware is written but not verified and not started",
                "The Korvo is waiting in its bootloader with the new firmware written, but not verified and not "
                "started. Leave it switched on and run the wizard again: Verify finds it waiting in its "
                "bootloader, and Start with the firmware file finishes the update."};
    case Holds::ImageStarted:
        return {"Firmware update stopped: the new firmware was started, but the generator has not answered",
                "The new firmware is in the Korvo's flash and was started; the update stopped before the Korvo "
                "answered. If it does not answer, cycle its power."};
    case Holds::LeftInBootloader:
        // Verify found it there: the stop comes before its bootloader is asked again.
        return {"Firmware update stopped: the generator waits in its bootloader, its flash as an earlier run left it",
                "The Korvo is waiting in its bootloader, where an earlier update left it; its firmware may be "
                "incomplete."};
    case Holds::PositionIncomplete:
        return {"Stopped: pattern position 0 now holds an incomplete picture",
                "The transfer was stopped: pattern position 0 of your Korvo generator now holds an incomplete "
                "picture.  Run the wizard again to replace it."};
    case Holds::PreviewIncomplete:
        return {"Stopped: the LCD preview of pattern position 0 is incomplete",
                "The transfer was stopped: pattern position 0 holds bars.png, but its LCD preview is incomplete.  "
                "Run the wizard again to replace both."};
    }
    return {};
}

// A point of a run where the user stops it: the phase shown beside the bar
// (and, where given, a line of the generator's log, and a wait after
// both), with the simulator's options and the run's waits that make that
// point last; and what the generator may hold once the run has stopped.
struct StopPoint {
    const char *name;
    std::vector<std::string> simArgs;
    bool pattern;
    size_t firmwareBytes;
    unsigned bootloaderStartMs; // 0: the simulator's
    unsigned bootQuietMs;       // 0: the simulator's
    const char *phase;
    const char *logged;
    int afterMs;
    std::vector<Holds> holds;
    // An earlier run left the generator waiting in its bootloader, where
    // Verify finds it.
    bool inBootloader = false;
    unsigned pageEraseMs = 0; // 0: the run's own
};

void PrintTo(const StopPoint &p, std::ostream *os)
{
    *os << p.name;
}

class StopPoints : public WizardRun, public ::testing::WithParamInterface<std::tuple<StopPoint, int>> {
protected:
    // What the generator holds, from the simulator's log and flash.
    Holds observe(const StopPoint &p, const std::vector<uint8_t> &data) const
    {
        return bootsim::stoppedRunHolds(sim->log(), dump.read("flash.bin"), data, p.pattern ? 0 : -1,
                                        p.inBootloader);
    }
};

// A stop at each point of a firmware update and of a pattern replacement,
// asked once or asked again (the window's close button and Esc) while the
// run stops: the page and the message before the window closes say what
// the generator holds, as the simulator shows it; a second ask changes
// nothing, asks nothing and does not cut the wait short.
TEST_P(StopPoints, SayWhatTheGeneratorHolds)
{
    const StopPoint &p = std::get<0>(GetParam());
    const int asks = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(startGenerator(p.simArgs));
    if (p.inBootloader) {
        ASSERT_TRUE(bootsim::enterBootloader(*sim));
    }
    const auto data = firmwareImage(p.firmwareBytes ? p.firmwareBytes : 4096);
    ASSERT_NO_FATAL_FAILURE(upToPageThree(p.pattern ? picture("bars.png", 64, 32) : firmware(data)));
    if (p.bootloaderStartMs)
        wizard->runTimings.bootloaderStartMs = p.bootloaderStartMs;
    if (p.bootQuietMs)
        wizard->runTimings.bootQuietMs = p.bootQuietMs;
    if (p.pageEraseMs)
        wizard->runTimings.pageEraseMs = p.pageEraseMs;
    if (p.pattern) {
        ASSERT_NO_FATAL_FAILURE(choosePosition(0));
    }
    ModalDialogs dialogs;
    dialogs.reply(QMessageBox::Yes);
    // Each answer after the first would be a second question: there is none.
    dialogs.reply(QMessageBox::Yes);

    // The user watches the page, and stops at the point.
    bool asked = false;
    QElapsedTimer since;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (asked || !wizard->phaseLabel || wizard->phaseLabel->text() != QString::fromUtf8(p.phase))
            return;
        if (*p.logged && sim->log().find(p.logged) == std::string::npos)
            return;
        if (!since.isValid())
            since.start();
        if (since.elapsed() < p.afterMs)
            return;
        asked = true;
        leave(Leave::CancelButton);
    });
    watch.start(5);
    bool askedAgain = false;
    QObject::connect(status, &MagicLabel::ltextChanged, [&](const QString &s) {
        if (asks == 2 && !askedAgain && s.startsWith("Stopping")) {
            askedAgain = true;
            QTimer::singleShot(0, wizard.get(), [this] {
                wizard->close();
                QTest::keyClick(wizard.get(), Qt::Key_Escape);
            });
        }
    });

    clickStart();
    watch.stop();
    ASSERT_TRUE(asked) << "the run never showed " << p.phase << "\n" << sim->log();
    EXPECT_EQ(askedAgain, asks == 2);

    const Holds holds = observe(p, data);
    EXPECT_NE(std::find(p.holds.begin(), p.holds.end(), holds), p.holds.end()) << "the generator holds: "
                                                                               << name(holds) << "\n" << sim->log();
    const StopWords words = stopWords(holds);
    ASSERT_FALSE(statuses.isEmpty());
    // The page's last word before the window closed (closing clears it).
    QString last;
    for (const QString &s : statuses) {
        if (s.startsWith("Stopped") || s.startsWith("Firmware update stopped"))
            last = s;
    }
    EXPECT_TRUE(last.startsWith(words.status)) << last.toStdString() << "\n" << statuses.join('|').toStdString();
    if (holds == Holds::OldFlashBootloader) {
        EXPECT_TRUE(last.endsWith(", its old firmware still in place")) << last.toStdString();
    } else {
        EXPECT_EQ(last, words.status);
    }
    ASSERT_EQ(dialogs.messages.size(), 2) << dialogs.messages.join('|').toStdString();
    EXPECT_EQ(dialogs.messages[0], stopQuestion);
    EXPECT_TRUE(dialogs.messages[1].startsWith(words.report)) << dialogs.messages[1].toStdString();
    EXPECT_EQ(dialogs.icons.value(1), holds == Holds::Unchanged ? QMessageBox::Information : QMessageBox::Warning);
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_TRUE(portIsFree());

    const std::string log = sim->log();
    switch (holds) {
    case Holds::Unchanged:
        EXPECT_TRUE(generatorAnswers(sim->path()));
        break;
    case Holds::OldFlashBootloader:
    case Holds::LeftInBootloader:
    case Holds::FlashPartlyErased:
    case Holds::FlashPartlyWritten:
    case Holds::ImageNotStarted:
        // Waiting in its bootloader: the generator's firmware does not answer.
        EXPECT_FALSE(generatorAnswers(sim->path()));
        break;
    case Holds::ImageStarted:
        EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashAfter(bootsim::oldFlash(), {{flashBase, data}}));
        break;
    case Holds::PositionIncomplete:
    case Holds::PreviewIncomplete:
        EXPECT_EQ(log.find("preview received"), std::string::npos) << log;
        // The erase was over before anything else went: debugging off last.
        ASSERT_NE(log.find("pattern position 00 erased"), std::string::npos) << log;
        EXPECT_LT(log.find("pattern position 00 erased"), log.rfind("console: DBG 0")) << log;
        break;
    }
    if (p.pattern && std::string(p.phase) == "Erasing") {
        // The page counted the erase's longest time down, a second a step.
        std::vector<int> seconds;
        const QRegularExpression left("^Stopping: waiting for the generator to finish erasing the pattern position\\. "
                                      "An erase cannot be interrupted; it may take up to (\\d+) seconds? more\\.$");
        for (const QString &s : statuses) {
            const QRegularExpressionMatch m = left.match(s);
            if (m.hasMatch())
                seconds.push_back(m.captured(1).toInt());
        }
        ASSERT_GE(seconds.size(), 3u) << statuses.join('|').toStdString();
        for (size_t i = 1; i < seconds.size(); ++i)
            EXPECT_LT(seconds[i], seconds[i - 1]) << statuses.join('|').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wizard, StopPoints,
    ::testing::Combine(
        ::testing::Values(
            // The first check's register read, each answer 100 ms late: the
            // stop may come once the generator was told to restart.
            StopPoint{"firstCheck", {"--late", "100"}, false, 0, 0, 0, "Checking the generator", "", 0,
                      {Holds::Unchanged, Holds::OldFlashBootloader}},
            StopPoint{"switch", {}, false, 0, 3000, 0, "Switching to the bootloader", "", 0,
                      {Holds::OldFlashBootloader}},
            // The quiet line the synchronisation waits for.
            StopPoint{"sync", {}, false, 0, 0, 3000, "Opening the bootloader", "", 0, {Holds::OldFlashBootloader}},
            // The run that finishes an update begins there.
            StopPoint{"syncAsLeft", {}, false, 0, 0, 3000, "Opening the bootloader", "", 0,
                      {Holds::LeftInBootloader}, true},
            // Four pages of a second each, which the run is told a page
            // may take (with room to spare on a busy machine).
            StopPoint{"erase", {"--boot-erase-ms=128000"}, false, 0, 0, 0, "Erasing", "", 0,
                      {Holds::FlashPartlyErased}, false, 3000},
            StopPoint{"write", {"--pace", "115200"}, false, 32 * 1024, 0, 0, "Writing", "", 300,
                      {Holds::FlashPartlyWritten}},
            StopPoint{"readBack", {"--pace", "115200"}, false, 32 * 1024, 0, 0, "Reading back", "", 300,
                      {Holds::ImageNotStarted}},
            // GO acknowledged; the new firmware is deaf for long.
            StopPoint{"go", {"--app-start-ms", "600000"}, false, 0, 0, 0, "Starting the new firmware",
                      "starting the application", 0, {Holds::ImageStarted}},
            StopPoint{"startUpProbe", {"--app-start-ms", "600000"}, false, 0, 0, 0, "Starting the new firmware",
                      "starting the application", 1000, {Holds::ImageStarted}},
            StopPoint{"patternErase", {"--erase-ms", "4000"}, true, 0, 0, 0, "Erasing", "", 0,
                      {Holds::PositionIncomplete}},
            StopPoint{"picture", {}, true, 0, 0, 0, "Uploading picture", "", 100, {Holds::PositionIncomplete}},
            StopPoint{"preview", {"--fault", "slow-preview=30"}, true, 0, 0, 0, "Uploading preview", "", 300,
                      {Holds::PreviewIncomplete}}),
        ::testing::Values(1, 2)),
    [](const ::testing::TestParamInfo<std::tuple<StopPoint, int>> &info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == 1 ? "Once" : "Twice");
    });

// A firmware file refused before anything was sent (one bad checksum) is
// replaced without starting again: Back leads to the file page, whose Commit
// takes another file, of the same kind (the page stays and runs it) or of
// the other (the page is made anew).
TEST_F(WizardRun, RefusedFileIsReplacedWithBack)
{
    ASSERT_NO_FATAL_FAILURE(startGenerator());
    const auto data = firmwareImage(1000);
    std::string text = hexText(flashBase, data);
    const size_t lineEnd = text.find('\n');
    text[lineEnd - 1] = text[lineEnd - 1] == '0' ? '1' : '0';
    const QString bad = QString::fromStdString(files.file("bad.hex"));
    ASSERT_NO_FATAL_FAILURE(writeText(bad.toStdString(), text));
    const QString good = firmware(data);
    const QString png = picture("bars.png", 64, 32);

    for (const QString &replacement : {good, png}) {
        SCOPED_TRACE(replacement.toStdString());
        statuses.clear();
        ASSERT_NO_FATAL_FAILURE(upToPageThree(bad));
        EXPECT_FALSE(button(QWizard::BackButton)->isEnabled());
        QsPage *refusing = wizard->uploadPage;
        ModalDialogs dialogs;
        clickStart();
        ASSERT_EQ(dialogs.messages.size(), 1);
        EXPECT_TRUE(dialogs.messages[0].startsWith("Couldn't read " + bad)) << dialogs.messages[0].toStdString();
        EXPECT_TRUE(dialogs.messages[0].endsWith("\nClick \"Back\" to choose another file."));
        EXPECT_EQ(dialogs.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
        EXPECT_EQ(status->text(), dialogs.messages[0]);

        click(QWizard::BackButton);
        ASSERT_EQ(wizard->currentId(), 2);
        // The file is being chosen again: that step is not a finished one.
        EXPECT_FALSE(wizard->filePage->stepBox->isChecked());
        dialogs.choose(replacement);
        pageButton(wizard->filePage, "Browse")->click();
        EXPECT_EQ(dialogs.messages.size(), 1);
        click(QWizard::CommitButton);
        ASSERT_EQ(wizard->currentId(), 3);
        EXPECT_TRUE(wizard->filePage->stepBox->isChecked());
        EXPECT_FALSE(button(QWizard::BackButton)->isEnabled());
        QStringList side;
        for (int i = 0; i < wizard->sideLayout->count(); ++i)
            side << static_cast<QCheckBox *>(wizard->sideLayout->itemAt(i)->widget())->text();
        const QString title = replacement == good ? "Firmware" : "Load Bitmap";
        EXPECT_EQ(wizard->uploadPage->title(), title);
        EXPECT_EQ(side, (QStringList{"Welcome", "Select Serial Port", "Select File", title, "Finish"}));
        EXPECT_EQ(wizard->uploadPage == refusing, replacement == good);
        // The pattern page waits for a position to be chosen.
        EXPECT_EQ(wizard->startButton->isEnabled(), replacement == good);
        if (replacement != good)
            break;

        // The page shows nothing of the refused run and updates from the
        // new file.
        status = wizard->uploadPage->findChild<MagicLabel *>();
        EXPECT_TRUE(status->text().isEmpty()) << status->text().toStdString();
        clickStart();
        EXPECT_EQ(dialogs.messages.size(), 1) << dialogs.messages.join('|').toStdString();
        EXPECT_EQ(wizard->field("bmStatus1").toString(), QString("firmware.hex Loaded Successfully"));
        ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
        expectFlashHolds(data);
        click(QWizard::NextButton);
        EXPECT_EQ(wizard->currentId(), 4);
    }
}

// Each way a flash write fails on the simulator's faults: the message names
// the cause, the bar stays, Next stays off, and Cancel first says what state
// the generator is in. A refused block leaves a bootloader that a second
// Start finishes the update with.
struct FirmwareFault {
    const char *name;
    const char *simArg;
    const char *message;
    bool secondStartFinishes;
    // "@WRITE@" in message: the address of this WRITE MEMORY (1-based) in
    // the simulator's log.
    unsigned namedWrite;
    // The lines after it: what the generator holds now, and what to do.
    const char *holds;
    const char *next;
};

void PrintTo(const FirmwareFault &f, std::ostream *os)
{
    *os << f.name;
}

class FirmwareFaults : public WizardRun, public ::testing::WithParamInterface<FirmwareFault> {};

TEST_P(FirmwareFaults, SayWhatWentWrongAndWhatIsLeft)
{
    const FirmwareFault &fault = GetParam();
    ASSERT_NO_FATAL_FAILURE(startGenerator({fault.simArg}));
    const auto data = firmwareImage(4096);
    ASSERT_NO_FATAL_FAILURE(upToPageThree(firmware(data)));
    ModalDialogs dialogs;
    clickStart();

    // What failed and why, what the generator holds now, and what to do,
    // in the box itself.
    ASSERT_EQ(dialogs.messages.size(), 1);
    QString expected = QString::fromUtf8(fault.message).replace("@PORT@", QString::fromStdString(sim->path()));
    if (fault.namedWrite)
        expected.replace("@WRITE@", QString::fromStdString(bootsim::loggedWriteAddress(sim->log(), fault.namedWrite)));
    EXPECT_TRUE(dialogs.messages[0].startsWith(expected)) << dialogs.messages[0].toStdString();
    EXPECT_TRUE(dialogs.messages[0].endsWith(QString::fromUtf8(".\n") + fault.holds + "\n" + fault.next))
        << dialogs.messages[0].toStdString();
    EXPECT_EQ(status->text(), dialogs.messages[0]);
    EXPECT_LT(bar->value(), 100);
    EXPECT_FALSE(button(QWizard::NextButton)->isEnabled());
    EXPECT_TRUE(wizard->startButton->isEnabled());
    EXPECT_TRUE(wizard->lastRunFailed);
    // Enter walks nowhere.
    wizard->startButton->setFocus();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : wizard.get(), Qt::Key_Return);
    EXPECT_EQ(wizard->currentId(), 3);

    if (fault.secondStartFinishes) {
        statuses.clear();
        clickStart();
        EXPECT_EQ(dialogs.messages.size(), 1) << dialogs.messages.join('|').toStdString();
        EXPECT_EQ(statuses, (QStringList{"Loading", "Loading firmware.hex",
                                         "Erasing pages 0-3, this can take up to 1 second",
                                         "Erasing pages 0-3, up to 1 second left", "Loading firmware.hex",
                                         "Verifying firmware.hex", "firmware.hex Loaded Successfully"}));
        ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
        expectFlashHolds(data);
        EXPECT_TRUE(wizard->generatorState.isEmpty());
        click(QWizard::NextButton);
        EXPECT_EQ(wizard->currentId(), 4);
        return;
    }
    click(QWizard::CancelButton);
    ASSERT_EQ(dialogs.messages.size(), 2);
    EXPECT_TRUE(dialogs.messages[1].startsWith("The Korvo is waiting in its bootloader"))
        << dialogs.messages[1].toStdString();
    EXPECT_TRUE(dialogs.messages[1].contains("run the wizard again")) << dialogs.messages[1].toStdString();
    EXPECT_FALSE(wizard->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, FirmwareFaults,
    ::testing::Values(
        FirmwareFault{"NackedWrite", "--boot-nack-write=3",
                      "Couldn't load new firmware: the bootloader did not acknowledge the write at @WRITE@", true, 3,
                      "The generator is waiting in its bootloader; its flash is erased and partly written.",
                      "Leave the generator switched on and press Start to finish the update."},
        FirmwareFault{"EraseThatHangs", "--boot-erase-hang",
                      "Couldn't erase flash: the bootloader did not acknowledge the flash erase", false, 0,
                      "The generator is waiting in its bootloader; its flash may be partly erased.",
                      "Leave the generator switched on and press Start to finish the update."},
        FirmwareFault{"HangUpAtABlock", "--boot-hangup-write=3",
                      "Couldn't load new firmware: @PORT@: the USB serial adapter was unplugged while writing the "
                      "flash at @WRITE@",
                      false, 3, "The generator is waiting in its bootloader; its flash is erased and partly written.",
                      "Plug the USB serial adapter back in, then press Start to finish the update."}),
    [](const ::testing::TestParamInfo<FirmwareFault> &info) { return std::string(info.param.name); });

// The adapter is unplugged during the picture and plugged in again: the
// failure names the adapter, and Start on the same page opens the port anew
// and uploads the whole picture.
TEST_F(WizardRun, StartAfterAReplugUploadsThePicture)
{
    const std::string link = files.file("port");
    ASSERT_NO_FATAL_FAILURE(startGenerator({"--link", link, "--fault", "hangup-at-block=300"}));
    ASSERT_NO_FATAL_FAILURE(upToPageThree(picture("bars.png", 1920, 1080)));
    wizard->runTimings = simTimings();
    ASSERT_NO_FATAL_FAILURE(choosePosition(0));
    ModalDialogs dialogs;
    clickStart();

    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages[0].contains("the USB serial adapter was unplugged")) << dialogs.messages[0].toStdString();
    ASSERT_TRUE(wizard->startButton->isEnabled());
    // Back on the line under the same name.
    ASSERT_TRUE(sim->waitForLog("back on the line", 5000)) << sim->log();

    statuses.clear();
    clickStart();
    EXPECT_EQ(dialogs.messages.size(), 1) << dialogs.messages.join('|').toStdString();
    ASSERT_FALSE(statuses.isEmpty());
    EXPECT_EQ(statuses.last(), QString("KORVO Pattern has been installed.")) << statuses.join('|').toStdString();
    EXPECT_TRUE(sim->waitForLog("preview received", 5000)) << sim->log();
}

// What is pressed again and again while the adapter is out: Verify on the
// serial port page, or Start on the page a firmware file or a picture
// leads to.
enum class Again { Verify, FirmwareStart, PatternStart };

void PrintTo(Again what, std::ostream *os)
{
    *os << (what == Again::Verify ? "Verify" : what == Again::FirmwareStart ? "FirmwareStart" : "PatternStart");
}

class PulledAdapter : public WizardRun, public ::testing::WithParamInterface<Again> {
protected:
    // The generator behind a USB serial adapter of our own: a link to the
    // simulator's port, which comes and goes as the adapter is pulled and
    // plugged in again. The simulator itself comes back on the line half a
    // second after its cable is pulled; the adapter stays out until
    // plugIn().
    void startBehindAnAdapter(const std::vector<std::string> &simArgs = {})
    {
        std::vector<std::string> args = {"--link", files.file("line")};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        ASSERT_NO_FATAL_FAILURE(startGenerator(args));
        adapter = files.file("adapter");
        ASSERT_NO_FATAL_FAILURE(plugIn());
        qputenv("KORVO_VIRTUAL_PORTS", QByteArray::fromStdString(adapter + "=Korvo sim"));
    }
    void plugIn() { ASSERT_EQ(::symlink(sim->path().c_str(), adapter.c_str()), 0) << adapter; }
    // The adapter goes, and the line with it: what the wizard holds open on
    // it is dead for good.
    void pullOut()
    {
        ASSERT_EQ(::unlink(adapter.c_str()), 0) << adapter;
        ASSERT_EQ(::kill(sim->pid(), SIGUSR1), 0);
        ASSERT_TRUE(sim->waitForLog("back on the line", 10000)) << sim->log();
    }

    // Presses the button the case is about and waits for what it started.
    QStringList press()
    {
        ModalDialogs dialogs;
        if (GetParam() == Again::Verify) {
            pageButton(wizard->serialPage, "Verify Serial Port")->click();
        } else {
            EXPECT_TRUE(wizard->startButton->isEnabled());
            wizard->startButton->click();
        }
        waitForDevice();
        return dialogs.messages;
    }

    std::string adapter;
};

// Pressed while the adapter is out, Start (or Verify) says the port is
// missing, every time; once the adapter is back, it opens the port anew and
// the run goes through.
TEST_P(PulledAdapter, StartAfterAPulledAdapterOpensThePortAgainOnceItIsBack)
{
    ASSERT_NO_FATAL_FAILURE(startBehindAnAdapter());
    const auto data = firmwareImage(2000);
    if (GetParam() == Again::Verify) {
        ASSERT_NO_FATAL_FAILURE(openWizard());
        ASSERT_EQ(verify(), QStringList());
    } else {
        ASSERT_NO_FATAL_FAILURE(
            upToPageThree(GetParam() == Again::FirmwareStart ? firmware(data) : picture("bars.png", 64, 32)));
        if (GetParam() == Again::PatternStart) {
            ASSERT_NO_FATAL_FAILURE(choosePosition(3));
        }
    }

    ASSERT_NO_FATAL_FAILURE(pullOut());
    const QString missing = QString::fromStdString(adapter) + ": no such port";
    if (GetParam() != Again::Verify) {
        // The first run finds the held connection dead.
        const QStringList first = press();
        ASSERT_EQ(first.size(), 1);
        EXPECT_TRUE(first[0].contains("the USB serial adapter was unplugged")) << first[0].toStdString();
    }
    // However often it is pressed while the adapter is out.
    const QString notOpened = GetParam() == Again::Verify ? "Couldn't initialize serial port on Korvo sim: no such port"
                                                          : "Couldn't open the serial port again: " + missing;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(press(), QStringList{notOpened}) << i;
    }

    ASSERT_NO_FATAL_FAILURE(plugIn());
    EXPECT_EQ(press(), QStringList());
    switch (GetParam()) {
    case Again::Verify:
        EXPECT_EQ(wizard->field("verifySerial").toString(),
                  QString("Serial connection to KORVO Ok, click Next to continue."));
        EXPECT_TRUE(button(QWizard::NextButton)->isEnabled());
        break;
    case Again::FirmwareStart:
        EXPECT_EQ(wizard->field("bmStatus1").toString(), QString("firmware.hex Loaded Successfully"));
        ASSERT_TRUE(sim->waitForLog("now running the generator", 5000)) << sim->log();
        expectFlashHolds(data);
        break;
    case Again::PatternStart:
        EXPECT_EQ(wizard->field("bmStatus1").toString(), QString("KORVO Pattern has been installed."));
        EXPECT_TRUE(sim->waitForLog("preview received", 5000)) << sim->log();
        EXPECT_EQ(dump.read("pattern-03.rgb").size(), 6220800u);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, PulledAdapter,
                         ::testing::Values(Again::Verify, Again::FirmwareStart, Again::PatternStart),
                         [](const ::testing::TestParamInfo<Again> &info) {
                             return std::string(info.param == Again::Verify          ? "Verify"
                                                : info.param == Again::FirmwareStart ? "FirmwareStart"
                                                                                     : "PatternStart");
                         });

// A failed pattern upload: the message names the cause, the bar stays where
// it stopped, Enter does not walk into the Finish page, the step is not
// checked, and the Finish page says what the position holds now.
TEST_F(WizardRun, FailedPatternUploadLooksLikeOne)
{
    ASSERT_NO_FATAL_FAILURE(startGenerator({"--fault", "stop-at-block=3"}));
    ASSERT_NO_FATAL_FAILURE(upToPageThree(picture("bars.png", 1920, 1080)));
    ASSERT_NO_FATAL_FAILURE(choosePosition(0));
    ModalDialogs dialogs;
    clickStart();

    // What happened, what the position holds now, and what to do, in the
    // box; the status line names the cause too.
    const QString after = ".\nPattern position 0 holds an incomplete picture.\nPress Start to upload the picture again.";
    EXPECT_EQ(dialogs.messages,
              QStringList{"Couldn't load bars.png: the generator stopped answering at byte 1024 of 6220800" + after});
    EXPECT_EQ(status->text(), "Error loading bars.png: the generator stopped answering at byte 1024 of 6220800");
    EXPECT_LT(bar->value(), 100);
    EXPECT_TRUE(button(QWizard::NextButton)->isEnabled());
    EXPECT_FALSE(static_cast<QPushButton *>(button(QWizard::NextButton))->isDefault());

    wizard->startButton->setFocus();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : wizard.get(), Qt::Key_Return);
    EXPECT_EQ(wizard->currentId(), 3);
    const std::string simLog = sim->log();
    EXPECT_EQ(simLog.find("erasing pattern position"), simLog.rfind("erasing pattern position")) << simLog;

    click(QWizard::NextButton);
    ASSERT_EQ(wizard->currentId(), 4);
    EXPECT_FALSE(stepChecked());
    EXPECT_EQ(wizard->finishLabel->text(), "The pattern upload failed: pattern position 0 of your Korvo generator now "
                                           "holds an incomplete picture.  Run the wizard again to replace it.");
}
