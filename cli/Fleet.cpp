/*
 * Runs one firmware update or picture upload on several generators at once, either on the ports
 * given or found, or as a station that takes each port as it appears. The file is read and checked
 * once, then shared read-only by the runs, each on a thread of its own. A run reports through
 * GeneratorReport to the Board, leaves its quit notes in FleetNotes, and sets its ended flag last.
 * The main thread meanwhile redraws or watches the ports, joins the threads, and only then reads
 * the results for the table and the exit status.
 */
#include "Fleet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QFileInfo>
#include <QImage>
#include <QSize>
#include <QStringList>

#include "Console.h"
#include "ConsoleControl.h"
#include "FirmwareRun.h"
#include "GeneratorProbe.h"
#include "KorvoIo.h"
#include "Logging.h"
#include "PatternImage.h"
#include "PatternRun.h"
#include "PortList.h"
#include "PortOpen.h"
#include "PortWatch.h"
#include "RunRecord.h"
#include "RunSteps.h"
#include "SerialIo.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// How often the live lines are redrawn, and the station looks at the ports.
constexpr auto tickInterval = std::chrono::milliseconds(100);

// How serious a status is: the larger, the more.
int seriousness(int status)
{
    // The rank is separate from the numeric value of a status, so the exit codes can be numbered
    // freely. A status not listed here ranks above all the listed ones.
    switch (status) {
    case ExitDone: return 0;
    case ExitStopped: return 1;
    case ExitFile: return 2;
    case ExitPort: return 3;
    case ExitDevice: return 4;
    default: return 5;
    }
}

// The port as a person reads it: without the "\\.\" of a Windows device path.
QString shownName(const QByteArray &port)
{
    QString name = QString::fromLocal8Bit(port);
    if (name.startsWith(QStringLiteral("\\\\.\\")))
        name.remove(0, 4);
    return name;
}

// "2027-01-04T21:30:00Z": the time at the start of a plain line.
QString lineTime()
{
    // The first 19 characters run up to the seconds, as in "2027-01-04T21:30:00"; whatever follows
    // them is cut off and the Z put back.
    const QString stamp = utcTimestamp(WallClock::now());
    return stamp.left(19) + QLatin1Char('Z');
}

// The file, read and checked once for every generator.
struct SharedFile {
    // Filled by readShared before any run's thread starts and only read afterwards, which is why
    // the runs use it without a lock.
    RunRecord::Job job = RunRecord::Job::Firmware;
    QString path;
    QString sha256;
    // Shared and const: the runs hold the same image, so none of them may change it. Null for a
    // picture job.
    std::shared_ptr<const FirmwareImage> image;
    uint32_t imageBase = 0;
    uint32_t imageSize = 0;
    QImage picture;
    ConvertedPicture converted;
    // The pattern position as the command line gave it; readShared sets it for a firmware job too,
    // and it goes into the run records.
    int position = -1;
};

// Reads and checks the file. False when it is refused: the refusal is
// printed, and *refused says why.
bool readShared(Console &console, const CommandLine &line, const RunTimings &timings, SharedFile *shared,
                RunResult *refused)
{
    shared->path = line.file;
    shared->position = line.position;
    if (line.command == CommandLine::Firmware) {
        shared->job = RunRecord::Job::Firmware;
        // This job names no port. The FirmwareRun is made only to have prepare() read and check
        // the file, and it is dropped once its image has been taken.
        FirmwareJob job;
        job.fileName = line.file;
        job.timings = timings;
        FirmwareRun reader(job);
        if (!reader.prepare()) {
            *refused = reader.result();
            console.error(unchangedLine(refused->cause));
            return false;
        }
        shared->image = reader.image();
        shared->imageBase = reader.imageBase();
        shared->imageSize = reader.imageSize();
        shared->sha256 = fileSha256(line.file);
        console.out(QStringLiteral("%1: %2 bytes of firmware at 0x%3")
                        .arg(QFileInfo(line.file).fileName())
                        .arg(shared->imageSize)
                        .arg(shared->imageBase, 8, 16, QLatin1Char('0')));
        return true;
    }
    shared->job = RunRecord::Job::Pattern;
    const QString suffix = QFileInfo(line.file).suffix().toLower();
    QString why;
    // The suffix is compared in lower case, so "PHOTO.PNG" passes. With any other suffix, why is
    // set here and the file is not read at all.
    if (suffix != QLatin1String("png") && suffix != QLatin1String("jpg") && suffix != QLatin1String("jpeg") &&
        suffix != QLatin1String("bmp") && suffix != QLatin1String("bin"))
        why = line.file + QStringLiteral(": not a picture file (.png, .jpg, .bmp or a raw 1920 x 1080 .bin)");
    QSize size;
    if (why.isEmpty()) {
        PatternJob job;
        job.fileName = line.file;
        job.position = line.position;
        // Reading leaves a reason in why when it has one. The checker below decides whether the
        // picture can be used; the reason from reading goes first, and the checker's own cause is
        // used only when why is still empty.
        job.picture = readPatternImage(line.file, suffix == QLatin1String("bin"), &why, &size);
        PatternRun checker(job);
        if (checker.prepare()) {
            shared->picture = job.picture;
            why.clear();
        } else if (why.isEmpty()) {
            why = checker.result().cause;
        }
    }
    // From here a non-empty why means refusal. It serves as both cause and status, so the printed
    // line and the records tell the same reason.
    if (!why.isEmpty()) {
        refused->outcome = RunOutcome::Refused;
        refused->cause = why;
        refused->status = why;
        refused->position = line.position;
        console.error(unchangedLine(why));
        return false;
    }
    // The picture as every generator gets it, made once and shared.
    shared->converted = convertPicture(shared->picture);
    shared->sha256 = fileSha256(line.file);
    QString picture = QStringLiteral("%1: %2 x %3").arg(QFileInfo(line.file).fileName()).arg(size.width()).arg(size.height());
    // size is the picture's own size as read from the file, so the note about scaling appears only
    // when the pixels do not already match the raw pattern size.
    if (size != QSize(rawPatternWidth, rawPatternHeight))
        picture += QStringLiteral(", scaled to %1 x %2").arg(rawPatternWidth).arg(rawPatternHeight);
    console.out(picture + QStringLiteral(", to pattern position %1").arg(line.position));
    return true;
}

// What the command shows of the runs: on a terminal one live line per
// generator, redrawn in place (tick); elsewhere plain lines, each with its
// time and the generator's port.
class Board {
public:
    // progressLines matters only while there are no live lines: it says whether phases and
    // percentages are printed as plain lines. The station passes false and prints just its events
    // and results.
    Board(Console &console, bool progressLines)
        : console_(console)
        , progressLines_(progressLines)
    {
    }

    // Returns the row's index, which the run uses for all its later reports. Rows are never
    // removed, so an index stays valid. For live lines, add the rows before start(), which tells
    // the console how many there are.
    size_t add(const QString &name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Row row;
        row.name = name;
        rows_.push_back(row);
        nameWidth_ = std::max(nameWidth_, name.size());
        return rows_.size() - 1;
    }

    // The live lines begin, when output is a terminal that can show them.
    void start()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live_ = console_.startBoard(rows_.size());
    }

    // Starts the row's phase afresh: the clock, the percentage and the last printed tenth all go
    // back, so that the time left is reckoned from this phase alone.
    void phase(size_t row, RunPhase phase)
    {
        QString name;
        {
            // The block ends the lock before event() is called, because event() goes through
            // plain(), which takes the same mutex; a std::mutex must not be locked twice by one
            // thread.
            std::lock_guard<std::mutex> lock(mutex_);
            Row &r = rows_[row];
            r.inPhase = true;
            r.phase = phase;
            r.phaseStart = SteadyClock::now();
            r.percent = 0.0;
            r.lastTenth = -1;
            if (live_ || !progressLines_)
                return;
            name = r.name;
        }
        event(name, phaseName(phase));
    }

    // Stores the value for the next tick(). Without live lines it prints one line per ten percent
    // at most, and only in a phase that has a percentage.
    void percent(size_t row, double percent)
    {
        QString line;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Row &r = rows_[row];
            r.percent = percent;
            if (live_ || !progressLines_ || !r.inPhase || !phaseHasPercent(r.phase))
                return;
            // Rounded down to whole tenths: 37.5 gives 3 and prints "30 %", and a following 39.0
            // gives 3 again and prints nothing. A jump from 12 to 45 prints "40 %" alone.
            const int tenth = int(percent / 10.0);
            if (tenth <= r.lastTenth)
                return;
            r.lastTenth = tenth;
            line = QStringLiteral("%1: %2 %").arg(phaseName(r.phase)).arg(tenth * 10);
            line = r.name + QStringLiteral(": ") + line;
        }
        plain(line);
    }

    // The run on row has ended: its line says so from now on.
    void ended(size_t row, const QString &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_[row].ended = text;
    }

    // A line of its own (above the live lines on a terminal).
    void event(const QString &name, const QString &text) { plain(name + QStringLiteral(": ") + text); }

    // Redraws the live lines.
    void tick()
    {
        // Held while the rows are read and drawn, so a run's report waits for the drawing to end
        // and no row changes halfway through.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!live_)
            return;
        for (size_t i = 0; i < rows_.size(); ++i)
            console_.boardLine(i, rowText(rows_[i]));
        console_.drawBoard();
    }

    // A line was written past the console (a Ctrl-C's): the live lines go
    // below it.
    void overwritten()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (live_)
            console_.boardOverwritten();
    }

    // The live lines stay as they were last drawn.
    void finish()
    {
        // One last redraw, so that the lines left on the screen show the latest state. It has to
        // come before the lock below, as tick() takes the mutex itself.
        tick();
        std::lock_guard<std::mutex> lock(mutex_);
        if (live_)
            console_.endBoard();
        live_ = false;
    }

private:
    struct Row {
        QString name;
        bool inPhase = false;
        RunPhase phase = RunPhase::CheckGenerator;
        SteadyClock::time_point phaseStart;
        double percent = 0.0;
        // The last tenth printed in this phase; -1 for none, so that a report of 0 percent is
        // printed as well.
        int lastTenth = -1;
        // Empty while the run goes on. Once set, rowText shows it in place of the phase, the
        // percentage and the time.
        QString ended;
    };

    // Takes the mutex only to read live_ and lets go before printing, so callers must not hold it.
    // The time is put in front only where there are no live lines.
    void plain(const QString &text)
    {
        bool live;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            live = live_;
        }
        console_.out(live ? text : lineTime() + QLatin1Char(' ') + text);
    }

    // Reads the row and nameWidth_, so the caller holds mutex_. Names are padded to the longest
    // one to keep the columns in line.
    QString rowText(const Row &r) const
    {
        QString text = r.name.leftJustified(nameWidth_) + QStringLiteral("  ");
        if (!r.ended.isEmpty())
            return text + r.ended;
        if (!r.inPhase)
            return text + QStringLiteral("starting");
        text += phaseName(r.phase);
        const SteadyClock::duration elapsed = SteadyClock::now() - r.phaseStart;
        if (!phaseHasPercent(r.phase))
            return text + QStringLiteral("  %1").arg(ConsoleReport::clockText(elapsed));
        text += QStringLiteral("  %1 %").arg(int(r.percent), 3);
        // The time left assumes that the rest goes at the speed so far: 30 s for 25 % gives 30 *
        // 75 / 25 = 90 s. Below 1 % no estimate is shown, which also keeps a division by zero out.
        if (r.percent >= 1.0 && r.percent < 100.0) {
            const auto left =
                std::chrono::duration_cast<SteadyClock::duration>(elapsed * ((100.0 - r.percent) / r.percent));
            text += QStringLiteral("  %1 left").arg(ConsoleReport::clockText(left));
        }
        return text;
    }

    Console &console_;
    const bool progressLines_;
    // Guards rows_, nameWidth_ and live_: the runs' threads report while the main thread draws or,
    // in the station, adds rows.
    std::mutex mutex_;
    std::deque<Row> rows_;
    int nameWidth_ = 0;
    bool live_ = false;
};

// The notes of every run for the line of a quit: where each generator is
// left, and what each first Ctrl-C waits for.
class FleetNotes {
public:
    explicit FleetNotes(ConsoleControl &control) : control_(control) {}

    // One run's share of the notes. A run knows only its own row; each change goes to FleetNotes,
    // which puts the text for all the runs together again.
    class Row final : public QuitNotes {
    public:
        Row(FleetNotes &notes, QString name) : notes_(notes), name_(std::move(name)) {}
        void noteGeneratorLeft(const QString &state) override { notes_.set(this, &Row::left_, state); }
        void noteStopWait(const QString &wait) override { notes_.set(this, &Row::wait_, wait); }

    private:
        friend class FleetNotes;
        FleetNotes &notes_;
        const QString name_;
        QString left_;
        QString wait_;
    };

    // The reference stays good while further rows are added, as a std::list does not move its
    // elements; the runs keep using it from their threads.
    QuitNotes &add(const QString &name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.emplace_back(*this, name);
        return rows_.back();
    }

private:
    // Changes one text of one row and rebuilds both notes from all the rows, since ConsoleControl
    // keeps a single text of each kind. Rows with an empty text are left out.
    void set(Row *row, QString Row::*field, const QString &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        row->*field = text;
        QStringList left, waits;
        for (const Row &r : rows_) {
            if (!r.left_.isEmpty())
                left << r.name_ + QStringLiteral(": ") + r.left_;
            if (!r.wait_.isEmpty())
                waits << r.name_ + QLatin1Char(' ') + r.wait_;
        }
        // Called with mutex_ still held: two runs that change their notes at the same time hand
        // over their texts in the order of the changes, so an older text cannot replace a newer
        // one.
        control_.noteGeneratorLeft(left.join(QLatin1Char('\n')));
        // With no waits the empty text makes ConsoleControl say "at the next block" itself. With
        // one, the line reads "at the next block; COM3 " and that run's wait, since the other runs
        // do stop at their next block.
        control_.noteStopWait(waits.isEmpty() ? QString()
                                              : QStringLiteral("at the next block; ") +
                                                    waits.join(QStringLiteral("; ")));
    }

    ConsoleControl &control_;
    std::mutex mutex_;
    std::list<Row> rows_;
};

// One generator's run, on a thread of its own.
struct Generator {
    // The port as it is opened; name is the same port as it is shown in lines, hints and records.
    QByteArray port;
    QString name;
    size_t row = 0;
    // Points into FleetNotes. It must be set before the thread starts, as runGenerator uses it
    // straight away.
    QuitNotes *notes = nullptr;
    // Written by the run's thread; read by others once ended is set.
    RunResult result;
    // What to do next when the generator is left unfinished. Set for firmware runs before anything
    // is sent; it stays empty for pictures.
    QString hint;
    int status = ExitDone;
    WallClock::time_point start, end;
    SteadyClock::time_point began, finished;
    // Set as the last step of the run's thread. Whoever sees it true also sees the fields written
    // before it.
    std::atomic<bool> ended{false};
    std::thread thread;
};

// What every run shares.
struct Fleet {
    Console &console;
    ConsoleControl &control;
    const CommandLine &line;
    const RunTimings &timings;
    const DiagnosticLines &diagnostics;
    // Null when no records are kept.
    RunRecordFile *records;
    SharedFile shared;
    Board board;
    FleetNotes notes;
    // In station mode the end lines say what to do next.
    bool station = false;

    Fleet(Console &console, ConsoleControl &control, const CommandLine &line, const RunTimings &timings,
          const DiagnosticLines &diagnostics, RunRecordFile *records, bool progressLines)
        : console(console)
        , control(control)
        , line(line)
        , timings(timings)
        , diagnostics(diagnostics)
        , records(records)
        , board(console, progressLines)
        , notes(control)
    {
    }

    bool stopRequested() const { return control.stopRequested(); }
};

// A run's reports, to its line of the board; a stop once Ctrl-C was pressed.
class GeneratorReport final : public RunReport {
public:
    // stop is ConsoleControl's own flag, read afresh at each report, so a Ctrl-C takes effect at
    // the run's next call.
    GeneratorReport(Board &board, size_t row, const std::atomic<bool> *stop)
        : board_(board)
        , row_(row)
        , stop_(stop)
    {
    }

    bool update(double percent) override
    {
        board_.percent(row_, percent);
        return !stop_->load();
    }

    bool phase(RunPhase phase) override
    {
        // Checked before the board is told, so a phase that will not begin does not show up in the
        // lines. update() does it the other way round, as its percentage has been reached already.
        if (stop_->load())
            return false;
        board_.phase(row_, phase);
        return true;
    }

    void status(const QString &) override {}
    bool stopRequested() const override { return stop_->load(); }

private:
    Board &board_;
    const size_t row_;
    const std::atomic<bool> *stop_;
};

// A run that ended before it sent anything.
RunResult unchanged(RunOutcome outcome, const QString &cause, int position)
{
    RunResult result;
    result.outcome = outcome;
    result.cause = cause;
    result.status = cause;
    result.position = position;
    return result;
}

// Updates one generator with the shared image. The outcome goes to g.result in each case; a run
// that fails before the hint is set leaves g.hint empty.
void firmwareOn(Fleet &fleet, Generator &g, GeneratorReport &report)
{
    FirmwareJob job;
    job.fileName = fleet.line.file;
    job.portName = g.port;
    job.fromBootloader = fleet.line.bootloader;
    job.verify = !fleet.line.noVerify;
    job.massErase = fleet.line.massErase;
    job.startWaitMs = fleet.line.startWaitMs;
    job.timings = fleet.timings;
    // With the image handed over, the run works on the file as it was checked at the start.
    job.image = fleet.shared.image;
    FirmwareRun run(job);
    if (!run.prepare()) {
        g.result = run.result();
        return;
    }
    GeneratorConnection generator;
    // With --bootloader no port is opened here: the run gets an empty connection and has the
    // port's name in its job.
    if (!fleet.line.bootloader) {
        QString cause;
        const ConsoleControl &control = fleet.control;
        std::unique_ptr<SerialIo> opened =
            openGeneratorPort(job.portName, &cause, [&control] { return control.stopRequested(); });
        if (!opened) {
            g.result = unchanged(RunOutcome::PortFailed, cause, -1);
            return;
        }
        generator = GeneratorConnection(std::move(opened));
    }
    // Set before the run begins, because the QuitNote below takes it along, so that a quit in the
    // middle of the update can already tell how to finish it.
    g.hint = fleet.station
                 ? QStringLiteral("Leave it switched on and plug its cable out and in again: the station finishes "
                                  "the update.")
                 : QStringLiteral("Run 'korvo-cli firmware --bootloader --port %1 %2' to finish the update.")
                       .arg(g.name, fleet.line.file);
    QuitNote noted(*g.notes, report, run.result(), g.hint);
    g.result = run.run(std::move(generator), &noted);
    // Closes the connection that the run still holds as soon as it is over, before the result is
    // reported and the user is told to replug the cable.
    run.takeConnection().close();
    // The hint given before the run names this same file, which was just refused, so it is
    // replaced by one that asks for another firmware file.
    if (g.result.outcome == RunOutcome::Refused)
        g.hint = QStringLiteral("Run 'korvo-cli firmware --bootloader --port %1 FILE.hex' with a firmware file made "
                                "for this generator to finish the update.")
                     .arg(g.name);
}

// Uploads the shared picture to one generator: first a probe makes sure that a generator answers,
// then the run uses the connection the probe opened.
void patternOn(Fleet &fleet, Generator &g, GeneratorReport &report)
{
    PatternJob job;
    job.fileName = fleet.line.file;
    job.position = fleet.line.position;
    job.timings = fleet.timings;
    job.picture = fleet.shared.picture;
    job.converted = fleet.shared.converted.pattern;
    job.preview = fleet.shared.converted.preview;
    PatternRun run(job);
    QuitNote noted(*g.notes, report, run.result(), QString(),
                   fleet.timings.patternEraseMs + fleet.timings.patternLateAnswerMs);
    // A false here means that a stop was asked for before the port was touched, so the run ends as
    // stopped with the generator unchanged.
    if (!noted.phase(RunPhase::CheckGenerator)) {
        g.result = unchanged(RunOutcome::Stopped, fleet.control.stoppedText(), job.position);
        return;
    }
    const ConsoleControl &control = fleet.control;
    GeneratorProbe probe =
        probeGenerator(g.port, false, fleet.timings, [&control] { return control.stopRequested(); });
    // The stop is looked at first: a probe cut short by Ctrl-C finds no generator either, and
    // would otherwise be reported as a failed port or device.
    if (probe.answer != GeneratorProbe::Generator) {
        if (fleet.stopRequested())
            g.result = unchanged(RunOutcome::Stopped, fleet.control.stoppedText(), job.position);
        else
            g.result = unchanged(probe.answer == GeneratorProbe::PortFailed ? RunOutcome::PortFailed
                                                                            : RunOutcome::DeviceFailed,
                                 probe.cause, job.position);
        return;
    }
    // The run only borrows korvoIo. The probe owns it and has to live until run() returns.
    g.result = run.run(probe.korvoIo.get(), &noted);
}

// Why the run failed, as its line says it.
QString causeText(const Fleet &fleet, const Generator &g)
{
    // A stop is told in ConsoleControl's words, which tell a Ctrl-C from the closing of the
    // console.
    return g.result.outcome == RunOutcome::Stopped ? fleet.control.stoppedText() : g.result.cause;
}

QString endSentence(const QString &text)
{
    // "no answer" becomes "no answer.", while a text that already ends with a full stop gets no
    // second one.
    return text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
}

// What the station says to do next about a generator.
QString stationAdvice(const Fleet &fleet, const Generator &g)
{
    // The order counts: a generator left in its bootloader gets the hint for finishing the update
    // before the plain advice to try again is considered.
    if (g.result.ok())
        return QStringLiteral("Unplug it and plug in the next one.");
    if (g.result.inBootloader())
        return g.hint;
    if (g.result.outcome == RunOutcome::Refused)
        return g.hint;
    return fleet.shared.job == RunRecord::Job::Firmware
               ? QStringLiteral("Plug its cable out and in again to try again.")
               : QStringLiteral("Plug its cable out and in again to upload the picture again.");
}

// The body of a run's thread: it does the job, then turns the result into a status, a quit note, a
// record and a board line. It touches only its own Generator; the rest goes through what Fleet
// shares.
void runGenerator(Fleet &fleet, Generator &g)
{
    // Declared before the scope below, which refers to it, so it is destroyed after it.
    const std::string prefix = g.name.toLocal8Bit().toStdString() + ": ";
    const DiagnosticLines &diagnostics = fleet.diagnostics;
    // This generator's lines, and no other's, come through here.
    const DiagnosticScope scope([&diagnostics, &prefix](const std::string &text) {
        if (!text.empty())
            diagnostics(prefix + text);
    });
    // Two clocks: the wall clock gives the times for the record, the steady one the duration,
    // which a change of the system time does not distort.
    g.start = WallClock::now();
    g.began = SteadyClock::now();
    // The state of a fresh result, so that a quit before the run's first own note still has a line
    // for this generator.
    g.notes->noteGeneratorLeft(RunResult().stateText());
    GeneratorReport report(fleet.board, g.row, fleet.control.stopFlag());
    if (fleet.shared.job == RunRecord::Job::Firmware)
        firmwareOn(fleet, g, report);
    else
        patternOn(fleet, g, report);
    g.status = statusOf(g.result);
    g.end = WallClock::now();
    g.finished = SteadyClock::now();
    // From now on a quit tells how this run ended, even while other runs go on.
    g.notes->noteGeneratorLeft(leftText(g.result, g.hint));
    diagnostics(prefix + "exit status " + std::to_string(g.status));

    if (fleet.records) {
        RunRecord record;
        record.port = g.name;
        record.job = fleet.shared.job;
        record.position = fleet.shared.position;
        record.file = fleet.shared.path;
        record.sha256 = fleet.shared.sha256;
        record.result = g.result;
        record.exitStatus = g.status;
        record.start = g.start;
        record.end = g.end;
        fleet.records->write(record);
    }
    const QString time = ConsoleReport::clockText(g.finished - g.began);
    fleet.board.ended(g.row, (g.result.ok() ? QStringLiteral("done") : outcomeWord(g.result.outcome)) +
                                 QStringLiteral("  ") + time + QStringLiteral("  ") + g.result.stateText());
    // The station's table comes only when it ends, so each result is printed at once with what to
    // do next. Here inBootloader() and the outcome pick the advice.
    if (fleet.station) {
        const QString what = g.result.ok()
                                 ? QStringLiteral("done in %1: ").arg(time) + g.result.stateText()
                                 : outcomeWord(g.result.outcome) + QStringLiteral(": ") +
                                       endSentence(causeText(fleet, g)) + QLatin1Char(' ') + g.result.stateText();
        fleet.board.event(g.name, what + QLatin1Char(' ') + stationAdvice(fleet, g));
    }
    // Has to stay last: the station may start another run on this port as soon as it sees the
    // flag, and the drawing loop takes it as the sign that the row's final text is set.
    g.ended = true;
}

// For the station, where runs begin one by one. Row and notes are set before the thread starts, as
// the thread uses both without checking.
void startGenerator(Fleet &fleet, Generator &g)
{
    g.row = fleet.board.add(g.name);
    g.notes = &fleet.notes.add(g.name);
    // The thread keeps references to fleet and g, so both must stay in place until it is joined.
    g.thread = std::thread([&fleet, &g] { runGenerator(fleet, g); });
}

// The table at the end: port, outcome, the state sentence, time; then, on
// standard error, a line for each generator that did not succeed, with its
// cause and the way on. Returns the most serious status.
int summary(Fleet &fleet, const std::list<Generator> &generators)
{
    // Call it only after the threads are joined, as it reads the results without a lock.
    struct Cells {
        QString port, outcome, state, time;
    };
    // The headings are the first row, so they count for the column widths like any other cell.
    std::vector<Cells> rows{{QStringLiteral("PORT"), QStringLiteral("OUTCOME"), QStringLiteral("STATE"),
                             QStringLiteral("TIME")}};
    int status = ExitDone;
    for (const Generator &g : generators) {
        rows.push_back({g.name, outcomeWord(g.result.outcome), g.result.stateText(),
                        ConsoleReport::clockText(g.finished - g.began)});
        // With one run done, one stopped and one failed at its port, the result is ExitPort.
        // Starting from ExitDone, an empty list would give ExitDone.
        status = mostSerious(status, g.status);
    }
    int widths[3] = {0, 0, 0};
    for (const Cells &c : rows) {
        widths[0] = std::max(widths[0], c.port.size());
        widths[1] = std::max(widths[1], c.outcome.size());
        widths[2] = std::max(widths[2], c.state.size());
    }
    for (const Cells &c : rows)
        fleet.console.out(c.port.leftJustified(widths[0]) + QStringLiteral("  ") + c.outcome.leftJustified(widths[1]) +
                          QStringLiteral("  ") + c.state.leftJustified(widths[2]) + QStringLiteral("  ") + c.time);
    for (const Generator &g : generators) {
        // The failures follow in a second pass, after the whole table, so the two outputs are not
        // mixed line by line.
        if (g.result.ok())
            continue;
        fleet.console.error(QStringLiteral("korvo-cli: ") + g.name + QStringLiteral(": ") +
                            endSentence(causeText(fleet, g)) + QLatin1Char(' ') +
                            (fleet.station ? g.result.stateText() + QLatin1Char(' ') + stationAdvice(fleet, g)
                                           : leftText(g.result, g.hint)));
    }
    return status;
}

// --all: the listed ports whose generator answers (or, for a firmware
// update, whose bootloader does), asked all at once.
std::vector<QByteArray> answeringPorts(Fleet &fleet)
{
    const std::vector<ListedPort> listed = listSerialPorts();
    const bool firmware = fleet.shared.job == RunRecord::Job::Firmware;
    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // as long as the vector does not grow. A port starts as Nothing.
    std::vector<GeneratorProbe::Answer> answers(listed.size(), GeneratorProbe::Nothing);
    std::vector<std::thread> asking;
    for (size_t i = 0; i < listed.size(); ++i) {
        asking.emplace_back([&fleet, &listed, &answers, firmware, i] {
            const std::string prefix = shownName(listed[i].portName).toLocal8Bit().toStdString() + ": ";
            const DiagnosticLines &diagnostics = fleet.diagnostics;
            const DiagnosticScope scope([&diagnostics, &prefix](const std::string &text) {
                if (!text.empty())
                    diagnostics(prefix + text);
            });
            const ConsoleControl &control = fleet.control;
            answers[i] = probeGenerator(listed[i].portName, firmware, fleet.timings,
                                        [&control] { return control.stopRequested(); })
                             .answer;
        });
    }
    // All are joined before going on, as the threads refer to this function's locals. Asking at
    // once makes the wait about as long as the slowest port, not the sum of them.
    for (std::thread &thread : asking)
        thread.join();
    std::vector<QByteArray> ports;
    for (size_t i = 0; i < listed.size(); ++i) {
        // A bootloader counts only for a firmware update; a picture needs a running generator. The
        // ports keep the order of the listing.
        const bool answers_ = answers[i] == GeneratorProbe::Generator ||
                              (firmware && answers[i] == GeneratorProbe::Bootloader);
        if (answers_)
            ports.push_back(listed[i].portName);
    }
    return ports;
}

// Records for the named ports of a file refused before any was opened.
void recordRefusal(const CommandLine &line, const RunResult &refused, RunRecordFile *records)
{
    // Without a records file there is nothing to do. With --all no port has been looked for yet at
    // this point, so only ports named on the command line get a record.
    if (!records)
        return;
    const WallClock::time_point now = WallClock::now();
    for (const QByteArray &given : line.ports) {
        RunRecord record;
        record.port = shownName(portToOpen(given));
        record.job = line.command == CommandLine::Firmware ? RunRecord::Job::Firmware : RunRecord::Job::Pattern;
        record.position = line.position;
        record.file = line.file;
        record.sha256 = fileSha256(line.file);
        record.result = refused;
        record.exitStatus = ExitFile;
        // No run took place, so start and end are the same moment, shared by all the records of
        // this refusal.
        record.start = record.end = now;
        records->write(record);
    }
}

} // namespace

int mostSerious(int a, int b)
{
    // With equal ranks a is kept, so folding over many statuses starts well from ExitDone.
    return seriousness(b) > seriousness(a) ? b : a;
}

// Checks come first, in this order: the file, the ports, then duplicates. Each of them can still
// end the command with no generator changed; the threads start only when all have passed.
int runSeveral(Console &console, ConsoleControl &control, const CommandLine &line, const RunTimings &timings,
               const DiagnosticLines &diagnostics, RunRecordFile *records)
{
    Fleet fleet(console, control, line, timings, diagnostics, records, true);
    RunResult refused;
    if (!readShared(console, line, timings, &fleet.shared, &refused)) {
        recordRefusal(line, refused, records);
        return ExitFile;
    }

    std::vector<QByteArray> ports;
    if (line.all) {
        ports = answeringPorts(fleet);
        // Checked before the empty list: a stop during the probing can leave no ports as well, and
        // that is to be told as a stop, not as missing generators.
        if (control.stopRequested()) {
            console.error(QStringLiteral("korvo-cli: ") + control.stoppedText() +
                          QStringLiteral(". No generator was changed."));
            return ExitStopped;
        }
        if (ports.empty()) {
            console.error(QStringLiteral("korvo-cli: no generator answers on any listed port. No generator was "
                                         "changed."));
            return ExitDevice;
        }
    } else {
        for (const QByteArray &given : line.ports)
            ports.push_back(portToOpen(given));
    }

    // Two names of one device would have two runs talk to one generator at once.
    std::map<QByteArray, QByteArray> devices;
    for (const QByteArray &port : ports) {
        // A port can have several identities, and one in common with an earlier port is enough to
        // refuse the command.
        const std::vector<QByteArray> identities = portIdentities(port);
        for (const QByteArray &identity : identities) {
            const auto seen = devices.find(identity);
            if (seen == devices.end())
                continue;
            // devices maps an identity to the port that brought it in. COM3 given twice finds its
            // own name and says "are one port"; two different names with a common identity "reach
            // the same device".
            console.error(QStringLiteral("korvo-cli: ") + shownName(seen->second) + QStringLiteral(" and ") +
                          shownName(port) +
                          (seen->second == port ? QStringLiteral(" are one port")
                                                : QStringLiteral(" reach the same device")) +
                          QStringLiteral(": give each generator's port once. No generator was changed."));
            return ExitUsage;
        }
        // Entered only after all of this port's identities were looked up, so that a port cannot
        // clash with itself.
        for (const QByteArray &identity : identities)
            devices.emplace(identity, port);
    }

    QStringList names;
    for (const QByteArray &port : ports)
        names << shownName(port);
    console.out(QStringLiteral("%1 generators: %2").arg(ports.size()).arg(names.join(QStringLiteral(", "))));

    // A list, because the threads keep references to the elements, and a Generator, with its
    // atomic and its thread, cannot be copied.
    std::list<Generator> generators;
    for (const QByteArray &port : ports) {
        generators.emplace_back();
        generators.back().port = port;
        generators.back().name = shownName(port);
        // The rows are all added before start() and before the first thread, so the board knows
        // its full height and the widest name from the first drawing.
        generators.back().row = fleet.board.add(generators.back().name);
        generators.back().notes = &fleet.notes.add(generators.back().name);
    }
    fleet.board.start();
    for (Generator &g : generators)
        g.thread = std::thread([&fleet, &g] { runGenerator(fleet, g); });
    bool stopSeen = false;
    for (;;) {
        // Read before tick(): a run sets its row's final text before its flag, so when all have
        // ended, the drawing that follows shows the final lines, and the loop can stop.
        const bool all = std::all_of(generators.begin(), generators.end(),
                                     [](const Generator &g) { return g.ended.load(); });
        if (!stopSeen && control.stopRequested()) {
            // The first Ctrl-C's line went straight to the console.
            stopSeen = true;
            fleet.board.overwritten();
        }
        fleet.board.tick();
        if (all)
            break;
        // Also the longest delay before a finished fleet is noticed, apart from the drawing
        // itself.
        std::this_thread::sleep_for(tickInterval);
    }
    // The threads are at their end by now, but a std::thread that is destroyed without a join ends
    // the program.
    for (Generator &g : generators)
        g.thread.join();
    fleet.board.finish();
    return summary(fleet, generators);
}

// Runs until the first stop event. The board's live lines are never started here, so its output is
// plain lines with times, and runs can be added at any moment.
int runStation(Console &console, ConsoleControl &control, const CommandLine &line, const RunTimings &timings,
               const DiagnosticLines &diagnostics, RunRecordFile *records)
{
    Fleet fleet(console, control, line, timings, diagnostics, records, false);
    fleet.station = true;
    RunResult refused;
    if (!readShared(console, line, timings, &fleet.shared, &refused))
        return ExitFile;

    // Declared before the watch, whose callback sets it, so it outlives the watch. The callback
    // does nothing else; the listing and the starting of runs stay on this thread.
    std::atomic<bool> changed{false};
    // Set up before the ports are first listed, so a change after that listing is not missed.
    PortWatch watch([&changed] { changed.store(true); });
    if (!watch.watching()) {
        console.error(QStringLiteral("korvo-cli: cannot watch the serial ports: ") +
                      QString::fromStdString(watch.why()));
        return ExitDevice;
    }
    diagnostics("watching the serial ports: " + watch.why());

    // The ports there before the station began are left alone.
    std::set<QByteArray> present;
    QStringList before;
    for (const ListedPort &port : listSerialPorts()) {
        present.insert(port.portName);
        before << shownName(port.portName);
    }
    if (!before.isEmpty())
        console.out(QStringLiteral("station: left alone (there before the start): ") +
                    before.join(QStringLiteral(", ")));
    console.out(QStringLiteral("station: plug in each generator; it is updated once, until it is unplugged. "
                               "Ctrl-C ends."));

    std::list<Generator> generators;
    // The latest run on each port.
    std::map<QByteArray, Generator *> latest;
    // present holds the ports already dealt with: those left alone at the start and those given a
    // run. A port in the listing but not in present is new.
    while (!control.stopRequested()) {
        std::this_thread::sleep_for(tickInterval);
        // The flag is cleared before the ports are listed, so a change that comes during the
        // listing sets it again and gets another pass.
        if (!changed.exchange(false))
            continue;
        std::set<QByteArray> now;
        for (const ListedPort &port : listSerialPorts())
            now.insert(port.portName);
        for (auto it = present.begin(); it != present.end();) {
            if (now.count(*it)) {
                ++it;
                continue;
            }
            // Only ports that had a run are announced. One left alone since the start is forgotten
            // silently, and counts as new when it is plugged in again.
            if (latest.count(*it))
                fleet.board.event(shownName(*it), QStringLiteral("unplugged"));
            // erase() gives the next iterator, so the loop does not step on by itself in this
            // case.
            it = present.erase(it);
        }
        for (const QByteArray &port : now) {
            if (present.count(port))
                continue;
            // Back before the run on it has ended (the run notices that its
            // port went): it is taken up once that run has ended.
            const auto last = latest.find(port);
            // Two runs must not use one port at once. Setting changed brings another look at the
            // next tick, and since the port is not put into present, it is still new then.
            if (last != latest.end() && !last->second->ended.load()) {
                changed.store(true);
                continue;
            }
            present.insert(port);
            generators.emplace_back();
            Generator &g = generators.back();
            g.port = port;
            g.name = shownName(port);
            // Replaces the pointer to an earlier run on this port. That run's Generator stays in
            // the list, so a port used twice has two rows in the summary.
            latest[port] = &g;
            fleet.board.event(g.name, QStringLiteral("a generator appeared: ") +
                                          (fleet.shared.job == RunRecord::Job::Firmware
                                               ? QStringLiteral("updating its firmware")
                                               : QStringLiteral("uploading the picture to pattern position %1")
                                                     .arg(line.position)));
            startGenerator(fleet, g);
        }
    }
    // The runs see the same stop flag and end by themselves; their results are complete only after
    // the join.
    for (Generator &g : generators)
        g.thread.join();
    // Ending a station that had nothing to do counts as success. Otherwise the most serious status
    // of all its runs is returned, also when later ones went well.
    if (generators.empty()) {
        console.out(QStringLiteral("station: no generator appeared"));
        return ExitDone;
    }
    return summary(fleet, generators);
}
