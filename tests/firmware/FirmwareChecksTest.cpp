// The checks a firmware image passes before anything is erased.
#include "FirmwareChecks.h"
#include "FirmwareImage.h"
#include "TestFiles.h"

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

// A HEX file for the checks of where its data lies: a vector table at
// 0x08000000 on lines 2-3 (after its address record on line 1), then an
// address record for the upper half of address on line 4 and on line 5 a
// record of size bytes at address, then the end-of-file record. The image
// read from it (through readFirmwareImage, so that it knows its lines).
FirmwareImage imageWithRecordAt(uint32_t address, uint8_t size = 16)
{
    const std::vector<uint8_t> vectors = imageWith(0x20005000, 0x08000009, 32);
    std::string text = elaLine(0x0800) + "\n";
    text += hexLine(0x0000, 0, std::vector<uint8_t>(vectors.begin(), vectors.begin() + 16)) + "\n";
    text += hexLine(0x0010, 0, std::vector<uint8_t>(vectors.begin() + 16, vectors.end())) + "\n";
    text += elaLine(uint16_t(address >> 16)) + "\n";
    text += hexLine(uint16_t(address), 0, std::vector<uint8_t>(size, 0xCA)) + "\n";
    text += std::string(eofLine) + "\n";
    TempDir dir;
    const std::string path = dir.file("fw.hex");
    writeFile(path, text);
    FirmwareImage image;
    std::string reason;
    EXPECT_TRUE(readFirmwareImage(path.c_str(), image, &reason)) << reason;
    return image;
}

// What a file may hold when it is read, before the part is known: data in
// the flash as far as the largest part has it (2 MiB from 0x08000000), and
// nothing else; a refusal names the line, the address and the region.
struct RangeCase {
    const char *name;
    uint32_t address;   // of the record on line 5
    uint8_t size;
    std::string problem; // empty: accepted
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

class FlashOnlyWhenRead : public testing::TestWithParam<RangeCase> {};

TEST_P(FlashOnlyWhenRead, RefusesDataOutsideTheFlashByLine)
{
    const RangeCase &c = GetParam();
    const FirmwareImage image = imageWithRecordAt(c.address, c.size);
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkFlashOnly(image, "fw.hex"), c.problem);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

const std::string onlyFlash = "; this program writes the flash only";

INSTANTIATE_TEST_SUITE_P(
    Records, FlashOnlyWhenRead,
    testing::Values(
        RangeCase{"calibrationInTheFlash", 0x0800FC00, 16, ""},
        RangeCase{"lastBytesOfTheLargestFlash", 0x081FFFF0, 16, ""},
        RangeCase{"pastTheLargestFlash", 0x08200000, 16,
                  "fw.hex: line 5: data at 0x08200000 is outside the flash" + onlyFlash},
        RangeCase{"acrossTheEndOfTheLargestFlash", 0x081FFFF8, 16,
                  "fw.hex: line 5: data at 0x08200000 is outside the flash" + onlyFlash},
        RangeCase{"justBelowTheFlash", 0x07FFFFF0, 16,
                  "fw.hex: line 5: data at 0x07FFFFF0 is outside the flash" + onlyFlash},
        RangeCase{"linkedAtZero", 0x00000000, 16,
                  "fw.hex: line 5: data at 0x00000000 is outside the flash (boot memory alias)" + onlyFlash},
        RangeCase{"f1OptionBytes", 0x1FFFF800, 16,
                  "fw.hex: line 5: data at 0x1FFFF800 is outside the flash (option bytes)" + onlyFlash},
        RangeCase{"f1SystemMemory", 0x1FFFF000, 16,
                  "fw.hex: line 5: data at 0x1FFFF000 is outside the flash (system memory)" + onlyFlash},
        RangeCase{"f1FlashSizeRegister", 0x1FFFF7E0, 2,
                  "fw.hex: line 5: data at 0x1FFFF7E0 is outside the flash (system memory)" + onlyFlash},
        RangeCase{"f4OptionBytes", 0x1FFFC000, 16,
                  "fw.hex: line 5: data at 0x1FFFC000 is outside the flash (option bytes of an STM32F4, system "
                  "memory of an STM32F105/107)" +
                      onlyFlash},
        RangeCase{"f42xBank2OptionBytes", 0x1FFEC008, 2,
                  "fw.hex: line 5: data at 0x1FFEC008 is outside the flash (option bytes)" + onlyFlash},
        RangeCase{"f4SystemMemory", 0x1FFF0000, 16,
                  "fw.hex: line 5: data at 0x1FFF0000 is outside the flash (system memory)" + onlyFlash},
        RangeCase{"f4Otp", 0x1FFF7800, 16, "fw.hex: line 5: data at 0x1FFF7800 is outside the flash (OTP)" + onlyFlash},
        RangeCase{"f4OtpLockBytes", 0x1FFF7A00, 16,
                  "fw.hex: line 5: data at 0x1FFF7A00 is outside the flash (OTP)" + onlyFlash},
        RangeCase{"f4UniqueIdIsNotNamed", 0x1FFF7A10, 12,
                  "fw.hex: line 5: data at 0x1FFF7A10 is outside the flash" + onlyFlash},
        RangeCase{"ccm", 0x10000000, 16,
                  "fw.hex: line 5: data at 0x10000000 is outside the flash (core-coupled memory)" + onlyFlash},
        RangeCase{"sram", 0x20000000, 16,
                  "fw.hex: line 5: data at 0x20000000 is outside the flash (SRAM)" + onlyFlash},
        RangeCase{"peripherals", 0x40021000, 4,
                  "fw.hex: line 5: data at 0x40021000 is outside the flash (peripherals)" + onlyFlash},
        RangeCase{"externalMemory", 0x60000000, 16,
                  "fw.hex: line 5: data at 0x60000000 is outside the flash (external memory)" + onlyFlash},
        RangeCase{"corePeripherals", 0xE000ED00, 4,
                  "fw.hex: line 5: data at 0xE000ED00 is outside the flash (Cortex-M core peripherals)" + onlyFlash}),
    [](const testing::TestParamInfo<RangeCase> &info) { return std::string(info.param.name); });

TEST(FlashOnlyWhenRead, NamesTheFirstLineInTheFilesOrderAndItsFirstByteOutside)
{
    // Line 4 gives option bytes, line 6 SRAM, line 8 a record that starts
    // in the flash and runs past its end, at the lowest address outside.
    std::string text = elaLine(0x0800) + "\n";
    text += hexLine(0x0000, 0, imageWith(0x20005000, 0x08000009, 16)) + "\n";
    text += elaLine(0x1FFF) + "\n" + hexLine(0xF800, 0, {0xA5, 0x5A}) + "\n";
    text += elaLine(0x2000) + "\n" + hexLine(0x0000, 0, {1, 2, 3, 4}) + "\n";
    text += elaLine(0x081F) + "\n" + hexLine(0xFFFC, 0, std::vector<uint8_t>(8, 0x11)) + "\n";
    text += std::string(eofLine) + "\n";
    TempDir dir;
    const std::string path = dir.file("fw.hex");
    writeFile(path, text);
    FirmwareImage image;
    std::string reason;
    ASSERT_TRUE(readFirmwareImage(path.c_str(), image, &reason)) << reason;
    EXPECT_EQ(checkFlashOnly(image, "fw.hex"),
              "fw.hex: line 4: data at 0x1FFFF800 is outside the flash (option bytes)" + onlyFlash);

    // Without the lines (an image not read from a file): the lowest address.
    image.lines.clear();
    EXPECT_EQ(checkFlashOnly(image, "fw.hex"), "fw.hex: data at 0x08200000 is outside the flash" + onlyFlash);
}

// Once the part is known: its own flash (or the table's largest with its
// id when its size could not be read; for an id not in the table the
// largest flash of any family, 2 MiB).
struct FitCase {
    const char *name;
    uint32_t address; // of the record on line 5, 16 bytes
    // 0 means that the size could not be read, and the table's size for productId is used instead.
    uint32_t flashBytes;
    uint16_t productId;
    std::string problem;
    // Exact standard output; empty means that nothing may be printed.
    std::string printed;
};

void PrintTo(const FitCase &c, std::ostream *os) { *os << c.name; }

class FirmwareInFlash : public testing::TestWithParam<FitCase> {};

TEST_P(FirmwareInFlash, AgainstTheRealFlashSize)
{
    const FitCase &c = GetParam();
    const FirmwareImage image = imageWithRecordAt(c.address);
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkFirmwareInFlash(image, "fw.hex", c.flashBytes, c.productId), c.problem);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
}

const std::string unknownPart = "Unknown STM32 product id 0x0999: its flash is taken to be at most 2048 KiB, the "
                                "largest of the parts this program knows\n";

INSTANTIATE_TEST_SUITE_P(
    Sizes, FirmwareInFlash,
    testing::Values(
        FitCase{"f1LastBytesOfTheFlash", 0x0800FFF0, 64 * 1024, 0x0410, "", ""},
        // The table's 128 KiB would let it pass.
        FitCase{"f1PastTheRealSize", 0x08010000, 64 * 1024, 0x0410,
                "fw.hex: line 5: data at 0x08010000 is outside the 64 KiB flash of this generator (STM32F10x "
                "medium-density, product id 0x0410)",
                ""},
        FitCase{"f1AcrossTheEnd", 0x0800FFF8, 64 * 1024, 0x0410,
                "fw.hex: line 5: data at 0x08010000 is outside the 64 KiB flash of this generator (STM32F10x "
                "medium-density, product id 0x0410)",
                ""},
        FitCase{"f1SizeNotReadUsesTheTable", 0x0801FFF0, 0, 0x0410, "", ""},
        FitCase{"f1SizeNotReadPastTheTable", 0x08020000, 0, 0x0410,
                "fw.hex: line 5: data at 0x08020000 is outside the 128 KiB flash of this generator (STM32F10x "
                "medium-density, product id 0x0410)",
                ""},
        FitCase{"f1OptionBytes", 0x1FFFF800, 128 * 1024, 0x0410,
                "fw.hex: line 5: data at 0x1FFFF800 is outside the 128 KiB flash of this generator (STM32F10x "
                "medium-density, product id 0x0410)",
                ""},
        FitCase{"f4LastSector", 0x0807FFF0, 512 * 1024, 0x0413, "", ""},
        FitCase{"f4PastTheRealSize", 0x08080000, 512 * 1024, 0x0413,
                "fw.hex: line 5: data at 0x08080000 is outside the 512 KiB flash of this generator "
                "(STM32F405/407/415/417, product id 0x0413)",
                ""},
        FitCase{"f4OptionBytes", 0x1FFFC000, 1024 * 1024, 0x0413,
                "fw.hex: line 5: data at 0x1FFFC000 is outside the 1024 KiB flash of this generator "
                "(STM32F405/407/415/417, product id 0x0413)",
                ""},
        FitCase{"f429Bank2", 0x081FFFF0, 2048 * 1024, 0x0419, "", ""},
        FitCase{"unknownPartWithItsSize", 0x08010000, 64 * 1024, 0x0999,
                "fw.hex: line 5: data at 0x08010000 is outside the 64 KiB flash of this generator (product id "
                "0x0999)",
                ""},
        FitCase{"unknownPartWithinTheLargestFlash", 0x081FFFF0, 0, 0x0999, "", unknownPart},
        FitCase{"unknownPartPastTheLargestFlash", 0x08200000, 0, 0x0999,
                "fw.hex: line 5: data at 0x08200000 is outside the 2048 KiB flash of this generator (product id "
                "0x0999)",
                unknownPart},
        FitCase{"unknownPartSystemMemory", 0x1FFFF000, 0, 0x0999,
                "fw.hex: line 5: data at 0x1FFFF000 is outside the 2048 KiB flash of this generator (product id "
                "0x0999)",
                unknownPart}),
    [](const testing::TestParamInfo<FitCase> &info) { return std::string(info.param.name); });

TEST(FirmwareInFlash, TheLargestFlashOfEachFamily)
{
    EXPECT_EQ(stm32LargestFlash(), 2048u * 1024);
    for (uint16_t f1 : {0x0412, 0x0410, 0x0414, 0x0430, 0x0418, 0x0420, 0x0428})
        EXPECT_EQ(stm32FamilyFlash(f1), 1024u * 1024) << std::hex << f1;
    for (uint16_t f4 : {0x0413, 0x0419, 0x0423, 0x0433, 0x0431, 0x0421})
        EXPECT_EQ(stm32FamilyFlash(f4), 2048u * 1024) << std::hex << f4;
    // An id not in the table: its family is not known.
    for (uint16_t unknown : {0x0000, 0x0411, 0x0999, 0xFFFF})
        EXPECT_EQ(stm32FamilyFlash(unknown), 2048u * 1024) << std::hex << unknown;
}

} // namespace
