// Shared by the tests that talk to the simulated generator's bootloader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SIoWin.h"
#include "SimProcess.h"

namespace bootsim {

constexpr uint32_t FlashBase = 0x08000000;
// Flash of the simulated parts: the default STM32F1 and the STM32F4.
constexpr size_t F1FlashSize = 128 * 1024;
constexpr size_t F4FlashSize = 1024 * 1024;

// The simulated parts come with an old firmware in their flash (and its
// settings in the last page); with this option they start erased, as
// flashWith() below assumes of a part that was not erased whole.
inline constexpr const char *EmptyFlash = "--boot-flash=empty";

// Restarts the simulated generator into its bootloader with the console
// line, at the generator's own settings (115200 8N1).
inline ::testing::AssertionResult enterBootloader(const SimProcess &sim)
{
    SIoWin port;
    if (!port.open(sim.path().c_str(), 3, 8, 2, 1))
        return ::testing::AssertionFailure() << "cannot open " << sim.path();
    port.print("\r\nISP 32 1\r\n");
    if (!sim.waitForLog("now running the bootloader", 3000))
        return ::testing::AssertionFailure() << "no bootloader:\n" << sim.log();
    return ::testing::AssertionSuccess();
}

// Bytes that differ from block to block and from erased flash.
inline std::vector<uint8_t> image(size_t n, uint32_t seed)
{
    std::vector<uint8_t> data(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<uint8_t>(x);
    }
    return data;
}

// A program of n bytes (n >= 16) for address: a vector table that the
// simulated part starts (the stack at the end of the F1's 20 KiB of SRAM,
// which the F4 has too; the reset address just past the table, Thumb), then
// bytes as image() makes them.
inline std::vector<uint8_t> firmware(size_t n, uint32_t seed, uint32_t address = FlashBase)
{
    std::vector<uint8_t> data = image(n, seed);
    const uint32_t words[2] = {0x20005000, address + 8 + 1};
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 4; ++i)
            data[size_t(4 * w + i)] = static_cast<uint8_t>(words[w] >> (8 * i));
    }
    return data;
}

// The whole flash as it should be: erased (whole, or started with
// EmptyFlash), with data at address.
inline std::vector<uint8_t> flashWith(uint32_t address, const std::vector<uint8_t> &data,
                                      size_t flashSize = F1FlashSize)
{
    std::vector<uint8_t> flash(flashSize, 0xFF);
    std::copy(data.begin(), data.end(), flash.begin() + (address - FlashBase));
    return flash;
}

// A WRITE MEMORY as the simulated bootloader logged it once its data was
// in: the how-manieth since the bootloader started, its address and length.
struct LoggedWrite {
    unsigned nth;
    uint32_t address;
    uint32_t length;
};

// Every WRITE MEMORY in a simulator's log, in order.
inline std::vector<LoggedWrite> loggedWrites(const std::string &log)
{
    std::vector<LoggedWrite> writes;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        LoggedWrite w{};
        if (std::sscanf(line.c_str(), "korvo-sim: WRITE MEMORY %u: %u bytes at 0x%x", &w.nth, &w.length,
                        &w.address) == 3)
            writes.push_back(w);
    }
    return writes;
}

// The address of the k-th WRITE MEMORY (1-based) in a simulator's log as
// the client's messages write it ("0x08000100"), or "none" when the log has
// no such block.
inline std::string loggedWriteAddress(const std::string &log, unsigned k)
{
    const std::vector<LoggedWrite> writes = loggedWrites(log);
    for (const LoggedWrite &w : writes) {
        if (w.nth == k) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08x", w.address);
            return text;
        }
    }
    return "none";
}

} // namespace bootsim
