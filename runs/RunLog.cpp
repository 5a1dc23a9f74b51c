/*
 * Keeps one append-only log file and writes stamped lines to it. The object starts closed; open()
 * must succeed before line() writes anything, and until then line() drops its text silently. One
 * mutex guards the file handle and the problem text, so a line from one thread cannot meet a
 * handle that another is replacing.
 */
#include "RunLog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString RunLog::defaultPath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#ifdef _WIN32
    const QString folder = QStringLiteral("Korvo Setup");
#else
    const QString folder = QStringLiteral("korvo-setup");
#endif
    return base + QLatin1Char('/') + folder + QStringLiteral("/korvo-setup.log");
}

RunLog::RunLog(std::string program)
    : program_(std::move(program))
{
}

RunLog::~RunLog()
{
    if (file_)
        std::fclose(file_);
}

bool RunLog::open(const QString &path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_)
        std::fclose(file_);
    // Cleared before the folder check can return early; otherwise line() and the destructor would
    // use a handle that is already closed.
    file_ = nullptr;
    path_ = path;
    problem_.clear();
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath also makes missing parent folders and succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) {
        problem_ = QStringLiteral("the folder %1 cannot be made").arg(QDir::toNativeSeparators(folder));
        return false;
    }
    // Appending only: lines of the wizard and of a command line running at
    // the same time interleave whole.
#ifdef _WIN32
    // The user's folder may hold letters the ANSI code page lacks.
    file_ = _wfopen(reinterpret_cast<const wchar_t *>(path.utf16()), L"ab");
#else
    file_ = std::fopen(QFile::encodeName(path).constData(), "ab");
#endif
    if (!file_)
        problem_ = QString::fromLocal8Bit(std::strerror(errno));
    return file_ != nullptr;
}

QString RunLog::problem() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

bool RunLog::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

void RunLog::line(const std::string &text)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder within the second: 1700000000007 ms gives 7, which %03d prints as .007.
    const int millis = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_)
        return;
    std::fprintf(file_, "%s.%03d %s: %s\n", stamp, millis, program_.c_str(), text.c_str());
    // Flushed line by line, so a later crash of the program does not lose lines already logged.
    std::fflush(file_);
}
