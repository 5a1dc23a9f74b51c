// A transport whose device answers come from a fuzz input.
//
// The answers are a sequence of byte strings (appendFuzzAnswer in
// FuzzInput.h). The first one is waiting on the line from the start (stale
// input; often empty). Each later one becomes readable when the client starts
// to read or wait after having sent something, however many writes the
// request took, except that an answer after a silence (appendFuzzSilence)
// is heard only once the client has waited in vain: the device answered late.
// Once the answers are used up the line stays silent, or reports a hang-up
// when the input asks for one.
//
// Waits and reads that run into silence move FakeClock forward by the time
// the real transport would have waited, so that time-outs measured by the
// clock pass at once.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "SerialIo.h"

class AnswerTransport : public SerialIo {
public:
    AnswerTransport(const uint8_t *data, size_t size, bool hangUpAtEnd);

    int read(void *buf, unsigned len) override;
    int write(const void *buf, unsigned len) override;
    // Formats and sends, without the copy on standard error.
    int vprint(const char *fmt, va_list args) override;
    const char *name() override { return "fuzz"; }
    int waitReadable(int ms) override;

private:
    void releaseAfterRequest();
    // The answer at next_, when there is one (not a silence).
    void releaseAnswer();
    // Called when the client waited in vain.
    void silencePassed();
    bool exhausted() const { return next_ >= end_ && ready_.empty(); }

    const uint8_t *next_;
    const uint8_t *end_;
    bool hangUpAtEnd_;
    bool requestSent_ = false;
    std::deque<uint8_t> ready_;
};
