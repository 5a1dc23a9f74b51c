// How the flash of an STM32 is divided into the units its bootloader erases:
// pages on the F1 families (ERASE takes page numbers), sectors on the F4
// families (EXTENDED ERASE takes sector numbers); and which of them an image
// needs, so that an update erases those and leaves the rest of the flash as
// it is.
#pragma once

#include <cstdint>
#include <vector>

struct FirmwareImage;

// Where the part keeps its flash size in KiB (a 16-bit word, readable with
// READ MEMORY): 0x1FFFF7E0 on the F1 families, 0x1FFF7A22 on the F4
// families; 0 for a product id not in the table.
uint32_t stm32FlashSizeRegister(uint16_t productId);

// The option half-word that holds DB1M, on the parts that have it: the
// STM32F42x/43x (product id 0x0419). ST's reference manual RM0090 lays out
// their user option bytes of bank 1 as 16 bits at 0x1FFFC000 (USER and RDP)
// and 16 bits at 0x1FFFC008: bit 15 SPRMOD (what the nWRP bits protect
// against), bit 14 DB1M (dual bank on 1 MiB devices), bits 13:12 reserved,
// bits 11:0 nWRP of sectors 0-11; the 48 bits above each half-word are
// reserved. READ MEMORY gives the half-word as two bytes, low byte first.
// 0 for every other product id (on the F40x, bit 14 is reserved).
uint32_t stm32OptionWordWithDb1m(uint16_t productId);
// Whether DB1M is set in that half-word, as READ MEMORY gave its two bytes.
bool stm32Db1mSet(const uint8_t optionWord[2]);
// The one flash size DB1M changes: with it set, a 1 MiB STM32F42x/43x is
// two banks of 512 KiB.
constexpr uint32_t stm32Db1mFlashBytes = 1024 * 1024;

// A page (F1) or a sector (F4): its number for the erase command, and the
// flash it spans.
struct FlashUnit {
    uint16_t number = 0;
    uint32_t address = 0;
    uint32_t size = 0;
};

struct FlashLayout {
    // In address order, one after the other from stm32FlashStart (their
    // numbers need not follow each other: a second bank's start at 12);
    // empty when the part's layout is not known.
    std::vector<FlashUnit> units;
    // True: sector numbers, for EXTENDED ERASE (F4). False: page numbers, for
    // ERASE (F1); an ERASE list holds one byte a page, so pages above 255
    // (the second half of an XL-density part) cannot be named in it.
    bool sectors = false;

    bool known() const { return !units.empty(); }
};

// The layout of the part's flash of flashBytes bytes, as its flash size
// register gives it (0 when that could not be read: the size of the largest
// part with this id is used then, as stm32FlashSize() gives it).
//
// F1, page n at stm32FlashStart + n * page size: 1 KiB pages for the low- and
// medium-density parts and the medium-density value line (0x0412, 0x0410,
// 0x0420); 2 KiB pages for the high-density, XL-density, connectivity line
// and high-density value line parts (0x0414, 0x0430, 0x0418, 0x0428).
// F4 (0x0413, 0x0419, 0x0423, 0x0433, 0x0431, 0x0421): sectors of 16, 16, 16,
// 16 and 64 KiB, then of 128 KiB each; on a 0x0419 part of more than 1 MiB
// the second MiB is bank 2 at 0x08100000, laid out alike with its sectors
// numbered from 12. dualBank1M is the DB1M option bit of a 0x0419 part of
// exactly 1 MiB: set, its flash is two banks of 512 KiB, sectors 0-7 from
// 0x08000000 and sectors 12-19 from 0x08080000; it changes nothing for any
// other part or size.
//
// The units cover flashBytes exactly: a last unit that would pass the end is
// cut short there. An unknown product id, or a size larger than the largest
// part with the id has, gives an empty layout.
FlashLayout stm32FlashLayout(uint16_t productId, uint32_t flashBytes, bool dualBank1M = false);

// The units that hold at least one byte of the image's data, each once, in
// address order. False (units empty) when the layout is not known or any
// data lies outside it; true with no units for an empty image.
bool flashUnitsFor(const FlashLayout &layout, const FirmwareImage &image, std::vector<FlashUnit> &units);
