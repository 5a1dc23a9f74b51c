// KorvoIo against the simulated generator, over a real pseudo-terminal and
// the COM-port transport, as the wizard uses them.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Capture.h"
#include "FakeSerialIo.h"
#include "KorvoIo.h"
#include "NoisyLine.h"
#include "SIoWin.h"
#include "SimProcess.h"
#include "TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The simulator and a KorvoIo on an SIoWin opened as the wizard opens it.
struct Device {
    // Members are destroyed in reverse order, so korvo goes first, then the port it points to,
    // then the simulator at the far end. Keep sim and io declared above korvo, whose initialiser
    // takes the address of io.
    SimProcess sim;
    SIoWin io;
    KorvoIo korvo{&io};

    explicit Device(const std::vector<std::string> &args) : sim(args) {}

    bool open()
    {
        // The check of sim.ok() comes first, so the path is not asked for when the simulator
        // failed to start. Tests wrap this call in ASSERT_TRUE because nothing after it makes
        // sense on a closed port.
        return sim.ok() && io.open(sim.path().c_str(), 3, 8, 2, 1);
    }

    // The console lines the simulator received, in order.
    std::vector<std::string> consoleLines() const
    {
        // Works on the log as it stands at the moment of the call. The simulator is a separate
        // process, so callers first wait for the last console line they expect; otherwise the list
        // could come back short. The tag must start the line and is cut off: "korvo-sim: console:
        // DBG 1" yields "DBG 1".
        std::vector<std::string> lines;
        std::istringstream log(sim.log());
        const std::string tag = "korvo-sim: console: ";
        for (std::string line; std::getline(log, line);)
            if (line.compare(0, tag.size(), tag) == 0)
                lines.push_back(line.substr(tag.size()));
        return lines;
    }

    int logCount(const std::string &text) const
    {
        // Counts occurrences of the text, not lines, in one snapshot of the log. The search
        // resumes one character after each hit, so overlapping matches would count too.
        std::string log = sim.log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
};

std::vector<uint8_t> picture(size_t size)
{
    // Because 13 is odd, i * 13 runs through all 256 byte values in each 256-byte block, but gives
    // every block the same content. The i / 4096 term adds one after each 16 blocks, so byte 0 is
    // 0 and byte 4096 is 1. A block that lands far from its place therefore shows up in a
    // comparison.
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = uint8_t(i * 13 + i / 4096);
    return data;
}

// Forwards to a real transport but cuts the 250 ms waits of waitForResponse
// to 5 ms, so that its two-minute time-out passes in a few seconds. The
// console's 500 ms waits are left as they are.
class QuickWaits : public SerialIo {
public:
    explicit QuickWaits(SerialIo *inner) : inner_(inner) {}
    int read(void *buf, unsigned len) override { return inner_->read(buf, len); }
    int write(const void *buf, unsigned len) override { return inner_->write(buf, len); }
    const char *name() override { return inner_->name(); }
    // The wait is recognised by its exact length, so this depends on waitForResponse and the frame
    // exchange asking for 250 ms. If that number changes there, the waits pass through at full
    // length and the time-out test takes minutes.
    int waitReadable(int ms) override { return inner_->waitReadable(ms == 250 ? 5 : ms); }

private:
    // Borrowed, not deleted here: the wrapped transport has to outlive this object.
    SerialIo *inner_;
};

// Forwards to a real transport, but holds the first "cnd 12" request back
// until the client listens for the answer in waitForResponse (its 250 ms
// waits): to the client the generator is still erasing when first asked,
// however slowly the client runs on a busy machine.
class FirstCnd12Late : public SerialIo {
public:
    explicit FirstCnd12Late(SerialIo *inner) : inner_(inner) {}
    int read(void *buf, unsigned len) override { return inner_->read(buf, len); }
    int write(const void *buf, unsigned len) override
    {
        const std::string text(static_cast<const char *>(buf), len);
        // The match is on one whole write, so the client must send the command and its line ending
        // in a single call. Sent in pieces, it would go straight through and the delay would not
        // happen.
        if (!asked_ && text == "cnd 12\r\n") {
            asked_ = true;
            held_ = text;
            // Reports the full length as written, so the client carries on as if the request had
            // gone out.
            return int(len);
        }
        return inner_->write(buf, len);
    }
    const char *name() override { return inner_->name(); }
    int waitReadable(int ms) override
    {
        // The first 250 ms wait releases the held request before listening, so the answer can
        // arrive during that same wait or a later one. Clearing held_ makes this happen once,
        // while asked_ stays set so that later "cnd 12" requests go straight through.
        if (!held_.empty() && ms == 250) {
            inner_->write(held_.data(), unsigned(held_.size()));
            held_.clear();
        }
        return inner_->waitReadable(ms);
    }

private:
    SerialIo *inner_;
    bool asked_ = false;
    std::string held_;
};

// ---------------------------------------------------------------- probe

TEST(DeviceProbe, GeneratorAnswersOnTheFirstAttempt)
{
    Device dev({"--verbose"});
    ASSERT_TRUE(dev.open());
    EXPECT_TRUE(dev.korvo.probe(3));
    // The answer can reach the client before the log line reaches the test, so wait for the line
    // before counting. A count of 1 then shows that no second attempt was made.
    EXPECT_TRUE(dev.sim.waitForLog("frame: command 0x8062", 1000));
    EXPECT_EQ(dev.logCount("frame: command 0x8062"), 1);
}

TEST(DeviceProbe, PortConstructorOpensThePortAt115200_8N1)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    std::string path = sim.path();
    // Given a path instead of a transport, the object makes its own port, and init() has to open
    // it before probe() can use it.
    KorvoIo korvo(path.c_str());
    EXPECT_TRUE(korvo.init());
    EXPECT_TRUE(korvo.probe(1));
}

TEST(DeviceProbe, SilentGeneratorGivesUpAfterThreeAttemptsOfFiveWaits)
{
    Device dev({"--fault", "silent", "--verbose"});
    ASSERT_TRUE(dev.open());
    // Only a lower bound on the time is checked, so a slow machine cannot fail the test.
    auto start = Clock::now();
    std::string out = captureStdout([&] { EXPECT_FALSE(dev.korvo.probe(3)); });
    // Fifteen waits of 250 ms each.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3750));
    EXPECT_EQ(out, "");
    EXPECT_EQ(dev.logCount("frame: command 0x8062"), 3);
}

TEST(DeviceProbe, LateAnswerFailsAndStaysInTheInput)
{
    // The client gives up after five waits of 5 ms, long before the answer.
    Device dev({"--late", "500"});
    ASSERT_TRUE(dev.open());
    // A second KorvoIo is built on the shortened waits, and dev.korvo stays idle. Five waits of 5
    // ms end after about 25 ms, against an answer due at 500 ms.
    QuickWaits quick(&dev.io);
    KorvoIo korvo(&quick);
    int value = -1;
    std::string out = captureStdout([&] { EXPECT_FALSE(korvo.getReg62(value)); });
    EXPECT_EQ(out, "");
    // Goes to the port directly, past the client, to show that the late answer is still there in
    // full: 5 header bytes and the 6 body bytes its length field announces.
    EXPECT_EQ(dev.io.waitReadable(30000), 1);
    uint8_t late[11];
    ASSERT_EQ(dev.io.read(late, 11), 11);
    EXPECT_EQ(Bytes(late, late + 11), hex("AB 00 00 06 00 00 00 62 80 05 68"));
}

TEST(DeviceProbe, GarbledAnswersFailWithTheirLines)
{
    struct Case {
        const char *fault;
        const char *line;
    };
    // The first fault shows as a non-zero checksum remainder with a matching identity, the second
    // as a clean remainder with identity 1 where 0 is expected. A single attempt is enough, and
    // find() is used because a hex dump precedes these lines.
    for (const Case &c : {Case{"bad-checksum", "(rchk 1)\nt0(0 ? 0)\n"},
                          Case{"wrong-identity", "(rchk 0)\nt0(1 ? 0)\n"}}) {
        Device dev({"--fault", c.fault});
        ASSERT_TRUE(dev.open());
        std::string out = captureStdout([&] { EXPECT_FALSE(dev.korvo.probe(1)); });
        EXPECT_NE(out.find(c.line), std::string::npos) << c.fault << ":\n" << out;
    }
}

// ------------------------------------------------------------ console erase

const std::vector<std::string> eraseLines = {"DBG 1", "fpw 7c 03", "cnd 12", "DBG 0"};

TEST(DeviceErase, DoneBeforeCnd12IsInTheFirstReply)
{
    Device dev({"--erase-ms", "50"});
    ASSERT_TRUE(dev.open());
    RecordingProgress progress;
    std::string out;
    captureStderr([&] { out = captureStdout([&] { EXPECT_TRUE(dev.korvo.erasePatternSlot(3, &progress)); }); });
    // The second stage prints its name when it starts, so the missing text shows that the first
    // reply to "cnd 12" was enough.
    EXPECT_EQ(out.find("waitForResponse"), std::string::npos);
    EXPECT_NE(out.find("rx 13 bytes\n0x00000000: 63 6e 64 20 31 32"), std::string::npos) << out;
    EXPECT_EQ(progress.reports, (std::vector<double>{0, 0, 100}));
    // "DBG 0" is the last command sent, so once it is logged the earlier ones are there too and
    // the whole list can be compared.
    EXPECT_TRUE(dev.sim.waitForLog("console: DBG 0", 1000));
    EXPECT_EQ(dev.consoleLines(), eraseLines);
}

TEST(DeviceErase, LongEraseIsWaitedFor)
{
    Device dev({"--erase-ms", "2500"});
    ASSERT_TRUE(dev.open());
    FirstCnd12Late line(&dev.io);
    KorvoIo korvo(&line);
    RecordingProgress progress;
    std::string out;
    captureStderr([&] { out = captureStdout([&] { EXPECT_TRUE(korvo.erasePatternSlot(3, &progress)); }); });
    EXPECT_NE(out.find("waitForResponse: (cnd 12) 120000\n"), std::string::npos);
    // How many reports arrive during the wait depends on timing, so just a minimum and the last
    // two values are fixed.
    ASSERT_GE(progress.reports.size(), 4u);
    EXPECT_EQ(progress.reports[progress.reports.size() - 2], 100.0);  // the match
    EXPECT_EQ(progress.reports.back(), 100.0);                        // the end
    EXPECT_TRUE(dev.sim.waitForLog("console: DBG 0", 1000));
    EXPECT_EQ(dev.consoleLines(), eraseLines);
}

TEST(DeviceErase, TimeOutStillEndsWithDbg0)
{
    // Ten minutes of erasing is far beyond the 120000 ms limit. That limit is 480 waits of 250 ms,
    // which at 5 ms each take about 2.4 seconds. The null progress also takes the time-out path
    // through without a listener.
    Device dev({"--erase-ms", "600000"});
    ASSERT_TRUE(dev.open());
    QuickWaits quick(&dev.io);
    KorvoIo korvo(&quick);
    std::string out;
    captureStderr([&] { out = captureStdout([&] { EXPECT_FALSE(korvo.erasePatternSlot(3, nullptr)); }); });
    EXPECT_NE(out.find("waitForResponse: (cnd 12) 120000\n"), std::string::npos);
    EXPECT_TRUE(dev.sim.waitForLog("console: DBG 0", 1000));
    EXPECT_EQ(dev.consoleLines(), eraseLines);
}

TEST(DeviceConsole, EnterBootloaderSwitchesTheGenerator)
{
    Device dev({});
    ASSERT_TRUE(dev.open());
    captureStderr([&] { EXPECT_TRUE(dev.korvo.enterBootloader()); });
    EXPECT_TRUE(dev.sim.waitForLog("now running the bootloader", 1000));
}

// A line that never falls quiet (a floating line, a firmware that keeps
// printing): every console wait ends all the same, each after its bound,
// and every command still goes out.
TEST(DeviceConsole, ALineThatNeverGoesQuietEndsEveryWait)
{
    NoisyLine line(std::string(64, '\xF0'), 0);
    ASSERT_TRUE(line.ok());
    SIoWin io;
    ASSERT_TRUE(io.open(line.path().c_str(), 3, 8, 2, 1));
    KorvoIo korvo(&io);
    korvo.eraseWaitMs = 1000;
    korvo.lateAnswerMs = 500;
    const auto start = Clock::now();
    std::string out;
    captureStderr([&] {
        out = captureStdout([&] {
            EXPECT_FALSE(korvo.erasePatternSlot(3, nullptr));
            EXPECT_TRUE(korvo.enterBootloader());
        });
    });
    const auto took = Clock::now() - start;
    // Ten console waits (each ends at the byte cap), the erase's wait and
    // its late answer: far less than this on any machine.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_NE(out.find("the console never went quiet: 4096 bytes"), std::string::npos) << out.substr(0, 2000);
    EXPECT_NE(out.find("waitForResponse: (cnd 12) 1000\n"), std::string::npos);
    // Every command went out, in order, the last one included.
    const std::string heard = line.heardText();
    size_t at = 0;
    for (const char *command : {"DBG 1", "fpw 7c 03", "cnd 12", "DBG 0", "ISP 32 1"}) {
        at = heard.find(command, at);
        ASSERT_NE(at, std::string::npos) << command << " in " << heard;
    }
}

// ---------------------------------------------------------------- transfers

// The wizard's pattern replacement: erase, full-size picture, preview. The
// simulated generator keeps what it received, with the indices and flags.
TEST(DeviceTransfer, FullPictureAndPreviewAreStoredAsSent)
{
    TempDir dir;
    Device dev({"--erase-ms", "0", "--dump", dir.path()});
    ASSERT_TRUE(dev.open());
    // The simulated generator takes each block as it comes: no pause after
    // each, as with a real one.
    dev.korvo.blockPauseMs = 0;
    // 6220800 bytes are exactly 24300 blocks of 256, so no padding is involved; the preview's
    // 49152 bytes make 192 blocks.
    const size_t size = 1920 * 1080 * 3;
    std::vector<uint8_t> data = picture(size);
    std::vector<uint8_t> preview = picture(49152);
    RecordingProgress progress;
    std::string out;
    captureStderr([&] {
        out = captureStdout([&] {
            EXPECT_TRUE(dev.korvo.erasePatternSlot(5, nullptr));
            EXPECT_TRUE(dev.korvo.loadImage(data.data(), unsigned(size), &progress));
            EXPECT_TRUE(dev.korvo.loadLcdImage(5 + 36, preview.data(), 49152, nullptr));
        });
    });
    EXPECT_NE(out.find("writing image data (6220800 bytes)\n"), std::string::npos);
    // One report per five blocks: 24300 / 5 = 4860. The last one is made at block 24295, about
    // 99.98 percent, so a finished picture does not end on a report of 100.
    ASSERT_EQ(progress.reports.size(), 4860u);
    EXPECT_EQ(progress.reports[0], 0.0);
    EXPECT_DOUBLE_EQ(progress.reports.back(), 24295 * 256 * 100.0 / size);

    // The preview is sent last, so its log line means that both transfers have been received
    // before the files are read.
    ASSERT_TRUE(dev.sim.waitForLog("preview received", 5000));
    EXPECT_EQ(dir.readText("transfers.log"),
              "picture position=05 bytes=6220800 first=0 last=24299 blocks=24300 order=yes "
              "flags=24299:40\n"
              "preview bytes=49152 first=8064 last=8255 blocks=192 order=yes "
              "flags=8064:80,8255:40\n");
    EXPECT_TRUE(dir.read("pattern-05.rgb") == data);
    EXPECT_TRUE(dir.exists("pattern-05.png"));
    EXPECT_TRUE(dir.read("preview-8064.rgb565") == preview);
}

TEST(DeviceTransfer, PartialLastBlockArrivesPaddedWithZeros)
{
    TempDir dir;
    Device dev({"--dump", dir.path()});
    ASSERT_TRUE(dev.open());
    // One byte more than a block: the second block carries a single data byte and 255 zeros, which
    // gives the 512 bytes expected below.
    std::vector<uint8_t> data = picture(257);
    captureStdout([&] { EXPECT_TRUE(dev.korvo.loadImage(data.data(), 257, nullptr)); });
    ASSERT_TRUE(dev.sim.waitForLog("picture for pattern position", 2000));
    std::vector<uint8_t> expected = data;
    expected.resize(512, 0);
    // loadImage takes no position, and no erase came before it here, so the stored file bears no
    // number.
    EXPECT_EQ(dir.read("pattern-none.rgb"), expected);
    EXPECT_NE(dir.readText("transfers.log").find("blocks=2 order=yes flags=1:40"), std::string::npos);
}

TEST(DeviceTransfer, GeneratorFallingSilentAtBlock10)
{
    Device dev({"--fault", "stop-at-block=10"});
    ASSERT_TRUE(dev.open());
    std::vector<uint8_t> data = picture(20 * 256);
    RecordingProgress progress;
    std::string out = captureStdout([&] { EXPECT_FALSE(dev.korvo.loadImage(data.data(), 20 * 256, &progress)); });
    // Blocks count from 0, and the offset has already moved past the failing one: (10 + 1) * 256 =
    // 2816. The three reports belong to blocks 0, 5 and 10.
    EXPECT_EQ(out, "writing image data (5120 bytes)\n"
                   "Error loading image at byte 2816 (0x00000b00)\n");
    EXPECT_EQ(progress.reports.size(), 3u);
}

TEST(DeviceTransfer, HangUpAtBlock3EndsTheTransfer)
{
    Device dev({"--fault", "hangup-at-block=3"});
    ASSERT_TRUE(dev.open());
    std::vector<uint8_t> data = picture(20 * 256);
    std::string out = captureStdout([&] { EXPECT_FALSE(dev.korvo.loadImage(data.data(), 20 * 256, nullptr)); });
    // Again one block past the failure: (3 + 1) * 256 = 1024.
    EXPECT_EQ(out, "writing image data (5120 bytes)\n"
                   "Error loading image at byte 1024 (0x00000400)\n");
    EXPECT_TRUE(dev.sim.waitExit(2000));
}

TEST(DeviceTransfer, ProgressThatSaysStopSendsOneBlock)
{
    Device dev({"--verbose"});
    ASSERT_TRUE(dev.open());
    std::vector<uint8_t> data = picture(49152);
    RecordingProgress progress;
    // The very first report answers false, yet one block still goes out. The index in the message
    // is one past that block, and the count of 1 below shows that the other 191 were not sent.
    progress.stopAt = 0;
    std::string out = captureStdout([&] { EXPECT_FALSE(dev.korvo.loadLcdImage(39, data.data(), 49152, &progress)); });
    EXPECT_EQ(out, "Error loading lcd image at index 7681 (0x00001e01)\n");
    EXPECT_TRUE(dev.sim.waitForLog("frame: command 0x7878", 1000));
    EXPECT_EQ(dev.logCount("frame: command 0x7878"), 1);
}

} // namespace
