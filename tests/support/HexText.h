// Intel HEX text for the tests that hand firmware files to the reader, the
// runs, the wizard and korvo-cli.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// The text of an Intel HEX file holding data at address: 16 bytes a line, an
// extended linear address record wherever the upper 16 bits change.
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
