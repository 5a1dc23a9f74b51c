// Properties of the erase list: for every part and flash size the layout
// tiles the flash, and for any image in or around it the units to erase are
// exactly those holding data, or none at all when data lies outside.
#include "FirmwareChecks.h"
#include "FirmwareImage.h"
#include "FlashLayout.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace {

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * KiB;

struct Part {
    uint16_t productId;
    uint32_t pageBytes; // 0: F4 sectors
};

// The STM32 parts whose flash the update erases in units.
const std::vector<Part> parts = {
    {0x0412, 1 * KiB}, {0x0410, 1 * KiB}, {0x0420, 1 * KiB}, {0x0414, 2 * KiB}, {0x0430, 2 * KiB},
    {0x0418, 2 * KiB}, {0x0428, 2 * KiB}, {0x0413, 0},       {0x0419, 0},       {0x0423, 0},
    {0x0433, 0},       {0x0431, 0},       {0x0421, 0},
};

// The size of F4 sector n of a bank.
uint32_t sectorBytes(uint32_t n)
{
    return n < 4 ? 16 * KiB : n == 4 ? 64 * KiB : 128 * KiB;
}

// Where the unit that holds address starts, its number and its end, as the
// reference manuals give them; address inside the flash of flashBytes.
struct UnitOf {
    uint16_t number;
    uint32_t start;
    uint32_t end;
};

UnitOf unitOf(const Part &part, uint32_t flashBytes, uint32_t address)
{
    const uint32_t flashEnd = stm32FlashStart + flashBytes;
    const uint32_t offset = address - stm32FlashStart;
    if (part.pageBytes) {
        const uint32_t n = offset / part.pageBytes;
        const uint32_t start = stm32FlashStart + n * part.pageBytes;
        return {static_cast<uint16_t>(n), start, std::min(start + part.pageBytes, flashEnd)};
    }
    // A 2 MiB part's second MiB is a bank of its own, numbered from 12.
    const bool bank2 = part.productId == 0x0419 && flashBytes > MiB && offset >= MiB;
    const uint32_t bankStart = stm32FlashStart + (bank2 ? MiB : 0);
    uint32_t n = 0;
    uint32_t start = bankStart;
    while (address - start >= sectorBytes(n)) {
        start += sectorBytes(n);
        ++n;
    }
    const uint32_t bankEnd = bank2 || part.productId != 0x0419 || flashBytes <= MiB ? flashEnd : bankStart + MiB;
    return {static_cast<uint16_t>(n + (bank2 ? 12 : 0)), start, std::min(start + sectorBytes(n), bankEnd)};
}

struct Case {
    Part part;
    uint32_t flashBytes; // as given to stm32FlashLayout()
    FirmwareImage image;
};

rc::Gen<Case> genCase()
{
    using namespace rc;
    return gen::exec([] {
        Case c;
        c.part = *gen::elementOf(parts);
        const uint32_t largest = stm32FlashSize(c.part.productId);
        c.flashBytes = *gen::weightedOneOf<uint32_t>({
            {1, gen::just<uint32_t>(0)},
            {2, gen::map(gen::inRange<uint32_t>(1, largest / KiB + 1), [](uint32_t k) { return k * KiB; })},
            {1, gen::inRange<uint32_t>(1, largest + 1)},
        });
        const uint32_t flash = c.flashBytes ? c.flashBytes : largest;
        // Segments from a little below the flash to a little above it.
        const uint32_t lowest = stm32FlashStart - 64 * KiB;
        const uint32_t span = flash + 128 * KiB;
        uint64_t at = lowest + *gen::weightedOneOf<uint32_t>({
            {3, gen::just<uint32_t>(64 * KiB)},
            {1, gen::inRange<uint32_t>(0, span)},
        });
        const size_t count = *gen::inRange<size_t>(0, 10);
        for (size_t i = 0; i < count && at < uint64_t(lowest) + span; ++i) {
            const uint32_t length = *gen::weightedOneOf<uint32_t>({
                {3, gen::inRange<uint32_t>(1, 300)},
                {1, gen::inRange<uint32_t>(1, 300 * KiB)},
            });
            FirmwareSegment s;
            s.address = static_cast<uint32_t>(at);
            s.bytes.assign(length, 0xA5);
            c.image.segments.push_back(std::move(s));
            at += length + *gen::weightedOneOf<uint32_t>({
                {2, gen::inRange<uint32_t>(1, 2 * KiB)},
                {1, gen::inRange<uint32_t>(1, flash)},
            });
        }
        return c;
    });
}

void showValue(const Case &c, std::ostream &os)
{
    os << "product id 0x" << std::hex << std::setw(4) << std::setfill('0') << c.part.productId << ", flash "
       << std::dec << c.flashBytes << " bytes, segments:";
    for (const FirmwareSegment &s : c.image.segments)
        os << " [0x" << std::hex << s.address << " +0x" << s.bytes.size() << "]" << std::dec;
}

} // namespace

RC_GTEST_PROP(EraseListProperty, UnitsHoldingDataEachOnceInOrderNeverOutsideThePart, ())
{
    const Case c = *genCase();
    const uint32_t flash = c.flashBytes ? c.flashBytes : stm32FlashSize(c.part.productId);
    const uint32_t flashEnd = stm32FlashStart + flash;
    const FlashLayout layout = stm32FlashLayout(c.part.productId, c.flashBytes);

    // The layout: units one after the other from the flash start to its
    // end, each as the part's reference manual has it.
    RC_ASSERT(layout.known());
    RC_ASSERT(layout.sectors == (c.part.pageBytes == 0));
    uint32_t at = stm32FlashStart;
    for (const FlashUnit &u : layout.units) {
        const UnitOf expected = unitOf(c.part, flash, at);
        RC_ASSERT(u.address == at);
        RC_ASSERT(u.number == expected.number);
        RC_ASSERT(u.size == expected.end - expected.start);
        at += u.size;
    }
    RC_ASSERT(at == flashEnd);

    // The erase list: what the data needs, or nothing when any lies outside.
    bool outside = false;
    std::vector<FlashUnit> needed;
    for (const FirmwareSegment &s : c.image.segments) {
        const uint64_t end = uint64_t(s.address) + s.bytes.size();
        if (s.address < stm32FlashStart || end > flashEnd) {
            outside = true;
            continue;
        }
        for (uint64_t a = s.address; a < end;) {
            const UnitOf u = unitOf(c.part, flash, static_cast<uint32_t>(a));
            if (needed.empty() || needed.back().number != u.number)
                needed.push_back(FlashUnit{u.number, u.start, u.end - u.start});
            a = u.end;
        }
    }
    RC_CLASSIFY(outside, "data outside");
    RC_CLASSIFY(c.image.empty(), "empty image");

    std::vector<FlashUnit> units{FlashUnit{7, 7, 7}};
    const bool ok = flashUnitsFor(layout, c.image, units);
    if (outside) {
        RC_ASSERT(!ok);
        RC_ASSERT(units.empty());
        return;
    }
    RC_ASSERT(ok);
    RC_ASSERT(units.size() == needed.size());
    for (size_t i = 0; i < units.size(); ++i) {
        RC_ASSERT(units[i].number == needed[i].number);
        RC_ASSERT(units[i].address == needed[i].address);
        RC_ASSERT(units[i].size == needed[i].size);
        RC_ASSERT(uint64_t(units[i].address) + units[i].size <= flashEnd);
    }
}

// A size larger than the part's largest, or an id no table holds, has no
// layout, and then no erase list.
RC_GTEST_PROP(EraseListProperty, NoLayoutNoList, ())
{
    const Part part = *rc::gen::elementOf(parts);
    const uint32_t tooLarge = stm32FlashSize(part.productId) + *rc::gen::inRange<uint32_t>(1, 4 * MiB);
    const uint16_t unknownId = *rc::gen::suchThat(rc::gen::arbitrary<uint16_t>(), [](uint16_t id) {
        return std::none_of(parts.begin(), parts.end(), [id](const Part &p) { return p.productId == id; });
    });
    FirmwareImage image;
    image.segments.push_back(FirmwareSegment{stm32FlashStart, std::vector<uint8_t>(16, 0)});
    for (const FlashLayout &layout : {stm32FlashLayout(part.productId, tooLarge), stm32FlashLayout(unknownId, 0),
                                      stm32FlashLayout(unknownId, 64 * KiB)}) {
        RC_ASSERT(!layout.known());
        std::vector<FlashUnit> units{FlashUnit{}};
        RC_ASSERT(!flashUnitsFor(layout, image, units));
        RC_ASSERT(units.empty());
    }
}
