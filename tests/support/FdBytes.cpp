/*
 * Moves bytes with a write loop and two poll-then-read loops; a read that ends early shows only as
 * a shorter vector.
 */
#include "FdBytes.h"

#include <algorithm>
#include <chrono>

#include <poll.h>
#include <unistd.h>

bool writeAllBytes(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the next one starts after those already
        // taken.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::vector<uint8_t> readUntilQuiet(int fd, int quietMs, size_t max)
{
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    while (out.size() < max) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts anew for each chunk, so quietMs limits the gap between chunks, not the
        // whole call.
        if (poll(&p, 1, quietMs) <= 0 || !(p.revents & POLLIN))
            break;
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max - out.size()));
        if (n <= 0)
            break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

std::vector<uint8_t> readExactly(int fd, size_t n, int timeoutMs)
{
    // Measured by the clock: bytes that come one by one must not use the time up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN))
            continue;
        // Asks only for what is still missing, leaving later bytes for the next call: with n 12
        // and 11 read, it asks for 1.
        ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0)
            break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}
