// Whether a line cut in a WRITE MEMORY lets a later run's bytes make the
// bootloader write, worked out byte by byte as the bootloader takes them
// (not the way the client works it out), for tests to hold the client's
// choice of blocks against.
//
// A later run sends, before it hears the bootloader: what it sends first
// (a lead-in: the generator's register reads, or nothing), one 0x7F and
// 320 filler bytes, 0xFF but for 0xDD at 11 and every 30th after. A bootloader cut off
// after some of a WRITE MEMORY's parameters (the address and its XOR, N,
// N + 1 data bytes, the XOR of N and the data) takes those bytes as the
// rest of them. Any address and length its checksums accept count (a real
// part refuses some more of them): the safe side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cutmodel {

using Bytes = std::vector<uint8_t>;

// What the client sends for the block after the command byte's ACK.
inline Bytes writeParameters(uint32_t address, const uint8_t *data, uint32_t n)
{
    Bytes p = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    p.push_back(uint8_t(p[0] ^ p[1] ^ p[2] ^ p[3]));
    p.push_back(uint8_t(n - 1));
    uint8_t sum = uint8_t(n - 1);
    for (uint32_t i = 0; i < n; ++i) {
        p.push_back(data[i]);
        sum ^= data[i];
    }
    p.push_back(sum);
    return p;
}

// The lead-in, 0x7F, the filler.
inline Bytes laterRun(const Bytes &leadIn)
{
    Bytes s = leadIn;
    s.push_back(0x7F);
    for (int i = 0; i < 320; ++i)
        s.push_back(i % 30 == 11 ? 0xDD : 0xFF);
    return s;
}

// The first `got` of params arrived, then the line went; stream follows.
// True when the bootloader ends the command with both checksums right (it
// writes), or is still waiting when the stream ends (more may complete it).
inline bool cutCompletes(const Bytes &params, size_t got, const Bytes &stream)
{
    Bytes in(params.begin(), params.begin() + long(got));
    size_t next = 0;
    auto fillTo = [&](size_t count) {
        while (in.size() < count && next < stream.size())
            in.push_back(stream[next++]);
        return in.size() >= count;
    };
    if (!fillTo(5))
        return true;
    if ((in[0] ^ in[1] ^ in[2] ^ in[3] ^ in[4]) != 0)
        return false; // the address is refused: the command ends there
    if (!fillTo(6))
        return true;
    const size_t end = 6 + size_t(in[5]) + 1 + 1; // N + 1 data bytes, the checksum
    if (!fillTo(end))
        return true;
    uint8_t sum = 0;
    for (size_t i = 5; i < end; ++i)
        sum ^= in[i];
    return sum == 0;
}

// Whether any cut of the block (after 0 to all but the last of its
// parameter bytes) completes with a later run that sends one of leadIns
// first, or nothing.
inline bool anyCutCompletes(uint32_t address, const uint8_t *data, uint32_t n, const std::vector<Bytes> &leadIns)
{
    const Bytes params = writeParameters(address, data, n);
    std::vector<Bytes> leads = leadIns;
    leads.emplace_back();
    for (const Bytes &lead : leads) {
        const Bytes stream = laterRun(lead);
        for (size_t got = 0; got < params.size(); ++got) {
            if (cutCompletes(params, got, stream))
                return true;
        }
    }
    return false;
}

} // namespace cutmodel
