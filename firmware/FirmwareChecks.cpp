/*
 * Judges whether a firmware image can start from the STM32 flash and whether it fits there, for a
 * flat buffer and for a segmented image alike. Each check returns an empty string on success or a
 * sentence about the first failure, and its tests are ordered so that later ones can rely on
 * earlier ones. The size checks look the product id up in a constant table; the image checks share
 * one test of the vector table. Nothing is kept between calls.
 */
#include "FirmwareChecks.h"
#include "FirmwareImage.h"
#include "TextFormat.h"

#include <cstdio>

namespace {

struct Stm32Part {
    uint16_t productId;
    uint32_t flashKiB; // of the largest part with this id
    const char *name;
};

// Product ids of ST's application note AN2606. One id covers a family line
// with several flash sizes; the largest is the limit.
constexpr Stm32Part parts[] = {
    {0x0412, 32, "STM32F10x low-density"},
    {0x0410, 128, "STM32F10x medium-density"},
    {0x0414, 512, "STM32F10x high-density"},
    {0x0430, 1024, "STM32F10x XL-density"},
    {0x0418, 256, "STM32F105/107 connectivity line"},
    {0x0420, 128, "STM32F100 medium-density value line"},
    {0x0428, 512, "STM32F100 high-density value line"},
    {0x0413, 1024, "STM32F405/407/415/417"},
    {0x0419, 2048, "STM32F427/437/429/439"},
    {0x0423, 256, "STM32F401xB/C"},
    {0x0433, 512, "STM32F401xD/E"},
    {0x0431, 512, "STM32F411"},
    {0x0421, 512, "STM32F446"},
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
        std::printf("Unknown STM32 product id 0x%04x: the firmware size is not checked\n", productId);
        return std::string();
    }
    // An exact fit passes: for id 0x0410 the limit is 131072 bytes, and 131073 is refused.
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

std::string checkFirmwareFits(const FirmwareImage &image, uint32_t flashBytes, uint16_t productId)
{
    const Stm32Part *part = partFor(productId);
    if (flashBytes == 0) {
        if (!part) {
            std::printf("Unknown STM32 product id 0x%04x: the firmware size is not checked\n", productId);
            return std::string();
        }
        flashBytes = part->flashKiB * 1024u;
    }
    // Holes count towards the size, because it runs from the flash start to the image's end: an
    // end of 0x08010004 gives 65540. The comparison keeps the subtraction from wrapping.
    const uint32_t size = image.end() > stm32FlashStart ? image.end() - stm32FlashStart : 0;
    if (size <= flashBytes)
        return std::string();
    const std::string flash = flashBytes % 1024u ? formatText("%u-byte", flashBytes)
                                                 : formatText("%u KiB", flashBytes / 1024u);
    // The part can still be null here when flashBytes was given, so the message then names just
    // the id.
    const std::string which = part ? formatText("%s, product id 0x%04x", part->name, unsigned(productId))
                                   : formatText("product id 0x%04x", unsigned(productId));
    return formatText("Firmware of %u bytes doesn't fit the %s flash of this generator (%s)", size, flash.c_str(),
                    which.c_str());
}
