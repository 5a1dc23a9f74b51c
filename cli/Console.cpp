#include "Console.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// How often a terminal's status line is redrawn at most.
constexpr auto redrawInterval = std::chrono::milliseconds(100);

// The characters the bytes of a status line take on the screen: UTF-8
// continuation bytes take none.
size_t shownWidth(const std::string &bytes)
{
    size_t width = 0;
    for (const char c : bytes)
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return width;
}

// Writes bytes to descriptor fd whole, as they are.
void writeBytes(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        const int n = _write(fd, bytes.data() + done, unsigned(bytes.size() - done));
#else
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

} // namespace

std::string consoleBytes(const QString &text)
{
#ifdef _WIN32
    return text.toUtf8().toStdString();
#else
    return text.toLocal8Bit().toStdString();
#endif
}

void writeText(int fd, const std::string &text)
{
#ifdef _WIN32
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // Bytes that are not UTF-8 show as U+FFFD.
        const int n = text.empty() ? 0 : MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
        std::wstring wide(size_t(n > 0 ? n : 0), L'\0');
        if (n > 0 && MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], n) == n) {
            size_t done = 0;
            while (done < wide.size()) {
                DWORD written = 0;
                if (!WriteConsoleW(handle, wide.data() + done, DWORD(wide.size() - done), &written, nullptr) ||
                    written == 0)
                    return;
                done += written;
            }
            return;
        }
    }
#endif
    writeBytes(fd, text);
}

Console::Console(int outFd, int errFd, bool terminal, Level level)
    : outFd_(outFd)
    , errFd_(errFd)
    , terminal_(terminal)
    , level_(level)
{
}

Console::~Console()
{
    // Needs outFd_ still open, so it comes before the closes.
    endStatus();
#ifdef _WIN32
    _close(outFd_);
    _close(errFd_);
#else
    ::close(outFd_);
    ::close(errFd_);
#endif
}

void Console::write(int fd, const std::string &bytes)
{
    writeText(fd, bytes);
}

void Console::clearStatusLocked()
{
    if (statusText_.empty())
        return;
    write(outFd_, "\r" + std::string(shownWidth(statusText_), ' ') + "\r");
    statusText_.clear();
}

void Console::out(const QString &line)
{
    if (level_ == Quiet)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    clearStatusLocked();
    clearBoardLocked();
    write(outFd_, consoleBytes(line) + "\n");
    drawBoardLocked();
}

void Console::outBytes(const std::string &bytes)
{
    if (level_ == Quiet)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    clearStatusLocked();
    // The system's own names, in its own encoding: never converted.
    clearBoardLocked();
    writeBytes(outFd_, bytes);
    drawBoardLocked();
}

void Console::error(const QString &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // On a terminal both streams share the screen: end the status line first.
    if (terminal_ && !statusText_.empty()) {
        write(outFd_, "\n");
        statusText_.clear();
    }
    clearBoardLocked();
    write(errFd_, consoleBytes(line) + "\n");
    drawBoardLocked();
}

void Console::diagnostic(const std::string &line)
{
    if (level_ != Verbose)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Shown above the status line, which is drawn again below it.
    const std::string shown = statusText_;
    clearStatusLocked();
    clearBoardLocked();
    write(errFd_, line + "\n");
    drawBoardLocked();
    if (!shown.empty()) {
        write(outFd_, shown);
        statusText_ = shown;
    }
}

void Console::status(const QString &text)
{
    if (level_ == Quiet || !terminal_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string bytes = consoleBytes(text);
    // Blanks wipe what a longer line before left behind.
    const size_t before = shownWidth(statusText_), now = shownWidth(bytes);
    const size_t wipe = before > now ? before - now : 0;
    write(outFd_, "\r" + bytes + std::string(wipe, ' ') + std::string(wipe, '\b'));
    statusText_ = bytes;
}

void Console::endStatus()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (statusText_.empty())
        return;
    write(outFd_, "\n");
    statusText_.clear();
}

bool Console::startBoard(size_t lines)
{
    if (!terminal_ || level_ == Quiet)
        return false;
    size_t width = 0;
#ifdef _WIN32
    // Windows 10's console moves the cursor for the escape sequences once
    // asked to; an older one cannot.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(outFd_));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode) ||
        !SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */))
        return false;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(handle, &info))
        width = size_t(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size{};
    if (::ioctl(outFd_, TIOCGWINSZ, &size) == 0)
        width = size.ws_col;
#endif
    std::lock_guard<std::mutex> lock(mutex_);
    clearStatusLocked();
    // One column short: a line as wide as the screen would move the cursor on.
    boardWidth_ = width > 1 ? width - 1 : 79;
    board_.assign(lines, std::string());
    boardActive_ = true;
    drawBoardLocked();
    return true;
}

void Console::boardLine(size_t index, const QString &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= board_.size())
        return;
    std::string bytes = consoleBytes(text);
    // Cut at a character's start, so that no UTF-8 sequence is broken.
    size_t width = 0, at = 0;
    for (; at < bytes.size(); ++at) {
        if ((static_cast<unsigned char>(bytes[at]) & 0xC0) != 0x80 && ++width > boardWidth_)
            break;
    }
    bytes.resize(at);
    board_[index] = bytes;
}

void Console::drawBoard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    drawBoardLocked();
}

void Console::endBoard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    drawBoardLocked();
    boardActive_ = false;
    boardShown_ = false;
    board_.clear();
}

void Console::boardOverwritten()
{
    std::lock_guard<std::mutex> lock(mutex_);
    boardShown_ = false;
}

void Console::clearBoardLocked()
{
    if (!boardShown_)
        return;
    // Up to the board's first line, then away with everything below.
    write(outFd_, "\r\x1b[" + std::to_string(board_.size()) + "A\x1b[J");
    boardShown_ = false;
}

void Console::drawBoardLocked()
{
    if (!boardActive_ || board_.empty())
        return;
    std::string bytes;
    if (boardShown_)
        bytes = "\r\x1b[" + std::to_string(board_.size()) + "A";
    for (const std::string &line : board_)
        bytes += "\x1b[2K" + line + "\n";
    write(outFd_, bytes);
    boardShown_ = true;
}

ConsoleReport::ConsoleReport(Console &console, const std::atomic<bool> *stopFlag)
    : console_(console)
    , stopFlag_(stopFlag)
{
}

bool ConsoleReport::goOn() const
{
    // A null stopFlag_ means the run is never asked to stop.
    return !(stopFlag_ && stopFlag_->load());
}

bool ConsoleReport::phase(RunPhase phase)
{
    if (!goOn())
        return false;
    inPhase_ = true;
    phase_ = phase;
    phaseStart_ = Clock::now();
    lastShown_ = phaseStart_;
    // Below every tenth, so that 0 % is printed too.
    lastTenth_ = -1;
    if (console_.terminal())
        console_.status(phaseName(phase));
    else
        console_.out(phaseName(phase));
    return true;
}

bool ConsoleReport::update(double percent)
{
    // Outside a phase nothing is drawn, but a stop request still gets through.
    if (inPhase_)
        show(percent);
    return goOn();
}

void ConsoleReport::status(const QString &)
{
    // The wizard page's status texts; the phases say the same here.
}

void ConsoleReport::show(double percent)
{
    const Clock::time_point now = Clock::now();
    const Clock::duration elapsed = now - phaseStart_;
    const bool hasPercent = phaseHasPercent(phase_);
    if (!console_.terminal()) {
        if (!hasPercent)
            return;
        // 37.5 gives 3, shown as 30 %. A jump from 12 to 47 prints only 40 %, and a repeated or
        // falling value prints nothing.
        const int tenth = int(percent / 10.0);
        if (tenth <= lastTenth_)
            return;
        lastTenth_ = tenth;
        console_.out(QStringLiteral("%1: %2 %").arg(phaseName(phase_)).arg(tenth * 10));
        return;
    }
    // 100 % is drawn even within the interval, so the last state is not lost.
    if (now - lastShown_ < redrawInterval && percent < 100.0)
        return;
    lastShown_ = now;
    QString line = phaseName(phase_);
    if (hasPercent) {
        line += QStringLiteral("  %1 %  %2 elapsed").arg(int(percent), 3).arg(clockText(elapsed));
        // Keeps the division away from zero. At 25 % after 30 s, 30 * (75 / 25) gives 90 s, shown
        // as 1:30 left.
        if (percent >= 1.0) {
            const auto left = std::chrono::duration_cast<Clock::duration>(elapsed * ((100.0 - percent) / percent));
            line += QStringLiteral(", %1 left").arg(clockText(left));
        }
    } else {
        line += QStringLiteral("  %1 elapsed").arg(clockText(elapsed));
    }
    console_.status(line);
}

void ConsoleReport::finish()
{
    console_.endStatus();
    inPhase_ = false;
}

QString ConsoleReport::clockText(Clock::duration d)
{
    const long long total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // 3723 s splits into 1, 2 and 3, shown as 1:02:03; fractions of a second were cut off above.
    const long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
}
