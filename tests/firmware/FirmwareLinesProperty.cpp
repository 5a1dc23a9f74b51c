// Property: for any HEX file, however its records lie, repeat each other or
// come in whatever order, the line and address FirmwareImage::firstOutside()
// names are those of the first record in the file's order that gives data
// outside the range, and its first byte outside: what a reader that walked
// the records one by one would name.
#include "FirmwareImage.h"
#include "TestFiles.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace {

// A run of records of one length on consecutive lines, one after the other
// from its start (an address record comes between two of them where their
// upper 16 address bits change).
struct Run {
    int start;      // from the range's start, in bytes
    int length;     // of each record
    int count;
};

void showValue(const Run &r, std::ostream &os)
{
    os << "{start " << r.start << ", " << r.count << " records of " << r.length << "}";
}

// Every byte's value follows from its address, so records that repeat
// bytes agree.
uint8_t byteAt(uint32_t address)
{
    return static_cast<uint8_t>(address * 37u + (address >> 8));
}

} // namespace

RC_GTEST_PROP(FirmwareImageLines, FirstOutsideNamesTheFirstRecordInFileOrder, ())
{
    const uint32_t from = 0x08000000;
    const uint32_t width = *rc::gen::inRange<uint32_t>(1, 600);
    const uint64_t to = uint64_t(from) + width;
    const auto runs = *rc::gen::container<std::vector<Run>>(rc::gen::build<Run>(
        rc::gen::set(&Run::start, rc::gen::inRange(-80, int(width) + 80)),
        rc::gen::set(&Run::length, rc::gen::inRange(1, 40)), rc::gen::set(&Run::count, rc::gen::inRange(1, 6))));
    RC_PRE(!runs.empty());

    std::string text;
    unsigned line = 0;
    uint32_t upper = ~0u;
    bool found = false;
    unsigned expectedLine = 0;
    uint32_t expectedAddress = 0;
    for (const Run &run : runs) {
        for (int r = 0; r < run.count; ++r) {
            const uint32_t address = uint32_t(int64_t(from) + run.start + int64_t(r) * run.length);
            if (address >> 16 != upper) {
                upper = address >> 16;
                text += elaLine(uint16_t(upper)) + "\n";
                ++line;
            }
            std::vector<uint8_t> data;
            for (int i = 0; i < run.length; ++i)
                data.push_back(byteAt(address + uint32_t(i)));
            text += hexLine(uint16_t(address), 0, data) + "\n";
            ++line;
            // Data past the record's 64 KiB page belongs to the next one: the
            // reader runs a record on across the boundary, as here.
            const uint64_t end = uint64_t(address) + uint64_t(run.length);
            if (!found && (address < from || end > to)) {
                found = true;
                expectedLine = line;
                expectedAddress = address < from ? address : uint32_t(std::max<uint64_t>(address, to));
            }
        }
    }
    text += std::string(eofLine) + "\n";

    TempDir dir;
    const std::string path = dir.file("fw.hex");
    writeFile(path, text);
    FirmwareImage image;
    std::string reason;
    RC_ASSERT(readFirmwareImage(path.c_str(), image, &reason));

    unsigned gotLine = 0;
    uint32_t gotAddress = 0;
    RC_ASSERT(image.firstOutside(from, to, &gotLine, &gotAddress) == found);
    if (found) {
        RC_ASSERT(gotLine == expectedLine);
        RC_ASSERT(gotAddress == expectedAddress);
    }
    // The lines cover the data exactly, in address order and apart.
    uint64_t covered = 0;
    for (size_t i = 0; i < image.lines.size(); ++i) {
        const FirmwareLines &l = image.lines[i];
        RC_ASSERT(l.end > l.address);
        RC_ASSERT(l.recordLength >= 1u);
        if (i > 0)
            RC_ASSERT(image.lines[i - 1].end <= l.address);
        covered += l.end - l.address;
    }
    RC_ASSERT(covered == uint64_t(image.dataBytes()));
}
