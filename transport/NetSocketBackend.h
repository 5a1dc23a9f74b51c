// What each socket backend (NetSocketPosix.cpp, NetSocketWinsock.cpp) gives
// the steps of NetSocket.cpp; only those three files include this.
#pragma once

#include "NetSocket.h"

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace netBackend {

// Makes the socket calls usable (on Windows WSAStartup, once for the
// process, undone at its end). False, with the cause in *cause, when they
// cannot be used.
bool start(std::string *cause);
// A new socket of the kind given, not inherited by child processes;
// invalid when none could be made (lastError() says why).
NetSocket open(int family, int type, int protocol);
// Switches the socket between non-blocking and blocking calls.
bool setNonBlocking(const NetSocket &socket, bool on);
// Sends each write at once (TCP_NODELAY).
void setNoDelay(const NetSocket &socket);
// connect() on a non-blocking socket: 0 connected, 1 under way, -1 failed
// (lastError() says why).
int startConnect(const NetSocket &socket, const sockaddr *address, size_t length);
// Waits at most timeoutMs for a connection under way: 1 made, 0 still
// under way, -1 failed with the system's code in *error.
int finishConnect(const NetSocket &socket, int timeoutMs, int *error);
// accept() of one waiting connection, not inherited by child processes.
NetSocket acceptOne(const NetSocket &listener);
// The words for a getaddrinfo() result.
std::string resolveErrorText(int code);

} // namespace netBackend
