// A minimal PNG writer for the simulator's picture dumps.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Writes an 8-bit RGB picture (3 bytes a pixel, rows top to bottom, no padding).
bool writePngRgb(const std::string &path, unsigned width, unsigned height, const uint8_t *rgb);

// Writes a picture of 16-bit RGB565 pixels stored high byte first.
bool writePngRgb565(const std::string &path, unsigned width, unsigned height,
                    const uint8_t *pixels);

} // namespace sim
