// The transport over a Windows COM port (on Linux, over the Win32 stand-in
// in win32-posix/, where "COM3" stands for a tty name such as ttyUSB0).
#pragma once

#include "SerialIo.h"

#include <memory>
#include <string>

class SIoWin : public SerialIo {
public:
    SIoWin();
    ~SIoWin() override;

    SIoWin(const SIoWin &) = delete;
    SIoWin &operator=(const SIoWin &) = delete;

    // Opens "\\.\<name>" exclusively with the given settings, a clean
    // binary line (no software or hardware flow control, no null stripping,
    // no error replacement, no abort on error, no DSR sensitivity; DTR and
    // RTS as the driver has them) and the read and write time-outs below.
    // While open, 1 ms timer resolution is in force (timeBeginPeriod).
    // On Linux it says on standard error when the driver has no low-latency
    // mode. Messages on standard error for each failure; a failed open leaves the
    // object as it was when new. Opening an SIoWin that is already open
    // closes the held port first.
    bool open(const char *name, int baudIndex, int dataBits, int parity, int stopBits) override;

    // Why the last open failed, when the system said something a user can
    // act on ("the port is in use by another program"); null otherwise.
    const char *openFailureReason() const;

    // Read: at most 3 ms per byte + 50 ms in all, and at most 50 ms between
    // two bytes once they arrive. Write: at most 3 ms per byte + 50 ms.
    int read(void *buf, unsigned len) override;
    int write(const void *buf, unsigned len) override;

    // The device path opened, "\\.\" included; null while not open.
    const char *name() override;

    // 1 as soon as a byte is waiting, 0 once ms milliseconds have passed on
    // a monotonic clock (at once for ms <= 0), -1 when the port reports an
    // error. Waits for the driver's receive event in between.
    int waitReadable(int ms) override;

    // A failing ReadFile, WriteFile, ClearCommError or receive-event wait
    // whose error says that the device was removed (ERROR_DEVICE_NOT_CONNECTED,
    // ERROR_DEVICE_REMOVED, ERROR_BAD_COMMAND, ERROR_ACCESS_DENIED,
    // ERROR_OPERATION_ABORTED, ERROR_GEN_FAILURE, ERROR_NOT_READY,
    // ERROR_HANDLE_EOF, ERROR_IO_DEVICE), and that a ClearCommError on the
    // handle confirms, marks the port gone: one line on standard error
    // ("COM3: the USB serial adapter was unplugged (ReadFile: ...)"), the
    // handle closed so that the port is free for the adapter when it comes
    // back, and from then on read and write return 0 and waitReadable -1 at
    // once. name() still names the port.
    bool deviceGone() const override;
    const char *goneReason() const override;

    // The latency timer, in ms, of the FTDI adapter (hardware id with
    // VID_0403) behind the port name (COM3, or a device path such as
    // /dev/ttyUSB0; capitals do not matter), from LatencyTimer in its device
    // key. False when the port is not an FTDI adapter's or has no such value.
    static bool ftdiLatencyTimer(const char *name, unsigned long *ms);

private:
    friend struct SIoWinInspector;
    void close();
    void release();
    // Whether the call that failed with error (GetLastError()) lost the
    // device; marks the port gone when it did.
    bool checkGone(const char *call, unsigned long error);
    void reportLatency(const char *name);
    void waitForInput(unsigned ms);

    struct State;
    std::unique_ptr<State> d;
};
