#include "SIoWin.h"
#include "SIoWinState.h"

#include <windows.h>
#include <mmsystem.h>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

const DWORD kBaudRates[] = {9600, 19200, 38400, 115200};
const size_t kDevicePathSize = 100;

// What a failed CreateFileA means to the user, when it means something.
const char *openFailureText(DWORD error)
{
    switch (error) {
    case ERROR_SHARING_VIOLATION:
        return "the port is in use by another program";
    case ERROR_ACCESS_DENIED:
#ifdef _WIN32
        // What Windows says for a COM port that another program holds.
        return "the port is in use by another program";
#else
        return "permission denied: add your user to the dialout group "
               "(sudo adduser $USER dialout) and log in again";
#endif
    default:
        return nullptr;
    }
}

// Runs one overlapped read or write to its end; the count it moved.
template <typename Start>
BOOL runToEnd(HANDLE handle, HANDLE event, Start start, DWORD *count)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    *count = 0;
    if (!start(&overlapped) && GetLastError() != ERROR_IO_PENDING)
        return FALSE;
    return GetOverlappedResult(handle, &overlapped, count, TRUE);
}

} // namespace

SIoWin::SIoWin() : d(new State) {}

SIoWin::~SIoWin()
{
    close();
}

void SIoWin::close()
{
    if (d->handle != nullptr) {
        if (d->waitPending) {
            // The driver must be done with the OVERLAPPED before it goes.
            DWORD unused = 0;
            CancelIo(d->handle);
            GetOverlappedResult(d->handle, &d->waitOverlapped, &unused, TRUE);
            d->waitPending = false;
        }
        CloseHandle(d->handle);
    }
    d->handle = nullptr;
    for (HANDLE *event : {&d->ioEvent, &d->waitEvent}) {
        if (*event != nullptr)
            CloseHandle(*event);
        *event = nullptr;
    }
    if (d->timerPeriod)
        timeEndPeriod(1);
    d->timerPeriod = false;
    d->receiveEvents = false;
    d->devicePath.clear();
}

bool SIoWin::open(const char *name, int baudIndex, int dataBits, int parity, int stopBits)
{
    close();
    d->openFailure.clear();
    if (name == nullptr) {
        std::fprintf(stderr, "couldn't open %s\n", "(null)");
        return false;
    }

    char path[kDevicePathSize];
    int len = std::snprintf(path, sizeof path, "\\\\.\\%s", name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        // Longer than the device path can hold: refuse rather than open a
        // truncated name, which could be another port.
        std::fprintf(stderr, "couldn't open %s\n", name);
        return false;
    }
    d->devicePath = path;

    d->ioEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    d->waitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (d->ioEvent != nullptr && d->waitEvent != nullptr)
        d->handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    else
        d->handle = INVALID_HANDLE_VALUE;
    if (d->handle == INVALID_HANDLE_VALUE) {
        d->handle = nullptr;
        if (const char *why = openFailureText(GetLastError())) {
            d->openFailure = why;
            std::fprintf(stderr, "couldn't open %s: %s\n", name, why);
        } else {
            std::fprintf(stderr, "couldn't open %s\n", name);
        }
        close();
        return false;
    }

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(d->handle, &dcb)) {
        std::fprintf(stderr, "Error getting device state\n");
        close();
        return false;
    }

    if (baudIndex < 0 || baudIndex >= static_cast<int>(sizeof kBaudRates / sizeof kBaudRates[0]) ||
        dataBits < 0 || dataBits > 255) {
        std::fprintf(stderr, "Error setting device parameters\n");
        close();
        return false;
    }
    dcb.BaudRate = kBaudRates[baudIndex];
    dcb.ByteSize = static_cast<BYTE>(dataBits);
    switch (parity) {
    case 0: dcb.Parity = EVENPARITY; break;
    case 1: dcb.Parity = ODDPARITY; break;
    case 2: dcb.Parity = NOPARITY; break;
    default: break;
    }
    dcb.StopBits = stopBits == 1 ? ONESTOPBIT : TWOSTOPBITS;
    // Whatever the last program left on the port, every setting that changes
    // or holds back bytes is cleared: a terminal program's XON/XOFF would
    // swallow 0x11 and 0x13, CTS or DSR flow control on a three-wire cable
    // stalls every write, null stripping loses the 0x00 bytes. DTR and RTS
    // stay as the driver has them: they may be wired to the device's reset.
    dcb.fBinary = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fNull = 0;
    dcb.fErrorChar = 0;
    dcb.fAbortOnError = 0;
    if (!SetCommState(d->handle, &dcb)) {
        std::fprintf(stderr, "Error setting device parameters\n");
        close();
        return false;
    }

    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 50;
    timeouts.ReadTotalTimeoutMultiplier = 3;
    timeouts.ReadTotalTimeoutConstant = 50;
    timeouts.WriteTotalTimeoutMultiplier = 3;
    timeouts.WriteTotalTimeoutConstant = 50;
    if (!SetCommTimeouts(d->handle, &timeouts)) {
        std::fprintf(stderr, "Error setting timeouts\n");
        close();
        return false;
    }

    // Input is waited for on the driver's receive event; a driver without
    // it is polled every millisecond. Either way sleeps and waits need 1 ms
    // timer resolution, not Windows' default of 15.6 ms.
    d->receiveEvents = SetCommMask(d->handle, EV_RXCHAR) != FALSE;
    d->timerPeriod = timeBeginPeriod(1) == TIMERR_NOERROR;
    return true;
}

const char *SIoWin::openFailureReason() const
{
    return d->openFailure.empty() ? nullptr : d->openFailure.c_str();
}

int SIoWin::read(void *buf, unsigned len)
{
    auto *out = static_cast<uint8_t *>(buf);
    unsigned done = 0;
    while (done < len) {
        DWORD got = 0;
        BOOL ok = runToEnd(
            d->handle, d->ioEvent,
            [&](OVERLAPPED *o) { return ReadFile(d->handle, out + done, len - done, nullptr, o); }, &got);
        done += got;
        if (!ok || got == 0)
            break;
    }
    return static_cast<int>(done);
}

int SIoWin::write(const void *buf, unsigned len)
{
    const auto *in = static_cast<const uint8_t *>(buf);
    unsigned done = 0;
    while (done < len) {
        DWORD put = 0;
        BOOL ok = runToEnd(
            d->handle, d->ioEvent,
            [&](OVERLAPPED *o) { return WriteFile(d->handle, in + done, len - done, nullptr, o); }, &put);
        done += put;
        if (!ok || put == 0)
            break;
    }
    return static_cast<int>(done);
}

const char *SIoWin::name()
{
    return d->devicePath.empty() ? nullptr : d->devicePath.c_str();
}

int SIoWin::waitReadable(int ms)
{
    if (ms <= 0)
        return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Waits that end at once with nothing to read (a stale event, a driver
    // that ends every wait) are fine now and then; in a row they would make
    // a busy loop, so from the third one on each is followed by a 1 ms sleep.
    unsigned quickWakes = 0;
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(d->handle, &errors, &stat))
            return -1;
        if (stat.cbInQue != 0)
            return 1;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        const auto leftUs = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        const auto before = Clock::now();
        waitForInput(static_cast<unsigned>((leftUs + 999) / 1000));
        if (Clock::now() - before >= std::chrono::milliseconds(1))
            quickWakes = 0;
        else if (++quickWakes > 2)
            Sleep(1);
    }
}

// Waits at most ms for the driver to report a received character; returns
// early too when the wait ends for another reason (the caller looks again).
void SIoWin::waitForInput(unsigned ms)
{
    if (d->receiveEvents && !d->waitPending) {
        d->waitOverlapped = OVERLAPPED{};
        d->waitOverlapped.hEvent = d->waitEvent;
        d->waitEvents = 0;
        if (WaitCommEvent(d->handle, &d->waitEvents, &d->waitOverlapped))
            return; // an event already
        if (GetLastError() == ERROR_IO_PENDING)
            d->waitPending = true;
        else
            d->receiveEvents = false; // the driver does not wait: poll instead
    }
    if (d->waitPending) {
        const DWORD waited = WaitForSingleObject(d->waitEvent, ms);
        if (waited == WAIT_OBJECT_0) {
            // Done: a character, or the wait was ended (some drivers and Wine
            // end a wait now and then without an event). Either way the
            // caller looks at the queue and waits anew.
            DWORD unused = 0;
            GetOverlappedResult(d->handle, &d->waitOverlapped, &unused, FALSE);
            d->waitPending = false;
        } else if (waited != WAIT_TIMEOUT) {
            Sleep(1); // cannot wait for the event: do not spin
        }
        return;
    }
    Sleep(1);
}
