/*
 * Opens TCP connections to a named host, lists a host's addresses, and listens and accepts on the
 * loopback interface, with the system-specific calls left to netBackend. A connection goes through
 * name resolution first, then tries the addresses found one after another until one answers, each
 * try run non-blocking so that it can be cut short. Both waits are done in slices of at most
 * connectStopPollMs, between which the stop callback and the deadline are checked. Sockets travel
 * as move-only owners of one handle, so an early return closes whatever was opened.
 */
#include "NetSocket.h"

#include "Logging.h"
#include "NetSocketBackend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#define KORVO_ETIMEDOUT WSAETIMEDOUT
#else
#include <netinet/in.h>
#include <arpa/inet.h>
#define KORVO_ETIMEDOUT ETIMEDOUT
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, so the result can go straight to a wait as its time-out. Fractions are cut off:
// with 0.4 ms left it gives 0, and the wait only looks.
int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// An empty callback means nobody can stop the call; invoking it would throw
// std::bad_function_call.
bool stopAsked(const std::function<bool()> &stop)
{
    return stop && stop();
}

// connect() that gives up at deadline instead of the system's minutes for
// an address that never answers, or once stop asks. 0 when connected, else
// the system's code for why not (the time-out's own when it ran out, 0 is
// never given then), or -1 after a stop.
int connectWithin(const NetSocket &socket, const sockaddr *address, size_t length, Clock::time_point deadline,
                  const std::function<bool()> &stop)
{
    // Must come before the connect is started, or that call would block past the deadline. The
    // socket stays non-blocking after success.
    if (!netBackend::setNonBlocking(socket, true))
        return NetSocket::lastError();
    const int started = netBackend::startConnect(socket, address, length);
    if (started == 0)
        return 0;
    if (started < 0)
        return NetSocket::lastError();
    for (;;) {
        if (stopAsked(stop))
            return -1;
        if (Clock::now() >= deadline)
            return KORVO_ETIMEDOUT;
        int error = 0;
        // With 5000 ms left and a slice of 100 ms, say, this waits 100 ms and the loop checks stop
        // again; with 30 ms left it waits only 30.
        const int done = netBackend::finishConnect(socket, std::min(msUntil(deadline), connectStopPollMs), &error);
        if (done > 0)
            return 0;
        // A failure that brings no code must not be returned as 0, which the caller takes for
        // connected.
        if (done < 0)
            return error != 0 ? error : KORVO_ETIMEDOUT;
    }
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
    // EAI_NONAME here says that the host is not a numeric address, so only then is a real lookup
    // worth a thread. Success and other errors are final.
    if (node == nullptr || direct != EAI_NONAME)
        return direct;

    auto lookup = std::make_shared<Lookup>();
    // Copies for the thread, which may outlive this call and with it the caller's host and port
    // strings.
    const std::string name = host;
    const std::string service = port;
    try {
        std::thread([lookup, name, service, hints] {
            addrinfo *found = nullptr;
            const int result = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
            // Result, list and flag change under one lock, so a waiter that sees finished also
            // sees the other two. If the waiter has given up, the list stays in Lookup and its
            // destructor frees it.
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
    // stop is called with the mutex held; the resolving thread can post its result only while
    // wait_for has released it.
    while (!lookup->finished && !stopAsked(stop) && Clock::now() < deadline)
        lookup->done.wait_for(lock, std::chrono::milliseconds(std::min(msUntil(deadline), connectStopPollMs)));
    // Tests the flag and not why the loop ended: an answer that came in just as time ran out is
    // still used.
    if (!lookup->finished) {
        *gaveUp = true;
        return EAI_AGAIN;
    }
    *list = lookup->list;
    // Ownership passes to the caller; left in place, the pointer would be freed a second time by
    // ~Lookup.
    lookup->list = nullptr;
    return lookup->result;
}

} // namespace

NetSocket::~NetSocket()
{
    close();
}

NetSocket &NetSocket::operator=(NetSocket &&other) noexcept
{
    // Moving onto itself must not close the handle it is about to keep.
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

// Gives the handle up without closing it; from here on the caller must see to that.
NetSocket::Handle NetSocket::release()
{
    const Handle handle = handle_;
    handle_ = invalidHandle;
    return handle;
}

NetSocket netConnect(const char *host, const char *port, bool quiet, const std::function<bool()> &stop,
                     std::string *cause)
{
    std::string why;
    auto fail = [&](const std::string &words) {
        // A stop leaves the cause empty, which lets the caller tell it from a real failure.
        if (cause)
            *cause = stopAsked(stop) ? std::string() : words;
        return NetSocket();
    };
    if (!netBackend::start(&why)) {
        if (!quiet)
            logError(1, "sockets: %s\n", why.c_str());
        return fail(why);
    }

    addrinfo *list = nullptr;
    bool gaveUp = false;
    const int resolved = resolveForConnect(host, port, &list, stop, nameLookupTimeoutMs, &gaveUp);
    if (gaveUp) {
        if (!quiet && !stopAsked(stop))
            logError(1, "getaddrinfo: no answer for %s within %d s\n", host, nameLookupTimeoutMs / 1000);
        return fail("no answer from the name server within " + std::to_string(nameLookupTimeoutMs / 1000) + " s");
    }
    if (resolved != 0) {
        // Reported, not fatal: a mistyped host name must not end the program.
        why = netBackend::resolveErrorText(resolved);
        if (!quiet)
            logError(1, "getaddrinfo: %s\n", why.c_str());
        return fail(why);
    }

    // Counted from the end of the name lookup, which has its own limit.
    const Clock::time_point allDone = Clock::now() + std::chrono::milliseconds(tcpConnectTotalMs);
    NetSocket socket;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        if (stopAsked(stop))
            break;
        if (Clock::now() >= allDone) {
            if (!quiet)
                logWarning("connect to %s port %s (%s): no address answered within %d s\n", host, port, "tcp",
                           tcpConnectTotalMs / 1000);
            why = netErrorText(KORVO_ETIMEDOUT);
            break;
        }
        NetSocket candidate = netBackend::open(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (!candidate.valid()) {
            why = netErrorText(NetSocket::lastError());
            continue;
        }
        // Each address gets its own limit, cut to what is left of the total: with 2 s left, a 5 s
        // limit shrinks to 2 s.
        const Clock::time_point deadline =
            std::min(allDone, Clock::now() + std::chrono::milliseconds(tcpConnectTimeoutMs));
        const int error = connectWithin(candidate, a->ai_addr, static_cast<size_t>(a->ai_addrlen), deadline, stop);
        if (error == 0) {
            socket = std::move(candidate);
            break;
        }
        // A stop returns -1 and falls through without a warning; the check at the top of the loop
        // then decides whether to go on.
        if (error > 0) {
            why = netErrorText(error);
            if (!quiet && !stopAsked(stop))
                logWarning("connect to %s port %s (%s) failed: %s\n", host, port, "tcp", why.c_str());
        }
    }
    freeaddrinfo(list);
    if (!socket.valid())
        return fail(why.empty() ? std::string("no address to connect to") : why);

    // Requests are small and each waits for its answer: send at once.
    netBackend::setNoDelay(socket);
    if (cause)
        cause->clear();
    return socket;
}

std::vector<std::string> netAddresses(const char *host, const char *port)
{
    std::vector<std::string> addresses;
    std::string why;
    if (!netBackend::start(&why))
        return addresses;
    addrinfo *list = nullptr;
    bool gaveUp = false;
    if (resolveForConnect(host, port, &list, {}, nameLookupTimeoutMs, &gaveUp) != 0)
        return addresses;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        char address[NI_MAXHOST], service[NI_MAXSERV];
        if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), address, sizeof address, service,
                        sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            addresses.push_back(std::string(address) + ' ' + service);
    }
    freeaddrinfo(list);
    // std::unique drops only neighbouring duplicates, hence the sort first.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

// The address is bound with port 0, so the system picks a free port and getsockname reads it back.
// On failure *port stays 0.
NetSocket netListenLoopback(int *port)
{
    *port = 0;
    std::string why;
    if (!netBackend::start(&why))
        return NetSocket();
    NetSocket socket = netBackend::open(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (!socket.valid())
        return socket;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(socket.handle(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(socket.handle(), 8) != 0 ||
        getsockname(socket.handle(), reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
        !netBackend::setNonBlocking(socket, true))
        return NetSocket();
    *port = ntohs(address.sin_port);
    return socket;
}

// A time-out and a failed wait both give an invalid socket.
NetSocket netAccept(const NetSocket &listener, int timeoutMs)
{
    if (listener.wait(false, timeoutMs) != 1)
        return NetSocket();
    NetSocket socket = netBackend::acceptOne(listener);
    if (socket.valid() && !netBackend::setNonBlocking(socket, true))
        return NetSocket();
    if (socket.valid())
        netBackend::setNoDelay(socket);
    return socket;
}
