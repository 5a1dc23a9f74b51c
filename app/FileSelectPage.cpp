// Page 2: the user chooses the file to upload. Its name suffix decides
// whether page 3 becomes the firmware page or the pattern page; Commit builds
// that page and moves on for good.
#include "FileSelectPage.h"

#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "FitWidgets.h"
#include "Korvo.h"
#include "MagicLabel.h"
#include "Messages.h"
#include "PageFit.h"
#include "PictureChoice.h"

namespace {

constexpr int previewWidth = 320;
constexpr int previewHeight = 240;

// Reads the picture at path and scales its preview on a thread of their
// own: a large photo takes a while, and the window goes on drawing
// meanwhile. Mouse and keys wait until the picture is read, so that nothing
// on the page changes under the reading.
PictureChoice readPictureAside(const QString &path)
{
    PictureChoice read;
    QEventLoop loop;
    std::thread reader([&read, &loop, path] {
        read = readPictureChoice(path, QSize(previewWidth, previewHeight));
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    QApplication::setOverrideCursor(Qt::WaitCursor);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    QApplication::restoreOverrideCursor();
    // The loop also ends when the program quits: the reading ends anyway.
    reader.join();
    return read;
}

} // namespace

FileSelectPage::FileSelectPage(Korvo *wizard, const char *title, const char *stepText, QWidget *parent)
    : QsPage(title, stepText, parent)
    , previewLabel(nullptr)
    , setupWizard(wizard)
{
    setCommitPage(true);
}

bool FileSelectPage::validatePage()
{
    const int kind = classifyFile(fileName);
    if (kind == 0)
        return false;
    // A picture that did not load, or a picture for a generator that waits
    // in its bootloader, has no page to go to.
    if (kind == 2 && (setupWizard->picture.isNull() || setupWizard->bootloaderWaiting))
        return false;

    // Page 3 must be in the wizard before it looks for the page after this
    // one. After the commit this page is shown again only when page 3
    // refused its file before anything was sent.
    setupWizard->setUploadPageFor(kind);
    return QsPage::validatePage();
}

int classifyFile(const QString &fileName)
{
    // Cameras and Windows tools write the suffixes in capitals too.
    if (fileName.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive))
        return 1;
    for (const char *suffix : {".png", ".jpg", ".jpeg", ".bmp", ".bin"}) {
        if (fileName.endsWith(QLatin1String(suffix), Qt::CaseInsensitive))
            return 2;
    }
    return 0;
}

FileSelectPage *Korvo::createFileSelectPage()
{
    auto *page = new FileSelectPage(this, "Select File");
    auto *grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);

    // Shows the file Browse chose; typing a name there would choose nothing.
    auto *nameEdit = new QLineEdit;
    nameEdit->setReadOnly(true);
    page->registerField(QStringLiteral("dataFilename"), nameEdit);
    grid->addWidget(nameEdit, 1, 0, 1, 1);

    auto *browse = new QPushButton(tr("Browse"));
    connect(browse, &QPushButton::clicked, this, &Korvo::on_fileSelectButton_clicked);
    grid->addWidget(browse, 1, 1, 1, 1);

    auto *help = new QLabel(tr("Select file upload to your Korvo.  Files can either be image files (png,jpg,bmp,bin), "
                               "or firmware files (.hex).  Click the Browse button to open a pop-up directory.\n\n"
                               "Click Commit to continue or Cancel to exit."));
    showWrappedTextWhole(help);
    grid->addWidget(help, 0, 0, 1, 1);

    // Drawn whole at whatever size the window leaves it, its aspect kept.
    page->previewLabel = new PictureLabel;
    grid->addWidget(page->previewLabel, 2, 0, 1, 2);

    auto *caption = new MagicLabel;
    caption->setWordWrap(true);
    caption->registerAsField("dataFileCaption", page);
    // A new choice may want more room (a picture's preview): once the page
    // has laid it out, the window grows towards it as far as the screen
    // allows.
    connect(caption, &MagicLabel::ltextChanged, page, [page] {
        QTimer::singleShot(0, page, [page] { growWindowTowards(page); });
    });
    grid->addWidget(caption, 3, 0, 1, 1);

    // Long texts (a picture too large) wrap and make the page taller.
    auto *status = new MagicLabel;
    showWrappedTextWhole(status);
    status->registerAsField("dataFileStatus", page);
    grid->addWidget(status, 4, 0, 1, 2);
    // Room the page does not need stays below it.
    grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 5, 0);

    page->complete = false;
    page->setLayout(grid);
    return page;
}

void Korvo::on_fileSelectButton_clicked()
{
    const QString name = QFileDialog::getOpenFileName(
        this, tr("Open File..."), QString(), tr("firmware or image-Files (*.hex *.png *.jpg *.jpeg *.bin *.bmp)"));
    // A cancelled dialog chooses nothing: the earlier choice stays, and so
    // does what Commit does with it.
    if (name.isEmpty())
        return;

    // A name of no known kind is not a choice either: the page keeps the
    // earlier one.
    const int kind = classifyFile(name);
    if (kind == 0) {
        showMessage(this, QMessageBox::Warning, name + QStringLiteral(" is not a valid file for the Korvo"));
        return;
    }
    filePage->fileName = name;

    // The file cannot be used: the page says why, shows nothing of it, and
    // Commit stays disabled until another file is chosen.
    auto refuse = [this, &name](const QString &why) {
        const QString message = name + QStringLiteral(" cannot be used: ") + why;
        setField(QStringLiteral("dataFilename"), name);
        filePage->previewLabel->setPixmap(QPixmap());
        setField(QStringLiteral("dataFileCaption"), QString());
        setField(QStringLiteral("dataFileStatus"), message);
        filePage->setComplete(false);
        showMessage(this, QMessageBox::Warning, message);
    };

    if (kind == 2 && bootloaderWaiting) {
        refuse(QStringLiteral("the Korvo is waiting in its bootloader, and only a firmware file (.hex) finishes its "
                              "update"));
        return;
    }

    setField(QStringLiteral("dataFilename"), name);
    if (kind == 1) {
        filePage->previewLabel->setPixmap(QPixmap());
        setField(QStringLiteral("dataFileCaption"), QStringLiteral("Firmware update"));
    } else {
        filePage->setComplete(false);
        const PictureChoice read = readPictureAside(name);
        // A picture larger than the pattern comes already scaled down to fit it.
        picture = QPixmap::fromImage(read.picture);
        if (picture.isNull()) {
            refuse(read.why);
            return;
        }
        filePage->previewLabel->setPixmap(QPixmap::fromImage(read.preview));
        setField(QStringLiteral("dataFileCaption"), read.caption);
    }
    setField(QStringLiteral("dataFileStatus"),
             tr("If the correct file name is shown, click Commit to continue . To select a different file "
                "click the Browse button again or click Cancel to exit."));
    filePage->setComplete(true);
    // What comes next is Commit: Enter and Space press it, rather than
    // opening the dialog again.
    if (QAbstractButton *commit = button(QWizard::CommitButton))
        commit->setFocus(Qt::OtherFocusReason);
}
