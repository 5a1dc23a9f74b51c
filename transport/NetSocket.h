// The few socket calls the network transports make, the same on every
// system: a TCP connection made within a time-out, sends, receives and
// waits on it. Behind it are POSIX sockets (NetSocketPosix.cpp) or Winsock
// (NetSocketWinsock.cpp); the steps common to both are in NetSocket.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One stream socket, owned: closed when the object goes. Never handed on to
// a child process (close-on-exec; on Windows not inheritable).
class NetSocket {
public:
#ifdef _WIN32
    using Handle = std::uintptr_t; // SOCKET
    static constexpr Handle invalidHandle = ~Handle(0);
#else
    using Handle = int;
    static constexpr Handle invalidHandle = -1;
#endif

    NetSocket() = default;
    // Takes over handle.
    explicit NetSocket(Handle handle) : handle_(handle) {}
    ~NetSocket();

    NetSocket(NetSocket &&other) noexcept : handle_(other.release()) {}
    NetSocket &operator=(NetSocket &&other) noexcept;
    NetSocket(const NetSocket &) = delete;
    NetSocket &operator=(const NetSocket &) = delete;

    bool valid() const { return handle_ != invalidHandle; }
    Handle handle() const { return handle_; }
    // Gives the handle up without closing it.
    Handle release();
    // Closes the socket (if any).
    void close();

    // What send() and receive() return besides a byte count.
    static constexpr long wouldBlock = -1; // nothing now: wait() first
    static constexpr long failed = -2;     // the connection is broken

    // Sends what the socket takes now, never raising SIGPIPE: the count
    // sent (more than 0), wouldBlock or failed.
    long send(const void *data, size_t length);
    // Takes what has come, at most length: the count, 0 once the peer has
    // closed the connection, wouldBlock or failed.
    long receive(void *data, size_t length);
    // Waits at most timeoutMs (0 only looks) until the socket is readable,
    // or writable with forWriting. 1 when ready (an error on the socket
    // counts as ready: the next call reports it), 0 after the time-out, -1
    // when the wait itself fails or there is no socket.
    int wait(bool forWriting, int timeoutMs) const;

    // The system's code for the last socket call of this thread that failed
    // (errno; WSAGetLastError()).
    static int lastError();

private:
    Handle handle_ = invalidHandle;
};

// How long one address gets to accept a TCP connection, and all of them
// together.
constexpr int tcpConnectTimeoutMs = 5000;
constexpr int tcpConnectTotalMs = 10000;
// How long the resolution of a host name may take (the system's resolver
// tries each name server for seconds before it gives up).
constexpr int nameLookupTimeoutMs = 10000;
// How often a connection being made asks its stop check.
constexpr int connectStopPollMs = 100;

// Connects to each address of host and port in turn (an empty host is this
// machine) and returns the first connected socket, non-blocking and with
// TCP_NODELAY, or an invalid one. A host name that is not a numeric address
// is resolved on a thread of its own, which is left behind (to end by
// itself) when the resolution takes longer than nameLookupTimeoutMs or a
// stop is asked for. stop, when given, is asked at least every
// connectStopPollMs while the name is resolved and the addresses are tried;
// a true answer gives up. Unless quiet, each address that fails ("connect to
// HOST port PORT (tcp) failed: Connection refused"), a name that cannot be
// resolved ("getaddrinfo: Name or service not known") and a resolution or
// connection that takes too long are reported on standard error. When cause
// is given it gets the words for why no connection was made (empty after a
// stop).
NetSocket netConnect(const char *host, const char *port, bool quiet, const std::function<bool()> &stop = {},
                     std::string *cause = nullptr);

// The numeric address and port of each address netConnect() would try for
// host and port, "127.0.0.1 4001" or "::1 4001", sorted and each once; empty
// when the name does not resolve within nameLookupTimeoutMs. Reports
// nothing.
std::vector<std::string> netAddresses(const char *host, const char *port);

// A socket listening on the loopback address (127.0.0.1) at a port the
// system picks, which *port is set to; an invalid socket when none could be
// made. For peers in tests.
NetSocket netListenLoopback(int *port);
// Takes the next connection waiting on a listening socket, waiting at most
// timeoutMs for one; the connected socket, non-blocking, or an invalid one.
NetSocket netAccept(const NetSocket &listener, int timeoutMs);

// The words for a socket error code of this system. The causes a user meets
// read alike on every system: "Connection refused", "Connection timed out",
// "Network is unreachable", "No route to host", "Connection reset by peer".
std::string netErrorText(int code);
