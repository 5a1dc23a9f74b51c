// The pattern image page against the simulated generator: the wizard is set
// up as a verified serial port page and a chosen picture leave it, then
// Start erases the position and uploads the picture and its preview.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "QtPrinters.h"

#include "DetailsPane.h"
#include "FileSelectPage.h"
#include "FitWidgets.h"
#include "Korvo.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "ModalDialogs.h"
#include "PatternImage.h"
#include "Progress.h"
#include "QsPage.h"
#include "RunClock.h"
#include "SerialPorts.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "StepPageTest.h"
#include "SIoWin.h"
#include "TempDir.h"
#include "TextFit.h"

// Resources are registered from the global namespace.
static void initArtworkResource()
{
    Q_INIT_RESOURCE(artwork);
}

namespace {

// A small picture whose every pixel differs from its neighbours.
QPixmap smallPicture()
{
    QImage image(64, 32, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 4, y * 8, (x + y) * 3));
    return QPixmap::fromImage(image);
}

// Its pixels as the generator should receive them, scaled to fit the
// generator's 1920 x 1080: red, green, blue.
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

class PatternPage : public StepPageTest {
protected:
    // The wizard's own artwork: its banner sets the window's width.
    static void SetUpTestSuite() { initArtworkResource(); }

    // Starts the generator and sets the wizard up as a verified serial port
    // page and a chosen picture leave it, with the pattern page as page 3.
    void start(const std::vector<std::string> &simArgs = {})
    {
        ASSERT_NO_FATAL_FAILURE(prepare(simArgs));
        // None is chosen before the user chooses one.
        wizard.slotGroup->button(0)->click();
        ASSERT_EQ(wizard.slotGroup->checkedId(), 0);
    }

    // As start(), but no position is chosen.
    void prepare(const std::vector<std::string> &simArgs = {})
    {
        std::vector<std::string> args = {"--erase-ms", "20"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        ASSERT_NO_FATAL_FAILURE(startGenerator(args));
        ASSERT_NO_FATAL_FAILURE(connectTo(sim->path()));
        // The simulated generator's waits, without the pause after each
        // picture block that a real one needs.
        wizard.runTimings = simTimings();

        wizard.filePage = new FileSelectPage(&wizard, "Select File");
        wizard.addSetupPage(wizard.filePage, 2);
        wizard.filePage->fileName = QStringLiteral("/home/user/pictures/bars.png");
        wizard.picture = smallPicture();

        ASSERT_NO_FATAL_FAILURE(build());
    }

    // Shows the wizard on the pattern page and lets it lay the page out.
    void showPage()
    {
        wizard.setStartId(3);
        wizard.show();
        ASSERT_EQ(wizard.currentPage(), wizard.uploadPage);
        settle();
    }
    static void settle()
    {
        for (int i = 0; i < 4; ++i)
            QTest::qWait(5);
    }

    void build() { ASSERT_NO_FATAL_FAILURE(watch(wizard.createPatternPage())); }

    // The connection stays open whatever the outcome.
    void expectEndOfPatternRun()
    {
        expectEndOfRun();
        EXPECT_NE(wizard.korvoIo, nullptr);
    }

    // The transfers the generator has finished, one line each.
    std::string transfers() { return dump.readText("transfers.log"); }
};

} // namespace

TEST_F(PatternPage, IsBuiltIncompleteWithTenPositionsInAGrid)
{
    ASSERT_NO_FATAL_FAILURE(build());
    QsPage *page = wizard.uploadPage;
    EXPECT_EQ(page->title(), QStringLiteral("Load Bitmap"));
    EXPECT_EQ(page->stepBox->text(), QStringLiteral("Load Bitmap"));
    EXPECT_FALSE(page->isComplete());

    auto *layout = qobject_cast<QGridLayout *>(page->layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    auto cell = [layout](QWidget *w) {
        int row = -1, column = -1, rows = -1, columns = -1;
        const int index = layout->indexOf(w);
        if (index >= 0)
            layout->getItemPosition(index, &row, &column, &rows, &columns);
        return std::vector<int>{row, column, rows, columns};
    };

    auto *help = page->findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->text().startsWith(QStringLiteral("Select the pattern you want to replace, the image may "
                                                       "not match if you have changed pattern's,")));
    EXPECT_TRUE(help->text().endsWith(QStringLiteral("pressing the \"up\" button to move through the patterns")));
    EXPECT_TRUE(help->wordWrap());
    EXPECT_EQ(cell(help), (std::vector<int>{0, 0, 1, 6}));

    // The positions in a scrolled area that puts as many in a row as its
    // width takes.
    auto *positions = page->findChild<ButtonFlowArea *>("positions");
    ASSERT_NE(positions, nullptr);
    EXPECT_EQ(cell(positions), (std::vector<int>{1, 0, 1, 6}));
    ASSERT_NE(wizard.slotGroup, nullptr);
    EXPECT_TRUE(wizard.slotGroup->exclusive());
    ASSERT_EQ(wizard.slotGroup->buttons().size(), 10);
    for (int i = 0; i < 10; ++i) {
        auto *button = qobject_cast<QRadioButton *>(wizard.slotGroup->button(i));
        ASSERT_NE(button, nullptr) << i;
        EXPECT_TRUE(button->text().isEmpty()) << i;
        EXPECT_FALSE(button->isChecked()) << i;
        // The 3:2 previews at half their size.
        EXPECT_EQ(button->iconSize(), QSize(96, 64)) << i;
        EXPECT_FALSE(button->icon().isNull()) << i;
        EXPECT_TRUE(positions->isAncestorOf(button)) << i;
    }
    EXPECT_EQ(wizard.slotGroup->checkedId(), -1);

    ASSERT_NE(wizard.startButton, nullptr);
    EXPECT_EQ(wizard.startButton->text(), QStringLiteral("Start"));
    EXPECT_FALSE(wizard.startButton->isEnabled());
    EXPECT_EQ(cell(wizard.startButton), (std::vector<int>{3, 0, 1, 1}));
    EXPECT_EQ(cell(bar), (std::vector<int>{3, 1, 1, 5}));
    EXPECT_EQ(wizard.runBar, bar);
    EXPECT_EQ(cell(status), (std::vector<int>{4, 0, 1, 6}));
    EXPECT_EQ(status->text(), QStringLiteral("Choose a position, then press Start"));
    EXPECT_TRUE(status->wordWrap());
    // Over the bar the phase and the run's time; below everything its
    // Details, collapsed.
    ASSERT_NE(wizard.phaseLabel, nullptr);
    EXPECT_EQ(wizard.phaseLabel->parentWidget(), wizard.runClock->parentWidget());
    EXPECT_EQ(cell(wizard.runClock->parentWidget()), (std::vector<int>{2, 1, 1, 5}));
    auto *details = page->findChild<DetailsPane *>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(cell(details), (std::vector<int>{5, 0, 1, 6}));
    EXPECT_FALSE(details->isExpanded());
}

TEST_F(PatternPage, InstallsThePictureAndItsPreview)
{
    ASSERT_NO_FATAL_FAILURE(start());
    wizard.slotGroup->button(9)->setChecked(true);
    ModalDialogs dialogs;
    // The bar as each phase's status shows: busy while the position is
    // erased, from 0 for each upload.
    QStringList bars;
    QObject::connect(status, &MagicLabel::ltextChanged, [&](const QString &s) {
        bars << s + ": " + (bar->maximum() == 0 ? QString("busy") : QString::number(bar->value())) + " " +
                    wizard.phaseLabel->text();
    });

    clickStart();

    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    EXPECT_EQ(statuses, (QStringList{"Erasing Flash", "Loading bars.png", "bars.png Loaded Successfully",
                                     "Loading LCD Preview.", "KORVO Pattern has been installed."}));
    EXPECT_FALSE(wizard.startButton->isEnabled());
    expectEndOfPatternRun();
    EXPECT_EQ(bars, (QStringList{"Erasing Flash: busy Erasing", "Loading bars.png: 0 Uploading picture",
                                 "bars.png Loaded Successfully: 100 Uploading picture",
                                 "Loading LCD Preview.: 0 Uploading preview", "KORVO Pattern has been installed.: 100 "}));
    EXPECT_EQ(values.last(), 100);

    ASSERT_TRUE(sim->waitForLog("preview received", 2000)) << sim->log();
    EXPECT_NE(sim->log().find("erasing pattern position 09"), std::string::npos) << sim->log();
    // The small picture went out scaled to the generator's size.
    const auto received = dump.read("pattern-09.rgb");
    EXPECT_EQ(received.size(), 6220800u);
    EXPECT_TRUE(received == rgbBytes(wizard.picture));
    // Preview index 45 starts at block (45 + 1) * 192; it is made from the
    // scaled picture.
    const QImage preview = toLcdPreview(toPatternImage(fitPatternImage(wizard.picture.toImage())));
    EXPECT_FALSE(wizard.lastRunFailed);
    EXPECT_EQ(wizard.finishText, "Your Korvo generator is now updated: pattern position 9 holds bars.png.  Please "
                                 "cycle the power button for the changes to take effect.");
    const std::vector<uint8_t> previewBytes(preview.constBits(), preview.constBits() + preview.sizeInBytes());
    ASSERT_EQ(previewBytes.size(), 49152u);
    EXPECT_TRUE(dump.read("preview-8832.rgb565") == previewBytes);
    const std::string log = transfers();
    EXPECT_LT(log.find("picture position=09"), log.find("preview")) << log;
}

TEST_F(PatternPage, FailedPictureUploadLeavesStartEnabled)
{
    ASSERT_NO_FATAL_FAILURE(start({"--fault", "stop-at-block=3"}));
    ModalDialogs dialogs;

    clickStart();

    // The generator falls silent after block 2: the block ending at byte
    // 1024 got no answer.
    // Box and status: what happened, what the position holds, what to do.
    const QString after = ".\nPattern position 0 holds an incomplete picture.\nPress Start to upload the picture again.";
    EXPECT_EQ(dialogs.messages,
              QStringList{"Couldn't load bars.png: the generator stopped answering at byte 1024 of 6220800" + after});
    // The status line names the cause.
    EXPECT_EQ(statuses, (QStringList{"Erasing Flash", "Loading bars.png",
                                     "Error loading bars.png: the generator stopped answering at byte 1024 of "
                                     "6220800"}));
    EXPECT_TRUE(wizard.startButton->isEnabled());
    expectBarShowsTheStop();
    EXPECT_TRUE(wizard.uploadPage->isComplete());
    EXPECT_NE(wizard.korvoIo, nullptr);
    EXPECT_TRUE(wizard.lastRunFailed);
    EXPECT_EQ(wizard.finishText, "The pattern upload failed: pattern position 0 of your Korvo generator now holds "
                                 "an incomplete picture.  Run the wizard again to replace it.");
    EXPECT_EQ(sim->log().find("preview"), std::string::npos) << sim->log();
}

TEST_F(PatternPage, FailedPreviewUploadKeepsStartDisabled)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The generator goes away once the picture is in.
    QObject::connect(status, &MagicLabel::ltextChanged, [this](const QString &s) {
        if (s == QStringLiteral("Loading LCD Preview."))
            sim->stop();
    });
    ModalDialogs dialogs;

    clickStart();

    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    // The line went with the generator: the cause is the adapter's, and the
    // picture is in.
    ASSERT_EQ(statuses.size(), 5) << statuses.join('|').toStdString();
    EXPECT_EQ(statuses.mid(0, 4), (QStringList{"Erasing Flash", "Loading bars.png", "bars.png Loaded Successfully",
                                               "Loading LCD Preview."}));
    EXPECT_EQ(statuses[4], "Error loading LCD Preview: " + QString::fromStdString(sim->path()) +
                               ": the USB serial adapter was unplugged while uploading the LCD preview");
    EXPECT_FALSE(wizard.startButton->isEnabled());
    expectBarShowsTheStop();
    EXPECT_TRUE(wizard.uploadPage->isComplete());
    EXPECT_TRUE(wizard.lastRunFailed);
    EXPECT_TRUE(wizard.finishText.startsWith("The picture bars.png is installed at pattern position 0, but its LCD "
                                             "preview could not be sent"))
        << wizard.finishText.toStdString();
}

// The position erase waits for the generator's answer, here for 5 s: the
// window's timers fire and it repaints all the while, Start stays disabled,
// and a second start does nothing. A stop request then ends the run at the
// first picture block.
TEST_F(PatternPage, WindowStaysLiveDuringAFiveSecondErase)
{
    ASSERT_NO_FATAL_FAILURE(start({"--erase-ms", "5000"}));
    wizard.setStartId(3);
    wizard.show();
    ASSERT_EQ(wizard.currentPage(), wizard.uploadPage);

    // From the erase's status to the upload's.
    LiveWatch live(wizard.uploadPage, status, QStringLiteral("Erasing Flash"));
    bool startUsable = false;
    live.onTick = [&] {
        startUsable = startUsable || wizard.startButton->isEnabled();
        if (live.ticks == 5)
            wizard.on_loadBitmap_clicked(); // a second run must not start
    };
    // Stop the run once the upload has begun.
    QObject::connect(status, &MagicLabel::ltextChanged, [&](const QString &s) {
        if (s.startsWith(QStringLiteral("Loading ")))
            wizard.progress->requestStop();
    });
    ModalDialogs dialogs;

    clickStart();

    EXPECT_TRUE(live.ended);
    EXPECT_GE(live.ticks, 10);        // about 50 on an idle machine
    EXPECT_LT(live.longestGap, 2500); // every 100 ms on an idle machine; a blocked window: the whole 5 s
    EXPECT_GE(live.paints, 5);
    EXPECT_FALSE(startUsable);
    // Stopped at the first picture block: no message box, Start usable again.
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    EXPECT_EQ(status->text(), QStringLiteral("Stopped: pattern position 0 now holds an incomplete picture"));
    EXPECT_TRUE(wizard.startButton->isEnabled());
    const std::string log = sim->log();
    EXPECT_EQ(log.find("erasing pattern position"), log.rfind("erasing pattern position")) << log;
    EXPECT_TRUE(transfers().empty()) << transfers();
}

// A picture that did not decode never reaches the generator: nothing is
// erased, and the message says why.
TEST_F(PatternPage, NullPictureIsRefusedBeforeAnythingIsErased)
{
    ASSERT_NO_FATAL_FAILURE(start());
    wizard.picture = QPixmap();
    ModalDialogs dialogs;

    clickStart();

    // Nothing was sent: Back leads to another file.
    const QString after = ".\nThe generator is unchanged.\nClick \"Back\" to choose another file.";
    EXPECT_EQ(dialogs.messages, QStringList{"Couldn't load bars.png: the picture could not be decoded" + after});
    EXPECT_EQ(dialogs.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
    EXPECT_EQ(status->text(), "Error loading bars.png: the picture could not be decoded.\nClick \"Back\" to choose "
                              "another file.");
    EXPECT_FALSE(wizard.filePage->isCommitPage());
    EXPECT_TRUE(wizard.startButton->isEnabled());
    EXPECT_FALSE(wizard.uploadPage->isComplete());
    EXPECT_TRUE(values.isEmpty());
    EXPECT_TRUE(wizard.korvoIo->probe(1));
    EXPECT_EQ(sim->log().find("erasing"), std::string::npos) << sim->log();
    EXPECT_TRUE(transfers().empty()) << transfers();
}

// An accidental Start must not overwrite a stored pattern: no position is
// chosen for the user, the page says what to do, and Start (and Enter, and
// Space on Start) does nothing until a position is chosen; chosen from the
// keyboard, that position is the one replaced.
TEST_F(PatternPage, NoPatternPositionIsPreselected)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(showPage());
    EXPECT_EQ(wizard.slotGroup->checkedId(), -1);
    for (QAbstractButton *button : wizard.slotGroup->buttons())
        EXPECT_FALSE(button->isChecked()) << wizard.slotGroup->id(button);
    EXPECT_EQ(status->text(), QStringLiteral("Choose a position, then press Start"));
    EXPECT_FALSE(wizard.startButton->isEnabled());

    // Nothing starts a run yet.
    ModalDialogs dialogs;
    QTest::keyClick(wizard.focusWidget() ? wizard.focusWidget() : &wizard, Qt::Key_Return);
    QTest::keyClick(wizard.startButton, Qt::Key_Space);
    wizard.startButton->click();
    wizard.on_loadBitmap_clicked();
    EXPECT_FALSE(wizard.deviceBusy());
    EXPECT_TRUE(statuses.isEmpty()) << statuses.join('|').toStdString();
    EXPECT_EQ(wizard.currentId(), 3);
    EXPECT_EQ(sim->log().find("erasing"), std::string::npos) << sim->log();

    // Space on a position chooses it; then Start replaces that one.
    QTest::keyClick(wizard.slotGroup->button(2), Qt::Key_Space);
    ASSERT_EQ(wizard.slotGroup->checkedId(), 2);
    EXPECT_EQ(status->text(), QStringLiteral("Choose a position, then press Start"));
    ASSERT_TRUE(wizard.startButton->isEnabled());
    clickStart();
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    EXPECT_EQ(status->text(), QStringLiteral("KORVO Pattern has been installed."));
    ASSERT_TRUE(sim->waitForLog("preview received", 2000)) << sim->log();
    EXPECT_NE(sim->log().find("erasing pattern position 02"), std::string::npos) << sim->log();
    EXPECT_EQ(dump.read("pattern-02.rgb").size(), 6220800u);
    // Once installed, another choice does not make Start usable again.
    wizard.slotGroup->button(5)->click();
    EXPECT_FALSE(wizard.startButton->isEnabled());
}

// A real upload of ten minutes shows an estimate beside the phase
// ("Elapsed 0:04, about 9:58 left" beside "Uploading picture"), more than
// the default window's page has for both on one line: the clock then lies
// under the phase. The window keeps its width, every text is whole and the
// positions, the bar and the status line stay where they were, whether the
// estimate is there or not, during the run and after it.
TEST_F(PatternPage, LongClockEstimateKeepsTheWindowWidthAndThePositions)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(showPage());
    const QString estimate = QStringLiteral("Elapsed 0:04, about 9:58 left");
    const int width = wizard.width();
    auto places = [this] {
        QList<QPoint> at;
        for (QAbstractButton *button : wizard.slotGroup->buttons())
            at << button->mapTo(wizard.uploadPage, QPoint(0, 0));
        at << wizard.runBar->mapTo(wizard.uploadPage, QPoint(0, 0))
           << wizard.startButton->mapTo(wizard.uploadPage, QPoint(0, 0))
           << status->mapTo(wizard.uploadPage, QPoint(0, 0));
        return at;
    };
    const QList<QPoint> before = places();
    QStringList moved;
    auto look = [&](const QString &state) {
        if (wizard.width() != width)
            moved << state + QString(": the window is %1 wide, was %2").arg(wizard.width()).arg(width);
        if (places() != before)
            moved << state + QString(": the positions moved (window %1x%2)").arg(wizard.width()).arg(wizard.height());
        const std::string clipped = textfit::describe(textfit::clippedTexts(&wizard));
        if (!clipped.empty())
            moved << state + ": " + QString::fromStdString(clipped);
    };

    // Each phase of an upload with the estimate beside it, as a slow line
    // shows them.
    wizard.runClock->start();
    for (RunPhase phase : {RunPhase::CheckGenerator, RunPhase::ErasePattern, RunPhase::UploadPicture,
                           RunPhase::UploadPreview}) {
        wizard.showPhase(phase);
        wizard.runClock->setText(estimate);
        settle();
        look(wizard.phaseLabel->text() + " / " + estimate);
    }
    wizard.runClock->stop();
    wizard.phaseLabel->clear();
    settle();
    look("between runs");

    // A run against the generator, the estimate shown at each of its
    // statuses.
    QObject::connect(status, &MagicLabel::ltextChanged, [&](const QString &s) {
        if (wizard.deviceBusy())
            wizard.runClock->setText(estimate);
        QTimer::singleShot(0, status, [&, s] { look(s); });
    });
    ModalDialogs dialogs;
    clickStart();
    settle();
    EXPECT_EQ(status->text(), QStringLiteral("KORVO Pattern has been installed."));
    look("after the run");
    EXPECT_EQ(moved, QStringList());
}

struct ScrollCase {
    const char *name;
    std::vector<std::string> simArgs;
    const char *finalStatus;
};

void PrintTo(const ScrollCase &c, std::ostream *os)
{
    *os << c.name;
}

class PatternPageScrolling : public PatternPage, public ::testing::WithParamInterface<ScrollCase> {
protected:
    // Where each position's button is, in the page's coordinates.
    QList<QPoint> buttonPlaces() const
    {
        QList<QPoint> places;
        for (QAbstractButton *button : wizard.slotGroup->buttons())
            places << button->mapTo(wizard.uploadPage, QPoint(0, 0));
        return places;
    }
};

// A window that shows every position has no scroll bar beside them, before,
// during or after a run, whatever the run says; and where the positions do
// scroll, the bar's coming does not move them.
TEST_P(PatternPageScrolling, NoScrollbarWhenNothingScrolls)
{
    ASSERT_NO_FATAL_FAILURE(start(GetParam().simArgs));
    ASSERT_NO_FATAL_FAILURE(showPage());
    auto *area = wizard.uploadPage->findChild<ButtonFlowArea *>("positions");
    ASSERT_NE(area, nullptr);
    QScrollBar *scroll = area->verticalScrollBar();
    // Tall enough for all the positions and for the status the run ends
    // with (a failure's is three lines), as on a screen with room the window
    // grows for them: the test's screen has none.
    QLabel last(QString::fromUtf8(GetParam().finalStatus));
    last.setWordWrap(true);
    const int statusLack = std::max(0, last.heightForWidth(status->width()) - status->height());
    wizard.resize(wizard.width(),
                  wizard.height() + std::max(0, area->sizeHint().height() - area->height()) + statusLack);
    settle();
    ASSERT_FALSE(scroll->isVisible()) << "the positions scroll by " << scroll->maximum();
    const QList<QPoint> places = buttonPlaces();

    // At every status the run shows, and once it has ended.
    QStringList scrolled;
    QObject::connect(status, &MagicLabel::ltextChanged, [&](const QString &s) {
        QTimer::singleShot(0, status, [&, s] {
            if (scroll->isVisible())
                scrolled << s + QString(": by %1").arg(scroll->maximum());
            if (buttonPlaces() != places)
                scrolled << s + QString(": the positions moved (window %1x%2)").arg(wizard.width()).arg(wizard.height());
        });
    });
    ModalDialogs dialogs;
    clickStart();
    settle();
    EXPECT_EQ(status->text(), QString::fromUtf8(GetParam().finalStatus));
    EXPECT_EQ(scrolled, QStringList());
    EXPECT_FALSE(scroll->isVisible()) << "the positions scroll by " << scroll->maximum();
    EXPECT_EQ(buttonPlaces(), places);

    // Lower, the positions scroll, and stay where they were.
    wizard.resize(wizard.width(), wizard.height() - area->height() / 2);
    settle();
    ASSERT_TRUE(scroll->isVisible());
    EXPECT_GT(scroll->maximum(), 0);
    EXPECT_EQ(buttonPlaces(), places);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PatternPageScrolling,
    ::testing::Values(ScrollCase{"Installed", {}, "KORVO Pattern has been installed."},
                      ScrollCase{"FailedUpload", {"--fault", "stop-at-block=3"},
                                 "Error loading bars.png: the generator stopped answering at byte 1024 of 6220800"}),
    [](const ::testing::TestParamInfo<ScrollCase> &info) { return std::string(info.param.name); });
