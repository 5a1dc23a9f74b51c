#include "SocketSteps.h"

#include "Logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Fills address with path; false when path does not fit.
bool localAddress(const char *path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    // The terminating zero must fit as well, so a length equal to the array size is already too
    // long: with the 108 bytes of Linux, 107 characters fit and 108 do not.
    if (length >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path, length + 1);
    return true;
}

void reportLongLocalName(const char *who, const char *path)
{
    diagnosticf(stderr, "%s: a local socket name has at most %zu characters, not %zu\n", who,
                 sizeof(sockaddr_un::sun_path) - 1, std::strlen(path));
}

// A socket file that nothing listens on any more.
bool isStaleSocket(const sockaddr_un &address)
{
    struct stat info;
    // lstat does not follow a symbolic link, so neither a link nor an ordinary file at this path
    // counts as a stale socket, and localListen leaves both in place.
    if (lstat(address.sun_path, &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    // Only ECONNREFUSED means that nobody listens. A live server with a full queue gives EAGAIN on
    // this non-blocking probe, and its file must stay.
    const bool refused = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    close(probe);
    return refused;
}

} // namespace

int tcpConnect(const char *host, const char *port, bool quiet, const std::function<bool()> &stop)
{
    NetSocket socket = netConnect(host, port, quiet, stop);
    return socket.valid() ? socket.release() : -1;
}

int tcpListen(const char *host, const char *port, addrinfo hints)
{
    hints.ai_flags |= AI_PASSIVE;
    const char *node = host != nullptr && *host ? host : nullptr;
    // The IPv4 default applies only without a host; a named host keeps AF_UNSPEC and may be bound
    // over IPv6.
    if (node == nullptr && hints.ai_family == AF_UNSPEC)
        hints.ai_family = AF_INET;
    addrinfo *list = nullptr;
    const int resolved = getaddrinfo(node, port, &hints, &list);
    if (resolved != 0)
        fatal(1, "getaddrinfo: %s", gai_strerror(resolved));

    int fd = -1;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            logError(1, "setsockopt SO_REUSEADDR: %s\n", std::strerror(errno));
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0)
            break;
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && listen(fd, 1) != 0)
        logError(1, "listen\n");
    freeaddrinfo(list);
    return fd;
}

int localConnect(const char *path, bool quiet, const char *who)
{
    sockaddr_un address;
    if (!localAddress(path, address)) {
        if (!quiet)
            reportLongLocalName(who, path);
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // A local connect succeeds or fails at once, so it needs no timed wait like the TCP one; a
    // full queue at the server (EAGAIN) counts as failure.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int localListen(const char *path, const char *who)
{
    sockaddr_un address;
    if (!localAddress(path, address)) {
        reportLongLocalName(who, path);
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const auto *generic = reinterpret_cast<const sockaddr *>(&address);
    bool bound = bind(fd, generic, sizeof address) == 0;
    // The order matters: errno is read before another call can change it, and the file is removed
    // only after the probe found no listener. Then bind gets one more try.
    if (!bound && errno == EADDRINUSE && isStaleSocket(address) && unlink(address.sun_path) == 0)
        bound = bind(fd, generic, sizeof address) == 0;
    if (!bound) {
        close(fd);
        return -1;
    }
    if (listen(fd, 1) != 0)
        logError(1, "listen\n");
    return fd;
}
