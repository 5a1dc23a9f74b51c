#include "RawTerminal.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

RawTerminal::RawTerminal(const std::string &path, speed_t speed, bool twoStopBits,
                         tcflag_t charSize)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return;
    }
    cfmakeraw(&t);
    t.c_cflag = (t.c_cflag & ~(CSIZE | CSTOPB)) | charSize | CLOCAL | CREAD |
                (twoStopBits ? CSTOPB : 0);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
}

RawTerminal::~RawTerminal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawTerminal::send(const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool RawTerminal::send(const std::string &text)
{
    return send(std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> RawTerminal::receive(int quietMs, size_t max)
{
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    while (out.size() < max) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0 || !(p.revents & POLLIN))
            break;
        ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, max - out.size()));
        if (n <= 0)
            break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

std::vector<uint8_t> RawTerminal::receiveExactly(size_t n, int timeoutMs)
{
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    for (int left = timeoutMs; out.size() < n && left > 0; left -= 10) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN))
            continue;
        ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0)
            break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

std::vector<uint8_t> requestFrame(uint16_t command, const std::vector<uint8_t> &payload)
{
    size_t length = payload.size() + 5;
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 10);
    for (uint8_t b : {uint8_t(0xAA), uint8_t(0), uint8_t(0), uint8_t(length), uint8_t(length >> 8),
                      uint8_t(0), uint8_t(0), uint8_t(command), uint8_t(command >> 8)})
        f.push_back(b);
    for (uint8_t b : payload)
        f.push_back(b);
    uint8_t sum = 0;
    for (uint8_t b : f)
        sum = uint8_t(sum + b);
    f.push_back(uint8_t(-sum));
    return f;
}
