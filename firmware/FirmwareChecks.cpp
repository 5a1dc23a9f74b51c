#include "FirmwareChecks.h"
#include "Logging.h"
#include "FirmwareImage.h"
#include "TextFormat.h"

#include <algorithm>
#include <cstdio>

namespace {

enum class Family { F1, F4 };

struct Stm32Part {
    uint16_t productId;
    uint32_t flashKiB; // of the largest part with this id
    const char *name;
    Family family;
};

// Product ids of ST's application note AN2606. One id covers a family line
// with several flash sizes; the largest is the limit.
constexpr Stm32Part parts[] = {
    {0x0412, 32, "STM32F10x low-density", Family::F1},
    {0x0410, 128, "STM32F10x medium-density", Family::F1},
    {0x0414, 512, "STM32F10x high-density", Family::F1},
    {0x0430, 1024, "STM32F10x XL-density", Family::F1},
    {0x0418, 256, "STM32F105/107 connectivity line", Family::F1},
    {0x0420, 128, "STM32F100 medium-density value line", Family::F1},
    {0x0428, 512, "STM32F100 high-density value line", Family::F1},
    {0x0413, 1024, "STM32F405/407/415/417", Family::F4},
    {0x0419, 2048, "STM32F427/437/429/439", Family::F4},
    {0x0423, 256, "STM32F401xB/C", Family::F4},
    {0x0433, 512, "STM32F401xD/E", Family::F4},
    {0x0431, 512, "STM32F411", Family::F4},
    {0x0421, 512, "STM32F446", Family::F4},
};

// What lies outside the flash, by address: the regions of the STM32F1 and
// STM32F4 reference manuals' memory maps that a file for either may carry
// data for, each named as it is in the family (or families) that has it;
// the rest is reserved in both. Sorted, apart from each other.
struct Region {
    uint32_t first;
    uint32_t last;
    const char *name;
};

constexpr Region regions[] = {
    // Flash, system memory or SRAM, as the BOOT pins choose (both families).
    {0x00000000, 0x001FFFFF, "boot memory alias"},
    // The STM32F405/407 and F42x/43x data RAM.
    {0x10000000, 0x1000FFFF, "core-coupled memory"},
    // STM32F42x/43x: the option bytes of bank 2.
    {0x1FFEC000, 0x1FFEC00F, "option bytes"},
    // STM32F4: the bootloader's ROM, then the one-time programmable area
    // and its lock bytes.
    {0x1FFF0000, 0x1FFF77FF, "system memory"},
    {0x1FFF7800, 0x1FFF7A0F, "OTP"},
    // STM32F105/107: system memory from 0x1FFFB000 (STM32F10x XL-density
    // from 0x1FFFE000, the others from 0x1FFFF000) up to 0x1FFFF7FF, the
    // flash size and unique id at its end; within it the STM32F4 keeps its
    // option bytes.
    {0x1FFFB000, 0x1FFFBFFF, "system memory"},
    {0x1FFFC000, 0x1FFFC00F, "option bytes of an STM32F4, system memory of an STM32F105/107"},
    {0x1FFFC010, 0x1FFFF7FF, "system memory"},
    // STM32F1.
    {0x1FFFF800, 0x1FFFF80F, "option bytes"},
    // The Cortex-M regions above (both families).
    {0x20000000, 0x3FFFFFFF, "SRAM"},
    {0x40000000, 0x5FFFFFFF, "peripherals"},
    {0x60000000, 0x9FFFFFFF, "external memory"},
    {0xE0000000, 0xE00FFFFF, "Cortex-M core peripherals"},
};

// The ids in the table are distinct, so the first match is the sole one. The pointer refers to
// static data and stays valid; it is null for an unknown id, which callers must handle.
const Stm32Part *partFor(uint16_t productId)
{
    for (const Stm32Part &p : parts) {
        if (p.productId == productId)
            return &p;
    }
    return nullptr;
}

// "64 KiB", or "65540-byte" for a size of no whole KiB.
std::string flashSizeText(uint32_t bytes)
{
    return bytes % 1024u ? formatText("%u-byte", bytes) : formatText("%u KiB", bytes / 1024u);
}

// "fw.hex: line 812: data at 0x1FFFF800", or without the line when it is not known.
std::string whereText(const std::string &fileName, unsigned line, uint32_t address)
{
    return line ? formatText("%s: line %u: data at 0x%08X", fileName.c_str(), line, address)
                : formatText("%s: data at 0x%08X", fileName.c_str(), address);
}

uint32_t word(const uint8_t *p)
{
    // The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the
    // sign bit of an int. Bytes 00 50 00 20 give 0x20005000 on any host.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The stack pointer and the reset address of a vector table, apart from
// where the reset address lies.
std::string checkVectors(uint32_t stack, uint32_t reset)
{
    const bool inSram = stack >= 0x20000000u && stack <= 0x3FFFFFFFu;
    // The stack pointer starts at the end of its memory, so the end of the
    // core-coupled memory itself is a valid value.
    const bool inCcm = stack >= 0x10000000u && stack <= 0x10010000u;
    if (!inSram && !inCcm)
        return formatText("Firmware's stack pointer 0x%08x is not in RAM", stack);
    // Cortex-M cores run Thumb code alone and take bit 0 of the address as its mark: 0x08000101
    // passes, 0x08000100 is refused.
    if (!(reset & 1u))
        return formatText("Firmware's reset address 0x%08x is not a Thumb address", reset);
    return std::string();
}

} // namespace

std::string checkFirmwareImage(const uint8_t *data, uint32_t size, uint32_t base)
{
    if (!data || size == 0)
        return "Firmware image is empty";
    if (base != stm32FlashStart)
        return formatText("Firmware starts at 0x%08x, not at the flash start 0x%08x", base, stm32FlashStart);
    if (size < 8)
        return "Firmware is too short to hold a vector table";
    const uint32_t reset = word(data + 4);
    std::string problem = checkVectors(word(data), reset);
    if (!problem.empty())
        return problem;
    const uint32_t entry = reset & ~1u;
    // Testing entry < base first keeps the subtraction from wrapping, and subtracting avoids an
    // overflow in base + size. With size 0x100, reset 0x080000FF gives offset 0xFE and passes;
    // 0x08000101 gives 0x100 and is refused.
    if (entry < base || entry - base >= size)
        return formatText("Firmware's reset address 0x%08x lies outside the image", reset);
    return std::string();
}

uint32_t stm32FlashSize(uint16_t productId)
{
    const Stm32Part *part = partFor(productId);
    return part ? part->flashKiB * 1024u : 0;
}

std::string checkFirmwareFits(uint32_t size, uint16_t productId)
{
    const Stm32Part *part = partFor(productId);
    if (!part) {
        diagnosticf(stdout, "Unknown STM32 product id 0x%04x: the firmware size is not checked\n", productId);
        return std::string();
    }
    if (size > part->flashKiB * 1024u)
        return formatText("Firmware of %u bytes doesn't fit the %u KiB flash of this %s (product id 0x%04x)", size,
                        part->flashKiB, part->name, unsigned(productId));
    return std::string();
}

std::string checkFirmwareImage(const FirmwareImage &image)
{
    if (image.empty())
        return "Firmware image is empty";
    if (image.start() != stm32FlashStart)
        return formatText(image.start() > stm32FlashStart
                            ? "Firmware's data starts at 0x%08x, not at the flash start 0x%08x"
                            : "Firmware's data starts at 0x%08x, below the flash start 0x%08x",
                        image.start(), stm32FlashStart);
    // A correct start address is not enough, since a hole may follow within the first eight bytes.
    if (!image.covers(stm32FlashStart, 8))
        return "Firmware is too short to hold a vector table";
    uint8_t vectors[8];
    image.read(stm32FlashStart, vectors, sizeof vectors);
    const uint32_t reset = word(vectors + 4);
    std::string problem = checkVectors(word(vectors), reset);
    if (!problem.empty())
        return problem;
    if (!image.covers(reset & ~1u, 2))
        return formatText("Firmware's reset address 0x%08x lies outside the image", reset);
    return std::string();
}

uint32_t stm32LargestFlash()
{
    uint32_t largest = 0;
    for (const Stm32Part &p : parts)
        largest = std::max(largest, p.flashKiB * 1024u);
    return largest;
}

uint32_t stm32FamilyFlash(uint16_t productId)
{
    const Stm32Part *part = partFor(productId);
    if (!part)
        return stm32LargestFlash();
    uint32_t largest = 0;
    for (const Stm32Part &p : parts) {
        if (p.family == part->family)
            largest = std::max(largest, p.flashKiB * 1024u);
    }
    return largest;
}

const char *stm32RegionName(uint32_t address)
{
    for (const Region &r : regions) {
        if (address >= r.first && address <= r.last)
            return r.name;
    }
    return nullptr;
}

std::string checkFlashOnly(const FirmwareImage &image, const std::string &fileName)
{
    unsigned line = 0;
    uint32_t address = 0;
    if (!image.firstOutside(stm32FlashStart, uint64_t(stm32FlashStart) + stm32LargestFlash(), &line, &address))
        return std::string();
    const char *region = stm32RegionName(address);
    return whereText(fileName, line, address) + " is outside the flash" +
           (region ? formatText(" (%s)", region) : std::string()) + "; this program writes the flash only";
}

std::string checkFirmwareInFlash(const FirmwareImage &image, const std::string &fileName, uint32_t flashBytes,
                                 uint16_t productId)
{
    const Stm32Part *part = partFor(productId);
    if (flashBytes == 0) {
        if (part) {
            flashBytes = part->flashKiB * 1024u;
        } else {
            flashBytes = stm32FamilyFlash(productId);
            diagnosticf(stdout, "Unknown STM32 product id 0x%04x: its flash is taken to be at most %u KiB, the largest of "
                        "the parts this program knows\n",
                        productId, flashBytes / 1024u);
        }
    }
    unsigned line = 0;
    uint32_t address = 0;
    if (!image.firstOutside(stm32FlashStart, uint64_t(stm32FlashStart) + flashBytes, &line, &address))
        return std::string();
    const std::string which = part ? formatText("%s, product id 0x%04x", part->name, unsigned(productId))
                                   : formatText("product id 0x%04x", unsigned(productId));
    return whereText(fileName, line, address) +
           formatText(" is outside the %s flash of this generator (%s)", flashSizeText(flashBytes).c_str(),
                      which.c_str());
}
