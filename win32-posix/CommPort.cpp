// Files and communications devices: CreateFileA, ReadFile, WriteFile,
// CloseHandle and the Comm* calls over a file descriptor, termios and poll.
#include "windows.h"

#include "Win32Objects.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace win32posix {

struct CommPort : ObjectHeader {
    static constexpr ObjectKind kKind = ObjectKind::CommPort;

    CommPort(int descriptor, bool pty) : ObjectHeader(kKind), fd(descriptor), pseudoTerminal(pty) {}
    ~CommPort()
    {
        if (fd >= 0)
            ::close(fd); // also drops the flock
    }

    int fd;
    // A pseudo-terminal cannot hold a character format: the driver keeps it
    // at 8 bits without parity. For one of those the data bits and parity
    // settings are kept here and reported back instead.
    bool pseudoTerminal;
    BYTE byteSize = 8;
    BYTE parity = NOPARITY;
    bool parityCheck = false;
    COMMTIMEOUTS timeouts{};
};

} // namespace win32posix

using win32posix::CommPort;
using win32posix::objectOf;

namespace {

using Clock = std::chrono::steady_clock;

DWORD errorFromErrno(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
    case EPIPE:
        return ERROR_DEVICE_REMOVED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

BOOL failWith(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// "\\.\NAME" names the device /dev/NAME, or NAME itself when that is already
// an absolute path. Anything else is taken as a path as it stands.
std::string devicePathOf(const char *fileName)
{
    static const char kDevicePrefix[] = "\\\\.\\";
    if (std::strncmp(fileName, kDevicePrefix, 4) == 0) {
        const char *name = fileName + 4;
        if (name[0] == '/')
            return name;
        return std::string("/dev/") + name;
    }
    return fileName;
}

// Whether the character device with this number is a pseudo-terminal, from
// the kernel's driver table; the Linux device numbers of the pty drivers when
// that table cannot be read.
bool isPseudoTerminal(dev_t device)
{
    unsigned maj = major(device), min = minor(device);
    if (FILE *drivers = std::fopen("/proc/tty/drivers", "re")) {
        char line[256];
        bool found = false, pty = false;
        while (std::fgets(line, sizeof line, drivers)) {
            char name[64], node[128], range[64], type[64];
            unsigned lineMajor;
            if (std::sscanf(line, "%63s %127s %u %63s %63s", name, node, &lineMajor, range, type) != 5)
                continue;
            unsigned first = 0, last = 0;
            int fields = std::sscanf(range, "%u-%u", &first, &last);
            if (fields == 1)
                last = first;
            else if (fields != 2)
                continue;
            if (lineMajor == maj && min >= first && min <= last) {
                found = true;
                pty = std::strncmp(type, "pty:", 4) == 0;
                break;
            }
        }
        std::fclose(drivers);
        if (found)
            return pty;
    }
    return (maj >= 128 && maj <= 143) || maj == 2 || maj == 3;
}

struct BaudEntry {
    DWORD rate;
    speed_t speed;
};

const BaudEntry kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool speedOfRate(DWORD rate, speed_t *speed)
{
    for (const auto &entry : kBaudRates) {
        if (entry.rate == rate) {
            *speed = entry.speed;
            return true;
        }
    }
    return false;
}

DWORD rateOfSpeed(speed_t speed)
{
    for (const auto &entry : kBaudRates) {
        if (entry.speed == speed)
            return entry.rate;
    }
    return 0;
}

// Milliseconds for poll(), rounded up so that a wait never ends early.
int pollTimeout(Clock::duration left)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (us <= 0)
        return 0;
    long long ms = (us + 999) / 1000;
    return static_cast<int>(std::min<long long>(ms, 0x7fffffff));
}

} // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD, HANDLE)
{
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int mode;
    if ((desiredAccess & GENERIC_READ) && (desiredAccess & GENERIC_WRITE))
        mode = O_RDWR;
    else if (desiredAccess & GENERIC_WRITE)
        mode = O_WRONLY;
    else
        mode = O_RDONLY;

    std::string path = devicePathOf(fileName);
    int fd = ::open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    // Communications devices are opened exclusively. The lock belongs to this
    // open file, so it also keeps out other processes, root included.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        SetLastError(errorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    bool pty = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && isPseudoTerminal(st.st_rdev);
    auto *port = new CommPort(fd, pty);
    SetLastError(ERROR_SUCCESS);
    return port;
}

BOOL CloseHandle(HANDLE object)
{
    CommPort *port = objectOf<CommPort>(object);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    delete port;
    return TRUE;
}

BOOL GetCommState(HANDLE file, LPDCB dcb)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (dcb == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    termios tio;
    if (::tcgetattr(port->fd, &tio) != 0)
        return failWith(errorFromErrno(errno));

    DWORD length = dcb->DCBlength;
    std::memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = length;
    dcb->BaudRate = rateOfSpeed(cfgetospeed(&tio));
    switch (tio.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
    }
    if (port->pseudoTerminal) {
        dcb->ByteSize = port->byteSize;
        dcb->Parity = port->parity;
        dcb->fParity = port->parityCheck;
    } else {
        if (!(tio.c_cflag & PARENB))
            dcb->Parity = NOPARITY;
        else if (tio.c_cflag & CMSPAR)
            dcb->Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
        else
            dcb->Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
        dcb->fParity = (tio.c_iflag & INPCK) != 0;
    }
    if (tio.c_cflag & CSTOPB)
        dcb->StopBits = dcb->ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    else
        dcb->StopBits = ONESTOPBIT;
    dcb->fBinary = 1;
    bool hardwareFlow = (tio.c_cflag & CRTSCTS) != 0;
    dcb->fOutxCtsFlow = hardwareFlow;
    dcb->fRtsControl = hardwareFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    // A terminal still in its interactive (canonical) mode has XON/XOFF on
    // as a line-editing default, not as flow control a program chose: report
    // it off then, as Windows reports a freshly opened port. Once in raw
    // mode, IXON and IXOFF are what they say.
    bool interactive = (tio.c_lflag & ICANON) != 0;
    dcb->fOutX = !interactive && (tio.c_iflag & IXON) != 0;
    dcb->fInX = !interactive && (tio.c_iflag & IXOFF) != 0;
    dcb->XonChar = static_cast<char>(tio.c_cc[VSTART]);
    dcb->XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
    dcb->XonLim = 2048;
    dcb->XoffLim = 512;
    return TRUE;
}

// The transfer is always raw 8-bit binary (Windows has no other mode for a
// communications device). Rate, character format and software/hardware flow
// control come from the DCB; DTR and RTS stay as the driver holds them.
BOOL SetCommState(HANDLE file, LPDCB dcb)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (dcb == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    termios tio;
    if (::tcgetattr(port->fd, &tio) != 0)
        return failWith(errorFromErrno(errno));

    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                          IXON | IXOFF | IXANY | IMAXBEL | IGNPAR | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;

    speed_t speed;
    if (!speedOfRate(dcb->BaudRate, &speed))
        return failWith(ERROR_INVALID_PARAMETER);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);

    tcflag_t size;
    switch (dcb->ByteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return failWith(ERROR_INVALID_PARAMETER);
    }
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | (port->pseudoTerminal ? CS8 : size);

    tcflag_t parityBits;
    switch (dcb->Parity) {
    case NOPARITY: parityBits = 0; break;
    case ODDPARITY: parityBits = PARENB | PARODD; break;
    case EVENPARITY: parityBits = PARENB; break;
    case MARKPARITY: parityBits = PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: parityBits = PARENB | CMSPAR; break;
    default: return failWith(ERROR_INVALID_PARAMETER);
    }
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    if (!port->pseudoTerminal) {
        tio.c_cflag |= parityBits;
        if (dcb->fParity && parityBits)
            tio.c_iflag |= INPCK;
    }

    switch (dcb->StopBits) {
    case ONESTOPBIT: tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
    case ONE5STOPBITS:
    case TWOSTOPBITS: tio.c_cflag |= CSTOPB; break;
    default: return failWith(ERROR_INVALID_PARAMETER);
    }

    if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (dcb->fOutX)
        tio.c_iflag |= IXON;
    if (dcb->fInX)
        tio.c_iflag |= IXOFF;
    if (dcb->XonChar)
        tio.c_cc[VSTART] = static_cast<cc_t>(dcb->XonChar);
    if (dcb->XoffChar)
        tio.c_cc[VSTOP] = static_cast<cc_t>(dcb->XoffChar);

    if (::tcsetattr(port->fd, TCSANOW, &tio) != 0)
        return failWith(errorFromErrno(errno));

    // tcsetattr succeeds when any part of the request was applied: check that
    // the driver took the whole character format.
    termios now;
    if (::tcgetattr(port->fd, &now) != 0)
        return failWith(errorFromErrno(errno));
    tcflag_t checked = CSTOPB;
    if (!port->pseudoTerminal)
        checked |= CSIZE | PARENB | PARODD | CMSPAR;
    if (cfgetospeed(&now) != speed || (now.c_cflag & checked) != (tio.c_cflag & checked))
        return failWith(ERROR_INVALID_PARAMETER);

    if (port->pseudoTerminal) {
        port->byteSize = dcb->ByteSize;
        port->parity = dcb->Parity;
        port->parityCheck = dcb->fParity;
    }
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (timeouts == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    *timeouts = port->timeouts;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (timeouts == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    port->timeouts = *timeouts;
    return TRUE;
}

// Reports the bytes waiting in each direction. Fails once the line is hung
// up (the device went away), like Windows does for a removed device.
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    pollfd pfd{port->fd, 0, 0};
    if (::poll(&pfd, 1, 0) < 0 && errno != EINTR)
        return failWith(errorFromErrno(errno));
    if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))
        return failWith(ERROR_DEVICE_REMOVED);
    int in = 0, out = 0;
    if (::ioctl(port->fd, FIONREAD, &in) != 0)
        return failWith(errorFromErrno(errno));
    if (::ioctl(port->fd, TIOCOUTQ, &out) != 0)
        out = 0;
    if (errors)
        *errors = 0;
    if (stat) {
        std::memset(stat, 0, sizeof *stat);
        stat->cbInQue = static_cast<DWORD>(std::max(in, 0));
        stat->cbOutQue = static_cast<DWORD>(std::max(out, 0));
    }
    return TRUE;
}

// Read time-outs as Windows defines them:
//  - total time-out = ReadTotalTimeoutMultiplier * bytes + ReadTotalTimeoutConstant
//    (not used when both are 0);
//  - interval time-out: at most ReadIntervalTimeout between two bytes, counted
//    once the first byte has arrived (not used when 0);
//  - interval MAXDWORD with both totals 0: return at once with what is waiting;
//  - interval and multiplier MAXDWORD, constant between them: return at once
//    with what is waiting, else with the first bytes to arrive within the constant;
//  - all 0: wait until every byte has arrived.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    if (bytesRead)
        *bytesRead = 0;
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (overlapped != nullptr || (buffer == nullptr && bytesToRead > 0))
        return failWith(ERROR_INVALID_PARAMETER);
    if (bytesToRead == 0)
        return TRUE;

    const COMMTIMEOUTS &t = port->timeouts;
    auto *out = static_cast<uint8_t *>(buffer);
    DWORD got = 0;
    auto start = Clock::now();

    bool returnWhatIsThere = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                             t.ReadTotalTimeoutConstant == 0;
    bool returnOnFirst = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                         t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;

    bool useTotal = !returnWhatIsThere &&
                    (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0);
    Clock::time_point deadline = start;
    if (returnOnFirst) {
        deadline += std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
    } else if (useTotal) {
        unsigned long long total =
            static_cast<unsigned long long>(t.ReadTotalTimeoutMultiplier) * bytesToRead +
            t.ReadTotalTimeoutConstant;
        deadline += std::chrono::milliseconds(total);
    }
    bool useInterval = !returnWhatIsThere && !returnOnFirst && t.ReadIntervalTimeout != 0 &&
                       t.ReadIntervalTimeout != MAXDWORD;
    Clock::time_point lastByte = start;

    while (got < bytesToRead) {
        int timeout = -1;
        // Once a time-out has passed, what is already waiting is still taken,
        // as the Windows driver would have taken it on arrival; a thread that
        // ran late (a busy machine) must not lose bytes that came in time.
        bool timeUp = false;
        auto now = Clock::now();
        if (returnWhatIsThere) {
            timeout = 0;
        } else {
            if (useTotal || returnOnFirst) {
                if (now >= deadline)
                    timeUp = true;
                else
                    timeout = pollTimeout(deadline - now);
            }
            if (useInterval && got > 0) {
                auto intervalEnd = lastByte + std::chrono::milliseconds(t.ReadIntervalTimeout);
                if (now >= intervalEnd) {
                    timeUp = true;
                } else {
                    int left = pollTimeout(intervalEnd - now);
                    timeout = timeout < 0 ? left : std::min(timeout, left);
                }
            }
            if (timeUp)
                timeout = 0;
        }

        pollfd pfd{port->fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            if (bytesRead)
                *bytesRead = got;
            return failWith(errorFromErrno(errno));
        }
        if (ready == 0) {
            if (returnWhatIsThere || timeUp)
                break;
            continue; // the time-outs are checked at the top
        }
        if (pfd.revents & POLLIN) {
            ssize_t n = ::read(port->fd, out + got, bytesToRead - got);
            if (n > 0) {
                got += static_cast<DWORD>(n);
                lastByte = Clock::now();
                if (returnOnFirst || timeUp)
                    break;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (bytesRead)
                *bytesRead = got;
            return failWith(n == 0 ? ERROR_DEVICE_REMOVED : errorFromErrno(errno));
        }
        if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            if (bytesRead)
                *bytesRead = got;
            return failWith(ERROR_DEVICE_REMOVED);
        }
    }
    if (bytesRead)
        *bytesRead = got;
    return TRUE;
}

// Write time-out: WriteTotalTimeoutMultiplier * bytes + WriteTotalTimeoutConstant,
// none when both are 0. A write that times out succeeds with a short count.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped)
{
    if (bytesWritten)
        *bytesWritten = 0;
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (overlapped != nullptr || (buffer == nullptr && bytesToWrite > 0))
        return failWith(ERROR_INVALID_PARAMETER);

    const COMMTIMEOUTS &t = port->timeouts;
    bool useTotal = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
    unsigned long long total =
        static_cast<unsigned long long>(t.WriteTotalTimeoutMultiplier) * bytesToWrite +
        t.WriteTotalTimeoutConstant;
    auto deadline = Clock::now() + std::chrono::milliseconds(total);

    const auto *in = static_cast<const uint8_t *>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t n = ::write(port->fd, in + done, bytesToWrite - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            if (bytesWritten)
                *bytesWritten = done;
            return failWith(errorFromErrno(errno));
        }
        int timeout = -1;
        if (useTotal) {
            auto now = Clock::now();
            if (now >= deadline)
                break;
            timeout = pollTimeout(deadline - now);
        }
        pollfd pfd{port->fd, POLLOUT, 0};
        int ready = ::poll(&pfd, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            if (bytesWritten)
                *bytesWritten = done;
            return failWith(errorFromErrno(errno));
        }
        if (ready > 0 && !(pfd.revents & POLLOUT) && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            if (bytesWritten)
                *bytesWritten = done;
            return failWith(ERROR_DEVICE_REMOVED);
        }
    }
    if (bytesWritten)
        *bytesWritten = done;
    return TRUE;
}
