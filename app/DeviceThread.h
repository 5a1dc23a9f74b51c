// Runs the wizard's device operations (Verify, the firmware run, the pattern
// run) one at a time on a thread of their own, so that the window repaints
// and answers while an operation waits on the port. What an operation
// reports reaches the window through the GUI thread's event queue
// (Progress); what it ends with is shown there once it has returned.
#pragma once

#include <functional>

#include <QObject>

#include "Logging.h"

class QThread;

class DeviceThread : public QObject {
    Q_OBJECT

public:
    explicit DeviceThread(QObject *parent = nullptr);
    // Waits for an operation that is still running (ask it to stop first).
    ~DeviceThread() override;

    // Runs work on a new thread and returns at once; done runs afterwards on
    // this object's thread (the GUI thread), from its event loop. Returns
    // false, and runs nothing, while an earlier operation is still going on.
    bool start(std::function<void()> work, std::function<void()> done);

    // Where the diagnostic lines the libraries print during an operation go
    // (a DiagnosticScope on its thread); none: to the process's streams.
    void setDiagnosticLines(DiagnosticScope::LineHandler lines) { lines_ = std::move(lines); }

    // From start() until done has returned.
    bool busy() const { return busy_; }

    // Blocks until a running operation's work has returned (its done then
    // does not run). For the wizard's destructor.
    void wait();

signals:
    // An operation has ended and its done has returned.
    void idle();

private:
    QThread *thread_ = nullptr;
    bool busy_ = false;
    DiagnosticScope::LineHandler lines_;
};
