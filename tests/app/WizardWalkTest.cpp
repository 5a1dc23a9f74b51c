// The wizard as a state machine: walks through the real wizard against the
// simulated generator behind a USB serial adapter of its own (a link in a
// watched folder of port links, pulled and plugged in again), one user action
// at a time, with what must hold after every action checked:
//  - a way on: an enabled button that leads somewhere, or a visible text that
//    says what to do;
//  - no enabled button that does nothing: every press changes something the
//    user can see (a page, a text, a button, a dialog);
//  - the side list names the pages in order, the current step enabled and
//    unticked, and ticks only steps that were finished;
//  - the port is free (another open succeeds, the wizard holds no handle)
//    whenever no verified connection waits for a run, and once the window
//    has closed;
//  - no message box or file dialog is left open;
//  - what the page says agrees with the simulated generator: its flash, its
//    pattern positions, whether its firmware or its bootloader runs.
// Walks are random with fixed seeds (RapidCheck, which shrinks a failing
// walk); the walks that found faults are kept as cases of their own.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <signal.h>
#include <unistd.h>

#include "BootSimSupport.h"
#include "DiagnosticLog.h"
#include "FileSelectPage.h"
#include "FirmwareHex.h"
#include "FlashAfter.h"
#include "Korvo.h"
#include "MagicLabel.h"
#include "ModalDialogs.h"
#include "PatternImage.h"
#include "QsPage.h"
#include "SIoWin.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "TempDir.h"

namespace {

// What a user does. Start then a way of leaving: the run is started, and at
// its n-th status line the user leaves that way and answers the question.
enum class Act {
    Next,
    Commit,
    Finish,
    Verify,
    BrowseFirmware,
    BrowsePicture,
    Position,
    Start,
    Back,
    BrowseBadHex,
    BrowseBadPicture,
    BrowseCancel,
    StartThenCancelYes,
    StartThenCancelNo,
    StartThenEscYes,
    StartThenCloseYes,
    Enter,
    Pull,
    Plug,
    Cancel,
    Esc,
    Close,
};

struct Step {
    Act act;
    // Position: the position chosen; StartThen...: the status line at which
    // the user leaves (1 the first).
    int n = 0;
    bool operator==(const Step &o) const { return act == o.act && n == o.n; }
};

std::string name(const Step &s)
{
    switch (s.act) {
    case Act::Next: return "Next";
    case Act::Commit: return "Commit";
    case Act::Finish: return "Finish";
    case Act::Verify: return "Verify";
    case Act::BrowseFirmware: return "Browse firmware.hex";
    case Act::BrowsePicture: return "Browse bars.png";
    case Act::Position: return "Position " + std::to_string(s.n);
    case Act::Start: return "Start";
    case Act::Back: return "Back";
    case Act::BrowseBadHex: return "Browse bad.hex";
    case Act::BrowseBadPicture: return "Browse broken.png";
    case Act::BrowseCancel: return "Browse cancelled";
    case Act::StartThenCancelYes: return "Start, Cancel at status " + std::to_string(s.n) + ", Yes";
    case Act::StartThenCancelNo: return "Start, Cancel at status " + std::to_string(s.n) + ", No";
    case Act::StartThenEscYes: return "Start, Esc at status " + std::to_string(s.n) + ", Yes";
    case Act::StartThenCloseYes: return "Start, close at status " + std::to_string(s.n) + ", Yes";
    case Act::Enter: return "Enter";
    case Act::Pull: return "adapter pulled";
    case Act::Plug: return "adapter plugged in";
    case Act::Cancel: return "Cancel";
    case Act::Esc: return "Esc";
    case Act::Close: return "close";
    }
    return "?";
}

std::string names(const std::vector<Step> &steps)
{
    std::string text;
    for (const Step &s : steps)
        text += (text.empty() ? "" : ", ") + name(s);
    return text;
}

bool isStartThen(Act a)
{
    return a == Act::StartThenCancelYes || a == Act::StartThenCancelNo || a == Act::StartThenEscYes ||
           a == Act::StartThenCloseYes;
}

// Presses of a button (or keys and window actions that stand for one) must
// change something; Enter may rightly do nothing (it never starts a run),
// and the adapter is no part of the window.
bool mustChangeSomething(Act a)
{
    return a != Act::Enter && a != Act::Pull && a != Act::Plug;
}

// What the user sees of the window, compared before and after a press.
struct Look {
    bool visible = false;
    int page = -1;
    QStringList texts;
    QList<bool> buttons;
    int position = -1;
    int portIndex = -1;
    int ports = 0;
    int bar = 0;
    bool operator==(const Look &o) const
    {
        return visible == o.visible && page == o.page && texts == o.texts && buttons == o.buttons &&
               position == o.position && portIndex == o.portIndex && ports == o.ports && bar == o.bar;
    }
};

// The generator's mode as its log last told it: the simulator starts with
// the generator.
bool simInBootloader(const std::string &log)
{
    const size_t boot = log.rfind("now running the bootloader");
    const size_t gen = log.rfind("now running the generator");
    return boot != std::string::npos && (gen == std::string::npos || gen < boot);
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Whether anything was written to the generator's flash or pattern
// positions, in the simulator's log.
size_t changesIn(const std::string &log)
{
    return count(log, "ERASE: erasing") + count(log, "WRITE MEMORY") + count(log, "erasing pattern position") +
           count(log, "picture for pattern position");
}

// One wizard, as the program makes it, on its Welcome page, and the
// simulated generator behind a USB serial adapter listed in a folder of port
// links.
class Bench {
public:
    // bootloaderWaits: the generator waits in its bootloader from the start,
    // as an interrupted update leaves it.
    explicit Bench(bool bootloaderWaits = false)
    {
        qputenv("KORVO_SYSFS_ROOT", QByteArray::fromStdString(sysfs.path()));
        qunsetenv("KORVO_VIRTUAL_PORTS");
        qputenv("KORVO_PORT_DIR", QByteArray::fromStdString(portDir.path()));
        sim = std::make_unique<SimProcess>(std::vector<std::string>{
            "--link", files.file("line"), "--dump", dump.path(), "--erase-ms", "20", "--app-start-ms", "100"});
        if (!sim->ok())
            problems << "the simulated generator did not start";
        adapter = portDir.file("adapter");
        plugIn();
        if (bootloaderWaits && sim->ok() && !bootsim::enterBootloader(*sim))
            problems << "the simulated generator did not enter its bootloader";

        firmwareData = firmwareImage(3000);
        firmwarePath = QString::fromStdString(files.file("firmware.hex"));
        writeHexFile(firmwarePath.toStdString(), flashBase, firmwareData);
        std::string bad = hexText(flashBase, firmwareData);
        const size_t lineEnd = bad.find('\n');
        bad[lineEnd - 1] = bad[lineEnd - 1] == '0' ? '1' : '0';
        badHexPath = QString::fromStdString(files.file("bad.hex"));
        writeText(badHexPath.toStdString(), bad);
        picturePath = QString::fromStdString(files.file("bars.png"));
        QImage image(64, 32, QImage::Format_RGB32);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 64; ++x)
                image.setPixel(x, y, qRgb(x * 4, y * 8, (x + y) * 2));
        image.save(picturePath, "PNG");
        const QImage sent = toPatternImage(QPixmap(picturePath));
        pictureBytes.assign(sent.constBits(), sent.constBits() + sent.sizeInBytes());
        badPicturePath = QString::fromStdString(files.file("broken.png"));
        writeText(badPicturePath.toStdString(), "not a picture at all");

        wizard = std::make_unique<Korvo>();
        wizard->runTimings = simTimings();
        wizard->setDiagnostics(&log);
        wizard->createPages();
        wizard->show();
        QTest::qWait(20);
    }

    ~Bench()
    {
        wizard.reset();
        qunsetenv("KORVO_SYSFS_ROOT");
        qunsetenv("KORVO_PORT_DIR");
    }

    bool open() const { return wizard && wizard->isVisible(); }

    // What can be done now, with how often a walk does it: the actions that
    // lead on come first (a walk shrinks towards them) and most often; a
    // picture run takes seconds, so it is rarer.
    std::vector<std::pair<Step, int>> offered() const
    {
        std::vector<std::pair<Step, int>> offers;
        // Leaving ends the walk: it is the rarest action.
        auto offer = [&](Act a, int weight, int n = 0) {
            const bool leave = a == Act::Cancel || a == Act::Esc || a == Act::Close;
            offers.push_back({Step{a, n}, leave ? weight : 2 * weight});
        };
        if (!open())
            return offers;
        const int page = wizard->currentId();
        if (usable(wizard->button(QWizard::NextButton)))
            offer(Act::Next, 24);
        if (usable(wizard->button(QWizard::CommitButton)))
            offer(Act::Commit, 24);
        if (usable(wizard->button(QWizard::FinishButton)))
            offer(Act::Finish, 6);
        if (page == 1 && usable(pageButton(wizard->serialPage, "Verify Serial Port")))
            offer(Act::Verify, 20);
        const bool browse = page == 2 && usable(pageButton(wizard->filePage, "Browse"));
        if (browse) {
            offer(Act::BrowseFirmware, 10);
            offer(Act::BrowsePicture, 5);
        }
        if (page == 3 && wizard->slotGroup) {
            for (QAbstractButton *b : wizard->slotGroup->buttons()) {
                const int id = wizard->slotGroup->id(b);
                const int chosen = wizard->slotGroup->checkedId();
                if (usable(b) && id != chosen && (id == 0 || id == 7))
                    offer(Act::Position, chosen < 0 ? 10 : 1, id);
            }
        }
        const bool start = page == 3 && usable(wizard->startButton);
        if (start)
            offer(Act::Start, 16);
        if (usable(wizard->button(QWizard::BackButton)))
            offer(Act::Back, 6);
        if (browse) {
            offer(Act::BrowseBadHex, 4);
            offer(Act::BrowseBadPicture, 3);
            offer(Act::BrowseCancel, 4);
        }
        if (start) {
            for (int n = 1; n <= 3; ++n) {
                offer(Act::StartThenCancelYes, 2, n);
                offer(Act::StartThenCancelNo, 2, n);
            }
            offer(Act::StartThenEscYes, 2, 2);
            offer(Act::StartThenCloseYes, 2, 2);
        }
        offer(Act::Enter, 2);
        if (pulled)
            offer(Act::Plug, adapterShy ? 12 : 6);
        else
            offer(Act::Pull, adapterShy ? 3 : page == 3 ? 16 : 6);
        if (usable(wizard->button(QWizard::CancelButton)))
            offer(Act::Cancel, 1);
        offer(Act::Esc, 1);
        offer(Act::Close, 1);
        return offers;
    }

    bool isOffered(const Step &step) const
    {
        for (const auto &o : offered())
            if (o.first == step)
                return true;
        return false;
    }

    // Does step, waits until what it started is over, and returns what no
    // longer holds.
    QStringList perform(const Step &step)
    {
        const Look before = look();
        const std::string simBefore = sim->log();
        int signs = 0;
        std::vector<QMetaObject::Connection> watches;
        watches.push_back(QObject::connect(wizard.get(), &QWizard::currentIdChanged, [&signs] { ++signs; }));
        for (MagicLabel *label : wizard->findChildren<MagicLabel *>())
            watches.push_back(QObject::connect(label, &MagicLabel::ltextChanged, [&signs] { ++signs; }));
        if (wizard->slotGroup)
            watches.push_back(QObject::connect(wizard->slotGroup, &QButtonGroup::idToggled, [&signs] { ++signs; }));

        ModalDialogs dialogs;
        switch (step.act) {
        case Act::Next:
            wizard->button(QWizard::NextButton)->click();
            break;
        case Act::Commit:
            wizard->button(QWizard::CommitButton)->click();
            break;
        case Act::Finish:
            wizard->button(QWizard::FinishButton)->click();
            break;
        case Act::Back:
            wizard->button(QWizard::BackButton)->click();
            break;
        case Act::Cancel:
            wizard->button(QWizard::CancelButton)->click();
            break;
        case Act::Esc:
            QTest::keyClick(wizard.get(), Qt::Key_Escape);
            break;
        case Act::Close:
            wizard->close();
            break;
        case Act::Enter:
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : wizard.get(), Qt::Key_Return);
            break;
        case Act::Verify: {
            const int index = wizard->portCombo->findData(QByteArray::fromStdString(adapter));
            if (index > 0)
                wizard->portCombo->setCurrentIndex(index);
            pageButton(wizard->serialPage, "Verify Serial Port")->click();
            break;
        }
        case Act::BrowseFirmware:
        case Act::BrowsePicture:
        case Act::BrowseBadHex:
        case Act::BrowseBadPicture:
        case Act::BrowseCancel:
            dialogs.choose(step.act == Act::BrowseFirmware     ? firmwarePath
                           : step.act == Act::BrowsePicture    ? picturePath
                           : step.act == Act::BrowseBadHex     ? badHexPath
                           : step.act == Act::BrowseBadPicture ? badPicturePath
                                                               : QString());
            pageButton(wizard->filePage, "Browse")->click();
            break;
        case Act::Position:
            wizard->slotGroup->button(step.n)->click();
            break;
        case Act::Start:
        case Act::StartThenCancelYes:
        case Act::StartThenCancelNo:
        case Act::StartThenEscYes:
        case Act::StartThenCloseYes: {
            runPosition = wizard->slotGroup ? wizard->slotGroup->checkedId() : -1;
            auto *status = wizard->uploadPage->findChild<MagicLabel *>();
            if (isStartThen(step.act)) {
                dialogs.reply(step.act == Act::StartThenCancelNo ? QMessageBox::No : QMessageBox::Yes);
                auto seen = std::make_shared<int>(0);
                const Act act = step.act;
                const int at = step.n;
                Korvo *w = wizard.get();
                watches.push_back(QObject::connect(status, &MagicLabel::ltextChanged, [seen, act, at, w] {
                    if (++*seen != at)
                        return;
                    // Handled as a real click or key would be, at the run's
                    // next report.
                    QTimer::singleShot(0, w, [act, w] {
                        if (act == Act::StartThenEscYes)
                            QTest::keyClick(w, Qt::Key_Escape);
                        else if (act == Act::StartThenCloseYes)
                            w->close();
                        else
                            w->button(QWizard::CancelButton)->click();
                    });
                }));
            }
            wizard->startButton->click();
            break;
        }
        case Act::Pull:
            pullOut();
            break;
        case Act::Plug:
            plugIn();
            break;
        }
        waitForDevice();
        // What the step set going (a dialog's answer, a layout) settles.
        QTest::qWait(20);
        if (step.act == Act::Pull || step.act == Act::Plug)
            waitForPortList();
        for (const auto &c : watches)
            QObject::disconnect(c);

        QStringList broken = problems;
        problems.clear();
        if (step.act == Act::Start || step.act == Act::StartThenCancelNo) {
            // A good file, the adapter in, no stop: the run goes through.
            // Only the first attempt (a run or Verify) after the adapter was
            // pulled may fail, naming the port or the adapter.
            const QString status = wizard->field("bmStatus1").toString();
            const bool good = wizard->filePage->fileName == firmwarePath || wizard->filePage->fileName == picturePath;
            const bool succeeded =
                status == "firmware.hex Loaded Successfully" || status == "KORVO Pattern has been installed.";
            if (good && !pulled && !succeeded && !pullUnseen)
                broken << "Start with the adapter in failed: " + status;
            const QString said = status + ' ' + dialogs.messages.join(' ');
            if (good && !succeeded && pullUnseen && !said.contains("unplugged") && !said.contains("no such port"))
                broken << "the first Start after the adapter was pulled failed without naming it: " + status;
        }
        if (step.act == Act::Enter && changesIn(sim->log()) != changesIn(simBefore))
            broken << "Enter changed the generator";
        if (step.act == Act::Pull)
            pullUnseen = true;
        else if (isStartThen(step.act) || step.act == Act::Start || step.act == Act::Verify)
            pullUnseen = false;
        const Look after = look();
        if (mustChangeSomething(step.act) && after == before && signs == 0 && dialogs.messages.isEmpty() &&
            dialogs.fileDialogs == 0)
            broken << QString::fromStdString(name(step)) + " changed nothing that can be seen";
        broken << check(simBefore);
        return broken;
    }

    // What must hold after every step.
    QStringList check(const std::string &simBefore)
    {
        QStringList broken;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && (qobject_cast<QMessageBox *>(w) || qobject_cast<QFileDialog *>(w)))
                broken << "a dialog is left open: " + w->windowTitle();
        }
        const std::string simLog = sim->log();
        if (!open()) {
            // The window has closed: nothing holds the port any more.
            if (wizard->serialIo || wizard->korvoIo)
                broken << "the closed window still holds the port";
            if (!pulled && !portIsFree())
                broken << "the port does not open after the window closed";
            return broken;
        }
        const int page = wizard->currentId();
        QWizardPage *current = wizard->currentPage();

        // A way on.
        bool wayOn = false;
        for (QWizard::WizardButton which :
             {QWizard::NextButton, QWizard::CommitButton, QWizard::FinishButton, QWizard::BackButton})
            wayOn = wayOn || usable(wizard->button(which));
        for (QPushButton *b : current->findChildren<QPushButton *>()) {
            if (b->text() == "Verify Serial Port" || b->text() == "Browse" || b == wizard->startButton)
                wayOn = wayOn || usable(b);
        }
        if (page == 3 && wizard->slotGroup && wizard->slotGroup->checkedId() < 0) {
            for (QAbstractButton *b : wizard->slotGroup->buttons())
                wayOn = wayOn || usable(b);
        }
        if (!wayOn) {
            static const QRegularExpression sayWhatToDo(
                "\\b(click|press|choose|select|plug|run the wizard|cycle|switch)\\b",
                QRegularExpression::CaseInsensitiveOption);
            bool said = false;
            for (QLabel *label : current->findChildren<QLabel *>())
                said = said || (label->isVisible() && label->text().contains(sayWhatToDo));
            if (!said)
                broken << "no way on: no enabled button leads anywhere and no text says what to do";
        }

        // The side list.
        QStringList side, titles;
        for (int i = 0; i < wizard->sideLayout->count(); ++i) {
            if (auto *box = qobject_cast<QCheckBox *>(wizard->sideLayout->itemAt(i)->widget()))
                side << box->text();
        }
        const QList<int> visited = wizard->visitedIds();
        const bool finishSaysUpdated =
            wizard->finishLabel && wizard->finishLabel->text().startsWith("Your Korvo generator is now updated");
        for (int id : wizard->pageIds()) {
            auto *p = static_cast<QsPage *>(wizard->page(id));
            titles << p->stepBox->text();
            const std::string which = "step \"" + p->stepBox->text().toStdString() + "\"";
            if (p->stepBox->isEnabled() != (id == page))
                broken << QString::fromStdString(which + (id == page ? " is not the current one"
                                                                     : " is marked current but is not shown"));
            if (p->stepBox->isChecked() && (id >= page || !visited.contains(id)))
                broken << QString::fromStdString(which + " is ticked but not finished");
            const bool finished = visited.contains(id) && id < page && (id != 3 || page != 4 || finishSaysUpdated);
            if (finished && !p->stepBox->isChecked())
                broken << QString::fromStdString(which + " is finished but not ticked");
        }
        if (side != titles)
            broken << "the side list reads " + side.join(", ") + " for the pages " + titles.join(", ");

        // The port: held only for a run to come, by a verified connection
        // that answered as the generator, on the pages before the Finish one
        // (on the Welcome page too: Next leads to it again).
        const bool connectionWaits = page <= 3 && wizard->serialPage->isComplete() &&
                                     !wizard->bootloaderWaiting;
        if (!connectionWaits) {
            if (wizard->serialIo || wizard->korvoIo)
                broken << QString("the wizard holds the port on page %1 with no run to come").arg(page);
            if (!pulled && !portIsFree())
                broken << QString("the port does not open on page %1").arg(page);
        }

        // What the page says against what the generator holds.
        const QString verified = wizard->field("verifySerial").toString();
        if (page == 1 && verified.startsWith("Serial connection to KORVO Ok") && simInBootloader(simLog))
            broken << "the serial page says the generator answers, but its bootloader runs";
        if (page == 1 && verified.contains("waiting in its bootloader") && !simInBootloader(simLog))
            broken << "the serial page says the bootloader waits, but the generator runs";
        const QString status = wizard->uploadPage && wizard->uploadPage->findChild<MagicLabel *>()
                                   ? wizard->uploadPage->findChild<MagicLabel *>()->text()
                                   : QString();
        if (page == 3 && status == "firmware.hex Loaded Successfully") {
            if (dump.read("flash.bin") != bootsim::flashAfter(bootsim::oldFlash(), {{flashBase, firmwareData}}))
                broken << "the page says the firmware is in, but the flash does not hold it";
            if (!sim->waitForLog("now running the generator", 2000) || simInBootloader(sim->log()))
                broken << "the page says the firmware is in, but it does not run";
        }
        if (page == 3 && status == "KORVO Pattern has been installed.") {
            const std::string file = QString::asprintf("pattern-%02d.rgb", runPosition).toStdString();
            if (runPosition < 0 || dump.read(file) != pictureBytes)
                broken << QString::fromStdString("the page says the pattern is installed, but " + file +
                                                 " does not hold the picture");
        }
        const bool saysNothingChanged = status.contains("nothing was changed on the generator");
        if (page == 3 && saysNothingChanged &&
            (changesIn(simLog) != changesIn(simBefore) || simInBootloader(simLog) != simInBootloader(simBefore)))
            broken << "the page says \"" + status + "\", but the run changed the generator";
        if (page == 3 && status.contains("old firmware still in place")) {
            const auto flash = dump.read("flash.bin");
            if (!flash.empty() && flash != bootsim::oldFlash())
                broken << "the page says the old firmware is in place, but the flash was changed";
        }
        if (page == 4 && wizard->finishLabel->text() == "Nothing was changed on your Korvo generator." &&
            (changesIn(simLog) != 0 || simInBootloader(simLog)))
            broken << "the Finish page says nothing was changed, but the generator was";
        return broken;
    }

    // Runs steps from the Welcome page; each must be offered when its turn
    // comes. Returns what broke, after which step.
    QStringList walk(const std::vector<Step> &steps)
    {
        std::vector<Step> done;
        for (const Step &step : steps) {
            if (!isOffered(step))
                return {QString::fromStdString("after " + names(done) + ": " + name(step) + " is not offered")};
            done.push_back(step);
            const QStringList broken = perform(step);
            if (!broken.isEmpty())
                return {QString::fromStdString("after " + names(done) + ": ") + broken.join("; ")};
        }
        return {};
    }

    TempDir sysfs, portDir, files, dump, logDir;
    DiagnosticLog log{QString::fromStdString(logDir.file("korvo-setup.log"))};
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Korvo> wizard;
    std::string adapter;
    bool pulled = false;
    // The adapter is pulled now and then, and soon plugged in again; else
    // often, most often on page 3, and left out for a few steps.
    bool adapterShy = true;
    // The adapter was pulled, and no Start or Verify has been tried since.
    bool pullUnseen = false;
    QStringList problems;

private:
    static bool usable(QAbstractButton *b) { return b && b->isVisible() && b->isEnabled(); }
    static QPushButton *pageButton(QWizardPage *page, const QString &text)
    {
        if (!page)
            return nullptr;
        for (QPushButton *b : page->findChildren<QPushButton *>()) {
            if (b->text() == text)
                return b;
        }
        return nullptr;
    }

    Look look() const
    {
        Look l;
        l.visible = wizard->isVisible();
        l.page = wizard->currentId();
        for (const char *field : {"verifySerial", "dataFilename", "dataFileCaption", "dataFileStatus"})
            l.texts << wizard->field(field).toString();
        if (wizard->uploadPage)
            l.texts << wizard->field("bmStatus1").toString();
        if (wizard->finishLabel)
            l.texts << wizard->finishLabel->text();
        for (QWizard::WizardButton which : {QWizard::BackButton, QWizard::NextButton, QWizard::CommitButton,
                                            QWizard::FinishButton, QWizard::CancelButton}) {
            QAbstractButton *b = wizard->button(which);
            l.buttons << (b && b->isVisible()) << (b && b->isEnabled());
        }
        if (wizard->currentPage()) {
            for (QPushButton *b : wizard->currentPage()->findChildren<QPushButton *>())
                l.buttons << b->isEnabled();
        }
        l.position = wizard->slotGroup ? wizard->slotGroup->checkedId() : -1;
        l.portIndex = wizard->portCombo->currentIndex();
        l.ports = wizard->portCombo->count();
        l.bar = wizard->runBar ? wizard->runBar->value() : 0;
        return l;
    }

    void waitForDevice()
    {
        QElapsedTimer clock;
        clock.start();
        while (wizard->deviceBusy() && clock.elapsed() < 120000)
            QTest::qWait(5);
        if (wizard->deviceBusy())
            problems << "the run did not end within 2 minutes";
    }

    // The port list follows a pulled or plugged adapter on the serial page.
    void waitForPortList()
    {
        if (!open() || wizard->currentPage() != wizard->serialPage)
            return;
        const QByteArray port = QByteArray::fromStdString(adapter);
        QElapsedTimer clock;
        clock.start();
        while ((wizard->portCombo->findData(port) > 0) == pulled && clock.elapsed() < 3000)
            QTest::qWait(10);
    }

    void plugIn()
    {
        if (::symlink(sim->path().c_str(), adapter.c_str()) != 0)
            problems << "cannot plug the adapter in";
        pulled = false;
    }

    // The adapter goes, and the line with it: what the wizard holds open on
    // it is dead for good. The generator is back behind the line's link
    // half a second later, in the state it was in.
    void pullOut()
    {
        const size_t back = count(sim->log(), "back on the line");
        if (::unlink(adapter.c_str()) != 0 || ::kill(sim->pid(), SIGUSR1) != 0)
            problems << "cannot pull the adapter out";
        pulled = true;
        QElapsedTimer clock;
        clock.start();
        while (count(sim->log(), "back on the line") == back && clock.elapsed() < 10000)
            QTest::qWait(10);
        if (count(sim->log(), "back on the line") == back)
            problems << "the simulated generator did not come back on the line";
    }

    // Nobody holds the generator's line: a new open succeeds.
    bool portIsFree() const
    {
        SIoWin port;
        return port.open(sim->path().c_str(), 3, 8, 2, 1);
    }

    QString firmwarePath, badHexPath, picturePath, badPicturePath;
    std::vector<uint8_t> firmwareData;
    std::vector<uint8_t> pictureBytes;
    int runPosition = -1;
};

// The walk a list of numbers makes: each number picks one of the actions
// offered at its turn, by their weights.
// Where a walk begins and how its adapter is used.
struct WalkFrom {
    // The steps taken first, as they are.
    std::vector<Step> prefix;
    bool adapterShy = true;
    bool bootloaderWaits = false;
};

void randomWalk(const std::vector<unsigned> &picks, const WalkFrom &from)
{
    Bench bench(from.bootloaderWaits);
    bench.adapterShy = from.adapterShy;
    std::vector<Step> done;
    for (const Step &step : from.prefix) {
        RC_ASSERT(bench.isOffered(step));
        done.push_back(step);
        const QStringList broken = bench.perform(step);
        if (!broken.isEmpty()) {
            std::printf("failed: after %s: %s\n", names(done).c_str(), broken.join("; ").toUtf8().constData());
            RC_FAIL("after " + names(done) + ": " + broken.join("; ").toStdString());
        }
    }
    for (unsigned pick : picks) {
        const auto offers = bench.offered();
        if (offers.empty())
            break;
        int total = 0;
        for (const auto &o : offers)
            total += o.second;
        int at = int(pick % unsigned(total));
        Step step = offers.front().first;
        for (const auto &o : offers) {
            if (at < o.second) {
                step = o.first;
                break;
            }
            at -= o.second;
        }
        done.push_back(step);
        const QStringList broken = bench.perform(step);
        if (!broken.isEmpty()) {
            const std::string failure = "after " + names(done) + ": " + broken.join("; ").toStdString();
            // Said at once: shrinking reruns the walk many times, and may
            // outlast the test's time-out.
            std::printf("failed: %s\n", failure.c_str());
            std::fflush(stdout);
            RC_FAIL(failure);
        }
    }
    if (qEnvironmentVariableIsSet("KORVO_WALK_TRACE"))
        std::printf("walk: %s\n", names(done).c_str());
    RC_TAG(bench.open() ? "window open" : "window closed");
}

// As many walks as walks of up to maxSteps actions, from seed.
void checkWalks(uint64_t seed, int walks, int maxSteps, const WalkFrom &from = {})
{
    rc::detail::TestParams params;
    params.seed = seed;
    // More walks for a search by hand: KORVO_WALKS=200.
    params.maxSuccess = qEnvironmentVariableIsSet("KORVO_WALKS") ? qEnvironmentVariableIntValue("KORVO_WALKS") : walks;
    params.maxSize = maxSteps;
    // A search by hand may skip the shrinking, which reruns the walk many
    // times: KORVO_WALK_NO_SHRINK=1.
    params.disableShrinking = qEnvironmentVariableIsSet("KORVO_WALK_NO_SHRINK");
    const auto result = rc::detail::checkTestable(
        [maxSteps, from] {
            // maxSteps long, unless the window closes first; shrinking makes
            // the choices the first ones offered.
            // (The choices over their whole range from the first walk on:
            // small ones would all pick the first action offered.)
            const auto picks = *rc::gen::container<std::vector<unsigned>>(
                size_t(maxSteps), rc::gen::resize(100, rc::gen::inRange(0u, 1000u)));
            randomWalk(picks, from);
        },
        rc::detail::TestMetadata{}, params);
    if (!result.is<rc::detail::SuccessResult>()) {
        std::ostringstream text;
        rc::detail::printResultMessage(result, text);
        FAIL() << text.str();
    }
}

} // namespace

// The walks that found faults, shrunk, each named after what it found.
struct KeptWalk {
    const char *name;
    std::vector<Step> steps;
};

void PrintTo(const KeptWalk &w, std::ostream *os)
{
    *os << w.name;
}

class KeptWalks : public ::testing::TestWithParam<KeptWalk> {};

TEST_P(KeptWalks, HoldEveryInvariant)
{
    Bench bench;
    const QStringList broken = bench.walk(GetParam().steps);
    EXPECT_TRUE(broken.isEmpty()) << broken.join('\n').toStdString();
}

const Step next{Act::Next}, verify{Act::Verify}, commit{Act::Commit}, start{Act::Start}, back{Act::Back},
    browseFirmware{Act::BrowseFirmware}, browsePicture{Act::BrowsePicture}, browseCancelled{Act::BrowseCancel},
    browseBadHex{Act::BrowseBadHex},
    position0{Act::Position, 0},
    cancel{Act::Cancel}, esc{Act::Esc}, closeWindow{Act::Close}, finish{Act::Finish}, pull{Act::Pull},
    plug{Act::Plug};

INSTANTIATE_TEST_SUITE_P(
    Faults, KeptWalks,
    ::testing::Values(
        // The cancelled dialog's empty name was kept, and Commit, still
        // enabled, refused it without a word.
        KeptWalk{"CancelledBrowseKeepsCommitWorking", {next, verify, next, browseFirmware, browseCancelled, commit}},
        // A page shown again with Back kept the tick it got when it was
        // left forward.
        KeptWalk{"BackUnticksTheStepShownAgain", {next, verify, next, back}},
        // Start while the adapter was out let go of the dead connection and
        // forgot the port: once the adapter was back, the firmware run looked
        // for a bootloader, the pattern run had no connection.
        KeptWalk{"FirmwareStartAfterAFailedOpenOpensThePortAgain",
                 {next, verify, next, browseFirmware, commit, pull, start, start, start, start, plug, start}},
        KeptWalk{"PatternStartAfterAFailedOpenOpensThePortAgain",
                 {next, verify, next, browsePicture, commit, position0, pull, start, start, plug, start}},
        // The window closed while the verified connection waited for a run:
        // the port stayed open until the program's end.
        KeptWalk{"CancelLetsThePortGo", {next, verify, next, browseFirmware, cancel}},
        KeptWalk{"EscLetsThePortGo", {next, verify, esc}},
        KeptWalk{"CloseLetsThePortGo", {next, verify, next, closeWindow}},
        // After a pattern was installed the Finish page held the port,
        // and Finish closed the window with it still open.
        KeptWalk{"FinishPageAndFinishLetThePortGo",
                 {next, verify, next, browsePicture, commit, position0, start, next, finish}}),
    [](const ::testing::TestParamInfo<KeptWalk> &info) { return std::string(info.param.name); });

// Each case its own seed and at most about 20 s, so that CTest runs them
// side by side.
TEST(WizardWalk, RandomWalks)
{
    checkWalks(0x4b6f72766f01, 6, 24);
}

TEST(WizardWalk, MoreRandomWalks)
{
    checkWalks(0x4b6f72766f07, 6, 24);
}

// The adapter pulled often, on page 3 most often, and left out for a while.
TEST(WizardWalk, RandomWalksWithAPulledAdapter)
{
    checkWalks(0x4b6f72766f03, 8, 24, {{}, false});
}

// Walks that begin where the runs are: on the firmware page, on the pattern
// page with a position chosen, after a file refused at Start.
TEST(WizardWalk, RandomWalksOnTheFirmwarePage)
{
    checkWalks(0x4b6f72766f04, 7, 16, {{next, verify, next, browseFirmware, commit}, false});
}

TEST(WizardWalk, RandomWalksOnThePatternPage)
{
    checkWalks(0x4b6f72766f05, 4, 12, {{next, verify, next, browsePicture, commit, position0}, false});
}

TEST(WizardWalk, RandomWalksAfterARefusedFile)
{
    checkWalks(0x4b6f72766f02, 8, 16, {{next, verify, next, browseBadHex, commit, start}});
}

// The generator waits in its bootloader: only a firmware file gets on.
TEST(WizardWalk, RandomWalksWithTheBootloaderWaiting)
{
    checkWalks(0x4b6f72766f06, 4, 12, {{next, verify, next}, true, true});
}
