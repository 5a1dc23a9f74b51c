// The byte-stream transport that the generator protocol and the bootloader
// client talk through, and the hex dump helper.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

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

    // Discards input until the line has been quiet for ms (waitReadable
    // reports nothing for that long). Bounded: it gives up once more than
    // flushByteCap bytes have come, or at the first byte after ms +
    // flushGraceMs; a stop request (setStopCheck) ends it too. True when the
    // line went quiet, or when its input ended or failed (nothing is left to
    // discard; the next read or write says what happened); false when it
    // gave up or was stopped: lastFlush() then says which, and what came.
    virtual bool flushInput(int ms);

    // How the last flushInput() ended, and what it discarded.
    struct FlushReport {
        enum End {
            Quiet,      // the line went quiet (or its input ended)
            NeverQuiet, // it gave up: too many bytes, or too long
            Stopped,    // a stop request ended it
        };
        End end = Quiet;
        unsigned long bytes = 0; // bytes discarded
        int ms = 0;              // how long the flush took
        int quietMs = 0;         // the quiet it waited for
    };
    virtual FlushReport lastFlush() const;

    // What a flush that gave up says about the line, with port the name to
    // show: "the line never went quiet: COM3 sent 4097 bytes in 0.4 s
    // without a pause of 2.0 s". Empty when report is no such flush.
    static std::string noisyLineCause(const FlushReport &report, const char *port);

    // Bounds of flushInput beyond the quiet it waits for: a bootloader's or a
    // generator's stray output is a few bytes, a floating line or a chatty
    // firmware goes on for ever.
    static constexpr unsigned long flushByteCap = 4096;
    static constexpr int flushGraceMs = 3000;

    // A stop request for the waits that can go on for long: flushInput, the
    // making of a network connection (name resolution included) and a
    // device server's answers. While such a wait goes on, check is called
    // at least every stopPollMs milliseconds, on the thread that uses the
    // transport, and a true answer ends the wait early, as failed. Without
    // a check (the default) nothing stops them but their own bounds. The
    // check must stay valid while it is set: give an empty one to take it off.
    void setStopCheck(std::function<bool()> check);
    // Whether the check is set and asks to stop.
    bool stopRequested() const;
    static constexpr int stopPollMs = 100;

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

private:
    std::function<bool()> stopCheck_;
    FlushReport lastFlush_;
};

// The words a run's failure gives to a transport whose device went away.
extern const char *const adapterUnplugged; // "the USB serial adapter was unplugged"

// Prints data to standard output in rows of width bytes: the address, the
// bytes in hex and the printable characters.
void hexDump(uint32_t address, const uint8_t *data, unsigned len, unsigned width);
