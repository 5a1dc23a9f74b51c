// Inside a run: passes the reports on to the run's report and remembers a
// stop request, so that once the report has answered false every later
// report answers false too, and the run can ask whether it was stopped.
// The transports a run opens ask it (stopRequested) during their own waits.
#pragma once

#include "RunReport.h"

class StopLatch final : public RunReport {
public:
    explicit StopLatch(RunReport *report) : report_(report) {}

    bool update(double percent) override
    {
        if (!stopped_ && report_ && !report_->update(percent))
            stopped_ = true;
        return !stopped_;
    }

    bool phase(RunPhase phase) override
    {
        if (!stopped_ && report_ && !report_->phase(phase))
            stopped_ = true;
        return !stopped_;
    }

    void status(const QString &text) override
    {
        if (report_)
            report_->status(text);
    }

    void eraseUnderWay(const QString &unit, unsigned longestMs) override
    {
        if (report_)
            report_->eraseUnderWay(unit, longestMs);
    }

    bool stopped() const { return stopped_; }

    // A stop the run's report has answered, or that it asks for now.
    bool stopRequested() const override { return stopped_ || (report_ && report_->stopRequested()); }

private:
    RunReport *report_;
    bool stopped_ = false;
};
