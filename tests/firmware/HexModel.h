// For the property tests of the HEX readers: a writer of Intel HEX files
// from data records, and a reader of Intel HEX text written from the format's
// rules alone (one line at a time, every byte in a map), to compare the
// readers with on any file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Data at a device address: one data record of 1 to 255 bytes.
struct DataRecord {
    uint32_t address = 0;
    Bytes bytes;
    // How the writer sets it down, bit by bit: a blank line before it, its
    // extended linear address record repeated before it, blanks after it,
    // its digits in lower case, a zero extended segment address record
    // before it, a start linear address record before it, an empty data
    // record before it.
    uint8_t style = 0;
};

// The whole file's manner.
struct HexFileStyle {
    bool crlf = false;        // CR LF line ends
    bool textAfterEnd = false;// lines after the end-of-file record
    bool lastLineEnd = true;  // a line end after the end-of-file record
};

struct HexText {
    std::string text;
    std::vector<unsigned> recordLines; // the line of each data record
};

// A valid Intel HEX file of the records in their order; a record runs on
// across a 64 KiB boundary as the format allows.
HexText writeHexFile(const std::vector<DataRecord> &records, const HexFileStyle &style);

// What a reader makes of a file.
struct ModelRead {
    bool ok = false;
    std::string reason;                // refused: the sentence
    std::map<uint32_t, uint8_t> bytes; // read: every data byte
    uint32_t base = 0;                 // the contiguous image's start
    uint32_t size = 0;                 // and its size
};

// The sparse reader: overlaps must agree, data may lie anywhere below the
// top of the address space. The contiguous one: a later record overwrites
// an earlier one, the image starts at the first extended linear address
// before any data and spans at most maxSpan bytes from there.
ModelRead modelReadSparse(const std::string &text, const std::string &name);
ModelRead modelReadContiguous(const std::string &text, const std::string &name, uint32_t maxSpan);

// The longest line a record can be: a colon, then count, address, type, 255
// data bytes and the checksum in two digits each.
constexpr size_t longestHexRecord = 1 + 2 * (1 + 2 + 1 + 255 + 1);
