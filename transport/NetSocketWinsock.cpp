// The Winsock backend: WSAStartup once for the process (undone at its end),
// SOCKETs closed with closesocket and made not inheritable, non-blocking
// calls through ioctlsocket and waits through select(), the causes
// WSAGetLastError() gives in the words the POSIX backend uses.
#include "NetSocket.h"
#include "NetSocketBackend.h"

#include <climits>
#include <string>

#include <windows.h>

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
// For SDK headers that do not define the flag; a system that does not know it answers WSAEINVAL,
// which open() handles.
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace {

// Winsock for the life of the process: WSAStartup in the constructor,
// WSACleanup in the destructor, made on first use by any thread.
class WinsockSession {
public:
    WinsockSession()
    {
        WSADATA data;
        // WSAStartup returns its error code itself; WSAGetLastError() cannot be asked before
        // Winsock has started. netErrorText() makes no socket call, so it works here already.
        const int result = WSAStartup(MAKEWORD(2, 2), &data);
        if (result != 0)
            cause_ = "WSAStartup failed: " + netErrorText(result);
        else
            started_ = true;
    }
    ~WinsockSession()
    {
        if (started_)
            WSACleanup();
    }
    WinsockSession(const WinsockSession &) = delete;
    WinsockSession &operator=(const WinsockSession &) = delete;

    bool started() const { return started_; }
    const std::string &cause() const { return cause_; }

private:
    bool started_ = false;
    std::string cause_;
};

const WinsockSession &session()
{
    // A local static is constructed once even when several threads come here together, and
    // destroyed at the end of the process. A failed start is therefore kept and not tried again.
    static const WinsockSession winsock;
    return winsock;
}

SOCKET native(const NetSocket &socket)
{
    return static_cast<SOCKET>(socket.handle());
}

void noInherit(SOCKET s)
{
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// Winsock takes lengths as int. A larger buffer is cut to INT_MAX, and the caller sees this as an
// ordinary short count.
int clampLength(size_t length)
{
    return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// select() on one socket: readable (or writable), or in error. 1 ready, 0
// after the time-out, -1 when select fails. *failedOut, when given, tells
// whether it was the error set.
int selectOne(SOCKET s, bool forWriting, int timeoutMs, bool *inError)
{
    fd_set ready;
    fd_set errors;
    FD_ZERO(&ready);
    FD_ZERO(&errors);
    FD_SET(s, &ready);
    FD_SET(s, &errors);
    const int ms = timeoutMs > 0 ? timeoutMs : 0;
    timeval timeout;
    // Splits the time into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
    // negative time-out was made 0 above, which only looks.
    timeout.tv_sec = ms / 1000;
    timeout.tv_usec = (ms % 1000) * 1000;
    // Winsock ignores the first argument. The one set goes in as readable or as writable, while
    // the error set is always watched, so a socket in error ends the wait too.
    const int result = select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &errors, &timeout);
    if (result == SOCKET_ERROR)
        return -1;
    // select() leaves in the sets only the sockets the condition holds for. When select() itself
    // fails, *inError keeps the value the caller gave it.
    if (inError)
        *inError = FD_ISSET(s, &errors) != 0;
    return result > 0 ? 1 : 0;
}

} // namespace

void NetSocket::close()
{
    if (handle_ != invalidHandle)
        closesocket(static_cast<SOCKET>(handle_));
    handle_ = invalidHandle;
}

long NetSocket::send(const void *data, size_t length)
{
    const int n = ::send(static_cast<SOCKET>(handle_), static_cast<const char *>(data), clampLength(length), 0);
    if (n > 0)
        return n;
    if (n == 0)
        return wouldBlock;
    // The code has to be read before any other Winsock call of this thread can replace it.
    return WSAGetLastError() == WSAEWOULDBLOCK ? wouldBlock : failed;
}

long NetSocket::receive(void *data, size_t length)
{
    const int n = ::recv(static_cast<SOCKET>(handle_), static_cast<char *>(data), clampLength(length), 0);
    if (n >= 0)
        return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? wouldBlock : failed;
}

int NetSocket::wait(bool forWriting, int timeoutMs) const
{
    if (handle_ == invalidHandle)
        return -1;
    return selectOne(static_cast<SOCKET>(handle_), forWriting, timeoutMs, nullptr);
}

int NetSocket::lastError()
{
    return WSAGetLastError();
}

std::string netErrorText(int code)
{
    // The causes a user meets, in the words the POSIX side gives for them.
    switch (code) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAENETDOWN: return "Network is down";
    case WSAENETRESET: return "Network dropped connection on reset";
    case WSAEHOSTDOWN: return "Host is down";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEACCES: return "Permission denied";
    case WSAEAFNOSUPPORT: return "Address family not supported by protocol";
    case WSAEMFILE: return "Too many open files";
    case WSAENOBUFS: return "No buffer space available";
    case WSAHOST_NOT_FOUND: return "Name or service not known";
    case WSATRY_AGAIN: return "Temporary failure in name resolution";
    case WSANO_RECOVERY: return "Non-recoverable failure in name resolution";
    case WSANO_DATA: return "No address associated with hostname";
    default: break;
    }
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // this pointer, hence the cast of &text below and the LocalFree. FORMAT_MESSAGE_IGNORE_INSERTS
    // leaves placeholders in the text alone, as there are no arguments to fill them.
    char *text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char *>(&text), 0,
                                        nullptr);
    std::string words = length > 0 && text != nullptr ? std::string(text, length) : std::string();
    if (text != nullptr)
        LocalFree(text);
    // System messages end in a full stop and a line break, which would stand in the way of the
    // code added below: "Some text.\r\n" for 10022 becomes "Some text (Winsock error 10022)".
    while (!words.empty() && (words.back() == '\r' || words.back() == '\n' || words.back() == ' ' ||
                              words.back() == '.'))
        words.pop_back();
    if (words.empty())
        words = "Winsock error";
    return words + " (Winsock error " + std::to_string(code) + ")";
}

namespace netBackend {

bool start(std::string *cause)
{
    if (session().started())
        return true;
    if (cause)
        *cause = session().cause();
    return false;
}

NetSocket open(int family, int type, int protocol)
{
    if (!session().started()) {
        // Sets the code by hand, so that lastError() explains this invalid socket like one the
        // system refused.
        WSASetLastError(WSANOTINITIALISED);
        return NetSocket();
    }
    SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // Only WSAEINVAL leads to a second try; after any other error the first result stands and its
    // code stays for lastError().
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Windows 7 without its update for the flag: unset inheritance by hand.
        s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET)
            noInherit(s);
    }
    return s == INVALID_SOCKET ? NetSocket() : NetSocket(static_cast<NetSocket::Handle>(s));
}

bool setNonBlocking(const NetSocket &socket, bool on)
{
    u_long mode = on ? 1 : 0;
    return ioctlsocket(native(socket), FIONBIO, &mode) == 0;
}

void setNoDelay(const NetSocket &socket)
{
    const BOOL on = TRUE;
    setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

int startConnect(const NetSocket &socket, const sockaddr *address, size_t length)
{
    if (::connect(native(socket), address, static_cast<int>(length)) == 0)
        return 0;
    // Winsock reports a non-blocking connection under way as WSAEWOULDBLOCK, where POSIX has
    // EINPROGRESS.
    return WSAGetLastError() == WSAEWOULDBLOCK ? 1 : -1;
}

int finishConnect(const NetSocket &socket, int timeoutMs, int *error)
{
    // A connection that failed shows in the error set, not as writable.
    bool inError = false;
    const int ready = selectOne(native(socket), true, timeoutMs, &inError);
    if (ready == 0)
        return 0;
    *error = 0;
    int size = sizeof *error;
    // ready is tested first, so after a failed select() no getsockopt() runs and WSAGetLastError()
    // still gives the code of select().
    if (ready < 0 ||
        getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(error), &size) != 0) {
        *error = WSAGetLastError();
        return -1;
    }
    // The error set says the attempt failed though SO_ERROR gave no code. Without a code put in
    // here, the failure would be returned as a connection made.
    if (*error == 0 && inError)
        *error = WSAECONNREFUSED;
    return *error == 0 ? 1 : -1;
}

NetSocket acceptOne(const NetSocket &listener)
{
    const SOCKET s = ::accept(native(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET)
        return NetSocket();
    // accept() has no flag against inheritance, so it is taken away from the new socket
    // afterwards.
    noInherit(s);
    return NetSocket(static_cast<NetSocket::Handle>(s));
}

std::string resolveErrorText(int code)
{
    // These codes get the words that fit a name lookup; WSAEINVAL, for one, is here about the
    // lookup's flags. The others, such as WSAHOST_NOT_FOUND, have their words in netErrorText().
    switch (code) {
    case WSATYPE_NOT_FOUND: return "Servname not supported for ai_socktype";
    case WSA_NOT_ENOUGH_MEMORY: return "Memory allocation failure";
    case WSAEINVAL: return "Invalid value for ai_flags";
    default: return netErrorText(code);
    }
}

} // namespace netBackend
