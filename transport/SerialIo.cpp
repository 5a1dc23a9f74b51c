/*
 * Builds formatted output, single-byte sending and input draining on the virtual read(), write()
 * and waitReadable() that a derived class supplies. print() passes its arguments to vprint(),
 * which formats once and sends the same bytes to standard error, then to the transport. hexDump()
 * uses no transport.
 */
#include "SerialIo.h"

#include "TextFormat.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <io.h>
#define writeStderr(buf, len) _write(2, buf, len)
#else
#include <unistd.h>
#define writeStderr(buf, len) ::write(2, buf, len)
#endif

SerialIo::~SerialIo() = default;

bool SerialIo::open(const char *, int, int, int, int)
{
    return true;
}

int SerialIo::print(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vprint(fmt, args);
    va_end(args);
    return n;
}

int SerialIo::vprint(const char *fmt, va_list args)
{
    bool ok = false;
    const std::string text = formatTextV(fmt, args, &ok);
    if (!ok)
        return -1;
    const int len = static_cast<int>(text.size());

    // Unbuffered, so the copy lands in order with the transport's own messages.
    for (int done = 0; done < len;) {
        auto n = writeStderr(text.data() + done, static_cast<unsigned>(len - done));
        // A failed copy to standard error ends only the copy; the transport still gets the whole
        // text.
        if (n <= 0)
            break;
        done += static_cast<int>(n);
    }
    write(text.data(), static_cast<unsigned>(len));
    return len;
}

int SerialIo::putByte(uint8_t c)
{
    return write(&c, 1);
}

bool SerialIo::flushInput(int ms)
{
    // Stops too when a byte said to be waiting cannot be read, rather than
    // spinning on a port that reports input it never delivers.
    uint8_t c;
    // The time-out restarts for each byte, so this returns after ms of silence, not ms in total.
    while (waitReadable(ms) == 1 && read(&c, 1) == 1) {
    }
    return true;
}

bool SerialIo::deviceGone() const
{
    return false;
}

const char *SerialIo::goneReason() const
{
    return nullptr;
}

const char *const adapterUnplugged = "the USB serial adapter was unplugged";

void hexDump(uint32_t address, const uint8_t *data, unsigned len, unsigned width)
{
    // A zero width would never advance off, and the loop would not end.
    if (width == 0)
        return;
    for (unsigned off = 0; off < len; off += width) {
        std::printf("0x%08x: ", address + off);
        unsigned row = len - off < width ? len - off : width;
        for (unsigned i = 0; i < row; ++i)
            std::printf("%02x ", data[off + i]);
        // With len 20 and width 16, the second row holds 4 bytes; 12 three-space blanks keep the
        // character column aligned.
        for (unsigned i = row; i < width; ++i)
            std::printf("   ");
        std::printf(": ");
        for (unsigned i = 0; i < row; ++i) {
            uint8_t c = data[off + i];
            std::putchar(c >= 0x20 && c <= 0x7e ? c : '.');
        }
        std::putchar('\n');
    }
}
