// An in-memory SerialIo for byte-exact protocol tests. It records every
// write, plays scripted device bytes, and answers waitReadable at once
// (no real waiting), so long time-outs cost nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "KorvoProgress.h"
#include "SerialIo.h"

using Bytes = std::vector<uint8_t>;

class FakeSerialIo : public SerialIo {
public:
    // Every byte written, and the size of each write() call.
    Bytes sent;
    std::vector<unsigned> writeSizes;
    // The ms argument of every waitReadable() call.
    std::vector<int> waits;
    // Bytes the device has sent and the client has not read yet.
    std::deque<uint8_t> input;
    // Answers handed out one per complete request frame written, in order.
    std::deque<Bytes> answers;
    // Answers a complete request frame when no scripted answer is left
    // (an empty result: no answer).
    std::function<Bytes(const Bytes &frame)> responder;
    // Called with the text of every write that is not part of a frame.
    std::function<void(const std::string &)> onText;
    // This many waitReadable() calls report silence before input shows.
    int silentWaits = 0;

    int read(void *buf, unsigned len) override
    {
        unsigned n = 0;
        while (n < len && !input.empty()) {
            static_cast<uint8_t *>(buf)[n++] = input.front();
            input.pop_front();
        }
        return static_cast<int>(n);
    }

    int write(const void *buf, unsigned len) override
    {
        const uint8_t *b = static_cast<const uint8_t *>(buf);
        sent.insert(sent.end(), b, b + len);
        writeSizes.push_back(len);
        frame_.insert(frame_.end(), b, b + len);
        // A frame is complete once its length field's count of bytes follows it.
        if (!frame_.empty() && frame_[0] != 0xAA) {
            if (onText)
                onText(std::string(frame_.begin(), frame_.end()));
            frame_.clear();
        } else if (frame_.size() >= 5 && frame_.size() >= 5u + (frame_[3] | frame_[4] << 8)) {
            Bytes frame;
            frame.swap(frame_);
            ++frames;
            if (!answers.empty()) {
                give(answers.front());
                answers.pop_front();
            } else if (responder) {
                give(responder(frame));
            }
        }
        return static_cast<int>(len);
    }

    const char *name() override { return "fake"; }

    int waitReadable(int ms) override
    {
        waits.push_back(ms);
        if (silentWaits > 0) {
            --silentWaits;
            return 0;
        }
        return input.empty() ? 0 : 1;
    }

    void give(const Bytes &bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    void give(const std::string &text) { input.insert(input.end(), text.begin(), text.end()); }
    Bytes unread() const { return Bytes(input.begin(), input.end()); }

    // Complete request frames written so far.
    int frames = 0;

private:
    Bytes frame_;
};

// Bytes from hex text such as "AB 00 00".
inline Bytes hex(const char *text)
{
    Bytes out;
    unsigned v;
    int used;
    while (std::sscanf(text, " %2x%n", &v, &used) == 1) {
        out.push_back(static_cast<uint8_t>(v));
        text += used;
    }
    return out;
}

// A response frame (sequence 0) around body bytes given without their checksum.
inline Bytes response(const Bytes &bodyWithoutCheck)
{
    size_t length = bodyWithoutCheck.size() + 1;
    Bytes r;
    r.reserve(length + 5);
    for (uint8_t b : {uint8_t(0xAB), uint8_t(0), uint8_t(0), static_cast<uint8_t>(length),
                      static_cast<uint8_t>(length >> 8)})
        r.push_back(b);
    for (uint8_t b : bodyWithoutCheck)
        r.push_back(b);
    uint8_t sum = 0;
    for (uint8_t b : r)
        sum = static_cast<uint8_t>(sum + b);
    r.push_back(static_cast<uint8_t>(-sum));
    return r;
}

// The good answers to a read (value) and to a write (command echo).
inline Bytes readAnswer(uint16_t command, const Bytes &value)
{
    Bytes body{0, 0, static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8)};
    body.insert(body.end(), value.begin(), value.end());
    return response(body);
}

inline Bytes writeAnswer(uint16_t command)
{
    return response({0, 0, 0xFF, 0xFF, static_cast<uint8_t>(command),
                     static_cast<uint8_t>(command >> 8)});
}

// Records progress reports and answers them from a script.
class RecordingProgress : public KorvoProgress {
public:
    std::vector<double> reports;
    // The report with this number (from 0) answers false; -1: never.
    int stopAt = -1;

    bool update(double percent) override
    {
        reports.push_back(percent);
        return static_cast<int>(reports.size()) - 1 != stopAt;
    }
};
