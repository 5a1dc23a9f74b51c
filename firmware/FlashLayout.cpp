#include "FlashLayout.h"
#include "FirmwareChecks.h"
#include "FirmwareImage.h"

#include <algorithm>
#include <iterator>

namespace {

enum class Family { Unknown, F1SmallPages, F1LargePages, F4 };

Family familyOf(uint16_t productId)
{
    switch (productId) {
    case 0x0412: // low-density
    case 0x0410: // medium-density
    case 0x0420: // medium-density value line
        return Family::F1SmallPages;
    case 0x0414: // high-density
    case 0x0430: // XL-density
    case 0x0418: // connectivity line
    case 0x0428: // high-density value line
        return Family::F1LargePages;
    case 0x0413: // F405/407/415/417
    case 0x0419: // F427/437/429/439
    case 0x0423: // F401xB/C
    case 0x0433: // F401xD/E
    case 0x0431: // F411
    case 0x0421: // F446
        return Family::F4;
    default:
        return Family::Unknown;
    }
}

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * KiB;

// Appends the unit from address on, cut short at the flash's end.
void addUnit(FlashLayout &layout, uint16_t number, uint32_t address, uint32_t size, uint32_t flashEnd)
{
    layout.units.push_back(FlashUnit{number, address, std::min(size, flashEnd - address)});
}

// The sectors of one F4 bank of bankBytes from address on, numbered from first.
void addBank(FlashLayout &layout, uint16_t first, uint32_t address, uint32_t bankBytes)
{
    const uint32_t bankEnd = address + bankBytes;
    uint16_t number = first;
    // The index within the bank sets the size, so a second bank starts again with small sectors.
    // 256 KiB gives 4 x 16, 64 and 128 KiB: six sectors.
    for (uint32_t at = address; at < bankEnd; ++number) {
        const uint16_t index = static_cast<uint16_t>(number - first);
        const uint32_t size = index < 4 ? 16 * KiB : index == 4 ? 64 * KiB : 128 * KiB;
        addUnit(layout, number, at, size, bankEnd);
        // Steps by the size actually stored, so a shortened last sector ends the loop exactly at
        // bankEnd.
        at += layout.units.back().size;
    }
}

} // namespace

uint32_t stm32FlashSizeRegister(uint16_t productId)
{
    switch (familyOf(productId)) {
    case Family::F1SmallPages:
    case Family::F1LargePages:
        return 0x1FFFF7E0;
    case Family::F4:
        return 0x1FFF7A22;
    case Family::Unknown:
        break;
    }
    return 0;
}

uint32_t stm32OptionWordWithDb1m(uint16_t productId)
{
    return productId == 0x0419 ? 0x1FFFC008 : 0;
}

bool stm32Db1mSet(const uint8_t optionWord[2])
{
    const uint16_t word = static_cast<uint16_t>(optionWord[0] | optionWord[1] << 8);
    return (word >> 14) & 1u;
}

FlashLayout stm32FlashLayout(uint16_t productId, uint32_t flashBytes, bool dualBank1M)
{
    FlashLayout layout;
    const Family family = familyOf(productId);
    const uint32_t largest = stm32FlashSize(productId);
    if (family == Family::Unknown || largest == 0)
        return layout;
    if (flashBytes == 0)
        flashBytes = largest;
    if (flashBytes > largest)
        return layout;

    if (family == Family::F4) {
        layout.sectors = true;
        if (productId == 0x0419 && flashBytes > MiB) {
            addBank(layout, 0, stm32FlashStart, MiB);
            addBank(layout, 12, stm32FlashStart + MiB, flashBytes - MiB);
        } else if (productId == 0x0419 && flashBytes == stm32Db1mFlashBytes && dualBank1M) {
            addBank(layout, 0, stm32FlashStart, MiB / 2);
            addBank(layout, 12, stm32FlashStart + MiB / 2, MiB / 2);
        } else {
            addBank(layout, 0, stm32FlashStart, flashBytes);
        }
        return layout;
    }

    const uint32_t pageBytes = family == Family::F1SmallPages ? 1 * KiB : 2 * KiB;
    const uint32_t flashEnd = stm32FlashStart + flashBytes;
    uint16_t number = 0;
    for (uint32_t at = stm32FlashStart; at < flashEnd; at += pageBytes, ++number)
        addUnit(layout, number, at, pageBytes, flashEnd);
    return layout;
}

bool flashUnitsFor(const FlashLayout &layout, const FirmwareImage &image, std::vector<FlashUnit> &units)
{
    units.clear();
    if (!layout.known())
        return false;
    const std::vector<FlashUnit> &all = layout.units;
    for (const FirmwareSegment &segment : image.segments) {
        const uint64_t end = uint64_t(segment.address) + segment.bytes.size();
        // The first unit that ends above the segment's start.
        auto unit = std::upper_bound(all.begin(), all.end(), segment.address,
                                     [](uint32_t a, const FlashUnit &u) { return a < u.address; });
        // The search stops at the first unit starting above the address; the one before it may
        // hold the address. Data below the flash stays at the first unit and is refused in the
        // loop.
        if (unit != all.begin())
            --unit;
        uint64_t at = segment.address;
        for (; at < end; ++unit) {
            // The end test must come first, as the others read the unit. With 16 KiB sectors, 0x20
            // bytes at 0x08003FF0 take sector 0, then sector 1 from 0x08004000.
            if (unit == all.end() || unit->address > at || uint64_t(unit->address) + unit->size <= at) {
                units.clear();
                return false;
            }
            // Two segments can share a unit; since both lists ascend, comparing with the last unit
            // kept is enough to avoid a duplicate.
            if (units.empty() || units.back().address < unit->address)
                units.push_back(*unit);
            at = uint64_t(unit->address) + unit->size;
        }
    }
    return true;
}
