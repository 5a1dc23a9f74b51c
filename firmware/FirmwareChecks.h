// What a firmware update checks before it erases anything: that an image
// can start from the beginning of an STM32's flash, and that it fits the
// flash of the part the bootloader names with its product id.
#pragma once

#include <cstdint>
#include <string>

struct FirmwareImage;

// Where the flash of every STM32 starts; the image is written and started there.
constexpr uint32_t stm32FlashStart = 0x08000000;

// Checks an image before it is flashed: it starts at stm32FlashStart; its
// first word (little-endian) is an initial stack pointer in RAM (SRAM
// 0x20000000 to 0x3FFFFFFF, or the F4's core-coupled memory 0x10000000 up to
// its end 0x10010000); its second is a reset address with the Thumb bit set
// that lies inside the image. Returns an empty text when all hold, else the
// sentence that says which check failed.
std::string checkFirmwareImage(const uint8_t *data, uint32_t size, uint32_t base);

// The same checks on an image as the HEX file gives it, holes and all: its
// lowest data address is stm32FlashStart ("Firmware's data starts at
// 0x08004000, not at the flash start 0x08000000", or "..., below the flash
// start ..."); the vector table's two words are data ("Firmware is too
// short to hold a vector table" when they are not); the stack pointer in RAM
// as above; the reset address a Thumb address whose instruction (the two
// bytes at it) lies inside a data segment, not in a hole.
std::string checkFirmwareImage(const FirmwareImage &image);

// The flash size in bytes of the largest STM32 with this product id (as GET
// ID reports it), or 0 when the id is not in the table.
uint32_t stm32FlashSize(uint16_t productId);

// Whether size bytes fit the flash of the part: an empty text when they do,
// else the sentence that says they do not. For a product id not in the table
// the size is not checked; a line on standard output says so.
std::string checkFirmwareFits(uint32_t size, uint16_t productId);

// The largest flash of any STM32 in the table: 2 MiB (STM32F42x/43x). A
// file's data must lie within that much from stm32FlashStart on before the
// part is known.
uint32_t stm32LargestFlash();

// The largest flash of the family of the product id: 1 MiB for the STM32F1
// ids, 2 MiB for the STM32F4 ones. The family of an id not in the table is
// not known: stm32LargestFlash() then.
uint32_t stm32FamilyFlash(uint16_t productId);

// What an STM32F1 or STM32F4 keeps at address outside its flash, as a
// message names it ("option bytes", "system memory", "OTP", "SRAM",
// "peripherals", ...), or null where neither family has anything this
// table names (the flash itself, or reserved space).
const char *stm32RegionName(uint32_t address);

// Whether all the image's data lies in the flash as far as any known part
// has it: from stm32FlashStart up to stm32LargestFlash() on. An empty text
// when it does; else, for the first line of the file that gave data outside
// (fileName as messages name the file), e.g. "fw.hex: line 812: data at
// 0x1FFFF800 is outside the flash (option bytes); this program writes the
// flash only" (the region in brackets when stm32RegionName() names it; the
// line left out when the image does not know its lines).
std::string checkFlashOnly(const FirmwareImage &image, const std::string &fileName);

// Whether the image's data lies in the part's flash of flashBytes bytes (its
// real size, as the part's flash size register gives it) from
// stm32FlashStart on: an empty text when it does, else e.g. "fw.hex: line
// 4097: data at 0x08010000 is outside the 64 KiB flash of this generator
// (STM32F10x medium-density, product id 0x0410)", for the first line that
// gave data outside. flashBytes 0 stands for a size that could not be read:
// the table's size (stm32FlashSize()) is used then, and for a product id
// not in the table the largest flash of its family (stm32FamilyFlash()),
// which a line on standard output says.
std::string checkFirmwareInFlash(const FirmwareImage &image, const std::string &fileName, uint32_t flashBytes,
                                 uint16_t productId);
