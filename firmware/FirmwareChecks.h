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

// Whether the image fits the part's flash of flashBytes bytes (its real
// size, as the part's flash size register gives it): an empty text when
// everything from stm32FlashStart up to the image's end() does, else e.g.
// "Firmware of 65540 bytes doesn't fit the 64 KiB flash of this generator
// (STM32F10x medium-density, product id 0x0410)". flashBytes 0 stands for a
// size that could not be read: the table's size (stm32FlashSize()) is used
// then, and for a product id not in the table the size is not checked and a
// line on standard output says so, as above.
std::string checkFirmwareFits(const FirmwareImage &image, uint32_t flashBytes, uint16_t productId);
