// A scripted SerialIo: records what the client writes and makes answer bytes
// readable once a given number of bytes has been written; waits cost no time,
// and can be made to pass in silence.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "SerialIo.h"

class FakeSerialIo : public SerialIo {
public:
    ~FakeSerialIo() override
    {
        if (deleted)
            *deleted = true;
    }

    // bytes become readable once `after` bytes have been written in all.
    void reply(size_t after, std::vector<uint8_t> bytes)
    {
        pending.push_back({after, std::move(bytes)});
    }

    int read(void *buf, unsigned len) override
    {
        release();
        unsigned n = 0;
        auto *out = static_cast<uint8_t *>(buf);
        while (n < len && !input.empty()) {
            out[n++] = input.front();
            input.pop_front();
        }
        return static_cast<int>(n);
    }

    int write(const void *buf, unsigned len) override
    {
        const auto *p = static_cast<const uint8_t *>(buf);
        writes.emplace_back(p, p + len);
        written.insert(written.end(), p, p + len);
        return static_cast<int>(len);
    }

    const char *name() override { return "fake"; }

    // Once `after` bytes have been written in all, the next `count` waits
    // report silence, whatever is readable: an answer that takes that long.
    void silence(size_t after, unsigned count)
    {
        silenceAfter = after;
        silentWaits = count;
    }

    int waitReadable(int ms) override
    {
        waits.push_back(ms);
        if (silentWaits > 0 && written.size() >= silenceAfter) {
            --silentWaits;
            return 0;
        }
        release();
        return input.empty() ? 0 : 1;
    }

    std::vector<uint8_t> written;             // every byte, in order
    std::vector<std::vector<uint8_t>> writes; // one entry per write()
    std::vector<int> waits;                   // the time-out of every waitReadable()
    bool *deleted = nullptr;

private:
    struct Pending {
        size_t after;
        std::vector<uint8_t> bytes;
    };

    void release()
    {
        while (!pending.empty() && pending.front().after <= written.size()) {
            input.insert(input.end(), pending.front().bytes.begin(), pending.front().bytes.end());
            pending.pop_front();
        }
    }

    std::deque<Pending> pending;
    std::deque<uint8_t> input;
    size_t silenceAfter = 0;
    unsigned silentWaits = 0;
};
