// SerialIo's inherited behaviour (print, putByte, flushInput) seen through
// SIoWin on a pseudo-terminal, and hexDump.
#include "PtyTestSupport.h"
#include "SIoWin.h"
#include "SerialIo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
