#include "SIoServer.h"
#include "Logging.h"

#include "SIoSet.h"
#include "SocketSteps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

SIoServer::~SIoServer()
{
    removeSocketFile();
}

bool SIoServer::open(const char *name, int, int, int, int)
{
    if (name == nullptr) {
        diagnosticf(stderr, "SIoServer: Couldn't listen on socket '%s'\n", "");
        return false;
    }
    if (path() != nullptr && std::strcmp(path(), name) != 0) {
        close();
        removeSocketFile();
        setPath(name);
    } else if (path() == nullptr) {
        setPath(name);
    }

    if (descriptor() == -1) {
        const char *address = path();
        const char *colon = std::strchr(address, ':');
        int fd = -1;
        if (colon != nullptr) {
            if (std::strlen(address) > maxNameLength) {
                diagnosticf(stderr, "SIoServer: an address name has at most %u characters, not %zu\n",
                             maxNameLength, std::strlen(address));
            } else {
                const std::string host(address, static_cast<size_t>(colon - address));
                addrinfo hints;
                std::memset(&hints, 0, sizeof hints);
                hints.ai_family = AF_INET;
                hints.ai_socktype = SOCK_STREAM;
                hints.ai_protocol = IPPROTO_TCP;
                fd = tcpListen(host.c_str(), colon + 1, hints);
            }
            diagnosticf(stdout, "SIoServer: listening on (dev %s) (fd %d)\n", address, fd);
        } else {
            fd = localListen(address, "SIoServer");
            struct stat info;
            if (fd >= 0 && lstat(address, &info) == 0) {
                socketFile_ = address;
                socketDevice_ = info.st_dev;
                socketInode_ = info.st_ino;
            }
            diagnosticf(stdout, "SIoServer: listening on (unix %s) (fd %d)\n", address, fd);
        }
        std::fflush(stdout);
        adopt(fd);
    }

    if (descriptor() >= 0)
        return true;
    diagnosticf(stderr, "SIoServer: Couldn't listen on socket '%s'\n", name);
    return false;
}

int SIoServer::read(void *, unsigned)
{
    return 0;
}

int SIoServer::write(const void *, unsigned)
{
    return 0;
}

int SIoServer::handleInput(SIoSet *set)
{
    int fd;
    do {
        fd = accept4(descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        diagnosticf(stderr, "SIoServer: couldn't accept connection on '%s'\n", path() ? path() : "");
        return 1;
    }
    SIoUnix *client = newClient();
    if (client == nullptr || set == nullptr || !client->adopt(fd)) {
        delete client;
        ::close(fd);
        return 1;
    }
    set->add(client, true);
    return 1;
}

SIoUnix *SIoServer::newClient()
{
    return new SIoUnix;
}

void SIoServer::removeSocketFile()
{
    struct stat info;
    if (!socketFile_.empty() && lstat(socketFile_.c_str(), &info) == 0 && info.st_dev == socketDevice_ &&
        info.st_ino == socketInode_)
        unlink(socketFile_.c_str());
    socketFile_.clear();
}
