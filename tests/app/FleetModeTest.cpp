// The wizard's "Several generators" mode through its own pages and buttons,
// against several simulated generators on pseudo-terminals: Verify marks
// every checked port, page 3 shows a row per generator under one Start and
// one Stop, and each row (and the Finish page) says what its own generator
// was left with, whatever the others did.
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "QtPrinters.h"

#include "BootSimSupport.h"
#include "DetailsPane.h"
#include "DiagnosticLog.h"
#include "FileSelectPage.h"
#include "FirmwareHex.h"
#include "FlashAfter.h"
#include "FleetMode.h"
#include "Korvo.h"
#include "MagicLabel.h"
#include "ModalDialogs.h"
#include "PatternImage.h"
#include "QsPage.h"
#include "Ser2NetBridge.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "TempDir.h"
#include "WizardFixture.h"

namespace {

class SeveralGenerators : public WizardFixture {
protected:
    struct Generator {
        std::string name;
        // The port the wizard lists for it.
        std::string port;
        std::unique_ptr<TempDir> dump = std::make_unique<TempDir>();
        std::unique_ptr<SimProcess> sim;
    };

    // One simulated generator for each list of options, listed as
    // "Korvo sim 1", "Korvo sim 2" ... in that order; the one at index
    // behindServer (if any) behind ser2net's RFC 2217 accepter, listed as
    // its rfc2217:// port.
    void startGenerators(const std::vector<std::vector<std::string>> &options, int behindServer = -1)
    {
        std::string listed;
        for (size_t i = 0; i < options.size(); ++i) {
            Generator g;
            g.name = "Korvo sim " + std::to_string(i + 1);
            std::vector<std::string> args = {"--dump", g.dump->path(), "--erase-ms", "20"};
            args.insert(args.end(), options[i].begin(), options[i].end());
            g.sim = std::make_unique<SimProcess>(args);
            ASSERT_TRUE(g.sim->ok()) << g.name;
            g.port = g.sim->path();
            if (int(i) == behindServer) {
                bridge = std::make_unique<Ser2NetBridge>(g.sim->path(), std::vector<std::string>{"chardelay: false"},
                                                         Ser2NetBridge::Accepter::Rfc2217);
                ASSERT_TRUE(bridge->ok()) << "is ser2net installed? (scripts/setup.sh)\n" << bridge->log();
                g.port = bridge->portName();
            }
            listed += (listed.empty() ? "" : ";") + g.port + "=" + g.name;
            generators.push_back(std::move(g));
        }
        qputenv("KORVO_VIRTUAL_PORTS", QByteArray::fromStdString(listed));
    }

    // Chooses "Several generators", checks every listed port and presses
    // Verify; returns the list's entries as they are then marked.
    QStringList verifyAll()
    {
        auto *choice = wizard->serialPage->findChild<QCheckBox *>(QStringLiteral("severalGenerators"));
        EXPECT_NE(choice, nullptr);
        if (!choice)
            return {};
        choice->click();
        QListWidget *list = wizard->fleet->portList();
        EXPECT_TRUE(list->isVisible());
        EXPECT_FALSE(wizard->portCombo->isVisible());
        EXPECT_EQ(list->count(), int(generators.size()));
        for (int i = 0; i < list->count(); ++i)
            list->item(i)->setCheckState(Qt::Checked);
        ModalDialogs dialogs;
        pageButton(wizard->serialPage, "Verify Serial Port")->click();
        waitForDevice();
        EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
        QStringList marks;
        for (int i = 0; i < list->count(); ++i)
            marks << list->item(i)->text();
        return marks;
    }

    // Verify, Next, Browse for path, Commit: the wizard on page 3.
    void upToPageThree(const QString &path, QStringList *marks = nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(openWizard());
        const QStringList marked = verifyAll();
        if (marks)
            *marks = marked;
        click(QWizard::NextButton);
        ASSERT_EQ(wizard->currentId(), 2);
        ModalDialogs dialogs;
        dialogs.choose(path);
        pageButton(wizard->filePage, "Browse")->click();
        ASSERT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
        click(QWizard::CommitButton);
        ASSERT_EQ(wizard->currentId(), 3);
    }

    // Each row's port, phase and sentence, as the page shows them.
    struct RowText {
        QString port, phase, result;
        int bar;
    };
    std::vector<RowText> rows() const
    {
        std::vector<RowText> out;
        for (const FleetMode::Row &row : wizard->fleet->rows())
            out.push_back({row.port->text(), row.phase->text(), row.result->text(), row.bar->value()});
        return out;
    }

    QString firmware(const std::vector<uint8_t> &data)
    {
        const std::string path = files.file("firmware.hex");
        writeHexFile(path, flashBase, data);
        return QString::fromStdString(path);
    }

    QString picture(const std::string &file)
    {
        QImage image(1920, 1080, QImage::Format_RGB32);
        for (int y = 0; y < 1080; ++y)
            for (int x = 0; x < 1920; ++x)
                image.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, (x + y) & 0xFF));
        const QString path = QString::fromStdString(files.file(file));
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }

    // The flash of a part whose pages the image covers were erased and then
    // written up to written bytes of data.
    static std::vector<uint8_t> partlyWritten(const std::vector<uint8_t> &data, size_t written)
    {
        std::vector<uint8_t> block(data.size(), 0xFF);
        std::copy(data.begin(), data.begin() + written, block.begin());
        return bootsim::flashAfter(bootsim::oldFlash(), {{flashBase, block}});
    }

    std::vector<Generator> generators;
    std::unique_ptr<Ser2NetBridge> bridge;
};

} // namespace

// Six generators checked: one silent at Verify, one found waiting in its
// bootloader, five updated at once; of those one is pulled in the middle of
// the write and one's bootloader never confirms the erase. The three others'
// flash holds the new firmware byte for byte, the pulled one's flash is what
// its row says, the Finish page lists every generator's outcome and the
// report has a record for each one of the run.
TEST_F(SeveralGenerators, FirmwareOnFiveOfSixWhileOneIsPulledAndOneNeverConfirmsTheErase)
{
    ASSERT_NO_FATAL_FAILURE(startGenerators(
        {{"--pace", "115200"}, {"--pace", "115200", "--boot-hangup-write=3"}, {"--fault", "silent", "--boot-no-sync"},
         {"--pace", "115200"}, {"--pace", "115200"}, {"--pace", "115200", "--boot-erase-hang"}}));
    // The fifth waits in its bootloader, as an update that did not finish
    // leaves it.
    ASSERT_TRUE(bootsim::enterBootloader(*generators[4].sim));
    const auto data = firmwareImage(20000);
    QStringList marks;
    ASSERT_NO_FATAL_FAILURE(upToPageThree(firmware(data), &marks));
    EXPECT_EQ(marks, (QStringList{"Korvo sim 1 — found: the generator answers",
                                  "Korvo sim 2 — found: the generator answers",
                                  "Korvo sim 3 — silent: neither the generator nor its bootloader answered",
                                  "Korvo sim 4 — found: the generator answers",
                                  "Korvo sim 5 — bootloader: it waits in its bootloader, where an earlier firmware "
                                  "update left it; only a firmware file finishes its update",
                                  "Korvo sim 6 — found: the generator answers"}));
    EXPECT_EQ(wizard->uploadPage->title(), QString("Firmware"));

    std::vector<RowText> before = rows();
    ASSERT_EQ(before.size(), 5u);
    EXPECT_EQ(before[0].port, QString("Korvo sim 1"));
    EXPECT_EQ(before[1].port, QString("Korvo sim 2"));
    EXPECT_EQ(before[2].port, QString("Korvo sim 4"));
    EXPECT_EQ(before[3].port, QString("Korvo sim 5"));
    EXPECT_EQ(before[0].phase, QString("Ready"));
    EXPECT_EQ(before[3].phase, QString("In its bootloader"));
    EXPECT_FALSE(button(QWizard::NextButton)->isEnabled());

    // While the runs go on, each row shows its own phase.
    QStringList phasesSeen;
    // The pulled one's row says so while the others still write or read back.
    bool failedWhileOthersRun = false;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        const auto &rows = wizard->fleet->rows();
        for (const FleetMode::Row &row : rows)
            if (!phasesSeen.contains(row.phase->text()))
                phasesSeen << row.phase->text();
        if (rows[1].phase->text() == "Failed" && rows[1].result->text().startsWith("Failed: ") &&
            (rows[0].phase->text() == "Writing" || rows[0].phase->text() == "Reading back"))
            failedWhileOthersRun = true;
    });
    look.start(5);
    ModalDialogs dialogs;
    wizard->startButton->click();
    EXPECT_TRUE(wizard->fleet->stopButton()->isEnabled());
    waitForDevice();
    look.stop();
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    EXPECT_TRUE(phasesSeen.contains("Writing")) << phasesSeen.join('|').toStdString();
    EXPECT_TRUE(phasesSeen.contains("Erasing")) << phasesSeen.join('|').toStdString();
    EXPECT_TRUE(failedWhileOthersRun);

    const std::vector<RowText> after = rows();
    ASSERT_EQ(after.size(), 5u);
    const QString done = "Done. The generator runs the new firmware.";
    EXPECT_EQ(after[0].phase, QString("Done"));
    EXPECT_EQ(after[0].result, done);
    EXPECT_EQ(after[0].bar, 100);
    EXPECT_EQ(after[2].phase, QString("Done"));
    EXPECT_EQ(after[2].result, done);
    // The one Verify found in its bootloader: its update finished from there.
    EXPECT_EQ(after[3].phase, QString("Done"));
    EXPECT_EQ(after[3].result, done);
    // The one whose bootloader never confirmed the erase.
    EXPECT_EQ(after[4].phase, QString("Failed"));
    EXPECT_EQ(after[4].result, QString("Failed: Couldn't erase flash: the bootloader did not acknowledge the flash "
                                       "erase. The generator is waiting in its bootloader; its flash may be partly "
                                       "erased. Leave it switched on and run the wizard again for this generator: "
                                       "Verify finds it waiting in its bootloader."));
    EXPECT_EQ(after[1].phase, QString("Failed"));
    const QString pulledPort = QString::fromStdString(generators[1].sim->path());
    EXPECT_TRUE(after[1].result.startsWith("Failed: Couldn't load new firmware: " + pulledPort +
                                           ": the USB serial adapter was unplugged while writing the flash"))
        << after[1].result.toStdString();
    EXPECT_TRUE(after[1].result.endsWith(
        "The generator is waiting in its bootloader; its flash is erased and partly written. Plug its USB serial "
        "adapter back in, then run the wizard again for this generator."))
        << after[1].result.toStdString();
    EXPECT_LT(after[1].bar, 100);

    // Each row's Details hold its own generator's lines, never another's;
    // the log file has them after their ports.
    std::vector<QString> details;
    for (const FleetMode::Row &row : wizard->fleet->rows())
        details.push_back(row.details->lines->toPlainText());
    const QString unplugged = pulledPort + ": the USB serial adapter was unplugged";
    EXPECT_TRUE(details[1].contains(unplugged)) << details[1].toStdString();
    for (size_t i : {size_t(0), size_t(2)}) {
        EXPECT_FALSE(details[i].contains(pulledPort)) << details[i].toStdString();
        EXPECT_TRUE(details[i].contains("res: 0x79")) << details[i].toStdString();
    }
    const std::string file = logDir.readText("korvo-setup.log");
    EXPECT_NE(file.find(" korvo-setup: " + pulledPort.toStdString() + ": " + unplugged.toStdString()),
              std::string::npos)
        << file;

    // The flash of each, byte for byte.
    for (size_t i : {size_t(0), size_t(3), size_t(4)}) {
        ASSERT_TRUE(generators[i].sim->waitForLog("now running the generator", 5000)) << generators[i].sim->log();
        EXPECT_TRUE(generators[i].dump->read("flash.bin") == bootsim::flashAfter(bootsim::oldFlash(), {{flashBase, data}}))
            << generators[i].name;
    }
    // The pulled one: the image's pages erased, and written from the start
    // up to the block during which the line went, and no further.
    const std::vector<uint8_t> pulled = generators[1].dump->read("flash.bin");
    ASSERT_EQ(pulled.size(), bootsim::oldFlash().size());
    size_t written = 0;
    while (written < data.size() && pulled[written] == data[written])
        ++written;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size() / 2);
    EXPECT_TRUE(pulled == partlyWritten(data, written)) << written;
    // The silent one was never written to.
    EXPECT_FALSE(generators[2].dump->exists("flash.bin") &&
                 generators[2].dump->read("flash.bin") != bootsim::oldFlash());

    EXPECT_EQ(wizard->field("bmStatus1").toString(), QString("3 of 5 generators updated."));
    // Not all updated: the step is not checked once the page is left.
    click(QWizard::NextButton);
    ASSERT_EQ(wizard->currentId(), 4);
    EXPECT_FALSE(wizard->uploadPage->stepBox->isChecked());
    const QString finish = wizard->finishLabel->text();
    EXPECT_TRUE(finish.startsWith("3 of 5 generators are updated.")) << finish.toStdString();
    EXPECT_TRUE(finish.contains("Korvo sim 6: " + after[4].result)) << finish.toStdString();
    EXPECT_TRUE(finish.contains("Korvo sim 5: " + done)) << finish.toStdString();
    EXPECT_TRUE(finish.contains("Korvo sim 1: " + done)) << finish.toStdString();
    EXPECT_TRUE(finish.contains("Korvo sim 4: " + done)) << finish.toStdString();
    EXPECT_TRUE(finish.contains("Korvo sim 2: " + after[1].result)) << finish.toStdString();
    EXPECT_TRUE(finish.contains("Korvo sim 3: not updated: silent: neither the generator nor its bootloader answered"))
        << finish.toStdString();

    // "Save report..." writes one JSON object a generator of the run, each
    // with its own port, outcome and state.
    auto *save = wizard->findChild<QPushButton *>(QStringLiteral("saveReport"));
    ASSERT_NE(save, nullptr);
    ASSERT_TRUE(save->isVisible());
    const QString reportPath = QString::fromStdString(files.file("report.jsonl"));
    dialogs.choose(reportPath);
    save->click();
    EXPECT_EQ(dialogs.fileDialogs, 1);
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    const std::string report = files.readText("report.jsonl");
    const QList<QByteArray> lines = QByteArray::fromStdString(report).split('\n');
    ASSERT_EQ(lines.size(), 6) << report; // five lines, each ended
    EXPECT_TRUE(lines[5].isEmpty());
    const QString sha = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(files.readText("firmware.hex")), QCryptographicHash::Sha256)
            .toHex());
    const size_t order[] = {0, 1, 3, 4, 5};
    for (int i = 0; i < 5; ++i) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(lines[i], &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].toStdString();
        ASSERT_TRUE(doc.isObject()) << lines[i].toStdString();
        const QJsonObject o = doc.object();
        EXPECT_EQ(o.value("port").toString().toStdString(), generators[order[i]].sim->path());
        EXPECT_EQ(o.value("job").toString(), QString("firmware"));
        EXPECT_TRUE(o.value("position").isNull());
        EXPECT_EQ(o.value("file").toString(), QString::fromStdString(files.file("firmware.hex")));
        EXPECT_EQ(o.value("sha256").toString(), sha);
        EXPECT_TRUE(o.value("start").toString().endsWith('Z')) << lines[i].toStdString();
        EXPECT_LE(o.value("start").toString(), o.value("end").toString());
        if (i == 4) {
            EXPECT_EQ(o.value("outcome").toString(), QString("device-failed"));
            EXPECT_EQ(o.value("exit_status").toInt(), 1);
            EXPECT_EQ(o.value("state").toString(),
                      QString("The generator is waiting in its bootloader; its flash may be partly erased."));
            EXPECT_EQ(o.value("erased").toString(), QString());
            EXPECT_EQ(o.value("bytes_written").toInt(), 0);
            EXPECT_FALSE(o.value("verified").toBool());
            continue;
        }
        EXPECT_EQ(o.value("erased").toString(), QString("pages 0-19"));
        if (i == 1) {
            EXPECT_EQ(o.value("outcome").toString(), QString("device-failed"));
            EXPECT_EQ(o.value("exit_status").toInt(), 1);
            EXPECT_EQ(o.value("state").toString(),
                      QString("The generator is waiting in its bootloader; its flash is erased and partly written."));
            EXPECT_GT(o.value("bytes_written").toInt(), 0);
            EXPECT_LT(o.value("bytes_written").toInt(), int(data.size()));
            EXPECT_FALSE(o.value("verified").toBool());
        } else {
            EXPECT_EQ(o.value("outcome").toString(), QString("done"));
            EXPECT_EQ(o.value("exit_status").toInt(), 0);
            EXPECT_EQ(o.value("state").toString(), QString("The generator runs the new firmware."));
            EXPECT_EQ(o.value("bytes_written").toInt(), int(data.size()));
            EXPECT_TRUE(o.value("verified").toBool());
        }
    }
}

// Three generators get the same picture at once: one goes silent in the
// middle of it, one is pulled, one finishes; the finished one holds the
// picture byte for byte, and each row says what its position holds.
TEST_F(SeveralGenerators, PatternOnThreeWhileOneFallsSilentAndOneIsPulled)
{
    ASSERT_NO_FATAL_FAILURE(
        startGenerators({{"--fault", "stop-at-block=40"}, {}, {"--fault", "hangup-at-block=300"}}));
    const QString path = picture("bars.png");
    ASSERT_NO_FATAL_FAILURE(upToPageThree(path));
    EXPECT_EQ(wizard->uploadPage->title(), QString("Load Bitmap"));
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_FALSE(wizard->startButton->isEnabled());
    const auto positions = wizard->uploadPage->findChildren<QButtonGroup *>();
    ASSERT_EQ(positions.size(), 1);
    positions[0]->button(2)->click();
    ASSERT_TRUE(wizard->startButton->isEnabled());

    ModalDialogs dialogs;
    wizard->startButton->click();
    waitForDevice();
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();

    const std::vector<RowText> after = rows();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].phase, QString("Done"));
    EXPECT_EQ(after[1].result, QString("Done. Pattern position 2 holds the new picture."));
    EXPECT_EQ(after[0].phase, QString("Failed"));
    EXPECT_TRUE(after[0].result.contains("the generator stopped answering")) << after[0].result.toStdString();
    EXPECT_TRUE(after[0].result.endsWith("Pattern position 2 holds an incomplete picture. Run the wizard again "
                                         "for this generator."))
        << after[0].result.toStdString();
    EXPECT_EQ(after[2].phase, QString("Failed"));
    EXPECT_TRUE(after[2].result.contains(QString::fromStdString(generators[2].sim->path()) +
                                         ": the USB serial adapter was unplugged while uploading the picture"))
        << after[2].result.toStdString();
    EXPECT_TRUE(after[2].result.endsWith("Pattern position 2 holds an incomplete picture. Plug its USB serial "
                                         "adapter back in, then run the wizard again for this generator."))
        << after[2].result.toStdString();

    const QImage sent = toPatternImage(QPixmap(path));
    ASSERT_TRUE(generators[1].sim->waitForLog("preview received", 5000)) << generators[1].sim->log();
    const auto bytes = generators[1].dump->read("pattern-02.rgb");
    ASSERT_EQ(bytes.size(), size_t(patternBytes));
    EXPECT_TRUE(bytes == std::vector<uint8_t>(sent.constBits(), sent.constBits() + sent.sizeInBytes()));
    for (size_t i : {size_t(0), size_t(2)})
        EXPECT_LT(generators[i].dump->read("pattern-02.rgb").size(), size_t(patternBytes)) << generators[i].name;

    click(QWizard::NextButton);
    ASSERT_EQ(wizard->currentId(), 4);
    EXPECT_TRUE(wizard->finishLabel->text().startsWith("1 of 3 generators are updated."))
        << wizard->finishLabel->text().toStdString();

    // The report: each generator's own outcome and what its position holds.
    QString why;
    ASSERT_TRUE(wizard->fleet->saveReport(QString::fromStdString(files.file("pattern.jsonl")), &why))
        << why.toStdString();
    const QList<QByteArray> lines = QByteArray::fromStdString(files.readText("pattern.jsonl")).split('\n');
    ASSERT_EQ(lines.size(), 4);
    const char *outcomes[] = {"device-failed", "done", "device-failed"};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject o = QJsonDocument::fromJson(lines[i]).object();
        EXPECT_EQ(o.value("port").toString().toStdString(), generators[size_t(i)].sim->path());
        EXPECT_EQ(o.value("job").toString(), QString("pattern"));
        EXPECT_EQ(o.value("position").toInt(-1), 2);
        EXPECT_EQ(o.value("outcome").toString(), QString(outcomes[i])) << i;
        EXPECT_EQ(o.value("exit_status").toInt(), i == 1 ? 0 : 1) << i;
        EXPECT_EQ(o.value("state").toString(), QString(i == 1 ? "Pattern position 2 holds the new picture."
                                                              : "Pattern position 2 holds an incomplete picture."))
            << i;
        EXPECT_FALSE(o.value("verified").toBool());
    }
}

namespace {

// Presses Start, and the page's Stop once every row is in phase with its
// bar at percent or more (look ticking meanwhile).
void stopWhenAllAt(Korvo &wizard, const QString &phase, int percent, QTimer &look)
{
    auto stopped = std::make_shared<bool>(false);
    QObject::connect(&look, &QTimer::timeout, [&wizard, phase, percent, stopped] {
        if (*stopped)
            return;
        const auto &rows = wizard.fleet->rows();
        for (const FleetMode::Row &row : rows) {
            if (row.phase->text() != phase || row.bar->value() < percent)
                return;
        }
        *stopped = true;
        EXPECT_TRUE(wizard.fleet->stopButton()->isEnabled());
        wizard.fleet->stopButton()->click();
        EXPECT_FALSE(wizard.fleet->stopButton()->isEnabled());
    });
    look.start(5);
    wizard.startButton->click();
}

} // namespace

// Stop during the write: every generator stops at its next block, each row
// says where its generator is left, and each one's flash is just that: its
// pages erased and written up to where it stopped. The Finish page says so.
TEST_F(SeveralGenerators, StopStopsEveryFirmwareUpdateAtABlock)
{
    ASSERT_NO_FATAL_FAILURE(startGenerators({{"--pace", "115200"}, {"--pace", "115200"}, {"--pace", "115200"}}));
    const auto data = firmwareImage(20000);
    ASSERT_NO_FATAL_FAILURE(upToPageThree(firmware(data)));
    ASSERT_EQ(rows().size(), 3u);
    QTimer look;
    auto seen = std::make_shared<QStringList>();
    ModalDialogs dialogs;
    stopWhenAllAt(*wizard, "Writing", 10, look);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (wizard->fleet->stopButton()->isEnabled())
            return;
        for (const FleetMode::Row &row : wizard->fleet->rows())
            if (!seen->contains(row.phase->text()))
                *seen << row.phase->text();
    });
    waitForDevice();
    look.stop();
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    EXPECT_TRUE(seen->contains("Stopping")) << seen->join('|').toStdString();
    // The window stays: the stop was the page's, not Cancel's.
    EXPECT_TRUE(wizard->isVisible());

    const std::vector<RowText> after = rows();
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].phase, QString("Stopped")) << i;
        EXPECT_EQ(after[i].result,
                  QString("Stopped. The generator is waiting in its bootloader; its flash is erased and partly "
                          "written."))
            << i;
        const std::vector<uint8_t> flash = generators[i].dump->read("flash.bin");
        ASSERT_EQ(flash.size(), bootsim::oldFlash().size()) << i;
        size_t written = 0;
        while (written < data.size() && flash[written] == data[written])
            ++written;
        // At least the tenth it was stopped at, and not the whole image.
        EXPECT_GE(written, data.size() / 10) << i;
        EXPECT_LT(written, data.size()) << i;
        EXPECT_TRUE(flash == partlyWritten(data, written)) << i << ": " << written;
    }
    click(QWizard::NextButton);
    ASSERT_EQ(wizard->currentId(), 4);
    EXPECT_TRUE(wizard->finishLabel->text().startsWith("0 of 3 generators are updated."))
        << wizard->finishLabel->text().toStdString();
}

// Stop during a picture: each row says its position holds an incomplete
// picture, and each generator got part of the picture only.
TEST_F(SeveralGenerators, StopStopsEveryPictureUploadAtABlock)
{
    ASSERT_NO_FATAL_FAILURE(startGenerators({{}, {}, {}}));
    ASSERT_NO_FATAL_FAILURE(upToPageThree(picture("bars.png")));
    const auto positions = wizard->uploadPage->findChildren<QButtonGroup *>();
    ASSERT_EQ(positions.size(), 1);
    positions[0]->button(1)->click();
    QTimer look;
    stopWhenAllAt(*wizard, "Uploading picture", 5, look);
    waitForDevice();
    look.stop();

    const std::vector<RowText> after = rows();
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].phase, QString("Stopped")) << i;
        EXPECT_EQ(after[i].result, QString("Stopped. Pattern position 1 holds an incomplete picture.")) << i;
        ASSERT_TRUE(generators[i].sim->waitForLog("erasing pattern position 01", 2000)) << generators[i].sim->log();
        EXPECT_EQ(generators[i].sim->log().find("preview received"), std::string::npos) << i;
        EXPECT_LT(generators[i].dump->read("pattern-01.rgb").size(), size_t(patternBytes)) << i;
    }
}

// A bad file is refused once, before anything goes to any generator: one
// message, the rows untouched, every generator still answering, and "Back"
// leads to the file page for another file.
TEST_F(SeveralGenerators, BadFileIsRefusedOnceBeforeAnyPortIsUsed)
{
    ASSERT_NO_FATAL_FAILURE(startGenerators({{}, {}, {}}));
    const std::string path = files.file("broken.hex");
    // A data record whose checksum is off by one.
    writeText(path, ":04000000005000208D\n:00000001FF\n");
    ASSERT_NO_FATAL_FAILURE(upToPageThree(QString::fromStdString(path)));
    ModalDialogs dialogs;
    wizard->startButton->click();
    waitForDevice();
    ASSERT_EQ(dialogs.messages.size(), 1) << dialogs.messages.join('|').toStdString();
    EXPECT_TRUE(dialogs.messages[0].startsWith("Couldn't read " + QString::fromStdString(path)))
        << dialogs.messages[0].toStdString();
    EXPECT_TRUE(wizard->field("bmStatus1").toString().endsWith("Click \"Back\" to choose another file."))
        << wizard->field("bmStatus1").toString().toStdString();
    for (const RowText &row : rows()) {
        EXPECT_EQ(row.phase, QString("Ready"));
        EXPECT_EQ(row.bar, 0);
        EXPECT_TRUE(row.result.isEmpty()) << row.result.toStdString();
    }
    for (const Generator &g : generators)
        EXPECT_EQ(g.sim->log().find("now running the bootloader"), std::string::npos) << g.sim->log();
    EXPECT_FALSE(button(QWizard::NextButton)->isEnabled());
    click(QWizard::BackButton);
    ASSERT_EQ(wizard->currentId(), 2);

    // Another file, and the same generators take it.
    const auto data = firmwareImage(2000);
    dialogs.choose(firmware(data));
    pageButton(wizard->filePage, "Browse")->click();
    click(QWizard::CommitButton);
    ASSERT_EQ(wizard->currentId(), 3);
    wizard->startButton->click();
    waitForDevice();
    EXPECT_EQ(dialogs.messages.size(), 1) << dialogs.messages.join('|').toStdString();
    for (const RowText &row : rows())
        EXPECT_EQ(row.result, QString("Done. The generator runs the new firmware.")) << row.port.toStdString();
    for (const Generator &g : generators) {
        ASSERT_TRUE(g.sim->waitForLog("now running the generator", 5000)) << g.sim->log();
        EXPECT_TRUE(g.dump->read("flash.bin") == bootsim::flashAfter(bootsim::oldFlash(), {{flashBase, data}}))
            << g.name;
    }
    // All updated: the step is checked once the page is left.
    click(QWizard::NextButton);
    ASSERT_EQ(wizard->currentId(), 4);
    EXPECT_TRUE(wizard->uploadPage->stepBox->isChecked());
    EXPECT_TRUE(wizard->finishLabel->text().startsWith("All 3 generators are updated."))
        << wizard->finishLabel->text().toStdString();
}

// Cancel during the runs asks, stops every one at its next block, says where
// each generator was left and closes the window.
TEST_F(SeveralGenerators, CancelStopsEveryRunAndSaysWhereEachIsLeft)
{
    ASSERT_NO_FATAL_FAILURE(startGenerators({{"--pace", "115200"}, {"--pace", "115200"}}));
    const auto data = firmwareImage(20000);
    ASSERT_NO_FATAL_FAILURE(upToPageThree(firmware(data)));
    ModalDialogs dialogs;
    dialogs.reply(QMessageBox::Yes);
    QTimer look;
    bool asked = false;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (asked)
            return;
        for (const FleetMode::Row &row : wizard->fleet->rows()) {
            if (row.phase->text() != "Writing" || row.bar->value() < 10)
                return;
        }
        asked = true;
        QTimer::singleShot(0, wizard.get(), [this] { button(QWizard::CancelButton)->click(); });
    });
    look.start(5);
    wizard->startButton->click();
    waitForDevice();
    look.stop();
    QTest::qWait(50);

    ASSERT_EQ(dialogs.messages.size(), 2) << dialogs.messages.join('|').toStdString();
    EXPECT_EQ(dialogs.messages[0], QString("Stop the running transfer?"));
    const QString stopped = "Stopped. The generator is waiting in its bootloader; its flash is erased and partly written.";
    EXPECT_EQ(dialogs.messages[1], "The updates were stopped.\n\nKorvo sim 1: " + stopped + "\nKorvo sim 2: " + stopped);
    EXPECT_EQ(dialogs.icons[1], QMessageBox::Warning);
    EXPECT_FALSE(wizard->isVisible());
    for (const Generator &g : generators) {
        const std::vector<uint8_t> flash = g.dump->read("flash.bin");
        ASSERT_EQ(flash.size(), bootsim::oldFlash().size());
        size_t written = 0;
        while (written < data.size() && flash[written] == data[written])
            ++written;
        EXPECT_LT(written, data.size()) << g.name;
        EXPECT_TRUE(flash == partlyWritten(data, written)) << g.name;
    }
}

// Generators on pseudo-terminals and one behind a device server's RFC 2217
// port, updated together: each one's flash holds the image, and the report
// names each one's port as it was opened.
TEST_F(SeveralGenerators, FirmwareOnPseudoTerminalsAndBehindRfc2217)
{
    ASSERT_NO_FATAL_FAILURE(startGenerators({{}, {}, {}}, 1));
    const auto data = firmwareImage(5000);
    QStringList marks;
    ASSERT_NO_FATAL_FAILURE(upToPageThree(firmware(data), &marks));
    EXPECT_EQ(marks, (QStringList{"Korvo sim 1 — found: the generator answers",
                                  "Korvo sim 2 — found: the generator answers",
                                  "Korvo sim 3 — found: the generator answers"}));
    ModalDialogs dialogs;
    wizard->startButton->click();
    waitForDevice();
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('|').toStdString();
    for (const RowText &row : rows())
        EXPECT_EQ(row.result, QString("Done. The generator runs the new firmware.")) << row.port.toStdString();
    for (const Generator &g : generators) {
        ASSERT_TRUE(g.sim->waitForLog("now running the generator", 5000)) << g.sim->log();
        EXPECT_TRUE(g.dump->read("flash.bin") == bootsim::flashAfter(bootsim::oldFlash(), {{flashBase, data}}))
            << g.name;
    }
    QString why;
    ASSERT_TRUE(wizard->fleet->saveReport(QString::fromStdString(files.file("rack.jsonl")), &why)) << why.toStdString();
    const QList<QByteArray> lines = QByteArray::fromStdString(files.readText("rack.jsonl")).split('\n');
    ASSERT_EQ(lines.size(), 4);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject o = QJsonDocument::fromJson(lines[i]).object();
        EXPECT_EQ(o.value("port").toString().toStdString(), generators[size_t(i)].port);
        EXPECT_EQ(o.value("outcome").toString(), QString("done"));
    }
}

// A verified port that goes from the list ends the verification: "Next" is
// disabled and the page says so; the ports still there stay checked.
TEST_F(SeveralGenerators, AVerifiedPortThatGoesEndsTheVerification)
{
    ASSERT_NO_FATAL_FAILURE(startGenerators({{}, {}}));
    ASSERT_NO_FATAL_FAILURE(openWizard());
    const QStringList marks = verifyAll();
    EXPECT_EQ(marks.size(), 2);
    ASSERT_TRUE(button(QWizard::NextButton)->isEnabled());

    qputenv("KORVO_VIRTUAL_PORTS", QByteArray::fromStdString(generators[0].port + "=" + generators[0].name));
    pageButton(wizard->serialPage, "Rescan Serial Ports")->click();
    QListWidget *list = wizard->fleet->portList();
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), QString("Korvo sim 1"));
    EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
    EXPECT_FALSE(button(QWizard::NextButton)->isEnabled());
    EXPECT_EQ(wizard->field("verifySerial").toString(),
              QString("A verified port was removed; check the ports again and click \"Verify Serial Port\"."));
    // The port is let go of: another program can open it.
    EXPECT_TRUE(generatorAnswers(generators[0].port));

    // Verified again, the one left goes on.
    ModalDialogs dialogs;
    pageButton(wizard->serialPage, "Verify Serial Port")->click();
    waitForDevice();
    EXPECT_EQ(list->item(0)->text(), QString("Korvo sim 1 — found: the generator answers"));
    EXPECT_TRUE(button(QWizard::NextButton)->isEnabled());
}
