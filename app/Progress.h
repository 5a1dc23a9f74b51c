// The wizard's progress report: moves the current page's bar and status line
// and carries a stop request to the running operation. A device operation
// runs on the wizard's device thread and reports from there; its reports
// reach the widgets through the GUI thread's event queue, so the window
// stays live whatever the operation waits for.
#pragma once

#include <atomic>

#include "RunReport.h"

class Korvo;

class Progress final : public RunReport {
public:
    explicit Progress(Korvo *wizard);

    // Shows percent in the "bmProgress" field: on the GUI thread at once,
    // through Korvo::setProgress (which also handles pending events); from
    // another thread once the GUI thread gets to it. Any thread. Returns
    // false once a stop has been requested: the operation stops after the
    // block it has just sent.
    bool update(double percent) override;

    // Shows the phase beside the bar (Korvo::showPhase), like update()
    // shows the percent. False once a stop has been requested: the run stops
    // before the phase.
    bool phase(RunPhase phase) override;

    // Shows text in the "bmStatus1" field, like update() shows the percent;
    // nothing once a stop has been requested.
    void status(const QString &text) override;

    // Tells the wizard what a stop during the flash erase would wait for
    // (Korvo::showEraseUnderWay), like update() shows the percent.
    void eraseUnderWay(const QString &unit, unsigned longestMs) override;

    // Asks the running operation to stop at its next report, and its
    // transport's long waits (they ask stopRequested) at once. Any thread.
    void requestStop();
    bool stopRequested() const override;
    // A new operation begins: forgets an earlier stop request.
    void clearStop();

    Korvo *wizard;

private:
    std::atomic<bool> stop_{false};
};
