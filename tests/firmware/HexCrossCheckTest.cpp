// HEX files made from random binaries by srecord's srec_cat, read with
// readHexFile() and compared with what srec_cat itself makes of the same
// file: the same base address and the same image, gaps filled alike; and
// read with readFirmwareImage(), which must give back the binaries at their
// addresses and nothing else.
#include "FirmwareFile.h"
#include "FirmwareImage.h"
#include "TestFiles.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

#if defined(SREC_CAT) && defined(SREC_INFO)
constexpr bool haveSrecord = true;
const char *const srecCat = SREC_CAT;
const char *const srecInfo = SREC_INFO;
#else
constexpr bool haveSrecord = false;
const char *const srecCat = "srec_cat";
const char *const srecInfo = "srec_info";
#endif

constexpr uint8_t fill = 0xA5;

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

bool run(const std::string &command)
{
    const int status = std::system((command + " 2>&1").c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

// The lowest address srec_info reports for the file.
bool lowestAddress(const std::string &hexPath, uint32_t *address)
{
    const std::string command = std::string(srecInfo) + " " + hexPath + " -intel";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    pclose(pipe);
    const size_t at = output.find("Data:");
    if (at == std::string::npos) {
        ADD_FAILURE() << command << " reported no data:\n" << output;
        return false;
    }
    *address = static_cast<uint32_t>(std::strtoul(output.c_str() + at + 5, nullptr, 16));
    return true;
}

// Where the first difference lies, for a readable failure on big images.
std::string firstDifference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &expected)
{
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
        if (got[i] != expected[i]) {
            std::ostringstream text;
            text << "first difference at offset " << i << ": " << int(got[i]) << " instead of "
                 << int(expected[i]);
            return text.str();
        }
    }
    return got.size() == expected.size() ? std::string() : "sizes differ";
}

// Reads hexPath with readHexFile() and with srec_cat, and compares.
void crossCheck(const TempDir &dir, const std::string &hexPath)
{
    uint32_t lowest = 0;
    ASSERT_TRUE(lowestAddress(hexPath, &lowest));
    // srec_cat writes its records in ascending order, so the first upper
    // address it gives is that of the lowest data.
    const uint32_t expectedBase = lowest & 0xFFFF0000u;

    const std::string binPath = dir.file("srec.bin");
    ASSERT_TRUE(run(std::string(srecCat) + " '(' " + hexPath + " -intel -fill " + hex(fill) + " " +
                    hex(expectedBase) + " -maximum-address '(' " + hexPath + " -intel ')' ')' -offset - " +
                    hex(expectedBase) + " -o " + binPath + " -binary"));
    const std::vector<uint8_t> expected = readFile(binPath);

    uint8_t *data = nullptr;
    uint32_t size = 0;
    uint32_t base = 0;
    testing::internal::CaptureStdout();
    const bool ok = readHexFile(hexPath.c_str(), &data, &size, &base, fill);
    const std::string summary = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    const std::vector<uint8_t> image(data, data + size);
    std::free(data);

    EXPECT_EQ(hex(base), hex(expectedBase));
    EXPECT_EQ(image.size(), expected.size());
    EXPECT_TRUE(image == expected) << firstDifference(image, expected);
    char line[80];
    std::snprintf(line, sizeof line, "readHexFile: %d bytes, [0x00000000 - 0x%08x]\n", int(expected.size()),
                  unsigned(expected.size()));
    EXPECT_EQ(summary, line);
}

std::vector<uint8_t> randomBytes(std::mt19937 &random, size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

struct Chunk {
    uint32_t address;
    uint32_t size;
};

struct Layout {
    const char *name;
    std::vector<Chunk> chunks;
    const char *options;  // srec_cat output options
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class SrecCrossCheck : public testing::TestWithParam<Layout> {
protected:
    void SetUp() override
    {
        if (!haveSrecord)
            GTEST_SKIP() << "srec_cat and srec_info were not found when the tests were configured";
    }
};

TEST_P(SrecCrossCheck, SameImageAndBaseAsSrecCat)
{
    const Layout &layout = GetParam();
    TempDir dir;
    std::mt19937 random(static_cast<unsigned>(std::hash<std::string>()(layout.name)));

    std::string command = srecCat;
    // The segments the file must give: the chunks, those that touch as one.
    std::vector<FirmwareSegment> segments;
    for (size_t i = 0; i < layout.chunks.size(); ++i) {
        const std::string chunkPath = dir.file("chunk" + std::to_string(i) + ".bin");
        const std::vector<uint8_t> bytes = randomBytes(random, layout.chunks[i].size);
        writeFile(chunkPath, bytes);
        command += " " + chunkPath + " -binary -offset " + hex(layout.chunks[i].address);
        if (segments.empty() || segments.back().address + segments.back().bytes.size() != layout.chunks[i].address)
            segments.push_back(FirmwareSegment{layout.chunks[i].address, {}});
        segments.back().bytes.insert(segments.back().bytes.end(), bytes.begin(), bytes.end());
    }
    const std::string hexPath = dir.file("firmware.hex");
    command += " -o " + hexPath + " -intel " + layout.options;
    ASSERT_TRUE(run(command));

    crossCheck(dir, hexPath);

    FirmwareImage image;
    std::string reason;
    ASSERT_TRUE(readFirmwareImage(hexPath.c_str(), image, &reason)) << reason;
    ASSERT_EQ(image.segments.size(), segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(hex(image.segments[i].address), hex(segments[i].address));
        EXPECT_TRUE(image.segments[i].bytes == segments[i].bytes)
            << "segment " << i << ": " << firstDifference(image.segments[i].bytes, segments[i].bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SrecCrossCheck,
    testing::Values(
        Layout{"smallAtZero", {{0, 3000}}, ""},
        Layout{"withoutExtendedAddress", {{0x100, 3000}, {0x2000, 100}}, "-address-length=2"},
        Layout{"flashAcross64KiB", {{0x08000000, 200000}}, ""},
        Layout{"startsInsideItsSegment", {{0x0800FFF0, 5000}}, ""},
        Layout{"gaps",
               {{0x08000010, 100}, {0x08000400, 1000}, {0x0800FF00, 0x300}, {0x08030000, 77}, {0x08030100, 1}},
               ""},
        Layout{"fromZeroPast64KiB", {{0, 150000}}, ""},
        Layout{"longRecords", {{0x08000000, 70000}}, "-Output_Block_Size 255"},
        Layout{"oneMiBIn16ByteRecords", {{0x08000000, 1u << 20}}, "-Output_Block_Size 16"}),
    [](const testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

// srec_cat splits its own records at 64 KiB boundaries; these files carry
// records that run across them, which srec_cat reads as continuing into the
// next 64 KiB.
TEST(SrecCrossCheckHandmade, RecordsCrossing64KiBBoundaries)
{
    if (!haveSrecord)
        GTEST_SKIP() << "srec_cat and srec_info were not found when the tests were configured";
    TempDir dir;
    std::mt19937 random(20240611u);

    std::string text;
    for (uint16_t upper = 0x0800; upper < 0x0803; ++upper) {
        text += elaLine(upper) + "\n";
        if (upper != 0x0800)
            text += hexLine(0x0008 + 0x20, 0, randomBytes(random, 32)) + "\n";
        text += hexLine(0xFF00, 0, randomBytes(random, 200)) + "\n";
        text += hexLine(0xFFF8, 0, randomBytes(random, 16)) + "\n";  // crosses into upper + 1
    }
    text += std::string(eofLine) + "\n";
    const std::string hexPath = dir.file("crossing.hex");
    writeFile(hexPath, text);

    crossCheck(dir, hexPath);
}

} // namespace
