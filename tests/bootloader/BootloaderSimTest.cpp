// The simulated STM32 bootloader, fed byte by byte.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BootloaderSim.h"

using Bytes = std::vector<uint8_t>;
using sim::BootloaderOptions;
using sim::BootloaderSim;
using sim::BootPart;

namespace {

// Expected replies are written Bytes{ACK} with braces, a list of one byte. Parentheses would mean
// a length instead: Bytes(4, 0) is four zero bytes.
constexpr uint8_t ACK = 0x79;
constexpr uint8_t NACK = 0x1F;

// Stands in for the world around the device. It records the bytes sent, the programs started and
// the hang-ups, and its clock moves only when a test moves it, so waits of many seconds cost no
// real time.
class FakeHost : public sim::SimHost {
public:
    // Appends, so an answer that the device sends in several pieces during one call reads as one
    // byte string.
    void send(const uint8_t *data, size_t len) override { sent.insert(sent.end(), data, data + len); }
    uint64_t nowMs() const override { return now; }
    const std::string &dumpDir() const override { return dir; }
    void enterBootloader() override {}
    void startApplication(uint32_t address) override { started.push_back(address); }
    void hangUp() override { ++hangUps; }

    Bytes sent;
    std::string dir;
    std::vector<uint32_t> started;
    int hangUps = 0;
    uint64_t now = 1000;
};

// Builds the address frame: four bytes, high byte first, then their XOR as checksum. 0x08000100
// becomes 08 00 01 00 09.
Bytes address(uint32_t a)
{
    Bytes b{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    b.push_back(b[0] ^ b[1] ^ b[2] ^ b[3]);
    return b;
}

// Builds the data frame of a write: the length less one, the data, then the XOR of all of these.
// {1, 2, 3, 4} becomes 03 01 02 03 04 07. The data must hold 1 to 256 bytes: 256 gives the count
// 0xFF, and so would an empty block, since its size less one wraps around.
Bytes dataBlock(const Bytes &data)
{
    Bytes b(data.size() + 2);
    b[0] = uint8_t(data.size() - 1);
    uint8_t sum = b[0];
    for (size_t i = 0; i < data.size(); ++i) {
        b[i + 1] = data[i];
        sum ^= data[i];
    }
    b.back() = sum;
    return b;
}

// Lays out two words as they stand in flash, low byte first, the opposite order to address(). It
// makes the first two entries of a vector table: a stack of 0x20005000 becomes 00 50 00 20.
Bytes littleEndian(uint32_t a, uint32_t b)
{
    return {uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24),
            uint8_t(b), uint8_t(b >> 8), uint8_t(b >> 16), uint8_t(b >> 24)};
}

// The part with its flash erased, erases done at once: the start of most
// tests here.
BootloaderOptions on(const BootPart &part)
{
    BootloaderOptions o;
    // The options keep a pointer, so the part must outlive them and the device made from them. The
    // parts passed here belong to BootPart, whose f1() and named("f1") return the same object.
    o.part = &part;
    o.flash = BootloaderOptions::Flash::Empty;
    o.eraseMs = 0; // at once, unless a test is about the time
    return o;
}

// The part as it comes, with the old firmware in its flash.
BootloaderOptions asItComes(const char *name)
{
    // named() returns null for a name it does not know, so only listed names may be passed here.
    // The erase time of 0 set by on() stays in force, and a test about time has to set its own
    // afterwards.
    BootloaderOptions o = on(*BootPart::named(name));
    o.flash = BootloaderOptions::Flash::Old;
    return o;
}

// Both ends are included: pageRange(12, 23) gives twelve pages.
std::vector<unsigned> pageRange(unsigned first, unsigned last)
{
    std::vector<unsigned> pages;
    for (unsigned p = first; p <= last; ++p)
        pages.push_back(p);
    return pages;
}

// Flash bytes of pages [first, last] of the part.
Bytes pagesOf(const Bytes &flash, const BootPart &part, unsigned first, unsigned last)
{
    // Asks for the offset one past the last page wanted, so pageOffset() must also accept the
    // number of pages and return the flash size for it. Pages 12 to 23 of a 24-page part end at
    // pageOffset(24), which is 2 MiB.
    return Bytes(flash.begin() + part.pageOffset(first), flash.begin() + part.pageOffset(last + 1));
}

// Holds one device and one host. make() replaces the device but not the host, so the clock, the
// started addresses and the hang-up count carry over from one device to the next within a test.
// Loops over several parts clear what they check.
class BootloaderSimTest : public testing::Test {
protected:
    // Replaces the device with a fresh one that has not been synchronised, so synced() must come
    // before any command. Without the reset() the device would not count as having run at all, as
    // the BootloaderSimFinish test shows.
    void make(const BootloaderOptions &options = on(BootPart::f1()))
    {
        dev = std::make_unique<BootloaderSim>(options);
        dev->reset();
    }

    // Tests that make no device of their own run on the F1 with erased flash and instant erases.
    void SetUp() override { make(); }

    // Sends bytes and returns what the device answered to them.
    Bytes feed(const Bytes &bytes)
    {
        // Cleared first, so that the result holds the answer to these bytes alone. The clock
        // stands still in here: an answer that needs time to pass shows up in after(), not in this
        // result.
        host.sent.clear();
        dev->receive(bytes.data(), bytes.size(), host);
        return host.sent;
    }

    // Lets ms pass and returns what the device sent meanwhile.
    Bytes after(uint64_t ms)
    {
        host.sent.clear();
        // The clock jumps by the whole span and the device gets a single tick at the end of it.
        // after(0) is therefore a plain tick.
        host.now += ms;
        dev->tick(host);
        return host.sent;
    }

    // A failed ASSERT leaves this helper but not the test that called it, so the test then runs on
    // with a device that is not synchronised.
    void synced()
    {
        ASSERT_EQ(feed({0x7F}), Bytes{ACK});
    }

    // Runs WRITE MEMORY in its three steps and returns all the answers joined. The place of the
    // NACK tells which step was refused: {ACK, NACK} is the address, {ACK, ACK, NACK} the data.
    // Three ACKs mean the block was programmed.
    Bytes write(uint32_t a, const Bytes &data)
    {
        Bytes out = feed({0x31, 0xCE});
        if (out != Bytes{ACK})
            return out;
        Bytes more = feed(address(a));
        out.insert(out.end(), more.begin(), more.end());
        // Stops at the first refusal. The device is then waiting for a command again and would
        // take the bytes of the data block for commands, which would upset whatever the test sends
        // next.
        if (more != Bytes{ACK})
            return out;
        more = feed(dataBlock(data));
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }

    // READ MEMORY of n bytes; empty when refused.
    Bytes read(uint32_t a, unsigned n)
    {
        // The || stops at the first step that is refused, so a refused command is not followed by
        // an address.
        if (feed({0x11, 0xEE}) != Bytes{ACK} || feed(address(a)) != Bytes{ACK})
            return {};
        // The length goes out less one, followed by its complement: 256 bytes are asked for as FF
        // 00, one byte as 00 FF. So n must be from 1 to 256.
        Bytes out = feed({uint8_t(n - 1), uint8_t(~(n - 1))});
        if (out.empty() || out[0] != ACK)
            return {};
        // Drops the leading ACK, so the result compares directly with the expected memory. A read
        // that succeeds holds at least one byte, which keeps it apart from the empty result of a
        // refusal.
        return Bytes(out.begin() + 1, out.end());
    }

    FakeHost host;
    std::unique_ptr<BootloaderSim> dev;
};

// The answers to a write that went through: to the command, the address and the data.
const Bytes allAcks{ACK, ACK, ACK};

} // namespace

TEST_F(BootloaderSimTest, SilentUntilSynchronised)
{
    // Bytes before the synchronisation get silence rather than a NACK, even 00 FF and 02 FD, which
    // are valid commands afterwards.
    EXPECT_TRUE(feed({0x00, 0xFF, 0x02, 0xFD, 0x55}).empty());
    EXPECT_EQ(feed({0x7F}), Bytes{ACK});
    // Device answers carry a count less one too: 0x01 announces the two id bytes 04 10.
    EXPECT_EQ(feed({0x02, 0xFD}), (Bytes{ACK, 0x01, 0x04, 0x10, ACK}));
}

TEST_F(BootloaderSimTest, SecondSyncByteGetsANack)
{
    synced();
    // A second 0x7F is a command byte: nothing for it; the next one is not
    // its complement, so the part answers NACK and waits for a command.
    EXPECT_TRUE(feed({0x7F}).empty());
    EXPECT_EQ(feed({0x7F}), Bytes{NACK});
    // A full answer here shows that the NACK used up both 0x7F bytes. Had one been left over, 0x01
    // would have been checked as its complement and refused.
    EXPECT_EQ(feed({0x01, 0xFE}), (Bytes{ACK, 0x22, 0x00, 0x00, ACK}));
}

TEST_F(BootloaderSimTest, EachPartNamesItselfAndListsItsOneEraseCommand)
{
    struct Case {
        const char *name;
        uint8_t version, idHigh, idLow, erase, other;
        uint32_t flashSize;
    };
    const Case cases[] = {
        {"f1", 0x22, 0x04, 0x10, 0x43, 0x44, 128 * 1024},    {"f1-64", 0x22, 0x04, 0x10, 0x43, 0x44, 64 * 1024},
        {"f1-hd", 0x21, 0x04, 0x14, 0x43, 0x44, 512 * 1024}, {"f4", 0x31, 0x04, 0x13, 0x44, 0x43, 1024 * 1024},
        {"f4-512", 0x31, 0x04, 0x13, 0x44, 0x43, 512 * 1024}, {"f4-2m", 0x70, 0x04, 0x19, 0x44, 0x43, 2048 * 1024},
        {"f4-1m", 0x70, 0x04, 0x19, 0x44, 0x43, 1024 * 1024}, {"f4-1m-db1m", 0x70, 0x04, 0x19, 0x44, 0x43, 1024 * 1024},
    };
    ASSERT_EQ(BootPart::all().size(), std::size(cases));
    EXPECT_EQ(&BootPart::f1(), BootPart::named("f1"));
    EXPECT_EQ(&BootPart::f4(), BootPart::named("f4"));
    EXPECT_EQ(BootPart::named("f7"), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(BootPart::named(c.name), nullptr);
        const BootPart &part = *BootPart::named(c.name);
        make(on(part));
        synced();
        EXPECT_EQ(feed({0x00, 0xFF}),
                  (Bytes{ACK, 0x08, c.version, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, c.erase, 0x73, ACK}));
        EXPECT_EQ(feed({0x02, 0xFD}), (Bytes{ACK, 0x01, c.idHigh, c.idLow, ACK}));
        EXPECT_EQ(feed({0x01, 0xFE}), (Bytes{ACK, c.version, 0x00, 0x00, ACK}));
        // The erase command that is not listed is refused.
        EXPECT_EQ(feed({c.other, uint8_t(~c.other)}), Bytes{NACK});
        EXPECT_EQ(dev->flash().size(), c.flashSize);
        EXPECT_EQ(part.flashSize(), c.flashSize);
    }
}

TEST_F(BootloaderSimTest, BadComplementOrUnknownCommandIsRefused)
{
    synced();
    // The complement of 0x31 is 0xCE, so this pair is wrong by one bit. The two pairs after it are
    // proper complements and are refused for the command itself.
    EXPECT_EQ(feed({0x31, 0xCF}), Bytes{NACK});
    EXPECT_EQ(feed({0x63, 0x9C}), Bytes{NACK}); // write protect: not offered
    EXPECT_EQ(feed({0x92, 0x6D}), Bytes{NACK}); // readout unprotect: not offered
    EXPECT_EQ(feed({0x02, 0xFD}), (Bytes{ACK, 0x01, 0x04, 0x10, ACK}));
}

TEST_F(BootloaderSimTest, WriteAndReadBack)
{
    synced();
    // 256 bytes is the longest block, and the pattern gives each byte a different value, so data
    // written at a shifted position would not read back equal.
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i ^ 0x5A);
    EXPECT_EQ(write(0x08000100, data), allAcks);
    EXPECT_EQ(read(0x08000100, 256), data);
    // Reading needs no alignment.
    EXPECT_EQ(read(0x080000FF, 2), (Bytes{0xFF, data[0]}));
    // The block ends at 0x080001FF, so this byte lies beyond it and must still be erased.
    EXPECT_EQ(read(0x08000201, 1), (Bytes{0xFF}));
}

TEST_F(BootloaderSimTest, WritesOnlyWholeWordsFromAnAlignedAddress)
{
    // The rule holds for both families, although they program flash differently.
    for (const BootPart *part : {&BootPart::f1(), &BootPart::f4()}) {
        SCOPED_TRACE(part->name);
        make(on(*part));
        synced();
        // Unaligned address: refused as soon as it is in.
        EXPECT_EQ(write(0x08000002, {1, 2, 3, 4}), (Bytes{ACK, NACK}));
        // A length that is not a multiple of 4: the data is refused and nothing written.
        EXPECT_EQ(write(0x08000000, {1, 2, 3}), (Bytes{ACK, ACK, NACK}));
        // Six bytes are whole half-words but not whole words, so an F1, which programs by
        // half-words, must refuse them too.
        EXPECT_EQ(write(0x08000010, {1, 2, 3, 4, 5, 6}), (Bytes{ACK, ACK, NACK}));
        // Spans the addresses of all three refused flash writes, so a partial write by any of them
        // would show.
        EXPECT_EQ(read(0x08000000, 32), Bytes(32, 0xFF));
        EXPECT_EQ(write(0x08000004, {1, 2, 3, 4}), allAcks);
        // RAM follows the same rule about length as flash.
        EXPECT_EQ(write(0x20001000, {1, 2}), (Bytes{ACK, ACK, NACK}));
        EXPECT_EQ(read(0x08000000, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}));
    }
}

TEST_F(BootloaderSimTest, ProgrammingFlashAsEachPartDoes)
{
    // F4: programming only clears bits.
    make(on(BootPart::f4()));
    synced();
    EXPECT_EQ(write(0x08000000, {0xF0, 0x3C, 0xFF, 0xFF}), allAcks);
    EXPECT_EQ(write(0x08000000, {0x0F, 0xFF, 0xFF, 0xFF}), allAcks);
    // The bits are ANDed with what was there: F0 & 0F gives 00, and 3C & FF stays 3C. The write is
    // acknowledged although the flash does not hold what was sent.
    EXPECT_EQ(read(0x08000000, 2), (Bytes{0x00, 0x3C}));

    // F1: a half-word that is not erased cannot be programmed again, except to 0.
    make(on(BootPart::f1()));
    synced();
    EXPECT_EQ(write(0x08000000, {0xF0, 0x3C, 0xFF, 0xFF}), allAcks);
    EXPECT_EQ(write(0x08000000, {0x0F, 0xFF, 0xFF, 0xFF}), (Bytes{ACK, ACK, NACK}));
    // Refused even though writing ones would change no bit. What counts is that the first
    // half-word is not erased and the new value is not 0.
    EXPECT_EQ(write(0x08000000, {0xFF, 0xFF, 0xFF, 0xFF}), (Bytes{ACK, ACK, NACK}));
    EXPECT_EQ(read(0x08000000, 4), (Bytes{0xF0, 0x3C, 0xFF, 0xFF}));
    // Both halves are allowed for different reasons: the first half-word is overwritten with 0,
    // the second was still erased and may take any value.
    EXPECT_EQ(write(0x08000000, {0x00, 0x00, 0x12, 0x34}), allAcks);
    EXPECT_EQ(read(0x08000000, 4), (Bytes{0x00, 0x00, 0x12, 0x34}));

    // RAM takes what is written.
    EXPECT_EQ(write(0x20004000, {0xF0, 0, 0, 0}), allAcks);
    EXPECT_EQ(write(0x20004000, {0x0F, 0, 0, 0}), allAcks);
    EXPECT_EQ(read(0x20004000, 1), (Bytes{0x0F}));
}

TEST_F(BootloaderSimTest, WriteChecks)
{
    synced();
    // Address checksum wrong.
    EXPECT_EQ(feed({0x31, 0xCE}), Bytes{ACK});
    // The XOR of 08 00 00 00 is 08, so 09 is wrong. The refusal comes at the address step, before
    // any data is sent.
    EXPECT_EQ(feed({0x08, 0x00, 0x00, 0x00, 0x09}), Bytes{NACK});
    // Outside flash and RAM: past the F1's 128 KiB, below the flash, past its 20 KiB of SRAM.
    EXPECT_EQ(write(0x08020000, {1, 2, 3, 4}), (Bytes{ACK, NACK}));
    // Word-aligned like the other two addresses, so the range is the only ground for refusing it.
    EXPECT_EQ(write(0x07FFFFFC, {1, 2, 3, 4}), (Bytes{ACK, NACK}));
    EXPECT_EQ(write(0x20005000, {1, 2, 3, 4}), (Bytes{ACK, NACK}));
    // Running over the end of flash.
    EXPECT_EQ(write(0x0801FFFC, {1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{ACK, ACK, NACK}));
    // Data checksum wrong: nothing is written.
    Bytes block = dataBlock({0x12, 0x34, 0x56, 0x78});
    // Flips one bit of the checksum and leaves the length and the data valid.
    block.back() ^= 1;
    EXPECT_EQ(feed({0x31, 0xCE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x08000000)), Bytes{ACK});
    EXPECT_EQ(feed(block), Bytes{NACK});
    EXPECT_EQ(read(0x08000000, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // The write over the end had room for its first four bytes. They must not have been programmed
    // either: the whole block is checked before any of it is written.
    EXPECT_EQ(read(0x0801FFFC, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(BootloaderSimTest, ReadChecks)
{
    synced();
    EXPECT_EQ(feed({0x11, 0xEE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x10000000)), Bytes{NACK});
    EXPECT_EQ(feed({0x11, 0xEE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x08000000)), Bytes{ACK});
    // 0x0F asks for 16 bytes and needs 0xF0 as its complement.
    EXPECT_EQ(feed({0x0F, 0xF1}), Bytes{NACK}); // length without its complement
    EXPECT_TRUE(read(0x0801FFF0, 32).empty());  // over the end
}

TEST_F(BootloaderSimTest, GlobalEraseAndPageErase)
{
    synced();
    // F1 pages are 1 KiB.
    const uint32_t p1 = 0x08000400, p2 = 0x08000800;
    // Each of these two writes straddles a page boundary, four bytes on either side. Reading the
    // two bytes around a boundary then shows which side an erase has cleared.
    EXPECT_EQ(write(p1 - 4, {0, 0, 0, 0, 0, 0, 0, 0}), allAcks);
    EXPECT_EQ(write(p2 - 4, {0, 0, 0, 0, 0, 0, 0, 0}), allAcks);
    // Page 1 only: N = 0, page 1, checksum 0 ^ 1.
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    EXPECT_EQ(feed({0x00, 0x01, 0x01}), Bytes{ACK});
    EXPECT_EQ(read(p1 - 1, 2), (Bytes{0x00, 0xFF}));
    EXPECT_EQ(read(p2 - 1, 2), (Bytes{0xFF, 0x00}));
    // A page that does not exist, and a wrong checksum.
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    // 0x80 is page 128, one past the last of the F1's 128 pages.
    EXPECT_EQ(feed({0x00, 0x80, 0x80}), Bytes{NACK});
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    // N = 1 announces two pages, 5 and 6. The right checksum would be 1 ^ 5 ^ 6 = 2.
    EXPECT_EQ(feed({0x01, 0x05, 0x06, 0x03}), Bytes{NACK});
    EXPECT_EQ(read(p2, 1), (Bytes{0x00}));
    // Global: 0xFF and 0x00.
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0x00}), Bytes{ACK});
    EXPECT_EQ(read(p1 - 1, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(read(p2, 1), (Bytes{0xFF}));
}

TEST(BootPartLayout, PagesOfEachPart)
{
    // F4 sectors in KiB: one bank of the F407, cut short on the F407VE,
    // twice on the F429 (bank 2 from sector 12 at 1 MiB).
    const std::vector<uint32_t> bank{16, 16, 16, 16, 64, 128, 128, 128, 128, 128, 128, 128};
    std::vector<uint32_t> two = bank;
    two.insert(two.end(), bank.begin(), bank.end());
    // With DB1M set, a 1 MiB F429: two banks of the first 512 KiB's sectors.
    std::vector<uint32_t> halves(bank.begin(), bank.begin() + 8);
    halves.insert(halves.end(), bank.begin(), bank.begin() + 8);
    const struct {
        const char *name;
        std::vector<uint32_t> kib;
        unsigned bank2Page;
    } cases[] = {
        {"f1", std::vector<uint32_t>(128, 1), 0},
        {"f1-64", std::vector<uint32_t>(64, 1), 0},
        {"f1-hd", std::vector<uint32_t>(256, 2), 0},
        {"f4", bank, 0},
        {"f4-512", std::vector<uint32_t>(bank.begin(), bank.begin() + 8), 0},
        {"f4-2m", two, 12},
        {"f4-1m", bank, 0},
        {"f4-1m-db1m", halves, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const BootPart &part = *BootPart::named(c.name);
        ASSERT_EQ(part.pages.size(), c.kib.size());
        uint32_t offset = 0;
        for (unsigned s = 0; s < part.pages.size(); ++s) {
            EXPECT_EQ(part.pageOffset(s), offset) << s;
            EXPECT_EQ(part.pages[s], c.kib[s] * 1024) << s;
            offset += c.kib[s] * 1024;
        }
        EXPECT_EQ(part.flashSize(), offset);
        EXPECT_EQ(part.bank2Page, c.bank2Page);
    }
    EXPECT_EQ(BootPart::named("f4-2m")->pageOffset(12), 0x100000u);
    EXPECT_EQ(BootPart::named("f4-1m-db1m")->pageOffset(8), 0x80000u);
}

// Erase commands name sectors by number: a second bank's from 12 on,
// however many sectors the first bank has.
TEST(BootPartLayout, SectorNumbers)
{
    const struct {
        const char *name;
        std::vector<unsigned> numbers; // of the pages in order
    } cases[] = {
        {"f1-64", pageRange(0, 63)},
        {"f4", pageRange(0, 11)},
        {"f4-2m", pageRange(0, 23)},
        {"f4-1m", pageRange(0, 11)},
        {"f4-1m-db1m", {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const BootPart &part = *BootPart::named(c.name);
        ASSERT_EQ(part.pages.size(), c.numbers.size());
        for (unsigned n = 0; n < part.pages.size(); ++n) {
            EXPECT_EQ(part.pageNumber(n), c.numbers[n]) << n;
            EXPECT_EQ(part.pageIndex(c.numbers[n]), int(n)) << n;
        }
        for (unsigned number = 0; number < 32; ++number) {
            if (std::find(c.numbers.begin(), c.numbers.end(), number) == c.numbers.end()) {
                EXPECT_EQ(part.pageIndex(number), -1) << number;
            }
        }
    }
}

// The F4 parts' option bytes of bank 1: RDP level 0, no sector protected,
// and DB1M (bit 14 of the half-word at 0x1FFFC008) set only where a 1 MiB
// STM32F42x/43x is laid out in two banks. Read-only; the F1 parts have
// none here.
TEST_F(BootloaderSimTest, ReadsTheOptionBytesOfTheF4Parts)
{
    const struct {
        const char *part;
        Bytes word; // at 0x1FFFC008, low byte first
    } cases[] = {
        {"f4", {0xFF, 0x0F}},    {"f4-512", {0xFF, 0x0F}}, {"f4-2m", {0xFF, 0x0F}},
        {"f4-1m", {0xFF, 0x0F}}, {"f4-1m-db1m", {0xFF, 0x4F}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part);
        make(asItComes(c.part));
        synced();
        EXPECT_EQ(read(0x1FFFC008, 2), c.word);
        EXPECT_EQ(read(0x1FFFC000, 2), (Bytes{0xED, 0xAA}));
        EXPECT_EQ(read(0x1FFFC000, 16).size(), 16u);
        EXPECT_TRUE(read(0x1FFFC000, 17).empty());
        EXPECT_TRUE(read(0x1FFFBFFF, 1).empty());
        EXPECT_TRUE(read(0x1FFFC010, 1).empty());
        EXPECT_EQ(write(0x1FFFC008, {0, 0, 0, 0}), (Bytes{ACK, NACK}));
        EXPECT_EQ(read(0x1FFFC008, 2), c.word);
    }
    for (const char *name : {"f1", "f1-hd"}) {
        SCOPED_TRACE(name);
        make(asItComes(name));
        synced();
        EXPECT_TRUE(read(0x1FFFC008, 2).empty());
    }
    // Refused when told, and only those.
    BootloaderOptions o = asItComes("f4-1m-db1m");
    o.noOptionBytes = true;
    make(o);
    synced();
    EXPECT_TRUE(read(0x1FFFC008, 2).empty());
    EXPECT_EQ(read(0x1FFF7A22, 2), (Bytes{0x00, 0x04}));
}

// A 1 MiB F429 with DB1M set: sectors 0-7 and 12-19, each bank of 512 KiB
// erased alone; without DB1M one bank of sectors 0-11.
TEST_F(BootloaderSimTest, ExtendedEraseOnTheOneMiBPartFollowsDb1m)
{
    make(asItComes("f4-1m-db1m"));
    const BootPart &part = dev->part();
    synced();
    // Sector 12 is the first of bank 2, at 512 KiB; 8-11 and 20 do not exist.
    Bytes before = dev->flash();
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0x00, 0x00, 0x00, 0x0C, 0x0C}), Bytes{ACK});
    EXPECT_EQ(pagesOf(dev->flash(), part, 8, 8), Bytes(16 * 1024, 0xFF));
    EXPECT_EQ(pagesOf(dev->flash(), part, 0, 7), pagesOf(before, part, 0, 7));
    EXPECT_EQ(pagesOf(dev->flash(), part, 9, 15), pagesOf(before, part, 9, 15));
    for (uint8_t missing : {8, 9, 11, 20}) {
        EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
        EXPECT_EQ(feed({0x00, 0x00, 0x00, missing, missing}), Bytes{NACK}) << int(missing);
    }
    // Bank 2 is sectors 12-19, the upper 512 KiB.
    EXPECT_EQ(write(0x08070000, {1, 2, 3, 4}), allAcks);
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0xFD, 0x02}), Bytes{ACK});
    EXPECT_EQ(pagesOf(dev->flash(), part, 8, 15), Bytes(512 * 1024, 0xFF));
    EXPECT_EQ(read(0x08070000, 4), (Bytes{1, 2, 3, 4}));
    // Bank 1 the lower.
    EXPECT_EQ(write(0x080FFFF0, {5, 6, 7, 8}), allAcks);
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0xFE, 0x01}), Bytes{ACK});
    EXPECT_EQ(pagesOf(dev->flash(), part, 0, 7), Bytes(512 * 1024, 0xFF));
    EXPECT_EQ(read(0x080FFFF0, 4), (Bytes{5, 6, 7, 8}));

    // One bank: sector 8 at 512 KiB is 128 KiB; there is no sector 12, nor bank 2.
    make(asItComes("f4-1m"));
    synced();
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0x00, 0x00, 0x00, 0x08, 0x08}), Bytes{ACK});
    EXPECT_EQ(read(0x08080000, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pagesOf(dev->flash(), dev->part(), 8, 8), Bytes(128 * 1024, 0xFF));
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0x00, 0x00, 0x00, 0x0C, 0x0C}), Bytes{NACK});
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0xFD, 0x02}), Bytes{NACK});
}

TEST_F(BootloaderSimTest, ExtendedErase)
{
    make(on(BootPart::f4()));
    synced();
    // Sectors 5 and 6 start 128 and 256 KiB into the flash. They are neighbours, so an erase that
    // ran over its end would be noticed.
    const uint32_t s5 = 0x08020000, s6 = 0x08040000;
    EXPECT_EQ(write(s5, {0, 0, 0, 0}), allAcks);
    EXPECT_EQ(write(s6, {0, 0, 0, 0}), allAcks);
    // One sector, number 5: N = 0x0000, 0x0005, checksum.
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    // Counts and sector numbers take two bytes each, high byte first. The checksum is the XOR of
    // all of them.
    EXPECT_EQ(feed({0x00, 0x00, 0x00, 0x05, 0x05}), Bytes{ACK});
    EXPECT_EQ(read(s5, 1), (Bytes{0xFF}));
    EXPECT_EQ(read(s6, 1), (Bytes{0x00}));
    // Bank 2 does not exist on a single-bank part; reserved codes neither.
    for (Bytes code : {Bytes{0xFF, 0xFD, 0x02}, Bytes{0xFF, 0xF0, 0x0F}, Bytes{0xFF, 0xFF, 0x01}}) {
        EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
        // The first two codes carry correct checksums (FF ^ FD = 02, FF ^ F0 = 0F) and are refused
        // for their meaning. The third is the mass erase with 01 where FF ^ FF = 00 belongs, so it
        // is refused for its checksum.
        EXPECT_EQ(feed(code), Bytes{NACK});
    }
    EXPECT_EQ(read(s6, 1), (Bytes{0x00}));
    // Bank 1, then a mass erase.
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0xFE, 0x01}), Bytes{ACK});
    EXPECT_EQ(read(s6, 1), (Bytes{0xFF}));
    EXPECT_EQ(write(s6, {0, 0, 0, 0}), allAcks);
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0xFF, 0x00}), Bytes{ACK});
    EXPECT_EQ(read(s6, 1), (Bytes{0xFF}));
}

TEST(BootloaderSimEraseTime, PartsOwnTimesOrTheirShareOfTheOneGiven)
{
    const struct {
        const char *part;
        std::vector<unsigned> pages;
        // Matters for the F4's own times: its twelve sectors listed one by one take 4 * 500 + 1000
        // + 7 * 2000 = 17000 ms, while a bulk erase of the same flash takes 8000.
        bool bulk;   // a global, mass or bank erase
        long given;  // --boot-erase-ms, -1 for none
        // With a time given, the expected value is that time multiplied by the erased share of the
        // flash. Sector 5 of the F4 is 128 of 1024 KiB, so 20000 becomes 2500; two of the F1's 128
        // pages turn 12800 into 200.
        unsigned ms;
    } cases[] = {
        // F1: 20 ms a page, whether listed or all of them.
        {"f1", pageRange(0, 127), true, -1, 2560},
        {"f1", {1, 5, 9}, false, -1, 60},
        {"f1-64", pageRange(0, 63), true, -1, 1280},
        {"f1-hd", pageRange(0, 255), true, -1, 5120},
        {"f1-hd", {255}, false, -1, 20},
        // F4 sectors by their size; a mass or bank erase 8 s a MiB.
        {"f4", {0}, false, -1, 500},
        {"f4", {4}, false, -1, 1000},
        {"f4", {11}, false, -1, 2000},
        {"f4", pageRange(0, 11), false, -1, 4 * 500 + 1000 + 7 * 2000},
        {"f4", pageRange(0, 11), true, -1, 8000},
        {"f4-512", pageRange(0, 7), true, -1, 4000},
        {"f4-2m", pageRange(0, 23), true, -1, 16000},
        {"f4-2m", pageRange(12, 23), true, -1, 8000},
        {"f4-2m", {12, 23}, false, -1, 2500},
        // A time given for the whole flash overrides them, by size.
        {"f4", pageRange(0, 11), true, 20000, 20000},
        {"f4", {5}, false, 20000, 2500},
        {"f4-2m", pageRange(12, 23), true, 20000, 10000},
        {"f1", {0, 1}, false, 12800, 200},
        {"f1", pageRange(0, 127), true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.pages.size()) + " pages, given "
                     + std::to_string(c.given));
        BootloaderOptions o;
        o.part = BootPart::named(c.part);
        o.eraseMs = c.given;
        // Only the calculation is tested: the device is not reset, gets no bytes and erases
        // nothing.
        EXPECT_EQ(BootloaderSim(o).eraseMs(c.pages, c.bulk), c.ms);
    }
}

TEST_F(BootloaderSimTest, EraseTakesItsTime)
{
    const struct {
        const char *part;
        long given;
        Bytes parameters;  // of EXTENDED ERASE
        unsigned ms;
    } cases[] = {
        {"f4", -1, {0x00, 0x00, 0x00, 0x05, 0x05}, 2000},   // sector 5
        {"f4-2m", -1, {0xFF, 0xFD, 0x02}, 8000},            // bank 2
        {"f4", 20000, {0xFF, 0xFF, 0x00}, 20000},           // mass erase
        {"f4", 20000, {0x00, 0x00, 0x00, 0x05, 0x05}, 2500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.ms));
        BootloaderOptions o = asItComes(c.part);
        // Must follow asItComes(), which sets the time to 0. With that left in place the
        // acknowledgement would come at once and the checks below would fail.
        o.eraseMs = c.given;
        make(o);
        synced();
        EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
        // The parameters are accepted, but silence follows: the acknowledgement is sent when the
        // erase is over, not when it begins.
        EXPECT_TRUE(feed(c.parameters).empty());
        EXPECT_TRUE(after(c.ms - 10).empty());
        // Busy with the flash: what arrives meanwhile is lost.
        EXPECT_TRUE(feed({0x7F, 0x02, 0xFD}).empty());
        // Together with the wait above this makes ms - 1, so the next step of 1 ms pins the end of
        // the erase to the exact millisecond.
        EXPECT_TRUE(after(9).empty());
        EXPECT_EQ(after(1), Bytes{ACK});
        // Just the size is compared, because the parts in the table have different ids: ACK,
        // count, two id bytes, ACK. A full answer also shows that nothing of the bytes sent during
        // the erase was kept.
        EXPECT_EQ(feed({0x02, 0xFD}).size(), 5u);
    }
}

TEST_F(BootloaderSimTest, ReadsTheFlashSizeRegisterAndTheUniqueIdOnly)
{
    const struct {
        const char *part;
        uint32_t reg;
        uint16_t kib;
        uint32_t regionStart, regionEnd;  // the readable system region, end excluded
    } cases[] = {
        {"f1", 0x1FFFF7E0, 128, 0x1FFFF7E0, 0x1FFFF7F0},    {"f1-64", 0x1FFFF7E0, 64, 0x1FFFF7E0, 0x1FFFF7F0},
        {"f1-hd", 0x1FFFF7E0, 512, 0x1FFFF7E0, 0x1FFFF7F0}, {"f4", 0x1FFF7A22, 1024, 0x1FFF7A10, 0x1FFF7A24},
        {"f4-512", 0x1FFF7A22, 512, 0x1FFF7A10, 0x1FFF7A24}, {"f4-2m", 0x1FFF7A22, 2048, 0x1FFF7A10, 0x1FFF7A24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part);
        make(asItComes(c.part));
        synced();
        // N = 1: the two bytes of the register, little-endian.
        EXPECT_EQ(read(c.reg, 2), (Bytes{uint8_t(c.kib), uint8_t(c.kib >> 8)}));
        // The whole region reads, with the register and a unique id in it.
        const Bytes region = read(c.regionStart, c.regionEnd - c.regionStart);
        // Stops on a refused read, whose empty result must not be indexed below.
        ASSERT_EQ(region.size(), c.regionEnd - c.regionStart);
        EXPECT_EQ(region[c.reg - c.regionStart], uint8_t(c.kib));
        // Fails if everything but the two size bytes reads 0xFF, that is, if the unique id was
        // left blank.
        EXPECT_NE(std::count(region.begin(), region.end(), 0xFF), long(region.size()) - 2);
        // Not a byte outside it: below it the address is refused, over its
        // end the length.
        EXPECT_EQ(feed({0x11, 0xEE}), Bytes{ACK});
        EXPECT_EQ(feed(address(c.regionStart - 1)), Bytes{NACK});
        EXPECT_EQ(feed({0x11, 0xEE}), Bytes{ACK});
        EXPECT_EQ(feed(address(c.regionEnd)), Bytes{NACK});
        EXPECT_EQ(feed({0x11, 0xEE}), Bytes{ACK});
        EXPECT_EQ(feed(address(c.regionEnd - 2)), Bytes{ACK});
        // 0x02 asks for three bytes where two are left. The start address was fine, so the refusal
        // can only come with the length.
        EXPECT_EQ(feed({0x02, 0xFD}), Bytes{NACK});
        // Read-only, and nothing to start.
        EXPECT_EQ(write(c.regionStart, {0, 0, 0, 0}), (Bytes{ACK, NACK}));
        EXPECT_EQ(feed({0x21, 0xDE}), Bytes{ACK});
        // GO refuses the address itself here, unlike a bad vector table in flash, where the
        // address is acknowledged first.
        EXPECT_EQ(feed(address(c.regionStart)), Bytes{NACK});
        EXPECT_EQ(read(c.reg, 2), (Bytes{uint8_t(c.kib), uint8_t(c.kib >> 8)}));
        EXPECT_TRUE(host.started.empty());
    }
}

TEST_F(BootloaderSimTest, FlashSizeRegisterRefusedWhenTold)
{
    for (const char *name : {"f1", "f4"}) {
        SCOPED_TRACE(name);
        BootloaderOptions o = asItComes(name);
        o.noFlashSize = true;
        make(o);
        synced();
        EXPECT_EQ(feed({0x11, 0xEE}), Bytes{ACK});
        EXPECT_EQ(feed(address(o.part->flashSizeRegister())), Bytes{NACK});
        EXPECT_EQ(feed({0x11, 0xEE}), Bytes{ACK});
        // The option closes the whole readable system region, not just the two bytes of the
        // register.
        EXPECT_EQ(feed(address(o.part->systemBase())), Bytes{NACK});
        // The rest of the conversation goes on as before.
        const Bytes old = sim::oldFirmwareFlash(*o.part);
        // The region's refusals leave the device ready for commands, and ordinary flash still
        // reads.
        EXPECT_EQ(read(0x08000000, 8), Bytes(old.begin(), old.begin() + 8));
    }
}

TEST_F(BootloaderSimTest, OldFirmwareAtStartThatGoStarts)
{
    for (const BootPart *part : BootPart::all()) {
        SCOPED_TRACE(part->name);
        const Bytes old = sim::oldFirmwareFlash(*part);
        ASSERT_EQ(old.size(), part->flashSize());
        // A vector table: the stack at the end of the SRAM, the reset
        // handler (Thumb) inside the program.
        const uint32_t stack = uint32_t(old[0]) | old[1] << 8 | old[2] << 16 | uint32_t(old[3]) << 24;
        // The top byte is cast before the shift: a uint8_t is promoted to int, and a value of 0x80
        // or more shifted by 24 would not fit into it. The lower bytes have room enough.
        const uint32_t reset = uint32_t(old[4]) | old[5] << 8 | old[6] << 16 | uint32_t(old[7]) << 24;
        EXPECT_EQ(stack, 0x20000000u + part->ramSize);
        EXPECT_EQ(reset & 1u, 1u);
        // The first 8 bytes hold the stack and the reset vector themselves, so code can start at
        // 0x08000008 at the earliest.
        EXPECT_GE(reset, 0x08000008u);
        EXPECT_LT(reset, 0x08000000u + 24 * 1024);
        // About 24 KiB of program, 64 bytes of settings in the last page,
        // nothing else.
        const size_t settings = part->pageOffset(unsigned(part->pages.size() - 1));
        // Allows fewer than 384 bytes of 0xFF in the 24 KiB, so the program must be nearly free of
        // bytes that look erased. Otherwise a failed erase or a skipped write could go unseen
        // there.
        EXPECT_LT(std::count(old.begin(), old.begin() + 24 * 1024, 0xFF), 24 * 1024 / 64);
        EXPECT_NE(old[24 * 1024 - 1], 0xFF);
        EXPECT_EQ(std::count(old.begin() + settings, old.begin() + settings + 64, 0xFF), 0);
        // Blanks the two known areas in a copy. What remains must equal an erased flash, which
        // proves that nothing else is in the image.
        Bytes rest = old;
        std::fill_n(rest.begin(), 24 * 1024, 0xFF);
        std::fill_n(rest.begin() + settings, 64, 0xFF);
        EXPECT_TRUE(rest == Bytes(old.size(), 0xFF));
        // The image must be the same on each call, since other tests compare a device's flash with
        // a newly built one.
        EXPECT_EQ(sim::oldFirmwareFlash(*part), old);

        make(asItComes(part->name));
        EXPECT_EQ(dev->flash(), old);
        synced();
        // 0x6000 is 24 KiB, so these are the last 256 bytes of the program: the whole of it is
        // readable, not just its start.
        EXPECT_EQ(read(0x08000000 + 0x5F00, 256), Bytes(old.begin() + 0x5F00, old.begin() + 0x6000));
        EXPECT_EQ(feed({0x21, 0xDE}), Bytes{ACK});
        EXPECT_EQ(feed(address(0x08000000)), Bytes{ACK});
        EXPECT_THAT(host.started, testing::ElementsAre(0x08000000u));
        // The host outlives this part's device, and the next part expects exactly one address in
        // the list.
        host.started.clear();
    }
    // Told to start erased, there is nothing to start.
    BootloaderOptions o = asItComes("f1");
    o.flash = BootloaderOptions::Flash::Empty;
    make(o);
    EXPECT_EQ(dev->flash(), Bytes(128 * 1024, 0xFF));
}

TEST_F(BootloaderSimTest, PageEraseClearsOnlyTheListedPages)
{
    const struct {
        const char *part;
        Bytes parameters;  // of ERASE: N, the pages, the checksum
        std::vector<unsigned> pages;
    } cases[] = {
        {"f1", {0x01, 0x00, 0x17, 0x16}, {0, 23}},
        {"f1-64", {0x00, 0x3F, 0x3F}, {63}},  // the settings
        {"f1-hd", {0x02, 0x05, 0x06, 0xFF, 0xFE}, {5, 6, 255}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part);
        make(asItComes(c.part));
        // Has to be a copy, taken before the erase, because the expected image is built from it.
        const Bytes before = dev->flash();
        synced();
        EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
        // Each checksum is the XOR of N and the page numbers, as in 02 ^ 05 ^ 06 ^ FF = FE for
        // three pages.
        EXPECT_EQ(feed(c.parameters), Bytes{ACK});
        Bytes expected = before;
        for (unsigned p : c.pages)
            std::fill_n(expected.begin() + dev->part().pageOffset(p), dev->part().pages[p], 0xFF);
        EXPECT_TRUE(dev->flash() == expected);
        // Guards the test itself: if the listed pages had been blank from the start, an erase that
        // did nothing would pass the check above.
        EXPECT_NE(before, expected);
    }
    // Page numbers are one byte: past the last page is refused.
    make(asItComes("f1-64"));
    synced();
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    EXPECT_EQ(feed({0x00, 0x40, 0x40}), Bytes{NACK});
    EXPECT_EQ(dev->flash(), sim::oldFirmwareFlash(dev->part()));
}

TEST_F(BootloaderSimTest, ExtendedEraseOfSectorsAndBanksOnTheDualBankPart)
{
    make(asItComes("f4-2m"));
    // Refers to a part reached through the device, so no make() may follow in this test while it
    // is in use.
    const BootPart &part = dev->part();
    const Bytes old = dev->flash();
    synced();
    // Something in bank 2 beside the settings of sector 23.
    EXPECT_EQ(write(0x08100000, {1, 2, 3, 4}), allAcks);
    // Sector 17, the sixth of bank 2. With the write before it and the old settings, bank 2 now
    // has data in three sectors.
    EXPECT_EQ(write(0x08120000, {5, 6, 7, 8}), allAcks);
    EXPECT_EQ(read(0x08120000, 4), (Bytes{5, 6, 7, 8}));
    // Sectors 1 and 13 (the second of bank 2, at 0x08104000): only those.
    Bytes before = dev->flash();
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    // N = 0x0001 means two sectors, sent as 0001 and 000D. The checksum is 01 ^ 01 ^ 0D = 0D.
    EXPECT_EQ(feed({0x00, 0x01, 0x00, 0x01, 0x00, 0x0D, 0x0D}), Bytes{ACK});
    EXPECT_EQ(pagesOf(dev->flash(), part, 1, 1), Bytes(16 * 1024, 0xFF));
    EXPECT_EQ(pagesOf(dev->flash(), part, 0, 0), pagesOf(before, part, 0, 0));
    // Sector 13 lies within this range and was erased too, but it was blank beforehand, so the
    // comparison still holds. Data written to it earlier in the test would break this line.
    EXPECT_EQ(pagesOf(dev->flash(), part, 2, 23), pagesOf(before, part, 2, 23));
    // Sector 24 does not exist.
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0x00, 0x00, 0x00, 0x18, 0x18}), Bytes{NACK});
    // Bank 2 (sectors 12-23) leaves bank 1 as it was.
    before = dev->flash();
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0xFD, 0x02}), Bytes{ACK});
    EXPECT_EQ(pagesOf(dev->flash(), part, 12, 23), Bytes(1024 * 1024, 0xFF));
    EXPECT_EQ(pagesOf(dev->flash(), part, 0, 11), pagesOf(before, part, 0, 11));
    // Compares with the image from the very start, and so begins at sector 2: sector 1 held the
    // end of the old program and was erased above.
    EXPECT_EQ(pagesOf(dev->flash(), part, 2, 11), pagesOf(old, part, 2, 11));
    // Bank 1 leaves bank 2.
    EXPECT_EQ(write(0x081E0000, {9, 9, 9, 9}), allAcks);
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0xFE, 0x01}), Bytes{ACK});
    EXPECT_EQ(pagesOf(dev->flash(), part, 0, 11), Bytes(1024 * 1024, 0xFF));
    // This address is the start of sector 23, the last one, so the erase of bank 1 left the far
    // end of bank 2 alone.
    EXPECT_EQ(read(0x081E0000, 4), (Bytes{9, 9, 9, 9}));
    // The mass erase takes both.
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0xFF, 0x00}), Bytes{ACK});
    EXPECT_EQ(dev->flash(), Bytes(2048 * 1024, 0xFF));
}

TEST_F(BootloaderSimTest, SingleBankPartsRefuseBankTwoAndSectorsTheyLack)
{
    for (const char *name : {"f4", "f4-512"}) {
        SCOPED_TRACE(name);
        make(asItComes(name));
        const Bytes old = dev->flash();
        // The number of sectors is also the first number that does not exist: 12 or 8. It doubles
        // as the checksum below, because the other bytes are all 0.
        const uint8_t past = uint8_t(dev->part().pages.size());
        synced();
        EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
        EXPECT_EQ(feed({0xFF, 0xFD, 0x02}), Bytes{NACK});
        EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
        EXPECT_EQ(feed({0x00, 0x00, 0x00, past, past}), Bytes{NACK});
        EXPECT_EQ(dev->flash(), old);
        // Bank 1 is the whole flash.
        EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
        EXPECT_EQ(feed({0xFF, 0xFE, 0x01}), Bytes{ACK});
        // An erase of bank 1 succeeds on these parts although they have no second bank, and it
        // clears everything, settings included.
        EXPECT_EQ(dev->flash(), Bytes(old.size(), 0xFF));
    }
}

TEST_F(BootloaderSimTest, WriteUnprotectResets)
{
    synced();
    // One ACK for the command and one for its completion. Both must go out before the reset, after
    // which the device is silent.
    EXPECT_EQ(feed({0x73, 0x8C}), (Bytes{ACK, ACK}));
    // Deaf to commands until synchronised again.
    EXPECT_TRUE(feed({0x02, 0xFD}).empty());
    synced();
    EXPECT_EQ(feed({0x02, 0xFD}), (Bytes{ACK, 0x01, 0x04, 0x10, ACK}));
}

TEST_F(BootloaderSimTest, GoStartsOnlyAProgramWithASaneVectorTable)
{
    struct Case {
        const char *name;
        const BootPart &part;
        uint32_t stack, reset;
        bool starts;
    };
    // Each row breaks one rule at most, so a failure names the rule. A stack equal to the end of
    // RAM is valid, one word above it is not: the F1's 20 KiB end at 0x20005000. 0x08020001 has
    // its Thumb bit set but lies just past 128 KiB. The F4 also accepts a stack in its CCM, which
    // the F1 lacks.
    const Case cases[] = {
        {"sane", BootPart::f1(), 0x20005000, 0x08000101, true},
        {"stackBelowTheEndOfRam", BootPart::f1(), 0x20000400, 0x08000101, true},
        {"stackPastTheF1Ram", BootPart::f1(), 0x20005004, 0x08000101, false},
        {"stackInFlash", BootPart::f1(), 0x08001000, 0x08000101, false},
        {"resetWithoutThumbBit", BootPart::f1(), 0x20005000, 0x08000100, false},
        {"resetOutsideFlash", BootPart::f1(), 0x20005000, 0x08020001, false},
        {"erased", BootPart::f1(), 0xFFFFFFFF, 0xFFFFFFFF, false},
        {"f4StackAtTheEndOfCcm", BootPart::f4(), 0x10010000, 0x080001C1, true},
        {"f4StackAtTheEndOfRam", BootPart::f4(), 0x20020000, 0x080001C1, true},
        {"f1HasNoCcm", BootPart::f1(), 0x10010000, 0x08000101, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row, because one that started a broken program answers nothing
        // more, not even a synchronisation.
        make(on(c.part));
        host.started.clear();
        synced();
        // The row with all ones stands for a flash that nobody has written, so the device is left
        // as it was made, already erased.
        if (c.stack != 0xFFFFFFFF) {
            ASSERT_EQ(write(0x08000000, littleEndian(c.stack, c.reset)), allAcks);
        }
        EXPECT_EQ(feed({0x21, 0xDE}), Bytes{ACK});
        // The address is acknowledged whether or not the program can run. The host sees a
        // successful GO and learns of the crash only from the silence that follows.
        EXPECT_EQ(feed(address(0x08000000)), Bytes{ACK});
        if (c.starts) {
            EXPECT_THAT(host.started, testing::ElementsAre(0x08000000u));
        } else {
            // A crashed program: nothing runs, nothing answers.
            EXPECT_TRUE(host.started.empty());
            EXPECT_TRUE(feed({0x7F, 0x7F, 0x02, 0xFD}).empty());
        }
    }
    // An address outside memory is refused before anything runs.
    make();
    synced();
    EXPECT_EQ(feed({0x21, 0xDE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x30000000)), Bytes{NACK});
    // Relies on the last row of the table starting nothing. A row that starts a program, placed
    // last, would leave its address in the list.
    EXPECT_TRUE(host.started.empty());
}

TEST_F(BootloaderSimTest, FirstGoRefused)
{
    BootloaderOptions o = on(BootPart::f1());
    o.nackGo = true;
    make(o);
    synced();
    // A minimal valid vector table: the stack at the end of RAM, and a reset handler at offset 8,
    // right behind the two words, with the Thumb bit set.
    ASSERT_EQ(write(0x08000000, littleEndian(0x20005000, 0x08000009)), allAcks);
    EXPECT_EQ(feed({0x21, 0xDE}), Bytes{ACK});
    // The refusal comes at the address, although address and program are both valid. It happens
    // once: the same GO then succeeds on the second try.
    EXPECT_EQ(feed(address(0x08000000)), Bytes{NACK});
    EXPECT_TRUE(host.started.empty());
    EXPECT_EQ(feed({0x21, 0xDE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x08000000)), Bytes{ACK});
    EXPECT_THAT(host.started, testing::ElementsAre(0x08000000u));
}

TEST_F(BootloaderSimTest, SlowToStart)
{
    BootloaderOptions o = on(BootPart::f1());
    o.startMs = 5000;
    make(o);
    EXPECT_TRUE(after(0).empty()); // the main loop ticks the part as it starts
    EXPECT_TRUE(after(4999).empty());
    // The byte is lost rather than kept for later, so a host has to repeat its synchronisation
    // until it gets an answer.
    EXPECT_TRUE(feed({0x7F}).empty());
    // The device does not announce that it is ready. Only the next 0x7F brings an answer.
    EXPECT_TRUE(after(1).empty());
    EXPECT_EQ(feed({0x7F}), Bytes{ACK});
}

TEST_F(BootloaderSimTest, NoAnswerToSynchronisation)
{
    BootloaderOptions o = on(BootPart::f1());
    o.noSync = true;
    make(o);
    EXPECT_TRUE(feed({0x7F, 0x7F, 0x00, 0xFF}).empty());
}

TEST_F(BootloaderSimTest, NackOfWriteBlockK)
{
    BootloaderOptions o = on(BootPart::f1());
    // Blocks are counted from 1, so the second write is hit and those before and after it go
    // through.
    o.nackWriteBlock = 2;
    make(o);
    synced();
    EXPECT_EQ(write(0x08000000, {1, 1, 1, 1}), allAcks);
    // The address is still acknowledged. The block is refused after its data has come in, and the
    // read below shows that it left the flash erased.
    EXPECT_EQ(write(0x08000004, {2, 2, 2, 2}), (Bytes{ACK, ACK, NACK}));
    EXPECT_EQ(write(0x08000008, {3, 3, 3, 3}), allAcks);
    EXPECT_EQ(read(0x08000000, 12), (Bytes{1, 1, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 3, 3, 3, 3}));
}

TEST_F(BootloaderSimTest, HangUpAtWriteBlockK)
{
    BootloaderOptions o = on(BootPart::f1());
    o.hangUpWriteBlock = 2;
    make(o);
    synced();
    EXPECT_EQ(write(0x08000000, {1, 1, 1, 1}), allAcks);
    EXPECT_EQ(host.hangUps, 0);
    // The block is in and programmed; its acknowledgement is lost with the line.
    EXPECT_EQ(write(0x08000004, {2, 2, 2, 2}), (Bytes{ACK, ACK}));
    EXPECT_EQ(host.hangUps, 1);
    // The part itself carries on, waiting for a command.
    EXPECT_EQ(feed({0x02, 0xFD}), (Bytes{ACK, 0x01, 0x04, 0x10, ACK}));
    // The second block is in flash although its ACK never arrived. A host that reconnects must
    // expect a block it saw fail to have been programmed.
    EXPECT_EQ(read(0x08000000, 8), (Bytes{1, 1, 1, 1, 2, 2, 2, 2}));
}

// A line cut in the middle of a command: the rest of that read is lost, and
// the part goes on collecting the command with whatever comes next.
TEST_F(BootloaderSimTest, HangUpInTheMiddleOfACommand)
{
    BootloaderOptions o = on(BootPart::f1());
    o.hangUpIn = BootloaderOptions::HangUpIn::WriteData;
    // Counts the data phases from 1, so the write before passes untouched and the cut falls in the
    // second.
    o.hangUpNth = 2;
    o.hangUpAfter = 3; // the length byte and two data bytes
    make(o);
    synced();
    EXPECT_EQ(write(0x08000000, {1, 1, 1, 1}), allAcks);
    EXPECT_EQ(feed({0x31, 0xCE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x08000004)), Bytes{ACK});
    // The frame is 03 02 02 02 02 03. The device takes the first three bytes and then hangs up,
    // and the other three go nowhere.
    EXPECT_EQ(feed(dataBlock({2, 2, 2, 2})), Bytes{});
    EXPECT_EQ(host.hangUps, 1);
    // Back on the line: the two data bytes and the checksum that were lost
    // come again and complete the block.
    EXPECT_EQ(feed({2, 2, 0x03}), Bytes{ACK});
    EXPECT_EQ(read(0x08000000, 8), (Bytes{1, 1, 1, 1, 2, 2, 2, 2}));
    // The cut happens once: finishing the same block does not trigger it again.
    EXPECT_EQ(host.hangUps, 1);
}

TEST_F(BootloaderSimTest, HangUpBeforeAnyParameterOfEachPlace)
{
    using In = BootloaderOptions::HangUpIn;
    const struct {
        In in;
        Bytes command;
        Bytes rest; // all the command still wants but its checksum
    } cases[] = {
        {In::WriteAddress, {0x31, 0xCE}, {0x7F, 0x7F, 0x7F, 0x7F}},
        {In::Erase, {0x43, 0xBC}, {0xFF}}, // the global erase's count
        {In::GoAddress, {0x21, 0xDE}, {0x7F, 0x7F, 0x7F, 0x7F}},
    };
    for (const auto &c : cases) {
        BootloaderOptions o = on(BootPart::f1());
        // Which occurrence is hit and after how many bytes stay at their defaults. The cut is then
        // expected right after the first command of that kind is acknowledged.
        o.hangUpIn = c.in;
        make(o);
        synced();
        // The acknowledgement goes out, then the line; the rest of the read is lost.
        Bytes bytes = c.command;
        // Sent in the same call as the command, so they are what the hang-up must discard. Were
        // they kept, they would be taken as parameters and the byte counts below would be off.
        bytes.insert(bytes.end(), 8, 0x00);
        EXPECT_EQ(feed(bytes), Bytes{ACK});
        EXPECT_EQ(host.hangUps, 1);
        // Reset for the next row, because the host is shared by all the devices of this test.
        host.hangUps = 0;
        // Still collecting: 0x7F is a parameter, and the command ends with
        // the last byte it wants (a wrong checksum here: NACK).
        EXPECT_EQ(feed(c.rest), Bytes{});
        // Completes the command with a wrong checksum: four times 7F XOR to 00, and the erase
        // count FF wants 00 as well. The NACK at exactly this byte proves that nothing sent before
        // the cut was counted.
        EXPECT_EQ(feed({0x7F}), Bytes{NACK});
        EXPECT_TRUE(host.started.empty());
    }
}

TEST_F(BootloaderSimTest, FirstEraseNeverAcknowledges)
{
    for (const BootPart *part : {&BootPart::f1(), &BootPart::f4()}) {
        SCOPED_TRACE(part->name);
        BootloaderOptions o = on(*part);
        o.eraseHangs = true;
        make(o);
        synced();
        EXPECT_EQ(write(0x08000000, {0, 0, 0, 0}), allAcks);
        // Picks the frames the part understands: F1 and F4 have different erase commands and
        // different codes for erasing everything.
        const Bytes command = part->eraseCommand == 0x44 ? Bytes{0x44, 0xBB} : Bytes{0x43, 0xBC};
        const Bytes global = part->eraseCommand == 0x44 ? Bytes{0xFF, 0xFF, 0x00} : Bytes{0xFF, 0x00};
        EXPECT_EQ(feed(command), Bytes{ACK});
        EXPECT_TRUE(feed(global).empty());
        EXPECT_TRUE(after(60000).empty());
        // The flash is untouched, and the read is answered: the missing acknowledgement does not
        // leave the device busy.
        EXPECT_EQ(read(0x08000000, 4), Bytes(4, 0));
        // The next erase is done.
        EXPECT_EQ(feed(command), Bytes{ACK});
        EXPECT_EQ(feed(global), Bytes{ACK});
        EXPECT_EQ(read(0x08000000, 4), Bytes(4, 0xFF));
    }
}

TEST_F(BootloaderSimTest, CorruptedReadBlockK)
{
    BootloaderOptions o = on(BootPart::f1());
    o.corruptReadBlock = 2;
    make(o);
    synced();
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(write(0x08000000, data), allAcks);
    EXPECT_EQ(read(0x08000000, 8), data);
    // The fifth byte reads 04 instead of 05. The damage is in the answer alone, since the third
    // read returns the correct data from the same address.
    EXPECT_EQ(read(0x08000000, 8), (Bytes{1, 2, 3, 4, 4, 6, 7, 8}));
    EXPECT_EQ(read(0x08000000, 8), data);
}

TEST_F(BootloaderSimTest, DumpsTheFlash)
{
    // mkdtemp() writes the name it chose into this buffer, so it has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/bootsim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    host.dir = tmpl;
    const std::string path = host.dir + "/flash.bin";
    // Opens the file anew on each call, so it shows what is on disk at that moment. A missing file
    // gives an empty result, which the size check below catches before the data is indexed.
    auto dump = [&] {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    synced();
    EXPECT_EQ(write(0x08000010, {0xAB, 0xCD, 0xEF, 0x01}), allAcks);
    Bytes d = dump();
    ASSERT_EQ(d.size(), 128u * 1024u);
    EXPECT_EQ(d, dev->flash());
    EXPECT_EQ(d[0x10], 0xAB);
    EXPECT_EQ(write(0x0801FFFC, {0x00, 0x00, 0x00, 0x00}), allAcks);
    // The image is already up to date when write() returns: no tick() is needed between a change
    // to the flash and its dump.
    EXPECT_EQ(dump(), dev->flash());
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0x00}), Bytes{ACK});
    EXPECT_EQ(dump(), Bytes(128 * 1024, 0xFF));
    // The file has to go first, because rmdir() removes only an empty directory.
    std::remove(path.c_str());
    rmdir(tmpl);
}

TEST(BootloaderSimLine, AnswersOnlyAt115200WithEightDataBitsAndOneStopBit)
{
    BootloaderSim dev({});
    auto line = [](speed_t speed, tcflag_t size, bool twoStop, bool parity) {
        struct termios t {};
        cfsetospeed(&t, speed);
        cfsetispeed(&t, speed);
        // Must be |= and not =, because on Linux the speed set just above is kept in c_cflag as
        // well.
        t.c_cflag |= size | (twoStop ? CSTOPB : 0) | (parity ? PARENB : 0);
        return t;
    };
    EXPECT_TRUE(dev.acceptsLine(line(B115200, CS8, false, true)));
    // Parity does not survive on a pseudo-terminal, so it cannot count.
    EXPECT_TRUE(dev.acceptsLine(line(B115200, CS8, false, false)));
    EXPECT_FALSE(dev.acceptsLine(line(B57600, CS8, false, true)));
    EXPECT_FALSE(dev.acceptsLine(line(B9600, CS8, false, true)));
    EXPECT_FALSE(dev.acceptsLine(line(B115200, CS7, false, true)));
    EXPECT_FALSE(dev.acceptsLine(line(B115200, CS8, true, true)));
    // One start bit, eight data bits, the parity bit and one stop bit. Parity is counted here
    // although acceptsLine() cannot insist on it.
    EXPECT_EQ(dev.bitsPerByte(), 11);
}

TEST(BootloaderSimOptions, Parsing)
{
    struct Case {
        const char *arg;
        bool ok;
    };
    const Case cases[] = {
        {"--boot-part=f1", true},          {"--boot-part=f4", true},          {"--boot-part=", false},
        {"--boot-part=f7", false},         {"--boot-erase=extended", false},  {"--boot-no-sync", true},
        {"--boot-erase-hang", true},       {"--boot-erase-ms=0", true},       {"--boot-erase-ms=20000", true},
        {"--boot-erase-ms=", false},       {"--boot-erase-ms=-5", false},     {"--boot-erase-ms=9999999", false},
        {"--boot-nack-write=3", true},     {"--boot-nack-write=0", false},    {"--boot-nack-write=x", false},
        {"--boot-nack-write=-1", false},   {"--boot-hangup-write=7", true},   {"--boot-hangup-write=", false},
        {"--boot-corrupt-read=2", true},   {"--boot-corrupt-read=0", false},  {"--boot-nosuch", false},
        {"--pace", false},                 {"--boot-no-sync=1", false},       {"--boot-nack-go", true},
        {"--boot-start-ms=8000", true},    {"--boot-start-ms=0", false},      {"--boot-start-ms=", false},
        {"--boot-hangup-address=1:0", true}, {"--boot-hangup-address=2:4", true}, {"--boot-hangup-address=1:5", false},
        {"--boot-hangup-address=0:1", false}, {"--boot-hangup-address=1", false}, {"--boot-hangup-data=3:257", true},
        {"--boot-hangup-data=3:258", false},  {"--boot-hangup-data=3:", false},   {"--boot-hangup-erase=0", true},
        {"--boot-hangup-erase=x", false},     {"--boot-hangup-go=4", true},       {"--boot-hangup-go=5", false},
        {"--boot-part=f1-64", true},          {"--boot-part=f1-hd", true},        {"--boot-part=f4-512", true},
        {"--boot-part=f4-2m", true},          {"--boot-part=F4", false},          {"--boot-flash=old", true},
        {"--boot-flash=empty", true},         {"--boot-flash=", false},           {"--boot-flash=erased", false},
        {"--boot-no-flash-size", true},       {"--boot-no-flash-size=1", false},
        {"--boot-part=f4-1m", true},          {"--boot-part=f4-1m-db1m", true},   {"--boot-no-option-bytes", true},
        {"--boot-no-option-bytes=1", false},
    };
    for (const Case &c : cases) {
        BootloaderOptions o;
        EXPECT_EQ(sim::parseBootloaderOption(c.arg, o), c.ok) << c.arg;
    }
    BootloaderOptions o;
    EXPECT_EQ(o.part, &BootPart::f1());
    EXPECT_EQ(o.eraseMs, -1);
    EXPECT_EQ(o.flash, BootloaderOptions::Flash::Old);
    EXPECT_FALSE(o.noFlashSize);
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-part=f4-2m", o));
    EXPECT_EQ(o.part, BootPart::named("f4-2m"));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-flash=empty", o));
    EXPECT_EQ(o.flash, BootloaderOptions::Flash::Empty);
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-no-flash-size", o));
    EXPECT_TRUE(o.noFlashSize);
    EXPECT_FALSE(o.noOptionBytes);
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-no-option-bytes", o));
    EXPECT_TRUE(o.noOptionBytes);
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-part=f4", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-erase-ms=20000", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-nack-write=3", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-hangup-write=7", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-corrupt-read=5", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-no-sync", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-erase-hang", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-nack-go", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-start-ms=8000", o));
    EXPECT_EQ(o.part, &BootPart::f4());
    EXPECT_TRUE(o.nackGo);
    EXPECT_EQ(o.startMs, 8000u);
    EXPECT_EQ(o.eraseMs, 20000);
    EXPECT_EQ(o.nackWriteBlock, 3u);
    EXPECT_EQ(o.hangUpWriteBlock, 7u);
    EXPECT_EQ(o.corruptReadBlock, 5u);
    EXPECT_TRUE(o.noSync);
    EXPECT_TRUE(o.eraseHangs);
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-erase-ms=0", o));
    EXPECT_EQ(o.eraseMs, 0);
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-hangup-data=3:200", o));
    EXPECT_EQ(o.hangUpIn, BootloaderOptions::HangUpIn::WriteData);
    EXPECT_EQ(o.hangUpNth, 3u);
    EXPECT_EQ(o.hangUpAfter, 200u);
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-hangup-go=2", o));
    EXPECT_EQ(o.hangUpIn, BootloaderOptions::HangUpIn::GoAddress);
    EXPECT_EQ(o.hangUpNth, 1u);
    EXPECT_EQ(o.hangUpAfter, 2u);
    EXPECT_FALSE(sim::parseBootloaderOption(nullptr, o));
}

TEST(BootloaderSimFinish, LeavesTheFlashImageOnceItRan)
{
    char tmpl[] = "/tmp/bootsim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    FakeHost host;
    host.dir = tmpl;
    const std::string path = host.dir + "/flash.bin";
    auto dump = [&] {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    {
        // Never reset, so it has not run, and finish() must not leave an image that would look
        // like the result of a run.
        BootloaderSim idle({});
        idle.finish(host);
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    // As soon as the bootloader runs, before any command: the old firmware.
    BootloaderSim dev({});
    dev.reset();
    // The first tick after the reset writes the image, with no byte received.
    dev.tick(host);
    EXPECT_EQ(dump(), sim::oldFirmwareFlash(BootPart::f1()));
    // Removed so that the last check cannot pass on the file this device left behind.
    std::remove(path.c_str());
    // One that never got a tick leaves it when it stops.
    BootloaderSim stopped({});
    stopped.reset();
    // Without a tick nothing has been written so far. finish() makes up for it, because this
    // device was reset and so counts as having run.
    stopped.finish(host);
    EXPECT_EQ(dump(), sim::oldFirmwareFlash(BootPart::f1()));
    std::remove(path.c_str());
    rmdir(tmpl);
}
