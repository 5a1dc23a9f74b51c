/*
 * Builds a whole PNG in memory and hands it to writeFile in one piece. RGB565 pixels are first
 * widened to 8-bit RGB and then take the same path as RGB input: each row gets its filter byte,
 * zlib packs all rows as one stream, and the chunks follow the signature. False means that packing
 * or writing failed.
 */
#include "PngWriter.h"

#include <vector>

#include <zlib.h>

#include "SimLog.h"

namespace sim {

namespace {

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The length field counts the data alone, but the checksum covers the type as well, so typeAt
// marks the place just behind the length.
void putChunk(std::vector<uint8_t> &out, const char type[4], const uint8_t *data, size_t len)
{
    put32(out, static_cast<uint32_t>(len));
    size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + len);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + typeAt, static_cast<uInt>(4 + len));
    put32(out, static_cast<uint32_t>(crc));
}

} // namespace

bool writePngRgb(const std::string &path, unsigned width, unsigned height, const uint8_t *rgb)
{
    // Each row is preceded by its filter type, 0 (none).
    const size_t rowBytes = size_t(width) * 3;
    std::vector<uint8_t> raw;
    raw.reserve((rowBytes + 1) * height);
    for (unsigned y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgb + y * rowBytes, rgb + (y + 1) * rowBytes);
    }

    // compressBound gives the worst case, so the buffer is large enough for any input. compress2
    // then sets packedLen to the size really used, and IDAT must take that, not packed.size().
    uLongf packedLen = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedLen);
    if (compress2(packed.data(), &packedLen, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_SPEED) != Z_OK) {
        logLine("cannot compress %s", path.c_str());
        return false;
    }

    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> png(signature, signature + 8);
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filter 0, no interlace
    putChunk(png, "IHDR", header.data(), header.size());
    putChunk(png, "IDAT", packed.data(), packedLen);
    putChunk(png, "IEND", nullptr, 0);
    return writeFile(path, png.data(), png.size());
}

bool writePngRgb565(const std::string &path, unsigned width, unsigned height,
                    const uint8_t *pixels)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        unsigned v = unsigned(pixels[2 * i]) << 8 | pixels[2 * i + 1];
        unsigned r = v >> 11 & 0x1f, g = v >> 5 & 0x3f, b = v & 0x1f;
        // The top bits are repeated below so that full scale stays full scale: red 31 gives 248 |
        // 7 = 255, where a plain shift would stop at 248.
        rgb[3 * i] = static_cast<uint8_t>(r << 3 | r >> 2);
        rgb[3 * i + 1] = static_cast<uint8_t>(g << 2 | g >> 4);
        rgb[3 * i + 2] = static_cast<uint8_t>(b << 3 | b >> 2);
    }
    return writePngRgb(path, width, height, rgb.data());
}

} // namespace sim
