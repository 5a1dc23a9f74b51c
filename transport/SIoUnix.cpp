#include "SIoUnix.h"
#include "Logging.h"

#include "DescriptorWait.h"
#include "Tokenizer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Numbers the dumps of lines nobody handled, across the whole process.
int unhandledLineDumps = 0;

std::unique_ptr<char[]> copyText(const char *text)
{
    if (text == nullptr)
        return nullptr;
    const size_t length = std::strlen(text);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), text, length + 1);
    return copy;
}

bool isSocket(int fd)
{
    struct stat info;
    return fd >= 0 && fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

// The errno values with which a device file says that its device is gone:
// EIO from a terminal that was hung up (a USB serial adapter unplugged, a
// pseudo-terminal whose other end closed), ENODEV or ENXIO from a removed
// device.
bool goneErrno(int err)
{
    return err == EIO || err == ENODEV || err == ENXIO;
}

} // namespace

// Fields in the order of the transport's state record; `socket` says whether
// write() must use send() to keep SIGPIPE away.
struct SIoUnix::State {
    std::unique_ptr<char[]> path;
    int fd = -1;
    int baudIndex = 3;
    int parity = 2;
    int dataBits = 8;
    int stopBits = 1;
    bool quiet = false;
    std::unique_ptr<char[]> lineBuffer{new char[lineCapacity]()};
    unsigned lineFill = 0;
    bool socket = false;
    bool terminal = false; // a tty, as it was when it came
    bool gone = false; // the device went away: the descriptor was closed
    std::string goneReason;
};

SIoUnix::SIoUnix() : d(new State) {}

SIoUnix::~SIoUnix()
{
    if (d->fd >= 0)
        ::close(d->fd);
}

bool SIoUnix::open(const char *name, int baudIndex, int dataBits, int parity, int stopBits)
{
    close();
    setPath(name);
    d->baudIndex = baudIndex;
    d->dataBits = dataBits;
    d->parity = parity;
    d->stopBits = stopBits;
    return reopen();
}

int SIoUnix::read(void *buf, unsigned len)
{
    if (len == 0 || d->gone)
        return 0;
    if (len > INT_MAX)
        len = INT_MAX;
    auto *bytes = static_cast<char *>(buf);
    unsigned got = 0;
    while (got < len) {
        const ssize_t n = ::read(d->fd, bytes + got, len - got);
        if (n > 0) {
            got += static_cast<unsigned>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A non-blocking descriptor has nothing yet: the rest may be on its way.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForDescriptor(d->fd, false, readGapMs) == 1)
            continue;
        // A terminal ends its input only when it is hung up.
        if (n == 0 && d->terminal)
            markGone("read", EIO);
        else if (n < 0 && !d->socket && goneErrno(errno))
            markGone("read", errno);
        break;
    }
    return static_cast<int>(got);
}

int SIoUnix::write(const void *buf, unsigned len)
{
    if (len == 0)
        return 0;
    if (d->gone)
        return -1;
    if (len > INT_MAX)
        len = INT_MAX;
    const auto *bytes = static_cast<const char *>(buf);
    unsigned sent = 0;
    while (sent < len) {
        const ssize_t n = d->socket ? ::send(d->fd, bytes + sent, len - sent, MSG_NOSIGNAL)
                                    : ::write(d->fd, bytes + sent, len - sent);
        if (n > 0) {
            sent += static_cast<unsigned>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            waitForDescriptor(d->fd, true, writeStallMs) == 1)
            continue;
        if (n < 0 && !d->socket && goneErrno(errno))
            markGone("write", errno);
        if (sent == 0)
            return -1;
        break;
    }
    return static_cast<int>(sent);
}

const char *SIoUnix::name()
{
    return d->path.get();
}

int SIoUnix::waitReadable(int ms)
{
    if (d->gone)
        return -1;
    fd_set readSet;
    FD_ZERO(&readSet);
    if (d->fd >= FD_SETSIZE) {
        // select() cannot watch it; FD_SET would write past the set.
        errno = EINVAL;
        std::perror("select");
        return -1;
    }
    if (d->fd >= 0)
        FD_SET(d->fd, &readSet);
    const long long us = static_cast<long long>(ms) * 1000;
    timeval timeout;
    timeout.tv_sec = static_cast<time_t>(us / 1000000);
    timeout.tv_usec = static_cast<suseconds_t>(us % 1000000);
    int result;
    do {
        // Linux leaves the time still to wait in timeout after a signal.
        result = select(d->fd + 1, &readSet, nullptr, nullptr, ms == 0 ? nullptr : &timeout);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        std::perror("select");
        return -1;
    }
    return result == 0 ? 0 : 1;
}

bool SIoUnix::close()
{
    if (d->fd >= 0)
        ::close(d->fd);
    d->fd = -1;
    d->socket = false;
    d->gone = false;
    d->goneReason.clear();
    return true;
}

bool SIoUnix::deviceGone() const
{
    return d->gone;
}

const char *SIoUnix::goneReason() const
{
    return d->gone ? d->goneReason.c_str() : nullptr;
}

void SIoUnix::markGone(const char *call, int err)
{
    d->gone = true;
    d->goneReason = std::strerror(err);
    diagnosticf(stderr, "%s: %s (%s: %s); the port is released\n", d->path ? d->path.get() : "unknown",
                 adapterUnplugged, call, d->goneReason.c_str());
    if (d->fd >= 0)
        ::close(d->fd);
    d->fd = -1;
}

bool SIoUnix::reopen()
{
    close();
    const int fd = d->path ? ::open(d->path.get(), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0) {
        d->path.reset();
        return false;
    }
    d->fd = fd;
    d->socket = isSocket(fd);
    d->terminal = ::isatty(fd) != 0;
    return true;
}

int SIoUnix::handleInput(SIoSet *)
{
    if (d->fd < 0)
        return -1;
    char *line = d->lineBuffer.get();
    line[d->lineFill] = '\0';
    for (;;) {
        // Only what is there now: a line that is still arriving is resumed
        // on a later call instead of blocking everyone else in the set.
        if (waitForDescriptor(d->fd, false, 0) == 0)
            return static_cast<int>(d->lineFill);
        char c;
        if (read(&c, 1) != 1)
            return -1;
        if (c == '\r' || c == '\n') {
            if (d->lineFill == 0)
                return 0; // an empty line, or the LF after a CR
            const unsigned length = d->lineFill;
            dispatchLine(length);
            return static_cast<int>(length);
        }
        if (d->lineFill == lineCapacity - 1) {
            // The buffer is full and the line goes on: hand on what is
            // there and start the next piece with this byte.
            const unsigned length = d->lineFill;
            dispatchLine(length);
            line[0] = c;
            line[1] = '\0';
            d->lineFill = 1;
            return static_cast<int>(length);
        }
        line[d->lineFill++] = c;
        line[d->lineFill] = '\0';
    }
}

int SIoUnix::handleLine(int, char **)
{
    return -1;
}

bool SIoUnix::adopt(int fd)
{
    if (fd < 0)
        return false;
    if (d->fd >= 0 && d->fd != fd)
        ::close(d->fd);
    if (!d->path)
        setPath("unknown");
    d->fd = fd;
    d->gone = false;
    d->goneReason.clear();
    d->socket = isSocket(fd);
    d->terminal = ::isatty(fd) != 0;
    return true;
}

int SIoUnix::descriptor() const
{
    return d->fd;
}

void SIoUnix::setPath(const char *name)
{
    d->path = copyText(name);
}

const char *SIoUnix::path() const
{
    return d->path.get();
}

bool SIoUnix::quiet() const
{
    return d->quiet;
}

void SIoUnix::setQuiet()
{
    d->quiet = true;
}

void SIoUnix::dispatchLine(unsigned length)
{
    char *line = d->lineBuffer.get();
    line[length] = '\0';
    char *tokens[maxTokens + 1] = {};
    int count = maxTokens;
    splitLine(&count, tokens, line);
    if (handleLine(count, tokens) == -1) {
        diagnosticf(stdout, "%d: read [%s] [%d]\n{", unhandledLineDumps++, line, static_cast<int>(length));
        for (unsigned i = 0; i < length; ++i)
            diagnosticf(stdout, "%02x ", static_cast<unsigned char>(line[i]));
        diagnosticf(stdout, "}\n");
    }
    d->lineFill = 0;
    std::memset(line, 0, lineCapacity);
}
