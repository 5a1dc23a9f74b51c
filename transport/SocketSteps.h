// The connect and listen steps of SIoClient and SIoServer: TCP by host and
// port, and local (Unix-domain) sockets by file name.
#pragma once

#include "NetSocket.h"

#include <functional>

#include <netdb.h>

// Connects as netConnect does (NetSocket.h, where its time-outs are) and
// returns the connected descriptor, or -1.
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
