// The pages and sectors of each STM32 family, and the ones an image needs.
#include "FirmwareChecks.h"
#include "FirmwareImage.h"
#include "FlashLayout.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// Found by argument-dependent lookup, so beside FlashUnit in the global namespace.
static bool operator==(const FlashUnit &a, const FlashUnit &b)
{
    // The number counts as much as the place: a sector 8 at 0x08080000 must not pass for sector 12
    // at the same address.
    return a.number == b.number && a.address == b.address && a.size == b.size;
}

// GoogleTest prints a unit through this when a comparison fails. The stream stays in hex once
// switched, so std::dec at the end puts it back for whatever is written next.
static void PrintTo(const FlashUnit &u, std::ostream *os)
{
    *os << "unit " << u.number << " at 0x" << std::hex << u.address << " of 0x" << u.size << std::dec;
}

namespace {

constexpr uint32_t KiB = 1024;

struct LayoutCase {
    const char *name;
    uint16_t productId;
    // 0 stands for a size that was not read; the layout must then cover what stm32FlashSize()
    // gives for the product id.
    uint32_t flashBytes;    // as given to stm32FlashLayout()
    uint32_t sizeRegister;  // where the part keeps its flash size
    bool sectors;
    // Also decides what known() must return, and whether the remaining fields are looked at.
    size_t count;           // 0: no layout
    size_t probe;           // an index into the units, checked against probed
    FlashUnit probed;
    FlashUnit last;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class FlashLayoutOf : public testing::TestWithParam<LayoutCase> {};

// Checks a few units against written-out values, then walks all of them to show that they leave no
// gap, do not overlap and add up to the flash size.
TEST_P(FlashLayoutOf, UnitsOneAfterTheOtherOverTheWholeFlash)
{
    const LayoutCase &c = GetParam();
    EXPECT_EQ(stm32FlashSizeRegister(c.productId), c.sizeRegister);
    const FlashLayout layout = stm32FlashLayout(c.productId, c.flashBytes);
    ASSERT_EQ(layout.units.size(), c.count);
    EXPECT_EQ(layout.known(), c.count > 0);
    // Without units, back() and the probe index would be out of bounds. The size sum would not
    // hold either: the 256 KiB asked of product id 0x0410 is refused, so nothing adds up to it.
    if (c.count == 0)
        return;
    EXPECT_EQ(layout.sectors, c.sectors);
    EXPECT_EQ(layout.units[c.probe], c.probed);
    EXPECT_EQ(layout.units.back(), c.last);

    // The running end of the units seen so far, which is where the next one has to start.
    uint32_t at = stm32FlashStart;
    for (size_t i = 0; i < layout.units.size(); ++i) {
        // Number and index agree in every layout of this table, as none is asked for with the
        // dual-bank flag; with it, a 1 MiB 0x0419 skips from 7 to 12.
        EXPECT_EQ(layout.units[i].number, i);
        EXPECT_EQ(layout.units[i].address, at) << i;
        at += layout.units[i].size;
    }
    // For mediumDensitySizeNotRead this falls back to the part's own size, which must be 128 KiB
    // to match its 128 units of 1 KiB.
    const uint32_t flashBytes = c.flashBytes ? c.flashBytes : stm32FlashSize(c.productId);
    EXPECT_EQ(at - stm32FlashStart, flashBytes);
}

constexpr uint32_t f1Register = 0x1FFFF7E0;
constexpr uint32_t f4Register = 0x1FFF7A22;

// The F4 rows follow one pattern, four sectors of 16 KiB, one of 64 and then 128 each: 128 KiB
// ends after sector 4, 1 MiB after sector 11, and the second MiB starts the pattern again at
// sector 12. A size that is no multiple of the page keeps a short last unit: 3 KiB in 2 KiB pages
// gives one of 2 KiB and one of 1 KiB.
INSTANTIATE_TEST_SUITE_P(
    Parts, FlashLayoutOf,
    testing::Values(
        LayoutCase{"lowDensity", 0x0412, 32 * KiB, f1Register, false, 32, 1, {1, 0x08000400, KiB},
                   {31, 0x08007C00, KiB}},
        LayoutCase{"mediumDensity64KiB", 0x0410, 64 * KiB, f1Register, false, 64, 1, {1, 0x08000400, KiB},
                   {63, 0x0800FC00, KiB}},
        LayoutCase{"mediumDensitySizeNotRead", 0x0410, 0, f1Register, false, 128, 0, {0, 0x08000000, KiB},
                   {127, 0x0801FC00, KiB}},
        LayoutCase{"mediumDensityValueLine", 0x0420, 128 * KiB, f1Register, false, 128, 0, {0, 0x08000000, KiB},
                   {127, 0x0801FC00, KiB}},
        LayoutCase{"highDensity", 0x0414, 512 * KiB, f1Register, false, 256, 1, {1, 0x08000800, 2 * KiB},
                   {255, 0x0807F800, 2 * KiB}},
        LayoutCase{"xlDensity", 0x0430, 1024 * KiB, f1Register, false, 512, 256, {256, 0x08080000, 2 * KiB},
                   {511, 0x080FF800, 2 * KiB}},
        LayoutCase{"connectivityLine", 0x0418, 256 * KiB, f1Register, false, 128, 1, {1, 0x08000800, 2 * KiB},
                   {127, 0x0803F800, 2 * KiB}},
        LayoutCase{"highDensityValueLine", 0x0428, 384 * KiB, f1Register, false, 192, 1, {1, 0x08000800, 2 * KiB},
                   {191, 0x0805F800, 2 * KiB}},
        LayoutCase{"sizeNotAWholePage", 0x0414, 3 * KiB, f1Register, false, 2, 0, {0, 0x08000000, 2 * KiB},
                   {1, 0x08000800, KiB}},
        LayoutCase{"f405", 0x0413, 1024 * KiB, f4Register, true, 12, 4, {4, 0x08010000, 64 * KiB},
                   {11, 0x080E0000, 128 * KiB}},
        LayoutCase{"f429TwoBanks", 0x0419, 2048 * KiB, f4Register, true, 24, 12, {12, 0x08100000, 16 * KiB},
                   {23, 0x081E0000, 128 * KiB}},
        LayoutCase{"f429OneMiB", 0x0419, 1024 * KiB, f4Register, true, 12, 5, {5, 0x08020000, 128 * KiB},
                   {11, 0x080E0000, 128 * KiB}},
        LayoutCase{"f401With128KiB", 0x0423, 128 * KiB, f4Register, true, 5, 3, {3, 0x0800C000, 16 * KiB},
                   {4, 0x08010000, 64 * KiB}},
        LayoutCase{"f401With256KiB", 0x0423, 256 * KiB, f4Register, true, 6, 0, {0, 0x08000000, 16 * KiB},
                   {5, 0x08020000, 128 * KiB}},
        LayoutCase{"f401With512KiB", 0x0433, 512 * KiB, f4Register, true, 8, 4, {4, 0x08010000, 64 * KiB},
                   {7, 0x08060000, 128 * KiB}},
        LayoutCase{"f411", 0x0431, 512 * KiB, f4Register, true, 8, 1, {1, 0x08004000, 16 * KiB},
                   {7, 0x08060000, 128 * KiB}},
        LayoutCase{"f446", 0x0421, 512 * KiB, f4Register, true, 8, 6, {6, 0x08040000, 128 * KiB},
                   {7, 0x08060000, 128 * KiB}},
        LayoutCase{"unknownPart", 0x0999, 64 * KiB, 0, false, 0, 0, {}, {}},
        LayoutCase{"moreThanThePartsOfTheIdHave", 0x0410, 256 * KiB, f1Register, false, 0, 0, {}, {}}),
    [](const testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

// DB1M of a 1 MiB STM32F42x/43x, bit 14 of the option half-word at
// 0x1FFFC008 of that part alone: set, the flash is two banks of 512 KiB,
// sectors 0-7 and 12-19; it changes no other part or size.
TEST(FlashLayoutDualBank, Db1mSplitsAOneMiBF429IntoTwoBanks)
{
    EXPECT_EQ(stm32OptionWordWithDb1m(0x0419), 0x1FFFC008u);
    // 0 means that the part has no such option word to read, which holds for unknown ids too.
    for (uint16_t other : {0x0410, 0x0413, 0x0421, 0x0999})
        EXPECT_EQ(stm32OptionWordWithDb1m(other), 0u) << std::hex << other;
    // The low byte comes first, so bit 14 of the half-word is bit 6 of the second byte. 0x4F and
    // 0x0F differ in that bit alone, {0x00, 0x40} has no other bit set and {0xFF, 0xBF} lacks only
    // this one, so a test of a wrong bit or byte fails.
    const struct {
        uint8_t low, high;
        bool set;
    } words[] = {{0xFF, 0x4F, true}, {0xFF, 0x0F, false}, {0x00, 0x40, true}, {0xFF, 0xBF, false}, {0xFF, 0xFF, true}};
    for (const auto &w : words) {
        const uint8_t bytes[2] = {w.low, w.high};
        EXPECT_EQ(stm32Db1mSet(bytes), w.set) << std::hex << int(w.high) << int(w.low);
    }

    const FlashLayout two = stm32FlashLayout(0x0419, 1024 * KiB, true);
    ASSERT_EQ(two.units.size(), 16u);
    EXPECT_TRUE(two.sectors);
    // One bank in KiB; the eight add up to 512, and the second bank repeats them.
    const uint32_t sizes[8] = {16, 16, 16, 16, 64, 128, 128, 128};
    uint32_t at = stm32FlashStart;
    for (size_t i = 0; i < two.units.size(); ++i) {
        // Sectors 8 to 11 do not exist in this layout: index 7 is sector 7, index 8 is sector 12
        // and index 15 is sector 19. The index into units is therefore not the sector number.
        const uint16_t number = uint16_t(i < 8 ? i : i + 4);
        // The parentheses keep the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(two.units[i], (FlashUnit{number, at, sizes[i % 8] * KiB})) << i;
        at += two.units[i].size;
    }
    EXPECT_EQ(at, stm32FlashStart + 1024 * KiB);
    EXPECT_EQ(two.units[8], (FlashUnit{12, 0x08080000, 16 * KiB}));

    // Nothing else changes with it.
    const struct {
        uint16_t productId;
        uint32_t flashBytes;
    } unchanged[] = {{0x0413, 1024 * KiB}, {0x0419, 2048 * KiB}, {0x0419, 512 * KiB}, {0x0410, 128 * KiB}};
    // The flag must be ignored for a 0x0419 of 2 MiB or 512 KiB as well as for other parts, so a
    // caller may pass it whatever the part.
    for (const auto &u : unchanged) {
        SCOPED_TRACE(u.flashBytes);
        EXPECT_EQ(stm32FlashLayout(u.productId, u.flashBytes, true).units,
                  stm32FlashLayout(u.productId, u.flashBytes, false).units);
    }
    // Leaving the flag out means one bank.
    EXPECT_EQ(stm32FlashLayout(0x0419, 1024 * KiB).units, stm32FlashLayout(0x0419, 1024 * KiB, false).units);

    // An image of 600 KiB: sectors 0-8 in one bank, 0-7 and 12-16 in two.
    FirmwareImage image;
    // In one bank, sectors 0-7 end at 512 KiB and the 128 KiB sector 8 holds the other 88. In two,
    // sectors 12-15 take 64 of those 88 KiB and the last 24 go into sector 16.
    image.segments.push_back(FirmwareSegment{stm32FlashStart, std::vector<uint8_t>(600 * KiB, 0x5A)});
    std::vector<FlashUnit> units;
    ASSERT_TRUE(flashUnitsFor(two, image, units));
    std::vector<uint16_t> numbers;
    for (const FlashUnit &u : units)
        numbers.push_back(u.number);
    EXPECT_EQ(numbers, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16}));
    // units still holds the 13 entries of the call before, so the count of 9 also shows that the
    // list is replaced and not added to.
    ASSERT_TRUE(flashUnitsFor(stm32FlashLayout(0x0419, 1024 * KiB, false), image, units));
    EXPECT_EQ(units.size(), 9u);
    EXPECT_EQ(units.back().number, 8);
}

// Which units an image needs.
struct UnitsCase {
    const char *name;
    uint16_t productId;
    uint32_t flashBytes;
    std::vector<std::pair<uint32_t, uint32_t>> segments; // address, size
    bool ok;
    // Expected unit numbers in ascending order, each once; empty when ok is false.
    std::vector<uint16_t> numbers;
};

void PrintTo(const UnitsCase &c, std::ostream *os) { *os << c.name; }

class FlashUnitsFor : public testing::TestWithParam<UnitsCase> {};

// Builds an image straight from the segments, without a HEX file, and compares just the numbers of
// the units found.
TEST_P(FlashUnitsFor, UnitsHoldingData)
{
    const UnitsCase &c = GetParam();
    FirmwareImage image;
    for (const auto &s : c.segments)
        image.segments.push_back(FirmwareSegment{s.first, std::vector<uint8_t>(s.second, 0x5A)});
    // On success it must go as well: emptyImage is accepted and expects no units at all.
    std::vector<FlashUnit> units{FlashUnit{99, 0, 1}}; // what a refusal must clear
    EXPECT_EQ(flashUnitsFor(stm32FlashLayout(c.productId, c.flashBytes), image, units), c.ok);
    std::vector<uint16_t> numbers;
    for (const FlashUnit &u : units)
        numbers.push_back(u.number);
    EXPECT_EQ(numbers, c.numbers);
}

// The ends are exact. In acrossSectors the data runs from 0x0800BFFF, the last byte of sector 2,
// to 0x08020000, the first of sector 5, so one byte is enough to need a sector. In
// bank2Calibration it stops right at the flash end and is accepted, while two bytes beyond the end
// or below the start refuse the image. In pastTheFlashEnd the first segment fits, yet no units may
// be returned for it.
INSTANTIATE_TEST_SUITE_P(
    Images, FlashUnitsFor,
    testing::Values(
        // A vector table and a calibration block in the last sector or page.
        UnitsCase{"f4VectorsAndCalibration", 0x0413, 1024 * KiB, {{0x08000000, 0x200}, {0x080FF000, 0x100}}, true,
                  {0, 11}},
        UnitsCase{"f1VectorsAndCalibration", 0x0410, 64 * KiB, {{0x08000000, 0x200}, {0x0800FC00, 0x400}}, true,
                  {0, 63}},
        UnitsCase{"bank2Calibration", 0x0419, 2048 * KiB, {{0x08000000, 0x200}, {0x081FFF00, 0x100}}, true, {0, 23}},
        UnitsCase{"acrossUnitsAndTwiceInOne", 0x0410, 64 * KiB, {{0x08000000, 0x500}, {0x08000600, 4}}, true, {0, 1}},
        UnitsCase{"acrossSectors", 0x0423, 256 * KiB, {{0x0800BFFF, 0x14002}}, true, {2, 3, 4, 5}},
        UnitsCase{"emptyImage", 0x0410, 64 * KiB, {}, true, {}},
        UnitsCase{"pastTheFlashEnd", 0x0410, 64 * KiB, {{0x08000000, 0x200}, {0x08010000, 4}}, false, {}},
        UnitsCase{"acrossTheFlashEnd", 0x0410, 64 * KiB, {{0x0800FFFE, 4}}, false, {}},
        UnitsCase{"belowTheFlashStart", 0x0410, 64 * KiB, {{0x07FFFFFE, 4}}, false, {}},
        UnitsCase{"layoutNotKnown", 0x0999, 64 * KiB, {{0x08000000, 0x200}}, false, {}}),
    [](const testing::TestParamInfo<UnitsCase> &info) { return std::string(info.param.name); });

} // namespace
