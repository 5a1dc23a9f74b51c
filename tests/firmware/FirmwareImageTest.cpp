// readFirmwareImage(): Intel HEX files as the data they hold, holes left
// out; and the image's own accessors.
#include "FirmwareImage.h"
#include "TestFiles.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
// An image's segments as (address, bytes), for comparing and printing.
using Blocks = std::vector<std::pair<uint32_t, Bytes>>;

// Flattens the segments in their stored order without sorting or merging, so a comparison with
// expected blocks also checks the order and the joining done by the reader.
Blocks blocksOf(const FirmwareImage &image)
{
    Blocks blocks;
    for (const FirmwareSegment &s : image.segments)
        blocks.emplace_back(s.address, s.bytes);
    return blocks;
}

// The cast keeps the low eight bits, so a run going past 0xFF continues at 0. counting(0xF0, 15)
// stays below that and gives 0xF0 to 0xFE.
Bytes counting(uint8_t first, size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Puts a newline after every record, the last one included. The position of a string in the list,
// counted from one, is therefore the line number that a refusal reports.
std::string lines(const std::vector<std::string> &list)
{
    std::string text;
    for (const std::string &l : list)
        text += l + "\n";
    return text;
}

// Shared by the parameterised tests and the plain TEST_F cases. googletest builds a new fixture
// for each test, so the directory, the image and the reason start afresh each time.
class FirmwareImageRead : public testing::Test {
protected:
    // Reads text as the file firmware.hex; the reader must print nothing.
    bool load(const std::string &text)
    {
        const std::string path = dir.file("firmware.hex");
        writeFile(path, text);
        image.segments = {FirmwareSegment{0x1234, {0xAA}}}; // what a refusal must clear
        // A success has to overwrite this with an empty string. Leaving the reason alone would
        // fail the good-file tests as surely as setting a wrong one.
        reason = "not set";
        // Capture must begin right before the call and be ended by GetCapturedStdout(), since
        // googletest allows only one stdout capture at a time. The check on the output is
        // non-fatal, so load() still returns the reader's result.
        testing::internal::CaptureStdout();
        const bool ok = readFirmwareImage(path.c_str(), image, &reason);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        return ok;
    }

    TempDir dir;
    FirmwareImage image;
    std::string reason;
};

struct GoodFile {
    const char *name;
    std::vector<std::string> lines;
    Blocks blocks;
};

// googletest finds this through the parameter's type and prints the case name on failure, instead
// of dumping the raw bytes of the struct.
void PrintTo(const GoodFile &c, std::ostream *os) { *os << c.name; }

// FirmwareImageRead already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class FirmwareImageGoodFile : public FirmwareImageRead, public testing::WithParamInterface<GoodFile> {};

TEST_P(FirmwareImageGoodFile, HoldsExactlyTheRecordsData)
{
    ASSERT_TRUE(load(lines(GetParam().lines))) << reason;
    EXPECT_EQ(reason, "");
    const Blocks &expected = GetParam().blocks;
    EXPECT_EQ(blocksOf(image), expected);
    // Only stored bytes are counted. For holeBetweenTwoRecords that is 8 + 2 = 10, although
    // start() and end() lie 0xFC02 apart.
    uint32_t total = 0;
    for (const auto &block : expected)
        total += uint32_t(block.second.size());
    EXPECT_EQ(image.dataBytes(), total);
    EXPECT_EQ(image.start(), expected.front().first);
    // end() is one past the last byte. The highest case holds 0xFFFFFFFD and 0xFFFFFFFE, so its
    // end is 0xFFFFFFFF, the largest value that still fits in 32 bits. front() and back() need at
    // least one block in each case.
    EXPECT_EQ(image.end(), expected.back().first + expected.back().second.size());
}

// Blocks are listed by ascending address, whatever the order of the records. In
// identicalOverlapBridgesTwoBlocks the third record covers addresses 1 to 5: it agrees with the
// bytes at 1 and 5 and fills 2 to 4, leaving one block from 0 to 6. In the case with ignored
// records, the data after the end-of-file record must not appear, and the zero segment record must
// not cancel the upper address 0x0800.
INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareImageGoodFile,
    testing::Values(
        // A vector table and calibration data in the last KiB of 64 KiB:
        // nothing in between.
        GoodFile{"holeBetweenTwoRecords",
                 {elaLine(0x0800), hexLine(0x0000, 0, counting(1, 8)), hexLine(0xFC00, 0, {0xC0, 0xC1}), eofLine},
                 {{0x08000000, counting(1, 8)}, {0x0800FC00, {0xC0, 0xC1}}}},
        GoodFile{"adjacentRecordsMerge",
                 {elaLine(0x0800), hexLine(0x0000, 0, {1, 2}), hexLine(0x0002, 0, {3, 4}), eofLine},
                 {{0x08000000, {1, 2, 3, 4}}}},
        GoodFile{"recordBeforeItsNeighbourMerges",
                 {elaLine(0x0800), hexLine(0x0002, 0, {3, 4}), hexLine(0x0000, 0, {1, 2}), eofLine},
                 {{0x08000000, {1, 2, 3, 4}}}},
        GoodFile{"recordFillingAHoleJoinsBothSides",
                 {hexLine(0x0000, 0, {1, 2}), hexLine(0x0004, 0, {5, 6}), hexLine(0x0002, 0, {3, 4}), eofLine},
                 {{0x0000, counting(1, 6)}}},
        GoodFile{"dataBeforeAnyAddressRecordAtIts16BitAddress",
                 {hexLine(0x0010, 0, {1, 2}), elaLine(0x0800), hexLine(0x0000, 0, {3}), eofLine},
                 {{0x0010, {1, 2}}, {0x08000000, {3}}}},
        GoodFile{"identicalRepeatAccepted",
                 {hexLine(0x0000, 0, {1, 2, 3, 4}), hexLine(0x0001, 0, {2, 3}), hexLine(0x0000, 0, {1, 2, 3, 4}),
                  eofLine},
                 {{0x0000, {1, 2, 3, 4}}}},
        GoodFile{"recordAroundAnEarlierOne", {hexLine(0x0001, 0, {2}), hexLine(0x0000, 0, {1, 2, 3}), eofLine},
                 {{0x0000, {1, 2, 3}}}},
        GoodFile{"identicalOverlapBridgesTwoBlocks",
                 {hexLine(0x0000, 0, {1, 2}), hexLine(0x0005, 0, {6, 7}), hexLine(0x0001, 0, counting(2, 5)),
                  eofLine},
                 {{0x0000, counting(1, 7)}}},
        GoodFile{"recordRunsOnAcross64KiB",
                 {elaLine(0x0800), hexLine(0xFFFE, 0, {1, 2, 3, 4}), eofLine},
                 {{0x0800FFFE, {1, 2, 3, 4}}}},
        GoodFile{"emptyRecordsZeroSegmentAndStartAddressesIgnored",
                 {elaLine(0x0800), hexLine(0x0100, 0, {}), hexLine(0, 2, {0, 0}), hexLine(0, 5, {8, 0, 1, 0x41}),
                  hexLine(0, 3, {0, 0, 0, 0}), hexLine(0x0000, 0, {1}), eofLine, hexLine(0x0004, 0, {9})},
                 {{0x08000000, {1}}}},
        GoodFile{"lastByteBelowTheTopOfTheAddressSpace",
                 {elaLine(0xFFFF), hexLine(0xFFFD, 0, {1, 2}), eofLine},
                 {{0xFFFFFFFD, {1, 2}}}}),
    [](const testing::TestParamInfo<GoodFile> &info) { return std::string(info.param.name); });

struct RefusedFile {
    const char *name;
    std::vector<std::string> lines;
    std::string reason; // after "firmware.hex: "
};

void PrintTo(const RefusedFile &c, std::ostream *os) { *os << c.name; }

class FirmwareImageRefusedFile : public FirmwareImageRead, public testing::WithParamInterface<RefusedFile> {};

// The expected reason starts with the bare file name, though the reader was given the full path.
// The image must come back empty, which load() makes meaningful by putting a segment in it
// beforehand.
TEST_P(FirmwareImageRefusedFile, IsRefusedWithItsReason)
{
    EXPECT_FALSE(load(lines(GetParam().lines)));
    EXPECT_EQ(reason, "firmware.hex: " + GetParam().reason);
    EXPECT_TRUE(image.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareImageRefusedFile,
    testing::Values(
        RefusedFile{"overlapWithOtherData",
                    {elaLine(0x0800), hexLine(0x0000, 0, {1, 2, 3, 4}), hexLine(0x0002, 0, {3, 9}), eofLine},
                    "line 3: data at 0x08000003 differs from line 2"},
        // Runs of records on consecutive lines: the line that gave the byte.
        RefusedFile{"overlapNamesTheLineOfTheByte",
                    {elaLine(0x0800), hexLine(0x0000, 0, counting(0, 16)), hexLine(0x0010, 0, counting(16, 16)),
                     hexLine(0x0020, 0, counting(32, 16)), hexLine(0x0024, 0, {36, 0}), eofLine},
                    "line 5: data at 0x08000025 differs from line 4"},
        RefusedFile{"overlapAcrossAnAddressRecord",
                    {elaLine(0x0800), hexLine(0xFFF0, 0, counting(0, 16)), elaLine(0x0801),
                     hexLine(0x0000, 0, counting(16, 16)), hexLine(0x0010, 0, counting(32, 16)), elaLine(0x0800),
                     hexLine(0xFFF8, 0, {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 0}), eofLine},
                    "line 7: data at 0x08010007 differs from line 4"},
        // A record partly repeating earlier data keeps the rest under its own line.
        RefusedFile{"overlapWithTheRestOfAPartlyRepeatedRecord",
                    {hexLine(0x0004, 0, {5, 6}), hexLine(0x0000, 0, counting(1, 8)), hexLine(0x0007, 0, {0}), eofLine},
                    "line 3: data at 0x00000007 differs from line 2"},
        RefusedFile{"firstDifferenceIsNamed",
                    {hexLine(0x0000, 0, {1}), hexLine(0x0002, 0, {3}), hexLine(0x0000, 0, {1, 0, 0}), eofLine},
                    "line 3: data at 0x00000002 differs from line 2"},
        RefusedFile{"topOfTheAddressSpace",
                    {elaLine(0xFFFF), hexLine(0xFFFE, 0, {1, 2}), eofLine},
                    "line 2: data at 0xfffffffe runs past the end of the address space"},
        RefusedFile{"onlyEmptyDataRecords", {elaLine(0x0800), hexLine(0, 0, {}), eofLine}, "no data"}),
    [](const testing::TestParamInfo<RefusedFile> &info) { return std::string(info.param.name); });

// Records of a MiB written from the last to the first, across 64 KiB
// boundaries, make the one segment they were cut from.
TEST_F(FirmwareImageRead, RecordsInReverseOrderMakeOneSegment)
{
    Bytes expected(1u << 20);
    // i * 13 alone repeats every 256 bytes. Adding i / 256 shifts each block by one, so
    // neighbouring blocks differ: byte 0 is 0 and byte 256 is 1.
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<uint8_t>(i * 13 + i / 256);
    std::string text;
    // Zero matches no upper address used below, so the first record written is preceded by an
    // address record.
    uint32_t upper = 0;
    // The size must be a multiple of 32 for offset to land exactly on 0. Otherwise the unsigned
    // subtraction would wrap and the loop would run on.
    for (uint32_t offset = uint32_t(expected.size()); offset > 0;) {
        offset -= 32;
        // An address record is needed only when the upper half changes. The first offset, 0xFFFE0,
        // gives 0x080F, and the last records fall under 0x0800.
        if (upper != 0x0800 + offset / 0x10000) {
            upper = 0x0800 + offset / 0x10000;
            text += elaLine(static_cast<uint16_t>(upper)) + "\n";
        }
        text += hexLine(static_cast<uint16_t>(offset), 0,
                        Bytes(expected.begin() + offset, expected.begin() + offset + 32)) + "\n";
    }
    ASSERT_TRUE(load(text + eofLine + "\n")) << reason;
    // Fatal, because segments[0] is indexed below.
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.start(), 0x08000000u);
    EXPECT_TRUE(image.segments[0].bytes == expected);
}

TEST_F(FirmwareImageRead, MissingFileIsNamed)
{
    // This test calls the reader directly because load() would create the file. The segment set
    // here shows that a failure to open also clears the image.
    image.segments = {FirmwareSegment{0, {1}}};
    EXPECT_FALSE(readFirmwareImage(dir.file("absent.hex").c_str(), image, &reason));
    EXPECT_EQ(reason, std::string("absent.hex: ") + std::strerror(ENOENT));
    EXPECT_TRUE(image.empty());
}

TEST(FirmwareImageAccess, ReadFillsTheHolesAndCoversOnlyData)
{
    FirmwareImage image;
    // Set by hand in ascending order without overlaps. The last segment ends at 0xFFFFFFFE,
    // leaving the very top address without data.
    image.segments = {{0x100, {1, 2}}, {0x104, {5}}, {0xFFFFFFF0, counting(0xF0, 15)}};

    uint8_t out[7];
    // Covers 0xFF to 0x105: one fill byte before the data, two for the hole at 0x102 and 0x103,
    // and one after 0x104.
    image.read(0xFF, out, sizeof out, 0xEE);
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{0xEE, 1, 2, 0xEE, 0xEE, 5, 0xEE}));
    // Past the top of the address space is fill as well.
    uint8_t top[12];
    // Without a fourth argument the fill is 0xFF. Seven bytes come from the segment, one is the
    // empty address 0xFFFFFFFF, and four lie beyond it.
    image.read(0xFFFFFFF8, top, sizeof top);
    EXPECT_EQ(Bytes(top, top + 12), (Bytes{0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // A span is covered only if every byte in it is data, so an empty span counts as covered even
    // at 0x50. The last entry reaches 0xFFFFFFFF, which holds nothing, and its address + n would
    // wrap to 0 in 32 bits.
    const struct {
        uint32_t address, n;
        bool covered;
    } spans[] = {{0x100, 2, true},  {0x101, 1, true},         {0x100, 3, false},       {0xFF, 2, false},
                 {0x104, 1, true},  {0x105, 1, false},        {0x102, 3, false},       {0x50, 0, true},
                 {0x0, 1, false},   {0xFFFFFFF0, 15, true},   {0xFFFFFFF8, 8, false}};
    for (const auto &s : spans)
        EXPECT_EQ(image.covers(s.address, s.n), s.covered) << std::hex << s.address << " + " << s.n;

    EXPECT_EQ(image.dataBytes(), 18u);
    EXPECT_EQ(FirmwareImage().start(), 0u);
    EXPECT_EQ(FirmwareImage().end(), 0u);
}

} // namespace

// What an update writes: segments closer than 16 bytes go as one piece, the
// gap filled with the erased value; farther ones stay apart.
TEST(FirmwareImageAccess, WritePiecesJoinOnlyShortGaps)
{
    FirmwareImage image;
    // The gaps sit on either side of the limit: 15 bytes are joined and exactly 16 are not.
    image.segments = {{0x08000000, {1, 2, 3}}, {0x08000003 + 15, {4}}, {0x08000400, {5, 6}}, {0x08000402 + 16, {7}}};
    const std::vector<FirmwareSegment> pieces = firmwareWritePieces(image);
    ASSERT_EQ(pieces.size(), 3u);
    Bytes joined{1, 2, 3};
    // Three data bytes plus 15 of fill make 18; the byte from the second segment then completes a
    // piece of 19.
    joined.resize(18, 0xFF);
    joined.push_back(4);
    EXPECT_EQ(pieces[0].address, 0x08000000u);
    EXPECT_EQ(pieces[0].bytes, joined);
    EXPECT_EQ(pieces[1].address, 0x08000400u);
    EXPECT_EQ(pieces[1].bytes, (Bytes{5, 6}));
    EXPECT_EQ(pieces[2].address, 0x08000412u);
    EXPECT_EQ(pieces[2].bytes, (Bytes{7}));
}
