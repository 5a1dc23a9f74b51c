// Page 3 for a picture: the user picks one of the ten pattern positions and
// Start replaces it with the picture and its LCD preview.
#include <QAbstractButton>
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

#include "DetailsPane.h"
#include "FailureCause.h"
#include "FileSelectPage.h"
#include "Korvo.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "PatternImage.h"
#include "Progress.h"
#include "QsPage.h"
#include "RunClock.h"
#include "RunGuard.h"
#include "PageFit.h"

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
    showWrappedTextWhole(help);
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
    // Enter never starts a run by itself.
    startButton->setAutoDefault(false);
    connect(startButton, &QPushButton::clicked, this, &Korvo::on_loadBitmap_clicked);
    layout->addWidget(startButton, 10, 0, 1, 1);

    auto *bar = new QProgressBar;
    page->registerField(QStringLiteral("bmProgress"), bar, "value");
    layout->addWidget(bar, 10, 1, 1, 5);

    // The run's time, just over the bar's right end (in the free room beside
    // position 9).
    runClock = new RunClockLabel;
    layout->addWidget(runClock, 8, 2, 1, 4);

    auto *status = new MagicLabel;
    status->registerAsField("bmStatus1", page);
    layout->addWidget(status, 11, 0, 1, 6);

    addDetailsPane(layout, 12, 6);

    page->setLayout(layout);
    // Next waits for a run to end; nothing is shown yet, so no signal.
    page->complete = false;
    return page;
}

void Korvo::on_loadBitmap_clicked()
{
    // Run guard: a second Start during a progress report starts nothing; the
    // positions and navigation wait for the run.
    QList<QWidget *> positions;
    if (slotGroup) {
        for (QAbstractButton *button : slotGroup->buttons())
            positions << button;
    }
    RunGuard::Run guarded(*runGuard, uploadPage, positions);
    if (!guarded)
        return;

    const int position = slotGroup ? slotGroup->checkedId() : 0;
    const QString shortName = QFileInfo(filePage ? filePage->fileName : QString()).fileName();
    QString finalStatus;

    beginRunDetails(uploadPage, QStringLiteral("pattern position %1 from %2")
                                    .arg(position)
                                    .arg(filePage ? filePage->fileName : QString()));

    // Nothing is erased for a picture that cannot be sent.
    if (picture.isNull() || !korvoIo) {
        const QString error = QStringLiteral("Couldn't load ") + shortName +
                              (picture.isNull() ? QStringLiteral(": the picture could not be decoded")
                                                : QStringLiteral(": there is no connection to the generator"));
        logLine(error);
        QMessageBox box;
        box.setText(error);
        box.exec();
        setField(QStringLiteral("bmStatus1"), error);
        return;
    }

    if (startButton)
        startButton->setEnabled(false);
    setField(QStringLiteral("bmStatus1"), QStringLiteral("Erasing Flash"));
    if (runClock)
        runClock->start();
    QCoreApplication::processEvents();

    korvoIo->erasePatternSlot(position, progress); // an unfinished erase shows in the upload
    bool ok = !runGuard->stopRequested();
    if (ok)
        setProgress(0.0);

    const QImage patternImage = toPatternImage(picture);
    if (ok) {
        setField(QStringLiteral("bmStatus1"), QStringLiteral("Loading ") + shortName);
        QCoreApplication::processEvents();
        if (runClock)
            runClock->startStep(true);
        ok = korvoIo->loadImage(patternImage.constBits(), unsigned(patternImage.sizeInBytes()), progress);
    }
    if (ok) {
        setField(QStringLiteral("bmStatus1"), shortName + QStringLiteral(" Loaded Successfully"));
        setProgress(100.0);
    } else if (!runGuard->stopRequested()) {
        const QString error = QStringLiteral("Couldn't load ") + shortName + QStringLiteral(": ") +
                              uploadCause(runLines(), unsigned(patternImage.sizeInBytes()));
        logLine(error);
        QMessageBox box;
        box.setText(error);
        box.exec();
        if (startButton)
            startButton->setEnabled(true);
        finalStatus = QStringLiteral("Error loading ") + shortName;
    }

    const bool pictureIn = ok;
    if (ok) {
        setField(QStringLiteral("bmStatus1"), QStringLiteral("Loading LCD Preview."));
        const QImage preview = toLcdPreview(patternImage);
        setProgress(0.0);
        ok = korvoIo->loadLcdImage(position + firstPreviewIndex, preview.constBits(),
                                   unsigned(preview.sizeInBytes()), progress);
        if (!ok && !runGuard->stopRequested()) {
            finalStatus = QStringLiteral("Error loading LCD Preview");
            logLine(finalStatus + QStringLiteral(": ") + uploadCause(runLines(), unsigned(preview.sizeInBytes())));
        }
    }
    if (runClock)
        runClock->stop();

    // What the Finish page will say, and a stop in the status line.
    lastRunFailed = !ok;
    if (ok) {
        setProgress(100.0);
        finalStatus = QStringLiteral("KORVO Pattern has been installed.");
        finishText = QStringLiteral("Your Korvo generator is now updated: pattern position %1 holds %2.  Please "
                                    "cycle the power button for the changes to take effect.")
                         .arg(position)
                         .arg(shortName);
    } else if (pictureIn) {
        finishText = QStringLiteral("The picture %1 is installed at pattern position %2, but its LCD preview could "
                                    "not be sent: the generator's display may show an old or incomplete preview.  Run "
                                    "the wizard again to replace both.")
                         .arg(shortName)
                         .arg(position);
    } else {
        finishText = QStringLiteral("The pattern upload failed: pattern position %1 of your Korvo generator now holds "
                                    "an incomplete picture.  Run the wizard again to replace it.")
                         .arg(position);
    }
    // A stop asked for by the user: the window closes once the run is over.
    if (!ok && runGuard->stopRequested()) {
        finalStatus = pictureIn ? QStringLiteral("Stopped: the LCD preview of pattern position %1 is incomplete")
                                      .arg(position)
                                : QStringLiteral("Stopped: pattern position %1 now holds an incomplete picture")
                                      .arg(position);
        if (startButton)
            startButton->setEnabled(true);
    }
    logLine(finalStatus);
    setField(QStringLiteral("bmStatus1"), finalStatus);
    if (uploadPage)
        uploadPage->setComplete(true);
}
