// An outgoing connection as a transport: TCP when the name is HOST:PORT, a
// device file when it begins with "/dev/", otherwise a local (Unix-domain)
// socket of that name. Inside an SIoSet a lost connection is made again on
// every poll.
#pragma once

#include "SIoUnix.h"

class SIoClient : public SIoUnix {
public:
    // Longest address name, and longest HOST:PORT that connectTo() makes.
    static constexpr unsigned maxNameLength = 1023;
    static constexpr unsigned maxAddressLength = 255;

    // Closes a connection it holds, keeps a copy of name and connects
    // (reopen). The four settings are ignored.
    bool open(const char *name, int baudIndex, int dataBits, int parity, int stopBits) override;

    // Connects to the stored name. A TCP or local-socket connection that
    // cannot be made prints "SIoClient: couldn't connect to '<name>'" on
    // standard error, the first time only; the name is kept for the next try.
    // A stop request (setStopCheck) ends the connecting early, as failed.
    bool reopen() override;

    // open() on "<host>:<port>" (a null host counts as empty, which is this
    // machine). False, with nothing changed, when the name would be longer
    // than maxAddressLength.
    virtual bool connectTo(const char *host, const char *port);

    // Takes over a connected descriptor (adopt).
    virtual bool attach(int fd);
};
