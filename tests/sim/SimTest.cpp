// The simulated generator seen from the line: frames, console, line
// settings, faults, pacing and dumps; and the generator device in process,
// where time is the test's. The bytes here are built by the test itself, not
// by the client library.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "BootloaderSim.h"
#include "GeneratorSim.h"
#include "RawTerminal.h"
#include "SimProcess.h"
#include "TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char *text)
{
    Bytes out;
    unsigned v;
    int used;
    while (std::sscanf(text, " %2x%n", &v, &used) == 1) {
        out.push_back(uint8_t(v));
        text += used;
    }
    return out;
}

std::string text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

Bytes blockPayload(uint8_t target, uint16_t index, uint8_t flags, uint8_t fill)
{
    Bytes p{target, uint8_t(index), uint8_t(index >> 8), flags};
    for (int i = 0; i < 256; ++i)
        p.push_back(uint8_t(fill + i));
    return p;
}

const Bytes blockAck = hex("AB 00 00 07 00 00 00 FF FF 78 78 60");

TEST(SimFrames, AnswersTheWorkedExamples)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    RawTerminal port(sim.path());
    ASSERT_TRUE(port.ok());

    ASSERT_TRUE(port.send(hex("AA 00 00 05 00 00 00 62 80 6F")));
    EXPECT_EQ(port.receiveExactly(11), hex("AB 00 00 06 00 00 00 62 80 05 68"));

    ASSERT_TRUE(port.send(hex("AA 00 00 06 00 00 00 61 00 01 EE")));
    EXPECT_EQ(port.receiveExactly(12), hex("AB 00 00 07 00 00 00 FF FF 61 00 EF"));

    // The register now reads back what was written.
    ASSERT_TRUE(port.send(requestFrame(0x8061)));
    EXPECT_EQ(port.receiveExactly(11), hex("AB 00 00 06 00 00 00 61 80 01 6D"));
}

TEST(SimFrames, AnswersOnlyAt115200EightDataBitsOneStopBit)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    struct Case {
        speed_t speed;
        bool twoStop;
        tcflag_t size;
        bool answers;
    };
    const Case cases[] = {{B9600, false, CS8, false},
                          {B115200, true, CS8, false},
                          {B115200, false, CS8, true}};
    for (const Case &c : cases) {
        RawTerminal port(sim.path(), c.speed, c.twoStop, c.size);
        ASSERT_TRUE(port.ok());
        ASSERT_TRUE(port.send(requestFrame(0x8062)));
        EXPECT_EQ(port.receive(300).size(), c.answers ? 11u : 0u)
            << "speed " << c.speed << " two stop bits " << c.twoStop;
    }
}

TEST(SimFrames, FrameStartsOnlyAtTheStartOfALine)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    RawTerminal port(sim.path());
    ASSERT_TRUE(port.ok());

    // After other text on the same line the frame is console text.
    Bytes bytes{'x'};
    Bytes frame = requestFrame(0x8062);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    ASSERT_TRUE(port.send(bytes));
    EXPECT_TRUE(port.receive(300).empty());

    // The line end makes the console answer; the next frame is a frame again.
    ASSERT_TRUE(port.send("\r\n"));
    EXPECT_EQ(text(port.receive(300)), "unknown command\r\n");
    ASSERT_TRUE(port.send(frame));
    EXPECT_EQ(port.receiveExactly(11), hex("AB 00 00 06 00 00 00 62 80 05 68"));
    // Back to back frames.
    Bytes two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    ASSERT_TRUE(port.send(two));
    EXPECT_EQ(port.receiveExactly(22).size(), 22u);
}

TEST(SimFrames, DropsFramesWithABadChecksumOrThatStopHalfway)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    RawTerminal port(sim.path());
    ASSERT_TRUE(port.ok());

    ASSERT_TRUE(port.send(hex("AA 00 00 05 00 00 00 62 80 70")));
    EXPECT_TRUE(port.receive(300).empty());
    ASSERT_TRUE(port.send(hex("AA 00 00 05 00 00")));
    EXPECT_TRUE(port.receive(400).empty());
    // After the gap the partial frame is gone and a new one is answered.
    ASSERT_TRUE(port.send(requestFrame(0x8062)));
    EXPECT_EQ(port.receiveExactly(11), hex("AB 00 00 06 00 00 00 62 80 05 68"));
    EXPECT_NE(sim.log().find("bad checksum"), std::string::npos);
    EXPECT_NE(sim.log().find("incomplete frame"), std::string::npos);
}

TEST(SimFrames, StructuredCommands)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    RawTerminal port(sim.path());
    ASSERT_TRUE(port.ok());

    // 0xA2 with its inner checksum, read back by selector.
    ASSERT_TRUE(port.send(requestFrame(0x00A2, hex("07 10 20 02 CB 01 02"))));
    EXPECT_EQ(port.receiveExactly(12), hex("AB 00 00 07 00 00 00 FF FF A2 00 AE"));
    ASSERT_TRUE(port.send(requestFrame(0x80A2, hex("07"))));
    Bytes a2 = port.receiveExactly(16);
    ASSERT_EQ(a2.size(), 16u);
    EXPECT_EQ(Bytes(a2.begin() + 9, a2.end() - 1), hex("10 20 02 CB 01 02"));
    // A bad inner checksum is not acknowledged.
    ASSERT_TRUE(port.send(requestFrame(0x00A2, hex("07 10 20 02 CC 01 02"))));
    EXPECT_TRUE(port.receive(300).empty());

    // Device information through 0xF858: width 1920 as two bytes.
    ASSERT_TRUE(port.send(requestFrame(0xF858, hex("10"))));
    EXPECT_EQ(port.receiveExactly(12), hex("AB 00 00 07 00 00 00 58 F8 07 80 77"));

    // 0x6C and 0x7C need their exact payload sizes.
    ASSERT_TRUE(port.send(requestFrame(0x006C, Bytes(8, 1))));
    EXPECT_EQ(port.receiveExactly(12).size(), 12u);
    ASSERT_TRUE(port.send(requestFrame(0x007C, Bytes(14, 1))));
    EXPECT_TRUE(port.receive(300).empty());
}

TEST(SimConsole, EraseAnswersCnd12OnceDone)
{
    SimProcess sim({"--erase-ms", "400"});
    ASSERT_TRUE(sim.ok());
    RawTerminal port(sim.path());
    ASSERT_TRUE(port.ok());

    ASSERT_TRUE(port.send("\r\nDBG 1\r\n"));
    EXPECT_EQ(text(port.receive(200)), "debug on\r\n");
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.send("\r\nfpw 7c 04\r\n\r\ncnd 12\r\n"));
    // The erase answer is first, the "cnd 12" one comes after the erase time.
    EXPECT_EQ(text(port.receiveExactly(20)), "erasing pattern 04\r\n");
    Bytes done = port.receiveExactly(13, 5000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text(done), "cnd 12 done\r\n");
    EXPECT_GE(took, std::chrono::milliseconds(380));
    // Once erased, "cnd 12" is answered at once.
    ASSERT_TRUE(port.send("cnd 12\r\n"));
    EXPECT_EQ(text(port.receive(200)), "cnd 12 done\r\n");
    ASSERT_TRUE(port.send("DBG 0\r\n"));
    EXPECT_EQ(text(port.receive(200)), "debug off\r\n");
}

TEST(SimConsole, IspSwitchesToTheBootloader)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    RawTerminal port(sim.path());
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE(port.send("\r\nISP 32 1\r\n"));
    EXPECT_TRUE(sim.waitForLog("now running the bootloader", 2000));
    // The generator no longer answers frames.
    ASSERT_TRUE(port.send(requestFrame(0x8062)));
    Bytes answer = port.receive(300);
    EXPECT_TRUE(answer.empty() || answer[0] != 0xAB);
}

TEST(SimFaults, ChangeTheAnswers)
{
    struct Case {
        const char *fault;
        Bytes answer;
    };
    const Case cases[] = {
        {"bad-checksum", hex("AB 00 00 06 00 00 00 62 80 05 69")},
        {"wrong-identity", hex("AB 00 00 06 00 01 00 62 80 05 67")},
        {"silent", Bytes()},
    };
    for (const Case &c : cases) {
        SimProcess sim({"--fault", c.fault});
        ASSERT_TRUE(sim.ok());
        RawTerminal port(sim.path());
        ASSERT_TRUE(port.ok());
        ASSERT_TRUE(port.send(requestFrame(0x8062)));
        EXPECT_EQ(port.receive(300), c.answer) << c.fault;
    }
}

TEST(SimFaults, LateAnswers)
{
    SimProcess sim({"--late", "600"});
    ASSERT_TRUE(sim.ok());
    RawTerminal port(sim.path());
    ASSERT_TRUE(port.ok());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.send(requestFrame(0x8062)));
    EXPECT_EQ(port.receiveExactly(11, 5000), hex("AB 00 00 06 00 00 00 62 80 05 68"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(590));
}

// slow-preview: each LCD preview block is answered late, a picture block
// and a register read at once.
TEST(SimFaults, SlowPreviewAnswersOnlyPreviewBlocksLate)
{
    SimProcess sim({"--fault", "slow-preview=600", "--erase-ms", "0"});
    ASSERT_TRUE(sim.ok());
    RawTerminal port(sim.path());
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE(port.send("\r\nfpw 7c 01\r\n"));
    port.receive(200);
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    ASSERT_TRUE(port.send(requestFrame(0x7878, blockPayload(0x30, 0, 0, 0))));
    EXPECT_EQ(port.receiveExactly(12, 5000), blockAck);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    start = Clock::now();
    ASSERT_TRUE(port.send(requestFrame(0x7878, blockPayload(0x21, 192, 0x80, 0))));
    EXPECT_EQ(port.receiveExactly(12, 5000), blockAck);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(590));
    start = Clock::now();
    ASSERT_TRUE(port.send(requestFrame(0x8062)));
    EXPECT_EQ(port.receiveExactly(11, 5000), hex("AB 00 00 06 00 00 00 62 80 05 68"));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST(SimFaults, StopAndHangUpAtAPictureBlock)
{
    {
        SimProcess sim({"--fault", "stop-at-block=2"});
        ASSERT_TRUE(sim.ok());
        RawTerminal port(sim.path());
        ASSERT_TRUE(port.ok());
        for (uint16_t k = 0; k < 2; ++k) {
            ASSERT_TRUE(port.send(requestFrame(0x7878, blockPayload(0x30, k, 0, 0))));
            EXPECT_EQ(port.receiveExactly(12), blockAck);
        }
        ASSERT_TRUE(port.send(requestFrame(0x7878, blockPayload(0x30, 2, 0, 0))));
        EXPECT_TRUE(port.receive(300).empty());
        ASSERT_TRUE(port.send(requestFrame(0x8062)));
        EXPECT_TRUE(port.receive(300).empty());
    }
    {
        SimProcess sim({"--fault", "hangup-at-block=1"});
        ASSERT_TRUE(sim.ok());
        RawTerminal port(sim.path());
        ASSERT_TRUE(port.ok());
        ASSERT_TRUE(port.send(requestFrame(0x7878, blockPayload(0x30, 0, 0, 0))));
        EXPECT_EQ(port.receiveExactly(12), blockAck);
        ASSERT_TRUE(port.send(requestFrame(0x7878, blockPayload(0x30, 1, 0, 0))));
        EXPECT_TRUE(sim.waitExit(2000));
        EXPECT_EQ(sim.exitStatus(), 0);
        // The terminal is gone: reading it fails instead of waiting.
        uint8_t c;
        EXPECT_LE(::read(port.fd(), &c, 1), 0);
    }
}

TEST(SimPacing, AnswerComesAfterTheWireTimeOfRequestAndAnswer)
{
    SimProcess sim({"--pace", "115200"});
    ASSERT_TRUE(sim.ok());
    RawTerminal port(sim.path());
    ASSERT_TRUE(port.ok());
    // 270 request bytes and 12 answer bytes at 10 bits each: 24.48 ms.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.send(requestFrame(0x7878, blockPayload(0x30, 0, 0, 0))));
    EXPECT_EQ(port.receiveExactly(12), blockAck);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(24400));
}

TEST(SimDump, StoresPicturesAndPreviewsWithTheirFlags)
{
    TempDir dir;
    SimProcess sim({"--dump", dir.path(), "--erase-ms", "0"});
    ASSERT_TRUE(sim.ok());
    RawTerminal port(sim.path());
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE(port.send("\r\nfpw 7c 07\r\n"));
    port.receive(200);

    Bytes picture;
    for (uint16_t k = 0; k < 3; ++k) {
        Bytes p = blockPayload(0x30, k, k == 2 ? 0x40 : 0, uint8_t(k * 3));
        picture.insert(picture.end(), p.begin() + 4, p.end());
        ASSERT_TRUE(port.send(requestFrame(0x7878, p)));
        ASSERT_EQ(port.receiveExactly(12), blockAck);
    }
    Bytes preview;
    for (uint16_t n = 0; n < 192; ++n) {
        uint8_t flags = n == 0 ? 0x80 : n == 191 ? 0x40 : 0;
        Bytes p = blockPayload(0x21, uint16_t(8448 + n), flags, uint8_t(n));
        preview.insert(preview.end(), p.begin() + 4, p.end());
        ASSERT_TRUE(port.send(requestFrame(0x7878, p)));
        ASSERT_EQ(port.receiveExactly(12), blockAck);
    }
    ASSERT_TRUE(sim.waitForLog("preview received", 2000));

    EXPECT_EQ(dir.read("pattern-07.rgb"), picture);
    EXPECT_EQ(dir.read("preview-8448.rgb565"), preview);
    Bytes png = dir.read("preview-8448.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(Bytes(png.begin() + 1, png.begin() + 4), Bytes({'P', 'N', 'G'}));
    EXPECT_EQ(dir.readText("transfers.log"),
              "picture position=07 bytes=768 first=0 last=2 blocks=3 order=yes flags=2:40\n"
              "preview bytes=49152 first=8448 last=8639 blocks=192 order=yes "
              "flags=8448:80,8639:40\n");
    EXPECT_NE(dir.readText("registers.txt").find("position 07\n"), std::string::npos);
}

// The generator in process, its clock in the test's hands.
class GeneratorHost : public sim::SimHost {
public:
    void send(const uint8_t *data, size_t len) override { sent.insert(sent.end(), data, data + len); }
    uint64_t nowMs() const override { return now; }
    const std::string &dumpDir() const override { return dir; }
    void enterBootloader() override {}
    void startApplication(uint32_t) override {}
    void hangUp() override {}

    Bytes sent;
    std::string dir;
    uint64_t now = 1000;
};

class GeneratorDevice : public testing::Test {
protected:
    Bytes feed(const Bytes &bytes)
    {
        host.sent.clear();
        gen->receive(bytes.data(), bytes.size(), host);
        return host.sent;
    }
    Bytes feed(const std::string &line) { return feed(Bytes(line.begin(), line.end())); }
    Bytes after(uint64_t ms)
    {
        host.sent.clear();
        host.now += ms;
        gen->tick(host);
        return host.sent;
    }

    GeneratorHost host;
    std::unique_ptr<sim::GeneratorSim> gen;
};

TEST_F(GeneratorDevice, PictureBlocksDuringAnEraseAreLost)
{
    TempDir dir;
    host.dir = dir.path();
    sim::GeneratorOptions o;
    o.eraseMs = 1000;
    gen = std::make_unique<sim::GeneratorSim>(o);

    EXPECT_EQ(text(feed("fpw 7c 03\r\n")), "erasing pattern 03\r\n");
    // Neither the block nor "cnd 12" is answered while the position is erased.
    EXPECT_TRUE(feed(requestFrame(0x7878, blockPayload(0x30, 0, 0, 0x10))).empty());
    EXPECT_TRUE(feed("cnd 12\r\n").empty());
    EXPECT_TRUE(after(999).empty());
    EXPECT_TRUE(feed(requestFrame(0x7878, blockPayload(0x30, 0, 0, 0x10))).empty());
    EXPECT_EQ(text(after(1)), "cnd 12 done\r\n");
    // Once erased, blocks are taken; the lost one leaves its hole.
    const Bytes last = blockPayload(0x30, 1, 0x40, 0x20);
    EXPECT_EQ(feed(requestFrame(0x7878, last)), blockAck);
    Bytes picture(512, 0xFF);
    std::copy(last.begin() + 4, last.end(), picture.begin() + 256);
    EXPECT_EQ(dir.read("pattern-03.rgb"), picture);
    EXPECT_EQ(dir.readText("transfers.log"),
              "picture position=03 bytes=512 first=1 last=1 blocks=1 order=yes flags=1:40\n");
    // Register frames still have their answer during an erase.
    EXPECT_EQ(text(feed("fpw 7c 04\r\n")), "erasing pattern 04\r\n");
    EXPECT_EQ(feed(requestFrame(0x8062)), hex("AB 00 00 06 00 00 00 62 80 05 68"));
}

TEST_F(GeneratorDevice, DeafWhileTheFirmwareComesUpAfterGo)
{
    sim::GeneratorOptions o;
    o.appStartMs = 5000;
    gen = std::make_unique<sim::GeneratorSim>(o);
    const Bytes answer = hex("AB 00 00 06 00 00 00 62 80 05 68");
    // At the simulator's own start it answers at once.
    EXPECT_EQ(feed(requestFrame(0x8062)), answer);
    // Started again by the bootloader: nothing is heard for 5 s.
    gen->reset();
    EXPECT_TRUE(after(0).empty());
    EXPECT_TRUE(feed(requestFrame(0x8062)).empty());
    EXPECT_TRUE(after(4999).empty());
    EXPECT_TRUE(feed(requestFrame(0x8062)).empty());
    EXPECT_TRUE(after(1).empty());
    EXPECT_EQ(feed(requestFrame(0x8062)), answer);
}

// Over the line: the bootloader's flash holds the old firmware from the
// moment it runs, and GO starts it; the generator then comes up after the
// start-up time.
TEST(SimOldFirmware, DumpedFromTheStartAndStartedByGo)
{
    const struct {
        const char *appStartMs;
        bool answers;  // within a few seconds
    } cases[] = {{"300", true}, {"100000", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.appStartMs);
        TempDir dir;
        SimProcess sim({"--dump", dir.path(), "--app-start-ms", c.appStartMs});
        ASSERT_TRUE(sim.ok());
        RawTerminal port(sim.path());
        ASSERT_TRUE(port.ok());
        ASSERT_TRUE(port.send("\r\nISP 32 1\r\n"));
        ASSERT_TRUE(sim.waitForLog("now running the bootloader", 3000)) << sim.log();

        const Bytes old = sim::oldFirmwareFlash(sim::BootPart::f1());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (dir.read("flash.bin") != old && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(dir.read("flash.bin") == old);

        ASSERT_TRUE(port.send(Bytes{0x7F}));
        ASSERT_EQ(port.receiveExactly(1), Bytes{0x79});
        ASSERT_TRUE(port.send(Bytes{0x21, 0xDE}));
        ASSERT_EQ(port.receiveExactly(1), Bytes{0x79});
        ASSERT_TRUE(port.send(Bytes{0x08, 0x00, 0x00, 0x00, 0x08}));
        ASSERT_EQ(port.receiveExactly(1), Bytes{0x79});
        ASSERT_TRUE(sim.waitForLog("now running the generator", 3000)) << sim.log();

        // Asked again and again, as a client probing for the generator does.
        Bytes answer;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.answers ? 5 : 1);
        while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(port.send(requestFrame(0x8062)));
            answer = port.receive(200);
        }
        if (c.answers)
            EXPECT_EQ(answer, hex("AB 00 00 06 00 00 00 62 80 05 68")) << sim.log();
        else
            EXPECT_TRUE(answer.empty()) << sim.log();
        EXPECT_NE(sim.log().find("input dropped for " + std::string(c.appStartMs) + " ms"), std::string::npos);
    }
}

} // namespace

namespace {

// The adapter model: an answer shorter than the USB packet waits in the
// adapter for the latency timer; one that fills packets goes at once. Lower
// bounds only, which a busy machine cannot break; the upper one leaves the
// timer's whole second as margin.
TEST(SimAdapter, AnswersWaitForTheLatencyTimerUnlessAPacketFills)
{
    const struct {
        const char *what;
        std::vector<std::string> args;
        bool held; // the 12-byte block answer waits for the timer
    } cases[] = {
        {"16 ms, a packet of 62", {"--latency-ms", "16"}, true},
        {"a 1 s timer, a packet of 62", {"--latency-ms", "1000"}, true},
        {"a 1 s timer, packets of 4", {"--latency-ms", "1000", "--latency-bytes", "4"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SimProcess sim(c.args);
        ASSERT_TRUE(sim.ok());
        RawTerminal port(sim.path());
        ASSERT_TRUE(port.ok());
        const unsigned timerMs = unsigned(std::stoul(c.args[1]));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(port.send(requestFrame(0x7878, blockPayload(0x30, 0, 0, 0))));
        EXPECT_EQ(port.receiveExactly(12, 5000), blockAck);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.held)
            EXPECT_GE(took, std::chrono::milliseconds(timerMs));
        else
            EXPECT_LT(took, std::chrono::milliseconds(timerMs));
    }
}

// SIGUSR1 pulls the cable: the terminal hangs up at once; with --link the
// device is back behind the same name, answering as before.
TEST(SimAdapter, Sigusr1PullsTheCable)
{
    TempDir dir;
    SimProcess sim({"--link", dir.file("port")});
    ASSERT_TRUE(sim.ok());
    {
        RawTerminal port(sim.path());
        ASSERT_TRUE(port.ok());
        ASSERT_EQ(::kill(sim.pid(), SIGUSR1), 0);
        ASSERT_TRUE(sim.waitForLog("the cable is pulled", 5000)) << sim.log();
        uint8_t c;
        for (int i = 0; i < 100 && ::read(port.fd(), &c, 1) < 0 && errno == EAGAIN; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_LE(::read(port.fd(), &c, 1), 0);
    }
    ASSERT_TRUE(sim.waitForLog("back on the line", 5000)) << sim.log();
    RawTerminal again(sim.path());
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.send(requestFrame(0x8062)));
    EXPECT_EQ(again.receiveExactly(11, 5000), hex("AB 00 00 06 00 00 00 62 80 05 68"));
}

} // namespace
