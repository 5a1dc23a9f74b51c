// What the simulated part's flash holds after an update, for tests that
// compare it byte for byte: the part's own old firmware where nothing was
// erased, erased pages or sectors where the update erased them, and the new
// data where it wrote. (Needs the simulator's library.)
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "BootloaderSim.h"

namespace bootsim {

// The flash of the part --boot-part=name starts with.
inline std::vector<uint8_t> oldFlash(const std::string &name = "f1")
{
    return sim::oldFirmwareFlash(*sim::BootPart::named(name));
}

// One block of data at its address.
using Block = std::pair<uint32_t, std::vector<uint8_t>>;

// before, with every page or sector of the part that one of the blocks
// touches erased, then the blocks written.
inline std::vector<uint8_t> flashAfter(std::vector<uint8_t> before, const std::vector<Block> &blocks,
                                       const std::string &name = "f1")
{
    const sim::BootPart &part = *sim::BootPart::named(name);
    uint32_t offset = 0;
    for (uint32_t size : part.pages) {
        const bool touched = std::any_of(blocks.begin(), blocks.end(), [&](const Block &b) {
            const uint32_t start = b.first - 0x08000000u;
            const uint32_t end = start + static_cast<uint32_t>(b.second.size());
            return start < offset + size && end > offset;
        });
        if (touched)
            std::fill_n(before.begin() + offset, size, 0xFF);
        offset += size;
    }
    for (const Block &b : blocks)
        std::copy(b.second.begin(), b.second.end(), before.begin() + (b.first - 0x08000000u));
    return before;
}

} // namespace bootsim
