// Console control handlers (SetConsoleCtrlHandler) over POSIX signals: the
// signals of a terminal's keys and of a process told to end become the
// console control events of Windows, and are handled as Windows handles
// them: on a new thread for each event, never in the signal handler.
#include "windows.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

struct Mapping {
    int signal;
    DWORD event;
};
constexpr Mapping kMappings[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_CLOSE_EVENT},
};

// How long Windows lets a process live on after CTRL_CLOSE_EVENT.
constexpr auto kCloseLimit = std::chrono::seconds(5);

struct ControlState {
    // Held while an event's handlers run, so events are handled one at a
    // time, and by SetConsoleCtrlHandler. Recursive: a handler may add or
    // remove handlers.
    std::recursive_mutex mutex;
    std::vector<PHANDLER_ROUTINE> handlers; // in the order they were added
    bool ignoreCtrlC = false;
    bool started = false;
};

// Never destroyed: a handler may still run while the process exits.
ControlState &controlState()
{
    static auto *state = new ControlState;
    return *state;
}

// The write end of the pipe from the signal handler to the dispatcher.
std::atomic<int> signalPipe{-1};

extern "C" void onControlSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (write(signalPipe.load(), &byte, 1) < 0) {
        // The pipe is full: events enough are waiting already.
    }
    errno = saved;
}

// Ends the process as the signal would have without a handler: Windows'
// default handler, and the end after CTRL_CLOSE_EVENT.
[[noreturn]] void endBySignal(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    std::_Exit(128 + signal);
}

void deliver(int signal, DWORD event)
{
    ControlState &state = controlState();
    const bool closing = event == CTRL_CLOSE_EVENT;
    if (closing) {
        try {
            std::thread([signal] {
                std::this_thread::sleep_for(kCloseLimit);
                endBySignal(signal);
            }).detach();
        } catch (const std::system_error &) {
            endBySignal(signal);
        }
    }
    bool handled = false;
    {
        std::lock_guard<std::recursive_mutex> lock(state.mutex);
        if (event == CTRL_C_EVENT && state.ignoreCtrlC)
            return;
        // A copy: a handler may change the list.
        const std::vector<PHANDLER_ROUTINE> handlers = state.handlers;
        for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it)
            handled = (*it)(event) != FALSE;
    }
    if (!handled || closing)
        endBySignal(signal);
}

void dispatch(int readEnd)
{
    for (;;) {
        unsigned char byte;
        const ssize_t n = read(readEnd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (const Mapping &mapping : kMappings) {
            if (mapping.signal != byte)
                continue;
            try {
                std::thread(deliver, mapping.signal, mapping.event).detach();
            } catch (const std::system_error &) {
                deliver(mapping.signal, mapping.event);
            }
        }
    }
}

// The pipe, its dispatcher and the signal handlers; called with the state's
// mutex held.
bool start(ControlState &state)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    try {
        std::thread(dispatch, fds[0]).detach();
    } catch (const std::system_error &) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    signalPipe.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = onControlSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const Mapping &mapping : kMappings)
        sigaddset(&action.sa_mask, mapping.signal);
    for (const Mapping &mapping : kMappings)
        sigaction(mapping.signal, &action, nullptr);
    state.started = true;
    return true;
}

} // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    ControlState &state = controlState();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (!state.started && !start(state)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (handler == nullptr) {
        state.ignoreCtrlC = add != FALSE;
        return TRUE;
    }
    if (add) {
        state.handlers.push_back(handler);
        return TRUE;
    }
    for (auto it = state.handlers.end(); it != state.handlers.begin();) {
        --it;
        if (*it == handler) {
            state.handlers.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
