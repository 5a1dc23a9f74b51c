#include "SIoTcp.h"

#include "Logging.h"
#include "NetSocket.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

struct SIoTcp::State {
    NetSocket socket;
    std::string name;
    std::string failure;
};

SIoTcp::SIoTcp() : d(new State) {}

SIoTcp::~SIoTcp() = default;

void SIoTcp::close()
{
    d->socket.close();
    d->name.clear();
}

bool SIoTcp::open(const char *name, int, int, int, int)
{
    close();
    d->failure.clear();
    const char *colon = name != nullptr ? std::strrchr(name, ':') : nullptr;
    std::string why;
    if (colon == nullptr) {
        why = "not a network port name (HOST:PORT)";
    } else if (std::strlen(name) > maxNameLength) {
        why = "a network port name has at most " + std::to_string(maxNameLength) + " characters";
    } else {
        const std::string host(name, static_cast<size_t>(colon - name));
        d->socket = netConnect(host.c_str(), colon + 1, false, [this] { return stopRequested(); }, &why);
    }
    if (d->socket.valid()) {
        d->name = name;
        return true;
    }
    if (stopRequested())
        return false;
    d->failure = d->socket.valid() || colon == nullptr || std::strlen(name) > maxNameLength
                     ? why
                     : "no connection to the device server (" + why + ")";
    diagnosticf(stderr, "couldn't connect to '%s': %s\n", name ? name : "", d->failure.c_str());
    return false;
}

const char *SIoTcp::openFailureReason() const
{
    return d->failure.empty() ? nullptr : d->failure.c_str();
}

int SIoTcp::read(void *buf, unsigned len)
{
    if (len > INT_MAX)
        len = INT_MAX;
    auto *bytes = static_cast<char *>(buf);
    unsigned got = 0;
    while (got < len && d->socket.valid()) {
        const long n = d->socket.receive(bytes + got, len - got);
        if (n > 0) {
            got += static_cast<unsigned>(n);
            continue;
        }
        // Nothing yet: the rest may be on its way.
        if (n == NetSocket::wouldBlock && d->socket.wait(false, readGapMs) == 1)
            continue;
        break;
    }
    return static_cast<int>(got);
}

int SIoTcp::write(const void *buf, unsigned len)
{
    if (len == 0)
        return 0;
    if (len > INT_MAX)
        len = INT_MAX;
    const auto *bytes = static_cast<const char *>(buf);
    unsigned sent = 0;
    while (sent < len && d->socket.valid()) {
        const long n = d->socket.send(bytes + sent, len - sent);
        if (n > 0) {
            sent += static_cast<unsigned>(n);
            continue;
        }
        if (n == NetSocket::wouldBlock && d->socket.wait(true, writeStallMs) == 1)
            continue;
        break;
    }
    return sent > 0 ? static_cast<int>(sent) : -1;
}

const char *SIoTcp::name()
{
    return d->socket.valid() ? d->name.c_str() : nullptr;
}

int SIoTcp::waitReadable(int ms)
{
    if (!d->socket.valid())
        return -1;
    return d->socket.wait(false, ms > 0 ? ms : 0);
}
