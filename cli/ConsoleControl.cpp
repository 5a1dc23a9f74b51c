#include "ConsoleControl.h"
#include "Console.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <windows.h>

namespace {

// The one instance, for the handler, which Windows calls without a context.
std::atomic<ConsoleControl *> installed{nullptr};

BOOL WINAPI onControlEvent(DWORD event)
{
    ConsoleControl *control = installed.load();
    return control && control->handle(event) ? TRUE : FALSE;
}

void sleepForever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

ConsoleControl &ConsoleControl::install(Command command, int errFd)
{
    // Never destroyed: the handler may run until the process is gone.
    auto *control = new ConsoleControl(command, errFd);
    installed.store(control);
    SetConsoleCtrlHandler(onControlEvent, TRUE);
    return *control;
}

ConsoleControl::ConsoleControl(Command command, int errFd)
    : command_(command)
    , errFd_(errFd)
{
}

QString ConsoleControl::stoppedText() const
{
    return cause_.load() == Closed ? QStringLiteral("stopped as the console was closed")
                                   : QStringLiteral("stopped by Ctrl-C");
}

void ConsoleControl::noteGeneratorLeft(const QString &state)
{
    std::lock_guard<std::mutex> lock(linesMutex_);
    left_ = state;
    renewLinesLocked();
}

void ConsoleControl::noteStopWait(const QString &wait)
{
    std::lock_guard<std::mutex> lock(linesMutex_);
    wait_ = wait;
    renewLinesLocked();
}

void ConsoleControl::renewLinesLocked()
{
    QuitLines lines;
    if (command_ == Command::Run) {
        const QString stopping = wait_.isEmpty() ? QStringLiteral("at the next block") : wait_;
        lines.first = consoleBytes(QStringLiteral("\nkorvo-cli: stopping ") + stopping +
                                   QStringLiteral(" (Ctrl-C again quits at once)\n"));
        const QString end = left_ + QLatin1Char('\n');
        lines.second = consoleBytes(QStringLiteral("\nkorvo-cli: quit by a second Ctrl-C. ") + end);
        lines.closed = consoleBytes(QStringLiteral("\nkorvo-cli: quit as the console was closed. ") + end);
    }
    if (!lines_.empty() && lines_.back().first == lines.first && lines_.back().second == lines.second)
        return;
    lines_.push_back(lines);
    quitLines_.store(&lines_.back());
}

void ConsoleControl::requestStop(Cause cause)
{
    int none = NoCause;
    cause_.compare_exchange_strong(none, cause);
    stop_.store(true);
}

bool ConsoleControl::handle(unsigned long event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (stop_.load())
            quit(&QuitLines::second);
        requestStop(CtrlC);
        if (command_ == Command::Run) {
            static const std::string nextBlock =
                "\nkorvo-cli: stopping at the next block (Ctrl-C again quits at once)\n";
            const QuitLines *lines = quitLines_.load();
            write(lines ? lines->first : nextBlock);
        }
        return true;
    case CTRL_CLOSE_EVENT: {
        // Returning would let the system end the process at once: this
        // thread waits instead while the command stops, and quits itself
        // before the system's limit.
        requestStop(Closed);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeGraceMs);
        while (!ended_.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended_.load())
            sleepForever(); // the program is ending by itself
        quit(&QuitLines::closed);
    }
    default:
        return false;
    }
}

void ConsoleControl::write(const std::string &bytes) const
{
    writeText(errFd_.load(), bytes);
}

void ConsoleControl::quit(std::string QuitLines::*line) const
{
    if (const QuitLines *lines = quitLines_.load())
        write(lines->*line);
#ifdef _WIN32
    // Not ExitProcess: it would end the other threads wherever they are and
    // then run the DLLs' detach code on this one, which can wait forever
    // for a lock one of them held.
    TerminateProcess(GetCurrentProcess(), command_ == Command::Run ? stoppedStatus : 0);
#endif
    std::_Exit(command_ == Command::Run ? stoppedStatus : 0);
}
