// Byte sequences of the bootloader client against a scripted transport.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeSerialIo.h"
#include "Stm32Bootload.h"

using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

constexpr uint8_t ACK = 0x79;
constexpr uint8_t NACK = 0x1F;

// A client on a scripted transport that records its progress reports.
class RecordingLoader : public Stm32Bootload {
public:
    bool progress(double percent) override
    {
        reports.push_back(percent);
        return stopAfter < 0 || static_cast<int>(reports.size()) < stopAfter;
    }
    bool eraseProgress(unsigned done, unsigned total) override
    {
        erased.emplace_back(done, total);
        return stopAfterUnit < 0 || static_cast<int>(done) < stopAfterUnit;
    }
    void eraseWaiting(uint32_t waitedMs, uint32_t longestMs) override
    {
        waiting.emplace_back(waitedMs, longestMs);
    }
    std::vector<double> reports;
    int stopAfter = -1; // returns false from this report on (1-based); -1 never
    std::vector<std::pair<unsigned, unsigned>> erased;     // eraseProgress(done, total)
    std::vector<std::pair<uint32_t, uint32_t>> waiting;    // eraseWaiting(waited, longest)
    int stopAfterUnit = -1; // eraseProgress answers false once this many units are done; -1 never
};

// The waits from the index-th on, added up.
int waitedFrom(const FakeSerialIo &io, size_t index)
{
    int total = 0;
    for (size_t i = index; i < io.waits.size(); ++i)
        total += io.waits[i];
    return total;
}

class Stm32BootloadTest : public testing::Test {
protected:
    void SetUp() override
    {
        io = new FakeSerialIo;
        boot.io = io; // owned and deleted by boot
    }

    RecordingLoader boot;
    FakeSerialIo *io = nullptr;
};

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

uint8_t xorOf(const uint8_t *p, size_t n, uint8_t initial)
{
    for (size_t i = 0; i < n; ++i)
        initial ^= p[i];
    return initial;
}

} // namespace

TEST(Stm32BootloadNotOpen, EveryCommandReturnsNotOpen)
{
    Stm32Bootload boot;
    uint8_t major = 0, minor = 0;
    uint16_t id = 0;
    const uint8_t pages[] = {1, 2};
    const uint8_t data[] = {1, 2, 3};
    const std::vector<std::function<BootResult()>> commands = {
        [&] { return boot.sync(); },
        [&] { return boot.get(&major, &minor); },
        [&] { return boot.getId(&id); },
        [&] { return boot.writeUnprotect(); },
        [&] { return boot.erase(0xFF, nullptr); },
        [&] { return boot.erase(1, pages); },
        [&] { return boot.extendedErase(); },
        [&] { return boot.eraseAll(); },
        [&] { return boot.writeMemory(0x08000000, data, sizeof data); },
        [&] { return boot.writeMemory(0x08000000, data, 0); },
        [&] { return boot.go(0x08000000); },
        [&] { uint8_t out[4]; return boot.readMemory(0x08000000, out, 4); },
        [&] { return boot.verifyMemory(0x08000000, data, sizeof data); },
        [&] { return boot.sendCommand(0x31); },
        [&] { return boot.sendAddress(0x08000000); },
    };
    for (size_t i = 0; i < commands.size(); ++i)
        EXPECT_EQ(commands[i](), BootNotOpen) << "command " << i;
    EXPECT_EQ(boot.io, nullptr);
    EXPECT_EQ(boot.timeoutMs, 2000u);
    EXPECT_EQ(boot.readByte(), 0xFF);
}

TEST_F(Stm32BootloadTest, SyncAcceptsAckOrNack)
{
    for (uint8_t answer : {ACK, NACK}) {
        auto *fresh = new FakeSerialIo;
        delete boot.io;
        boot.io = io = fresh;
        // Stale bytes on the line go before the synchronisation byte.
        io->reply(0, {0x55, 0xAA});
        io->reply(1, {answer});
        testing::internal::CaptureStdout();
        EXPECT_EQ(boot.sync(), BootOk);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(io->written, Bytes{0x7F});
        char line[32];
        std::snprintf(line, sizeof line, "res: 0x%02x\n", answer);
        EXPECT_EQ(out, line);
        EXPECT_EQ(io->waits.front(), 2000);
    }
}

// Nothing answers: the filler goes out to its bound, a group at a time,
// then one more 0x7F for a part that was still starting.
TEST_F(Stm32BootloadTest, SyncWithoutAnswerSendsFillerThenTriesAgain)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.sync(), BootNoSync);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "readyForRead: 0\nres: 0xff\nsync: no answer to 272 filler bytes 0xff\nreadyForRead: 0\nres: 0xff\n");
    Bytes expected{0x7F};
    expected.insert(expected.end(), 272, 0xFF);
    expected.push_back(0x7F);
    EXPECT_EQ(io->written, expected);
    // The flush waits 2000 ms for quiet, each 0x7F timeoutMs, each group 50 ms.
    std::vector<int> waits{2000, 2000};
    waits.insert(waits.end(), 17, 50);
    waits.push_back(2000);
    EXPECT_EQ(io->waits, waits);
}

// A bootloader synchronised by an earlier run takes the 0x7F as a command;
// the first filler byte is not its complement (NACK), and every pair after
// it is refused too. The last filler byte waits for a complement, which the
// next 0x7F is not: NACK, synchronised.
TEST_F(Stm32BootloadTest, SyncWithABootloaderAlreadySynchronised)
{
    io->reply(17, Bytes(8, NACK));
    io->reply(18, {NACK});
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.sync(), BootOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "readyForRead: 0\nres: 0xff\nsync: the bootloader answered after 16 filler bytes 0xff, which ended "
              "the command it was waiting in\nres: 0x1f\n");
    Bytes expected{0x7F};
    expected.insert(expected.end(), 16, 0xFF);
    expected.push_back(0x7F);
    EXPECT_EQ(io->written, expected);
}

// An ACK alone may end an address the filler completed while the command
// still wants its data: the filler goes on until a NACK, and the last 0x7F
// gets its answer only once a second one follows.
TEST_F(Stm32BootloadTest, SyncGoesOnPastALoneAck)
{
    io->reply(17, {ACK});
    io->reply(33, {ACK, NACK});
    io->reply(35, {NACK});
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.sync(), BootOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "readyForRead: 0\nres: 0xff\nsync: the bootloader answered after 32 filler bytes 0xff, which ended "
              "the command it was waiting in\nreadyForRead: 0\nres: 0xff\nres: 0x1f\n");
    Bytes expected{0x7F};
    expected.insert(expected.end(), 32, 0xFF);
    expected.insert(expected.end(), {0x7F, 0x7F});
    EXPECT_EQ(io->written, expected);
    // The bootloader is known to listen: the last two 0x7F wait 500 ms each.
    EXPECT_EQ(std::vector<int>(io->waits.end() - 2, io->waits.end()), (std::vector<int>{500, 500}));
}

TEST_F(Stm32BootloadTest, SyncWithWrongAnswer)
{
    // An answer that is neither ACK nor NACK is not a bootloader: no second try.
    io->reply(1, {0x42});
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.sync(), BootNoSync);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "res: 0x42\n");
    EXPECT_EQ(io->written, Bytes{0x7F});
}

TEST_F(Stm32BootloadTest, GlobalErase)
{
    io->reply(2, {ACK});
    io->reply(4, {ACK});
    // The acknowledgement comes in the last second of the wait.
    io->silence(4, 39);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(boot.erase(0xFF, nullptr), BootOk);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_THAT(io->writes, ElementsAre(Bytes{0x43, 0xBC}, Bytes{0xFF, 0x00}));
    // An erase is given as long as the slowest real one takes, in slices of
    // a second, each of them told.
    EXPECT_EQ(io->waits.front(), 2000);
    EXPECT_EQ(io->waits.size(), 41u);
    EXPECT_EQ(waitedFrom(*io, 1), 40000);
    ASSERT_EQ(boot.waiting.size(), 40u);
    for (size_t i = 0; i < boot.waiting.size(); ++i)
        EXPECT_EQ(boot.waiting[i], std::make_pair(uint32_t(i * 1000), uint32_t(40000))) << i;
    EXPECT_TRUE(boot.erased.empty()); // not a list
    EXPECT_EQ(boot.timeoutMs, 2000u);
}

TEST_F(Stm32BootloadTest, GlobalEraseWaitsNoLongerThanTheSlowestRealOne)
{
    io->reply(2, {ACK});
    io->reply(4, {ACK});
    io->silence(4, 40);
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.erase(0xFF, nullptr), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "readyForRead: 0\nexpected 0x79, received 0xff\n");
    EXPECT_EQ(waitedFrom(*io, 1), 40000);
}

TEST_F(Stm32BootloadTest, EraseWithoutPageListIsGlobal)
{
    // Either half of the global form is enough: count 0xFF, or no list.
    const uint8_t pages[] = {3};
    for (auto call : std::vector<std::function<BootResult()>>{
             [&] { return boot.erase(0xFF, pages); }, [&] { return boot.erase(0, nullptr); }}) {
        delete boot.io;
        boot.io = io = new FakeSerialIo;
        io->reply(2, {ACK});
        io->reply(4, {ACK});
        EXPECT_EQ(call(), BootOk);
        EXPECT_EQ(io->written, (Bytes{0x43, 0xBC, 0xFF, 0x00}));
    }
}

TEST_F(Stm32BootloadTest, PageErase)
{
    const uint8_t pages[] = {5, 6};
    io->reply(2, {ACK});
    io->reply(6, {ACK});
    EXPECT_EQ(boot.erase(1, pages), BootOk);
    EXPECT_EQ(io->written, (Bytes{0x43, 0xBC, 0x01, 0x05, 0x06, 0x02}));
}

// A list of pages or sectors goes out with the erase command the
// bootloader offers, one command a unit: ERASE with a count of 0, the page
// number and its checksum (the number itself); EXTENDED ERASE with a count
// of 0 in two bytes, the sector number high byte first, and the XOR. A page
// ERASE cannot name is refused before anything is sent.
TEST_F(Stm32BootloadTest, EraseListSendsOneCommandAUnit)
{
    std::vector<uint16_t> many(256);
    Bytes manySent;
    std::vector<size_t> manyAcks;
    for (uint16_t i = 0; i < 256; ++i) {
        many[i] = i;
        manySent.insert(manySent.end(), {0x43, 0xBC, 0x00, uint8_t(i), uint8_t(i)});
        manyAcks.push_back(4 + 5 * i);
        manyAcks.push_back(7 + 5 * i);
    }
    const struct {
        const char *name;
        uint8_t offered;
        std::vector<uint16_t> numbers;
        BootResult result;
        Bytes sent; // after GET
        std::vector<size_t> acksAfter;
    } cases[] = {
        {"pages", 0x43, {5, 6}, BootOk, {0x43, 0xBC, 0x00, 0x05, 0x05, 0x43, 0xBC, 0x00, 0x06, 0x06}, {4, 7, 9, 12}},
        {"sectors", 0x44, {0, 11}, BootOk,
         {0x44, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0xBB, 0x00, 0x00, 0x00, 0x0B, 0x0B}, {4, 9, 11, 16}},
        {"bank 2 sector", 0x44, {12}, BootOk, {0x44, 0xBB, 0x00, 0x00, 0x00, 0x0C, 0x0C}, {4, 9}},
        {"sector above 255", 0x44, {0x123}, BootOk, {0x44, 0xBB, 0x00, 0x00, 0x01, 0x23, 0x22}, {4, 9}},
        {"256 pages", 0x43, many, BootOk, manySent, manyAcks},
        {"page above 255", 0x43, {7, 300}, BootUnsupported, {}, {}},
        {"no erase offered", 0x92, {1}, BootUnsupported, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delete boot.io;
        boot.io = io = new FakeSerialIo;
        boot.erased.clear();
        io->reply(2, {ACK, 6, 0x31, 0x00, 0x02, 0x11, 0x21, 0x31, c.offered, ACK});
        ASSERT_EQ(boot.get(nullptr, nullptr), BootOk);
        for (size_t after : c.acksAfter)
            io->reply(after, {ACK});
        testing::internal::CaptureStdout();
        EXPECT_EQ(boot.eraseList(c.numbers), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Bytes(io->written.begin() + 2, io->written.end()), c.sent);
        // Each unit's parameters go out in one write.
        if (c.result == BootOk) {
            EXPECT_EQ(io->writes.size(), 1 + 2 * c.numbers.size());
        }
        std::vector<std::pair<unsigned, unsigned>> told;
        if (c.result == BootOk) {
            for (unsigned i = 1; i <= c.numbers.size(); ++i)
                told.emplace_back(i, unsigned(c.numbers.size()));
        }
        EXPECT_EQ(boot.erased, told);
    }
}

// Each unit is awaited for as long as erasing it may take, then the
// ordinary answer time: a page 40 ms, sectors of 16, 64 and 128 KiB 0.8,
// 2.4 and 4 s; a unit whose size is not given as long as the largest.
TEST_F(Stm32BootloadTest, EachUnitIsAwaitedForItsOwnEraseTime)
{
    const struct {
        const char *name;
        uint8_t offered;
        uint32_t size;
        uint32_t longestMs;
    } cases[] = {
        {"1 KiB page", 0x43, 1024, 40},        {"2 KiB page", 0x43, 2048, 40},
        {"16 KiB sector", 0x44, 16384, 800},   {"64 KiB sector", 0x44, 65536, 2400},
        {"128 KiB sector", 0x44, 131072, 4000}, {"size not known", 0x44, 0, 4000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(boot.unitEraseMs(c.size), c.longestMs);
        for (bool answered : {true, false}) {
            delete boot.io;
            boot.io = io = new FakeSerialIo;
            boot.waiting.clear();
            io->reply(2, {ACK, 6, 0x31, 0x00, 0x02, 0x11, 0x21, 0x31, c.offered, ACK});
            ASSERT_EQ(boot.get(nullptr, nullptr), BootOk);
            const size_t params = c.offered == 0x43 ? 3 : 5;
            io->reply(4, {ACK});
            io->reply(4 + params, {ACK});
            // Silent through the whole wait, or up to its last slice.
            const uint32_t total = c.longestMs + 2000;
            const unsigned slices = (total + 999) / 1000;
            io->silence(4 + params, answered ? slices - 1 : slices);
            const size_t before = io->waits.size() + 1; // the command's acknowledgement
            testing::internal::CaptureStdout();
            EXPECT_EQ(boot.eraseList(std::vector<FlashUnit>{{7, 0x08000000, c.size}}),
                      answered ? BootOk : BootProtocolError);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(waitedFrom(*io, before), int(total));
            ASSERT_FALSE(boot.waiting.empty());
            EXPECT_EQ(boot.waiting.front(), std::make_pair(uint32_t(0), c.longestMs));
            // As the parameters went out and after each silent slice but the last.
            EXPECT_EQ(boot.waiting.size(), slices);
        }
    }
}

// A stop between two units leaves the rest alone: BootStopped, and no byte
// of the next command goes out. A stop after the last unit stops nothing.
TEST_F(Stm32BootloadTest, EraseListStopsBetweenUnits)
{
    for (int stopAfter : {1, 2, 3}) {
        SCOPED_TRACE(stopAfter);
        delete boot.io;
        boot.io = io = new FakeSerialIo;
        boot.erased.clear();
        boot.stopAfterUnit = stopAfter;
        io->reply(2, {ACK, 6, 0x31, 0x00, 0x02, 0x11, 0x21, 0x31, 0x44, ACK});
        ASSERT_EQ(boot.get(nullptr, nullptr), BootOk);
        for (size_t unit = 0; unit < 3; ++unit) {
            io->reply(4 + 7 * unit, {ACK});
            io->reply(9 + 7 * unit, {ACK});
        }
        EXPECT_EQ(boot.eraseList(std::vector<uint16_t>{0, 1, 2}), stopAfter < 3 ? BootStopped : BootOk);
        EXPECT_EQ(io->written.size(), 2 + 7u * unsigned(stopAfter));
        EXPECT_EQ(boot.erased.size(), size_t(stopAfter));
    }
}

TEST_F(Stm32BootloadTest, EraseNotAcknowledged)
{
    io->reply(2, {ACK});
    io->reply(4, {NACK});
    // A pause long enough to tell from a busy machine's delays.
    boot.timings.globalErasePauseMs = 5000;
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(boot.erase(0xFF, nullptr), BootProtocolError);
    // A failed erase returns at once, without the pause.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");
}

TEST_F(Stm32BootloadTest, CommandRefusedSendsNoParameters)
{
    io->reply(2, {NACK});
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.erase(0xFF, nullptr), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");
    EXPECT_EQ(io->written, (Bytes{0x43, 0xBC}));
}

TEST_F(Stm32BootloadTest, ExtendedEraseWaitsAsLongAsARealEraseTakes)
{
    io->reply(2, {ACK});
    io->reply(5, {ACK});
    io->silence(5, 39);
    EXPECT_EQ(boot.extendedErase(), BootOk);
    EXPECT_THAT(io->writes, ElementsAre(Bytes{0x44, 0xBB}, Bytes{0xFF, 0xFF, 0x00}));
    EXPECT_EQ(io->waits.front(), 2000);
    EXPECT_EQ(waitedFrom(*io, 1), 40000);
    EXPECT_EQ(boot.timeoutMs, 2000u);
}

TEST_F(Stm32BootloadTest, ExtendedEraseFailureRestoresTheTimeout)
{
    io->reply(2, {ACK});
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.extendedErase(), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "readyForRead: 0\nexpected 0x79, received 0xff\n");
    EXPECT_EQ(boot.timeoutMs, 2000u);
}

// The erase command comes from GET's list; GET runs first when it has not.
TEST(Stm32BootloadEraseAll, ChoosesTheEraseCommandTheBootloaderOffers)
{
    struct Case {
        const char *name;
        Bytes codes;
        BootResult result;
        Bytes erase; // what follows GET
        int eraseWaits; // the command's acknowledgement, then the erase's
    };
    const Case cases[] = {
        {"eraseOnly", {0x00, 0x02, 0x31, 0x43}, BootOk, {0x43, 0xBC, 0xFF, 0x00}, 2000 + 40000},
        {"bothPrefersErase", {0x00, 0x43, 0x44}, BootOk, {0x43, 0xBC, 0xFF, 0x00}, 2000 + 40000},
        {"extendedOnly", {0x00, 0x02, 0x31, 0x44}, BootOk, {0x44, 0xBB, 0xFF, 0xFF, 0x00}, 2000 + 40000},
        {"neither", {0x00, 0x02, 0x31}, BootUnsupported, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stm32Bootload boot;
        auto *io = new FakeSerialIo;
        boot.io = io;
        Bytes get{ACK, uint8_t(c.codes.size()), 0x31};
        get.insert(get.end(), c.codes.begin(), c.codes.end());
        get.push_back(ACK);
        io->reply(2, get);
        io->reply(4, {ACK});
        io->reply(c.erase.size() + 2, {ACK});
        // The erase's acknowledgement comes in the last second of its wait.
        if (!c.erase.empty())
            io->silence(c.erase.size() + 2, 39);
        testing::internal::CaptureStdout();
        EXPECT_EQ(boot.eraseAll(), c.result);
        testing::internal::GetCapturedStdout();
        Bytes expected{0x00, 0xFF};
        expected.insert(expected.end(), c.erase.begin(), c.erase.end());
        EXPECT_EQ(io->written, expected);
        // GET's answer takes the ACK, N, the version, the codes and the last ACK.
        EXPECT_EQ(waitedFrom(*io, c.codes.size() + 4), c.eraseWaits);
        EXPECT_EQ(boot.offers(0x43), c.erase.size() == 4);
        EXPECT_EQ(boot.timeoutMs, 2000u);
    }
}

TEST_F(Stm32BootloadTest, EraseAllAfterGetSendsNoSecondGet)
{
    io->reply(2, {ACK, 0x02, 0x22, 0x00, 0x43, ACK});
    io->reply(4, {ACK});
    io->reply(6, {ACK});
    testing::internal::CaptureStdout();
    ASSERT_EQ(boot.get(nullptr, nullptr), BootOk);
    EXPECT_EQ(boot.eraseAll(), BootOk);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(io->written, (Bytes{0x00, 0xFF, 0x43, 0xBC, 0xFF, 0x00}));
}

TEST_F(Stm32BootloadTest, WriteOf600BytesGoesOutAsThreeBlocks)
{
    const uint32_t a = 0x08000000;
    const auto data = pattern(600);
    // Each block: 2 command bytes, 5 address bytes, length + data + checksum.
    size_t at = 0;
    for (size_t n : {256u, 256u, 88u}) {
        io->reply(at + 2, {ACK});
        io->reply(at + 7, {ACK});
        io->reply(at + 7 + n + 2, {ACK});
        at += 7 + n + 2;
    }
    EXPECT_EQ(boot.writeMemory(a, data.data(), 600), BootOk);

    Bytes expected;
    uint32_t offset = 0;
    for (size_t n : {256u, 256u, 88u}) {
        const uint32_t addr = a + offset;
        const uint8_t ab[4] = {uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
        expected.insert(expected.end(), {0x31, 0xCE});
        expected.insert(expected.end(), ab, ab + 4);
        expected.push_back(xorOf(ab, 4, 0));
        expected.push_back(uint8_t(n - 1));
        expected.insert(expected.end(), data.begin() + offset, data.begin() + offset + n);
        expected.push_back(xorOf(data.data() + offset, n, uint8_t(n - 1)));
        offset += uint32_t(n);
    }
    EXPECT_EQ(io->written, expected);
    // Length bytes FF, FF, 57 at their places.
    EXPECT_EQ(io->written[7], 0xFF);
    EXPECT_EQ(io->written[265 + 7], 0xFF);
    EXPECT_EQ(io->written[2 * 265 + 7], 0x57);
    // The second address: 08 00 01 00 and its XOR 09.
    EXPECT_EQ(Bytes(io->written.begin() + 267, io->written.begin() + 272), (Bytes{0x08, 0x00, 0x01, 0x00, 0x09}));
    ASSERT_EQ(boot.reports.size(), 3u);
    EXPECT_DOUBLE_EQ(boot.reports[0], 0.0);
    EXPECT_NEAR(boot.reports[1], 42.67, 0.005);
    EXPECT_NEAR(boot.reports[2], 85.33, 0.005);
}

// Only whole words go out: the last block is filled up with 0xFF to a
// multiple of 4, and an unaligned start begins at its word with 0xFF.
TEST_F(Stm32BootloadTest, WritesWholeWordsFilledWithFF)
{
    struct Case {
        const char *name;
        uint32_t address;
        size_t length;
        uint32_t firstAddress;
        size_t lead;                 // 0xFF bytes before the data
        std::vector<size_t> blocks;  // lengths of the blocks that go out
    };
    const Case cases[] = {
        {"oddLength", 0x08000000, 601, 0x08000000, 0, {256, 256, 92}},
        {"oneByte", 0x08000000, 1, 0x08000000, 0, {4}},
        {"lengthOneMoreThanBlocks", 0x08000000, 513, 0x08000000, 0, {256, 256, 4}},
        {"unalignedStart", 0x08000002, 3, 0x08000000, 2, {8}},
        {"unalignedAcrossBlocks", 0x08000003, 255, 0x08000000, 3, {256, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delete boot.io;
        boot.io = io = new FakeSerialIo;
        const auto data = pattern(c.length);
        Bytes padded(c.lead, 0xFF);
        padded.insert(padded.end(), data.begin(), data.end());
        size_t at = 0;
        for (size_t n : c.blocks) {
            io->reply(at + 2, {ACK});
            io->reply(at + 7, {ACK});
            io->reply(at + 7 + n + 2, {ACK});
            at += 7 + n + 2;
        }
        EXPECT_EQ(boot.writeMemory(c.address, data.data(), uint32_t(data.size())), BootOk);

        Bytes expected;
        uint32_t offset = 0;
        for (size_t n : c.blocks) {
            const uint32_t addr = c.firstAddress + offset;
            ASSERT_EQ(addr % 4, 0u);
            ASSERT_EQ(n % 4, 0u);
            const uint8_t ab[4] = {uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
            expected.insert(expected.end(), {0x31, 0xCE});
            expected.insert(expected.end(), ab, ab + 4);
            expected.push_back(xorOf(ab, 4, 0));
            expected.push_back(uint8_t(n - 1));
            Bytes block(n, 0xFF);
            for (size_t i = 0; i < n && offset + i < padded.size(); ++i)
                block[i] = padded[offset + i];
            expected.insert(expected.end(), block.begin(), block.end());
            expected.push_back(xorOf(block.data(), n, uint8_t(n - 1)));
            offset += uint32_t(n);
        }
        EXPECT_EQ(io->written, expected);
        EXPECT_EQ(boot.reports.size(), c.blocks.size());
        boot.reports.clear();
    }
}

TEST_F(Stm32BootloadTest, AddressAndDataChecksums)
{
    io->reply(2, {ACK});
    io->reply(7, {ACK});
    io->reply(13, {ACK});
    const uint8_t data[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(boot.writeMemory(0x08000000, data, 4), BootOk);
    // Each part of the command in one write, its checksum with it.
    EXPECT_THAT(io->writes, ElementsAre(Bytes{0x31, 0xCE}, Bytes{0x08, 0x00, 0x00, 0x00, 0x08},
                                        Bytes{0x03, 0x01, 0x02, 0x03, 0x04, 0x07}));
}

TEST_F(Stm32BootloadTest, NackAfterAddressEndsTheWrite)
{
    io->reply(2, {ACK});
    io->reply(7, {NACK});
    const auto data = pattern(300);
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.writeMemory(0x08000000, data.data(), 300), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");
    EXPECT_EQ(io->written.size(), 7u);
    EXPECT_TRUE(boot.reports.empty());
}

TEST_F(Stm32BootloadTest, NackOfSecondBlockKeepsTheFirstReport)
{
    io->reply(2, {ACK});
    io->reply(7, {ACK});
    io->reply(265, {ACK});
    io->reply(267, {ACK});
    io->reply(272, {ACK});
    io->reply(530, {NACK});
    const auto data = pattern(512);
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.writeMemory(0x08000000, data.data(), 512), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");
    EXPECT_THAT(boot.reports, ElementsAre(0.0));
}

TEST_F(Stm32BootloadTest, WriteOfNothing)
{
    const uint8_t data[] = {1};
    EXPECT_EQ(boot.writeMemory(0x08000000, data, 0), BootOk);
    EXPECT_EQ(boot.writeMemory(0x08000000, nullptr, 0), BootOk);
    EXPECT_TRUE(io->written.empty());
    EXPECT_TRUE(io->waits.empty());
    EXPECT_TRUE(boot.reports.empty());
}

TEST_F(Stm32BootloadTest, WriteWithoutDataSendsNothing)
{
    EXPECT_EQ(boot.writeMemory(0x08000000, nullptr, 16), BootProtocolError);
    EXPECT_TRUE(io->written.empty());
}

TEST_F(Stm32BootloadTest, ProgressHookStopsTheWrite)
{
    // Acknowledge everything a 600-byte write could need.
    size_t at = 0;
    for (size_t n : {256u, 256u, 88u}) {
        io->reply(at + 2, {ACK});
        io->reply(at + 7, {ACK});
        io->reply(at + 7 + n + 2, {ACK});
        at += 7 + n + 2;
    }
    boot.stopAfter = 1;
    const auto data = pattern(600);
    EXPECT_EQ(boot.writeMemory(0x08000000, data.data(), 600), BootStopped);
    EXPECT_NE(BootStopped, BootOk);
    EXPECT_EQ(io->written.size(), 265u); // exactly one block went out
    EXPECT_THAT(boot.reports, ElementsAre(0.0));
}

TEST_F(Stm32BootloadTest, StopRequestAfterTheLastBlockChangesNothing)
{
    io->reply(2, {ACK});
    io->reply(7, {ACK});
    io->reply(7 + 10 + 2, {ACK});
    boot.stopAfter = 1;
    const auto data = pattern(10);
    EXPECT_EQ(boot.writeMemory(0x08000000, data.data(), 10), BootOk);
}

TEST_F(Stm32BootloadTest, GetReadsVersionAndElevenCommandCodes)
{
    io->reply(2, {ACK, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92, ACK});
    uint8_t major = 0, minor = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.get(&major, &minor), BootOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get_version[0x31]\n");
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(io->written, (Bytes{0x00, 0xFF}));
    // The codes are remembered; the version is not one of them.
    EXPECT_TRUE(boot.offers(0x44));
    EXPECT_TRUE(boot.offers(0x92));
    EXPECT_FALSE(boot.offers(0x43));
    EXPECT_FALSE(boot.offers(0x31 + 1));
}

TEST_F(Stm32BootloadTest, GetWithTooFewCodesFails)
{
    // Ten codes announced as eleven: the final ACK is taken as a code and then missing.
    io->reply(2, {ACK, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, ACK});
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.get(nullptr, nullptr), BootProtocolError);
    testing::internal::GetCapturedStdout();
}

TEST_F(Stm32BootloadTest, GetIdReadsTheProductId)
{
    io->reply(2, {ACK, 0x01, 0x04, 0x13, ACK});
    uint16_t id = 0;
    EXPECT_EQ(boot.getId(&id), BootOk);
    EXPECT_EQ(id, 0x0413);
    EXPECT_EQ(io->written, (Bytes{0x02, 0xFD}));
}

TEST_F(Stm32BootloadTest, GetIdWithWrongLength)
{
    io->reply(2, {ACK, 0x02, 0x04, 0x13, 0x00, ACK});
    uint16_t id = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.getId(&id), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x01, received 0x02\n");
    EXPECT_EQ(id, 0);
}

TEST_F(Stm32BootloadTest, WriteUnprotectSynchronisesAgain)
{
    io->reply(2, {ACK, ACK});
    io->reply(3, {ACK});
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.writeUnprotect(), BootOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "res: 0x79\n");
    EXPECT_EQ(io->written, (Bytes{0x73, 0x8C, 0x7F}));
}

TEST_F(Stm32BootloadTest, GoSendsItsAddress)
{
    io->reply(2, {ACK});
    io->reply(7, {ACK});
    EXPECT_EQ(boot.go(0x08004000), BootOk);
    EXPECT_THAT(io->writes, ElementsAre(Bytes{0x21, 0xDE}, Bytes{0x08, 0x00, 0x40, 0x00, 0x48}));
}

TEST_F(Stm32BootloadTest, GoNotAcknowledged)
{
    io->reply(2, {ACK});
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.go(0x08000000), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "readyForRead: 0\nexpected 0x79, received 0xff\n");
}

TEST_F(Stm32BootloadTest, SecondOpenPortReleasesTheEarlierTransport)
{
    bool deleted = false;
    io->deleted = &deleted;
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot.openPort("/nonexistent/korvo-port"), BootOpenFailed);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(deleted);
    EXPECT_NE(boot.io, nullptr); // the new, unopened transport
}

TEST_F(Stm32BootloadTest, ReadMemoryTakesEveryByteAsData)
{
    // 0xFF is a data byte here, not a missing answer.
    io->reply(2, {ACK});
    io->reply(7, {ACK});
    io->reply(9, {ACK, 0xFF, 0x00, 0xFF, 0x7F});
    uint8_t out[4] = {};
    EXPECT_EQ(boot.readMemory(0x08000100, out, 4), BootOk);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xFF, 0x00, 0xFF, 0x7F}));
    EXPECT_THAT(io->writes, ElementsAre(Bytes{0x11, 0xEE}, Bytes{0x08, 0x00, 0x01, 0x00, 0x09}, Bytes{0x03, 0xFC}));
}

TEST_F(Stm32BootloadTest, ReadMemoryRefusedOrCutShort)
{
    io->reply(2, {ACK});
    io->reply(7, {NACK});
    uint8_t out[256];
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.readMemory(0x08000000, out, 256), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");

    delete boot.io;
    boot.io = io = new FakeSerialIo;
    io->reply(2, {ACK});
    io->reply(7, {ACK});
    io->reply(9, {ACK, 1, 2, 3});
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.readMemory(0x08000000, out, 4), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "readyForRead: 0\nread 0x08000000: 3 of 4 bytes\n");

    // The length refused, or no answer to it at all.
    for (const Bytes &answer : {Bytes{NACK}, Bytes{}}) {
        delete boot.io;
        boot.io = io = new FakeSerialIo;
        io->reply(2, {ACK});
        io->reply(7, {ACK});
        io->reply(9, answer);
        testing::internal::CaptureStdout();
        EXPECT_EQ(boot.readMemory(0x08000000, out, 4), BootProtocolError);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), answer.empty()
                      ? "readyForRead: 0\nexpected 0x79, received 0xff\n"
                      : "expected 0x79, received 0x1f\n");
    }

    // Lengths a READ MEMORY cannot carry send nothing.
    delete boot.io;
    boot.io = io = new FakeSerialIo;
    EXPECT_EQ(boot.readMemory(0x08000000, out, 0), BootProtocolError);
    EXPECT_EQ(boot.readMemory(0x08000000, out, 257), BootProtocolError);
    EXPECT_TRUE(io->written.empty());
}

// A scripted bootloader that answers READ MEMORY from an image of memory.
class ReadBackTest : public testing::Test {
protected:
    // Scripts the answers to the first blocks reads of memory, 256 bytes each.
    void answerReads(const Bytes &memory, size_t blocks)
    {
        size_t at = 0;
        for (size_t b = 0; b < blocks; ++b) {
            const size_t n = std::min<size_t>(256, memory.size() - b * 256);
            io->reply(at + 2, {ACK});
            io->reply(at + 7, {ACK});
            Bytes answer{ACK};
            answer.insert(answer.end(), memory.begin() + long(b * 256), memory.begin() + long(b * 256 + n));
            io->reply(at + 9, answer);
            at += 9;
        }
    }

    void SetUp() override { boot.io = io = new FakeSerialIo; }

    RecordingLoader boot;
    FakeSerialIo *io = nullptr;
};

TEST_F(ReadBackTest, VerifyReadsBackInBlocksOf256)
{
    const auto data = pattern(600);
    answerReads(data, 3);
    uint32_t where = 0xDEAD;
    EXPECT_EQ(boot.verifyMemory(0x08000000, data.data(), 600, &where), BootOk);
    EXPECT_EQ(where, 0xDEADu);
    // Three reads: at 0, 256 and 512, of 256, 256 and 88 bytes.
    ASSERT_EQ(io->written.size(), 27u);
    EXPECT_EQ(Bytes(io->written.begin() + 9, io->written.begin() + 18),
              (Bytes{0x11, 0xEE, 0x08, 0x00, 0x01, 0x00, 0x09, 0xFF, 0x00}));
    EXPECT_EQ(Bytes(io->written.begin() + 25, io->written.end()), (Bytes{0x57, 0xA8}));
    ASSERT_EQ(boot.reports.size(), 3u);
    EXPECT_NEAR(boot.reports[2], 85.33, 0.005);
}

TEST_F(ReadBackTest, VerifyNamesTheFirstDifference)
{
    const auto data = pattern(600);
    Bytes flash = data;
    flash[300] ^= 0x10;
    flash[400] ^= 0x01;
    answerReads(flash, 2);
    uint32_t where = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.verifyMemory(0x08000000, data.data(), 600, &where), BootVerifyFailed);
    char line[64];
    std::snprintf(line, sizeof line, "verify: 0x0800012c holds 0x%02x instead of 0x%02x\n", flash[300], data[300]);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
    EXPECT_EQ(where, 0x0800012Cu);
    EXPECT_EQ(io->written.size(), 18u); // no third read
}

TEST_F(ReadBackTest, VerifyWithARefusedRead)
{
    const auto data = pattern(600);
    answerReads(data, 1);
    io->reply(11, {ACK});
    io->reply(16, {NACK});
    uint32_t where = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.verifyMemory(0x08000000, data.data(), 600, &where), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");
    EXPECT_EQ(where, 0x08000100u);
}
