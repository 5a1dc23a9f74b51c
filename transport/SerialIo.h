// The byte-stream transport that the generator protocol and the bootloader
// client talk through, and the hex dump helper.
#pragma once

#include <cstdarg>
#include <cstdint>

// Port settings for open():
//   baudIndex  0 = 9600, 1 = 19200, 2 = 38400, 3 = 115200
//   dataBits   data bits per character
//   parity     0 = even, 1 = odd, 2 = none, anything else leaves it unchanged
//   stopBits   1 = one stop bit, anything else two
class SerialIo {
public:
    virtual ~SerialIo();

    // True on success. The base version does nothing and returns true.
    virtual bool open(const char *name, int baudIndex, int dataBits, int parity, int stopBits);

    // Formats the text, copies it to standard error and sends it with one
    // write(). Returns the text length (-1 when it cannot be formatted).
    virtual int print(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    virtual int vprint(const char *fmt, va_list args);

    // Byte counts; fewer than len when the input ends or stays silent.
    virtual int read(void *buf, unsigned len) = 0;
    virtual int write(const void *buf, unsigned len) = 0;

    // One-byte write(); nothing is copied to standard error.
    virtual int putByte(uint8_t c);

    // Discards input until waitReadable(ms) stops reporting any. Always true.
    virtual bool flushInput(int ms);

    // The name or device path of the open port, or null.
    virtual const char *name() = 0;

    // 1 when input is waiting, 0 after the time-out, -1 on a transport error.
    virtual int waitReadable(int ms) = 0;

    // Whether the device behind the port went away while it was open (a USB
    // serial adapter unplugged): every read, write and wait fails at once
    // from then on, and the port itself has been released. False in the
    // base version.
    virtual bool deviceGone() const;
    // What the system said when the device went away, in its own words
    // ("The device is not connected."), or null while it is there.
    virtual const char *goneReason() const;
};

// The words a run's failure gives to a transport whose device went away.
extern const char *const adapterUnplugged; // "the USB serial adapter was unplugged"

// Prints data to standard output in rows of width bytes: the address, the
// bytes in hex and the printable characters.
void hexDump(uint32_t address, const uint8_t *data, unsigned len, unsigned width);
