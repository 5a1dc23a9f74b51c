// Every text a run puts on page 3 fits the widget that shows it, in the font
// the process is given (TestFont.h): the wizard is shown on page 3 as a
// verified serial port page and a chosen file leave it, Start runs a firmware
// update or a pattern upload against the simulated generator, one that ends
// well and one that fails, and every few milliseconds while it goes on
// (each phase's name, the run's clock, the status line's texts, the message
// box of a failure) and once it has ended every visible label, check box and
// button of the window is measured against the room it has.
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QButtonGroup>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "FileSelectPage.h"
#include "FirmwareHex.h"
#include "ModalDialogs.h"
#include "SimTimings.h"
#include "StepPageTest.h"
#include "TestFont.h"
#include "TextFit.h"

// Resources are registered from the global namespace.
static void initArtworkResource()
{
    Q_INIT_RESOURCE(artwork);
}

namespace {

struct RunCase {
    const char *name;
    bool firmware; // a firmware update, or a pattern upload
    std::vector<std::string> simArgs;
    bool fails;
};

void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

// Measures the window's texts every 5 ms while it lives and keeps each
// clipped one once, with the status line it came with.
class ClipWatch : public QObject {
public:
    ClipWatch(QWidget *window, MagicLabel *status)
        : window_(window)
        , status_(status)
    {
        connect(&timer_, &QTimer::timeout, this, [this] { look(); });
        timer_.start(5);
    }

    void look()
    {
        ++looks;
        // A text just set waits for its layout to be done, a posted event
        // for each level from the label up to the window: what is measured
        // is what the next paint shows.
        for (int i = 0; i < 6; ++i)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (const textfit::Clipped &c : textfit::clippedTexts(window_)) {
            std::ostringstream line;
            line << c << " (status: \"" << status_->text().toStdString() << "\")";
            clipped.insert(line.str());
        }
    }

    int looks = 0;
    std::set<std::string> clipped;

private:
    QWidget *window_;
    MagicLabel *status_;
    QTimer timer_;
};

class RunTextFit : public StepPageTest, public ::testing::WithParamInterface<RunCase> {
protected:
    static void SetUpTestSuite() { initArtworkResource(); }

    void SetUp() override
    {
        const RunCase &c = GetParam();
        std::vector<std::string> args = {"--erase-ms", "20"};
        args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
        ASSERT_NO_FATAL_FAILURE(startGenerator(args));
        ASSERT_NO_FATAL_FAILURE(connectTo(sim->path()));
        wizard.runTimings = simTimings();
        wizard.filePage = new FileSelectPage(&wizard, "Select File");
        wizard.addSetupPage(wizard.filePage, 2);
        if (c.firmware) {
            const std::string hex = work.file("firmware.hex");
            ASSERT_NO_FATAL_FAILURE(writeHexFile(hex, flashBase, firmwareImage(3001)));
            wizard.filePage->fileName = QString::fromStdString(hex);
            ASSERT_NO_FATAL_FAILURE(watch(wizard.createFirmwarePage()));
        } else {
            QImage image(64, 32, QImage::Format_RGB32);
            image.fill(Qt::darkCyan);
            wizard.filePage->fileName = QStringLiteral("/home/technician/Pictures/calibration-chart-final.png");
            wizard.picture = QPixmap::fromImage(image);
            ASSERT_NO_FATAL_FAILURE(watch(wizard.createPatternPage()));
            wizard.slotGroup->button(7)->click();
        }
        wizard.setStartId(3);
        wizard.show();
        ASSERT_EQ(wizard.currentPage(), wizard.uploadPage);
        for (int i = 0; i < 4; ++i)
            QTest::qWait(5);
    }

    TempDir work;
};

} // namespace

TEST_P(RunTextFit, EveryTextFitsDuringAndAfterTheRun)
{
    const RunCase &c = GetParam();
    ModalDialogs dialogs;
    ClipWatch watchTexts(&wizard, status);
    watchTexts.look();
    clickStart();
    // The outcome shown, the window laid out for it.
    for (int i = 0; i < 10; ++i)
        QTest::qWait(5);
    watchTexts.look();

    // A failure says so in a message box.
    EXPECT_EQ(dialogs.messages.isEmpty(), !c.fails) << dialogs.messages.join('|').toStdString();
    // Looked at all along: during the run, not only before and after it.
    EXPECT_GT(watchTexts.looks, 10);
    std::string all;
    for (const std::string &line : watchTexts.clipped)
        all += "\n  " + line;
    EXPECT_EQ(all, "") << "statuses: " << statuses.join(" | ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunTextFit,
    ::testing::Values(RunCase{"FirmwareUpdate", true, {}, false},
                      RunCase{"FirmwareWriteRefused", true, {"--boot-nack-write=2"}, true},
                      RunCase{"PatternUpload", false, {}, false},
                      RunCase{"PatternGeneratorFallsSilent", false, {"--fault", "stop-at-block=20"}, true}),
    [](const ::testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

int main(int argc, char **argv)
{
    return runWithTestFont(argc, argv, "RunTextFitTest");
}
