// Page 2: the user chooses the file to upload. Its name suffix decides
// whether page 3 becomes the firmware page or the pattern page; Commit builds
// that page and moves on for good.
#include "FileSelectPage.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "Korvo.h"
#include "MagicLabel.h"
#include "PatternImage.h"

namespace {

constexpr int previewWidth = 320;
constexpr int previewHeight = 240;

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
    // one. It is made once: after the commit this page cannot be shown again.
    if (!setupWizard->uploadPage) {
        setupWizard->uploadPage = kind == 1 ? setupWizard->createFirmwarePage() : setupWizard->createPatternPage();
        setupWizard->addSetupPage(setupWizard->uploadPage, 3);
    }
    return QsPage::validatePage();
}

int classifyFile(const QString &fileName)
{
    // Cameras and Windows tools write the suffixes in capitals too.
    if (fileName.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive))
        return 1;
    for (const char *suffix : {".png", ".jpg", ".bmp", ".bin"}) {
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

    auto *browse = new QPushButton(QStringLiteral("Browse"));
    connect(browse, &QPushButton::clicked, this, &Korvo::on_fileSelectButton_clicked);
    grid->addWidget(browse, 1, 1, 1, 1);

    auto *help = new QLabel(tr("Select file upload to your Korvo.  Files can either be image files (png,jpg,bmp,bin), "
                               "or firmware files (.hex).  Click the Browse button to open a pop-up directory.\n\n"
                               "Click Next to continue or Cancel to exit."));
    help->setWordWrap(true);
    grid->addWidget(help, 0, 0, 1, 1);

    page->previewLabel = new QLabel;
    grid->addWidget(page->previewLabel, 2, 0, 1, 2);

    auto *caption = new MagicLabel;
    caption->setWordWrap(true);
    caption->registerAsField("dataFileCaption", page);
    grid->addWidget(caption, 3, 0, 1, 1);

    auto *status = new MagicLabel;
    status->setWordWrap(true);
    status->registerAsField("dataFileStatus", page);
    grid->addWidget(status, 4, 0, 1, 1);

    page->complete = false;
    page->setLayout(grid);
    return page;
}

void Korvo::on_fileSelectButton_clicked()
{
    const QString name = QFileDialog::getOpenFileName(
        this, tr("Open File..."), QString(), tr("firmware or image-Files (*.hex *.png *.jpg *.bin *.bmp)"));
    filePage->fileName = name;
    if (name.isEmpty())
        return;

    const int kind = classifyFile(name);
    if (kind == 0) {
        QMessageBox box;
        box.setText(name + QStringLiteral(" is not a valid file for the Korvo"));
        box.exec();
        filePage->setComplete(true);
        return;
    }

    // The file cannot be used: the page says why, shows nothing of it, and
    // Commit stays disabled until another file is chosen.
    auto refuse = [this, &name](const QString &why) {
        const QString message = name + QStringLiteral(" cannot be used: ") + why;
        setField(QStringLiteral("dataFilename"), name);
        filePage->previewLabel->setPixmap(QPixmap());
        setField(QStringLiteral("dataFileCaption"), QString());
        setField(QStringLiteral("dataFileStatus"), message);
        filePage->setComplete(false);
        QMessageBox box;
        box.setText(message);
        box.exec();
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
        QString why;
        picture = loadPatternPicture(name, &why);
        if (picture.isNull()) {
            refuse(why);
            return;
        }
        filePage->previewLabel->setPixmap(
            picture.scaled(previewWidth, previewHeight, Qt::KeepAspectRatio, Qt::FastTransformation));
        // The generator holds 1920 x 1080: another size is scaled to fit.
        QString caption = QStringLiteral("%1 x %2").arg(picture.width()).arg(picture.height());
        if (picture.size() != QSize(patternWidth, patternHeight))
            caption += QStringLiteral(", scaled to %1 x %2").arg(patternWidth).arg(patternHeight);
        setField(QStringLiteral("dataFileCaption"), caption);
    }
    setField(QStringLiteral("dataFileStatus"),
             tr("If the correct file name is shown, click Commit to continue . To select a different file "
                "click the Browse button again or click Cancel to exit."));
    filePage->setComplete(true);
}
