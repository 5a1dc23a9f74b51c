// A firmware image as the bytes an Intel HEX file gives and nothing else:
// the blocks of data at their device addresses, with the holes between them
// left out, so that a firmware update writes (and erases) only where the
// file has data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A run of data bytes from address on.
struct FirmwareSegment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes; // never empty in an image
};

// Where a file gave a run of data: records of recordLength bytes each, one
// after the other on consecutive lines from firstLine on, the byte at
// address + i from line firstLine + i / recordLength.
struct FirmwareLines {
    uint32_t address = 0;
    uint32_t end = 0; // one past the run's last byte
    unsigned firstLine = 0;
    uint32_t recordLength = 1;
};

struct FirmwareImage {
    // Sorted by address and apart from each other: data that touches or
    // overlaps is one segment. address + bytes.size() never passes 2^32 - 1.
    std::vector<FirmwareSegment> segments;
    // The lines each byte came from, as readFirmwareImage() found them: for
    // every data byte the line that gave it first, in runs sorted by address
    // and apart from each other. Empty for an image not read from a file.
    std::vector<FirmwareLines> lines;

    bool empty() const { return segments.empty(); }
    // The lowest data address (0 for an empty image).
    uint32_t start() const;
    // One past the highest data address (0 for an empty image).
    uint32_t end() const;
    // How many data bytes the image holds: the sum of the segment sizes.
    uint32_t dataBytes() const;
    // Whether every byte from address up to address + n is data (true for
    // n 0).
    bool covers(uint32_t address, uint32_t n) const;
    // Copies the n bytes from address on into out; bytes that are no data
    // (holes, and whatever lies beyond the image or the address space) are
    // fill. For looking at the vector table and the like.
    void read(uint32_t address, uint8_t *out, uint32_t n, uint8_t fill = 0xFF) const;
    // The data outside from..to (to exclusive, up to 2^32): false when there
    // is none. Else true with *line the first line of the file, in the file's
    // order, that gave data outside, and *address its first byte outside
    // (with no lines known: *line 0, and *address the lowest byte outside).
    bool firstOutside(uint32_t from, uint64_t to, unsigned *line, uint32_t *address) const;
};

// Reads the Intel HEX file at path into image. The file must be as whole and
// valid as readHexFile() wants it, and is refused for the same reasons with
// the same sentences (e.g. "fw.hex: line 812: bad checksum"): every line up
// to the end-of-file record a record with a good checksum, blank lines and
// blanks at line ends tolerated, what follows the end-of-file record ignored,
// at least one data byte.
//
// Addresses: every data record lies at its offset plus the upper address of
// the last extended linear address record before it (0 before the first, so
// such data is at its 16-bit address); a record runs on across a 64 KiB
// boundary. Extended segment address records are not applied: a non-zero
// one refuses the file. Start address records are ignored. Data that would
// reach the last byte of the 4 GiB address space is refused.
//
// Records may come in any order. One that repeats bytes an earlier one gave
// is accepted when the bytes agree; when they do not, the file is refused
// naming both lines and the first address where they differ: "fw.hex: line
// 40: data at 0x08000010 differs from line 12".
//
// The image keeps the line each byte came from (FirmwareImage::lines), so
// that a check of where the data lies can name the line.
//
// Memory grows with the file's data, never with the span of its addresses.
// Prints nothing. On success returns true with reason (when given) empty;
// otherwise returns false with image empty and reason set to why.
bool readFirmwareImage(const char *path, FirmwareImage &image, std::string *reason = nullptr);

// What a firmware update writes and reads back of the image: its segments,
// where a gap of fewer than 16 bytes is filled with 0xFF (the erased value)
// and the segments on either side go as one piece. No two pieces then share
// a flash word (an STM32F1 cannot program a half-word twice), and a short
// gap costs no command of its own; longer gaps are not written at all.
std::vector<FirmwareSegment> firmwareWritePieces(const FirmwareImage &image);
