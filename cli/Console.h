// What korvo-cli shows: results and progress on standard output, errors on
// standard error. On a terminal the progress is one status line rewritten in
// place; otherwise one line per phase and per 10 %. --quiet leaves errors
// only; --verbose adds the libraries' diagnostic lines on standard error.
// Safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <QString>

#include "RunReport.h"

// The bytes korvo-cli writes for a text: UTF-8 on Windows, where a console
// is then written through WriteConsoleW (writeText), so that a file name in
// any script shows as it is; the locale's encoding elsewhere.
std::string consoleBytes(const QString &text);

// Writes text (consoleBytes) to descriptor fd whole. On Windows a console
// gets it as UTF-16 through WriteConsoleW, whatever its code page; a file or
// a pipe gets the UTF-8 bytes. Elsewhere the bytes go as they are.
void writeText(int fd, const std::string &text);

class Console {
public:
    enum Level { Quiet, Normal, Verbose };

    // Takes over outFd and errFd (closed by the destructor): descriptors of
    // the streams as the program found them. terminal: outFd is a terminal.
    Console(int outFd, int errFd, bool terminal, Level level);
    ~Console();

    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    Level level() const { return level_; }
    bool terminal() const { return terminal_; }

    // A line of output (not with --quiet).
    void out(const QString &line);
    // Bytes of output as they are (not with --quiet), e.g. a port's friendly name.
    void outBytes(const std::string &bytes);
    // A line on standard error, always.
    void error(const QString &line);
    // A diagnostic line of the libraries (--verbose only).
    void diagnostic(const std::string &line);

    // The status line of a terminal: replaced in place by the next one.
    void status(const QString &text);
    // Ends the status line, keeping what it shows.
    void endStatus();

    // Several live lines on a terminal (one per generator), redrawn in place
    // below whatever else is written. False when output is not a terminal
    // whose cursor can be moved (nothing is drawn then).
    bool startBoard(size_t lines);
    // Line index of the board shows text from now on (cut to the
    // terminal's width).
    void boardLine(size_t index, const QString &text);
    // Redraws the board's lines.
    void drawBoard();
    // Leaves the board's lines on the screen as they are; what is written
    // next goes below them.
    void endBoard();
    // Something was written past the console (the line of a Ctrl-C): the
    // board is drawn anew below it.
    void boardOverwritten();

private:
    static void write(int fd, const std::string &bytes);
    void clearStatusLocked();
    // Takes the board off the screen / puts it back (while it is active).
    void clearBoardLocked();
    void drawBoardLocked();

    int outFd_;
    int errFd_;
    bool terminal_;
    Level level_;
    std::mutex mutex_;
    std::string statusText_;
    bool boardActive_ = false;
    bool boardShown_ = false;
    size_t boardWidth_ = 79;
    std::vector<std::string> board_;
};

// Shows a run's reports on the console, and asks it to stop once stopFlag
// is set (Ctrl-C).
class ConsoleReport final : public RunReport {
public:
    using Clock = std::chrono::steady_clock;

    ConsoleReport(Console &console, const std::atomic<bool> *stopFlag);

    bool update(double percent) override;
    bool phase(RunPhase phase) override;
    void status(const QString &text) override;
    bool stopRequested() const override { return !goOn(); }

    // Ends the status line of the last phase.
    void finish();

    // "0:07", "12:34", "1:02:03".
    static QString clockText(Clock::duration d);

private:
    bool goOn() const;
    void show(double percent);

    Console &console_;
    const std::atomic<bool> *stopFlag_;
    bool inPhase_ = false;
    RunPhase phase_ = RunPhase::CheckGenerator;
    Clock::time_point phaseStart_;
    Clock::time_point lastShown_;
    int lastTenth_ = -1;
};
