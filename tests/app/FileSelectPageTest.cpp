// The file selection page: suffix classification, the Browse button through
// the file dialog, the picture preview and the commit that adds page 3.
#include <fstream>
#include <ostream>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "QtPrinters.h"

#include "FileSelectPage.h"
#include "Korvo.h"
#include "ModalDialogs.h"
#include "TempDir.h"

namespace {

// Compared character for character with the field on the page, including the space before the
// first full stop.
const QString statusText = "If the correct file name is shown, click Commit to continue . To select a different file "
                           "click the Browse button again or click Cancel to exit.";

// Each test starts on the file page of a complete wizard, reached in the way a user would. A test
// makes a file, hands it to browse(), and compares what the page shows with look(); the wizard's
// own state is read directly.
class FilePage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port discovery (run when the serial page is made) sees no device.
        qputenv("KORVO_SYSFS_ROOT", QByteArray::fromStdString(sysfs.path()));
        // A value set in the shell that runs the tests would otherwise reach the wizard.
        qunsetenv("KORVO_VIRTUAL_PORTS");
        wizard.createPages();
        page = wizard.filePage;
        ASSERT_NE(page, nullptr);
        wizard.show();
        // The page is reached by walking from page 0 over page 1, so the wizard's history is a
        // real one. The assertion after it stops a test that would otherwise work on the wrong
        // page.
        wizard.next();
        wizard.next();
        ASSERT_EQ(wizard.currentId(), 2);
    }
    // The environment belongs to the whole process, so the setting would reach the tests that run
    // after this one.
    void TearDown() override { qunsetenv("KORVO_SYSFS_ROOT"); }

    // The format is passed to save(), so the content is PNG whatever suffix the name has. The fill
    // is needed because a new QImage has undefined pixels.
    QString picture(const std::string &name, int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString path = QString::fromStdString(files.file(name));
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }

    // The default text is the end record of an Intel HEX file: no data bytes, address 0000, type
    // 01 and checksum FF, as 01 + FF ends in 00.
    QString textFile(const std::string &name, const std::string &text = ":00000001FF\n")
    {
        std::ofstream(files.file(name)) << text;
        return QString::fromStdString(files.file(name));
    }

    // Presses Browse and picks path (empty: cancels); returns the messages.
    QStringList browse(const QString &path)
    {
        // Has to be set up before the slot is called: the slot opens modal dialogs and returns
        // after they are closed, so nothing later in the test could answer them.
        ModalDialogs dialogs;
        dialogs.choose(path);
        wizard.on_fileSelectButton_clicked();
        EXPECT_EQ(dialogs.fileDialogs, 1);
        return dialogs.messages;
    }

    QString field(const char *name) const { return wizard.field(name).toString(); }
    QSize previewSize() const
    {
        // A null pixmap has the size 0 x 0, while QSize() is -1 x -1 and the two do not compare
        // equal. Mapping one to the other lets an empty preview match a default Look.
        const QPixmap shown = page->previewLabel->pixmap(Qt::ReturnByValue);
        return shown.isNull() ? QSize() : shown.size();
    }
    bool previewEmpty() const { return page->previewLabel->pixmap(Qt::ReturnByValue).isNull(); }
    QAbstractButton *commitButton() const { return wizard.button(QWizard::CommitButton); }

    // What the page shows.
    struct Look {
        // Bundles the visible state so that one comparison shows whether a step changed any of it.
        // A default Look stands for the page before a choice.
        QString name, caption, status;
        QSize preview;
        bool operator==(const Look &o) const
        {
            return name == o.name && caption == o.caption && status == o.status && preview == o.preview;
        }
    };
    // A friend, so that the test framework finds it by argument-dependent lookup and prints a
    // readable page state when a comparison fails.
    friend void PrintTo(const Look &l, std::ostream *os)
    {
        *os << "{" << l.name.toStdString() << " | " << l.caption.toStdString() << " | " << l.status.toStdString()
            << " | " << l.preview.width() << "x" << l.preview.height() << "}";
    }
    Look look() const
    {
        return {field("dataFilename"), field("dataFileCaption"), field("dataFileStatus"), previewSize()};
    }

    // Members are destroyed in reverse order, so the wizard goes before the folders it may still
    // refer to.
    TempDir sysfs;
    TempDir files;
    Korvo wizard;
    // Belongs to the wizard; SetUp fetches it and the fixture must not delete it.
    FileSelectPage *page = nullptr;
};

// Cameras and Windows tools write suffixes in capitals: any letter case counts.
TEST(ClassifyFile, BySuffixInAnyLetterCase)
{
    // Kind 1 is firmware, 2 a picture and 0 neither. What follows the last dot of the file name
    // decides: "firmware.hex.txt" is refused, a dot in a folder name does not count, and neither
    // does "hex" without a dot, while ".hex" alone is enough.
    const struct {
        const char *name;
        int kind;
    } cases[] = {
        {"/tmp/firmware.hex", 1}, {"pattern.png", 2}, {"pattern.jpg", 2}, {"pattern.bmp", 2}, {"pattern.bin", 2},
        {".hex", 1},          {"firmware.HEX", 1}, {"pattern.PNG", 2}, {"pattern.Jpg", 2}, {"pattern.BMP", 2},
        {"pattern.BIN", 2},   {"pattern.jpeg", 2}, {"PHOTO.JPEG", 2},  {"pattern.gif", 0}, {"hex", 0},
        {"firmware.hex.txt", 0}, {"dir.png/file", 0}, {"", 0},         {"IMG_0001.JPG", 2}, {"jpeg", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(classifyFile(QString::fromUtf8(c.name)), c.kind) << c.name;
}

TEST_F(FilePage, Layout)
{
    EXPECT_EQ(page->title(), QString("Select File"));
    EXPECT_EQ(page->stepBox->text(), QString("Select File"));
    EXPECT_EQ(page->setupWizard, &wizard);
    EXPECT_TRUE(page->isCommitPage());
    EXPECT_FALSE(page->isComplete());
    EXPECT_TRUE(page->fileName.isEmpty());
    EXPECT_TRUE(commitButton()->isVisible());
    EXPECT_EQ(commitButton()->text(), QString("Commit"));
    EXPECT_FALSE(commitButton()->isEnabled());

    ASSERT_NE(page->previewLabel, nullptr);
    EXPECT_EQ(page->previewLabel->parentWidget(), page);
    EXPECT_TRUE(previewEmpty());
    // Name, caption, status and preview are all empty before the first choice.
    EXPECT_EQ(look(), Look());
    ASSERT_NE(page->findChild<QLineEdit *>(), nullptr);
    // The name box shows the file Browse chose; it takes no typing.
    EXPECT_TRUE(page->findChild<QLineEdit *>()->isReadOnly());
    EXPECT_EQ(page->findChild<QPushButton *>()->text(), QString("Browse"));
    bool help = false;
    // Searches by the start of the text, so the label's place on the page and any text after these
    // sentences may change.
    for (QLabel *label : page->findChildren<QLabel *>())
        help = help || label->text().startsWith("Select file upload to your Korvo.  Files can either be image files "
                                                "(png,jpg,bmp,bin), or firmware files (.hex).");
    EXPECT_TRUE(help);
}

TEST_F(FilePage, PictureIsShownWithItsSize)
{
    const QString path = picture("pattern.png", 640, 480);
    // Does the steps of browse() by hand, because the caption, the filters and the parent of the
    // dialog are needed afterwards and browse() returns the messages alone.
    ModalDialogs dialogs;
    dialogs.choose(path);
    wizard.on_fileSelectButton_clicked();
    EXPECT_EQ(dialogs.messages, QStringList());
    EXPECT_EQ(dialogs.caption, QString("Open File..."));
    EXPECT_EQ(dialogs.filters, QStringList({"firmware or image-Files (*.hex *.png *.jpg *.jpeg *.bin *.bmp)"}));
    EXPECT_EQ(dialogs.parent, &wizard);

    EXPECT_EQ(page->fileName, path);
    EXPECT_EQ(look(), (Look{path, "640 x 480, scaled to 1920 x 1080", statusText, QSize(320, 240)}));
    // The wizard keeps the picture in its own size; the 320 x 240 version exists for the label.
    EXPECT_EQ(wizard.picture.size(), QSize(640, 480));
    EXPECT_TRUE(page->isComplete());
    EXPECT_TRUE(commitButton()->isEnabled());
    EXPECT_EQ(wizard.currentId(), 2);
}

TEST_F(FilePage, PreviewFitsWithinTheBoxKeepingItsAspect)
{
    // The box is 320 x 240 and the smaller of the two ratios wins. For 800 x 200 they are 0.4 and
    // 1.2, giving 320 x 80; for 100 x 50 they are 3.2 and 4.8, giving 320 x 160.
    const struct {
        int width, height;
        QSize preview;
    } cases[] = {
        {800, 200, QSize(320, 80)},   // wider only: scaled down
        {100, 300, QSize(80, 240)},   // taller only: scaled down
        {100, 50, QSize(320, 160)},   // smaller: scaled up
        {1920, 1080, QSize(320, 180)},
    };
    for (const auto &c : cases) {
        const std::string name = "p" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
        // All rows use the same page, so each choice also has to replace the preview of the one
        // before it.
        ASSERT_EQ(browse(picture(name, c.width, c.height)), QStringList());
        EXPECT_EQ(previewSize(), c.preview) << name;
        // The generator holds 1920 x 1080; any other size is scaled to it.
        const QString size = QString("%1 x %2").arg(c.width).arg(c.height);
        EXPECT_EQ(field("dataFileCaption"),
                  c.width == 1920 && c.height == 1080 ? size : size + ", scaled to 1920 x 1080");
    }
}

// A JPEG is taken whichever way its suffix is spelt.
TEST_F(FilePage, JpegIsTakenLikeJpg)
{
    for (const std::string name : {"photo.jpg", "photo.jpeg", "PHOTO.JPEG"}) {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString path = QString::fromStdString(files.file(name));
        // The format is named for the same reason as in picture(): the test is about what the page
        // makes of the suffix, not what QImage does with it when saving.
        ASSERT_TRUE(image.save(path, "JPEG"));
        EXPECT_EQ(browse(path), QStringList()) << name;
        EXPECT_EQ(field("dataFileCaption"), QString("64 x 48, scaled to 1920 x 1080")) << name;
        EXPECT_TRUE(commitButton()->isEnabled()) << name;
    }
}

// A picture that does not decode, or a raw file shorter than a picture, is
// refused before anything is erased: the page names the file and says why,
// shows nothing of it, and Commit stays disabled.
TEST_F(FilePage, UnusablePictureIsRefusedWithItsCause)
{
    const struct {
        QString path;
        QString why;
    } cases[] = {
        {textFile("broken.png", "not a picture"), "it is not a picture the wizard can decode (PNG, JPEG or BMP)"},
        {textFile("short.bin", "0123456789"),
         "the file holds 10 bytes, a raw pattern needs 6220800 (1920 x 1080 pixels of 3 bytes)"},
    };
    for (const auto &c : cases) {
        // A good picture is chosen first in each round, so that there is a preview, a caption and
        // a stored picture to clear. On a fresh page the empty checks below would prove nothing.
        ASSERT_EQ(browse(picture("before.png", 64, 48)), QStringList());
        const QString message = c.path + " cannot be used: " + c.why;
        // Keeps what the refusal prints out of the test's output. The text is dropped, but it has
        // to be fetched: the framework allows one capture of a stream at a time, and the next
        // round starts another.
        testing::internal::CaptureStderr();
        EXPECT_EQ(browse(c.path), QStringList{message});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(look(), (Look{c.path, "", message, QSize()}));
        EXPECT_TRUE(wizard.picture.isNull());
        EXPECT_FALSE(page->isComplete());
        EXPECT_FALSE(commitButton()->isEnabled());
        // Called directly because the disabled button cannot get here, while the wizard's next()
        // can.
        EXPECT_FALSE(page->validatePage());
        EXPECT_EQ(wizard.page(3), nullptr);
    }
    // Another choice makes Commit work again.
    ASSERT_EQ(browse(picture("after.png", 64, 48)), QStringList());
    EXPECT_TRUE(commitButton()->isEnabled());
}

// A generator that waits in its bootloader can only be given firmware.
TEST_F(FilePage, BootloaderWaitingTakesFirmwareOnly)
{
    // Set by hand in place of finding such a generator on a port. It has to be set before the
    // choice, which is when the picture is refused.
    wizard.bootloaderWaiting = true;
    const QString png = picture("pattern.png", 64, 48);
    EXPECT_EQ(browse(png), QStringList{png + " cannot be used: the Korvo is waiting in its bootloader, and only a "
                                             "firmware file (.hex) finishes its update"});
    EXPECT_FALSE(commitButton()->isEnabled());
    EXPECT_FALSE(page->validatePage());

    const QString hex = textFile("firmware.hex");
    EXPECT_EQ(browse(hex), QStringList());
    // The same state lets firmware through to its page, so the refusal depends on the kind of
    // file.
    commitButton()->click();
    ASSERT_EQ(wizard.currentId(), 3);
    EXPECT_EQ(wizard.uploadPage->title(), QString("Firmware"));
}

// A name of no known kind is no choice: the page keeps the earlier one, and
// Commit goes on with it.
TEST_F(FilePage, InvalidNameKeepsTheEarlierChoice)
{
    const QString chosen = picture("pattern.png", 640, 480);
    ASSERT_EQ(browse(chosen), QStringList());
    const Look before = look();

    const QString invalid = textFile("PATTERN.GIF");
    EXPECT_EQ(browse(invalid), QStringList({invalid + " is not a valid file for the Korvo"}));
    EXPECT_EQ(page->fileName, chosen);
    EXPECT_EQ(look(), before);
    EXPECT_EQ(wizard.picture.size(), QSize(640, 480));

    ASSERT_TRUE(commitButton()->isEnabled());
    commitButton()->click();
    EXPECT_EQ(wizard.currentId(), 3);
    ASSERT_NE(wizard.uploadPage, nullptr);
    EXPECT_EQ(wizard.uploadPage->title(), QString("Load Bitmap"));
}

// Nothing chosen yet: an invalid name leaves Commit disabled, and Commit
// forced anyway adds no page.
TEST_F(FilePage, InvalidNameAsTheFirstChoiceChoosesNothing)
{
    const QString invalid = textFile("notes.txt");
    EXPECT_EQ(browse(invalid), QStringList({invalid + " is not a valid file for the Korvo"}));
    EXPECT_EQ(look(), Look());
    EXPECT_TRUE(page->fileName.isEmpty());
    EXPECT_FALSE(page->isComplete());
    EXPECT_FALSE(commitButton()->isEnabled());
    EXPECT_FALSE(page->validatePage());
    EXPECT_EQ(wizard.page(3), nullptr);
    EXPECT_FALSE(page->stepBox->isChecked());
}

// How a user presses Commit: with the mouse, or with Enter or Space on the
// button that has the focus.
enum class Press { Click, Enter, Space };

void PrintTo(Press how, std::ostream *os)
{
    *os << (how == Press::Click ? "Click" : how == Press::Enter ? "Enter" : "Space");
}

class CommitPress : public FilePage, public ::testing::WithParamInterface<Press> {
protected:
    // Presses Commit the way given; Enter and Space go to whatever has the
    // focus, as a keyboard user's do.
    void pressCommit()
    {
        if (GetParam() == Press::Click) {
            commitButton()->click();
            return;
        }
        QWidget *focus = wizard.focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, GetParam() == Press::Enter ? Qt::Key_Return : Qt::Key_Space);
    }
};

// Browse again and cancelled: the page still shows the file chosen before,
// and Commit goes on with it, however it is pressed. After a choice the
// focus is on Commit, not on Browse (where Enter would open the dialog
// again).
TEST_P(CommitPress, CancelledBrowseKeepsTheChosenFileAndCommitWorks)
{
    const QString chosen = picture("pattern.png", 640, 480);
    ASSERT_EQ(browse(chosen), QStringList());
    EXPECT_EQ(wizard.focusWidget(), commitButton());
    const Look before = look();

    EXPECT_EQ(browse(QString()), QStringList());
    EXPECT_EQ(page->fileName, chosen);
    EXPECT_EQ(look(), before);
    EXPECT_TRUE(commitButton()->isEnabled());

    ASSERT_NO_FATAL_FAILURE(pressCommit());
    ASSERT_EQ(wizard.currentId(), 3);
    ASSERT_NE(wizard.uploadPage, nullptr);
    EXPECT_EQ(wizard.uploadPage->title(), QString("Load Bitmap"));
    EXPECT_TRUE(page->stepBox->isChecked());
}

INSTANTIATE_TEST_SUITE_P(Ways, CommitPress, ::testing::Values(Press::Click, Press::Enter, Press::Space),
                         [](const ::testing::TestParamInfo<Press> &info) {
                             return std::string(info.param == Press::Click   ? "Click"
                                                : info.param == Press::Enter ? "Enter"
                                                                             : "Space");
                         });

// The opposite of a cancelled dialog: a valid file of the other kind has to take down the preview
// and replace the caption.
TEST_F(FilePage, FirmwareAfterPictureClearsThePreview)
{
    ASSERT_EQ(browse(picture("pattern.png", 640, 480)), QStringList());
    const QString hex = textFile("firmware.hex");
    EXPECT_EQ(browse(hex), QStringList());
    EXPECT_EQ(look(), (Look{hex, "Firmware update", statusText, QSize()}));
    EXPECT_TRUE(previewEmpty());
    EXPECT_EQ(wizard.picture.size(), QSize(640, 480)); // kept, not used
    EXPECT_TRUE(page->isComplete());
}

TEST_F(FilePage, NothingChosenCommitAddsNoPage)
{
    // The wizard's own next() skips the completeness check Commit is under.
    wizard.next();
    // What holds the wizard here is the page's validation, which next() does run.
    EXPECT_EQ(wizard.currentId(), 2);
    EXPECT_EQ(wizard.page(3), nullptr);
    EXPECT_EQ(wizard.uploadPage, nullptr);
    EXPECT_FALSE(page->stepBox->isChecked());
}

// One file to commit and the title expected for the page it leads to, which is also its label in
// the side list.
struct CommitCase {
    const char *file;
    const char *title;
};

// Gives the parameter a readable name in the test output; without it the framework prints the raw
// bytes of the struct, here two pointers.
void PrintTo(const CommitCase &c, std::ostream *os)
{
    *os << c.file;
}

class FileCommit : public FilePage, public ::testing::WithParamInterface<CommitCase> {};

// Follows a commit from the click to the new page, the list of page ids and the side list, then
// validates again to see that none of it is built twice.
TEST_P(FileCommit, InsertsPageThreeOnce)
{
    const std::string file = GetParam().file;
    // The picture has to be a real one, because a file that does not decode is refused at the
    // choice. For firmware the end record alone gets past this page.
    const QString path = file == "pattern.png" ? picture(file, 64, 48) : textFile(file);
    ASSERT_EQ(browse(path), QStringList());
    commitButton()->click();

    ASSERT_EQ(wizard.currentId(), 3);
    ASSERT_NE(wizard.uploadPage, nullptr);
    EXPECT_EQ(wizard.currentPage(), wizard.uploadPage);
    EXPECT_EQ(wizard.uploadPage->title(), QString(GetParam().title));
    // QWizard moves on in ascending order of id by default, so id 3 puts the new page between this
    // one and the last without any other page being renumbered.
    EXPECT_EQ(wizard.pageIds(), QList<int>({0, 1, 2, 3, 4}));
    EXPECT_TRUE(page->stepBox->isChecked());
    // Leaving a commit page cannot be undone in a QWizard, so Back is disabled on the page after
    // it.
    EXPECT_FALSE(wizard.button(QWizard::BackButton)->isEnabled());

    QStringList side;
    // The cast is unchecked and relies on the side layout holding nothing but check boxes; a
    // spacer or another kind of widget in it would break this loop.
    for (int i = 0; i < wizard.sideLayout->count(); ++i)
        side << static_cast<QCheckBox *>(wizard.sideLayout->itemAt(i)->widget())->text();
    EXPECT_EQ(side, QStringList({"Welcome", "Select Serial Port", "Select File", GetParam().title, "Finish"}));

    // Validating the page again (the buttons no longer allow it) builds nothing more.
    QsPage *upload = wizard.uploadPage;
    // A second validation has to succeed and still return the same page object. A count of 5 shows
    // that no second entry was added to the side list.
    EXPECT_TRUE(page->validatePage());
    EXPECT_EQ(wizard.uploadPage, upload);
    EXPECT_EQ(wizard.sideLayout->count(), 5);
}

// One case for each kind that classifyFile accepts, so both upload pages go through the same
// checks.
INSTANTIATE_TEST_SUITE_P(Kinds, FileCommit,
                         ::testing::Values(CommitCase{"firmware.hex", "Firmware"},
                                           CommitCase{"pattern.png", "Load Bitmap"}));

} // namespace
