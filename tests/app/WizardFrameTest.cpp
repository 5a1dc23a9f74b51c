#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMetaMethod>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include "QtPrinters.h"

#include "FileSelectPage.h"
#include "Korvo.h"
#include "Progress.h"
#include "QsPage.h"

#ifdef KORVO_HAVE_ARTWORK
// Resources are registered from the global namespace.
static void initArtworkResource()
{
    Q_INIT_RESOURCE(artwork);
}
#endif

namespace {

void registerArtwork()
{
#ifdef KORVO_HAVE_ARTWORK
    // A static local is initialised once, however many tests call this. The comma gives the void
    // call a value to store.
    static const bool once = (initArtworkResource(), true);
    (void)once;
#endif
}

// A wizard with the page table of the real one and plain pages.
class PlainSetup : public QQSetup {
public:
    PlainSetup()
        : QQSetup("Setup", QPixmap(), QPixmap(), QPixmap(), nullptr)
    {
    }
    // Id 3 stays free, so a test can add a page between 2 and 4 later. The tests call this
    // themselves after construction.
    void createPages() override
    {
        addSetupPage(new QsPage("Welcome"), 0);
        addSetupPage(new QsPage("Select Serial Port"), 1);
        addSetupPage(new QsPage("Select File"), 2);
        addSetupPage(new QsPage("Finish"), 4);
    }
};

// WCAG's relative luminance and contrast ratio.
double luminance(QColor c)
{
    // Turns a channel from 0 to 1 into linear light: 0.5 becomes about 0.21. The weights below add
    // up to 1, so white gives 1 and black 0.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b)
{
    // The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
    // give 1, black and white 1.05 / 0.05 = 21.
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A pixel of the watermark as drawn over the strip's white background.
QColor overWhite(QColor c)
{
    const double a = c.alphaF();
    // What the pixel does not cover lets white through: black with alpha 0.5 gives 0.5 in each
    // channel, and alpha 0 gives plain white.
    return QColor::fromRgbF(c.redF() * a + 1 - a, c.greenF() * a + 1 - a, c.blueF() * a + 1 - a);
}

QStringList sideList(const QQSetup &wizard)
{
    QStringList texts;
    for (int i = 0; i < wizard.sideLayout->count(); ++i) {
        // An entry that is not a check box becomes "?", so it shows up in the comparison and is
        // not passed over.
        auto *box = qobject_cast<QCheckBox *>(wizard.sideLayout->itemAt(i)->widget());
        texts << (box ? box->text() : QString("?"));
    }
    return texts;
}

} // namespace

TEST(SideList, StepBoxesInPageIdOrder)
{
    PlainSetup wizard;
    wizard.createPages();
    // The Finish page's id 4 lies past the three boxes listed before it: appended.
    EXPECT_EQ(sideList(wizard), QStringList({"Welcome", "Select Serial Port", "Select File", "Finish"}));

    // Here the id is a position within the list: four boxes are there, so 3 puts Firmware before
    // Finish.
    wizard.addSetupPage(new QsPage("Firmware"), 3);
    EXPECT_EQ(sideList(wizard),
              QStringList({"Welcome", "Select Serial Port", "Select File", "Firmware", "Finish"}));
    EXPECT_EQ(wizard.pageIds(), QList<int>({0, 1, 2, 3, 4}));
}

TEST(SideList, IdFarPastTheEndAppends)
{
    PlainSetup wizard;
    // With the list still empty, id 4 lands at position 0; Welcome with id 0 then goes in front of
    // it.
    wizard.addSetupPage(new QsPage("Finish"), 4);
    wizard.addSetupPage(new QsPage("Welcome"), 0);
    EXPECT_EQ(sideList(wizard), QStringList({"Welcome", "Finish"}));
}

TEST(Korvo, FrameAfterConstruction)
{
    // Comes before the wizard, whose pictures are checked right after construction.
    registerArtwork();
    Korvo wizard;
    EXPECT_EQ(wizard.windowTitle(), QString("Korvo Updater"));
    EXPECT_EQ(wizard.wizardStyle(), QWizard::ModernStyle);
    EXPECT_FALSE(wizard.testOption(QWizard::NoCancelButton));
    EXPECT_EQ(wizard.sideWidget()->layout(), wizard.sideLayout);

    // Before createPages there is no connection, port list or upload page; only the progress
    // object exists, and it points back to its wizard.
    EXPECT_EQ(wizard.serialIo, nullptr);
    EXPECT_TRUE(wizard.ports.empty());
    EXPECT_EQ(wizard.korvoIo, nullptr);
    EXPECT_EQ(wizard.uploadPage, nullptr);
    EXPECT_EQ(wizard.startButton, nullptr);
    EXPECT_TRUE(wizard.picture.isNull());
    ASSERT_NE(wizard.progress, nullptr);
    EXPECT_EQ(wizard.progress->wizard, &wizard);

#ifdef KORVO_HAVE_ARTWORK
    EXPECT_EQ(wizard.pixmap(QWizard::BannerPixmap).size(), QSize(600, 100));
    EXPECT_EQ(wizard.pixmap(QWizard::WatermarkPixmap).size(), QSize(168, 475));
    EXPECT_EQ(wizard.pixmap(QWizard::LogoPixmap).size(), QSize(256, 100));
    // Each also drawn at twice its size, for screens scaled above 100 %.
    for (const char *name : {"banner", "watermark", "Korvo-Updater-logo"}) {
        const QImage plain(QString(":/Artwork/%1.png").arg(name));
        const QImage sharp(QString(":/Artwork/%1@2x.png").arg(name));
        // QImage sizes count pixels, whatever the scale: the 600 by 100 banner needs a 1200 by 200
        // twin.
        EXPECT_EQ(sharp.size(), plain.size() * 2) << name;
    }
#endif
}

// A banner drawn for a scaled screen (here at twice its size) is shown at
// its own size: the window is as wide as with the plain drawing, and the
// header shows it.
TEST(Korvo, BannerAtTwiceItsSizeKeepsTheWindowsWidth)
{
    struct BannerSetup : QQSetup {
        explicit BannerSetup(const QPixmap &banner)
            : QQSetup("Setup", banner, QPixmap(), QPixmap(), nullptr)
        {
        }
        void createPages() override { addSetupPage(new QsPage("Welcome"), 0); }
    };
    QPixmap banner(1200, 200);
    banner.fill(Qt::red);
    // At ratio 2 the 1200 by 200 pixels stand for 600 by 100 units, the size the window has to
    // follow.
    banner.setDevicePixelRatio(2);
    BannerSetup wizard(banner);
    wizard.createPages();
    wizard.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(wizard.width(), 600);
    const QImage shown = wizard.grab().toImage();
    // The middle of a header 600 wide and 100 high.
    EXPECT_EQ(shown.pixelColor(300, 50), QColor(Qt::red));
}

TEST(Korvo, SlotsInTheirOrderAndNothingElse)
{
    const QMetaObject *mo = &Korvo::staticMetaObject;
    const QList<QByteArray> expected = {"on_fileSelectButton_clicked()", "on_VerifySerialPort_clicked()",
                                        "on_RescanSerialPorts_clicked()", "on_loadBitmap_clicked()",
                                        "on_loadFirmware_clicked()"};
    // methodCount includes inherited methods and methodOffset is where the class's own begin, so
    // the difference is what Korvo itself adds. The assertion also keeps the indexes below in
    // range.
    ASSERT_EQ(mo->methodCount() - mo->methodOffset(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QMetaMethod m = mo->method(mo->methodOffset() + i);
        EXPECT_EQ(m.methodSignature(), expected[i]);
        EXPECT_EQ(m.methodType(), QMetaMethod::Slot);
        EXPECT_EQ(m.access(), QMetaMethod::Public);
    }
    // Equal numbers mean that Korvo declares no property of its own, and likewise that QQSetup
    // adds no signal or slot to QWizard's.
    EXPECT_EQ(mo->propertyCount(), mo->propertyOffset());
    EXPECT_EQ(QQSetup::staticMetaObject.methodCount(), QWizard::staticMetaObject.methodCount());
}

TEST(Korvo, WelcomeAndFinishPages)
{
    Korvo wizard;
    wizard.createPages();
    ASSERT_NE(wizard.page(0), nullptr);
    ASSERT_NE(wizard.page(4), nullptr);
    EXPECT_EQ(wizard.page(0)->title(), QString("Welcome"));
    EXPECT_EQ(wizard.page(4)->title(), QString("Finish"));
    auto *welcome = wizard.page(0)->findChild<QLabel *>();
    ASSERT_NE(welcome, nullptr);
    EXPECT_TRUE(welcome->wordWrap());
    EXPECT_TRUE(welcome->text().startsWith("Welcome to the Korvo updater utility.  This program"));
    EXPECT_TRUE(welcome->text().contains("Please make sure your Korvo is \n  * Connected to a power source\n"));
    EXPECT_EQ(wizard.page(4)->findChild<QLabel *>()->text(),
              QString("Your Korvo generator is now updated.  Please cycle the power button for the changes to "
                      "take effect."));
    // Neither page asks the user for anything, so both are complete from the start.
    EXPECT_TRUE(wizard.page(0)->isComplete());
    EXPECT_TRUE(wizard.page(4)->isComplete());
}

TEST(Korvo, CreatePagesListsFourSteps)
{
    // The serial page lists the ports as it is made: let it see no device.
    QTemporaryDir sysfs;
    ASSERT_TRUE(sysfs.isValid());
    qputenv("KORVO_SYSFS_ROOT", sysfs.path().toLocal8Bit());
    qunsetenv("KORVO_VIRTUAL_PORTS");
    Korvo wizard;
    wizard.createPages();
    // The environment belongs to the whole process, so the variable goes as soon as the pages have
    // been made and cannot reach later tests.
    qunsetenv("KORVO_SYSFS_ROOT");
    // Id 3 is absent and uploadPage null: createPages does not make the upload page.
    EXPECT_EQ(wizard.pageIds(), QList<int>({0, 1, 2, 4}));
    EXPECT_EQ(wizard.page(1), wizard.serialPage);
    EXPECT_EQ(wizard.page(2), static_cast<QWizardPage *>(wizard.filePage));
    EXPECT_EQ(wizard.uploadPage, nullptr);
    EXPECT_EQ(sideList(wizard), QStringList({"Welcome", "Select Serial Port", "Select File", "Finish"}));
    // Only the serial and file pages wait for the user.
    EXPECT_FALSE(wizard.page(1)->isComplete());
    EXPECT_FALSE(wizard.page(2)->isComplete());
}

TEST(SideList, CancelHiddenOnlyOnTheFinalPage)
{
    PlainSetup wizard;
    wizard.createPages();
    wizard.show();
    QAbstractButton *cancel = wizard.button(QWizard::CancelButton);
    ASSERT_EQ(wizard.currentId(), 0);
    EXPECT_TRUE(cancel->isVisible());
    auto *welcome = static_cast<QsPage *>(wizard.page(0));
    auto *finish = static_cast<QsPage *>(wizard.page(4));
    // Only the current page's box is enabled, here Welcome's.
    EXPECT_TRUE(welcome->stepBox->isEnabled());
    EXPECT_FALSE(finish->stepBox->isEnabled());

    // Without a page 3, next() goes from 2 straight to 4, the one page where Cancel must be
    // hidden.
    for (int id : {1, 2, 4}) {
        wizard.next();
        ASSERT_EQ(wizard.currentId(), id);
        EXPECT_EQ(cancel->isVisible(), id != 4) << id;
    }
    // A page left by Next has its box checked but disabled.
    EXPECT_TRUE(welcome->stepBox->isChecked());
    EXPECT_FALSE(welcome->stepBox->isEnabled());
    EXPECT_TRUE(finish->stepBox->isEnabled());

    // Leaving the final page backwards must bring Cancel back and disable the Finish box again.
    wizard.back();
    ASSERT_EQ(wizard.currentId(), 2);
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_FALSE(finish->stepBox->isEnabled());
    EXPECT_TRUE(welcome->stepBox->isChecked()); // going back keeps the mark
}

// A tick marks a finished step: a page left forward. A page shown again
// with Back is the step being done again, and so is every step after it.
TEST(SideList, SideListTicksOnlyFinishedSteps)
{
    PlainSetup wizard;
    wizard.createPages();
    wizard.show();
    auto ticks = [&wizard] {
        QList<bool> checked;
        for (int id : wizard.pageIds())
            checked << static_cast<QsPage *>(wizard.page(id))->stepBox->isChecked();
        return checked;
    };
    EXPECT_EQ(ticks(), (QList<bool>{false, false, false, false}));
    wizard.next();
    wizard.next();
    ASSERT_EQ(wizard.currentId(), 2);
    EXPECT_EQ(ticks(), (QList<bool>{true, true, false, false}));
    wizard.next();
    ASSERT_EQ(wizard.currentId(), 4);
    EXPECT_EQ(ticks(), (QList<bool>{true, true, true, false}));

    wizard.back();
    ASSERT_EQ(wizard.currentId(), 2);
    EXPECT_EQ(ticks(), (QList<bool>{true, true, false, false}));
    wizard.back();
    ASSERT_EQ(wizard.currentId(), 1);
    EXPECT_EQ(ticks(), (QList<bool>{true, false, false, false}));
    // Done again, each is ticked again.
    wizard.next();
    wizard.next();
    ASSERT_EQ(wizard.currentId(), 4);
    EXPECT_EQ(ticks(), (QList<bool>{true, true, true, false}));
}

// A page that would like more height once it is shown (a text that takes
// more lines) gets it: the window grows by as much, as far as the screen
// allows; a window the user made lower grows as much and stays as much
// lower than the page would like.
TEST(Korvo, WindowGrowsWithWhatThePageWouldLike)
{
    // Would like 150 pixels of height; takes what it gets, as the pattern
    // positions do.
    struct Positions : QWidget {
        QSize sizeHint() const override { return QSize(100, 150); }
        QSize minimumSizeHint() const override { return QSize(10, 10); }
    };
    struct TextSetup : QQSetup {
        TextSetup()
            : QQSetup("Setup", QPixmap(), QPixmap(), QPixmap(), nullptr)
        {
        }
        void createPages() override
        {
            auto *page = new QsPage("Text");
            auto *layout = new QVBoxLayout(page);
            text = new QLabel(QStringLiteral("One line"));
            layout->addWidget(text);
            positions = new Positions;
            layout->addWidget(positions, 1);
            addSetupPage(page, 0);
        }
        QLabel *text = nullptr;
        QWidget *positions = nullptr;
    };
    TextSetup wizard;
    wizard.createPages();
    wizard.show();
    auto settle = [] {
        for (int i = 0; i < 4; ++i)
            QTest::qWait(5);
    };
    settle();
    // Just tall enough for what the page would like.
    QWidget *page = wizard.currentPage();
    wizard.resize(500, wizard.height() + page->sizeHint().height() - page->height());
    settle();
    ASSERT_EQ(wizard.positions->height(), 150);
    const int before = wizard.height();
    const int textBefore = wizard.text->sizeHint().height();
    wizard.text->setText(QStringLiteral("One line\nand two\nand three"));
    settle();
    const int taller = wizard.text->sizeHint().height() - textBefore;
    ASSERT_GT(taller, 0);
    EXPECT_EQ(wizard.height(), before + taller);
    EXPECT_EQ(wizard.positions->height(), 150);
    // Shorter again: the window stays as it is.
    wizard.text->setText(QStringLiteral("One line"));
    settle();
    EXPECT_EQ(wizard.height(), before + taller);

    // Made lower by the user, the window is not grown back by a text that
    // gets longer.
    wizard.resize(500, before - 100);
    settle();
    const int lowered = wizard.height();
    const int lacking = page->sizeHint().height() - page->height();
    ASSERT_GT(lacking, 0);
    wizard.text->setText(QStringLiteral("One line\nand two\nand three\nand four"));
    settle();
    EXPECT_GT(wizard.height(), lowered);
    EXPECT_EQ(page->sizeHint().height() - page->height(), lacking);
}

// The step boxes show progress: a click does not reach one, nor does Tab
// (and with it Space).
TEST(SideList, StepBoxesTakeNoClicksNorFocus)
{
    PlainSetup wizard;
    wizard.createPages();
    wizard.show();
    wizard.activateWindow();
    // Without an active window there is no focus widget, and the Tab loop below would stop at
    // once.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
    auto *welcome = static_cast<QsPage *>(wizard.page(0));
    // A disabled box ignores clicks anyway, so the click proves something only on an enabled one.
    ASSERT_TRUE(welcome->stepBox->isEnabled());

    const QPoint centre = welcome->stepBox->mapTo(&wizard, welcome->stepBox->rect().center());
    // Sent to the window and not to the box, so that Qt picks the receiver as it does for a real
    // click. The point is therefore in the wizard's coordinates.
    QTest::mouseClick(wizard.windowHandle(), Qt::LeftButton, Qt::NoModifier, centre);
    EXPECT_FALSE(welcome->stepBox->isChecked());

    wizard.button(QWizard::NextButton)->setFocus();
    for (int i = 0; i < 20; ++i) {
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        // Each Tab goes to the widget that has the focus by then, so the focus moves on through
        // the window, and all boxes are checked after every step.
        QTest::keyClick(focus, Qt::Key_Tab);
        for (int id : wizard.pageIds())
            EXPECT_FALSE(static_cast<QsPage *>(wizard.page(id))->stepBox->hasFocus()) << i;
    }
}

// Every step name, enabled (the current step) or not, stands out from the
// watermark under it (WCAG's 4.5:1 for text) on every page, clear of the
// watermark's colour band.
TEST(SideList, StepNamesReadableOnEveryPage)
{
    registerArtwork();
    QTemporaryDir sysfs;
    ASSERT_TRUE(sysfs.isValid());
    qputenv("KORVO_SYSFS_ROOT", sysfs.path().toLocal8Bit());
    qunsetenv("KORVO_VIRTUAL_PORTS");
    Korvo wizard;
    wizard.createPages();
    qunsetenv("KORVO_SYSFS_ROOT");
    // createPages leaves the upload page out, so it is asked for before the ids are read below.
    wizard.setUploadPageFor(2);
    wizard.show();
    wizard.resize(wizard.width(), 720);
    const QImage watermark = wizard.pixmap(QWizard::WatermarkPixmap).toImage();
#ifdef KORVO_HAVE_ARTWORK
    ASSERT_FALSE(watermark.isNull());
#else
    GTEST_SKIP() << "no artwork";
#endif
    for (int id : wizard.pageIds()) {
        // Restarting from a new start id makes that page current directly, without the port and
        // file that the way through the pages waits for. The events are then handled, so that the
        // boxes are measured in their new state.
        wizard.setStartId(id);
        wizard.restart();
        QCoreApplication::processEvents();
        QWidget *strip = wizard.sideWidget()->parentWidget();
        for (int other : wizard.pageIds()) {
            QCheckBox *box = static_cast<QsPage *>(wizard.page(other))->stepBox;
            // The palette keeps separate colours for enabled and disabled text, so the ink has to
            // match the box's present state.
            const QColor ink = box->palette().color(box->isEnabled() ? QPalette::Active : QPalette::Disabled,
                                                    QPalette::WindowText);
            // The text's box, as drawn over the watermark's top left corner.
            const QRect text(box->mapTo(strip, QPoint(box->height(), 0)), box->size() - QSize(box->height(), 0));
            // Starts at the highest ratio two colours can have; each pixel under the text can only
            // lower it. The text's rectangle leaves out a square at the left as wide as the box is
            // high: a box of 100 by 20 is measured from x = 20, 80 wide.
            double worst = 21;
            // Strip and watermark share their top left corner, so a strip position is also a pixel
            // position. The bounds keep the reads inside the picture where the text reaches past
            // it.
            for (int y = text.top(); y <= text.bottom() && y < watermark.height(); ++y)
                for (int x = text.left(); x <= text.right() && x < watermark.width(); ++x)
                    worst = std::min(worst, contrast(ink, overWhite(watermark.pixelColor(x, y))));
            EXPECT_GE(worst, 4.5) << box->text().toStdString() << " on page " << id;
        }
    }
}
