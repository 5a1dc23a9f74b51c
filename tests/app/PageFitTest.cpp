// Every page of the wizard on a small screen, as the program sets up its
// scaling: the work area of a 1366 x 768 screen, or of a 1920 x 1080 screen
// at 150 % (the process runs with QT_SCALE_FACTOR=1.5), each with a taskbar,
// given in the screen's pixels by KORVO_WORK_AREA. With its Details open or
// closed and long texts in its status line, a page lets the window be made
// small enough for the work area and its frame; at that size Back, Next,
// Commit, Finish, Cancel and Start lie whole inside the window, and the page
// and its texts get all the room they need; also under a style that draws
// progress bars in wide chunks, as Wine's Windows theme does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "TestFont.h"
#include "TextFit.h"

#include "DetailsPane.h"
#include "FileSelectPage.h"
#include "FitWidgets.h"
#include "Korvo.h"
#include "QsPage.h"
#include "RunClock.h"

// Resources are registered from the global namespace.
static void initArtworkResource()
{
    Q_INIT_RESOURCE(artwork);
}

namespace {

// A desktop window's title bar and borders, in device-independent pixels.
const QSize windowFrame(16, 40);

// The work area in device-independent pixels.
QSize workArea(const QWidget &window)
{
    const QList<QByteArray> size = qgetenv("KORVO_WORK_AREA").split('x');
    if (size.size() != 2)
        return QSize();
    const qreal ratio = window.devicePixelRatioF();
    return QSize(int(size[0].toInt() / ratio), int(size[1].toInt() / ratio));
}

// The scale the window is drawn at: QT_SCALE_FACTOR, times the screen's dots
// per inch over 96 where QT_FONT_DPI gives them (as Windows gives 144 at
// 150 %).
double expectedScale()
{
    const double dpi = qEnvironmentVariable("QT_FONT_DPI", "96").toDouble();
    return qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble() * dpi / 96.0;
}

std::string show(const QRect &r)
{
    return QString("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()).toStdString();
}

// The longest texts the pages' status lines show.
const QString stoppedUpdate = "Firmware update stopped: the generator was told to restart into its bootloader, its "
                              "old firmware still in place";
const QString refusedFirmware = "firmware.hex: line 8196: data at 0x08020000 is outside the 128 KiB flash of this "
                                "generator (STM32F10x medium-density, product id 0x0410).\nThe generator is unchanged."
                                "\nClick \"Back\" to choose another file.";
// A firmware failure's three lines, the longest state sentence among them;
// the pattern page's status line, which names the cause.
const QString eraseCutOff = "Couldn't erase flash: COM3: the USB serial adapter was unplugged while erasing the flash.\n"
                            "The line to the generator went in the middle of an erase command: its bootloader may be "
                            "left waiting for bytes no run can send, and its flash may be partly erased. Switch the "
                            "generator off and on, then run Verify; if it then does not answer, its flash no longer "
                            "holds a firmware that starts.";
const QString patternFailure = "Error loading calibration-chart-final.png: COM3: the USB serial adapter was unplugged "
                               "while uploading the picture";
const QString stoppingErase = "Stopping: waiting for the erase of sector 12 to end. An erase cannot be interrupted; it "
                              "may take up to 4 seconds more.";
const QString pictureTooLarge = "/home/technician/Pictures/test patterns/calibration-chart-final.png cannot be used: "
                                "the picture is 12000 x 9000 pixels, more than the wizard reads (100 megapixels)";

struct PageCase {
    const char *name;
    int id;
    int kind; // page 3 for a firmware file (1) or a picture (2)
    bool details;
    bool wideChunks = false;
};

void PrintTo(const PageCase &c, std::ostream *os)
{
    *os << c.name << (c.details ? " with Details" : "") << (c.wideChunks ? " with wide bar chunks" : "");
}

// The application's style, but for its progress bars' chunks: as wide as
// Wine's Windows theme makes them, which makes a QProgressBar ask for about
// 370 pixels.
class WideChunkStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override
    {
        return metric == PM_ProgressBarChunkWidth ? 49 : QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// Puts the style in place for the application while it lives.
class AppStyle {
public:
    explicit AppStyle(bool wideChunks)
        : name_(QApplication::style()->objectName())
        , changed_(wideChunks)
    {
        if (changed_)
            QApplication::setStyle(new WideChunkStyle(name_));
    }
    ~AppStyle()
    {
        if (changed_)
            QApplication::setStyle(name_);
    }
    AppStyle(const AppStyle &) = delete;
    AppStyle &operator=(const AppStyle &) = delete;

private:
    QString name_;
    bool changed_;
};

class PageFit : public ::testing::TestWithParam<PageCase> {
protected:
    static void SetUpTestSuite() { initArtworkResource(); }
    void SetUp() override
    {
        // The serial page lists the ports as it is made: let it see no device.
        qputenv("KORVO_SYSFS_ROOT", sysfs.path().toLocal8Bit());
        qunsetenv("KORVO_VIRTUAL_PORTS");
    }
    void TearDown() override { qunsetenv("KORVO_SYSFS_ROOT"); }

    // Lets the wizard lay out, wrap its texts and set its minimum size again.
    static void settle()
    {
        for (int i = 0; i < 4; ++i)
            QTest::qWait(5);
    }

    QTemporaryDir sysfs;
};

} // namespace

TEST_P(PageFit, FitsTheWorkAreaAtTheWindowsMinimumSize)
{
    const PageCase &c = GetParam();
    const AppStyle style(c.wideChunks);
    Korvo wizard;
    wizard.createPages();
    wizard.setUploadPageFor(c.kind);
    wizard.show();
    const QSize area = workArea(wizard);
    ASSERT_TRUE(area.isValid()) << "KORVO_WORK_AREA is not WIDTHxHEIGHT";
    // Drawn at the scale asked for.
    ASSERT_DOUBLE_EQ(wizard.devicePixelRatioF(), expectedScale());
    wizard.setStartId(c.id);
    wizard.restart();
    ASSERT_EQ(wizard.currentId(), c.id);
    QWizardPage *page = wizard.currentPage();

    // A 4:3 picture's preview on the file page; the longest texts in the
    // status lines.
    QPixmap preview(320, 240);
    preview.fill(Qt::darkCyan);
    wizard.filePage->previewLabel->setPixmap(preview);
    wizard.setField("dataFileStatus", pictureTooLarge);
    if (c.id == 3)
        wizard.setField("bmStatus1", c.kind == 1 ? eraseCutOff : patternFailure);
    if (c.details) {
        auto *details = page->findChild<DetailsPane *>();
        ASSERT_NE(details, nullptr);
        details->setExpanded(true);
    }
    settle();

    // As small as the window can be made.
    wizard.resize(1, 1);
    settle();
    const QSize smallest = wizard.size();
    EXPECT_LE(smallest.width() + windowFrame.width(), area.width()) << show(wizard.rect());
    EXPECT_LE(smallest.height() + windowFrame.height(), area.height()) << show(wizard.rect());

    const QRect window = wizard.rect();
    QList<QAbstractButton *> buttons;
    for (QWizard::WizardButton which :
         {QWizard::BackButton, QWizard::NextButton, QWizard::CommitButton, QWizard::FinishButton,
          QWizard::CancelButton}) {
        if (wizard.button(which)->isVisible())
            buttons << wizard.button(which);
    }
    EXPECT_GE(buttons.size(), 2);
    if (c.id == 3) {
        ASSERT_NE(wizard.startButton, nullptr);
        EXPECT_TRUE(wizard.startButton->isVisible());
        buttons << wizard.startButton;
    }
    for (QAbstractButton *button : buttons) {
        const QRect where(button->mapTo(&wizard, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.contains(where)) << button->text().toStdString() << " at " << show(where) << " in " << show(window);
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
    }

    // The page gets the room it needs: no control is squeezed, and every
    // text is as tall as its lines at its width.
    EXPECT_GE(page->width(), page->minimumSizeHint().width());
    EXPECT_GE(page->height(), page->minimumSizeHint().height());
    for (QCheckBox *box : page->findChildren<QCheckBox *>())
        EXPECT_GE(box->width(), box->sizeHint().width()) << box->text().toStdString();
    for (QProgressBar *bar : page->findChildren<QProgressBar *>())
        EXPECT_GE(bar->width(), bar->minimumSizeHint().width());
    for (QLabel *label : page->findChildren<QLabel *>()) {
        if (label->isVisible() && label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
    }

    // The preview is drawn whole, its aspect ratio kept.
    if (c.id == 2) {
        auto *label = qobject_cast<PictureLabel *>(wizard.filePage->previewLabel);
        ASSERT_NE(label, nullptr);
        const QRect drawn = label->pictureRect();
        ASSERT_FALSE(drawn.isEmpty());
        EXPECT_NEAR(double(drawn.width()) / drawn.height(), 4.0 / 3.0, 0.02) << show(drawn);
        EXPECT_TRUE(label->contentsRect().contains(drawn)) << show(drawn);
    }
}

// The window can be made wider and taller than it opens, on every page: the
// page takes all of the room, and the banner runs across the whole width.
// Maximised, it fills the work area (a window manager keeps a window
// within its maximum size).
TEST_P(PageFit, WindowGrowsInBothDirectionsOnEveryPageAndMaximises)
{
    const PageCase &c = GetParam();
    const AppStyle style(c.wideChunks);
    Korvo wizard;
    wizard.createPages();
    wizard.setUploadPageFor(c.kind);
    wizard.show();
    wizard.setStartId(c.id);
    wizard.restart();
    ASSERT_EQ(wizard.currentId(), c.id);
    QWizardPage *page = wizard.currentPage();
    if (c.details) {
        auto *details = page->findChild<DetailsPane *>();
        ASSERT_NE(details, nullptr);
        details->setExpanded(true);
    }
    settle();

    // The middle of the header, where the title and the logo leave the
    // banner to be seen: at any width, the middle of the banner.
    auto middleOfTheHeader = [&wizard] {
        const QImage shown = wizard.grab().toImage();
        return shown.pixelColor(shown.width() / 2, shown.height() * 50 / wizard.height());
    };
    const QColor middle = middleOfTheHeader();
    // Scaled, the banner's pixels may differ by a shade; another stripe
    // differs by far more.
    auto near = [](QColor a, QColor b) {
        return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                         std::abs(a.blue() - b.blue())}) <= 6;
    };

    const QSize opened = wizard.size();
    const QSize pageOpened = page->size();
    const QSize larger = opened + QSize(300, 200);
    wizard.resize(larger);
    settle();
    EXPECT_EQ(wizard.size(), larger);
    EXPECT_EQ(page->size(), pageOpened + QSize(300, 200));
    EXPECT_PRED2(near, middleOfTheHeader(), middle);

    // No limit a window manager would keep it within when maximising.
    const QRect area = wizard.screen()->availableGeometry();
    EXPECT_EQ(wizard.maximumWidth(), QWIDGETSIZE_MAX);
    EXPECT_GE(wizard.maximumHeight(), area.height());
    // (The offscreen platform's one screen is 800 x 600 pixels: scaled to
    // 150 %, it is smaller than the window can be, which no real screen of
    // this test is.)
    const QSize frame = wizard.frameGeometry().size() - wizard.size();
    if (area.width() < wizard.minimumWidth() + frame.width() || area.height() < wizard.minimumHeight() + frame.height())
        return;
    wizard.showMaximized();
    settle();
    ASSERT_TRUE(wizard.isMaximized());
    EXPECT_EQ(wizard.frameGeometry().size(), area.size()) << show(wizard.frameGeometry()) << " in " << show(area);
    EXPECT_EQ(page->width() - pageOpened.width(), wizard.width() - opened.width());
    EXPECT_PRED2(near, middleOfTheHeader(), middle);
}

// Every label, check box and button of the window shows its text whole, on
// every page, at the size the window opens and at the smallest it can be
// made: idle, and with each text a Verify or a run puts on the page while it
// goes on (the check of the port, every phase named beside the bar, the run's
// clock, a stop asked for) and once it has ended (done, failed).
TEST_P(PageFit, NoTextIsClipped)
{
    const PageCase &c = GetParam();
    const AppStyle style(c.wideChunks);
    Korvo wizard;
    wizard.createPages();
    wizard.setUploadPageFor(c.kind);
    wizard.show();
    wizard.setStartId(c.id);
    wizard.restart();
    ASSERT_EQ(wizard.currentId(), c.id);
    QWizardPage *page = wizard.currentPage();
    if (c.details) {
        auto *details = page->findChild<DetailsPane *>();
        ASSERT_NE(details, nullptr);
        details->setExpanded(true);
    }
    settle();

    auto expectWhole = [&](const std::string &state) {
        settle();
        EXPECT_EQ(textfit::describe(textfit::clippedTexts(&wizard)), "") << state << ", as the window is";
        const QSize before = wizard.size();
        wizard.resize(1, 1);
        settle();
        EXPECT_EQ(textfit::describe(textfit::clippedTexts(&wizard)), "")
            << state << ", at the smallest size " << show(wizard.rect());
        wizard.resize(before);
    };
    expectWhole("idle");

    switch (c.id) {
    case 1: {
        auto *busy = page->findChild<QProgressBar *>(QStringLiteral("verifyBusy"));
        ASSERT_NE(busy, nullptr);
        const int idleWidth = wizard.minimumWidth();
        busy->setVisible(true);
        wizard.setField("verifySerial", "Checking USB Serial Port (COM12) for the Korvo, then for its bootloader; "
                                        "this can take up to 15 seconds.");
        expectWhole("verifying");
        // The moving bar takes the room its row has: the window does not
        // become wider while Verify runs.
        EXPECT_EQ(wizard.minimumWidth(), idleWidth);
        busy->setVisible(false);
        wizard.setField("verifySerial", "Serial connection to KORVO Ok");
        expectWhole("verified");
        wizard.setField("verifySerial", "USB Serial Port (COM12) was removed; choose the port again and click "
                                        "\"Verify Serial Port\".");
        expectWhole("port removed");
        break;
    }
    case 2: {
        QPixmap preview(320, 240);
        preview.fill(Qt::darkCyan);
        wizard.filePage->previewLabel->setPixmap(preview);
        wizard.setField("dataFileCaption", "12000 x 9000, scaled to 1920 x 1080");
        wizard.setField("dataFileStatus", pictureTooLarge);
        expectWhole("a picture refused");
        break;
    }
    case 3: {
        ASSERT_NE(wizard.runClock, nullptr);
        ASSERT_NE(wizard.phaseLabel, nullptr);
        const std::vector<std::pair<RunPhase, const char *>> phases =
            c.kind == 1 ? std::vector<std::pair<RunPhase, const char *>>{{RunPhase::CheckGenerator, "checking"},
                                                                         {RunPhase::EnterBootloader, "to bootloader"},
                                                                         {RunPhase::OpenBootloader, "opening it"},
                                                                         {RunPhase::EraseFlash, "erasing"},
                                                                         {RunPhase::WriteFlash, "writing"},
                                                                         {RunPhase::VerifyFlash, "reading back"},
                                                                         {RunPhase::StartFirmware, "starting"}}
                        : std::vector<std::pair<RunPhase, const char *>>{{RunPhase::CheckGenerator, "checking"},
                                                                         {RunPhase::ErasePattern, "erasing"},
                                                                         {RunPhase::UploadPicture, "uploading"},
                                                                         {RunPhase::UploadPreview, "preview"}};
        // The window as it opens does not become wider during a run: where
        // the phase and the clock do not fit side by side, the clock has a
        // line of its own.
        const int openedWidth = wizard.width();
        wizard.runClock->start();
        for (const auto &[phase, name] : phases) {
            wizard.showPhase(phase);
            wizard.showProgress(50.0);
            // The clock's longest text: a pattern upload takes about ten
            // minutes at 115200 baud.
            wizard.runClock->setText("Elapsed 12:38, about 10:47 left");
            settle();
            EXPECT_EQ(wizard.width(), openedWidth) << "running: " << name;
            expectWhole(std::string("running: ") + name);
        }
        wizard.phaseLabel->setText("Stopping");
        wizard.setField("bmStatus1", c.kind == 1 ? stoppingErase : QString("Stopping: waiting for the answer to "
                                                                           "the block being sent."));
        expectWhole("stopping");
        wizard.runClock->stop();
        wizard.phaseLabel->clear();
        wizard.setField("bmStatus1", c.kind == 1 ? stoppedUpdate + "\n" + refusedFirmware
                                                 : QString("Pattern upload failed: the generator did not answer "
                                                           "picture block 2000 of 6075"));
        expectWhole("failed");
        wizard.showProgress(100.0);
        wizard.setField("bmStatus1", c.kind == 1 ? QString("firmware.hex Loaded Successfully")
                                                 : QString("calibration-chart-final.png has been installed at "
                                                           "position 7"));
        expectWhole("done");
        break;
    }
    case 4:
        wizard.finishLabel->setText("The upload failed: pattern position 7 now holds an incomplete picture. Run "
                                    "the wizard again to replace it.");
        expectWhole("after a failure");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageFit,
    ::testing::Values(PageCase{"Welcome", 0, 1, false}, PageCase{"SerialPort", 1, 1, false},
                      PageCase{"SerialPortDetails", 1, 1, true},
                      PageCase{"SerialPortWideChunks", 1, 1, false, true}, PageCase{"SelectFile", 2, 2, false},
                      PageCase{"Firmware", 3, 1, false}, PageCase{"FirmwareDetails", 3, 1, true},
                      PageCase{"Pattern", 3, 2, false}, PageCase{"PatternDetails", 3, 2, true},
                      PageCase{"Finish", 4, 2, false}, PageCase{"FirmwareWideChunks", 3, 1, false, true},
                      PageCase{"FirmwareDetailsWideChunks", 3, 1, true, true},
                      PageCase{"PatternWideChunks", 3, 2, false, true}),
    [](const ::testing::TestParamInfo<PageCase> &info) { return std::string(info.param.name); });

int main(int argc, char **argv)
{
    return runWithTestFont(argc, argv, "PageFitTest");
}
