#include "StdioCapture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
int makePipe(int fds[2])
{
    // Not inherited: a program this one starts gets no end of it.
    return _pipe(fds, 65536, _O_BINARY | _O_NOINHERIT);
}
int dupFd(int fd) { return _dup(fd); }
int dupFdTo(int fd, int to) { return _dup2(fd, to); }
int closeFd(int fd) { return _close(fd); }
long readFd(int fd, char *buf, unsigned len) { return _read(fd, buf, len); }
long writeFd(int fd, const char *buf, unsigned len) { return _write(fd, buf, len); }

// A GUI program starts with no standard streams: give each one a descriptor
// (the null device) so that it has one to be pointed at the pipe.
int streamFd(FILE *stream)
{
    int fd = _fileno(stream);
    if (fd < 0 && std::freopen("NUL", "w", stream))
        fd = _fileno(stream);
    return fd;
}
#else
int makePipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC);
}
int dupFd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }
int dupFdTo(int fd, int to) { return dup2(fd, to); }
int closeFd(int fd) { return close(fd); }
long readFd(int fd, char *buf, unsigned len) { return static_cast<long>(read(fd, buf, len)); }
long writeFd(int fd, const char *buf, unsigned len) { return static_cast<long>(write(fd, buf, len)); }
int streamFd(FILE *stream) { return fileno(stream); }
#endif

// Written into the pipe by sync() and the destructor; no library prints it.
const char markerPrefix[] = "\x1e" "stdio-capture-marker ";
const char endMarker[] = "end";

bool writeAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        const long n = writeFd(fd, data, static_cast<unsigned>(len));
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

StdioCapture::StdioCapture(LineHandler handler, Echo echo)
    : handler_(std::move(handler))
    , echo_(echo)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const int outFd = streamFd(stdout);
    const int errFd = streamFd(stderr);
    int fds[2];
    if (outFd < 0 || errFd < 0 || makePipe(fds) != 0)
        return;
    readFd_ = fds[0];
    writeFd_ = fds[1];
    savedOut_ = dupFd(outFd);
    savedErr_ = dupFd(errFd);
    if (dupFdTo(writeFd_, outFd) < 0 || dupFdTo(writeFd_, errFd) < 0) {
        if (savedOut_ >= 0)
            dupFdTo(savedOut_, outFd);
        if (savedErr_ >= 0)
            dupFdTo(savedErr_, errFd);
        for (int *fd : {&readFd_, &writeFd_, &savedOut_, &savedErr_}) {
            if (*fd >= 0)
                closeFd(*fd);
            *fd = -1;
        }
        return;
    }
    // Every line goes into the pipe as it is printed, so that lines of the
    // two streams keep the order they were written in. (Line buffering
    // would do, but the Windows runtime has none, and glibc does not switch
    // a stream that has been written to.)
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    reader_ = std::thread([this] { readLoop(); });
}

StdioCapture::~StdioCapture()
{
    if (!active())
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    if (savedOut_ >= 0)
        dupFdTo(savedOut_, streamFd(stdout));
    if (savedErr_ >= 0)
        dupFdTo(savedErr_, streamFd(stderr));
    // The end marker stops the reader even if a descriptor the process
    // handed on keeps the pipe's write end open.
    writeMarker(0, true);
    closeFd(writeFd_);
    reader_.join();
    closeFd(readFd_);
    for (int fd : {savedOut_, savedErr_}) {
        if (fd >= 0)
            closeFd(fd);
    }
}

bool StdioCapture::writeMarker(uint64_t number, bool last)
{
    std::string marker = markerPrefix;
    marker += last ? std::string(endMarker) : std::to_string(number);
    marker += '\n';
    return writeAll(writeFd_, marker.data(), marker.size());
}

bool StdioCapture::sync(int timeoutMs)
{
    if (!active())
        return false;
    std::fflush(stdout);
    std::fflush(stderr);
    uint64_t number;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        number = ++markersSent_;
    }
    if (!writeMarker(number, false))
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return markersSeen_ >= number; });
}

void StdioCapture::handle(const std::string &line)
{
    if (echo_ == Echo::ToStandardError && savedErr_ >= 0) {
        const std::string copy = line + '\n';
        writeAll(savedErr_, copy.data(), copy.size());
    }
    if (handler_)
        handler_(line);
}

void StdioCapture::readLoop()
{
    std::string pending;
    char buf[4096];
    for (;;) {
        const long n = readFd(readFd_, buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = pending.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A marker may follow a line that was not ended yet.
            const size_t marker = line.find(markerPrefix);
            if (marker == std::string::npos) {
                handle(line);
                continue;
            }
            if (marker > 0)
                handle(line.substr(0, marker));
            const std::string what = line.substr(marker + sizeof markerPrefix - 1);
            if (what == endMarker)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            markersSeen_ = std::max<uint64_t>(markersSeen_, std::strtoull(what.c_str(), nullptr, 10));
            seen_.notify_all();
        }
        pending.erase(0, start);
    }
    if (!pending.empty())
        handle(pending);
}
