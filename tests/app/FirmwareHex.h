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

// One Intel HEX record line.
inline std::string hexRecord(int type, uint16_t address, const uint8_t *data, size_t n)
{
    std::string line(":");
    char text[16];
    unsigned sum = unsigned(n) + (address >> 8) + (address & 0xFF) + unsigned(type);
    std::snprintf(text, sizeof text, "%02X%04X%02X", unsigned(n), unsigned(address), unsigned(type));
    line += text;
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(text, sizeof text, "%02X", data[i]);
        line += text;
        sum += data[i];
    }
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + text;
}

// The text of an Intel HEX file holding data at address.
inline std::string hexText(uint32_t address, const std::vector<uint8_t> &data)
{
    std::string text;
    uint32_t upper = ~0u;
    for (size_t i = 0; i < data.size(); i += 16) {
        const uint32_t at = address + uint32_t(i);
        if (at >> 16 != upper) {
            upper = at >> 16;
            const uint8_t bytes[2] = {uint8_t(upper >> 8), uint8_t(upper)};
            text += hexRecord(4, 0, bytes, 2);
        }
        text += hexRecord(0, uint16_t(at), data.data() + i, std::min<size_t>(16, data.size() - i));
    }
    return text + hexRecord(1, 0, nullptr, 0);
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

