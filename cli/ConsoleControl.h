// What korvo-cli does on the console's control events (SetConsoleCtrlHandler;
// on Linux the stand-in's signals): Ctrl-C and Ctrl-Break, and the console
// closing (its window closed; on Linux the terminal gone, or the program
// told to end).
//
// A run: the first Ctrl-C (or Ctrl-Break, which counts as Ctrl-C) asks the
// command to stop at its next block and says so; a second one quits at
// once with a line that says where the generator is left as far as the
// command knows it then (noteGeneratorLeft), status 130. The console
// closing asks the command to stop too, but the system ends the process
// 5 s after the event: when the command has not ended within closeGraceMs,
// the program quits itself, with a line that says the console was closed
// and where the generator is left, status 130.
// A watch: the first event ends it, a second one quits at once, status 0.
//
// The handler runs on a thread of its own while the command goes on (on
// Windows and in the stand-in alike), so it only reads and sets flags,
// writes lines prepared beforehand and ends the process without running
// anything else.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include <QString>

class ConsoleControl {
public:
    enum class Command { Run, Watch };

    // How long a command may take to end after the console closed.
    static constexpr int closeGraceMs = 3000;
    // The status of a run that a second Ctrl-C or the console's closing ended.
    static constexpr int stoppedStatus = 130;

    // Installs the handler for the rest of the process: it is never taken
    // away, as it may be waiting for the program to end. Called once. Its
    // lines go to errFd.
    static ConsoleControl &install(Command command, int errFd);

    ConsoleControl(const ConsoleControl &) = delete;
    ConsoleControl &operator=(const ConsoleControl &) = delete;

    // Where the handler's lines go from now on.
    void setOutput(int errFd) { errFd_.store(errFd); }

    // Set by the first event: the command stops at its next report.
    const std::atomic<bool> *stopFlag() const { return &stop_; }
    bool stopRequested() const { return stop_.load(); }
    // The start of the line of a stopped command: "stopped by Ctrl-C", or
    // "stopped as the console was closed".
    QString stoppedText() const;

    // Where the generator is left now, for the line of a quit.
    void noteGeneratorLeft(const QString &state);
    // What a first Ctrl-C waits for now, in the line it writes ("stopping
    // once the erase under way has ended, ..."); empty: the next block.
    void noteStopWait(const QString &wait);
    // The command is over: the program ends by itself from here.
    void commandEnded() { ended_.store(true); }

    // The handler's work for one event; TRUE when it took the event.
    bool handle(unsigned long event);

private:
    struct QuitLines {
        std::string first;  // "stopping at the next block ..."
        std::string second; // "quit by a second Ctrl-C. ..."
        std::string closed; // "quit as the console was closed. ..."
    };
    enum Cause { NoCause, CtrlC, Closed };

    ConsoleControl(Command command, int errFd);

    // Prepares the lines for the latest notes; linesMutex_ held.
    void renewLinesLocked();
    void requestStop(Cause cause);
    void write(const std::string &bytes) const;
    // Writes that line of the latest ones and ends the process.
    [[noreturn]] void quit(std::string QuitLines::*line) const;

    const Command command_;
    std::atomic<int> errFd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> cause_{NoCause};
    std::atomic<bool> ended_{false};
    // The lines of a quit: each stays until the program ends, as the handler
    // may be writing an older one.
    std::mutex linesMutex_;
    QString left_;
    QString wait_;
    std::list<QuitLines> lines_;
    std::atomic<const QuitLines *> quitLines_{nullptr};
};
