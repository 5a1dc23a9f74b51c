#include "NoisyLine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

NoisyLine::NoisyLine(std::string chunk, int gapMs)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        return;
    const char *name = ptsname(master_);
    if (!name)
        return;
    path_ = name;
    // Held open, so the master never sees a hang-up between the client's opens.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    if (ok())
        thread_ = std::thread([this, chunk = std::move(chunk), gapMs] { run(chunk, gapMs); });
}

NoisyLine::~NoisyLine()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
}

std::string NoisyLine::heardText() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heardText_;
}

void NoisyLine::run(const std::string &chunk, int gapMs)
{
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        const bool due = Clock::now() >= next;
        if (due)
            p.events |= POLLOUT;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        ::poll(&p, 1, due ? 10 : static_cast<int>(std::min<long long>(std::max<long long>(left, 1), 10)));
        if (p.revents & POLLIN) {
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                heard_ += static_cast<unsigned long>(n);
                std::lock_guard<std::mutex> lock(mutex_);
                heardText_.append(buffer, static_cast<size_t>(std::min<ssize_t>(n, 65536 - ssize_t(heardText_.size()))));
            }
        }
        if (due && (p.revents & POLLOUT)) {
            // The master is non-blocking: a full terminal takes part or none.
            const ssize_t n = ::write(master_, chunk.data(), chunk.size());
            if (n > 0) {
                sent_ += static_cast<unsigned long>(n);
                next = Clock::now() + std::chrono::milliseconds(gapMs);
            }
        }
    }
}
