// What the HEX readers hold while they read: a line buffer however long a
// line is, and the file's data however far apart its addresses lie.
#include "AllocationPeak.h"
#include "FirmwareFile.h"
#include "FirmwareImage.h"
#include "TestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

namespace {

constexpr size_t MiB = 1024 * 1024;
constexpr size_t longFileBytes = 32 * MiB;

// What the sparse reader may hold besides its line buffer: once a file has
// given data, it takes room for as much as the file could hold (two digits a
// byte), whatever follows.
size_t roomForData(bool dataSeen, size_t fileBytes)
{
    return dataSeen ? fileBytes / 2 : 0;
}

struct LongLine {
    const char *name;
    std::string start; // the file's first characters
    char filler;       // then this, 32 MiB of it, without a line end
    std::string reason; // after "fw.hex: "
    bool dataFirst;    // whether data records come before the long line
};

void PrintTo(const LongLine &c, std::ostream *os) { *os << c.name; }

class HexLongLine : public testing::TestWithParam<LongLine> {
protected:
    std::string writeLongFile()
    {
        const std::string path = dir.file("fw.hex");
        std::ofstream out(path, std::ios::binary);
        out << GetParam().start;
        const std::string block(MiB, GetParam().filler);
        for (size_t i = 0; i < longFileBytes / MiB; ++i)
            out << block;
        out.close();
        EXPECT_TRUE(out) << "cannot write " << path;
        return path;
    }

    TempDir dir;
};

// Both readers refuse the line once it is longer than any record could be,
// holding no more than a small buffer of it.
TEST_P(HexLongLine, IsRefusedHoldingOnlyALineBuffer)
{
    const std::string path = writeLongFile();
    const std::string reason = "fw.hex: " + GetParam().reason;
    {
        const AllocationPeak memory;
        FirmwareImage image;
        std::string why;
        EXPECT_FALSE(readFirmwareImage(path.c_str(), image, &why));
        EXPECT_EQ(why, reason);
        EXPECT_LT(memory.bytes(), 1 * MiB + roomForData(GetParam().dataFirst, longFileBytes));
    }
    {
        const AllocationPeak memory;
        uint8_t *data = nullptr;
        uint32_t size = 0, base = 0;
        std::string why;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(readHexFile(path.c_str(), &data, &size, &base, 0xFF, &why));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "readHexFile: " + reason + "\n");
        EXPECT_EQ(why, reason);
        EXPECT_LT(memory.bytes(), 1 * MiB);
    }
}

INSTANTIATE_TEST_SUITE_P(
    NoLineEnd, HexLongLine,
    testing::Values(
        LongLine{"textNotHex", "", 'A', "line 1: not an Intel HEX record", false},
        LongLine{"hexDigitsWithoutEnd", ":", 'F', "line 1: longer than any Intel HEX record (521 characters)", false},
        LongLine{"recordThenDigits", ":00000001FF", '0', "line 1: longer than any Intel HEX record (521 characters)",
                 false},
        LongLine{"recordThenText", ":00000001FF", 'x', "line 1: not a hexadecimal digit", false},
        LongLine{"afterTwoGoodLines", ":020000040800F2\n:0400000001020304F2\n:10", 'A',
                 "line 3: longer than any Intel HEX record (521 characters)", true}),
    [](const testing::TestParamInfo<LongLine> &info) { return std::string(info.param.name); });

// Blanks at a line's end are tolerated however many there are; they are not
// kept either.
TEST(HexLongLineBlanks, TrailingBlanksAreSkippedNotHeld)
{
    TempDir dir;
    const std::string path = dir.file("fw.hex");
    {
        std::ofstream out(path, std::ios::binary);
        out << elaLine(0x0800) << "\n" << hexLine(0, 0, {1, 2, 3, 4});
        const std::string blanks(MiB, ' ');
        for (int i = 0; i < 16; ++i)
            out << blanks << "\t\r";
        out << "\n" << eofLine << "\n";
    }
    const size_t fileBytes = static_cast<size_t>(std::filesystem::file_size(path));
    const AllocationPeak memory;
    FirmwareImage image;
    std::string why;
    ASSERT_TRUE(readFirmwareImage(path.c_str(), image, &why)) << why;
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].address, 0x08000000u);
    EXPECT_EQ(image.segments[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_LT(memory.bytes(), 1 * MiB + roomForData(true, fileBytes));

    const AllocationPeak contiguousMemory;
    uint8_t *data = nullptr;
    uint32_t size = 0, base = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(readHexFile(path.c_str(), &data, &size, &base, 0xFF, &why)) << why;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), (std::vector<uint8_t>{1, 2, 3, 4}));
    std::free(data);
    EXPECT_LT(contiguousMemory.bytes(), 1 * MiB);
}

// Records spread over the whole address space, a few bytes each: the sparse
// image holds those bytes, and its memory follows them, not the 4 GiB they
// span; the contiguous reader refuses what lies beyond its largest image.
TEST(HexAddressSpan, SparseMemoryFollowsTheDataNotTheSpan)
{
    TempDir dir;
    const std::string path = dir.file("fw.hex");
    std::string text;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expected;
    for (uint32_t upper = 0; upper < 0x10000; upper += 0x1111) {
        text += elaLine(static_cast<uint16_t>(upper)) + "\n";
        const std::vector<uint8_t> bytes = {uint8_t(upper), uint8_t(upper >> 8), 0x5A};
        text += hexLine(0x0100, 0, bytes) + "\n";
        expected.emplace_back(upper << 16 | 0x0100, bytes);
    }
    writeFile(path, text + eofLine + "\n");

    const AllocationPeak memory;
    FirmwareImage image;
    std::string why;
    ASSERT_TRUE(readFirmwareImage(path.c_str(), image, &why)) << why;
    EXPECT_LT(memory.bytes(), 256u * 1024u);
    ASSERT_EQ(image.segments.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(image.segments[i].address, expected[i].first);
        EXPECT_EQ(image.segments[i].bytes, expected[i].second);
    }

    uint8_t *data = nullptr;
    uint32_t size = 0, base = 0;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(readHexFile(path.c_str(), &data, &size, &base, 0xFF, &why));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(why, "fw.hex: line 4: data at 0x11110100 lies too far above the image start 0x00000000");
}

} // namespace
