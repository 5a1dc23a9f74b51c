/*
 * Checks the Intel HEX and raw binary firmware readers by writing small files to a temporary
 * directory, reading them back and comparing the bytes, addresses, return codes and messages.
 * Whole HEX files go through the fixture's load(), which preloads the outputs with marker values,
 * captures stdout and packs what came back into a HexResult for the test to judge. Tables of cases
 * drive the refusals, so a new bad file needs only a new entry with its expected reason. Single
 * records are read straight from a FILE, and binary files pass through a helper that works like
 * load() but captures stderr.
 */
#include "FirmwareFile.h"
#include "FirmwareImage.h"
#include "TestFiles.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// Counts up from first and wraps after 0xFF, since the sum is cut to a byte: range(0xA0, 16) gives
// 0xA0 to 0xAF, and range(0xF0, 32) goes on from 0xFF to 0x00.
std::vector<uint8_t> range(uint8_t first, size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Ends every entry with a line feed, the last one too. An empty entry therefore becomes a blank
// line, which still counts in the line numbers that the reasons quote.
std::string lines(const std::vector<std::string> &list)
{
    std::string text;
    for (const std::string &l : list)
        text += l + "\n";
    return text;
}

// What readHexFile() gave for one file.
struct HexResult {
    bool ok = false;
    std::vector<uint8_t> image;
    // Starts at a value no test expects, so a check for base 0 after a refusal proves that the
    // reader wrote the 0.
    uint32_t base = 0xDEADBEEF;
    std::string out;
    std::string reason;
    // True when the data pointer and the size still hold the values they had before the call. The
    // base is not part of this, because a refusal sets it to 0.
    bool outputsUntouched = false;
};

// GoogleTest builds a new fixture object for each test, so each test gets its own TempDir and no
// HEX file is carried over from another.
class HexFileTest : public testing::Test {
protected:
    // The fixed file name matters: the expected reasons start with "firmware.hex: ". A second call
    // in the same test would write to the same path.
    HexResult load(const std::string &text, uint8_t fill = 0x00)
    {
        const std::string path = dir.file("firmware.hex");
        writeFile(path, text);
        return loadPath(path, fill);
    }

    // Takes a path instead of text so that a test can also name a file that does not exist.
    static HexResult loadPath(const std::string &path, uint8_t fill)
    {
        HexResult r;
        uint8_t sentinel = 0;
        // Points at a local byte, so that an untouched pointer can be told from both null and a
        // newly allocated buffer.
        uint8_t *data = &sentinel;
        uint32_t size = 12345;
        // GoogleTest allows one stdout capture at a time, so the capture must be ended below
        // before anything can leave this function.
        testing::internal::CaptureStdout();
        // A successful read must replace this text with an empty reason, which several tests
        // check.
        r.reason = "not set";
        r.ok = readHexFile(path.c_str(), &data, &size, &r.base, fill, &r.reason);
        r.out = testing::internal::GetCapturedStdout();
        r.outputsUntouched = data == &sentinel && size == 12345;
        // Only a successful read hands over a buffer, and the caller releases it with free().
        // After a refusal data may still point at the local sentinel, which must never be freed.
        if (r.ok) {
            EXPECT_NE(data, nullptr);
            if (data) {
                r.image.assign(data, data + size);
                std::free(data);
            }
        }
        return r;
    }

    TempDir dir;
};

TEST_F(HexFileTest, WorkedExampleFillsTheGapAndReportsTheRange)
{
    // The records cover offsets 0x00 to 0x0F and 0x20 to 0x2F. The 16 bytes between them belong to
    // no record and take the fill value, so the image has 16 + 16 + 16 = 48 bytes.
    const HexResult r = load(lines({elaLine(0x0800), hexLine(0x0000, 0, range(0x10, 16)),
                                    hexLine(0x0020, 0, range(0x40, 16)), eofLine}),
                             0xEE);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.base, 0x08000000u);
    ASSERT_EQ(r.image.size(), 48u);
    EXPECT_EQ(std::vector<uint8_t>(r.image.begin(), r.image.begin() + 16), range(0x10, 16));
    EXPECT_EQ(std::vector<uint8_t>(r.image.begin() + 16, r.image.begin() + 32), std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(std::vector<uint8_t>(r.image.begin() + 32, r.image.end()), range(0x40, 16));
    // The printed range counts from the image start, not from address 0x08000000, and its end is
    // exclusive: 0x30 is 48.
    EXPECT_EQ(r.out, "readHexFile: 48 bytes, [0x00000000 - 0x00000030]\n");
}

TEST_F(HexFileTest, WithoutExtendedAddressDataSitsAtTheRecordOffsets)
{
    // The higher record comes first, so the lower one has to land inside an image that already
    // reaches further. The size follows from the highest byte: 0x0100 + 3 = 0x103, with the bytes
    // from address 0 on filled.
    const HexResult r = load(lines({hexLine(0x0100, 0, {1, 2, 3}), hexLine(0x0010, 0, {9}), eofLine}), 0xFF);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.base, 0u);
    ASSERT_EQ(r.image.size(), 0x103u);
    EXPECT_EQ(r.image[0x10], 9);
    EXPECT_EQ(r.image[0x100], 1);
    EXPECT_EQ(r.image[0x102], 3);
    EXPECT_EQ(r.image[0x00], 0xFF);
    EXPECT_EQ(r.image[0xFF], 0xFF);
}

// Data records of no bytes place nothing: the image ends with the last
// data byte, and one below the image start refuses nothing. (Found by the
// HEX mutation property; each case is a file it shrank to.)
struct EmptyRecordCase {
    const char *name;
    std::vector<std::string> lines;
    uint32_t base;
    uint32_t size;      // 0: refused
    std::string reason; // after "firmware.hex: "
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it, a failure would show the parameter as raw bytes instead of its name.
void PrintTo(const EmptyRecordCase &c, std::ostream *os) { *os << c.name; }

class HexEmptyRecordTest : public HexFileTest, public testing::WithParamInterface<EmptyRecordCase> {};

TEST_P(HexEmptyRecordTest, PlacesNothing)
{
    const EmptyRecordCase &c = GetParam();
    const HexResult r = load(lines(c.lines), 0xEE);
    // Size 0 marks a case that must be refused. No image exists then, so the checks below do not
    // apply.
    if (c.size == 0) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.reason, "firmware.hex: " + c.reason);
        return;
    }
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.base, c.base);
    ASSERT_EQ(r.image.size(), c.size);
    // No case has 0xEE as data, so a last byte other than the fill value shows that the image
    // stops at real data and was not stretched by an empty record.
    EXPECT_NE(r.image.back(), 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    EmptyRecords, HexEmptyRecordTest,
    testing::Values(
        EmptyRecordCase{"pastTheLastByte",
                        {elaLine(0x0800), hexLine(0x0004, 0, {}), hexLine(0x0001, 0, {0xC9}), eofLine},
                        0x08000000, 2, ""},
        EmptyRecordCase{"pastTheLastByteAfterARepeatedAddress",
                        {elaLine(0x0800), elaLine(0x0800), hexLine(0xFE03, 0, {}), hexLine(0xFE00, 0, {0x21}),
                         eofLine},
                        0x08000000, 0xFE01, ""},
        // The refusal names the first record that has data below the start.
        EmptyRecordCase{"belowTheImageStart",
                        {elaLine(0x0801), elaLine(0x0801), hexLine(0x0000, 0, {0x21}), "", elaLine(0x0800),
                         hexLine(0xFE03, 0, {}), hexLine(0xFE00, 0, {0x21}), eofLine},
                        0, 0, "line 7: data at 0x0800fe00 lies below the image start 0x08010000"},
        // Before any data, it leaves the start to the next address record.
        EmptyRecordCase{"beforeTheFirstAddressRecord",
                        {hexLine(0x0010, 0, {}), elaLine(0x0800), hexLine(0x0000, 0, {1, 2}), eofLine},
                        0x08000000, 2, ""}),
    [](const testing::TestParamInfo<EmptyRecordCase> &info) { return std::string(info.param.name); });

TEST_F(HexFileTest, LaterRecordsOverwriteEarlierOnes)
{
    // The second record covers only offset 2, so the 3 there becomes 7 and its neighbours stay.
    // Overlapping data is no reason for a refusal.
    const HexResult r = load(lines({hexLine(0, 0, {1, 2, 3, 4}), hexLine(2, 0, {7}), eofLine}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.image, (std::vector<uint8_t>{1, 2, 7, 4}));
}

// A file that is not whole and valid Intel HEX is refused, with a reason
// that names the file and, where there is one, the line.
struct BadFileCase {
    const char *name;
    std::string text;
    std::string reason; // after "firmware.hex: "
};

void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.name; }

class HexBadFileTest : public HexFileTest, public testing::WithParamInterface<BadFileCase> {};

TEST_P(HexBadFileTest, FileIsRefusedWithItsReason)
{
    const HexResult r = load(GetParam().text);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.outputsUntouched);
    // A refusal resets the base to 0 although it leaves the data pointer and the size alone.
    EXPECT_EQ(r.base, 0u);
    const std::string reason = "firmware.hex: " + GetParam().reason;
    EXPECT_EQ(r.reason, reason);
    // The reason handed back is also printed to stdout, with the function name in front.
    EXPECT_EQ(r.out, "readHexFile: " + reason + "\n");
}

// readFirmwareImage() refuses the same files with the same reasons.
TEST_P(HexBadFileTest, SparseReaderRefusesAlike)
{
    const std::string path = dir.file("firmware.hex");
    writeFile(path, GetParam().text);
    FirmwareImage image;
    std::string reason;
    EXPECT_FALSE(readFirmwareImage(path.c_str(), image, &reason));
    EXPECT_EQ(reason, "firmware.hex: " + GetParam().reason);
}

// Changes the last character, which must be the low checksum digit, so the line must not be empty
// or carry a line end. The result is still a hexadecimal digit and always differs from the old
// one, so the checksum is what fails and not the digit check.
std::string withWrongChecksumDigit(std::string line)
{
    line.back() = line.back() == '0' ? '1' : '0';
    return line;
}

// A good start, then the given line as line 3, then more good records.
std::string withLine3(const std::string &bad)
{
    return lines({elaLine(0x0800), hexLine(0x0000, 0, range(0xA0, 16)), bad, hexLine(0x0020, 0, range(0xB0, 16)),
                  eofLine});
}

const std::string goodStart = lines({elaLine(0x0800), hexLine(0x0000, 0, range(0xA0, 16))});

// A record with n data bytes has 11 + 2n characters: 11 at least, 521 for 255 bytes. The line with
// 507 inserted digits has 1 + 507 + 14 = 522, one too many. Order of the checks shows in the
// reasons: 2000 characters without a colon are reported as no record, not as too long, and a blank
// inside the announced record is reported as a bad digit. The ELF text needs its explicit length
// of 20, because its zero bytes would otherwise end the string early.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, HexBadFileTest,
    testing::Values(
        BadFileCase{"truncatedInALine", goodStart + hexLine(0x0010, 0, range(0, 16)).substr(0, 20),
                    "line 3: record shorter than its byte count"},
        BadFileCase{"truncatedAtALineEnd", goodStart, "no end-of-file record (the file ends after line 2)"},
        BadFileCase{"badChecksum", withLine3(withWrongChecksumDigit(hexLine(0x0010, 0, range(0, 16)))),
                    "line 3: bad checksum"},
        BadFileCase{"sRecord", "S00F000068656C6C6F202020202000003C\nS11300000102030405060708090A0B0C0D0E0F1064\n",
                    "line 1: not an Intel HEX record"},
        BadFileCase{"elfHeader", std::string("\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x28\0", 20),
                    "line 1: not an Intel HEX record"},
        BadFileCase{"onlyAnAddressRecord", lines({elaLine(0x0800), eofLine}), "no data"},
        // A record of no bytes is no data, wherever it points.
        BadFileCase{"onlyAnEmptyDataRecord", lines({elaLine(0x0800), hexLine(0x0010, 0, {}), eofLine}), "no data"},
        BadFileCase{"onlyAnAddressRecordWithoutEnd", lines({elaLine(0x0800)}),
                    "no end-of-file record (the file ends after line 1)"},
        BadFileCase{"segmentRecord", lines({hexLine(0, 2, {0x10, 0x00}), hexLine(0x0004, 0, {5, 6}), eofLine}),
                    "line 1: extended segment address 0x1000 is not supported"},
        BadFileCase{"emptyFile", "", "empty file"},
        BadFileCase{"onlyBlankLines", "\n\r\n  \n", "no end-of-file record (the file ends after line 3)"},
        BadFileCase{"eightChars", withLine3(":1000000"), "line 3: record too short"},
        BadFileCase{"nineCharsCountZero", withLine3(":00000000"), "line 3: record too short"},
        BadFileCase{"noColon", withLine3("10000000000102030405060708090A0B0C0D0E0F78"),
                    "line 3: not an Intel HEX record"},
        BadFileCase{"leadingBlank", withLine3(" " + hexLine(0x0010, 0, {1})), "line 3: not an Intel HEX record"},
        BadFileCase{"negativeCount", withLine3(":-1000000FF00"), "line 3: not a hexadecimal digit"},
        BadFileCase{"letterPastF", withLine3(":01001000G0EF"), "line 3: not a hexadecimal digit"},
        BadFileCase{"blankInsideARecord", withLine3(":01001000 0EF"), "line 3: not a hexadecimal digit"},
        BadFileCase{"shorterThanItsCount", withLine3(":10000000AABB99"), "line 3: record shorter than its byte count"},
        // Two records on one line, as when a line end is lost.
        BadFileCase{"twoRecordsOnALine", withLine3(hexLine(0x0010, 0, {1}) + hexLine(0x0011, 0, {2})),
                    "line 3: not a hexadecimal digit"},
        BadFileCase{"charactersAfterTheChecksum", withLine3(hexLine(0x0010, 0, {1}) + "00"),
                    "line 3: characters after the checksum"},
        // No record is longer than 521 characters (255 data bytes): a longer
        // line is refused as soon as it is, without reading the rest of it.
        // The first is the case the HEX mutation property shrank to.
        BadFileCase{"digitsInsertedPastTheLongestRecord", withLine3(":" + std::string(507, '2') + "020000040800F2"),
                    "line 3: longer than any Intel HEX record (521 characters)"},
        BadFileCase{"oneDigitPastTheLongestRecord", withLine3(hexLine(0x0010, 0, range(0, 255)) + "0"),
                    "line 3: longer than any Intel HEX record (521 characters)"},
        BadFileCase{"textAfterBlanksPastTheLongestRecord", withLine3(hexLine(0x0010, 0, range(0, 255)) + " \tx"),
                    "line 3: longer than any Intel HEX record (521 characters)"},
        BadFileCase{"longLineOfText", withLine3(std::string(2000, 'x')), "line 3: not an Intel HEX record"},
        BadFileCase{"longLineWithABlankInTheRecordsReach", withLine3(":10" + std::string(300, ' ') + "x"),
                    "line 3: not a hexadecimal digit"},
        BadFileCase{"elaWithoutAddressBytes", withLine3(hexLine(0, 4, {})),
                    "line 3: extended linear address record without its 2 address bytes"},
        BadFileCase{"endOfFileWithData", withLine3(hexLine(0, 1, {0})), "line 3: end-of-file record with data"},
        BadFileCase{"startAddressTooShort", withLine3(hexLine(0, 5, {0x08, 0x00})),
                    "line 3: start address record without its 4 address bytes"},
        BadFileCase{"unknownType", withLine3(hexLine(0, 6, {})), "line 3: unknown record type 06"}),
    [](const testing::TestParamInfo<BadFileCase> &info) { return std::string(info.param.name); });

TEST_F(HexFileTest, BlanksAndWhatFollowsTheEndAreTolerated)
{
    // Blank lines, blanks and CR at line ends, a zero segment, start
    // addresses, and text after the end-of-file record.
    const std::string text = elaLine(0x0800) + "\r\n\r\n" + hexLine(0, 2, {0, 0}) + " \t\n" +
        hexLine(0, 0, {1, 2}) + "\n\n   \n" + hexLine(0, 5, {0x08, 0, 0, 0x41}) + "\n" +
        hexLine(0, 3, {0, 0, 0, 0}) + "\n" + hexLine(2, 0, {3}) + "\r\n" + eofLine + "\r\n" +
        hexLine(3, 0, {4}) + "\nS9030000FC\n\x7f" "ELF";
    // The data records put 1 and 2 at offset 0 and 3 at offset 2. The record for offset 3 follows
    // the end-of-file record, so its 4 must not appear. The start address records change neither
    // the base nor the image.
    const HexResult r = load(text);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.base, 0x08000000u);
    EXPECT_EQ(r.image, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(r.reason, "");
}

// Blanks past the longest record are line end, however many.
TEST_F(HexFileTest, LongestRecordWithManyTrailingBlanks)
{
    const std::string longest = hexLine(0x0000, 0, range(0, 255));
    // One colon, 8 digits for count, address and type, 510 for the 255 data bytes and 2 for the
    // checksum make 521. The test is meaningful only at exactly this length.
    ASSERT_EQ(longest.size(), 521u);
    // The blanks take the line far past 521 characters, yet it is accepted because nothing but
    // blanks follows the record. A single other character after them gives a refusal, as the case
    // textAfterBlanksPastTheLongestRecord shows.
    const HexResult r = load(elaLine(0x0800) + "\n" + longest + std::string(70000, ' ') + "\r\n" + eofLine);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.image, range(0, 255));
}

TEST_F(HexFileTest, LastLineWithoutLineEnd)
{
    // The end-of-file record must count even when the file stops right after its checksum.
    const HexResult r = load(hexLine(0, 0, {1, 2}) + "\n" + eofLine);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.image, (std::vector<uint8_t>{1, 2}));
}

TEST_F(HexFileTest, MissingFileFailsQuietlyAndLeavesTheOutputs)
{
    // loadPath() captures stdout, so stderr can be captured around it at the same time. Together
    // they show that a file that cannot be opened prints nothing at all, unlike a malformed one.
    testing::internal::CaptureStderr();
    const HexResult r = loadPath(dir.file("absent.hex"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.outputsUntouched);
    EXPECT_EQ(r.base, 0u);
    EXPECT_EQ(r.out, "");
    // The reason is the only report of this failure. It holds the bare file name, not the whole
    // path.
    EXPECT_EQ(r.reason, std::string("absent.hex: ") + std::strerror(ENOENT));
}

TEST_F(HexFileTest, ZeroUpperAddressFirstLeavesTheStartAtTheFirstNonZeroOne)
{
    // No data came under the upper address 0, so it does not fix the start, and 0x08000000 does.
    // The start is the address record's own address and not the first data byte's, hence four fill
    // bytes before the 1 at offset 4.
    const HexResult r = load(lines({elaLine(0x0000), elaLine(0x0800), hexLine(0x0004, 0, {1}), eofLine}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.base, 0x08000000u);
    EXPECT_EQ(r.image, (std::vector<uint8_t>{0, 0, 0, 0, 1}));
}

// An image that starts at address 0 and runs past 64 KiB: the upper
// address that follows the first data must not move the image's start.
TEST_F(HexFileTest, ImageFromAddressZeroContinuesPast64KiB)
{
    // The first two bytes fill 0xFFFE and 0xFFFF, and upper address 1 continues at 0x10000. If
    // that record moved the start, the image would lose its first 64 KiB instead of reaching
    // 0x10002 bytes.
    const HexResult r = load(lines({elaLine(0x0000), hexLine(0xFFFE, 0, {1, 2}), elaLine(0x0001),
                                    hexLine(0x0000, 0, {3, 4}), eofLine}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.base, 0u);
    ASSERT_EQ(r.image.size(), 0x10002u);
    EXPECT_EQ(r.image[0xFFFE], 1);
    EXPECT_EQ(r.image[0xFFFF], 2);
    EXPECT_EQ(r.image[0x10000], 3);
    EXPECT_EQ(r.image[0x10001], 4);
}

TEST_F(HexFileTest, RecordCrossingA64KiBBoundaryRunsOn)
{
    // Offset 0xFFF8 plus 16 is 0x10008, so the last 8 bytes belong at 0x10000 and above. Wrapping
    // within the 64 KiB segment would put them at offset 0 and leave a size of 0x10000.
    const HexResult r = load(lines({elaLine(0x0800), hexLine(0xFFF8, 0, range(1, 16)), eofLine}));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.image.size(), 0x10008u);
    EXPECT_EQ(std::vector<uint8_t>(r.image.end() - 16, r.image.end()), range(1, 16));
}

TEST_F(HexFileTest, GrowsWellPastTheFirst64KiB)
{
    std::string text = elaLine(0x0800);
    std::vector<uint8_t> expected;
    // 0x50000 bytes in records of 32 make 10240 records. A new address record is due at each
    // multiple of 0x10000, with upper addresses 0x0800 to 0x0804; the first repeats the one
    // already in the text, which must do no harm.
    for (uint32_t address = 0; address < 0x50000; address += 32) {
        if (address % 0x10000 == 0)
            text += "\n" + elaLine(static_cast<uint16_t>(0x0800 + address / 0x10000));
        // Each record starts one higher than the record before it, modulo 256, so neighbouring
        // records that were swapped or dropped would show in the comparison.
        const std::vector<uint8_t> chunk = range(static_cast<uint8_t>(address / 32), 32);
        // A record holds only the low 16 bits of the address; the latest address record supplies
        // the rest.
        text += "\n" + hexLine(static_cast<uint16_t>(address & 0xFFFF), 0, chunk);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    const HexResult r = load(text + "\n" + eofLine + "\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.base, 0x08000000u);
    EXPECT_EQ(r.image, expected);
}

// Data that the image cannot hold refuses the whole file.
struct RefuseCase {
    const char *name;
    std::vector<std::string> lines;
};

void PrintTo(const RefuseCase &c, std::ostream *os) { *os << c.name; }

class HexRefuseTest : public HexFileTest, public testing::WithParamInterface<RefuseCase> {};

TEST_P(HexRefuseTest, FileIsRefused)
{
    const HexResult r = load(lines(GetParam().lines));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.outputsUntouched);
    EXPECT_EQ(r.base, 0u);
}

// The first case places a byte at 0x07FFFFFF, one below the base 0x08000000. The third needs
// offset 0x10000000, one past the last that the largest image can hold. In the last case the data
// would end at 0xFFFFFFF0 + 255, which in 32 bits wraps to 0xEF and would look like a small image,
// so the limit has to hold against that overflow.
INSTANTIATE_TEST_SUITE_P(
    OutsideTheImage, HexRefuseTest,
    testing::Values(
        RefuseCase{"belowTheBase",
                   {elaLine(0x0800), hexLine(0, 0, {1}), elaLine(0x07FF), hexLine(0xFFFF, 0, {2}), eofLine}},
        RefuseCase{"upperZeroAfterTheBase", {elaLine(0x0800), hexLine(0, 0, {1}), elaLine(0x0000), hexLine(0, 0, {2})}},
        RefuseCase{"justPastTheLargestImage", {hexLine(0, 0, {1}), elaLine(0x1000), hexLine(0x0000, 0, {2})}},
        RefuseCase{"topOfTheAddressSpace", {elaLine(0x0800), hexLine(0, 0, {1}), elaLine(0xFFFF), hexLine(0xFFFF, 0, {2})}},
        RefuseCase{"topOfTheAddressSpaceFromZero", {hexLine(0, 0, {1}), elaLine(0xFFFF), hexLine(0xFFF0, 0, range(0, 255))}}),
    [](const testing::TestParamInfo<RefuseCase> &info) { return std::string(info.param.name); });

TEST_F(HexFileTest, ImageOfTheLargestSizeIsAccepted)
{
    // The last byte of the largest image, 256 MiB above a zero base.
    const std::string path = dir.file("largest.hex");
    // Upper address 0x0FFF with offset 0xFFFF is 0x0FFFFFFF, the last offset of a 256 MiB image.
    // One address more is refused by the case justPastTheLargestImage.
    writeFile(path, lines({hexLine(0, 0, {1}), elaLine(0x0FFF), hexLine(0xFFFF, 0, {2}), eofLine}));
    uint8_t *data = nullptr;
    uint32_t size = 0;
    // Not 0, so the check below shows that the reader stored the zero base itself.
    uint32_t base = 1;
    testing::internal::CaptureStdout();
    // Called directly, so the 256 MiB buffer is examined in place and not copied into a HexResult.
    // The reason argument is left out here, which the function allows.
    const bool ok = readHexFile(path.c_str(), &data, &size, &base, 0x5A);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, maxHexImageSize);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 0x5A);
    EXPECT_EQ(data[maxHexImageSize / 2], 0x5A);
    EXPECT_EQ(data[maxHexImageSize - 1], 2);
    std::free(data);
}

// readHexRecord() on single lines.
struct RecordCase {
    const char *name;
    std::string text;
    // 0 is a valid record, -2 the end of the file, -3 a malformed line and -5 a line with nothing
    // but blanks. Callers can so skip blank lines without taking them for damage or for the end.
    int result;
    int dataLen;  // checked when result is 0
    int type;     // checked when result is 0
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

// Needs none of the HEX file fixture's helpers, so it stands on the plain parameterized base and
// the test makes its own directory.
class HexRecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(HexRecordTest, ReadsOneLine)
{
    const RecordCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("line.hex");
    writeFile(path, c.text);
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Left uninitialized, so its fields are looked at only after a result of 0.
    HexRecord rec;
    EXPECT_EQ(readHexRecord(&rec, f), c.result);
    if (c.result == 0) {
        EXPECT_EQ(rec.dataLen, c.dataLen);
        EXPECT_EQ(rec.type, c.type);
        // The checksum read from the line must equal the one computed from the parsed fields,
        // which ties the two functions together.
        EXPECT_EQ(rec.checksum, hexRecordChecksum(rec));
    }
    std::fclose(f);
}

// Some malformed lines have a checksum that would fit, so only the stricter checks catch them.
// With the blank or the plus sign skipped, ":+1000000AB54" would be one byte 0xAB with 0x01 + 0xAB
// + 0x54 = 0x100, a matching sum. In dataCutShort the bytes 02 and 01 do add up with FD, but the
// count promises two data bytes and the line has one.
INSTANTIATE_TEST_SUITE_P(
    Lines, HexRecordTest,
    testing::Values(RecordCase{"endOfFileRecord", ":00000001FF\n", 0, 0, 1},
                    RecordCase{"crlfAndLowerCase", ":0300300002337a1e\r\n", 0, 3, 0},
                    RecordCase{"noLineEnd", ":0300300002337A1E", 0, 3, 0},
                    RecordCase{"blanksAfterTheChecksum", ":00000001FF \t\r\n", 0, 0, 1},
                    RecordCase{"charactersAfterTheChecksum", ":00000001FFjunk\n", -3, 0, 0},
                    RecordCase{"leadingBlankInAField", ": 1000000AB54\n", -3, 0, 0},
                    RecordCase{"plusSignInAField", ":+1000000AB54\n", -3, 0, 0},
                    RecordCase{"fullRecord", hexLine(0x1234, 0, range(0, 255)) + "\n", 0, 255, 0},
                    RecordCase{"wrongChecksum", ":00000001FE\n", -3, 0, 0},
                    RecordCase{"eightChars", ":0000000\n", -3, 0, 0},
                    RecordCase{"nineCharsCountZero", ":00000000\n", -3, 0, 0},
                    RecordCase{"noColon", "00000001FF\n", -3, 0, 0},
                    RecordCase{"negativeCount", ":-1000000FF00\n", -3, 0, 0},
                    RecordCase{"dataCutShort", ":0200000001FD\n", -3, 0, 0},
                    RecordCase{"emptyLine", "\n", -5, 0, 0},
                    RecordCase{"crlfOnly", "\r\n", -5, 0, 0},
                    RecordCase{"blanksOnly", "  \t\r\n", -5, 0, 0},
                    RecordCase{"endOfFile", "", -2, 0, 0}),
    [](const testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

// A null record or a null stream has its own code, distinct from those for a malformed line and
// the end of the file.
TEST(HexRecord, MissingArgumentsAreRefused)
{
    HexRecord rec;
    EXPECT_EQ(readHexRecord(nullptr, stdin), -4);
    EXPECT_EQ(readHexRecord(&rec, nullptr), -4);
}

TEST(HexRecord, OverlongLineIsReadIn767CharacterPieces)
{
    TempDir dir;
    const std::string path = dir.file("long.hex");
    // With the 11 characters of the record the line has 800. The first call takes 767 of them and
    // the second the other 33 up to the line feed, which are no record by themselves. The third
    // call then starts cleanly on the next line.
    const std::string tail(800 - 11, 'Z');
    writeFile(path, std::string(":00000001FF") + tail + "\n" + eofLine + "\n");
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    HexRecord rec;
    EXPECT_EQ(readHexRecord(&rec, f), -3);  // the first 767 characters: a record and junk
    EXPECT_EQ(readHexRecord(&rec, f), -3);  // the rest of the line
    EXPECT_EQ(readHexRecord(&rec, f), 0);
    EXPECT_EQ(readHexRecord(&rec, f), -2);
    std::fclose(f);
}

// Every character tried as one digit of the address field: the hex digits
// of either case give their value; anything else, blanks, signs and an "x"
// included, makes the line malformed (a corrupted digit must not pass for
// another value).
TEST(HexField, OnlyHexDigitsAreAccepted)
{
    TempDir dir;
    const std::string path = dir.file("fields.hex");
    std::string text;
    std::vector<int> characters;
    // Zero is left out, and so is the line feed, which would end the line in the middle and shift
    // the later lines against the list of characters.
    for (int c = 1; c < 256; ++c) {
        if (c == '\n')
            continue;
        characters.push_back(c);
        // A character that is no digit counts as 0 here, so its line carries the checksum that
        // would fit if a reader took it for zero. Only the digit check can then refuse it.
        const int value = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'A' && c <= 'F')             ? c - 'A' + 10
            : (c >= 'a' && c <= 'f')             ? c - 'a' + 10
                                                 : 0;
        char checksum[3];
        // The tested digit is the lowest of the address and the only field that is not zero, so
        // the sum is its value: "A" gives 0x100 - 10 = 0xF6. The mask turns 0x100 into 00 for
        // value 0, which also keeps the text to the two digits the buffer has room for.
        std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - value) & 0xFF);
        text += std::string(":00000") + char(c) + "00" + checksum + "\n";
    }
    writeFile(path, text);
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int accepted = 0;
    for (int c : characters) {
        HexRecord rec{};
        const bool digit = std::isxdigit(c) != 0;
        // One call must use up exactly one line, malformed or not, to stay in step with the list.
        // An assertion stops at the first mismatch, since later results could belong to other
        // characters.
        ASSERT_EQ(readHexRecord(&rec, f), digit ? 0 : -3) << "character " << c;
        if (digit) {
            ++accepted;
            EXPECT_EQ(rec.address, std::strtol(std::string(1, char(c)).c_str(), nullptr, 16)) << char(c);
        }
    }
    // Ten decimal digits plus six letters in each case. The count guards against a run in which no
    // digit was tried.
    EXPECT_EQ(accepted, 22);
    std::fclose(f);
}

TEST(HexRecord, ChecksumIsTheTwosComplementOfTheSum)
{
    HexRecord eof{};
    eof.type = 1;
    // Type 1 is the only byte that is not zero, so the sum is 1 and its complement 0xFF, as in
    // ":00000001FF".
    EXPECT_EQ(hexRecordChecksum(eof), 0xFF);

    HexRecord data{};
    data.address = 0x0030;
    data.type = 0;
    data.dataLen = 3;
    data.data[0] = 0x02;
    data.data[1] = 0x33;
    data.data[2] = 0x7A;
    // The address enters as its two bytes: 0x03 + 0x00 + 0x30 + 0x00 + 0x02 + 0x33 + 0x7A = 0xE2,
    // and 0x100 - 0xE2 = 0x1E.
    EXPECT_EQ(hexRecordChecksum(data), 0x1E);
}

// readBinaryFile()

struct BinaryResult {
    bool ok;
    std::vector<uint8_t> bytes;
    // Set when the pointer is null and the size 0 after the call. A failed binary read clears its
    // outputs, while a refused HEX file leaves them as they were.
    bool cleared;
    std::string err;
};

BinaryResult readBinary(const std::string &path)
{
    BinaryResult r;
    uint8_t junk = 0;
    // The pointer and the size start out as neither null nor 0, so cleared can become true only if
    // the reader wrote to both.
    uint8_t *data = &junk;
    uint32_t size = 777;
    testing::internal::CaptureStderr();
    r.ok = readBinaryFile(path.c_str(), &data, &size);
    r.err = testing::internal::GetCapturedStderr();
    r.cleared = data == nullptr && size == 0;
    if (r.ok) {
        // This holds for an empty file too: success comes with a pointer that is not null, even
        // when the size is 0.
        EXPECT_NE(data, nullptr);
        if (data)
            r.bytes.assign(data, data + size);
        std::free(data);
    }
    return r;
}

TEST(BinaryFile, ReadsTheWholeFile)
{
    TempDir dir;
    // The step of 7 is odd, so every 256 bytes in a row contain each byte value once. Zero bytes,
    // line ends and control characters must all come through unchanged.
    std::vector<uint8_t> bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    writeFile(dir.file("raw.bin"), bytes);
    const BinaryResult r = readBinary(dir.file("raw.bin"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, bytes);
    EXPECT_EQ(r.err, "");
}

TEST(BinaryFile, EmptyFileGivesNoBytes)
{
    TempDir dir;
    writeFile(dir.file("empty.bin"), std::string());
    const BinaryResult r = readBinary(dir.file("empty.bin"));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.bytes.empty());
}

TEST(BinaryFile, MissingFilePrintsTheSystemErrorForThePath)
{
    TempDir dir;
    const std::string path = dir.file("absent.bin");
    const BinaryResult r = readBinary(path);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cleared);
    // The message has the form that perror() gives, with the whole path in front, where the HEX
    // reader's reason has only the file name.
    EXPECT_EQ(r.err, path + ": " + std::strerror(ENOENT) + "\n");
}

TEST(BinaryFile, DirectoryIsNotRead)
{
    TempDir dir;
    const BinaryResult r = readBinary(dir.file(""));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cleared);
    // Only the presence of a message is checked, not its wording.
    EXPECT_NE(r.err, "");
}

// sysfs files announce 4096 bytes in their directory entry but yield only
// their short text: the same as a file that shrinks while it is read.
TEST(BinaryFile, FileYieldingLessThanAnnouncedFails)
{
    const char *path = "/sys/devices/system/cpu/online";
    struct stat st;
    // The test depends on the machine: where the entry is absent or announces another size, the
    // short read cannot be provoked and the test is skipped instead of failing.
    if (stat(path, &st) != 0 || st.st_size != 4096)
        GTEST_SKIP() << path << " does not announce more than it holds here";
    const BinaryResult r = readBinary(path);
    EXPECT_FALSE(r.ok);
    // The bytes that did arrive must not be handed out as if they were the whole file.
    EXPECT_TRUE(r.cleared);
    EXPECT_NE(r.err.find(path), std::string::npos);
}

} // namespace
