// A scripted bootloader that takes WRITE MEMORY commands, for tests of how
// the client splits a write into blocks: it reads what the client sends as
// a part does (the command byte and its complement, the address and its
// XOR, N, N + 1 data bytes and their XOR with N), answers each step at once
// and records every block whose data came in. It knows no other command:
// anything else it gets is a fault of the client, noted in errors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "SerialIo.h"

class WritePeer : public SerialIo {
public:
    struct Block {
        uint32_t address;
        std::vector<uint8_t> data;
    };

    int read(void *buf, unsigned len) override
    {
        unsigned n = 0;
        auto *out = static_cast<uint8_t *>(buf);
        while (n < len && !answers_.empty()) {
            out[n++] = answers_.front();
            answers_.pop_front();
        }
        return static_cast<int>(n);
    }

    int write(const void *buf, unsigned len) override
    {
        const auto *p = static_cast<const uint8_t *>(buf);
        written.insert(written.end(), p, p + len);
        for (unsigned i = 0; i < len; ++i)
            take(p[i]);
        return static_cast<int>(len);
    }

    const char *name() override { return "write peer"; }
    int waitReadable(int) override { return answers_.empty() ? 0 : 1; }

    // Every block whose data and checksum came in, acknowledged or not.
    std::vector<Block> blocks;
    // What did not follow the protocol.
    std::vector<std::string> errors;
    // Every byte the client wrote.
    std::vector<uint8_t> written;
    // NACKs the data of this block (1-based; 0: none).
    unsigned nackBlock = 0;

private:
    static constexpr uint8_t Ack = 0x79;
    static constexpr uint8_t Nack = 0x1F;

    void fault(const char *what)
    {
        char line[96];
        std::snprintf(line, sizeof line, "%s (byte %zu)", what, written.size());
        errors.emplace_back(line);
        answers_.push_back(Nack);
        state_ = State::Command;
        got_.clear();
    }

    void take(uint8_t b)
    {
        switch (state_) {
        case State::Command:
            if (b != 0x31)
                return fault("not WRITE MEMORY");
            state_ = State::Complement;
            return;
        case State::Complement:
            if (b != 0xCE)
                return fault("not the complement of WRITE MEMORY");
            answers_.push_back(Ack);
            state_ = State::Address;
            return;
        case State::Address:
            got_.push_back(b);
            if (got_.size() < 5)
                return;
            if ((got_[0] ^ got_[1] ^ got_[2] ^ got_[3] ^ got_[4]) != 0)
                return fault("bad address checksum");
            address_ = uint32_t(got_[0]) << 24 | uint32_t(got_[1]) << 16 | uint32_t(got_[2]) << 8 | got_[3];
            if (address_ % 4 != 0)
                return fault("address not word-aligned");
            answers_.push_back(Ack);
            got_.clear();
            state_ = State::Data;
            return;
        case State::Data: {
            got_.push_back(b);
            // N, N + 1 bytes, the checksum.
            if (got_.size() < size_t(got_[0]) + 3)
                return;
            uint8_t sum = 0;
            for (uint8_t v : got_)
                sum ^= v;
            blocks.push_back({address_, std::vector<uint8_t>(got_.begin() + 1, got_.end() - 1)});
            if (sum != 0)
                return fault("bad data checksum");
            if ((size_t(got_[0]) + 1) % 4 != 0)
                return fault("length not whole words");
            answers_.push_back(blocks.size() == nackBlock ? Nack : Ack);
            got_.clear();
            state_ = State::Command;
            return;
        }
        }
    }

    enum class State { Command, Complement, Address, Data };
    State state_ = State::Command;
    std::vector<uint8_t> got_;
    uint32_t address_ = 0;
    std::deque<uint8_t> answers_;
};
