// The wizard's Help button and the user guide it opens: the guide built in
// this tree (docs/user-guide.html, found from the wizard's program folder
// app/ as from an installed program's) and where each installation puts it.
#include <QAbstractButton>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "Korvo.h"
#include "ModalDialogs.h"
#include "QtPrinters.h"
#include "UserGuide.h"

namespace {

// Takes the URLs the program asks the desktop to open, in place of the
// system's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

QString readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Asserts that url is the built guide: an HTML page that carries its
// screenshots inside it.
void expectBuiltGuide(const QUrl &url)
{
    ASSERT_TRUE(url.isLocalFile()) << url.toString().toStdString();
    const QString path = url.toLocalFile();
    EXPECT_EQ(QFileInfo(path).fileName(), QString("user-guide.html"));
    EXPECT_EQ(QFileInfo(path).canonicalFilePath(), QFileInfo(KORVO_BUILT_GUIDE).canonicalFilePath());
    const QString page = readAll(path);
    EXPECT_TRUE(page.startsWith("<!DOCTYPE html>")) << path.toStdString();
    EXPECT_TRUE(page.contains("<title>Korvo Setup user guide</title>"));
    EXPECT_TRUE(page.contains("src=\"data:image/png;base64,"));
    EXPECT_FALSE(page.contains("src=\"screenshots/"));
}

void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("<!DOCTYPE html>");
}

} // namespace

TEST(Help, EveryPageHasHelpAndItOpensTheGuide)
{
    ModalDialogs dialogs;
    UrlCatcher catcher;
    Korvo wizard;
    wizard.programFolder = QStringLiteral(KORVO_PROGRAM_DIR);
    wizard.createPages();
    wizard.show();
    ASSERT_TRUE(wizard.testOption(QWizard::HaveHelpButton));
    QAbstractButton *help = wizard.button(QWizard::HelpButton);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text(), QString("&Help"));

    // Welcome, the serial port page and the file page: each has it.
    for (int page = 0; page < 3; ++page) {
        if (page > 0)
            wizard.next();
        ASSERT_EQ(wizard.currentId(), page);
        EXPECT_TRUE(help->isVisible()) << page;
        EXPECT_TRUE(help->isEnabled()) << page;
        catcher.urls.clear();
        help->click();
        ASSERT_EQ(catcher.urls.size(), 1) << page;
        expectBuiltGuide(catcher.urls.first());
    }
    // F1 asks for it too.
    catcher.urls.clear();
    QApplication::setActiveWindow(&wizard);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
    QTest::keyClick(&wizard, Qt::Key_F1);
    ASSERT_EQ(catcher.urls.size(), 1);
    expectBuiltGuide(catcher.urls.first());
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(" | ").toStdString();
}

TEST(Help, WithoutAGuideSaysWhatIsMissing)
{
    ModalDialogs dialogs;
    UrlCatcher catcher;
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    Korvo wizard;
    wizard.programFolder = empty.path();
    wizard.show();
    wizard.button(QWizard::HelpButton)->click();
    EXPECT_TRUE(catcher.urls.isEmpty()) << catcher.urls.size();
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_EQ(dialogs.messages.first(), QString("The user guide is not installed: user-guide.html is neither beside "
                                                "the program nor in its documentation folder."));
    EXPECT_EQ(dialogs.icons.first(), QMessageBox::Warning);
}

TEST(Help, FindsTheGuideWhereEachInstallationPutsIt)
{
    struct Case {
        const char *what;
        QStringList files;   // made below the temporary folder
        const char *program; // the program's folder, relative
        const char *found;   // the guide found, relative; empty: none
    };
    const Case cases[] = {
        {"Windows program folder", {"Korvo Setup/user-guide.html"}, "Korvo Setup", "Korvo Setup/user-guide.html"},
        {"Debian package", {"usr/share/doc/korvo-setup/user-guide.html"}, "usr/bin",
         "usr/share/doc/korvo-setup/user-guide.html"},
        {"build tree", {"build/docs/user-guide.html"}, "build/app", "build/docs/user-guide.html"},
        {"beside the program comes first",
         {"usr/bin/user-guide.html", "usr/share/doc/korvo-setup/user-guide.html"}, "usr/bin",
         "usr/bin/user-guide.html"},
        {"another package's folder", {"usr/share/doc/korvo-sim/user-guide.html"}, "usr/bin", ""},
        {"a folder of that name", {"bin/user-guide.html/index.html"}, "bin", ""},
        {"nothing", {}, "bin", ""},
    };
    for (const Case &c : cases) {
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        for (const QString &file : c.files)
            touch(root.filePath(file));
        QDir().mkpath(root.filePath(c.program));
        const QString expected = *c.found ? QFileInfo(root.filePath(c.found)).absoluteFilePath() : QString();
        EXPECT_EQ(findUserGuide(root.filePath(c.program)), expected) << c.what;
    }
    EXPECT_EQ(findUserGuide(QString()), QString());
}

#include "HelpTest.moc"
