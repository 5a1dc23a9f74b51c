/*
 * Turns a stored name into a connected descriptor and hands it to the base class through adopt().
 * open() and connectTo() both end in reopen(), which picks TCP, device or local socket from the
 * name's form, so a retry repeats the same choice.
 */
#include "SIoClient.h"
#include "Logging.h"

#include "SocketSteps.h"

#include <cstdio>
#include <cstring>
#include <string>

bool SIoClient::open(const char *name, int, int, int, int)
{
    close();
    setPath(name);
    return reopen();
}

bool SIoClient::reopen()
{
    close();
    // Read after close(), so close() has to leave the stored name in place.
    const char *name = path();
    int fd = -1;
    if (name != nullptr) {
        // Tested before the "/dev/" prefix: a name with both counts as HOST:PORT. "localhost:4000"
        // splits into "localhost" and "4000".
        const char *colon = std::strchr(name, ':');
        if (colon != nullptr) {
            if (std::strlen(name) > maxNameLength) {
                if (!quiet())
                    diagnosticf(stderr, "SIoClient: an address name has at most %u characters, not %zu\n",
                                 maxNameLength, std::strlen(name));
            } else {
                const std::string host(name, static_cast<size_t>(colon - name));
                fd = tcpConnect(host.c_str(), colon + 1, quiet(), [this] { return stopRequested(); });
            }
        } else if (std::strncmp(name, "/dev/", 5) == 0) {
            // Skips the descriptor check and adopt() below.
            return SIoUnix::reopen();
        } else {
            fd = localConnect(name, quiet(), "SIoClient");
        }
    }

    if (fd < 0) {
        if (!quiet())
            diagnosticf(stderr, "SIoClient: couldn't connect to '%s'\n", name ? name : "");
        setQuiet();
        return false;
    }
    setQuiet();
    return adopt(fd);
}

bool SIoClient::connectTo(const char *host, const char *port)
{
    char name[maxAddressLength + 1];
    const int length = std::snprintf(name, sizeof name, "%s:%s", host ? host : "", port ? port : "");
    // snprintf returns the untruncated length, so 256 characters are refused although the buffer
    // holds the first 255.
    if (length < 0 || static_cast<unsigned>(length) > maxAddressLength) {
        diagnosticf(stderr, "SIoClient: an address has at most %u characters, not %d\n", maxAddressLength,
                     length);
        return false;
    }
    return open(name, 3, 8, 2, 1);
}

bool SIoClient::attach(int fd)
{
    return adopt(fd);
}
