/*
 * Turns a finished run into one line of JSON and appends it to a file that several threads may
 * share. RunRecord::jsonLine chains its fields into a JsonLine and derives the erase text and
 * count from the state the run ended in, while utcTimestamp and outcomeWord supply the times and
 * the outcome. RunRecordFile::write adds the line end and flushes. It needs an earlier successful
 * open, and one mutex guards the file handle and the problem text.
 */
#include "RunRecord.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <QCryptographicHash>
#include <QFile>

namespace {

// Whether the state is past a confirmed erase.
bool erasedState(GeneratorState state)
{
    switch (state) {
    case GeneratorState::FlashErased:
    case GeneratorState::FlashPartlyWritten:
    case GeneratorState::FirmwareNotStarted:
    case GeneratorState::FlashDiffers:
    case GeneratorState::FirmwareUpdated:
    case GeneratorState::NewFirmwareSilent:
    case GeneratorState::PatternIncomplete:
    case GeneratorState::PreviewIncomplete:
    case GeneratorState::PatternInstalled:
        return true;
    // A state not listed above is recorded as nothing erased, so a new state that follows an erase
    // has to be added to the list.
    default:
        return false;
    }
}

// These states must be in erasedState too, because erased() and erasedCount() ask that first.
bool patternState(GeneratorState state)
{
    return state == GeneratorState::PatternIncomplete || state == GeneratorState::PreviewIncomplete ||
           state == GeneratorState::PatternInstalled;
}

} // namespace

void JsonLine::name(const char *name)
{
    // An empty body means the first field, which takes no comma before it.
    if (!body_.empty())
        body_ += ',';
    body_ += quoted(QString::fromUtf8(name));
    body_ += ':';
}

JsonLine &JsonLine::field(const char *name, const QString &text)
{
    // The parameter hides the method of the same name, hence this->.
    this->name(name);
    body_ += quoted(text);
    return *this;
}

// An int argument would be ambiguous between this overload and the bool one, so callers cast to
// long long.
JsonLine &JsonLine::field(const char *name, long long number)
{
    this->name(name);
    body_ += std::to_string(number);
    return *this;
}

// A plain char pointer given as the value would land here and print true, since pointer to bool
// beats the conversion to QString.
JsonLine &JsonLine::field(const char *name, bool value)
{
    this->name(name);
    body_ += value ? "true" : "false";
    return *this;
}

JsonLine &JsonLine::null(const char *name)
{
    this->name(name);
    body_ += "null";
    return *this;
}

std::string JsonLine::quoted(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    std::string out = "\"";
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

QString RunRecord::erased() const
{
    if (!erasedState(result.state))
        return QString();
    if (patternState(result.state))
        return QStringLiteral("pattern position %1").arg(position);
    // In an erased flash state a count of 0 stands for the whole flash, so erased_count is then 0
    // beside a text that is not empty.
    return result.erasedCount ? result.erasedUnits : QStringLiteral("the whole flash");
}

unsigned RunRecord::erasedCount() const
{
    if (!erasedState(result.state))
        return 0;
    if (patternState(result.state))
        return 1;
    return result.erasedCount;
}

std::string RunRecord::jsonLine() const
{
    JsonLine line;
    line.field("port", port).field("job", job == Job::Firmware ? QStringLiteral("firmware") : QStringLiteral("pattern"));
    if (job == Job::Pattern)
        line.field("position", static_cast<long long>(position));
    else
        line.null("position");
    // The order of the calls is the order of the fields in the line. A pattern run gets verified
    // false whatever readBack holds.
    line.field("file", file)
        .field("sha256", sha256)
        .field("outcome", outcomeWord(result.outcome))
        .field("exit_status", static_cast<long long>(exitStatus))
        .field("state", result.stateText())
        .field("cause", result.cause)
        .field("start", utcTimestamp(start))
        .field("end", utcTimestamp(end))
        .field("bytes_written", static_cast<long long>(result.bytesWritten))
        .field("erased", erased())
        .field("erased_count", static_cast<long long>(erasedCount()))
        .field("verified", job == Job::Firmware && result.readBack);
    return line.text();
}

QString utcTimestamp(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    // The Windows function takes the result first, the POSIX one the time first.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Padded to three digits: 5 ms past the second gives ".005Z".
    return QString::fromLatin1(text) + QStringLiteral(".%1Z").arg(ms < 0 ? ms + 1000 : ms, 3, 10, QLatin1Char('0'));
}

QString fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the file to its end in pieces. An empty file still yields 64 hex digits, so an empty
    // result means a failure.
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

QString outcomeWord(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Done: return QStringLiteral("done");
    case RunOutcome::Refused: return QStringLiteral("refused");
    case RunOutcome::PortFailed: return QStringLiteral("port-failed");
    case RunOutcome::DeviceFailed: return QStringLiteral("device-failed");
    case RunOutcome::Stopped: return QStringLiteral("stopped");
    }
    return QString();
}

RunRecordFile::~RunRecordFile()
{
    if (file_)
        std::fclose(file_);
}

bool RunRecordFile::open(const QString &path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The earlier file is closed before the new one is tried, so after a failed open nothing is
    // open and write returns false.
    if (file_)
        std::fclose(file_);
#ifdef _WIN32
    file_ = _wfopen(reinterpret_cast<const wchar_t *>(path.utf16()), L"ab");
#else
    file_ = std::fopen(QFile::encodeName(path).constData(), "ab");
#endif
    problem_ = file_ ? QString() : QString::fromLocal8Bit(std::strerror(errno));
    return file_ != nullptr;
}

bool RunRecordFile::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

QString RunRecordFile::problem() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

bool RunRecordFile::write(const RunRecord &record)
{
    // Built before the lock is taken, so other threads wait only for the file itself.
    const std::string line = record.jsonLine() + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_)
        return false;
    const bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
    // The flush comes first in the test so that it runs even after a short write.
    return std::fflush(file_) == 0 && ok;
}
