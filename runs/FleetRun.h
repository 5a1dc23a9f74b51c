// Several generators updated at once: each one's check (the probe) and each
// one's firmware or pattern run on a thread of its own, the file read and
// checked once and the picture converted once for all of them. One that
// fails, or whose adapter is unplugged, ends its own run only; a stop ends
// every run at its next block or before its next phase. No widgets: the
// caller shows each generator's view while the runs go on, and the results.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "FirmwareRun.h"
#include "GeneratorProbe.h"
#include "PatternRun.h"
#include "RunRecord.h"
#include "RunReport.h"
#include "RunResult.h"
#include "RunTimings.h"

// Called with each diagnostic line the libraries print for the generator at
// index (without its line end), on that generator's thread.
using FleetLines = std::function<void(size_t index, const std::string &line)>;

// Probes every port in ports (probeGenerator, the bootloader tried too), each
// on its own thread, and returns when all have answered: the probes in the
// order of ports. stop (may be empty) ends their long waits early; lines
// (may be empty) takes each probe's diagnostic lines.
std::vector<GeneratorProbe> probeGenerators(const std::vector<QByteArray> &ports, const RunTimings &timings,
                                            const std::function<bool()> &stop = {}, const FleetLines &lines = {});

class FleetRun {
public:
    // One generator to update: its port and what Verify left of it.
    struct Generator {
        QByteArray port;
        // The open connection to its firmware; empty when it waits in its
        // bootloader.
        GeneratorConnection connection;
        // Verify found it waiting in its bootloader: only a firmware run can
        // go on, starting with the bootloader work.
        bool inBootloader = false;
    };

    // Where one generator's run is, as a row shows it while it goes on.
    struct View {
        // Its run has begun, has ended.
        bool started = false;
        bool ended = false;
        // The phase it is in (phaseKnown false before the first one).
        bool phaseKnown = false;
        RunPhase phase = RunPhase::CheckGenerator;
        // The share done of a transfer phase, 0 to 100.
        double percent = 0.0;
        // The run's latest status line.
        QString status;
        // During a flash erase: the unit being erased ("sector 5"; empty for
        // the whole flash) and the longest it may still take.
        QString eraseUnit;
        unsigned eraseMs = 0;
    };

    // A firmware update from job's file on every generator (job's port and
    // fromBootloader are each generator's own).
    FleetRun(const FirmwareJob &job, std::vector<Generator> generators);
    // A pattern replacement with job's picture and position on every
    // generator; one that waits in its bootloader is refused (outcome
    // Refused, nothing sent).
    FleetRun(const PatternJob &job, std::vector<Generator> generators);
    ~FleetRun();

    FleetRun(const FleetRun &) = delete;
    FleetRun &operator=(const FleetRun &) = delete;

    bool firmware() const { return firmware_; }

    // Reads and checks the file once (the picture: checks it and converts it
    // once) for every generator; nothing goes to a device. False when the
    // file is refused: refusal() then says why, and run() runs nothing.
    bool prepare();
    const RunResult &refusal() const { return refusal_; }

    // Also stops the runs while stop answers true (the caller's own stop;
    // any thread). Set before run().
    void setStopSource(std::function<bool()> stop) { stopSource_ = std::move(stop); }
    // Also hands each generator's diagnostic lines to lines (may be empty),
    // on its thread. Set before run().
    void setLineHandler(FleetLines lines) { lineHandler_ = std::move(lines); }

    // Runs every generator's run on a thread of its own and returns once all
    // have ended (prepare() first if that has not been done).
    void run();

    // Asks every run to stop at its next block or before its next phase.
    // Any thread.
    void requestStop();
    bool stopRequested() const;

    size_t size() const;
    const QByteArray &port(size_t i) const;
    bool inBootloader(size_t i) const;
    // Any thread, while the runs go on too.
    View view(size_t i) const;
    // After run(): each generator's result, and when its run began and ended
    // (UTC).
    const RunResult &result(size_t i) const;
    // Generator i's own diagnostic lines: numbered from 0 as they came,
    // lineCount(i) the number the next one gets; linesSince(i, mark) those
    // from mark on (the latest few hundred are kept). Any thread.
    int lineCount(size_t i) const;
    QStringList linesSince(size_t i, int mark) const;
    std::chrono::system_clock::time_point startTime(size_t i) const;
    std::chrono::system_clock::time_point endTime(size_t i) const;
    // After run(): the connection generator i's run ended with (for a
    // pattern run the one it was given; for a firmware run the new
    // firmware's, when it answered), for the caller to keep or close.
    GeneratorConnection takeConnection(size_t i);
    // After run(): generator i's record, as korvo-cli's --report writes it.
    RunRecord record(size_t i) const;

    // What each run works from: the file's name, its image's size in bytes
    // (a firmware image's data, a pattern's picture and preview).
    QString fileName() const;
    uint64_t payloadBytes() const;

private:
    struct Member;
    void runMember(Member &member);

    bool firmware_;
    FirmwareJob firmwareJob_;
    PatternJob patternJob_;
    std::vector<std::unique_ptr<Member>> members_;
    bool prepared_ = false;
    bool accepted_ = false;
    RunResult refusal_;
    std::shared_ptr<const FirmwareImage> image_;
    // The SHA-256 of the file's bytes, taken when it is read.
    QString fileSha256_;
    std::function<bool()> stopSource_;
    FleetLines lineHandler_;
    std::atomic<bool> stop_{false};
};
