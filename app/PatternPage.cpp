// Page 3 for a picture: the user picks one of the ten pattern positions and
// Start replaces it with the picture and its LCD preview (the pattern run,
// on the wizard's device thread).
#include <memory>

#include <QButtonGroup>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVariant>

#include "DeviceThread.h"
#include "FileSelectPage.h"
#include "Korvo.h"
#include "MagicLabel.h"
#include "PatternRun.h"
#include "Progress.h"
#include "QsPage.h"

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
    for (int i = 0; i < PatternRun::positions; ++i) {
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
    if (deviceBusy())
        return;

    PatternJob job;
    // Read once: changing the choice during the run changes nothing for it.
    job.position = slotGroup ? slotGroup->checkedId() : 0;
    job.fileName = filePage ? filePage->fileName : QString();
    // The run works on an image: a pixmap belongs to the GUI thread.
    job.picture = picture.toImage();

    auto run = std::make_shared<PatternRun>(job);
    auto finish = [this, run] {
        const RunResult &result = run->result();
        if (!result.message.isEmpty()) {
            QMessageBox box;
            box.setText(result.message);
            box.exec();
        }
        // Start runs the whole sequence again while the picture is not in;
        // once it is, a failed preview is not worth another ten minutes.
        const bool again = !result.ok() && (result.state == GeneratorState::Untouched ||
                                            result.state == GeneratorState::PatternIncomplete);
        if (startButton && again)
            startButton->setEnabled(true);
        setProgress(100.0);
        setField(QStringLiteral("bmStatus1"), result.status);
        if (uploadPage)
            uploadPage->setComplete(true);
    };

    if (startButton)
        startButton->setEnabled(false);
    if (!run->prepare()) {
        finish();
        return;
    }
    progress->clearStop();
    deviceThread->start([this, run] { run->run(korvoIo, progress); }, finish);
}
