#include "SIoWin.h"
#include "SIoWinState.h"

#include <windows.h>

#include <cstdio>

namespace {

const DWORD kBaudRates[] = {9600, 19200, 38400, 115200};
const size_t kDevicePathSize = 100;

} // namespace

SIoWin::SIoWin() : d(new State) {}

SIoWin::~SIoWin()
{
    close();
}

void SIoWin::close()
{
    if (d->handle != nullptr)
        CloseHandle(d->handle);
    d->handle = nullptr;
    d->devicePath.clear();
}

bool SIoWin::open(const char *name, int baudIndex, int dataBits, int parity, int stopBits)
{
    close();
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

    d->handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (d->handle == INVALID_HANDLE_VALUE) {
        d->handle = nullptr;
        std::fprintf(stderr, "couldn't open %s\n", name);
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
    return true;
}

int SIoWin::read(void *buf, unsigned len)
{
    auto *out = static_cast<uint8_t *>(buf);
    unsigned done = 0;
    while (done < len) {
        DWORD got = 0;
        BOOL ok = ReadFile(d->handle, out + done, len - done, &got, nullptr);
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
        BOOL ok = WriteFile(d->handle, in + done, len - done, &put, nullptr);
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
    for (int poll = 0; poll < ms; ++poll) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(d->handle, &errors, &stat))
            return -1;
        if (stat.cbInQue != 0)
            return 1;
        Sleep(1);
    }
    return 0;
}
