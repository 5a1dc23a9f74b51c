// The diagnostic lines the libraries print, caught from standard output and
// standard error: each one is appended to the log file (RunLog, as
// "korvo-setup", the same file and line format as korvo-cli) and handed to
// the window (lineAdded, on the GUI thread) for the pages' Details
// areas.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <QObject>
#include <QString>
#include <QStringList>

#include "RunLog.h"

class StdioCapture;

class DiagnosticLog : public QObject {
    Q_OBJECT

public:
    // Starts catching standard output and standard error; appends to the
    // file at logPath, making its folder when needed.
    explicit DiagnosticLog(const QString &logPath = defaultPath(), QObject *parent = nullptr);
    ~DiagnosticLog() override;

    // The log file korvo-cli writes too (RunLog::defaultPath()).
    static QString defaultPath();

    QString path() const { return path_; }
    // Empty while lines go to the file; otherwise why they cannot.
    QString fileProblem() const { return fileProblem_; }

    // Emits lineAdded for every line written before the call. GUI thread.
    void flush();

    // Lines are numbered from 0 in the order they arrived. mark() is the
    // number the next line gets; linesSince(mark) the lines handed on since
    // (the latest few hundred are kept). Call flush() first to have them all.
    int mark() const { return delivered_; }
    QStringList linesSince(int mark) const;

    // Takes one line, as one caught from the streams: for the diagnostic
    // scope of a device operation's thread. Any thread.
    void take(const std::string &line);

signals:
    void lineAdded(const QString &line);

private:
    Q_INVOKABLE void deliver();

    QString path_;
    QString fileProblem_;
    RunLog file_{"korvo-setup"};

    std::mutex mutex_;
    QStringList pending_;
    bool posted_ = false;

    std::deque<QString> recent_;
    int delivered_ = 0;

    std::unique_ptr<StdioCapture> capture_;
};
