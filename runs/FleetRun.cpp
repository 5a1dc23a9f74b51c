/*
 * Runs one probe or one update per generator, each on a thread of its own, and joins them all
 * before returning. run() has the file prepared once and then hands each Member to runMember();
 * the Member is at once the report its run talks to and the store for what that run leaves behind.
 * View and lines are guarded by the member's mutex and can be polled meanwhile, while results,
 * times and connections are read without it and so wait for the end of run(). A stop travels the
 * other way, as the answer the reports give to the runs.
 */
#include "FleetRun.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <QFileInfo>

#include "ExitStatus.h"
#include "Logging.h"

namespace {

// The lines kept of each generator's own.
constexpr size_t keptLines = 500;

} // namespace

std::vector<GeneratorProbe> probeGenerators(const std::vector<QByteArray> &ports, const RunTimings &timings,
                                            const std::function<bool()> &stop, const FleetLines &lines)
{
    // Sized before the first thread starts: each thread writes its own element only, so no lock is
    // needed and the order of ports is kept.
    std::vector<GeneratorProbe> probes(ports.size());
    std::vector<std::thread> threads;
    threads.reserve(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        // i is captured by value because the loop goes on changing it; the references stay valid
        // because the threads are joined below. stop and lines may be called from several threads
        // at once.
        threads.emplace_back([&probes, &ports, &timings, &stop, &lines, i] {
            // Each probe's lines are its own, never another's.
            std::unique_ptr<DiagnosticScope> scope;
            if (lines)
                scope = std::make_unique<DiagnosticScope>([&lines, i](const std::string &line) { lines(i, line); });
            probes[i] = probeGenerator(ports[i], true, timings, stop);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return probes;
}

// One generator of the fleet: its run, and the report the run makes, which
// keeps what the generator's row shows and answers the fleet's stop.
struct FleetRun::Member final : RunReport {
    Member(FleetRun &fleet, size_t index, Generator generator)
        : fleet(fleet)
        , index(index)
        , generator(std::move(generator))
    {
    }

    // A diagnostic line of this generator's run, on its thread.
    void take(const std::string &line)
    {
        {
            // The lock ends before the handler is called, so a handler may itself call lineCount()
            // or linesSince() without blocking on this mutex.
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(QString::fromUtf8(line.c_str()));
            if (lines.size() > keptLines)
                lines.pop_front();
            // Counts dropped lines too, which keeps the line numbers stable: after 620 lines the
            // deque holds 500 and the count is 620.
            ++lineCount;
        }
        if (fleet.lineHandler_)
            fleet.lineHandler_(index, line);
    }

    // The fleet's stop source is asked with this mutex held, here and in phase(), so it must not
    // call view() or linesSince() for this generator.
    bool update(double percent) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        view.percent = percent;
        return !fleet.stopRequested();
    }

    bool phase(RunPhase phase) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        view.phaseKnown = true;
        view.phase = phase;
        // Cleared with the phase change under one lock, so no view pairs the new phase with the
        // percentage or erase unit of the one before.
        view.percent = 0.0;
        view.eraseUnit.clear();
        view.eraseMs = 0;
        return !fleet.stopRequested();
    }

    void status(const QString &text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        view.status = text;
    }

    bool stopRequested() const override { return fleet.stopRequested(); }

    void eraseUnderWay(const QString &unit, unsigned longestMs) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        view.eraseUnit = unit;
        view.eraseMs = longestMs;
    }

    FleetRun &fleet;
    const size_t index;
    Generator generator;
    std::deque<QString> lines;
    int lineCount = 0;
    mutable std::mutex mutex;
    View view;
    RunResult result;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
};

FleetRun::FleetRun(const FirmwareJob &job, std::vector<Generator> generators)
    : firmware_(true)
    , firmwareJob_(job)
{
    // size() is read before the new member is appended, so the indexes run 0, 1, 2 in the order
    // given. Members are held by pointer because the mutex makes them immovable and the threads
    // keep references to them.
    for (Generator &generator : generators)
        members_.push_back(std::make_unique<Member>(*this, members_.size(), std::move(generator)));
}

FleetRun::FleetRun(const PatternJob &job, std::vector<Generator> generators)
    : firmware_(false)
    , patternJob_(job)
{
    for (Generator &generator : generators)
        members_.push_back(std::make_unique<Member>(*this, members_.size(), std::move(generator)));
}

// Defined here, where Member is a complete type, as the unique_ptr elements need it to destroy
// them.
FleetRun::~FleetRun() = default;

bool FleetRun::prepare()
{
    // A later call repeats the first answer, a refusal included, without reading the file again.
    if (prepared_)
        return accepted_;
    prepared_ = true;
    fileSha256_ = fileSha256(fileName());
    if (firmware_) {
        // The file's own checks; the port's (a raw network port cannot carry
        // a firmware update) are each run's.
        FirmwareJob job = firmwareJob_;
        job.portName.clear();
        FirmwareRun reader(job);
        accepted_ = reader.prepare();
        if (!accepted_) {
            refusal_ = reader.result();
            return false;
        }
        image_ = reader.image();
        return true;
    }
    PatternRun checker(patternJob_);
    accepted_ = checker.prepare();
    if (!accepted_) {
        refusal_ = checker.result();
        return false;
    }
    // Converted once: every run sends the same pixels.
    const ConvertedPicture converted = convertPicture(patternJob_.picture);
    // Stored before any thread starts, since the runs then read patternJob_ without a lock.
    patternJob_.converted = converted.pattern;
    patternJob_.preview = converted.preview;
    return true;
}

void FleetRun::run()
{
    if (!prepare())
        return;
    std::vector<std::thread> threads;
    threads.reserve(members_.size());
    for (auto &member : members_)
        threads.emplace_back([this, m = member.get()] { runMember(*m); });
    for (std::thread &thread : threads)
        thread.join();
}

void FleetRun::runMember(Member &member)
{
    // What the libraries print on this thread is this generator's.
    const DiagnosticScope scope([&member](const std::string &line) { member.take(line); });
    {
        std::lock_guard<std::mutex> lock(member.mutex);
        member.view.started = true;
        member.started = std::chrono::system_clock::now();
    }
    RunResult result;
    if (firmware_) {
        FirmwareJob job = firmwareJob_;
        job.portName = member.generator.port;
        // A generator without an open connection is also taken to the bootloader work, even if it
        // was not marked as waiting there.
        job.fromBootloader = member.generator.inBootloader || !member.generator.connection.korvoIo;
        job.image = image_;
        FirmwareRun run(job);
        result = run.run(std::move(member.generator.connection), &member);
        // Taken back before the run object goes out of scope, so that the fleet's takeConnection()
        // can hand it on.
        member.generator.connection = run.takeConnection();
    } else {
        PatternRun run(patternJob_);
        if (member.generator.inBootloader) {
            result.outcome = RunOutcome::Refused;
            result.position = patternJob_.position;
            result.status = QStringLiteral("Not sent: the generator waits in its bootloader");
            result.cause = QString::fromLocal8Bit(member.generator.port) +
                           QStringLiteral(": the generator waits in its bootloader; only a firmware update can "
                                          "finish there");
        } else {
            // The run only borrows the pointer; the connection stays with the member throughout.
            result = run.run(member.generator.connection.korvoIo.get(), &member);
        }
    }
    // The result is written under the same lock as ended, so whoever sees ended in a view finds
    // the result complete.
    std::lock_guard<std::mutex> lock(member.mutex);
    member.result = result;
    member.ended = std::chrono::system_clock::now();
    member.view.ended = true;
}

void FleetRun::requestStop()
{
    stop_.store(true);
}

bool FleetRun::stopRequested() const
{
    // The flag is never cleared, so a stopped fleet stays stopped. The stop source is asked from
    // every run's thread.
    return stop_.load() || (stopSource_ && stopSource_());
}

size_t FleetRun::size() const
{
    return members_.size();
}

const QByteArray &FleetRun::port(size_t i) const
{
    return members_.at(i)->generator.port;
}

bool FleetRun::inBootloader(size_t i) const
{
    return members_.at(i)->generator.inBootloader;
}

FleetRun::View FleetRun::view(size_t i) const
{
    const Member &member = *members_.at(i);
    std::lock_guard<std::mutex> lock(member.mutex);
    return member.view;
}

const RunResult &FleetRun::result(size_t i) const
{
    return members_.at(i)->result;
}

int FleetRun::lineCount(size_t i) const
{
    const Member &member = *members_.at(i);
    std::lock_guard<std::mutex> lock(member.mutex);
    return member.lineCount;
}

QStringList FleetRun::linesSince(size_t i, int mark) const
{
    const Member &member = *members_.at(i);
    std::lock_guard<std::mutex> lock(member.mutex);
    const int first = member.lineCount - int(member.lines.size());
    QStringList out;
    for (int n = std::max(mark, first); n < member.lineCount; ++n)
        out << member.lines[size_t(n - first)];
    return out;
}

std::chrono::system_clock::time_point FleetRun::startTime(size_t i) const
{
    // Stays at the clock's epoch when the run never began, as after a refused file.
    return members_.at(i)->started;
}

std::chrono::system_clock::time_point FleetRun::endTime(size_t i) const
{
    return members_.at(i)->ended;
}

GeneratorConnection FleetRun::takeConnection(size_t i)
{
    // Moves the connection out, so it is meant to be called once for each generator.
    return std::move(members_.at(i)->generator.connection);
}

QString FleetRun::fileName() const
{
    return firmware_ ? firmwareJob_.fileName : patternJob_.fileName;
}

uint64_t FleetRun::payloadBytes() const
{
    // Zero until prepare() has accepted the firmware file.
    if (firmware_)
        return image_ ? image_->dataBytes() : 0;
    return uint64_t(patternJob_.converted.sizeInBytes()) + uint64_t(patternJob_.preview.sizeInBytes());
}

RunRecord FleetRun::record(size_t i) const
{
    const Member &member = *members_.at(i);
    RunRecord record;
    record.port = QString::fromLocal8Bit(member.generator.port);
    record.job = firmware_ ? RunRecord::Job::Firmware : RunRecord::Job::Pattern;
    // A firmware update has no pattern position; -1 marks that.
    record.position = firmware_ ? -1 : patternJob_.position;
    record.file = fileName();
    record.sha256 = fileSha256_;
    record.result = member.result;
    record.exitStatus = exitStatusOf(member.result.outcome);
    record.start = member.started;
    record.end = member.ended;
    return record;
}
