#include "SocketSteps.h"

#include "DescriptorWait.h"
#include "Logging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool stopAsked(const std::function<bool()> &stop)
{
    return stop && stop();
}

// connect() that gives up at deadline instead of the system's minutes for
// an address that never answers, or once stop asks. Leaves fd in blocking
// mode.
bool connectWithin(int fd, const sockaddr *address, socklen_t length, Clock::time_point deadline,
                   const std::function<bool()> &stop)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    bool connected = connect(fd, address, length) == 0;
    if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
        int ready = 0;
        while (ready == 0 && !stopAsked(stop) && Clock::now() < deadline)
            ready = waitForDescriptor(fd, true, std::min(msUntil(deadline), connectStopPollMs));
        if (ready == 1) {
            int error = 0;
            socklen_t size = sizeof error;
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return connected;
}

// One name resolution, shared by the waiting caller and the thread that
// resolves; whichever lets go of it last frees the result.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = 0;
    addrinfo *list = nullptr;

    ~Lookup()
    {
        if (list != nullptr)
            freeaddrinfo(list);
    }
};

// getaddrinfo() for a TCP connection. A numeric address (or none) is
// resolved here at once; a host name on a thread of its own, waited for
// until timeoutMs pass or stop asks (then EAI_AGAIN, with *gaveUp set,
// and the thread is left to end by itself). The caller frees *list.
int resolveForConnect(const char *host, const char *port, addrinfo **list, const std::function<bool()> &stop,
                      int timeoutMs, bool *gaveUp)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    *gaveUp = false;
    const char *node = *host ? host : nullptr;
    addrinfo numeric = hints;
    numeric.ai_flags = AI_NUMERICHOST;
    const int direct = getaddrinfo(node, port, &numeric, list);
    if (node == nullptr || direct != EAI_NONAME)
        return direct;

    auto lookup = std::make_shared<Lookup>();
    const std::string name = host;
    const std::string service = port;
    try {
        std::thread([lookup, name, service, hints] {
            addrinfo *found = nullptr;
            const int result = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->result = result;
            lookup->list = found;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        // No thread to spare: resolve here, unbounded, as the system does.
        return getaddrinfo(node, port, &hints, list);
    }

    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->finished && !stopAsked(stop) && Clock::now() < deadline)
        lookup->done.wait_for(lock, std::chrono::milliseconds(std::min(msUntil(deadline), connectStopPollMs)));
    if (!lookup->finished) {
        *gaveUp = true;
        return EAI_AGAIN;
    }
    *list = lookup->list;
    lookup->list = nullptr;
    return lookup->result;
}

// Fills address with path; false when path does not fit.
bool localAddress(const char *path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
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
    if (lstat(address.sun_path, &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    const bool refused = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    close(probe);
    return refused;
}

} // namespace

int tcpConnect(const char *host, const char *port, bool quiet, const std::function<bool()> &stop)
{
    addrinfo *list = nullptr;
    bool gaveUp = false;
    const int resolved = resolveForConnect(host, port, &list, stop, nameLookupTimeoutMs, &gaveUp);
    if (gaveUp) {
        if (!quiet && !stopAsked(stop))
            logError(1, "getaddrinfo: no answer for %s within %d s\n", host, nameLookupTimeoutMs / 1000);
        return -1;
    }
    if (resolved != 0) {
        // Reported, not fatal: a mistyped host name must not end the program.
        if (!quiet)
            logError(1, "getaddrinfo: %s\n", gai_strerror(resolved));
        return -1;
    }

    const Clock::time_point allDone = Clock::now() + std::chrono::milliseconds(tcpConnectTotalMs);
    int fd = -1;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        if (stopAsked(stop))
            break;
        if (Clock::now() >= allDone) {
            if (!quiet)
                logWarning("connect to %s port %s (%s): no address answered within %d s\n", host, port, "tcp",
                           tcpConnectTotalMs / 1000);
            break;
        }
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        const Clock::time_point deadline =
            std::min(allDone, Clock::now() + std::chrono::milliseconds(tcpConnectTimeoutMs));
        if (connectWithin(fd, a->ai_addr, a->ai_addrlen, deadline, stop))
            break;
        if (!quiet && !stopAsked(stop))
            logWarning("connect to %s port %s (%s) failed", host, port, "tcp");
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);

    if (fd >= 0) {
        int on = 1;
        const long result = ioctl(fd, FIONBIO, &on);
        if (result != 0)
            diagnosticf(stderr, "ioctlsocket failed with error: %ld\n", result);
        // Requests are small and each waits for its answer: send at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

int tcpListen(const char *host, const char *port, addrinfo hints)
{
    hints.ai_flags |= AI_PASSIVE;
    const char *node = host != nullptr && *host ? host : nullptr;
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
