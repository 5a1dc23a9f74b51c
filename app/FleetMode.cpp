/*
 * Updates several generators in one run from the wizard's pages. Checked ports are probed
 * together, and the ones that answer become entries holding their open connections; the run page
 * builds a row from each entry, and starting moves the connections into one shared run. That run
 * works on the device thread while a timer on the GUI side copies its progress into the rows.
 * Entries, rows, labels and run members are matched by index alone, so their order must stay the
 * same from verification to the final report. The run is kept after it ends, because the finish
 * text and the saved report read their results from it.
 */
#include "FleetMode.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QFile>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSet>
#include <QHash>
#include <QSignalBlocker>
#include <QBoxLayout>

#include "DetailsPane.h"
#include "DiagnosticLog.h"
#include "DeviceThread.h"
#include "FailureCause.h"
#include "FileSelectPage.h"
#include "FitWidgets.h"
#include "Korvo.h"
#include "MagicLabel.h"
#include "Messages.h"
#include "PageFit.h"
#include "QsPage.h"
#include "RunGuard.h"
#include "RunRecord.h"

namespace {

// The port name a list entry carries, and its label without a mark.
constexpr int portRole = Qt::UserRole;
// The plain label is stored apart from the entry's text because the text gets a mark added. Each
// check starts again from this label; starting from the text would pile marks up, as in "label —
// silent — checking".
constexpr int labelRole = Qt::UserRole + 1;

// Port names are held as bytes in the local 8-bit encoding; this makes one fit for display and for
// joining into messages.
QString portText(const QByteArray &port)
{
    return QString::fromLocal8Bit(port);
}

} // namespace

// The handler holds its own copy of the prefixes and the log's pointer, and nothing of this
// object, so it can be handed to work on the device thread. The index it is given is the place in
// ports: for index 1 of COM3 and COM5, the line "ready" is logged as "COM5: ready". Without a log
// the handler is empty.
FleetLines FleetMode::logLines(const std::vector<QByteArray> &ports) const
{
    DiagnosticLog *log = wizard_->diagnostics;
    if (!log)
        return {};
    // Each line goes to the log and the page's Details as a line of its own,
    // after its generator's port.
    std::vector<std::string> prefixes;
    // One prefix for each port in the same order; at() in the handler throws for an index beyond
    // them.
    for (const QByteArray &port : ports)
        prefixes.push_back(port.toStdString() + ": ");
    return [log, prefixes](size_t index, const std::string &line) { log->take(prefixes.at(index) + line); };
}

FleetMode::FleetMode(Korvo *wizard)
    : QObject(wizard)
    , wizard_(wizard)
{
    // The rows are brought up to date about ten times a second. The timer runs only between a
    // successful start() and runEnded(), so it costs nothing on the other pages.
    refresh_.setInterval(100);
    connect(&refresh_, &QTimer::timeout, this, &FleetMode::showViews);
}

FleetMode::~FleetMode() = default;

bool FleetMode::chosen() const
{
    // False until addToSerialPage() has made the check box, so this can be asked at any time.
    return choice_ && choice_->isChecked();
}

// Takes the single mode's port chooser as combo, to hide it while the list is in use. The list
// goes into the row above, so row must be at least 1.
void FleetMode::addToSerialPage(QGridLayout *grid, int row, QWidget *combo)
{
    combo_ = combo;
    choice_ = new QCheckBox(tr("Several generators"));
    choice_->setObjectName(QStringLiteral("severalGenerators"));
    // Beside Verify, where it takes no height of its own.
    grid->addWidget(choice_, row, 2, 1, 1, Qt::AlignTop);
    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("fleetPorts"));
    list_->setVisible(false);
    // Each entry's mark wraps onto more lines rather than scrolling away.
    list_->setWordWrap(true);
    list_->setTextElideMode(Qt::ElideNone);
    list_->setResizeMode(QListView::Adjust);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Over the row of the buttons, the page's whole width: the row above
    // them takes no room while the list is hidden.
    grid->addWidget(list_, row - 1, 0, 1, 3);
    // Connected while the box is still unchecked, so that setChosen() first runs on a real change
    // by the user and not while the page is being built.
    connect(choice_, &QCheckBox::toggled, this, &FleetMode::setChosen);
    // Another choice of ports is verified again.
    connect(list_, &QListWidget::itemChanged, this, [this] {
        // itemChanged is sent for a changed text or data as well as for a changed check mark.
        // While the device thread works, the change is left alone; code that marks entries itself
        // blocks the list's signals instead.
        if (wizard_->deviceBusy())
            return;
        forgetVerified();
        if (wizard_->serialPage)
            wizard_->serialPage->setComplete(false);
    });
    // Fills the new list from the ports known already, as a later rescan would.
    portsListed();
}

// Runs on each switch between one generator and several. Both directions drop what was verified,
// since a connection left open from one mode would hold a port that the other mode may want to
// open.
void FleetMode::setChosen(bool on)
{
    if (combo_)
        combo_->setVisible(!on);
    list_->setVisible(on);
    // What the other mode verified is let go of: the page is verified again.
    forgetVerified();
    wizard_->releaseConnection();
    wizard_->verifiedPort.clear();
    wizard_->bootloaderWaiting = false;
    if (wizard_->serialPage)
        wizard_->serialPage->setComplete(false);
    if (on) {
        // The help for a single generator is read from the field before the field is overwritten,
        // and put back when the box is cleared. This order matters: read afterwards, it would be
        // the text for several generators.
        singleHelp_ = wizard_->field(QStringLiteral("verifySerial")).toString();
        wizard_->setField(QStringLiteral("verifySerial"),
                          tr("Check the ports of the generators to update, then click \"Verify Serial Port\": every "
                             "checked port is verified at the same time, and each one is marked with what answered "
                             "there.\n\nThe generators that answer are then updated together, each on its own "
                             "port."));
    } else if (!singleHelp_.isEmpty()) {
        wizard_->setField(QStringLiteral("verifySerial"), singleHelp_);
    }
}

// Rebuilds the list from the wizard's ports after they were listed anew. Check marks and result
// texts are carried over by port name, because the entries themselves are deleted and their
// positions may shift.
void FleetMode::portsListed()
{
    if (!list_)
        return;
    // Collected before clear() deletes the entries they are read from.
    QSet<QByteArray> checked;
    QHash<QByteArray, QString> marks;
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem *item = list_->item(i);
        const QByteArray port = item->data(portRole).toByteArray();
        if (item->checkState() == Qt::Checked)
            checked.insert(port);
        marks.insert(port, item->text());
    }
    // One verified port that is gone is enough to void the whole check. With COM3 and COM5
    // verified and only COM5 still listed, COM3 turns this true, and COM5 must be verified again
    // too. With nothing verified it stays false.
    bool verifiedGone = false;
    for (const Found &found : found_) {
        bool listed = false;
        for (const ListedPort &port : wizard_->ports)
            listed = listed || port.portName == found.generator.port;
        verifiedGone = verifiedGone || !listed;
    }

    // Filling in an entry that is already in the list sends itemChanged, whose handler would
    // forget the verified generators and close the way to the next page on every rescan.
    const QSignalBlocker blocker(list_);
    list_->clear();
    for (const ListedPort &port : wizard_->ports) {
        // A port without a friendly name gets no entry, though it still counts as listed in the
        // test above.
        if (port.friendlyName.isNull())
            continue;
        const QString label = QString::fromLocal8Bit(port.friendlyName);
        auto *item = new QListWidgetItem(label, list_);
        item->setData(portRole, port.portName);
        item->setData(labelRole, label);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(checked.contains(port.portName) ? Qt::Checked : Qt::Unchecked);
        // Old marks return only while the check they came from still holds; otherwise the entries
        // show their plain labels.
        if (!verifiedGone && marks.contains(port.portName))
            item->setText(marks.value(port.portName));
    }
    if (verifiedGone) {
        forgetVerified();
        if (wizard_->serialPage)
            wizard_->serialPage->setComplete(false);
        // The field is shared with the single mode, so its text is replaced only while several
        // generators are chosen.
        if (chosen())
            wizard_->setField(QStringLiteral("verifySerial"),
                              tr("A verified port was removed; check the ports again and click \"Verify Serial "
                                 "Port\"."));
    }
}

void FleetMode::forgetVerified()
{
    // Each connection closes with its entry.
    found_.clear();
    passedOver_.clear();
}

// Probes the checked ports on the device thread and returns at once; the results arrive in the
// second function passed to start(). Everything found before is dropped first, which also closes
// its connections, so that the probes can open those ports again.
void FleetMode::verify()
{
    if (wizard_->deviceBusy())
        return;
    QsPage *page = wizard_->serialPage;
    // Held by a shared pointer so that the callback can keep it past the end of this function. On
    // an early return the last copy goes with the scope, and on a full check the callback's last
    // step lets it go.
    auto guarded = std::make_shared<RunGuard::Run>(
        *wizard_->runGuard, page,
        QList<QWidget *>{list_, choice_, page->findChild<QPushButton *>(QStringLiteral("verifyButton")),
                         page->findChild<QPushButton *>(QStringLiteral("rescanButton"))});
    if (!*guarded)
        return;
    forgetVerified();
    page->setComplete(false);

    std::vector<QByteArray> ports;
    // Kept in step with ports: items[i] is the entry of ports[i]. Unchecked entries are in
    // neither, so i is not a row of the list.
    std::vector<QListWidgetItem *> items;
    {
        const QSignalBlocker blocker(list_);
        for (int i = 0; i < list_->count(); ++i) {
            QListWidgetItem *item = list_->item(i);
            // Unchecked entries lose their old mark too, so that after a check only the ports that
            // took part in it are marked.
            item->setText(item->data(labelRole).toString());
            if (item->checkState() != Qt::Checked)
                continue;
            ports.push_back(item->data(portRole).toByteArray());
            items.push_back(item);
            item->setText(tr("%1 — checking").arg(item->data(labelRole).toString()));
        }
    }
    if (ports.empty()) {
        const QString text = tr("No serial port checked: check the ports of the generators to update.");
        wizard_->logLine(text);
        showMessage(wizard_, QMessageBox::Warning, text);
        return;
    }
    QStringList names;
    for (const QByteArray &port : ports)
        names << portText(port);
    wizard_->beginRunDetails(page, QStringLiteral("verifying %1 ports at once: %2")
                                       .arg(ports.size())
                                       .arg(names.join(QStringLiteral(", "))));
    wizard_->setField(QStringLiteral("verifySerial"),
                      tr("Checking %1 ports at once for the Korvo, then for its bootloader; this can take up to 15 "
                         "seconds.")
                          .arg(ports.size()));
    auto *busy = page->findChild<QProgressBar *>(QStringLiteral("verifyBusy"));
    if (busy)
        busy->setVisible(true);

    // Shared by the two functions below: the first fills it on the device thread, the second reads
    // it once that work is over. Everything else the first one needs is captured by value or
    // through the guard, and it touches no widget, which Qt allows only in the GUI thread.
    auto probes = std::make_shared<std::vector<GeneratorProbe>>();
    RunGuard *guard = wizard_->runGuard;
    wizard_->deviceThread->start(
        [probes, ports, timings = wizard_->runTimings, guard, lines = logLines(ports)] {
            *probes = probeGenerators(ports, timings, [guard] { return guard->stopRequested(); }, lines);
        },
        [this, probes, ports, items, busy, guarded]() mutable {
            if (busy)
                busy->setVisible(false);
            int usable = 0;
            // found_ grows inside this loop while the entries' texts change. With signals on,
            // marking the second port could run the itemChanged handler and throw away the
            // generator just found on the first.
            const QSignalBlocker blocker(list_);
            for (size_t i = 0; i < ports.size(); ++i) {
                // Relies on one probe for each port, in the order the ports were given.
                GeneratorProbe &probe = (*probes)[i];
                const QString label = items[i]->data(labelRole).toString();
                QString why;
                switch (probe.answer) {
                case GeneratorProbe::Generator:
                    why = tr("found: the generator answers");
                    break;
                case GeneratorProbe::Bootloader:
                    why = tr("bootloader: it waits in its bootloader, where an earlier firmware update left it; only "
                             "a firmware file finishes its update");
                    break;
                case GeneratorProbe::Nothing:
                    why = tr("silent: neither the generator nor its bootloader answered");
                    break;
                case GeneratorProbe::NoisyLine:
                    why = tr("silent: %1").arg(probe.cause);
                    break;
                case GeneratorProbe::PortFailed:
                    why = tr("not opened: %1").arg(probe.cause);
                    break;
                }
                const QString mark = tr("%1 — %2").arg(label, why);
                items[i]->setText(mark);
                wizard_->logLine(mark);
                if (probe.answer == GeneratorProbe::Generator || probe.answer == GeneratorProbe::Bootloader) {
                    Found found;
                    found.label = label;
                    found.generator.port = ports[i];
                    // A generator waiting in its bootloader counts as usable, like one that
                    // answers normally; the flag goes with it so that the run and its row know
                    // where it starts from.
                    found.generator.inBootloader = probe.answer == GeneratorProbe::Bootloader;
                    // Moved only after the answer and the cause have been read from the probe. The
                    // open connection goes along, so the run can go on with it.
                    found.generator.connection = std::move(probe);
                    found_.push_back(std::move(found));
                    ++usable;
                } else {
                    // Kept for the finish page, where these ports are listed under the updated
                    // ones although they have no row and no part in the run.
                    passedOver_.push_back(tr("%1: not updated: %2").arg(label, why));
                }
            }
            // A check that was stopped (the window closes) keeps nothing.
            if (wizard_->runGuard->stopRequested())
                forgetVerified();
            else if (usable > 0)
                wizard_->serialPage->setComplete(true);
            // With three ports checked and two usable this reads "2 of 3 checked generators can be
            // updated"; a single usable one is enough to go on.
            const QString outcome =
                usable > 0 ? tr("%1 of %2 checked generators can be updated; click Next to continue.")
                                 .arg(usable)
                                 .arg(ports.size())
                           : tr("No generator answered on the checked ports: check their cables and power, then "
                                "click \"Verify Serial Port\" again.");
            wizard_->logLine(outcome);
            wizard_->setField(QStringLiteral("verifySerial"), outcome);
            guarded.reset();
        });
}

// Builds the run page for the entries in found_, so it has to follow a verification. Kind 1 is the
// firmware page and any other value the pattern page. The page is returned for the caller to add
// to the wizard.
QsPage *FleetMode::createPage(int kind)
{
    kind_ = kind;
    // The rows point to widgets of the page built before, and an old run would block start() and
    // still feed the finish text. found_ is left as it is: the new rows are made from it.
    rows_.clear();
    run_.reset();
    labels_.clear();
    auto *page = new QsPage(kind == 1 ? "Firmware" : "Load Bitmap");
    page_ = page;
    auto *layout = new QGridLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    page->setLayout(layout);

    auto *help = new QLabel(kind == 1 ? tr("Click \"Start\" to update the firmware of every generator below at "
                                           "once; \"Stop\" stops them all.")
                                      : tr("Select the pattern position to replace on every generator below, then "
                                           "click \"Start\"; \"Stop\" stops them all."));
    showWrappedTextWhole(help);
    layout->addWidget(help, 0, 0, 1, 3);

    // Both are cleared first and one is set below. start() tells from them which choices this page
    // offers, so a pointer left from an earlier page must not remain.
    positions_ = nullptr;
    verifyAfter_ = nullptr;
    if (kind == 1) {
        verifyAfter_ = new QCheckBox(tr("Verify after writing"));
        verifyAfter_->setChecked(true);
        layout->addWidget(verifyAfter_, 1, 0, 1, 3);
    } else {
        auto *area = new ButtonFlowArea;
        area->setObjectName(QStringLiteral("positions"));
        area->maxColumns = 5;
        area->preferredColumns = 5;
        positions_ = new QButtonGroup(page);
        for (int i = 0; i < PatternRun::positions; ++i) {
            auto *button = new QRadioButton;
            button->setIcon(QIcon(QString::asprintf(":/Artwork/preview/pattern-%d.png", i)));
            button->setIconSize(QSize(48, 32));
            button->setToolTip(tr("Pattern position %1").arg(i));
            // The button's id is the pattern position itself, from 0 to PatternRun::positions - 1,
            // and start() reads it back with checkedId().
            positions_->addButton(button, i);
            area->addButton(button);
        }
        layout->addWidget(area, 1, 0, 1, 3);
    }

    // One row a generator: its port, its phase, its bar and its sentence.
    auto *rowsBox = new QWidget;
    auto *rowsLayout = new QGridLayout(rowsBox);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setColumnStretch(2, 1);
    int line = 0;
    for (const Found &found : found_) {
        Row row;
        row.widget = rowsBox;
        row.port = new QLabel(found.label);
        row.port->setObjectName(QStringLiteral("fleetPort"));
        row.phase = new QLabel(found.generator.inBootloader ? tr("In its bootloader") : tr("Ready"));
        row.phase->setObjectName(QStringLiteral("fleetPhase"));
        row.bar = new FitProgressBar;
        row.bar->setObjectName(QStringLiteral("fleetBar"));
        row.bar->setRange(0, 100);
        row.bar->setValue(0);
        row.result = new QLabel;
        row.result->setObjectName(QStringLiteral("fleetResult"));
        row.result->setWordWrap(true);
        rowsLayout->addWidget(row.port, line, 0);
        rowsLayout->addWidget(row.phase, line, 1);
        rowsLayout->addWidget(row.bar, line, 2);
        rowsLayout->addWidget(row.result, line + 1, 0, 1, 3);
        // The generator's own diagnostic lines, never another's.
        row.details = new DetailsPane;
        row.details->setObjectName(QStringLiteral("fleetDetails"));
        if (wizard_->diagnostics)
            row.details->setLogFile(wizard_->diagnostics->path(), wizard_->diagnostics->fileProblem());
        rowsLayout->addWidget(row.details, line + 2, 0, 1, 3);
        line += 3;
        rows_.push_back(row);
    }
    // After the loop, line is the first free one. It takes the spare height, so that a few
    // generators stay together at the top.
    rowsLayout->setRowStretch(line, 1);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("fleetRows"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(rowsBox);
    layout->addWidget(scroll, 2, 0, 1, 3);
    layout->setRowStretch(2, 1);

    start_ = new QPushButton(tr("&Start"));
    start_->setAutoDefault(false);
    stop_ = new QPushButton(tr("Sto&p"));
    stop_->setObjectName(QStringLiteral("fleetStop"));
    stop_->setAutoDefault(false);
    stop_->setEnabled(false);
    layout->addWidget(start_, 3, 0);
    layout->addWidget(stop_, 3, 1);
    connect(start_, &QPushButton::clicked, this, &FleetMode::start);
    connect(stop_, &QPushButton::clicked, this, &FleetMode::stop);
    wizard_->startButton = start_;
    if (positions_) {
        // On the pattern page Start waits for a position. The firmware page needs no choice, so
        // its button is usable at once.
        start_->setEnabled(false);
        connect(positions_, &QButtonGroup::idToggled, start_, [this](int, bool checked) {
            // The test of run_ keeps Start off after a run has ended, when another position could
            // still be picked.
            if (checked && !run_ && !wizard_->deviceBusy())
                start_->setEnabled(true);
        });
    }

    auto *status = new MagicLabel;
    showWrappedTextWhole(status);
    status->registerAsField("bmStatus1", page);
    layout->addWidget(status, 4, 0, 1, 3);
    wizard_->addDetailsPane(layout, 5, 3);

    // Next waits for the runs to end.
    page->complete = false;
    return page;
}

// Moves the verified generators into a new run, has it check the file, then hands it to the device
// thread. A run that is already there, ended or not, bars a second start; only a refused file
// clears it again on this page.
void FleetMode::start()
{
    if (wizard_->deviceBusy() || run_ || !page_)
        return;
    // checkedId() is -1 while no position is picked, which the next test turns away; on the
    // firmware page -1 is merely unused.
    const int position = positions_ ? positions_->checkedId() : -1;
    if (positions_ && position < 0)
        return;
    QList<QWidget *> locked;
    if (positions_) {
        for (QAbstractButton *button : positions_->buttons())
            locked << button;
    }
    if (verifyAfter_)
        locked << verifyAfter_;
    auto guarded = std::make_shared<RunGuard::Run>(*wizard_->runGuard, page_, locked);
    if (!*guarded)
        return;

    const QString fileName = wizard_->filePage ? wizard_->filePage->fileName : QString();
    std::vector<FleetRun::Generator> generators;
    labels_.clear();
    for (Found &found : found_) {
        // Only the generator is moved out. The entry stays in found_ as an empty place, to be
        // filled again if the file is refused.
        generators.push_back(std::move(found.generator));
        labels_ << found.label;
    }
    if (kind_ == 1) {
        FirmwareJob job;
        job.fileName = fileName;
        job.timings = wizard_->runTimings;
        job.verify = verifyAfter_ && verifyAfter_->isChecked();
        run_ = std::make_shared<FleetRun>(job, std::move(generators));
        wizard_->beginRunDetails(page_, QStringLiteral("firmware update of %1 generators from %2")
                                            .arg(run_->size())
                                            .arg(fileName));
    } else {
        PatternJob job;
        job.fileName = fileName;
        job.position = position;
        // Decoded once, on the file page; the runs share it.
        job.picture = wizard_->picture.toImage();
        job.timings = wizard_->runTimings;
        run_ = std::make_shared<FleetRun>(job, std::move(generators));
        wizard_->beginRunDetails(page_, QStringLiteral("pattern position %1 of %2 generators from %3")
                                            .arg(position)
                                            .arg(run_->size())
                                            .arg(fileName));
    }
    RunGuard *guard = wizard_->runGuard;
    // The run asks the guard whether to stop, so stop() only has to tell the guard.
    run_->setStopSource([guard] { return guard->stopRequested(); });
    std::vector<QByteArray> ports;
    // Taken from the run, since the entries in found_ have been moved from by now. This also gives
    // the order of indexes that the line handler is called with.
    for (size_t i = 0; i < run_->size(); ++i)
        ports.push_back(run_->port(i));
    run_->setLineHandler(logLines(ports));

    // The file is read and checked once, before any port is used.
    if (!run_->prepare()) {
        // The file was refused with no port used, so each connection goes back to its old place
        // and the user can try another file without verifying again. It must happen before the run
        // is let go, which would take the connections with it.
        for (size_t i = 0; i < found_.size(); ++i)
            found_[i].generator = {run_->port(i), run_->takeConnection(i), run_->inBootloader(i)};
        // Put into words before run_.reset(), as the refusal belongs to the run.
        const QString text = runFailureText(run_->refusal());
        run_.reset();
        wizard_->logLine(text);
        if (wizard_->filePage)
            wizard_->filePage->setCommitPage(false);
        wizard_->setField(QStringLiteral("bmStatus1"),
                          text + QLatin1Char('\n') + tr("Click \"Back\" to choose another file."));
        showMessage(wizard_, QMessageBox::Warning, text);
        return;
    }
    // The run owns the connections from here on, and nothing is given back to these entries.
    found_.clear();
    for (Row &row : rows_) {
        row.details->clear();
        // Starts the count of copied lines and the once-only guard of showEnd() afresh for this
        // run.
        row.linesShown = 0;
        row.ended = false;
    }
    start_->setEnabled(false);
    stop_->setEnabled(true);
    wizard_->setField(QStringLiteral("bmStatus1"), tr("Updating %1 generators at once.").arg(run_->size()));
    // Shows the starting state now instead of after the timer's first interval.
    showViews();
    refresh_.start();
    // The device thread gets its own share of the run, so the run lives until the work returns,
    // even if run_ is replaced meanwhile.
    std::shared_ptr<FleetRun> run = run_;
    wizard_->deviceThread->start([run] { run->run(); },
                                 [this, guarded]() mutable {
                                     // The rows and the summary are settled before the guard is
                                     // released.
                                     runEnded();
                                     guarded.reset();
                                 });
}

// Only asks: the run notices at its own pace, and the end arrives through runEnded() as for any
// other run. The button goes off at once because a second request would add nothing.
void FleetMode::stop()
{
    if (!run_ || !wizard_->deviceBusy())
        return;
    wizard_->runGuard->requestStop();
    stop_->setEnabled(false);
    const QString text =
        tr("Stopping: every generator stops at its next block; an erase under way cannot be interrupted and is "
           "waited out.");
    wizard_->logLine(text);
    wizard_->setField(QStringLiteral("bmStatus1"), text);
    showViews();
}

// Copies the run's present state into the rows. It is called by the timer, after start() and
// stop(), and a last time from runEnded().
void FleetMode::showViews()
{
    if (!run_)
        return;
    const bool stopping = run_->stopRequested();
    // Bounded by both counts, as rows and run are separate lists that share only their order.
    for (size_t i = 0; i < rows_.size() && i < run_->size(); ++i) {
        const FleetRun::View view = run_->view(i);
        Row &row = rows_[i];
        for (const QString &line : run_->linesSince(i, row.linesShown))
            row.details->appendLine(line);
        row.linesShown = run_->lineCount(i);
        // A generator whose run has ended says so at once, whatever the
        // others still do.
        if (view.ended) {
            showEnd(i);
            // Skips the live texts below, which would overwrite the row's final phase and sentence
            // at the next tick.
            continue;
        }
        if (stopping)
            row.phase->setText(tr("Stopping"));
        else if (view.phaseKnown)
            row.phase->setText(Korvo::phaseText(view.phase));
        else
            row.phase->setText(tr("Starting"));
        // Before the first phase is known the bar is an ordinary one from 0 to 100, so a row that
        // is starting does not look like one that is waiting. A range of 0 to 0 is how
        // QProgressBar is told to show a busy bar.
        if (!view.phaseKnown || phaseHasPercent(view.phase)) {
            row.bar->setRange(0, 100);
            row.bar->setValue(int(view.percent));
        } else {
            // A wait: the bar shows that it is busy.
            row.bar->setRange(0, 0);
        }
        row.result->setText(view.status);
    }
}

// The one wording of a generator's end, used for its row, the log, the stop report and the finish
// page, so that they agree. It needs a run whose result for i is final.
QString FleetMode::rowSentence(size_t i) const
{
    const RunResult &result = run_->result(i);
    switch (result.outcome) {
    case RunOutcome::Done:
        return tr("Done. %1").arg(result.stateText());
    case RunOutcome::Stopped:
        return tr("Stopped. %1").arg(result.stateText());
    case RunOutcome::Refused:
        return tr("Not sent: %1").arg(result.cause);
    default:
        break;
    }
    QString failure = runFailureText(result);
    // Failure texts may have several lines, while the reports that use this sentence give each
    // generator one line.
    failure.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString next = rowNextStep(result);
    return tr("Failed: %1. %2").arg(failure, result.stateText()) +
           (next.isEmpty() ? QString() : QLatin1Char(' ') + next);
}

// The order of the tests decides which advice wins. With the port gone and the generator in its
// bootloader, the adapter comes first, since nothing can reach the generator without it.
QString FleetMode::rowNextStep(const RunResult &result)
{
    // Start is not pressed again on these rows: a generator whose run
    // failed is finished by a run of its own.
    switch (result.state) {
    case GeneratorState::EraseCutOff:
    case GeneratorState::NewFirmwareSilent:
    case GeneratorState::FirmwareSilent:
        // The state sentence says it: the generator's power.
        return QString();
    default:
        break;
    }
    if (result.portGone)
        return tr("Plug its USB serial adapter back in, then run the wizard again for this generator.");
    if (result.inBootloader())
        return tr("Leave it switched on and run the wizard again for this generator: Verify finds it waiting in "
                  "its bootloader.");
    switch (result.state) {
    case GeneratorState::Untouched:
    case GeneratorState::NoAnswer:
    case GeneratorState::NotKnown:
        return tr("Check its power and its cable, then run the wizard again for this generator.");
    default:
        return tr("Run the wizard again for this generator.");
    }
}

// Gives a row its final look once. Both the timer and runEnded() come here, often for the same
// row, and the ended flag keeps the sentence from being logged again and the connection from being
// taken twice.
void FleetMode::showEnd(size_t i)
{
    Row &row = rows_.at(i);
    if (row.ended)
        return;
    row.ended = true;
    const RunResult &result = run_->result(i);
    // Ends a busy bar: a generator that stopped or failed during a wait would otherwise seem to be
    // working still.
    row.bar->setRange(0, 100);
    switch (result.outcome) {
    case RunOutcome::Done:
        row.phase->setText(tr("Done"));
        row.bar->setValue(100);
        break;
    case RunOutcome::Stopped:
        row.phase->setText(tr("Stopped"));
        break;
    case RunOutcome::Refused:
        row.phase->setText(tr("Not sent"));
        break;
    default:
        row.phase->setText(tr("Failed"));
        break;
    }
    row.result->setText(rowSentence(i));
    wizard_->logLine(labels_.value(int(i)) + QStringLiteral(": ") + rowSentence(i));
    // Nothing more goes to this generator from this page: its port is free
    // for others.
    run_->takeConnection(i);
}

// Runs when every generator is through. The run itself is kept, since the finish text and the
// report are made from it.
void FleetMode::runEnded()
{
    refresh_.stop();
    // The last lines of each.
    showViews();
    int done = 0;
    for (size_t i = 0; i < run_->size(); ++i) {
        // Does nothing for rows that showViews() has already ended; the loop makes sure that none
        // is left open before the results are counted.
        showEnd(i);
        if (run_->result(i).ok())
            ++done;
    }
    stop_->setEnabled(false);
    start_->setEnabled(false);
    // A stop asked for with Cancel closes the window once the runs are
    // over: it first says where each generator was left.
    if (wizard_->closeAfterRun_) {
        QStringList lines;
        for (size_t i = 0; i < run_->size(); ++i)
            lines << tr("%1: %2").arg(labels_.value(int(i)), rowSentence(i));
        wizard_->stopReport_ = tr("The updates were stopped.") + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
        // The report is shown as plain information only when every generator was done before the
        // stop took effect; one left undone makes it a warning.
        wizard_->stopReportIcon_ = done == int(run_->size()) ? QMessageBox::Information : QMessageBox::Warning;
    }
    // Not all of them updated: the page's step is not checked, and Enter does
    // not walk on, as after a failed run of one generator.
    wizard_->lastRunFailed = done != int(run_->size());
    // Two done out of three give "2 of 3 generators updated."; this replaces the status text of
    // the run, including the one stop() set.
    const QString summary = tr("%1 of %2 generators updated.").arg(done).arg(run_->size());
    wizard_->logLine(summary);
    wizard_->setField(QStringLiteral("bmStatus1"), summary);
    if (save_)
        save_->setVisible(true);
    // The page is complete even if some generators failed, so that the finish page with its list
    // and the report can be reached.
    page_->setComplete(true);
}

// The button stays hidden until runEnded() has results to save; runEnded() also copes with its not
// having been made.
void FleetMode::addToFinishPage(QsPage *finish)
{
    save_ = new QPushButton(tr("Save report…"));
    save_->setObjectName(QStringLiteral("saveReport"));
    save_->setAutoDefault(false);
    save_->setVisible(false);
    if (auto *layout = qobject_cast<QBoxLayout *>(finish->layout()))
        layout->addWidget(save_, 0, Qt::AlignLeft);
    connect(save_, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(wizard_, tr("Save report"),
                                                          QStringLiteral("korvo-report.jsonl"),
                                                          tr("JSON Lines (*.jsonl);;All files (*)"));
        // An empty path means that the dialog was cancelled.
        if (path.isEmpty())
            return;
        QString why;
        if (saveReport(path, &why)) {
            wizard_->logLine(QStringLiteral("report saved to ") + path);
        } else {
            const QString text = tr("Couldn't save the report to %1: %2").arg(path, why);
            wizard_->logLine(text);
            showMessage(wizard_, QMessageBox::Warning, text);
        }
    });
}

QString FleetMode::finishText() const
{
    // Results are final only after the device thread is done, so until then, or without a run,
    // there is no text.
    if (!run_ || wizard_->deviceBusy())
        return QString();
    int done = 0;
    QStringList lines;
    for (size_t i = 0; i < run_->size(); ++i) {
        if (run_->result(i).ok())
            ++done;
        lines << tr("%1: %2").arg(labels_.value(int(i)), rowSentence(i));
    }
    // The ports passed over at verification are listed but not counted. With three checked, one
    // silent and two updated, the head says that all 2 generators are updated and three lines
    // follow.
    lines << passedOver_;
    const QString head = done == int(run_->size())
                             ? tr("All %1 generators are updated.  Please cycle the power button of each for the "
                                  "changes to take effect.")
                                   .arg(done)
                             : tr("%1 of %2 generators are updated.  Please cycle the power button of each updated "
                                  "one for the changes to take effect.")
                                   .arg(done)
                                   .arg(run_->size());
    return head + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
}

// Writes the records in the order of the rows. It stops at the first record that cannot be written
// and hands the file's own account of the problem to why.
bool FleetMode::saveReport(const QString &path, QString *why) const
{
    if (!run_)
        return false;
    // A new file for each save: one object a generator of this run.
    QFile::remove(path);
    RunRecordFile file;
    if (!file.open(path)) {
        *why = file.problem();
        return false;
    }
    for (size_t i = 0; i < run_->size(); ++i) {
        if (!file.write(run_->record(i))) {
            *why = file.problem();
            return false;
        }
    }
    return true;
}
