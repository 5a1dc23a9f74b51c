#include "DiagnosticLog.h"

#include "RunLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    const QFileInfo info(logPath);
    if (!QDir().mkpath(info.absolutePath())) {
        fileProblem_ = QStringLiteral("the folder %1 cannot be made").arg(QDir::toNativeSeparators(info.absolutePath()));
    } else {
#ifdef _WIN32
        // The user's folder may hold letters the ANSI code page lacks.
        file_ = _wfopen(reinterpret_cast<const wchar_t *>(logPath.utf16()), L"a");
#else
        file_ = std::fopen(QFile::encodeName(logPath).constData(), "a");
#endif
        if (!file_)
            fileProblem_ = QString::fromLocal8Bit(std::strerror(errno));
    }
    capture_ = std::make_unique<StdioCapture>([this](const std::string &line) { take(line); });
}

DiagnosticLog::~DiagnosticLog()
{
    // The reader thread goes first: it is the one that uses the file.
    capture_.reset();
    if (file_)
        std::fclose(file_);
}

QString DiagnosticLog::defaultPath()
{
    // The file korvo-cli appends to as well.
    return RunLog::defaultPath();
}

void DiagnosticLog::take(const std::string &line)
{
    if (file_) {
        const QByteArray stamp =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1();
        std::fprintf(file_, "%s  %s\n", stamp.constData(), line.c_str());
        std::fflush(file_);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ << QString::fromLocal8Bit(line.data(), int(line.size()));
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
    const int first = delivered_ - int(recent_.size());
    for (int i = std::max(mark, first); i < delivered_; ++i)
        lines << recent_[size_t(i - first)];
    return lines;
}
