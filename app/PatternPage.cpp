// Page 3 for a picture: the user picks one of the ten pattern positions and
// Start replaces it with the picture and its LCD preview.
#include <QButtonGroup>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVariant>

#include "FileSelectPage.h"
#include "Korvo.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "PatternImage.h"
#include "Progress.h"
#include "QsPage.h"

namespace {

constexpr int patternPositions = 10;
// LCD preview indices 36 to 45 belong to pattern positions 0 to 9.
constexpr int firstPreviewIndex = 36;

} // namespace

QsPage *Korvo::createPatternPage()
{
    auto *page = new QsPage("Load Bitmap");
    auto *layout = new QGridLayout;
    layout->setContentsMargins(0, 0, 0, 0);

    auto *help = new QLabel(
        tr("Select the pattern you want to replace, the image may not match if you have changed pattern's, for "
           "your convenience the position number is also on the image, the position corresponds with pressing the "
           "\"up\" button to move through the patterns"));
    help->setWordWrap(true);
    layout->addWidget(help, 0, 0, 1, 6);

    // The group belongs to the wizard, like the member that holds it.
    slotGroup = new QButtonGroup(this);
    for (int i = 0; i < patternPositions; ++i) {
        auto *button = new QRadioButton;
        button->setIcon(QIcon(QString::asprintf(":/Artwork/preview/pattern-%d.png", i)));
        button->setIconSize(QSize(100, 100));
        button->setChecked(i == 0);
        slotGroup->addButton(button, i);
        layout->addWidget(button, 2 * (i / 3) + 1, 2 * (i % 3), 2, 2);
    }

    startButton = new QPushButton(QStringLiteral("Start"));
    connect(startButton, &QPushButton::clicked, this, &Korvo::on_loadBitmap_clicked);
    layout->addWidget(startButton, 10, 0, 1, 1);

    auto *bar = new QProgressBar;
    page->registerField(QStringLiteral("bmProgress"), bar, "value");
    layout->addWidget(bar, 10, 1, 1, 5);

    auto *status = new MagicLabel;
    status->registerAsField("bmStatus1", page);
    layout->addWidget(status, 11, 0, 1, 6);

    page->setLayout(layout);
    // Next waits for a run to end; nothing is shown yet, so no signal.
    page->complete = false;
    return page;
}

void Korvo::on_loadBitmap_clicked()
{
    const int position = slotGroup ? slotGroup->checkedId() : 0;
    const QString shortName = QFileInfo(filePage ? filePage->fileName : QString()).fileName();
    QString finalStatus;

    if (startButton)
        startButton->setEnabled(false);
    setField(QStringLiteral("bmStatus1"), QStringLiteral("Erasing Flash"));
    QCoreApplication::processEvents();

    // Without a connection every step below fails and says so.
    bool ok = korvoIo != nullptr;
    if (ok)
        korvoIo->erasePatternSlot(position, progress); // an unfinished erase shows in the upload
    setProgress(0.0);

    setField(QStringLiteral("bmStatus1"), QStringLiteral("Loading ") + shortName);
    QCoreApplication::processEvents();

    const QImage patternImage = toPatternImage(picture);
    ok = ok && korvoIo->loadImage(patternImage.constBits(), unsigned(patternImage.sizeInBytes()), progress);
    if (ok) {
        setField(QStringLiteral("bmStatus1"), shortName + QStringLiteral(" Loaded Successfully"));
    } else {
        QMessageBox box;
        box.setText(QStringLiteral("Couldn't load ") + shortName);
        box.exec();
        if (startButton)
            startButton->setEnabled(true);
        finalStatus = QStringLiteral("Error loading ") + shortName;
    }
    setProgress(100.0);

    if (ok) {
        setField(QStringLiteral("bmStatus1"), QStringLiteral("Loading LCD Preview."));
        const QImage preview = toLcdPreview(patternImage);
        setProgress(0.0);
        ok = korvoIo->loadLcdImage(position + firstPreviewIndex, preview.constBits(),
                                   unsigned(preview.sizeInBytes()), progress);
        if (!ok)
            finalStatus = QStringLiteral("Error loading LCD Preview");
    }
    setProgress(100.0);

    if (ok)
        finalStatus = QStringLiteral("KORVO Pattern has been installed.");
    setField(QStringLiteral("bmStatus1"), finalStatus);
    if (uploadPage)
        uploadPage->setComplete(true);
}
