/*
 * Builds formatted output, input flushing and hex dumps on top of the read, write and waitReadable
 * that a derived transport supplies. print hands its arguments to vprint, which formats once, logs
 * the text and then sends it. flushInput alternates between waiting and reading single bytes, asks
 * the stop check on each turn, and leaves its result in lastFlush_ for the caller to fetch
 * afterwards. The other virtual methods are defaults for transports with nothing to open and no
 * device to lose.
 */
#include "SerialIo.h"
#include "Logging.h"

#include "TextFormat.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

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

    // The copy goes where the transport's own messages go, in order with them.
    diagnosticText(stderr, text);
    write(text.data(), static_cast<unsigned>(len));
    // This is the length of the text, not the count that write reports.
    return len;
}

int SerialIo::putByte(uint8_t c)
{
    return write(&c, 1);
}

bool SerialIo::flushInput(int ms)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // With zero or less the loop would count as quiet before its first wait and discard nothing,
    // so at least 1 ms is asked for.
    const int quietMs = ms > 0 ? ms : 1;
    const auto giveUp = start + std::chrono::milliseconds(quietMs + flushGraceMs);
    // With a stop check the quiet is waited for in short pieces, so that a
    // stop is seen between them; without one, in one wait.
    const int piece = stopCheck_ ? stopPollMs : quietMs;
    FlushReport report;
    report.quietMs = quietMs;
    int quietFor = 0;
    // Each way out of the loop goes through here, so lastFlush_ is set whatever the outcome; only
    // Quiet makes flushInput return true.
    auto end = [&](FlushReport::End how) {
        report.end = how;
        report.ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        lastFlush_ = report;
        if (how == FlushReport::NeverQuiet) {
            const std::string cause = noisyLineCause(report, name() ? name() : "the port");
            diagnosticf(stderr, "flushInput: %s\n", cause.c_str());
        }
        return how == FlushReport::Quiet;
    };
    for (;;) {
        if (stopRequested())
            return end(FlushReport::Stopped);
        if (quietFor >= quietMs)
            return end(FlushReport::Quiet);
        // The last piece is cut to what remains: 250 ms of quiet with a stop check is waited for
        // as 100, 100 and 50 ms.
        const int wait = std::min(piece, quietMs - quietFor);
        const int r = waitReadable(wait);
        if (r == 0) {
            quietFor += wait;
            continue;
        }
        // A failed line, or a byte said to be waiting that cannot be read
        // (rather than spinning on a port that reports input it never
        // delivers): nothing more to discard.
        uint8_t c;
        if (r < 0 || read(&c, 1) != 1)
            return end(FlushReport::Quiet);
        quietFor = 0;
        // The byte just read is counted first, so the 4097th ends the flush. The clock is looked
        // at only after a byte, so a line that has fallen silent can still finish its quiet past
        // giveUp.
        if (++report.bytes > flushByteCap || Clock::now() >= giveUp)
            return end(FlushReport::NeverQuiet);
    }
}

SerialIo::FlushReport SerialIo::lastFlush() const
{
    return lastFlush_;
}

std::string SerialIo::noisyLineCause(const FlushReport &report, const char *port)
{
    if (report.end != FlushReport::NeverQuiet)
        return std::string();
    char text[256];
    std::snprintf(text, sizeof text, "the line never went quiet: %s sent %lu bytes in %.1f s without a pause of %.1f s",
                  port ? port : "the port", report.bytes, report.ms / 1000.0, report.quietMs / 1000.0);
    return text;
}

void SerialIo::setStopCheck(std::function<bool()> check)
{
    stopCheck_ = std::move(check);
}

bool SerialIo::stopRequested() const
{
    return stopCheck_ && stopCheck_();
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
    if (width == 0)
        return;
    for (unsigned off = 0; off < len; off += width) {
        std::string line = formatText("0x%08x: ", address + off);
        // The last row may be short: 20 bytes at width 16 give rows of 16 and 4.
        unsigned row = len - off < width ? len - off : width;
        for (unsigned i = 0; i < row; ++i)
            line += formatText("%02x ", data[off + i]);
        // Each missing byte takes three blanks, as wide as its hex digits and space, which keeps
        // the character column aligned.
        for (unsigned i = row; i < width; ++i)
            line += "   ";
        line += ": ";
        for (unsigned i = 0; i < row; ++i) {
            uint8_t c = data[off + i];
            line += c >= 0x20 && c <= 0x7e ? char(c) : '.';
        }
        line += '\n';
        diagnosticText(stdout, line);
    }
}
