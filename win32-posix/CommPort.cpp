// Files and communications devices: CreateFileA, ReadFile, WriteFile,
// CloseHandle, the Comm* calls and overlapped completion over a file
// descriptor, termios and poll.
#include "windows.h"

#include "Win32Objects.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace win32posix {

// Settings a Windows serial driver keeps for its device and that a Linux
// terminal has no place for. The driver keeps them between opens (a program
// finds what the last one left), so they are remembered per device here for
// the life of the process.
struct DriverSettings {
    bool outxDsrFlow = false;      // output held while DSR is off
    bool dsrSensitivity = false;   // input ignored while DSR is off
    bool txContinueOnXoff = false;
    bool errorChar = false;        // bytes with a parity error replaced by errorCharValue
    bool null = false;             // received 0x00 bytes discarded
    bool abortOnError = false;
    char errorCharValue = 0;
    char eofChar = 0;
    char evtChar = 0;
};

std::mutex rememberedMutex;
std::map<dev_t, DriverSettings> remembered;

struct CommPort : ObjectHeader {
    static constexpr ObjectKind kKind = ObjectKind::CommPort;

    CommPort(int descriptor, bool pty, bool overlappedIo)
        : ObjectHeader(kKind), fd(descriptor), pseudoTerminal(pty), overlapped(overlappedIo)
    {
    }
    ~CommPort()
    {
        if (fd >= 0) {
            // A pseudo-terminal outlives its user: give the exclusive open back.
            if (exclusive)
                ::ioctl(fd, TIOCNXCL);
            ::close(fd); // also drops the flock
        }
    }

    int fd;
    // A pseudo-terminal cannot hold a character format: the driver keeps it
    // at 8 bits without parity. For one of those the data bits and parity
    // settings are kept here and reported back instead. It has no modem
    // lines either: CTS and DSR read as off, as on a three-wire cable.
    bool pseudoTerminal;
    bool overlapped;          // opened with FILE_FLAG_OVERLAPPED
    bool exclusive = false;   // TIOCEXCL taken
    bool hasDevice = false;
    dev_t device = 0;
    BYTE byteSize = 8;
    BYTE parity = NOPARITY;
    bool parityCheck = false; // fParity: reported back; Linux would turn bad bytes into 0x00
    DriverSettings driver;
    COMMTIMEOUTS timeouts{};

    // The device went away while open (the terminal hung up): the handle is
    // dead for good, as a Windows handle is once its device was removed.
    bool gone = false;

    // Whether the driver's low-latency flag is on, and why not when it is not.
    bool lowLatency = false;
    std::string lowLatencyWhy;

    // What the driver has received and let through, not yet read.
    std::string received;

    // The receive-event wait (WaitCommEvent) that is pending, if any.
    DWORD eventMask = 0;
    bool waitPending = false;
    LPOVERLAPPED waitOverlapped = nullptr;
    LPDWORD waitEvents = nullptr;
    HANDLE waitEvent = nullptr;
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
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBUSY:       // another open holds the terminal exclusively (TIOCEXCL)
    case EWOULDBLOCK: // another open holds the lock
        return ERROR_SHARING_VIOLATION;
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

// What Windows reports for every call on the handle of a device that was
// removed while it was open. (Drivers differ: usbser.sys and the FTDI, CP210x,
// CH340 and PL2303 drivers also give ERROR_ACCESS_DENIED, ERROR_BAD_COMMAND or
// ERROR_GEN_FAILURE; this layer picks the one that says it plainly.)
constexpr DWORD kGoneError = ERROR_DEVICE_NOT_CONNECTED;

// The errno values with which a terminal says that its device is gone: a
// hung-up terminal (a USB serial adapter unplugged, a pseudo-terminal whose
// other end closed) fails with EIO, a removed USB device with ENODEV or ENXIO.
bool goneErrno(int err)
{
    return err == EIO || err == ENODEV || err == ENXIO || err == EPIPE;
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

// DSR as the device shows it; a pseudo-terminal has no modem lines.
bool dsrOn(const CommPort &port)
{
    if (port.pseudoTerminal)
        return false;
    int lines = 0;
    return ::ioctl(port.fd, TIOCMGET, &lines) == 0 && (lines & TIOCM_DSR) != 0;
}

// Whether the driver holds output back: CTS output flow control on a line
// without CTS (the kernel does it on a real device), or DSR output flow
// control while DSR is off.
bool outputHeld(const CommPort &port)
{
    if (port.pseudoTerminal) {
        termios tio;
        if (::tcgetattr(port.fd, &tio) == 0 && (tio.c_cflag & CRTSCTS))
            return true;
    }
    return port.driver.outxDsrFlow && !dsrOn(port);
}

// Ends the pending receive-event wait: its mask output, its OVERLAPPED and
// its event, as the driver completes the request.
void completeWait(CommPort &port, DWORD events, DWORD status)
{
    if (!port.waitPending)
        return;
    if (port.waitEvents)
        *port.waitEvents = events;
    port.waitOverlapped->Internal = status;
    port.waitOverlapped->InternalHigh = 0;
    HANDLE event = port.waitEvent;
    port.waitPending = false;
    port.waitOverlapped = nullptr;
    port.waitEvents = nullptr;
    port.waitEvent = nullptr;
    if (auto *e = objectOf<win32posix::Event>(event)) {
        {
            std::lock_guard<std::mutex> lock(e->mutex);
            e->pendingPort = nullptr;
        }
        e->set();
    }
}

// The device went away: what it had received goes with it, a pending
// receive-event wait is cancelled (as the driver cancels its requests when
// the device is removed), and every later call fails.
DWORD markGone(CommPort &port)
{
    port.gone = true;
    port.received.clear();
    completeWait(port, 0, ERROR_OPERATION_ABORTED);
    return kGoneError;
}

// The driver's input queue, as a Windows serial driver has one of a fixed
// size: what does not fit stays in the terminal until the reader has taken
// some, so that a line that never stops sending cannot grow it without end.
constexpr size_t kInputQueue = 65536;

// Takes what the terminal has received into the driver's queue, up to its
// size, with the driver's input settings applied: nothing while DSR
// sensitivity ignores the line, no 0x00 bytes with null stripping. False,
// with a Win32 error code, once the line is gone.
bool pump(CommPort &port, DWORD *error)
{
    const bool ignore = port.driver.dsrSensitivity && !dsrOn(port);
    const size_t before = port.received.size();
    char buf[4096];
    for (;;) {
        const size_t room = kInputQueue > port.received.size() ? kInputQueue - port.received.size() : 0;
        if (room == 0 && !ignore) {
            if (port.received.size() > before && (port.eventMask & EV_RXCHAR))
                completeWait(port, EV_RXCHAR, ERROR_SUCCESS);
            return true;
        }
        ssize_t n = ::read(port.fd, buf, ignore ? sizeof buf : std::min(sizeof buf, room));
        if (n > 0) {
            if (ignore)
                continue;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != 0 || !port.driver.null)
                    port.received.push_back(buf[i]);
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // A character received: a pending wait for it ends.
            if (port.received.size() > before && (port.eventMask & EV_RXCHAR))
                completeWait(port, EV_RXCHAR, ERROR_SUCCESS);
            return true;
        }
        // A terminal reads 0 bytes when it was hung up (the device went
        // away, and what it had sent with it), but also, with nothing
        // waiting, in non-canonical mode without a minimum count: only the
        // hang-up itself tells the two apart.
        if (n == 0) {
            pollfd pfd{port.fd, POLLIN, 0};
            if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                if (port.received.size() > before && (port.eventMask & EV_RXCHAR))
                    completeWait(port, EV_RXCHAR, ERROR_SUCCESS);
                return true;
            }
        }
        if (n == 0 || goneErrno(errno)) {
            *error = markGone(port);
        } else {
            *error = errorFromErrno(errno);
            port.received.clear();
        }
        return false;
    }
}

// Whether the terminal has been hung up (its device went away): the port is
// marked gone then. For the calls that otherwise would not touch the device.
bool hungUp(CommPort &port)
{
    if (port.gone)
        return true;
    pollfd pfd{port.fd, 0, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        markGone(port);
        return true;
    }
    return false;
}

// The events of the port's mask that hold now.
DWORD eventsNow(const CommPort &port)
{
    return (port.eventMask & EV_RXCHAR) && !port.received.empty() ? DWORD(EV_RXCHAR) : 0;
}

// Completes an overlapped read or write that has already run.
void completeAtOnce(LPOVERLAPPED overlapped, BOOL ok, DWORD count)
{
    if (overlapped == nullptr)
        return;
    overlapped->Internal = ok ? 0 : GetLastError();
    overlapped->InternalHigh = count;
    if (overlapped->hEvent != nullptr)
        SetEvent(overlapped->hEvent);
}

void closeEvent(win32posix::Event *e)
{
    HANDLE port;
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        port = e->pendingPort;
    }
    if (port != nullptr)
        win32posix::forgetPendingEvent(port);
    delete e;
}

} // namespace

namespace win32posix {

bool pollPendingReceive(HANDLE handle, std::chrono::microseconds wait, bool forever)
{
    CommPort *port = objectOf<CommPort>(handle);
    if (port == nullptr || !port->waitPending)
        return true;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        DWORD error = 0;
        if (!pump(*port, &error)) {
            completeWait(*port, 0, error); // already done when the device went away
            return true;
        }
        if (!port->waitPending)
            return true;
        if (DWORD events = eventsNow(*port)) {
            completeWait(*port, events, ERROR_SUCCESS);
            return true;
        }
        int timeout = -1;
        if (!forever) {
            auto now = Clock::now();
            if (now >= deadline)
                return false;
            timeout = pollTimeout(deadline - now);
        }
        pollfd pfd{port->fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeout) < 0 && errno != EINTR) {
            completeWait(*port, 0, errorFromErrno(errno));
            return true;
        }
        if ((pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(pfd.revents & POLLIN)) {
            markGone(*port);
            return true;
        }
    }
}

void forgetPendingEvent(HANDLE handle)
{
    if (CommPort *port = objectOf<CommPort>(handle))
        port->waitEvent = nullptr;
}

} // namespace win32posix

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE)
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
    // open file, so it also keeps out other processes, root included, that
    // use the same lock; TIOCEXCL keeps out every other open of a terminal
    // (a terminal program, ModemManager probing a new device), root excepted.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        SetLastError(errorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    bool device = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    bool pty = device && isPseudoTerminal(st.st_rdev);
    auto *port = new CommPort(fd, pty, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
    port->exclusive = ::isatty(fd) && ::ioctl(fd, TIOCEXCL) == 0;
    // Answers should not wait in the adapter: an FTDI chip holds received
    // bytes until its latency timer (16 ms by default) runs out or 62 have
    // gathered, unless the driver is in low-latency mode (ftdi_sio then sets
    // the timer to 1 ms). The flag stays with the device, as the driver's
    // Latency Timer setting does on Windows.
    if (!device || !::isatty(fd)) {
        port->lowLatencyWhy = "not a terminal";
    } else if (pty) {
        port->lowLatencyWhy = "a pseudo-terminal has no low-latency mode";
    } else {
        serial_struct serial{};
        if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
            port->lowLatencyWhy = std::string("the driver has no low-latency mode (") + std::strerror(errno) + ")";
        } else if (serial.flags & ASYNC_LOW_LATENCY) {
            port->lowLatency = true;
        } else {
            serial.flags |= ASYNC_LOW_LATENCY;
            if (::ioctl(fd, TIOCSSERIAL, &serial) == 0)
                port->lowLatency = true;
            else
                port->lowLatencyWhy =
                    std::string("the driver refused low-latency mode (") + std::strerror(errno) + ")";
        }
    }
    if (device) {
        port->hasDevice = true;
        port->device = st.st_rdev;
        std::lock_guard<std::mutex> lock(win32posix::rememberedMutex);
        auto it = win32posix::remembered.find(st.st_rdev);
        if (it != win32posix::remembered.end())
            port->driver = it->second;
    }
    SetLastError(ERROR_SUCCESS);
    return port;
}

BOOL CloseHandle(HANDLE object)
{
    if (auto *e = objectOf<win32posix::Event>(object)) {
        closeEvent(e);
        return TRUE;
    }
    CommPort *port = objectOf<CommPort>(object);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    completeWait(*port, 0, ERROR_OPERATION_ABORTED);
    delete port;
    return TRUE;
}

BOOL GetCommState(HANDLE file, LPDCB dcb)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (port->gone)
        return failWith(kGoneError);
    if (dcb == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    termios tio;
    if (::tcgetattr(port->fd, &tio) != 0)
        return failWith(goneErrno(errno) ? markGone(*port) : errorFromErrno(errno));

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
    } else if (!(tio.c_cflag & PARENB)) {
        dcb->Parity = NOPARITY;
    } else if (tio.c_cflag & CMSPAR) {
        dcb->Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb->Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    dcb->fParity = port->parityCheck;
    if (tio.c_cflag & CSTOPB)
        dcb->StopBits = dcb->ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    else
        dcb->StopBits = ONESTOPBIT;
    dcb->fBinary = 1;
    // Flow control as the terminal has it, whoever set it.
    bool hardwareFlow = (tio.c_cflag & CRTSCTS) != 0;
    dcb->fOutxCtsFlow = hardwareFlow;
    dcb->fRtsControl = hardwareFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    dcb->fOutX = (tio.c_iflag & IXON) != 0;
    dcb->fInX = (tio.c_iflag & IXOFF) != 0;
    dcb->XonChar = static_cast<char>(tio.c_cc[VSTART]);
    dcb->XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
    dcb->XonLim = 2048;
    dcb->XoffLim = 512;
    const win32posix::DriverSettings &driver = port->driver;
    dcb->fOutxDsrFlow = driver.outxDsrFlow;
    dcb->fDsrSensitivity = driver.dsrSensitivity;
    dcb->fTXContinueOnXoff = driver.txContinueOnXoff;
    dcb->fErrorChar = driver.errorChar;
    dcb->fNull = driver.null;
    dcb->fAbortOnError = driver.abortOnError;
    dcb->ErrorChar = driver.errorCharValue;
    dcb->EofChar = driver.eofChar;
    dcb->EvtChar = driver.evtChar;
    return TRUE;
}

// The transfer is always raw 8-bit binary (Windows has no other mode for a
// communications device): no echo, no line editing, no CR/LF translation,
// no stripping of the eighth bit, no parity marking, and a parity error
// passes the byte as received. Rate, character format and software/hardware
// flow control come from the DCB; DTR and RTS stay as the driver holds them
// (Linux has no receive-only RTS handshake: RTS_CONTROL_HANDSHAKE without
// CTS output flow control leaves RTS on). The DCB settings a terminal cannot
// hold are kept for the device and applied by this layer.
BOOL SetCommState(HANDLE file, LPDCB dcb)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (port->gone)
        return failWith(kGoneError);
    if (dcb == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    termios tio;
    if (::tcgetattr(port->fd, &tio) != 0)
        return failWith(goneErrno(errno) ? markGone(*port) : errorFromErrno(errno));

    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                          IXON | IXOFF | IXANY | IMAXBEL | IGNPAR | INPCK | IUCLC);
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
    if (!port->pseudoTerminal)
        tio.c_cflag |= parityBits;

    switch (dcb->StopBits) {
    case ONESTOPBIT: tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
    case ONE5STOPBITS:
    case TWOSTOPBITS: tio.c_cflag |= CSTOPB; break;
    default: return failWith(ERROR_INVALID_PARAMETER);
    }

    if (dcb->fOutxCtsFlow)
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
    }
    port->parityCheck = dcb->fParity;
    win32posix::DriverSettings &driver = port->driver;
    driver.outxDsrFlow = dcb->fOutxDsrFlow;
    driver.dsrSensitivity = dcb->fDsrSensitivity;
    driver.txContinueOnXoff = dcb->fTXContinueOnXoff;
    driver.errorChar = dcb->fErrorChar;
    driver.null = dcb->fNull;
    driver.abortOnError = dcb->fAbortOnError;
    driver.errorCharValue = dcb->ErrorChar;
    driver.eofChar = dcb->EofChar;
    driver.evtChar = dcb->EvtChar;
    if (port->hasDevice) {
        std::lock_guard<std::mutex> lock(win32posix::rememberedMutex);
        win32posix::remembered[port->device] = driver;
    }
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (hungUp(*port))
        return failWith(kGoneError);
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
    if (hungUp(*port))
        return failWith(kGoneError);
    if (timeouts == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    port->timeouts = *timeouts;
    return TRUE;
}

// Reports the bytes waiting in each direction. Fails once the line is hung
// up (the device went away), like Windows does for a removed device, and
// from then on.
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (port->gone)
        return failWith(kGoneError);
    pollfd pfd{port->fd, 0, 0};
    if (::poll(&pfd, 1, 0) < 0 && errno != EINTR)
        return failWith(errorFromErrno(errno));
    if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))
        return failWith(markGone(*port));
    DWORD error = 0;
    if (!pump(*port, &error))
        return failWith(error);
    int out = 0;
    if (::ioctl(port->fd, TIOCOUTQ, &out) != 0)
        out = 0;
    if (errors)
        *errors = 0;
    if (stat) {
        std::memset(stat, 0, sizeof *stat);
        stat->cbInQue = static_cast<DWORD>(port->received.size());
        stat->cbOutQue = static_cast<DWORD>(std::max(out, 0));
    }
    return TRUE;
}

BOOL SetCommMask(HANDLE file, DWORD eventMask)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (hungUp(*port))
        return failWith(kGoneError);
    // A pending wait ends at once, reporting no event.
    completeWait(*port, 0, ERROR_SUCCESS);
    port->eventMask = eventMask;
    return TRUE;
}

BOOL GetCommMask(HANDLE file, LPDWORD eventMask)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (hungUp(*port))
        return failWith(kGoneError);
    if (eventMask == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    *eventMask = port->eventMask;
    return TRUE;
}

// Reports EV_RXCHAR while received bytes wait to be read (the only event
// this layer knows). Overlapped: completes at once when that holds, else
// stays pending (ERROR_IO_PENDING) until input arrives, SetCommMask, CancelIo
// or CloseHandle ends it; waiting for its event waits for the input. Only one
// wait may be pending at a time.
BOOL WaitCommEvent(HANDLE file, LPDWORD eventMask, LPOVERLAPPED overlapped)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (port->gone)
        return failWith(kGoneError);
    if (eventMask == nullptr || port->waitPending || port->eventMask == 0 ||
        (port->overlapped && (overlapped == nullptr || overlapped->hEvent == nullptr)))
        return failWith(ERROR_INVALID_PARAMETER);
    if (!port->overlapped)
        overlapped = nullptr;

    DWORD error = 0;
    if (!pump(*port, &error))
        return failWith(error);
    if (DWORD events = eventsNow(*port)) {
        *eventMask = events;
        completeAtOnce(overlapped, TRUE, 0);
        return TRUE;
    }

    OVERLAPPED local{};
    port->waitPending = true;
    port->waitEvents = eventMask;
    port->waitOverlapped = overlapped ? overlapped : &local;
    port->waitOverlapped->Internal = STATUS_PENDING;
    port->waitEvent = overlapped ? overlapped->hEvent : nullptr;
    if (overlapped) {
        auto *e = objectOf<win32posix::Event>(overlapped->hEvent);
        if (e == nullptr) {
            port->waitPending = false;
            return failWith(ERROR_INVALID_HANDLE);
        }
        std::lock_guard<std::mutex> lock(e->mutex);
        e->signaled = false;
        e->pendingPort = port;
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // Synchronous: until something happens.
    win32posix::pollPendingReceive(port, std::chrono::microseconds(0), true);
    if (local.Internal != ERROR_SUCCESS)
        return failWith(static_cast<DWORD>(local.Internal));
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (overlapped == nullptr || bytesTransferred == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    if (overlapped->Internal == STATUS_PENDING) {
        if (!port->waitPending || port->waitOverlapped != overlapped)
            return failWith(ERROR_INVALID_PARAMETER);
        if (!wait)
            return failWith(ERROR_IO_INCOMPLETE);
        win32posix::pollPendingReceive(port, std::chrono::microseconds(0), true);
    }
    *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (overlapped->Internal != ERROR_SUCCESS)
        return failWith(static_cast<DWORD>(overlapped->Internal));
    return TRUE;
}

BOOL CancelIo(HANDLE file)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    completeWait(*port, 0, ERROR_OPERATION_ABORTED);
    return TRUE;
}

namespace {

// Read time-outs as Windows defines them:
//  - total time-out = ReadTotalTimeoutMultiplier * bytes + ReadTotalTimeoutConstant
//    (not used when both are 0);
//  - interval time-out: at most ReadIntervalTimeout between two bytes, counted
//    once the first byte has arrived (not used when 0);
//  - interval MAXDWORD with both totals 0: return at once with what is waiting;
//  - interval and multiplier MAXDWORD, constant between them: return at once
//    with what is waiting, else with the first bytes to arrive within the constant;
//  - all 0: wait until every byte has arrived.
BOOL readPort(CommPort *port, uint8_t *out, DWORD bytesToRead, DWORD *bytesRead)
{
    const COMMTIMEOUTS &t = port->timeouts;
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

    // What the terminal already holds counts as waiting.
    DWORD lineError = 0;
    bool lineGone = !pump(*port, &lineError);

    while (got < bytesToRead) {
        if (!port->received.empty()) {
            size_t n = std::min<size_t>(port->received.size(), bytesToRead - got);
            std::memcpy(out + got, port->received.data(), n);
            port->received.erase(0, n);
            got += static_cast<DWORD>(n);
            lastByte = Clock::now();
            if (returnOnFirst)
                break;
            continue;
        }
        if (lineGone) {
            *bytesRead = got;
            return failWith(lineError);
        }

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
            *bytesRead = got;
            return failWith(errorFromErrno(errno));
        }
        if (ready == 0) {
            if (returnWhatIsThere || timeUp)
                break;
            continue; // the time-outs are checked at the top
        }
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
            lineGone = !pump(*port, &lineError);
        if (!lineGone && !(pfd.revents & POLLIN) && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            lineGone = true;
            lineError = markGone(*port);
        }
    }
    *bytesRead = got;
    return TRUE;
}

// Write time-out: WriteTotalTimeoutMultiplier * bytes + WriteTotalTimeoutConstant,
// none when both are 0. A write that times out succeeds with a short count.
BOOL writePort(CommPort *port, const uint8_t *in, DWORD bytesToWrite, DWORD *bytesWritten)
{
    const COMMTIMEOUTS &t = port->timeouts;
    bool useTotal = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
    unsigned long long total =
        static_cast<unsigned long long>(t.WriteTotalTimeoutMultiplier) * bytesToWrite +
        t.WriteTotalTimeoutConstant;
    auto deadline = Clock::now() + std::chrono::milliseconds(total);

    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t n = 0;
        if (!outputHeld(*port)) {
            n = ::write(port->fd, in + done, bytesToWrite - done);
            if (n > 0) {
                done += static_cast<DWORD>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                *bytesWritten = done;
                return failWith(goneErrno(errno) ? markGone(*port) : errorFromErrno(errno));
            }
        }
        int timeout = -1;
        if (useTotal) {
            auto now = Clock::now();
            if (now >= deadline)
                break;
            timeout = pollTimeout(deadline - now);
        }
        if (outputHeld(*port)) {
            // Flow control holds the output: look again now and then.
            ::poll(nullptr, 0, timeout < 0 ? 10 : std::min(timeout, 10));
            continue;
        }
        pollfd pfd{port->fd, POLLOUT, 0};
        int ready = ::poll(&pfd, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            *bytesWritten = done;
            return failWith(errorFromErrno(errno));
        }
        if (ready > 0 && !(pfd.revents & POLLOUT) && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            *bytesWritten = done;
            return failWith(markGone(*port));
        }
    }
    *bytesWritten = done;
    return TRUE;
}

} // namespace

// On a port opened with FILE_FLAG_OVERLAPPED the OVERLAPPED is required; the
// read or write runs to its end before the call returns and completes it.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    if (bytesRead)
        *bytesRead = 0;
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if ((buffer == nullptr && bytesToRead > 0) || (port->overlapped && overlapped == nullptr))
        return failWith(ERROR_INVALID_PARAMETER);
    if (port->gone)
        return failWith(kGoneError);
    DWORD got = 0;
    BOOL ok = bytesToRead == 0 ? TRUE : readPort(port, static_cast<uint8_t *>(buffer), bytesToRead, &got);
    if (bytesRead)
        *bytesRead = got;
    completeAtOnce(overlapped, ok, got);
    return ok;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped)
{
    if (bytesWritten)
        *bytesWritten = 0;
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if ((buffer == nullptr && bytesToWrite > 0) || (port->overlapped && overlapped == nullptr))
        return failWith(ERROR_INVALID_PARAMETER);
    if (port->gone)
        return failWith(kGoneError);
    DWORD done = 0;
    BOOL ok = writePort(port, static_cast<const uint8_t *>(buffer), bytesToWrite, &done);
    if (bytesWritten)
        *bytesWritten = done;
    completeAtOnce(overlapped, ok, done);
    return ok;
}

BOOL KorvoGetLowLatency(HANDLE file, LPSTR why, DWORD whySize)
{
    CommPort *port = objectOf<CommPort>(file);
    if (port == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (why != nullptr && whySize > 0)
        std::snprintf(why, whySize, "%s", port->lowLatencyWhy.c_str());
    SetLastError(ERROR_SUCCESS);
    return port->lowLatency ? TRUE : FALSE;
}
