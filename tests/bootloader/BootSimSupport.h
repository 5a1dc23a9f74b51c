// Shared by the tests that talk to the simulated generator's bootloader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SIoWin.h"
#include "SimProcess.h"

namespace bootsim {

constexpr uint32_t FlashBase = 0x08000000;
constexpr size_t FlashSize = 1024 * 1024;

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

// The whole flash as it should be: erased, with data at address.
inline std::vector<uint8_t> flashWith(uint32_t address, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> flash(FlashSize, 0xFF);
    std::copy(data.begin(), data.end(), flash.begin() + (address - FlashBase));
    return flash;
}

} // namespace bootsim
