// The simulated STM32 bootloader, fed byte by byte.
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

namespace {

constexpr uint8_t ACK = 0x79;
constexpr uint8_t NACK = 0x1F;

class FakeHost : public sim::SimHost {
public:
    void send(const uint8_t *data, size_t len) override { sent.insert(sent.end(), data, data + len); }
    uint64_t nowMs() const override { return 0; }
    const std::string &dumpDir() const override { return dir; }
    void enterBootloader() override {}
    void startApplication(uint32_t address) override { started.push_back(address); }
    void hangUp() override { ++hangUps; }

    Bytes sent;
    std::string dir;
    std::vector<uint32_t> started;
    int hangUps = 0;
};

Bytes address(uint32_t a)
{
    Bytes b{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    b.push_back(b[0] ^ b[1] ^ b[2] ^ b[3]);
    return b;
}

Bytes dataBlock(const Bytes &data)
{
    Bytes b{uint8_t(data.size() - 1)};
    b.insert(b.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t c : b)
        sum ^= c;
    b.push_back(sum);
    return b;
}

class BootloaderSimTest : public testing::Test {
protected:
    void make(const BootloaderOptions &options = {})
    {
        dev = std::make_unique<BootloaderSim>(options);
        dev->reset();
    }

    void SetUp() override { make(); }

    // Sends bytes and returns what the device answered to them.
    Bytes feed(const Bytes &bytes)
    {
        host.sent.clear();
        dev->receive(bytes.data(), bytes.size(), host);
        return host.sent;
    }

    void synced()
    {
        ASSERT_EQ(feed({0x7F}), Bytes{ACK});
    }

    Bytes write(uint32_t a, const Bytes &data)
    {
        Bytes out = feed({0x31, 0xCE});
        if (out != Bytes{ACK})
            return out;
        Bytes more = feed(address(a));
        out.insert(out.end(), more.begin(), more.end());
        if (more != Bytes{ACK})
            return out;
        more = feed(dataBlock(data));
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }

    // READ MEMORY of n bytes; empty when refused.
    Bytes read(uint32_t a, unsigned n)
    {
        if (feed({0x11, 0xEE}) != Bytes{ACK} || feed(address(a)) != Bytes{ACK})
            return {};
        Bytes out = feed({uint8_t(n - 1), uint8_t(~(n - 1))});
        if (out.empty() || out[0] != ACK)
            return {};
        return Bytes(out.begin() + 1, out.end());
    }

    FakeHost host;
    std::unique_ptr<BootloaderSim> dev;
};

} // namespace

TEST_F(BootloaderSimTest, SilentUntilSynchronised)
{
    EXPECT_TRUE(feed({0x00, 0xFF, 0x02, 0xFD, 0x55}).empty());
    EXPECT_EQ(feed({0x7F}), Bytes{ACK});
    EXPECT_EQ(feed({0x02, 0xFD}), (Bytes{ACK, 0x01, 0x04, 0x13, ACK}));
}

TEST_F(BootloaderSimTest, SecondSyncByteIsTakenAsACommand)
{
    synced();
    // Nothing for the first 0x7F; the next byte is not its complement.
    EXPECT_TRUE(feed({0x7F}).empty());
    EXPECT_EQ(feed({0x7F}), Bytes{NACK});
    EXPECT_EQ(feed({0x01, 0xFE}), (Bytes{ACK, 0x31, 0x00, 0x00, ACK}));
}

TEST_F(BootloaderSimTest, GetListsTheEraseCommandChosen)
{
    const Bytes common = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31};
    for (bool extended : {false, true}) {
        BootloaderOptions o;
        o.extendedErase = extended;
        make(o);
        synced();
        Bytes expected{ACK, 0x08, 0x31}; // N: the number of command codes
        expected.insert(expected.end(), common.begin(), common.end());
        expected.push_back(extended ? 0x44 : 0x43);
        expected.push_back(0x73);
        expected.push_back(ACK);
        EXPECT_EQ(feed({0x00, 0xFF}), expected);
        // The erase command that is not listed is refused.
        EXPECT_EQ(feed({uint8_t(extended ? 0x43 : 0x44), uint8_t(extended ? 0xBC : 0xBB)}), Bytes{NACK});
    }
}

TEST_F(BootloaderSimTest, BadComplementOrUnknownCommandIsRefused)
{
    synced();
    EXPECT_EQ(feed({0x31, 0xCF}), Bytes{NACK});
    EXPECT_EQ(feed({0x63, 0x9C}), Bytes{NACK}); // write protect: not offered
    EXPECT_EQ(feed({0x92, 0x6D}), Bytes{NACK}); // readout unprotect: not offered
    EXPECT_EQ(feed({0x02, 0xFD}), (Bytes{ACK, 0x01, 0x04, 0x13, ACK}));
}

TEST_F(BootloaderSimTest, WriteAndReadBack)
{
    synced();
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i ^ 0x5A);
    EXPECT_EQ(write(0x08000100, data), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(read(0x08000100, 256), data);
    EXPECT_EQ(read(0x080000FF, 2), (Bytes{0xFF, data[0]}));
    // An odd length at an odd address is taken as it is.
    EXPECT_EQ(write(0x08010003, {1, 2, 3}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(read(0x08010002, 5), (Bytes{0xFF, 1, 2, 3, 0xFF}));
}

TEST_F(BootloaderSimTest, WritingFlashOnlyClearsBits)
{
    synced();
    EXPECT_EQ(write(0x08000000, {0xF0, 0x3C}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(write(0x08000000, {0x0F, 0xFF}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(read(0x08000000, 2), (Bytes{0x00, 0x3C}));
    // RAM takes what is written.
    EXPECT_EQ(write(0x20004000, {0xF0}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(write(0x20004000, {0x0F}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(read(0x20004000, 1), (Bytes{0x0F}));
}

TEST_F(BootloaderSimTest, WriteChecks)
{
    synced();
    // Address checksum wrong.
    EXPECT_EQ(feed({0x31, 0xCE}), Bytes{ACK});
    EXPECT_EQ(feed({0x08, 0x00, 0x00, 0x00, 0x09}), Bytes{NACK});
    // Outside flash and RAM.
    EXPECT_EQ(write(0x08100000, {1}), (Bytes{ACK, NACK}));
    EXPECT_EQ(write(0x07FFFFFF, {1}), (Bytes{ACK, NACK}));
    // Running over the end of flash.
    EXPECT_EQ(write(0x080FFFFE, {1, 2, 3}), (Bytes{ACK, ACK, NACK}));
    // Data checksum wrong: nothing is written.
    Bytes block = dataBlock({0x12, 0x34});
    block.back() ^= 1;
    EXPECT_EQ(feed({0x31, 0xCE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x08000000)), Bytes{ACK});
    EXPECT_EQ(feed(block), Bytes{NACK});
    EXPECT_EQ(read(0x08000000, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(read(0x080FFFFE, 2), (Bytes{0xFF, 0xFF}));
}

TEST_F(BootloaderSimTest, ReadChecks)
{
    synced();
    EXPECT_EQ(feed({0x11, 0xEE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x10000000)), Bytes{NACK});
    EXPECT_EQ(feed({0x11, 0xEE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x08000000)), Bytes{ACK});
    EXPECT_EQ(feed({0x0F, 0xF1}), Bytes{NACK}); // length without its complement
    EXPECT_TRUE(read(0x080FFFF0, 32).empty());  // over the end
}

TEST_F(BootloaderSimTest, GlobalEraseAndPageErase)
{
    synced();
    const uint32_t s1 = 0x08004000, s2 = 0x08008000;
    EXPECT_EQ(write(s1 - 1, {0, 0}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(write(s2 - 1, {0, 0}), (Bytes{ACK, ACK, ACK}));
    // Sector 1 only: N = 0, page 1, checksum 0 ^ 1.
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    EXPECT_EQ(feed({0x00, 0x01, 0x01}), Bytes{ACK});
    EXPECT_EQ(read(s1 - 1, 2), (Bytes{0x00, 0xFF}));
    EXPECT_EQ(read(s2 - 1, 2), (Bytes{0xFF, 0x00}));
    // A page that does not exist, and a wrong checksum.
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    EXPECT_EQ(feed({0x00, 0x0C, 0x0C}), Bytes{NACK});
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    EXPECT_EQ(feed({0x01, 0x05, 0x06, 0x03}), Bytes{NACK});
    EXPECT_EQ(read(s2, 1), (Bytes{0x00}));
    // Global: 0xFF and 0x00.
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0x00}), Bytes{ACK});
    EXPECT_EQ(read(s1 - 1, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(read(s2, 1), (Bytes{0xFF}));
}

TEST_F(BootloaderSimTest, SectorLayout)
{
    const uint32_t sizes[] = {16, 16, 16, 16, 64, 128, 128, 128, 128, 128, 128, 128};
    uint32_t offset = 0;
    for (unsigned s = 0; s < BootloaderSim::SectorCount; ++s) {
        EXPECT_EQ(BootloaderSim::sectorOffset(s), offset) << s;
        EXPECT_EQ(BootloaderSim::sectorSize(s), sizes[s] * 1024) << s;
        offset += sizes[s] * 1024;
    }
    EXPECT_EQ(offset, BootloaderSim::FlashSize);
}

TEST_F(BootloaderSimTest, ExtendedErase)
{
    BootloaderOptions o;
    o.extendedErase = true;
    make(o);
    synced();
    const uint32_t s5 = 0x08020000, s6 = 0x08040000;
    EXPECT_EQ(write(s5, {0}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(write(s6, {0}), (Bytes{ACK, ACK, ACK}));
    // One sector, number 5: N = 0x0000, 0x0005, checksum.
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0x00, 0x00, 0x00, 0x05, 0x05}), Bytes{ACK});
    EXPECT_EQ(read(s5, 1), (Bytes{0xFF}));
    EXPECT_EQ(read(s6, 1), (Bytes{0x00}));
    // Bank 2 does not exist on a single-bank part; reserved codes neither.
    for (Bytes code : {Bytes{0xFF, 0xFD, 0x02}, Bytes{0xFF, 0xF0, 0x0F}, Bytes{0xFF, 0xFF, 0x01}}) {
        EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
        EXPECT_EQ(feed(code), Bytes{NACK});
    }
    EXPECT_EQ(read(s6, 1), (Bytes{0x00}));
    // Bank 1, then a mass erase.
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0xFE, 0x01}), Bytes{ACK});
    EXPECT_EQ(read(s6, 1), (Bytes{0xFF}));
    EXPECT_EQ(write(s6, {0}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(feed({0x44, 0xBB}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0xFF, 0x00}), Bytes{ACK});
    EXPECT_EQ(read(s6, 1), (Bytes{0xFF}));
}

TEST_F(BootloaderSimTest, WriteUnprotectResets)
{
    synced();
    EXPECT_EQ(feed({0x73, 0x8C}), (Bytes{ACK, ACK}));
    // Deaf to commands until synchronised again.
    EXPECT_TRUE(feed({0x02, 0xFD}).empty());
    synced();
    EXPECT_EQ(feed({0x02, 0xFD}), (Bytes{ACK, 0x01, 0x04, 0x13, ACK}));
}

TEST_F(BootloaderSimTest, GoStartsTheApplication)
{
    synced();
    EXPECT_EQ(feed({0x21, 0xDE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x30000000)), Bytes{NACK});
    EXPECT_TRUE(host.started.empty());
    EXPECT_EQ(feed({0x21, 0xDE}), Bytes{ACK});
    EXPECT_EQ(feed(address(0x08000000)), Bytes{ACK});
    EXPECT_THAT(host.started, testing::ElementsAre(0x08000000u));
}

TEST_F(BootloaderSimTest, NoAnswerToSynchronisation)
{
    BootloaderOptions o;
    o.noSync = true;
    make(o);
    EXPECT_TRUE(feed({0x7F, 0x7F, 0x00, 0xFF}).empty());
}

TEST_F(BootloaderSimTest, NackOfWriteBlockK)
{
    BootloaderOptions o;
    o.nackWriteBlock = 2;
    make(o);
    synced();
    EXPECT_EQ(write(0x08000000, {1}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(write(0x08000001, {2}), (Bytes{ACK, ACK, NACK}));
    EXPECT_EQ(write(0x08000002, {3}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(read(0x08000000, 3), (Bytes{1, 0xFF, 3}));
}

TEST_F(BootloaderSimTest, HangUpAtWriteBlockK)
{
    BootloaderOptions o;
    o.hangUpWriteBlock = 2;
    make(o);
    synced();
    EXPECT_EQ(write(0x08000000, {1}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(host.hangUps, 0);
    EXPECT_EQ(write(0x08000001, {2}), (Bytes{ACK, ACK}));
    EXPECT_EQ(host.hangUps, 1);
    EXPECT_TRUE(feed({0x7F, 0x02, 0xFD}).empty());
    // A new start of the bootloader answers again; the first block stayed written.
    dev->reset();
    synced();
    EXPECT_EQ(read(0x08000000, 2), (Bytes{1, 0xFF}));
}

TEST_F(BootloaderSimTest, EraseThatNeverAcknowledges)
{
    for (bool extended : {false, true}) {
        BootloaderOptions o;
        o.eraseHangs = true;
        o.extendedErase = extended;
        make(o);
        synced();
        EXPECT_EQ(feed({uint8_t(extended ? 0x44 : 0x43), uint8_t(extended ? 0xBB : 0xBC)}), Bytes{ACK});
        EXPECT_TRUE(feed(extended ? Bytes{0xFF, 0xFF, 0x00} : Bytes{0xFF, 0x00}).empty());
        EXPECT_TRUE(feed({0x7F, 0x02, 0xFD}).empty());
    }
}

TEST_F(BootloaderSimTest, DumpsTheFlash)
{
    char tmpl[] = "/tmp/bootsim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    host.dir = tmpl;
    const std::string path = host.dir + "/flash.bin";
    auto dump = [&] {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    synced();
    EXPECT_EQ(write(0x08000010, {0xAB, 0xCD}), (Bytes{ACK, ACK, ACK}));
    Bytes d = dump();
    ASSERT_EQ(d.size(), BootloaderSim::FlashSize);
    EXPECT_EQ(d, dev->flash());
    EXPECT_EQ(d[0x10], 0xAB);
    EXPECT_EQ(write(0x080FFFFF, {0x00}), (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(dump(), dev->flash());
    EXPECT_EQ(feed({0x43, 0xBC}), Bytes{ACK});
    EXPECT_EQ(feed({0xFF, 0x00}), Bytes{ACK});
    EXPECT_EQ(dump(), Bytes(BootloaderSim::FlashSize, 0xFF));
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
    EXPECT_EQ(dev.bitsPerByte(), 11);
}

TEST(BootloaderSimOptions, Parsing)
{
    struct Case {
        const char *arg;
        bool ok;
    };
    const Case cases[] = {
        {"--boot-erase=legacy", true},    {"--boot-erase=extended", true}, {"--boot-erase=", false},
        {"--boot-erase=mass", false},     {"--boot-no-sync", true},        {"--boot-erase-hang", true},
        {"--boot-nack-write=3", true},    {"--boot-nack-write=0", false},  {"--boot-nack-write=x", false},
        {"--boot-nack-write=-1", false},  {"--boot-hangup-write=7", true}, {"--boot-hangup-write=", false},
        {"--boot-nosuch", false},         {"--pace", false},               {"--boot-no-sync=1", false},
    };
    for (const Case &c : cases) {
        BootloaderOptions o;
        EXPECT_EQ(sim::parseBootloaderOption(c.arg, o), c.ok) << c.arg;
    }
    BootloaderOptions o;
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-erase=extended", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-nack-write=3", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-hangup-write=7", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-no-sync", o));
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-erase-hang", o));
    EXPECT_TRUE(o.extendedErase);
    EXPECT_EQ(o.nackWriteBlock, 3u);
    EXPECT_EQ(o.hangUpWriteBlock, 7u);
    EXPECT_TRUE(o.noSync);
    EXPECT_TRUE(o.eraseHangs);
    ASSERT_TRUE(sim::parseBootloaderOption("--boot-erase=legacy", o));
    EXPECT_FALSE(o.extendedErase);
    EXPECT_FALSE(sim::parseBootloaderOption(nullptr, o));
}

TEST(BootloaderSimFinish, LeavesTheFlashImageOnlyWhenItRan)
{
    char tmpl[] = "/tmp/bootsim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    FakeHost host;
    host.dir = tmpl;
    const std::string path = host.dir + "/flash.bin";
    {
        BootloaderSim idle({});
        idle.finish(host);
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    BootloaderSim dev({});
    dev.reset();
    dev.finish(host);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), Bytes(BootloaderSim::FlashSize, 0xFF));
    std::remove(path.c_str());
    rmdir(tmpl);
}
