// A listening socket as a transport: TCP when the name contains ':' (an
// empty host listens on every local IPv4 address), otherwise a local
// (Unix-domain) socket of that name. In an SIoSet each connection that
// comes in becomes a new transport (newClient) owned by the set.
#pragma once

#include "SIoUnix.h"

#include <string>

class SIoServer : public SIoUnix {
public:
    // Longest address name.
    static constexpr unsigned maxNameLength = 1023;

    // Removes the local socket file it created.
    ~SIoServer() override;

    // Listens on name, unless it already listens there. Prints "SIoServer:
    // listening on (dev|unix <name>) (fd N)" on standard output either way;
    // on failure "SIoServer: Couldn't listen on socket '<name>'" on standard
    // error and false. The four settings are ignored. A host name that
    // cannot be resolved ends the process.
    bool open(const char *name, int baudIndex, int dataBits, int parity, int stopBits) override;

    // A listening socket carries no data: both return 0.
    int read(void *buf, unsigned len) override;
    int write(const void *buf, unsigned len) override;

    // Accepts one connection and adds its transport to set, owned. Always 1.
    int handleInput(SIoSet *set) override;

    // A new, closed transport for an accepted connection. Subclasses return
    // their own kind, to handle the lines their clients send.
    virtual SIoUnix *newClient();

private:
    void removeSocketFile();

    // The local socket file this server created, if any, and its identity
    // (another server may have replaced it since).
    std::string socketFile_;
    unsigned long long socketDevice_ = 0, socketInode_ = 0;
};
