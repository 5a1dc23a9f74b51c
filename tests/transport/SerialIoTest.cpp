// SerialIo's inherited behaviour (print, putByte, flushInput) seen through
// SIoWin on a pseudo-terminal, and hexDump; flushInput's bounds on a line
// that never falls quiet, and its stop check.
#include "NoisyLine.h"
#include "PtyTestSupport.h"
#include "SIoWin.h"
#include "SerialIo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Each test starts with io open on the slave side of a fresh pseudo-terminal: pty.receive() shows
// what io sent, and pty.send() plays the device. SetUp uses ASSERT, so a test body does not run on
// a port that failed to open.
class SerialIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(io.open(pty.slavePath().c_str(), 3, 8, 2, 1));
    }
    // Declared before io, so io is destroyed first, while the pseudo-terminal still exists.
    PtyPair pty;
    SIoWin io;
};

TEST_F(SerialIoTest, PrintSendsTheTextAndCopiesItToStandardError)
{
    CapturedFd err(2);
    EXPECT_EQ(io.print("\r\n"), 2);
    EXPECT_EQ(err.finish(), "\r\n");
    EXPECT_EQ(pty.receive(), "\x0d\x0a");
}

TEST_F(SerialIoTest, PrintFormats)
{
    CapturedFd err(2);
    // The result counts the formatted text, not the format string: "erase 7 now" is 11 characters,
    // and CR and LF make 13.
    EXPECT_EQ(io.print("erase %d %s\r\n", 7, "now"), 13);
    EXPECT_EQ(err.finish(), "erase 7 now\r\n");
    EXPECT_EQ(pty.receive(), "erase 7 now\r\n");
}

TEST_F(SerialIoTest, PrintOfNothingSendsNothing)
{
    CapturedFd err(2);
    EXPECT_EQ(io.print("%s", ""), 0);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(pty.receive(50), "");
}

TEST_F(SerialIoTest, PutByteSendsOneByteAndNothingToStandardError)
{
    CapturedFd err(2);
    EXPECT_EQ(io.putByte(0x7f), 1);
    EXPECT_EQ(io.putByte(0x00), 1);
    EXPECT_EQ(err.finish(), "");
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after 0x7f.
    EXPECT_EQ(pty.receive(), std::string("\x7f\x00", 2));
}

TEST_F(SerialIoTest, FlushInputDiscardsWhatIsWaiting)
{
    pty.send("stale bytes");
    // Without this wait the flush could find a silent line and return before the stale bytes got
    // there.
    ASSERT_EQ(io.waitReadable(5000), 1); // they have arrived
    EXPECT_TRUE(io.flushInput(10));
    EXPECT_EQ(io.waitReadable(20), 0);
    pty.send("new");
    char buf[8];
    EXPECT_EQ(io.read(buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "new");
}

TEST_F(SerialIoTest, FlushInputOnASilentLineReturnsAfterOneWait)
{
    auto start = Clock::now();
    EXPECT_TRUE(io.flushInput(30));
    EXPECT_GE(millisecondsSince(start), 25);
}

// A line that keeps sending: flushInput returns only once a gap of its time
// occurs, and everything sent before is gone. The gap asked for is long
// enough that a sender held up on a busy machine does not make one.
TEST_F(SerialIoTest, FlushInputWaitsForAGap)
{
    // Atomic because the device thread writes it while the test thread reads it.
    std::atomic<bool> sending{true};
    std::thread device([&] {
        auto start = Clock::now();
        while (millisecondsSince(start) < 400) {
            pty.send("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        sending = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(io.flushInput(1000));
    // Read before the join, since after it the flag is false in any case. A flush that stopped
    // after its first read would come back while this is still true.
    bool stillSending = sending;
    device.join();
    EXPECT_FALSE(stillSending);
    EXPECT_EQ(io.waitReadable(20), 0);
}

// A port that always claims input but never delivers any.
class PhantomInput : public SerialIo {
public:
    // Reading nothing while waitReadable keeps answering 1 would hold a loop that trusts
    // waitReadable alone forever. The single read counted below shows that flushInput gives up at
    // the first empty read.
    int read(void *, unsigned) override { ++reads; return 0; }
    int write(const void *, unsigned len) override { return static_cast<int>(len); }
    const char *name() override { return "phantom"; }
    int waitReadable(int) override { return 1; }
    int reads = 0;
};

TEST(SerialIoBase, FlushInputEndsWhenAWaitingByteCannotBeRead)
{
    PhantomInput io;
    EXPECT_TRUE(io.flushInput(10));
    EXPECT_EQ(io.reads, 1);
}

// A port whose bytes are all there at once, then silence; waits cost no time.
class QueuedInput : public SerialIo {
public:
    explicit QueuedInput(unsigned long count) : input(count, 'x') {}
    int read(void *buf, unsigned len) override
    {
        unsigned n = 0;
        for (; n < len && !input.empty(); ++n) {
            static_cast<char *>(buf)[n] = input.front();
            input.pop_front();
        }
        return static_cast<int>(n);
    }
    int write(const void *, unsigned len) override { return static_cast<int>(len); }
    const char *name() override { return "queued"; }
    int waitReadable(int ms) override
    {
        waits.push_back(ms);
        return input.empty() ? 0 : 1;
    }
    std::deque<char> input;
    std::vector<int> waits;
};

// Up to flushByteCap bytes of stray output are discarded and the line counts
// as quiet; one more, and the flush gives up: it discards the byte over the
// cap and leaves the rest, and says what it saw.
TEST(SerialIoBase, FlushInputGivesUpBeyondItsByteCap)
{
    const unsigned long cap = SerialIo::flushByteCap;
    const unsigned long counts[] = {0, 1, 100, cap - 1, cap, cap + 1, cap + 2, 3 * cap};
    for (unsigned long count : counts) {
        QueuedInput io(count);
        CapturedFd err(2);
        const bool quiet = io.flushInput(50);
        const std::string said = err.finish();
        const SerialIo::FlushReport report = io.lastFlush();
        const unsigned long discarded = count <= cap ? count : cap + 1;
        EXPECT_EQ(quiet, count <= cap) << count;
        EXPECT_EQ(report.end, count <= cap ? SerialIo::FlushReport::Quiet : SerialIo::FlushReport::NeverQuiet)
            << count;
        EXPECT_EQ(report.bytes, discarded) << count;
        EXPECT_EQ(report.quietMs, 50) << count;
        EXPECT_EQ(io.input.size(), count - discarded) << count;
        if (quiet) {
            // No stop check: the quiet is one whole wait.
            EXPECT_EQ(io.waits.back(), 50) << count;
            EXPECT_EQ(said, "") << count;
        } else {
            const std::string cause = SerialIo::noisyLineCause(report, "COM7");
            EXPECT_EQ(cause.rfind("the line never went quiet: COM7 sent " + std::to_string(cap + 1) + " bytes in ", 0),
                      0u)
                << cause;
            EXPECT_NE(cause.find(" s without a pause of 0.1 s"), std::string::npos) << cause;
            EXPECT_EQ(said, "flushInput: " + SerialIo::noisyLineCause(report, "queued") + "\n") << count;
        }
    }
}

TEST(SerialIoBase, NoisyLineCauseOnlyForAFlushThatGaveUp)
{
    SerialIo::FlushReport report;
    report.bytes = 12;
    report.ms = 3456;
    report.quietMs = 2000;
    for (SerialIo::FlushReport::End end : {SerialIo::FlushReport::Quiet, SerialIo::FlushReport::Stopped}) {
        report.end = end;
        EXPECT_EQ(SerialIo::noisyLineCause(report, "COM3"), "");
    }
    report.end = SerialIo::FlushReport::NeverQuiet;
    EXPECT_EQ(SerialIo::noisyLineCause(report, "COM3"),
              "the line never went quiet: COM3 sent 12 bytes in 3.5 s without a pause of 2.0 s");
}

// A line that never falls quiet, over a real terminal: a floating line's
// noise as fast as the terminal takes it ends the flush at the byte cap,
// a firmware's log line every 50 ms at the time bound (its quiet plus
// flushGraceMs). Either way it ends, false, saying what came.
TEST(SerialIoNoisyLine, FlushInputEndsWithTheCause)
{
    struct Case {
        const char *what;
        std::string chunk;
        int gapMs;
        int quietMs;
        bool byCap; // ended by the byte cap (else by the time bound)
    };
    const Case cases[] = {
        {"floating line", std::string(64, '\xF0'), 0, 2000, true},
        {"chatty firmware", "tick 0042\r\n", 50, 300, false},
    };
    for (const Case &c : cases) {
        NoisyLine line(c.chunk, c.gapMs);
        ASSERT_TRUE(line.ok());
        SIoWin io;
        ASSERT_TRUE(io.open(line.path().c_str(), 3, 8, 2, 1)) << c.what;
        const auto start = Clock::now();
        CapturedFd err(2);
        const bool quiet = io.flushInput(c.quietMs);
        const std::string said = err.finish();
        const long long took = millisecondsSince(start);
        const SerialIo::FlushReport report = io.lastFlush();
        EXPECT_FALSE(quiet) << c.what;
        EXPECT_EQ(report.end, SerialIo::FlushReport::NeverQuiet) << c.what;
        EXPECT_EQ(report.quietMs, c.quietMs) << c.what;
        if (c.byCap) {
            EXPECT_EQ(report.bytes, SerialIo::flushByteCap + 1) << c.what;
        } else {
            EXPECT_LT(report.bytes, SerialIo::flushByteCap) << c.what;
            EXPECT_GE(report.ms, c.quietMs + SerialIo::flushGraceMs) << c.what;
        }
        // The bound, with a wide margin for a loaded machine.
        EXPECT_LT(took, c.quietMs + SerialIo::flushGraceMs + 10000) << c.what;
        EXPECT_NE(said.find("flushInput: the line never went quiet: "), std::string::npos) << c.what << ": " << said;
    }
}

// A stop check ends the flush within about stopPollMs of its asking, on a
// silent line that waits for a long quiet and on one that never falls quiet.
TEST(SerialIoNoisyLine, AStopEndsTheFlush)
{
    struct Case {
        const char *what;
        std::string chunk;
        int gapMs;
    };
    const Case cases[] = {
        {"silent line", "", 100000},
        {"chatty firmware", "tick\r\n", 20},
    };
    for (const Case &c : cases) {
        NoisyLine line(c.chunk.empty() ? std::string("-") : c.chunk, c.gapMs);
        ASSERT_TRUE(line.ok());
        SIoWin io;
        ASSERT_TRUE(io.open(line.path().c_str(), 3, 8, 2, 1)) << c.what;
        // The silent line's one byte is gone before the stop comes.
        const auto start = Clock::now();
        int asked = 0;
        io.setStopCheck([&] {
            ++asked;
            return millisecondsSince(start) >= 300;
        });
        const bool quiet = io.flushInput(20000);
        const long long took = millisecondsSince(start);
        EXPECT_FALSE(quiet) << c.what;
        EXPECT_EQ(io.lastFlush().end, SerialIo::FlushReport::Stopped) << c.what;
        EXPECT_GE(took, 300) << c.what;
        EXPECT_LT(took, 10000) << c.what; // far below the quiet of 20 s
        // Asked between the waits, every stopPollMs at least.
        EXPECT_GE(asked, 300 / SerialIo::stopPollMs) << c.what;
        io.setStopCheck({});
        EXPECT_FALSE(io.stopRequested());
    }
}

// Returns what hexDump writes to standard output. The bytes travel as a std::string, so they may
// include zeros.
std::string dump(uint32_t address, const std::string &bytes, unsigned width)
{
    CapturedFd out(1);
    hexDump(address, reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<unsigned>(bytes.size()),
            width);
    return out.finish();
}

TEST(HexDumpTest, RowsWithAShortPaddedLastRow)
{
    std::string bytes;
    // Bytes 0x41 to 0x54, 'A' to 'T'. With a width of 16 the second row has 4 bytes, and 36 blanks
    // (12 missing bytes of 3 columns) keep its text column in line.
    for (int i = 0; i < 20; ++i)
        bytes.push_back(static_cast<char>(0x41 + i));
    EXPECT_EQ(dump(0, bytes, 16),
              "0x00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 : ABCDEFGHIJKLMNOP\n"
              "0x00000010: 51 52 53 54                                     : QRST\n");
}

TEST(HexDumpTest, PrintableRangeIs20To7E)
{
    // 0x1f and 0x7f lie just outside the range and become dots; 0x20 and 0x7e, its two ends,
    // appear as themselves.
    EXPECT_EQ(dump(5, std::string("\x1f\x20\x7e\x7f\x00\xff", 6), 16),
              "0x00000005: 1f 20 7e 7f 00 ff                               : . ~...\n");
}

TEST(HexDumpTest, AddressCountsOnFromTheStart)
{
    EXPECT_EQ(dump(0x08000000, "abcde", 2),
              "0x08000000: 61 62 : ab\n"
              "0x08000002: 63 64 : cd\n"
              "0x08000004: 65    : e\n");
}

TEST(HexDumpTest, NothingForNoBytes)
{
    EXPECT_EQ(dump(0, "", 16), "");
}

} // namespace
