// Firmware for the tests that flash the simulated generator: a made-up
// image, written as an Intel HEX file, and a check that the generator (not
// its bootloader) answers on a port.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HexText.h"
#include "KorvoIo.h"
#include "SIoWin.h"

constexpr uint32_t flashBase = 0x08000000;

// A firmware image of n bytes: a vector table the simulated part starts (the
// stack at the end of 20 KiB of SRAM, the reset address just past the
// table), then bytes that differ from block to block.
inline std::vector<uint8_t> firmwareImage(size_t n)
{
    std::vector<uint8_t> data(n);
    uint32_t x = 0x2545F491;
    for (auto &b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    const uint8_t table[8] = {0x00, 0x50, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08};
    std::copy(table, table + std::min<size_t>(8, n), data.begin());
    return data;
}

inline void writeText(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

inline void writeHexFile(const std::string &path, uint32_t address, const std::vector<uint8_t> &data)
{
    writeText(path, hexText(address, data));
}

// Whether the generator (not its bootloader) answers on the port; also shows
// that nobody else holds the port.
inline bool generatorAnswers(const std::string &port)
{
    SIoWin serial;
    if (!serial.open(port.c_str(), 3, 8, 2, 1))
        return false;
    KorvoIo korvo(&serial);
    return korvo.probe(3);
}

