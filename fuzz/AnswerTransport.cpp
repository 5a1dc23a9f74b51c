/*
 * Plays a fuzz input back as the device's end of a serial line. next_ walks once through
 * length-prefixed answers and silence markers, and ready_ queues the bytes the client may read.
 * Writing only sets a flag; the following read or wait spends it to release one answer. A wait or
 * read that runs dry advances the clock, then steps past a silence.
 */
#include "AnswerTransport.h"

#include <algorithm>
#include <string>

#include "FakeClock.h"
#include "FuzzInput.h"
#include "TextFormat.h"

AnswerTransport::AnswerTransport(const uint8_t *data, size_t size, bool hangUpAtEnd)
    : next_(data), end_(data + size), hangUpAtEnd_(hangUpAtEnd)
{
    releaseAnswer();
}

void AnswerTransport::releaseAnswer()
{
    if (next_ >= end_ || *next_ == fuzzSilence)
        return;
    size_t length = *next_++;
    if (length & 0x80) {
        // A set top bit makes a 15-bit length, high part first: 0x81 0x04 gives 260.
        length = (length & 0x7F) << 8;
        if (next_ < end_)
            length |= *next_++;
    }
    length = std::min<size_t>(length, size_t(end_ - next_));
    ready_.insert(ready_.end(), next_, next_ + length);
    next_ += length;
}

void AnswerTransport::releaseAfterRequest()
{
    if (requestSent_) {
        requestSent_ = false;
        releaseAnswer();
    }
}

void AnswerTransport::silencePassed()
{
    if (next_ < end_ && *next_ == fuzzSilence) {
        ++next_;
        releaseAnswer();
    }
}

int AnswerTransport::write(const void *, unsigned len)
{
    if (len)
        requestSent_ = true;
    return int(len);
}

int AnswerTransport::vprint(const char *fmt, va_list args)
{
    bool ok = false;
    const std::string text = formatTextV(fmt, args, &ok);
    if (!ok)
        return -1;
    write(text.data(), unsigned(text.size()));
    return int(text.size());
}

int AnswerTransport::waitReadable(int ms)
{
    releaseAfterRequest();
    if (!ready_.empty())
        return 1;
    // Checked after the release, so queued bytes are read before the hang-up shows.
    if (hangUpAtEnd_ && exhausted())
        return -1;
    if (ms > 0)
        FakeClock::advanceMs(uint64_t(ms));
    // A late answer is queued here, but this wait still reports 0; the next call finds it.
    silencePassed();
    return 0;
}

int AnswerTransport::read(void *buf, unsigned len)
{
    releaseAfterRequest();
    const unsigned n = unsigned(std::min<size_t>(len, ready_.size()));
    std::copy_n(ready_.begin(), n, static_cast<uint8_t *>(buf));
    ready_.erase(ready_.begin(), ready_.begin() + n);
    // The COM-port transport gives up on a short read after its total
    // time-out: 50 ms and 3 ms a byte.
    if (n < len) {
        FakeClock::advanceMs(50 + 3 * uint64_t(len));
        silencePassed();
    }
    return int(n);
}
