// What korvo-cli's firmware and pattern commands share, for one port and for
// several: the exit statuses, where a run leaves the generator in words, and
// the notes a quit by a second Ctrl-C prints.
#pragma once

#include <QByteArray>
#include <QString>

#include "ConsoleControl.h"
#include "ExitStatus.h"
#include "RunReport.h"
#include "RunResult.h"

static_assert(ExitStopped == ConsoleControl::stoppedStatus, "a quit and a stop end with the same status");


// Where a run's notes for a quit go: the console control itself for one
// run, a collection of every run's for several at once.
class QuitNotes {
public:
    // Where the generator is left now, for the line of a quit.
    virtual void noteGeneratorLeft(const QString &state) = 0;
    // What a first Ctrl-C waits for now; empty: the next block.
    virtual void noteStopWait(const QString &wait) = 0;

protected:
    ~QuitNotes() = default;
};

// The notes of one run, straight to the console control.
class ControlNotes final : public QuitNotes {
public:
    explicit ControlNotes(ConsoleControl &control) : control_(control) {}
    void noteGeneratorLeft(const QString &state) override { control_.noteGeneratorLeft(state); }
    void noteStopWait(const QString &wait) override { control_.noteStopWait(wait); }

private:
    ConsoleControl &control_;
};

// Where a run left the generator, with the way on (hint) when it waits in
// its bootloader.
QString leftText(const RunResult &result, const QString &hint);

// What a phase may already have done to the generator before the run says
// so: the run notes a state once a step is done or failed, but a quit can
// come in the middle of the step.
bool phaseMayLeave(RunPhase phase, GeneratorState *state);

// "2:05": a wait's longest time, for the line of a first Ctrl-C.
QString waitText(unsigned ms);

// The one action that helps after a run failed where the generator is not
// left in its bootloader (that line names the command that finishes the
// update) and the state sentence does not say it already (cycle its power);
// empty when there is none.
QString nextStep(const RunResult &result, bool bootloaderRun);

// What to do where nothing answers on the port.
extern const char *const silentPortHint;

// The line of a refusal before anything was sent to the generator.
QString unchangedLine(const QString &cause);

// The exit status of a run's result.
int statusOf(const RunResult &result);

// The port to open for what --port gave.
QByteArray portToOpen(const QByteArray &given);

// Passes a run's reports on and keeps the line of a second Ctrl-C up to
// date with each: where the run says the generator is, or, while the run
// has said nothing new since its phase began, what that phase may already
// have done; with hint when it waits in its bootloader. Keeps the line of a
// first Ctrl-C saying what the stop waits for: an erase under way, which
// the generator finishes whatever is sent meanwhile (patternEraseMs: the
// longest the erase of a pattern position may take), or the next block.
class QuitNote final : public RunReport {
public:
    QuitNote(QuitNotes &control, RunReport &shown, const RunResult &result, const QString &hint = QString(),
             unsigned patternEraseMs = 0)
        : control_(control)
        , shown_(shown)
        , result_(result)
        , hint_(hint)
        , patternEraseMs_(patternEraseMs)
    {
        note();
    }

    bool update(double percent) override
    {
        note();
        return shown_.update(percent);
    }

    bool phase(RunPhase phase) override
    {
        erasing_.clear();
        control_.noteStopWait(phase == RunPhase::ErasePattern && patternEraseMs_
                                  ? QStringLiteral("once the generator has ended the erase of pattern position %1, "
                                                   "which may take up to %2")
                                        .arg(result_.position)
                                        .arg(waitText(patternEraseMs_))
                                  : QString());
        // A phase refused by a stop does nothing: what it may do counts
        // only once it goes on.
        const bool goOn = shown_.phase(phase);
        inPhase_ = goOn;
        phase_ = phase;
        stateAtPhase_ = result_.state;
        note();
        return goOn;
    }

    void eraseUnderWay(const QString &unit, unsigned longestMs) override
    {
        // Told again as the erase's time passes: the line says the longest
        // time as the erase of the unit began.
        const QString what = unit.isEmpty() ? QStringLiteral("(whole)") : unit;
        if (what != erasing_) {
            erasing_ = what;
            control_.noteStopWait(
                (unit.isEmpty() ? QStringLiteral("once the erase under way has ended")
                                : QStringLiteral("once ") + unit + QStringLiteral(" is erased")) +
                QStringLiteral(", which may take up to ") + waitText(longestMs));
        }
        shown_.eraseUnderWay(unit, longestMs);
    }

    void status(const QString &text) override { shown_.status(text); }
    bool stopRequested() const override { return shown_.stopRequested(); }

private:
    void note()
    {
        RunResult left;
        left.state = result_.state;
        left.position = result_.position;
        left.readBack = result_.readBack;
        GeneratorState mayLeave;
        if (inPhase_ && result_.state == stateAtPhase_ && phaseMayLeave(phase_, &mayLeave))
            left.state = mayLeave;
        control_.noteGeneratorLeft(leftText(left, hint_));
    }

    QuitNotes &control_;
    RunReport &shown_;
    const RunResult &result_;
    const QString hint_;
    const unsigned patternEraseMs_;
    QString erasing_;
    bool inPhase_ = false;
    RunPhase phase_ = RunPhase::CheckGenerator;
    GeneratorState stateAtPhase_ = GeneratorState::Untouched;
};
