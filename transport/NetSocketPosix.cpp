// The POSIX socket backend: descriptors opened close-on-exec, sends that
// never raise SIGPIPE, waits through poll().
#include "NetSocket.h"
#include "NetSocketBackend.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

void NetSocket::close()
{
    if (handle_ != invalidHandle)
        ::close(handle_);
    // Marks the socket as gone, so that a second close() or the destructor does not close a
    // descriptor number the system has given out again since.
    handle_ = invalidHandle;
}

long NetSocket::send(const void *data, size_t length)
{
    for (;;) {
        const ssize_t n = ::send(handle_, data, length, MSG_NOSIGNAL);
        // A count of 0, as for a length of 0, becomes wouldBlock, because a count from send() has
        // to be more than 0.
        if (n >= 0)
            return n > 0 ? static_cast<long>(n) : wouldBlock;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? wouldBlock : failed;
    }
}

long NetSocket::receive(void *data, size_t length)
{
    for (;;) {
        const ssize_t n = ::recv(handle_, data, length, 0);
        // Here 0 goes through as it is, since it means that the peer has closed; a call with
        // length 0 would look the same.
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? wouldBlock : failed;
    }
}

int NetSocket::wait(bool forWriting, int timeoutMs) const
{
    if (handle_ < 0)
        return -1;
    using Clock = std::chrono::steady_clock;
    // The end is fixed once, so a signal does not lengthen the wait: 500 ms interrupted after 200
    // ms polls again for about 300.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd entry{handle_, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    for (;;) {
        int left = 0;
        if (timeoutMs > 0) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = ms > 0 ? static_cast<int>(ms) : 0;
        }
        const int result = ::poll(&entry, 1, left);
        if (result >= 0)
            return result > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

int NetSocket::lastError()
{
    return errno;
}

std::string netErrorText(int code)
{
    return std::strerror(code);
}

namespace netBackend {

bool start(std::string *)
{
    return true;
}

NetSocket open(int family, int type, int protocol)
{
    return NetSocket(::socket(family, type | SOCK_CLOEXEC, protocol));
}

bool setNonBlocking(const NetSocket &socket, bool on)
{
    const int flags = fcntl(socket.handle(), F_GETFL);
    return flags >= 0 && fcntl(socket.handle(), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

void setNoDelay(const NetSocket &socket)
{
    int on = 1;
    setsockopt(socket.handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int startConnect(const NetSocket &socket, const sockaddr *address, size_t length)
{
    if (::connect(socket.handle(), address, static_cast<socklen_t>(length)) == 0)
        return 0;
    // After EINTR the connection goes on being made in the background, so it counts as under way
    // and finishConnect() learns how it ended.
    return errno == EINPROGRESS || errno == EINTR ? 1 : -1;
}

int finishConnect(const NetSocket &socket, int timeoutMs, int *error)
{
    const int ready = socket.wait(true, timeoutMs);
    if (ready == 0)
        return 0;
    *error = 0;
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    socklen_t size = sizeof *error;
    if (ready < 0 || getsockopt(socket.handle(), SOL_SOCKET, SO_ERROR, error, &size) != 0) {
        *error = errno;
        return -1;
    }
    return *error == 0 ? 1 : -1;
}

NetSocket acceptOne(const NetSocket &listener)
{
    int fd;
    do {
        // The flag sets close-on-exec together with the accept, leaving no moment in which a fork
        // in another thread could pass the descriptor on.
        fd = ::accept4(listener.handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return NetSocket(fd);
}

std::string resolveErrorText(int code)
{
    return gai_strerror(code);
}

} // namespace netBackend
