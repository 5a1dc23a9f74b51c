// Byte sequences of the bootloader client against a scripted transport,
// and its split of a write into blocks against a peer that takes them as a
// part does and a model of what a line cut in each block lets a later run do.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeSerialIo.h"
#include "Stm32Bootload.h"
#include "WriteCutModel.h"
#include "WritePeer.h"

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

    // A peer that answers WRITE MEMORY as a part does, in place of the
    // scripted transport.
    WritePeer *usePeer()
    {
        delete boot.io;
        auto *peer = new WritePeer;
        boot.io = peer;
        io = nullptr;
        return peer;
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

// The filler as a bootloader gets it: 320 bytes 0xFF, but 0xDD at 11, 41,
// 71 and every 30th after, so that no 258 in a row make a WRITE MEMORY's
// length, data and checksum, and any 30 in a row XOR to 0x22, as the
// generator's three register reads do.
Bytes expectedFiller()
{
    Bytes filler(320, 0xFF);
    for (size_t i = 11; i < filler.size(); i += 30)
        filler[i] = 0xDD;
    return filler;
}

uint8_t xorOf(const uint8_t *p, size_t n, uint8_t initial)
{
    for (size_t i = 0; i < n; ++i)
        initial ^= p[i];
    return initial;
}

std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// The blocks the peer took hold exactly words from start on: whole words,
// 4 to 256 bytes a block, each block at the address that follows the one
// before; and nothing but these blocks went out.
testing::AssertionResult blocksHold(const WritePeer &peer, uint32_t start, const Bytes &words)
{
    if (!peer.errors.empty())
        return testing::AssertionFailure() << "the peer saw " << peer.errors.front();
    Bytes held;
    uint32_t next = start;
    size_t wire = 0;
    for (size_t k = 0; k < peer.blocks.size(); ++k) {
        const WritePeer::Block &b = peer.blocks[k];
        if (b.address != next)
            return testing::AssertionFailure() << "block " << k << " at " << hex(b.address) << ", not " << hex(next);
        if (b.data.size() < 4 || b.data.size() > 256 || b.data.size() % 4 != 0)
            return testing::AssertionFailure() << "block " << k << " of " << b.data.size() << " bytes";
        held.insert(held.end(), b.data.begin(), b.data.end());
        next += uint32_t(b.data.size());
        // The command and its complement, the address and its XOR, N, the data, the checksum.
        wire += 2 + 5 + 1 + b.data.size() + 1;
    }
    if (held != words)
        return testing::AssertionFailure() << "the blocks hold " << held.size() << " bytes, not the "
                                           << words.size() << " expected";
    if (peer.written.size() != wire)
        return testing::AssertionFailure() << peer.written.size() << " bytes went out for blocks of " << wire;
    return testing::AssertionSuccess();
}

// One report after each acknowledged block, the share of the total bytes
// sent before that block: 0 first, rising, below 100.
testing::AssertionResult reportsPerBlock(const std::vector<double> &reports,
                                         const std::vector<WritePeer::Block> &blocks, uint32_t start, size_t total)
{
    if (reports.size() != blocks.size())
        return testing::AssertionFailure() << reports.size() << " reports for " << blocks.size() << " blocks";
    for (size_t k = 0; k < reports.size(); ++k) {
        const double share = 100.0 * double(blocks[k].address - start) / double(total);
        if (std::abs(reports[k] - share) > 1e-9)
            return testing::AssertionFailure() << "report " << k << " is " << reports[k] << ", not " << share;
        if (k > 0 && !(reports[k] > reports[k - 1]))
            return testing::AssertionFailure() << "report " << k << " does not rise";
        if (reports[k] >= 100.0)
            return testing::AssertionFailure() << "report " << k << " is " << reports[k];
    }
    if (!reports.empty() && reports[0] != 0.0)
        return testing::AssertionFailure() << "the first report is " << reports[0];
    return testing::AssertionSuccess();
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
              "readyForRead: 0\nres: 0xff\nsync: no answer to 320 filler bytes\nreadyForRead: 0\nres: 0xff\n");
    Bytes expected{0x7F};
    const Bytes filler = expectedFiller();
    expected.insert(expected.end(), filler.begin(), filler.end());
    expected.push_back(0x7F);
    EXPECT_EQ(io->written, expected);
    EXPECT_EQ(std::count(io->written.begin() + 1, io->written.end() - 1, 0xDD), 11);
    EXPECT_EQ(io->written[1 + 11], 0xDD);
    EXPECT_EQ(io->written[1 + 311], 0xDD);
    // The flush waits 2000 ms for quiet, each 0x7F timeoutMs, each group 50 ms.
    std::vector<int> waits{2000, 2000};
    waits.insert(waits.end(), 20, 50);
    waits.push_back(2000);
    EXPECT_EQ(io->waits, waits);
}

// A bootloader synchronised by an earlier run takes the 0x7F as a command;
// the first filler byte is not its complement (NACK), and every pair after
// it is refused too (0xDD is no command, nor 0xFF's complement). The last filler byte waits for a complement, which the
// next 0x7F is not: NACK, synchronised.
TEST_F(Stm32BootloadTest, SyncWithABootloaderAlreadySynchronised)
{
    io->reply(17, Bytes(8, NACK));
    io->reply(18, {NACK});
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.sync(), BootOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "readyForRead: 0\nres: 0xff\nsync: the bootloader answered after 16 filler bytes, which ended the "
              "command it was waiting in\nres: 0x1f\n");
    Bytes expected{0x7F};
    const Bytes filler = expectedFiller();
    expected.insert(expected.end(), filler.begin(), filler.begin() + 16);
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
              "readyForRead: 0\nres: 0xff\nsync: the bootloader answered after 32 filler bytes, which ended the "
              "command it was waiting in\nreadyForRead: 0\nres: 0xff\nres: 0x1f\n");
    Bytes expected{0x7F};
    const Bytes filler = expectedFiller();
    expected.insert(expected.end(), filler.begin(), filler.begin() + 32);
    expected.insert(expected.end(), {0x7F, 0x7F});
    EXPECT_EQ(io->written, expected);
    // The bootloader is known to listen: the last two 0x7F wait 500 ms each.
    EXPECT_EQ(std::vector<int>(io->waits.end() - 2, io->waits.end()), (std::vector<int>{500, 500}));
}

// A line that never falls quiet before the synchronisation (a floating line,
// a firmware that keeps printing): no 0x7F is sent into it; sync says so,
// and the transport says what came. A stop request during that wait ends
// it as stopped.
TEST_F(Stm32BootloadTest, SyncOnALineThatNeverGoesQuietSendsNothing)
{
    struct Case {
        const char *what;
        bool stop;
        BootResult result;
        SerialIo::FlushReport::End end;
    };
    const Case cases[] = {
        {"noise", false, BootNoQuiet, SerialIo::FlushReport::NeverQuiet},
        {"noise, stopped", true, BootStopped, SerialIo::FlushReport::Stopped},
    };
    for (const Case &c : cases) {
        auto *fresh = new FakeSerialIo;
        delete boot.io;
        boot.io = io = fresh;
        io->reply(0, Bytes(3 * SerialIo::flushByteCap, 0xF0));
        int asked = 0;
        if (c.stop)
            io->setStopCheck([&asked] { return ++asked > 10; });
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot.sync(), c.result) << c.what;
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(io->written.empty()) << c.what;
        EXPECT_EQ(io->lastFlush().end, c.end) << c.what;
        if (c.stop) {
            EXPECT_LE(io->lastFlush().bytes, 10u) << c.what;
            EXPECT_EQ(err, "") << c.what;
        } else {
            EXPECT_EQ(io->lastFlush().bytes, SerialIo::flushByteCap + 1) << c.what;
            EXPECT_THAT(err, HasSubstr("the line never went quiet: fake sent 4097 bytes")) << c.what;
        }
    }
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

// 600 bytes go out in blocks that together hold them, each as long as it
// can be with no cut in it that a later run completes, as the model finds
// it (not the client's own check). These bytes do not allow a first block
// of 256.
TEST_F(Stm32BootloadTest, WriteOf600BytesGoesOutInTheLongestSafeBlocks)
{
    WritePeer *peer = usePeer();
    const uint32_t a = 0x08000000;
    // Data for which a first block of 256 bytes would not be safe.
    Bytes data;
    for (unsigned seed = 0; seed < 256 && data.empty(); ++seed) {
        Bytes d(600);
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<uint8_t>(i * 7 + seed);
        if (cutmodel::anyCutCompletes(a, d.data(), 256, boot.leadIns))
            data = d;
    }
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(boot.writeMemory(a, data.data(), 600), BootOk);
    EXPECT_TRUE(blocksHold(*peer, a, data));
    ASSERT_GE(peer->blocks.size(), 3u);
    size_t offset = 0;
    for (const WritePeer::Block &b : peer->blocks) {
        SCOPED_TRACE(hex(b.address));
        const uint32_t n = uint32_t(b.data.size());
        EXPECT_FALSE(cutmodel::anyCutCompletes(b.address, b.data.data(), n, boot.leadIns));
        for (uint32_t longer = n + 4; longer <= 256 && offset + longer <= data.size(); longer += 4)
            EXPECT_TRUE(cutmodel::anyCutCompletes(b.address, data.data() + offset, longer, boot.leadIns))
                << "a block of " << longer << " bytes would have done";
        offset += n;
    }
    // The second block on the line: its command, its address (the first
    // block's length on) with the XOR, and its length byte.
    ASSERT_FALSE(peer->blocks.empty());
    const uint32_t first = uint32_t(peer->blocks[0].data.size());
    const uint32_t second = a + first;
    const uint8_t ab[4] = {uint8_t(second >> 24), uint8_t(second >> 16), uint8_t(second >> 8), uint8_t(second)};
    const Bytes head{0x31, 0xCE, ab[0], ab[1], ab[2], ab[3], xorOf(ab, 4, 0), uint8_t(peer->blocks[1].data.size() - 1)};
    ASSERT_GE(peer->written.size(), 9 + first + head.size());
    EXPECT_EQ(Bytes(peer->written.begin() + 9 + first, peer->written.begin() + 9 + first + long(head.size())), head);
    EXPECT_TRUE(reportsPerBlock(boot.reports, peer->blocks, a, 600));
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
        size_t lead; // 0xFF bytes before the data
        size_t sent; // bytes that go out, the 0xFF after the data included
    };
    const Case cases[] = {
        {"oddLength", 0x08000000, 601, 0x08000000, 0, 604},
        {"oneByte", 0x08000000, 1, 0x08000000, 0, 4},
        {"lengthOneMoreThanBlocks", 0x08000000, 513, 0x08000000, 0, 516},
        {"unalignedStart", 0x08000002, 3, 0x08000000, 2, 8},
        {"unalignedAcrossBlocks", 0x08000003, 255, 0x08000000, 3, 260},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WritePeer *peer = usePeer();
        const auto data = pattern(c.length);
        Bytes words(c.lead, 0xFF);
        words.insert(words.end(), data.begin(), data.end());
        words.resize(c.sent, 0xFF);
        EXPECT_EQ(boot.writeMemory(c.address, data.data(), uint32_t(data.size())), BootOk);
        EXPECT_TRUE(blocksHold(*peer, c.firstAddress, words));
        for (const WritePeer::Block &b : peer->blocks)
            EXPECT_FALSE(cutmodel::anyCutCompletes(b.address, b.data.data(), uint32_t(b.data.size()), boot.leadIns))
                << hex(b.address);
        EXPECT_TRUE(reportsPerBlock(boot.reports, peer->blocks, c.firstAddress, c.sent));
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
    uint32_t where = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.writeMemory(0x08000000, data.data(), 300, &where), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");
    EXPECT_EQ(io->written.size(), 7u);
    EXPECT_TRUE(boot.reports.empty());
    EXPECT_EQ(where, 0x08000000u);
}

TEST_F(Stm32BootloadTest, NackOfSecondBlockKeepsTheFirstReport)
{
    WritePeer *peer = usePeer();
    peer->nackBlock = 2;
    const auto data = pattern(512);
    uint32_t where = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.writeMemory(0x08000000, data.data(), 512, &where), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");
    EXPECT_THAT(boot.reports, ElementsAre(0.0));
    // Nothing after the refused block, whose address the failure names.
    ASSERT_EQ(peer->blocks.size(), 2u);
    EXPECT_EQ(peer->blocks[1].address, 0x08000000 + peer->blocks[0].data.size());
    EXPECT_EQ(where, peer->blocks[1].address);
    EXPECT_EQ(peer->written.size(), 9 + peer->blocks[0].data.size() + 9 + peer->blocks[1].data.size());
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
    // The peer acknowledges everything a 600-byte write could need.
    WritePeer *peer = usePeer();
    boot.stopAfter = 1;
    const auto data = pattern(600);
    EXPECT_EQ(boot.writeMemory(0x08000000, data.data(), 600), BootStopped);
    EXPECT_NE(BootStopped, BootOk);
    // Exactly one block went out.
    ASSERT_EQ(peer->blocks.size(), 1u);
    EXPECT_EQ(peer->written.size(), 9 + peer->blocks[0].data.size());
    EXPECT_TRUE(peer->errors.empty());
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

namespace {

// Random bytes; or mostly 0xFF with a few others, as the end of a program
// padded with erased flash; or a short pattern repeated, as a table.
Bytes randomBytes(std::mt19937 &rng, size_t n)
{
    Bytes data(n);
    const unsigned kind = rng() % 3;
    const Bytes unit = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    for (size_t i = 0; i < n; ++i) {
        if (kind == 0)
            data[i] = uint8_t(rng());
        else if (kind == 1)
            data[i] = rng() % 8 == 0 ? uint8_t(rng()) : 0xFF;
        else
            data[i] = unit[i % unit.size()];
    }
    return data;
}

// None to two lead-ins of random bytes, up to 40 each.
std::vector<Bytes> randomLeadIns(std::mt19937 &rng)
{
    std::vector<Bytes> leads(rng() % 3);
    for (Bytes &lead : leads) {
        lead.resize(rng() % 41);
        for (uint8_t &b : lead)
            b = uint8_t(rng());
    }
    return leads;
}

std::string describe(uint32_t address, const Bytes &data, const std::vector<Bytes> &leadIns)
{
    std::ostringstream out;
    out << data.size() << " bytes at " << hex(address) << ", " << leadIns.size() << " lead-ins:";
    for (const Bytes &lead : leadIns)
        out << ' ' << lead.size();
    out << "; data";
    char b[4];
    for (uint8_t v : data) {
        std::snprintf(b, sizeof b, " %02x", v);
        out << b;
    }
    return out.str();
}

} // namespace

// cutCanComplete against the model: blocks of random bytes at random
// addresses, with no, one or two random lead-ins; then lead-ins made to
// finish the address of a block that no cut completes without them, cut
// after each of its first five bytes or after all of them, with a good
// block of data behind (which completes the cut), and the same with that
// data's checksum or the address's last byte wrong.
TEST(Stm32BootloadCutCheck, AgreesWithTheModel)
{
    std::mt19937 rng(20270104);
    unsigned cases = 0, completing = 0;
    auto check = [&](const std::vector<Bytes> &leadIns, uint32_t address, const Bytes &data) {
        Stm32Bootload boot;
        boot.leadIns = leadIns;
        const bool model = cutmodel::anyCutCompletes(address, data.data(), uint32_t(data.size()), leadIns);
        EXPECT_EQ(boot.cutCanComplete(address, data.data(), uint32_t(data.size())), model)
            << describe(address, data, leadIns);
        ++cases;
        completing += model;
        return model;
    };
    for (int i = 0; i < 400; ++i) {
        const std::vector<Bytes> leadIns = randomLeadIns(rng);
        const uint32_t address = i % 4 == 0 ? uint32_t(rng()) & ~3u : 0x08000000u + 4 * (rng() % 0x8000u);
        check(leadIns, address, randomBytes(rng, 4 * (1 + rng() % 64)));
    }
    for (int i = 0; i < 12; ++i) {
        const uint32_t address = 0x08000000u + 4 * (rng() % 0x8000u);
        Bytes data;
        do
            data = randomBytes(rng, 4 * (1 + rng() % 64));
        while (cutmodel::anyCutCompletes(address, data.data(), uint32_t(data.size()), {}));
        ASSERT_FALSE(check({}, address, data));
        const Bytes params = cutmodel::writeParameters(address, data.data(), uint32_t(data.size()));
        for (size_t got = 0; got <= 5; ++got) {
            SCOPED_TRACE(got);
            const Bytes block = {0x03, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            // The address's missing bytes, the block, its checksum.
            auto leadIn = [&](bool badAddress, bool badSum) {
                Bytes lead;
                for (size_t i = got; i < 5; ++i)
                    lead.push_back(uint8_t(params[i] ^ (badAddress && i == 4 ? 0x01 : 0x00)));
                lead.insert(lead.end(), block.begin(), block.end());
                lead.push_back(uint8_t(xorOf(block.data(), block.size(), 0) ^ (badSum ? 0x01 : 0x00)));
                return lead;
            };
            EXPECT_TRUE(check({leadIn(false, false)}, address, data)) << "the lead-in finishes the cut";
            check({leadIn(false, true)}, address, data);
            if (got < 5)
                check({leadIn(true, false)}, address, data);
        }
    }
    // Both answers are common enough for the agreement to mean something.
    EXPECT_GE(completing, cases / 5);
    EXPECT_GE(cases - completing, cases / 5);
}

// Every block writeMemory sends is one that no cut lets a later run
// complete, by the model, whatever the data, address and lead-ins; the
// blocks are whole words, at most 256 bytes, each at the address after
// the one before, and hold the data with 0xFF around it. 0xFF beyond the
// data's words, when there is any, is at most three words on either side
// and in the same KiB as the data's first and last word.
TEST(Stm32BootloadCutCheck, WriteMemorySendsNoBlockACutCanComplete)
{
    std::mt19937 rng(4121);
    unsigned shortened = 0, padded = 0;
    auto write = [&](const std::vector<Bytes> &leadIns, uint32_t address, const Bytes &data) {
        Stm32Bootload boot;
        auto *peer = new WritePeer;
        boot.io = peer;
        boot.leadIns = leadIns;
        const std::string what = describe(address, data, leadIns);
        uint32_t where = 0;
        ASSERT_EQ(boot.writeMemory(address, data.data(), uint32_t(data.size()), &where), BootOk) << what;
        ASSERT_TRUE(peer->errors.empty()) << peer->errors.front() << "; " << what;
        ASSERT_FALSE(peer->blocks.empty()) << what;
        for (const WritePeer::Block &b : peer->blocks) {
            ASSERT_FALSE(cutmodel::anyCutCompletes(b.address, b.data.data(), uint32_t(b.data.size()), leadIns))
                << "block at " << hex(b.address) << " of " << b.data.size() << " bytes; " << what;
        }
        const uint32_t first = peer->blocks.front().address;
        const uint32_t wordsFrom = address & ~3u;
        const uint32_t wordsTo = uint32_t((uint64_t(address) + data.size() + 3) & ~uint64_t(3));
        const uint32_t end = peer->blocks.back().address + uint32_t(peer->blocks.back().data.size());
        ASSERT_LE(first, wordsFrom) << what;
        ASSERT_GE(end, wordsTo) << what;
        EXPECT_LE(wordsFrom - first, 12u) << what;
        EXPECT_LE(end - wordsTo, 12u) << what;
        EXPECT_EQ(first / 1024, wordsFrom / 1024) << what;
        EXPECT_EQ((end - 1) / 1024, (wordsTo - 1) / 1024) << what;
        Bytes expected(end - first, 0xFF);
        std::copy(data.begin(), data.end(), expected.begin() + (address - first));
        EXPECT_TRUE(blocksHold(*peer, first, expected)) << what;
        padded += first != wordsFrom || end != wordsTo;
        for (size_t k = 0; k + 1 < peer->blocks.size(); ++k)
            shortened += peer->blocks[k].data.size() < 256;
    };
    for (int i = 0; i < 300; ++i) {
        const size_t length = i % 3 == 0 ? 1 + rng() % 16 : 1 + rng() % 1500;
        write(randomLeadIns(rng), 0x08000000u + rng() % (120 * 1024), randomBytes(rng, length));
    }
    // One word that is no safe block alone, at the start of a KiB, at its
    // end, or inside it: the client must pad it.
    for (uint32_t within : {0u, 1020u, 512u, 4u, 1016u}) {
        for (int i = 0; i < 4; ++i) {
            const uint32_t address = 0x08000000u + 1024 * (rng() % 100) + within;
            Bytes word;
            do
                word = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            while (!cutmodel::anyCutCompletes(address, word.data(), 4, {}));
            write({}, address, word);
        }
    }
    // The cases reached the splits this is about.
    EXPECT_GT(shortened, 0u);
    EXPECT_GE(padded, 20u);
}
