// What a firmware update checks before it erases anything: that an image
// can start from the beginning of an STM32's flash, and that it fits the
// flash of the part the bootloader names with its product id.
#pragma once

#include <cstdint>
#include <string>

// Where the flash of every STM32 starts; the image is written and started there.
constexpr uint32_t stm32FlashStart = 0x08000000;

// Checks an image before it is flashed: it starts at stm32FlashStart; its
// first word (little-endian) is an initial stack pointer in RAM (SRAM
// 0x20000000 to 0x3FFFFFFF, or the F4's core-coupled memory 0x10000000 up to
// its end 0x10010000); its second is a reset address with the Thumb bit set
// that lies inside the image. Returns an empty text when all hold, else the
// sentence that says which check failed.
std::string checkFirmwareImage(const uint8_t *data, uint32_t size, uint32_t base);

// The flash size in bytes of the largest STM32 with this product id (as GET
// ID reports it), or 0 when the id is not in the table.
uint32_t stm32FlashSize(uint16_t productId);

// Whether size bytes fit the flash of the part: an empty text when they do,
// else the sentence that says they do not. For a product id not in the table
// the size is not checked; a line on standard output says so.
std::string checkFirmwareFits(uint32_t size, uint16_t productId);
