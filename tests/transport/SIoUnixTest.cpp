// SIoUnix over real descriptors: pipes, socket pairs and pseudo-terminals.
// Reading, writing and waiting, opening by name, adopting a descriptor, and
// the line reader that SIoSet drives.
#include "PtyTestSupport.h"
#include "SIoUnix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 249.9 ms reads as 249; the lower bounds in the tests sit under
// the time asked for.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Counts the entries of Linux's /proc/self/fd. The directory being listed is itself an open
// descriptor and is counted too, so a result only means something next to another result of this
// function.
size_t openDescriptors()
{
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Both ends of a pipe or a socket pair, closed at the end unless taken.
struct DescriptorPair {
    // -1 means nothing is held. If the system call fails both ends stay -1, and adopt(-1) is
    // refused, so the ASSERT_TRUE around adopt() stops the test.
    int ours = -1, theirs = -1;
    static DescriptorPair pipe()
    {
        int fds[2];
        DescriptorPair p;
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            // A pipe runs one way: our end only reads and theirs only writes. Tests that write
            // through the transport need sockets() instead.
            p.ours = fds[0];
            p.theirs = fds[1];
        }
        return p;
    }
    static DescriptorPair sockets()
    {
        int fds[2];
        DescriptorPair p;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            p.ours = fds[0];
            p.theirs = fds[1];
        }
        return p;
    }
    // Hands our end over (to adopt); it is no longer closed here.
    int take()
    {
        // Once ours is -1 the destructor skips it, so the descriptor is not closed twice. Anything
        // done through pair.ours, such as setting O_NONBLOCK, must come before this call.
        int fd = ours;
        ours = -1;
        return fd;
    }
    // The bytes must go out in a single write; a short write counts as a failure. ASSERT_EQ leaves
    // only this function, so the calling test carries on after a failure here.
    void send(const std::string &bytes) const { ASSERT_EQ(::write(theirs, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void closeTheirs()
    {
        if (theirs >= 0)
            ::close(theirs);
        // Makes a second call harmless: the destructor calls this again, and by then the old
        // number may belong to another descriptor.
        theirs = -1;
    }
    ~DescriptorPair()
    {
        if (ours >= 0)
            ::close(ours);
        closeTheirs();
    }
};

// Records the lines the line reader hands on.
class LineRecorder : public SIoUnix {
public:
    int handleLine(int argc, char **argv) override
    {
        // The tokens are copied into strings, so the record does not depend on how long the caller
        // keeps argv alive.
        std::vector<std::string> tokens;
        for (int i = 0; i < argc; ++i)
            tokens.emplace_back(argv[i]);
        // argv must hold argc + 1 entries, with a null pointer after the last token, as main()
        // receives it.
        EXPECT_EQ(argv[argc], nullptr);
        lines.push_back(tokens);
        return 0;
    }
    std::vector<std::vector<std::string>> lines;
};

// Calls handleInput until the descriptor has nothing more to read now;
// returns each call's result.
std::vector<int> drain(SIoUnix &io)
{
    std::vector<int> results;
    // The cap on the number of results ends the loop if handleInput keeps returning without using
    // up the input.
    while (io.descriptor() >= 0 && results.size() < 100000) {
        // A time-out of 0 means poll never waits, so the bytes must have arrived before drain() is
        // called. poll also reports a hang-up that was not asked for, so a pipe whose writer has
        // closed still gets its handleInput call, and the -1 from that ends the loop.
        pollfd p{io.descriptor(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1)
            break;
        const int r = io.handleInput(nullptr);
        results.push_back(r);
        if (r == -1)
            break;
    }
    return results;
}

} // namespace

// ------------------------------------------------------------ read and write

TEST(SIoUnixRead, ReturnsWhatCameBeforeTheInputEnded)
{
    auto pipe = DescriptorPair::pipe();
    SIoUnix io;
    ASSERT_TRUE(io.adopt(pipe.take()));
    pipe.send("abc");
    pipe.closeTheirs();
    char buf[5] = {};
    // Five bytes are asked for and three were sent. The pipe keeps them after the writer closes,
    // and the end of input then cuts the read short at 3.
    EXPECT_EQ(io.read(buf, 5), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(io.read(buf, 0), 0);
}

TEST(SIoUnixRead, CollectsPiecesThatArriveLateOnANonBlockingSocket)
{
    auto pair = DescriptorPair::sockets();
    ASSERT_EQ(::fcntl(pair.ours, F_SETFL, O_NONBLOCK), 0);
    SIoUnix io;
    ASSERT_TRUE(io.adopt(pair.take()));
    pair.send("ab");
    std::thread late([&] {
        // The pause has to stay shorter than SIoUnix::readGapMs, or the read would return the
        // first 2 bytes instead of waiting for the other 3.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pair.send("cde");
    });
    char buf[5] = {};
    const int got = io.read(buf, 5);
    late.join();
    EXPECT_EQ(got, 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
}

TEST(SIoUnixRead, GivesUpOnANonBlockingSocketThatStaysSilent)
{
    auto pair = DescriptorPair::sockets();
    ASSERT_EQ(::fcntl(pair.ours, F_SETFL, O_NONBLOCK), 0);
    SIoUnix io;
    ASSERT_TRUE(io.adopt(pair.take()));
    pair.send("ab");
    char buf[5] = {};
    const auto start = Clock::now();
    // The two bytes that came are returned rather than an error, but only after the silent gap has
    // passed.
    EXPECT_EQ(io.read(buf, 5), 2);
    EXPECT_GE(msSince(start), SIoUnix::readGapMs - 50);
}

TEST(SIoUnixWrite, SendsEverythingThroughAFullNonBlockingSocket)
{
    auto pair = DescriptorPair::sockets();
    ASSERT_EQ(::fcntl(pair.ours, F_SETFL, O_NONBLOCK), 0);
    SIoUnix io;
    ASSERT_TRUE(io.adopt(pair.take()));
    // Far more than the socket buffers hold: the peer reads while we write.
    std::string data(4 << 20, '\0');
    // i * 7 alone repeats every 256 bytes, so a block lost or swapped on such a boundary would go
    // unseen. The second term shifts the pattern every 4099 bytes: bytes 0 and 8192 would both be
    // 0, but 8192 / 4099 adds 1 to the latter.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 4099);
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        while (received.size() < data.size()) {
            ssize_t n = ::read(pair.theirs, buf, sizeof buf);
            if (n <= 0)
                break;
            received.append(buf, size_t(n));
        }
    });
    EXPECT_EQ(io.write(data.data(), unsigned(data.size())), int(data.size()));
    // received belongs to the reader thread until this join; it may be compared only afterwards.
    reader.join();
    EXPECT_TRUE(received == data);
}

TEST(SIoUnixWrite, ToAClosedConnectionFailsWithoutEndingTheProcess)
{
    auto pair = DescriptorPair::sockets();
    SIoUnix io;
    ASSERT_TRUE(io.adopt(pair.take()));
    pair.closeTheirs();
    // SIGPIPE's default action would end the test program here.
    EXPECT_EQ(io.write("abc", 3), -1);
    EXPECT_EQ(io.putByte(0x55), -1);
}

// ------------------------------------------------------------------- waiting

TEST(SIoUnixWait, TimesOutOnASilentDescriptor)
{
    auto pipe = DescriptorPair::pipe();
    SIoUnix io;
    ASSERT_TRUE(io.adopt(pipe.take()));
    const auto start = Clock::now();
    EXPECT_EQ(io.waitReadable(250), 0);
    EXPECT_GE(msSince(start), 240);
}

TEST(SIoUnixWait, WithZeroWaitsUntilInputArrives)
{
    auto pipe = DescriptorPair::pipe();
    SIoUnix io;
    ASSERT_TRUE(io.adopt(pipe.take()));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pipe.send("x");
    });
    const auto start = Clock::now();
    // Here 0 means no time limit, unlike poll, where it means not waiting at all. The clock starts
    // after the thread does, so slightly less than its 300 ms may be measured.
    EXPECT_EQ(io.waitReadable(0), 1);
    EXPECT_GE(msSince(start), 250);
    late.join();
}

TEST(SIoUnixWait, WithoutADescriptorOnlyWaitsOutTheTime)
{
    SIoUnix io;
    const auto start = Clock::now();
    EXPECT_EQ(io.waitReadable(100), 0);
    EXPECT_GE(msSince(start), 90);
}

TEST(SIoUnixWait, ReportsAFailedSelect)
{
    // Capturing starts before the pipe is made, so no descriptor it opens can land on the number
    // freed below. If that number were in use again, the select would not fail.
    CapturedFd err(2);
    // A descriptor closed behind the transport's back.
    auto pipe = DescriptorPair::pipe();
    const int fd = pipe.take();
    ::close(fd);
    SIoUnix io;
    ASSERT_TRUE(io.adopt(fd));
    EXPECT_EQ(io.waitReadable(100), -1);
    // Closing comes before finish(), so the exact match below also shows that close() prints
    // nothing about the bad descriptor.
    io.close();
    EXPECT_EQ(err.finish(), "select: Bad file descriptor\n");
}

// ---------------------------------------------------- opening and adopting

TEST(SIoUnixOpen, OpensADeviceByNameAndReopensItAfterClose)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SIoUnix io;
    EXPECT_EQ(io.name(), nullptr);
    EXPECT_EQ(io.descriptor(), -1);
    ASSERT_TRUE(io.open(pty.slavePath().c_str(), 0, 7, 1, 2));
    EXPECT_STREQ(io.name(), pty.slavePath().c_str());
    // The result is the length of the formatted text: "hello 7" has 7 characters. That it equals
    // the argument is chance.
    EXPECT_EQ(io.print("hello %d", 7), 7);
    EXPECT_EQ(pty.receive(), "hello 7");

    EXPECT_TRUE(io.close());
    EXPECT_EQ(io.descriptor(), -1);
    // The name outlives the descriptor; reopen() takes no arguments and depends on what the
    // transport remembers.
    EXPECT_STREQ(io.name(), pty.slavePath().c_str());
    ASSERT_TRUE(io.reopen());
    EXPECT_EQ(io.write("again", 5), 5);
    EXPECT_EQ(pty.receive(), "again");

    // Opening again, and reopening an open transport, close the descriptor held.
    const size_t before = openDescriptors();
    // The count before was taken with the transport open, so each round must end with one
    // descriptor held again. One leaked per call would leave the count 10 higher after the five
    // rounds.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(io.open(pty.slavePath().c_str(), 3, 8, 2, 1));
        ASSERT_TRUE(io.reopen());
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(SIoUnixOpen, ANameThatCannotBeOpenedIsDropped)
{
    SIoUnix io;
    EXPECT_FALSE(io.open("/nonexistent/korvo-device", 3, 8, 2, 1));
    EXPECT_EQ(io.name(), nullptr);
    EXPECT_EQ(io.descriptor(), -1);
    // With the name dropped there is nothing to open again.
    EXPECT_FALSE(io.reopen());
    EXPECT_FALSE(io.open(nullptr, 3, 8, 2, 1));
}

TEST(SIoUnixOpen, AdoptNamesADescriptorWithoutANameUnknown)
{
    auto pipe = DescriptorPair::pipe();
    SIoUnix io;
    // The refused descriptor must not set a name, so the "unknown" further down can only come from
    // the adopt() that succeeds.
    EXPECT_FALSE(io.adopt(-1));
    EXPECT_EQ(io.name(), nullptr);
    const int fd = pipe.take();
    ASSERT_TRUE(io.adopt(fd));
    EXPECT_STREQ(io.name(), "unknown");
    EXPECT_EQ(io.descriptor(), fd);

    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SIoUnix named;
    ASSERT_TRUE(named.open(pty.slavePath().c_str(), 3, 8, 2, 1));
    auto other = DescriptorPair::pipe();
    // Adopting over an open transport replaces the descriptor but keeps the name it was opened
    // with, even though the pipe has nothing to do with that device.
    ASSERT_TRUE(named.adopt(other.take()));
    EXPECT_STREQ(named.name(), pty.slavePath().c_str());
}

// --------------------------------------------------------------- line reader

TEST(SIoUnixLines, SplitsALineAndDropsTheEmptyOnes)
{
    auto pipe = DescriptorPair::pipe();
    LineRecorder io;
    ASSERT_TRUE(io.adopt(pipe.take()));
    pipe.send("A,,B\r\n\r\n\n");
    // Five calls use up nine bytes, as each stops at a \r or \n. The first takes "A,,B\r" and
    // returns the 4 characters held, the \r not counted. The \n ends the line and gives 0; the
    // lone \r and the last two \n find nothing held and give 0 too.
    EXPECT_EQ(drain(io), (std::vector<int>{4, 0, 0, 0, 0}));
    EXPECT_EQ(io.lines, (std::vector<std::vector<std::string>>{{"A", "B"}}));
}

TEST(SIoUnixLines, HandsOnTheFirstHundredTokens)
{
    auto pipe = DescriptorPair::pipe();
    LineRecorder io;
    ASSERT_TRUE(io.adopt(pipe.take()));
    std::string line;
    // The line is 340 digits and 149 commas, 489 characters, well under the 1023 at which a line
    // is split. Only the limit on tokens is at work here.
    for (int i = 0; i < 150; ++i)
        line += std::to_string(i) + (i < 149 ? "," : "\n");
    pipe.send(line);
    drain(io);
    ASSERT_EQ(io.lines.size(), 1u);
    ASSERT_EQ(io.lines[0].size(), 100u);
    EXPECT_EQ(io.lines[0][99], "99");
}

TEST(SIoUnixLines, AssemblesALineThatArrivesInManyPieces)
{
    auto pipe = DescriptorPair::pipe();
    LineRecorder io;
    ASSERT_TRUE(io.adopt(pipe.take()));
    const std::string pieces[] = {"h", "el", "lo", " w", "orl", "d", "\r", "\n"};
    std::vector<int> results;
    // Each piece is drained before the next is sent, so the unfinished line has to survive inside
    // the transport between calls.
    for (const std::string &piece : pieces) {
        pipe.send(piece);
        for (int r : drain(io))
            results.push_back(r);
    }
    // The results are the running length: 1, then 3, 5, 7, 10 and 11. The \r adds nothing, so 11
    // comes twice, and the \n brings it back to 0.
    EXPECT_EQ(results, (std::vector<int>{1, 3, 5, 7, 10, 11, 11, 0}));
    EXPECT_EQ(io.lines, (std::vector<std::vector<std::string>>{{"hello", "world"}}));
}

TEST(SIoUnixLines, EndOfInputInTheMiddleOfALine)
{
    auto pipe = DescriptorPair::pipe();
    LineRecorder io;
    ASSERT_TRUE(io.adopt(pipe.take()));
    pipe.send("abc");
    pipe.closeTheirs();
    // One call reads "abc" and also meets the end of input. The unfinished line is dropped, not
    // handed on.
    EXPECT_EQ(io.handleInput(nullptr), -1);
    EXPECT_TRUE(io.lines.empty());
}

TEST(SIoUnixLines, ALongLineIsHandedOnInPiecesThatFitTheBuffer)
{
    struct Case {
        size_t length;
        std::vector<size_t> pieces;
    };
    // A piece holds at most 1023 characters: 2500 is 1023 + 1023 + 454. The lengths 1023 and 3069
    // are exact multiples and must not leave an empty piece behind.
    const Case cases[] = {{1022, {1022}}, {1023, {1023}}, {1024, {1023, 1}}, {2500, {1023, 1023, 454}},
                          {3069, {1023, 1023, 1023}}};
    for (const Case &c : cases) {
        auto pipe = DescriptorPair::sockets();
        LineRecorder io;
        ASSERT_TRUE(io.adopt(pipe.take()));
        std::string line;
        // Letters only, so no separator splits a piece into tokens. 1023 leaves 9 when divided by
        // 26, so the second piece starts with 'j', and a character lost or doubled at the seam
        // shows in the joined text.
        for (size_t i = 0; i < c.length; ++i)
            line += char('a' + i % 26);
        pipe.send(line + "\n");
        drain(io);
        std::vector<size_t> lengths;
        std::string joined;
        for (const auto &tokens : io.lines) {
            ASSERT_EQ(tokens.size(), 1u) << c.length;
            lengths.push_back(tokens[0].size());
            joined += tokens[0];
        }
        EXPECT_EQ(lengths, c.pieces) << c.length;
        EXPECT_EQ(joined, line) << c.length;
    }
}

TEST(SIoUnixLines, AnUnhandledLineIsDumpedWithACountingNumber)
{
    auto pipe = DescriptorPair::pipe();
    // A plain SIoUnix, not the recorder, so the base class's own handleLine gets the lines.
    SIoUnix io;
    ASSERT_TRUE(io.adopt(pipe.take()));
    pipe.send("x 1\nok\n");
    CapturedFd out(1);
    drain(io);
    const std::string text = out.finish();
    // The counter is process-wide: it starts at 0 and counts every dump.
    int first = -1;
    // Other tests in the same process may have dumped lines already, so the starting number is
    // taken from the output and only the step of one is checked.
    ASSERT_EQ(std::sscanf(text.c_str(), "%d:", &first), 1) << text;
    EXPECT_GE(first, 0);
    // The length covers the whole line, while the text stops at the first token: splitting has put
    // a zero byte where the space was, hence 78 00 31 for "x 1".
    const std::string expected = std::to_string(first) + ": read [x] [3]\n{78 00 31 }\n" +
                                 std::to_string(first + 1) + ": read [ok] [2]\n{6f 6b }\n";
    EXPECT_EQ(text, expected);
}

TEST(SIoUnixLines, ReadsLinesFromAPseudoTerminal)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    LineRecorder io;
    ASSERT_TRUE(io.open(pty.slavePath().c_str(), 3, 8, 2, 1));
    // In line-editing mode the terminal would hold back "erase" until its line ended, and could
    // turn \r into \n. Raw mode is set after open(), so it is in force while the lines are read.
    termios raw{};
    ASSERT_EQ(::tcgetattr(io.descriptor(), &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(io.descriptor(), TCSANOW, &raw), 0);
    pty.send("status 3\r\nerase");
    // drain() does not wait, so the wait here gives the bytes time to come through the terminal.
    ASSERT_EQ(io.waitReadable(1000), 1);
    drain(io);
    // "erase" has been read but has no line end yet, so it must not show up until " 9\r\n"
    // completes it.
    EXPECT_EQ(io.lines, (std::vector<std::vector<std::string>>{{"status", "3"}}));
    pty.send(" 9\r\n");
    ASSERT_EQ(io.waitReadable(1000), 1);
    drain(io);
    EXPECT_EQ(io.lines.back(), (std::vector<std::string>{"erase", "9"}));
}

namespace {

// A terminal whose device goes away (its pseudo-terminal's device end
// closed, as a USB serial adapter unplugged hangs its tty up) is gone at the
// first read or write that meets it: the descriptor is closed, and every
// call after it fails at once. A socket whose peer left is not a device that
// went away.
TEST(SIoUnixGone, AHungUpTerminalIsGoneAtTheFirstReadOrWrite)
{
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        SIoUnix io;
        ASSERT_TRUE(io.open(pty.slavePath().c_str(), 3, 8, 2, 1));
        termios raw{};
        ASSERT_EQ(::tcgetattr(io.descriptor(), &raw), 0);
        ::cfmakeraw(&raw);
        ASSERT_EQ(::tcsetattr(io.descriptor(), TCSANOW, &raw), 0);
        EXPECT_FALSE(io.deviceGone());
        pty.closeMaster();
        CapturedFd err(2);
        char buf[4];
        // A read from the lost terminal gives 0, the same as a silent or ended line; only
        // deviceGone() tells them apart. A write gives -1.
        if (reading)
            EXPECT_EQ(io.read(buf, 4), 0);
        else
            EXPECT_EQ(io.write("abcd", 4), -1);
        const std::string said = err.finish();
        EXPECT_TRUE(io.deviceGone());
        EXPECT_STREQ(io.goneReason(), "Input/output error");
        EXPECT_EQ(io.descriptor(), -1) << "the port was not released";
        EXPECT_STREQ(io.name(), pty.slavePath().c_str());
        EXPECT_EQ(said, pty.slavePath() + ": the USB serial adapter was unplugged (" +
                            (reading ? "read" : "write") + ": Input/output error); the port is released\n");
        // The result is -1 here, whereas a transport that never had a descriptor waits out the
        // time and returns 0.
        EXPECT_EQ(io.waitReadable(5000), -1);
        EXPECT_EQ(io.read(buf, 4), 0);
        EXPECT_EQ(io.write("x", 1), -1);
    }
}

TEST(SIoUnixGone, ASocketWhosePeerLeftIsNotGone)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    SIoUnix io;
    ASSERT_TRUE(io.adopt(pair[0]));
    ::close(pair[1]);
    char c;
    EXPECT_EQ(io.read(&c, 1), 0);
    EXPECT_EQ(io.write("x", 1), -1);
    // The read and the write give the same results as on a lost terminal. The difference is that
    // the descriptor stays open and held.
    EXPECT_FALSE(io.deviceGone());
    EXPECT_EQ(io.descriptor(), pair[0]);
}

} // namespace
