// The connect and listen steps of SIoClient and SIoServer: TCP by host and
// port, and local (Unix-domain) sockets by file name.
#pragma once

#include <functional>

#include <netdb.h>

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
// TCP_NODELAY, or -1. A host name that is not a numeric address is resolved
// on a thread of its own, which is left behind (to end by itself) when the
// resolution takes longer than nameLookupTimeoutMs or a stop is asked for.
// stop, when given, is asked at least every connectStopPollMs while the
// name is resolved and the addresses are tried; a true answer gives up
// (-1). Unless quiet, each refused address, a name that cannot be resolved
// and a resolution or connection that takes too long are reported on
// standard error.
int tcpConnect(const char *host, const char *port, bool quiet, const std::function<bool()> &stop = {});

// Binds a socket of hints' kind to host and port (an empty host is every
// local address; without a family, IPv4) and listens on it. Returns the
// non-blocking listening socket, or -1 when no address could be bound. A
// name that cannot be resolved ends the process ("getaddrinfo: ...").
int tcpListen(const char *host, const char *port, addrinfo hints);

// Connects to the local socket named path. Returns the non-blocking socket,
// or -1. Unless quiet, a name too long for a socket address is reported,
// with who (the class name) in front.
int localConnect(const char *path, bool quiet, const char *who);

// Creates the local socket path and listens on it; a socket file left
// behind by a server that is gone is replaced. Returns the non-blocking
// listening socket, or -1. A name too long for a socket address is reported.
int localListen(const char *path, const char *who);
