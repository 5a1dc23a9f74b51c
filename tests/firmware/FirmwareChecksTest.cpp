// The checks a firmware image passes before anything is erased.
#include "FirmwareChecks.h"
#include "FirmwareImage.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An image of size bytes whose vector table holds stack and reset.
std::vector<uint8_t> imageWith(uint32_t stack, uint32_t reset, size_t size = 0x200)
{
    // The buffer starts as zeros, so whatever imageWith() does not write reads as 0, and the reset
    // address is the only thing that can point into the rest.
    std::vector<uint8_t> image(size, 0x00);
    // Both words are stored little-endian, as a Cortex-M core reads them: 0x20005000 becomes 00 50
    // 00 20 in bytes 0 to 3, and the reset address follows in bytes 4 to 7. Below eight bytes
    // nothing is written, which keeps the 7-byte case inside its buffer.
    for (int i = 0; i < 4 && size >= 8; ++i) {
        image[size_t(i)] = uint8_t(stack >> (8 * i));
        image[size_t(4 + i)] = uint8_t(reset >> (8 * i));
    }
    return image;
}

// One row of the table for the flat overload. The base is passed beside the bytes, so it can
// disagree with the addresses stored in them. The name becomes part of the test's name, so it must
// be unique in the table and made of letters, digits and underscores.
struct ImageCase {
    const char *name;
    uint32_t base;
    uint32_t stack;
    uint32_t reset;
    size_t size;
    std::string problem; // empty: the image passes
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ImageCase. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const ImageCase &c, std::ostream *os) { *os << c.name; }

class FirmwareImageCheck : public testing::TestWithParam<ImageCase> {};

TEST_P(FirmwareImageCheck, SaysWhichCheckFailed)
{
    const ImageCase &c = GetParam();
    const auto image = imageWith(c.stack, c.reset, c.size);
    // The whole message is compared, so a row also fixes which check speaks first when several
    // would fail.
    EXPECT_EQ(checkFirmwareImage(image.data(), uint32_t(image.size()), c.base), c.problem);
}

// Rows sit on both sides of each limit. A stack pointer may equal the end of CCM, 0x10010000,
// because a push decrements it first; 0x10010004 is refused. Bit 0 of the reset address is the
// Thumb bit: 0x080001FF means code at 0x080001FE, the last halfword of a 0x200-byte image, while
// 0x08000201 means 0x08000200, just past it. In erasedFlash both words are bad and the stack is
// the one reported.
INSTANTIATE_TEST_SUITE_P(
    Images, FirmwareImageCheck,
    testing::Values(
        ImageCase{"f1Firmware", 0x08000000, 0x20005000, 0x08000101, 0x200, ""},
        ImageCase{"stackAtTheStartOfSram", 0x08000000, 0x20000000, 0x08000101, 0x200, ""},
        ImageCase{"stackAtTheTopOfTheSramRegion", 0x08000000, 0x3FFFFFFF, 0x08000101, 0x200, ""},
        ImageCase{"stackAtTheEndOfCcm", 0x08000000, 0x10010000, 0x080001C1, 0x200, ""},
        ImageCase{"stackInCcm", 0x08000000, 0x10000000, 0x080001C1, 0x200, ""},
        ImageCase{"resetInTheLastByte", 0x08000000, 0x20005000, 0x080001FF, 0x200, ""},
        ImageCase{"notAtTheFlashStart", 0x08004000, 0x20005000, 0x08004101, 0x200,
                  "Firmware starts at 0x08004000, not at the flash start 0x08000000"},
        ImageCase{"atZero", 0x00000000, 0x20005000, 0x00000101, 0x200,
                  "Firmware starts at 0x00000000, not at the flash start 0x08000000"},
        ImageCase{"shorterThanAVectorTable", 0x08000000, 0, 0, 7, "Firmware is too short to hold a vector table"},
        ImageCase{"stackPastSram", 0x08000000, 0x40000000, 0x08000101, 0x200,
                  "Firmware's stack pointer 0x40000000 is not in RAM"},
        ImageCase{"stackBelowSram", 0x08000000, 0x1FFFFFFC, 0x08000101, 0x200,
                  "Firmware's stack pointer 0x1ffffffc is not in RAM"},
        ImageCase{"stackPastCcm", 0x08000000, 0x10010004, 0x08000101, 0x200,
                  "Firmware's stack pointer 0x10010004 is not in RAM"},
        ImageCase{"erasedFlash", 0x08000000, 0xFFFFFFFF, 0xFFFFFFFF, 0x200,
                  "Firmware's stack pointer 0xffffffff is not in RAM"},
        ImageCase{"resetWithoutThumbBit", 0x08000000, 0x20005000, 0x08000100, 0x200,
                  "Firmware's reset address 0x08000100 is not a Thumb address"},
        ImageCase{"resetPastTheImage", 0x08000000, 0x20005000, 0x08000201, 0x200,
                  "Firmware's reset address 0x08000201 lies outside the image"},
        ImageCase{"resetBelowTheImage", 0x08000000, 0x20005000, 0x07FFFFFF, 0x200,
                  "Firmware's reset address 0x07ffffff lies outside the image"}),
    [](const testing::TestParamInfo<ImageCase> &info) { return std::string(info.param.name); });

TEST(FirmwareImageCheck, NoImage)
{
    // The base is the right one, so only the absent data can be the cause. Zero bytes get their
    // own message, unlike the 7 bytes that are called too short for a vector table.
    EXPECT_EQ(checkFirmwareImage(nullptr, 0, 0x08000000), "Firmware image is empty");
}

TEST(FirmwareFits, FlashSizesOfTheKnownParts)
{
    const struct {
        uint16_t id;
        uint32_t kib;
    } parts[] = {{0x0410, 128}, {0x0412, 32},  {0x0414, 512},  {0x0418, 256}, {0x0420, 128},
                 {0x0430, 1024}, {0x0413, 1024}, {0x0419, 2048}};
    // For each part an image that fills the flash exactly must pass and one byte more must not.
    // The capture spans both calls, since a known part must print no notice, and it has to end
    // within the pass because GoogleTest allows one stdout capture at a time.
    for (const auto &p : parts) {
        EXPECT_EQ(stm32FlashSize(p.id), p.kib * 1024) << std::hex << p.id;
        testing::internal::CaptureStdout();
        EXPECT_EQ(checkFirmwareFits(p.kib * 1024, p.id), "") << std::hex << p.id;
        EXPECT_NE(checkFirmwareFits(p.kib * 1024 + 1, p.id), "") << std::hex << p.id;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // 131073 is 128 * 1024 + 1, the smallest size this part refuses.
    EXPECT_EQ(checkFirmwareFits(131073, 0x0410),
              "Firmware of 131073 bytes doesn't fit the 128 KiB flash of this STM32F10x medium-density "
              "(product id 0x0410)");
}

TEST(FirmwareFits, UnknownPartIsNotCheckedAndSaysSo)
{
    // Size 0 is the answer for an id that is not in the table, not a flash without room.
    EXPECT_EQ(stm32FlashSize(0x0999), 0u);
    testing::internal::CaptureStdout();
    // 64 MiB is far more than the largest flash listed above, yet the result is the empty string:
    // an unknown id lets the image pass, and the printed line is the only sign that nothing was
    // compared.
    EXPECT_EQ(checkFirmwareFits(64u << 20, 0x0999), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unknown STM32 product id 0x0999: the firmware size is not checked\n");
}

// The same checks on an image with holes: the vector table and the reset
// address are looked for in the data.
struct SparseCase {
    const char *name;
    // Each segment is a start address and its bytes; addresses between two segments belong to no
    // data.
    std::vector<FirmwareSegment> segments;
    std::string problem; // empty: the image passes
};

void PrintTo(const SparseCase &c, std::ostream *os) { *os << c.name; }

class SparseImageCheck : public testing::TestWithParam<SparseCase> {};

TEST_P(SparseImageCheck, SaysWhichCheckFailed)
{
    FirmwareImage image;
    // No base is passed here, unlike in the flat overload: the start address has to come from the
    // segments themselves.
    image.segments = GetParam().segments;
    EXPECT_EQ(checkFirmwareImage(image), GetParam().problem);
}

// Filler for a second segment. Its 16 bytes matter only through where they lie: placed at
// 0x08000800 they cover a reset address of 0x08000801.
const std::vector<uint8_t> calibration(16, 0xCA);

// In resetInAHole the code address 0x08000400 lies after the first segment's end, 0x08000200, and
// before the next start, 0x08000800. In resetInstructionCutByTheEnd the image has 0x201 bytes, so
// the byte at 0x08000200 exists but the second half of that halfword does not.
// vectorTableCutByAHole holds the stack word only; bytes 4 to 7 are missing although data follows
// at 8.
INSTANTIATE_TEST_SUITE_P(
    Images, SparseImageCheck,
    testing::Values(
        SparseCase{"vectorsAndCalibration",
                   {{0x08000000, imageWith(0x20005000, 0x08000101)}, {0x0800FC00, calibration}}, ""},
        SparseCase{"resetInALaterSegment",
                   {{0x08000000, imageWith(0x20005000, 0x08000801)}, {0x08000800, calibration}}, ""},
        SparseCase{"resetOnTheLastHalfword", {{0x08000000, imageWith(0x20005000, 0x080001FF)}}, ""},
        SparseCase{"dataStartsAboveTheFlashStart", {{0x08004000, imageWith(0x20005000, 0x08004101)}},
                   "Firmware's data starts at 0x08004000, not at the flash start 0x08000000"},
        SparseCase{"dataStartsBelowTheFlashStart",
                   {{0x00000010, calibration}, {0x08000000, imageWith(0x20005000, 0x08000101)}},
                   "Firmware's data starts at 0x00000010, below the flash start 0x08000000"},
        SparseCase{"vectorTableCutByAHole", {{0x08000000, {0x00, 0x50, 0x00, 0x20}}, {0x08000008, calibration}},
                   "Firmware is too short to hold a vector table"},
        SparseCase{"stackNotInRam", {{0x08000000, imageWith(0x08000000, 0x08000101)}},
                   "Firmware's stack pointer 0x08000000 is not in RAM"},
        SparseCase{"resetWithoutThumbBit", {{0x08000000, imageWith(0x20005000, 0x08000100)}},
                   "Firmware's reset address 0x08000100 is not a Thumb address"},
        SparseCase{"resetInAHole",
                   {{0x08000000, imageWith(0x20005000, 0x08000401)}, {0x08000800, calibration}},
                   "Firmware's reset address 0x08000401 lies outside the image"},
        SparseCase{"resetInstructionCutByTheEnd", {{0x08000000, imageWith(0x20005000, 0x08000201, 0x201)}},
                   "Firmware's reset address 0x08000201 lies outside the image"},
        SparseCase{"empty", {}, "Firmware image is empty"}),
    [](const testing::TestParamInfo<SparseCase> &info) { return std::string(info.param.name); });

// The fit with the flash size the part reports, or the table's when it
// could not be read.
struct FitCase {
    const char *name;
    uint32_t end; // one past the image's last byte
    // 0 means that the size could not be read, and the table's size for productId is used instead.
    uint32_t flashBytes;
    uint16_t productId;
    std::string problem;
    // Exact standard output; empty means that nothing may be printed.
    std::string printed;
};

void PrintTo(const FitCase &c, std::ostream *os) { *os << c.name; }

class SparseImageFits : public testing::TestWithParam<FitCase> {};

TEST_P(SparseImageFits, AgainstTheRealFlashSize)
{
    const FitCase &c = GetParam();
    FirmwareImage image;
    // A single byte at end - 1 sets the image's extent, and the hole before it counts: with end
    // 0x08010001 there are only 513 bytes of data, but the size to fit is 65537. The end must lie
    // beyond 0x08000200, or the two segments would overlap.
    image.segments = {{0x08000000, imageWith(0x20005000, 0x08000101)}, {c.end - 1, {0xCA}}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkFirmwareFits(image, c.flashBytes, c.productId), c.problem);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
}

// A size that was read wins over the table, in both directions: it refuses 65537 bytes on a part
// listed with 128 KiB, and it makes the check possible for an id the table lacks, where the
// message then leaves out the family name. Only when both are missing does the image pass with the
// printed notice.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SparseImageFits,
    testing::Values(
        FitCase{"lastByteOfTheFlash", 0x08010000, 64 * 1024, 0x0410, "", ""},
        // The table's 128 KiB would let it pass.
        FitCase{"onePastTheRealSize", 0x08010001, 64 * 1024, 0x0410,
                "Firmware of 65537 bytes doesn't fit the 64 KiB flash of this generator (STM32F10x medium-density, "
                "product id 0x0410)",
                ""},
        FitCase{"sizeNotReadUsesTheTable", 0x08020000, 0, 0x0410, "", ""},
        FitCase{"sizeNotReadPastTheTable", 0x08020001, 0, 0x0410,
                "Firmware of 131073 bytes doesn't fit the 128 KiB flash of this generator (STM32F10x medium-density, "
                "product id 0x0410)",
                ""},
        FitCase{"unknownPartWithItsSize", 0x08010001, 64 * 1024, 0x0999,
                "Firmware of 65537 bytes doesn't fit the 64 KiB flash of this generator (product id 0x0999)", ""},
        FitCase{"unknownPartWithoutItsSize", 0x09000000, 0, 0x0999, "",
                "Unknown STM32 product id 0x0999: the firmware size is not checked\n"}),
    [](const testing::TestParamInfo<FitCase> &info) { return std::string(info.param.name); });

} // namespace
