#include "DiagnosticLog.h"

#include <algorithm>

#include <QDir>
#include <QMetaObject>

#include "StdioCapture.h"

namespace {

// How many delivered lines linesSince() can still return.
constexpr size_t keptLines = 500;

} // namespace

DiagnosticLog::DiagnosticLog(const QString &logPath, QObject *parent)
    : QObject(parent)
    , path_(QDir::toNativeSeparators(logPath))
{
    if (!file_.open(logPath))
        fileProblem_ = file_.problem();
    // Comes after the open, because take() can run on the reader thread from here on.
    capture_ = std::make_unique<StdioCapture>([this](const std::string &line) { take(line); });
}

DiagnosticLog::~DiagnosticLog()
{
    // The reader thread goes first: it is the one that writes the file.
    capture_.reset();
}

QString DiagnosticLog::defaultPath()
{
    // The file korvo-cli appends to as well.
    return RunLog::defaultPath();
}

void DiagnosticLog::take(const std::string &line)
{
    file_.line(line);
    std::lock_guard<std::mutex> lock(mutex_);
    // The libraries and the wizard write file names in UTF-8.
    pending_ << QString::fromUtf8(line.data(), int(line.size()));
    if (!posted_) {
        posted_ = true;
        QMetaObject::invokeMethod(this, "deliver", Qt::QueuedConnection);
    }
}

void DiagnosticLog::deliver()
{
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines.swap(pending_);
        posted_ = false;
    }
    for (const QString &line : lines) {
        recent_.push_back(line);
        if (recent_.size() > keptLines)
            recent_.pop_front();
        ++delivered_;
        emit lineAdded(line);
    }
}

void DiagnosticLog::flush()
{
    if (capture_)
        capture_->sync();
    deliver();
}

QStringList DiagnosticLog::linesSince(int mark) const
{
    QStringList lines;
    // Number of the oldest kept line: 620 delivered and 500 kept give 120, so mark 50 starts at
    // 120.
    const int first = delivered_ - int(recent_.size());
    for (int i = std::max(mark, first); i < delivered_; ++i)
        lines << recent_[size_t(i - first)];
    return lines;
}
