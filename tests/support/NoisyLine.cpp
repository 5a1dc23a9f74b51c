/*
 * Plays a talkative device on the master end of a pseudo-terminal. A background thread runs one
 * poll loop that drains the client's bytes and writes the chunk whenever its time has come.
 * Counters and stop flag are atomic; the heard text is shared under the mutex.
 */
#include "NoisyLine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

NoisyLine::NoisyLine(std::string chunk, int gapMs)
{
    if (!ok())
        return;
    // Non-blocking: a full terminal takes part of a chunk or none.
    const int master = pty_.masterFd();
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // The lambda owns the chunk, so run()'s reference stays valid while the thread lives.
    thread_ = std::thread([this, chunk = std::move(chunk), gapMs] { run(chunk, gapMs); });
}

NoisyLine::~NoisyLine()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::string NoisyLine::heardText() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heardText_;
}

void NoisyLine::run(const std::string &chunk, int gapMs)
{
    using Clock = std::chrono::steady_clock;
    const int master = pty_.masterFd();
    auto next = Clock::now();
    while (!stop_) {
        pollfd p{master, POLLIN, 0};
        const bool due = Clock::now() >= next;
        if (due)
            p.events |= POLLOUT;
        // The 10 ms cap lets the loop notice stop_ soon; the floor of 1 matters because a negative
        // timeout would block indefinitely.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        ::poll(&p, 1, due ? 10 : static_cast<int>(std::min<long long>(std::max<long long>(left, 1), 10)));
        if (p.revents & POLLIN) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                heard_ += static_cast<unsigned long>(n);
                std::lock_guard<std::mutex> lock(mutex_);
                // With 65000 bytes stored and 4096 read, 536 are appended; heard_ still counts all
                // 4096.
                heardText_.append(buffer, static_cast<size_t>(std::min<ssize_t>(n, 65536 - ssize_t(heardText_.size()))));
            }
        }
        if (due && (p.revents & POLLOUT)) {
            // The master is non-blocking: a full terminal takes part or none.
            const ssize_t n = ::write(master, chunk.data(), chunk.size());
            // A partial write drops the chunk's rest; a failed one leaves next unchanged, so the
            // loop retries.
            if (n > 0) {
                sent_ += static_cast<unsigned long>(n);
                next = Clock::now() + std::chrono::milliseconds(gapMs);
            }
        }
    }
}
