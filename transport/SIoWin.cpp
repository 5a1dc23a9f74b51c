#include "SIoWin.h"
#include "Logging.h"
#include "SIoWinState.h"

#include <windows.h>
#include <mmsystem.h>
#include <setupapi.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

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

// The errors with which Windows drivers fail the calls on a handle whose
// device was removed: usbser.sys and the FTDI, CP210x, CH340 and PL2303
// drivers do not agree, and a driver that cancels its pending requests
// ends them with ERROR_OPERATION_ABORTED. Each of these is taken as "gone"
// only once a ClearCommError on the handle fails as well.
bool removalError(DWORD error)
{
    switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_HANDLE_EOF:
    case ERROR_IO_DEVICE:
        return true;
    default:
        return false;
    }
}

// The system's words for an error code, without the line end.
std::string systemWords(DWORD error)
{
    std::string words;
#ifdef _WIN32
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                   MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    words.assign(text, n);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
        words.pop_back();
#else
    // What Windows says for the codes the Linux layer gives.
    switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED: words = "The device is not connected."; break;
    case ERROR_OPERATION_ABORTED:
        words = "The I/O operation has been aborted because of either a thread exit or an application request.";
        break;
    default: break;
    }
#endif
    char code[40];
    std::snprintf(code, sizeof code, "system error %lu", static_cast<unsigned long>(error));
    return words.empty() ? std::string(code) : std::string(code) + ": " + words;
}

// GUID_DEVCLASS_PORTS, where Windows lists the COM ports of USB serial adapters.
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

bool sameText(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The port name a device key's PortName holds for a name given to open:
// "COM3" as it stands; a device path without its "\\.\" or "/dev/".
std::string bareName(const char *name)
{
    std::string bare = name;
    for (const char *prefix : {"\\\\.\\", "/dev/"}) {
        const size_t n = std::strlen(prefix);
        if (bare.compare(0, n, prefix) == 0)
            bare.erase(0, n);
    }
    return bare;
}

} // namespace

bool SIoWin::ftdiLatencyTimer(const char *name, unsigned long *ms)
{
    if (name == nullptr)
        return false;
    const std::string wanted = bareName(name);
    HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    bool found = false;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        char portName[256] = "";
        DWORD size = sizeof portName - 1;
        DWORD type = 0;
        const bool named = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<LPBYTE>(portName),
                                            &size) == ERROR_SUCCESS &&
                           type == REG_SZ && sameText(portName, wanted);
        if (named) {
            char ids[1024] = "";
            bool ftdi = false;
            if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr,
                                                  reinterpret_cast<PBYTE>(ids), sizeof ids - 2, nullptr)) {
                // A list of strings, each ended by a NUL, the list by another.
                for (const char *id = ids; *id != '\0' && !ftdi; id += std::strlen(id) + 1) {
                    std::string upper = id;
                    for (char &c : upper)
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    ftdi = upper.find("VID_0403") != std::string::npos;
                }
            }
            DWORD value = 0;
            size = sizeof value;
            if (ftdi && RegQueryValueExA(key, "LatencyTimer", nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                                         &size) == ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof value) {
                *ms = value;
                found = true;
            }
        }
        RegCloseKey(key);
        if (named)
            break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

namespace {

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
    release();
    d->devicePath.clear();
    d->gone = false;
    d->goneReason.clear();
}

// Gives the handle and everything that goes with it back; the name stays.
void SIoWin::release()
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
}

bool SIoWin::checkGone(const char *call, unsigned long error)
{
    if (d->gone)
        return true;
    if (d->handle == nullptr || !removalError(static_cast<DWORD>(error)))
        return false;
    // One error of a kind that also has other causes is not enough: the
    // device is gone when the driver cannot even report the port's state.
    if (std::strcmp(call, "ClearCommError") != 0) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (ClearCommError(d->handle, &errors, &stat))
            return false;
        const DWORD confirmed = GetLastError();
        if (!removalError(confirmed))
            return false;
        // A cancelled request says less than what the driver says now.
        if (error == ERROR_OPERATION_ABORTED)
            error = confirmed;
    }
    d->gone = true;
    d->goneReason = systemWords(static_cast<DWORD>(error));
    // The port as the user knows it, without the "\\.\" of the device path.
    const char *port = d->devicePath.c_str() + (d->devicePath.compare(0, 4, "\\\\.\\") == 0 ? 4 : 0);
    diagnosticf(stderr, "%s: %s (%s: %s); the port is released\n", port, adapterUnplugged, call,
                 d->goneReason.c_str());
    release();
    return true;
}

bool SIoWin::deviceGone() const
{
    return d->gone;
}

const char *SIoWin::goneReason() const
{
    return d->gone ? d->goneReason.c_str() : nullptr;
}

bool SIoWin::open(const char *name, int baudIndex, int dataBits, int parity, int stopBits)
{
    close();
    d->openFailure.clear();
    if (name == nullptr) {
        diagnosticf(stderr, "couldn't open %s\n", "(null)");
        return false;
    }

    char path[kDevicePathSize];
    int len = std::snprintf(path, sizeof path, "\\\\.\\%s", name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        // Longer than the device path can hold: refuse rather than open a
        // truncated name, which could be another port.
        diagnosticf(stderr, "couldn't open %s\n", name);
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
            diagnosticf(stderr, "couldn't open %s: %s\n", name, why);
        } else {
            diagnosticf(stderr, "couldn't open %s\n", name);
        }
        close();
        return false;
    }

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(d->handle, &dcb)) {
        diagnosticf(stderr, "Error getting device state\n");
        close();
        return false;
    }

    if (baudIndex < 0 || baudIndex >= static_cast<int>(sizeof kBaudRates / sizeof kBaudRates[0]) ||
        dataBits < 0 || dataBits > 255) {
        diagnosticf(stderr, "Error setting device parameters\n");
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
        diagnosticf(stderr, "Error setting device parameters\n");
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
        diagnosticf(stderr, "Error setting timeouts\n");
        close();
        return false;
    }

    // Input is waited for on the driver's receive event; a driver without
    // it is polled every millisecond. Either way sleeps and waits need 1 ms
    // timer resolution, not Windows' default of 15.6 ms.
    d->receiveEvents = SetCommMask(d->handle, EV_RXCHAR) != FALSE;
    d->timerPeriod = timeBeginPeriod(1) == TIMERR_NOERROR;
    reportLatency(name);
    return true;
}

// Says on standard error when the driver cannot hand the generator's answers
// on at once.
void SIoWin::reportLatency(const char *name)
{
#ifndef _WIN32
    // Linux: the open asked the driver for low-latency mode.
    char why[200] = "";
    if (!KorvoGetLowLatency(d->handle, why, sizeof why))
        diagnosticf(stderr, "%s: no low-latency mode: %s; answers may wait for the adapter's latency timer\n", name,
                     why);
#else
    (void)name;
#endif
}

const char *SIoWin::openFailureReason() const
{
    return d->openFailure.empty() ? nullptr : d->openFailure.c_str();
}

int SIoWin::read(void *buf, unsigned len)
{
    auto *out = static_cast<uint8_t *>(buf);
    unsigned done = 0;
    while (done < len && !d->gone) {
        DWORD got = 0;
        BOOL ok = runToEnd(
            d->handle, d->ioEvent,
            [&](OVERLAPPED *o) { return ReadFile(d->handle, out + done, len - done, nullptr, o); }, &got);
        done += got;
        if (!ok)
            checkGone("ReadFile", GetLastError());
        if (!ok || got == 0)
            break;
    }
    return static_cast<int>(done);
}

int SIoWin::write(const void *buf, unsigned len)
{
    const auto *in = static_cast<const uint8_t *>(buf);
    unsigned done = 0;
    while (done < len && !d->gone) {
        DWORD put = 0;
        BOOL ok = runToEnd(
            d->handle, d->ioEvent,
            [&](OVERLAPPED *o) { return WriteFile(d->handle, in + done, len - done, nullptr, o); }, &put);
        done += put;
        if (!ok)
            checkGone("WriteFile", GetLastError());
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
    if (d->gone)
        return -1;
    if (ms <= 0)
        return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Waits that end at once with nothing to read (a stale event, a driver
    // that ends every wait) are fine now and then; in a row they would make
    // a busy loop, so from the third one on each is followed by a 1 ms sleep.
    unsigned quickWakes = 0;
    for (;;) {
        if (d->gone)
            return -1;
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(d->handle, &errors, &stat)) {
            checkGone("ClearCommError", GetLastError());
            return -1;
        }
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
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING)
            d->waitPending = true;
        else if (!checkGone("WaitCommEvent", error))
            d->receiveEvents = false; // the driver does not wait: poll instead
        else
            return;
    }
    if (d->waitPending) {
        const DWORD waited = WaitForSingleObject(d->waitEvent, ms);
        if (waited == WAIT_OBJECT_0) {
            // Done: a character, or the wait was ended (some drivers and Wine
            // end a wait now and then without an event). Either way the
            // caller looks at the queue and waits anew.
            DWORD unused = 0;
            const BOOL ok = GetOverlappedResult(d->handle, &d->waitOverlapped, &unused, FALSE);
            d->waitPending = false;
            if (!ok)
                checkGone("WaitCommEvent", GetLastError());
        } else if (waited != WAIT_TIMEOUT) {
            Sleep(1); // cannot wait for the event: do not spin
        }
        return;
    }
    Sleep(1);
}
