// Console lines, waits and block transfers, exactly as they go out, over an
// in-memory transport whose waits cost no time.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Capture.h"
#include "FakeSerialIo.h"
#include "KorvoIo.h"

namespace {

// One block write as BlockDevice cut it out of a request frame. index is the device's 16-bit block
// number, put together low byte first, and data holds the 256 payload bytes, any zero padding
// included, without the frame's checksum.
struct Block {
    uint8_t target;
    uint16_t index;
    uint8_t flags;
    Bytes data;
};

// A device that acknowledges block writes (up to a given number) and keeps them.
struct BlockDevice {
    FakeSerialIo io;
    std::vector<Block> blocks;
    // The default answers every block; a test lowers it to make the device fall silent partway
    // through a transfer.
    size_t answerLimit = SIZE_MAX;

    BlockDevice()
    {
        // The handler keeps a pointer to this object, so a BlockDevice must stay where it was
        // constructed: a copy's io would still add blocks to the original.
        io.responder = [this](const Bytes &f) {
            // A block frame has 270 bytes: 13 up to and including the flags, 256 of data and 1
            // checksum. Another size or command is neither recorded nor answered, so a malformed
            // block shows up as a missing one.
            if (f.size() != 270 || f[7] != 0x78 || f[8] != 0x78)
                return Bytes();
            blocks.push_back({f[9], uint16_t(f[10] | f[11] << 8), f[12],
                              Bytes(f.begin() + 13, f.end() - 1)});
            // The block is stored before the limit is checked, so the first unanswered block is
            // recorded too: a limit of 10 leaves 11 entries in blocks.
            return blocks.size() <= answerLimit ? writeAnswer(0x7878) : Bytes();
        };
    }
};

std::unique_ptr<uint8_t[]> pattern(size_t size)
{
    // Exactly size bytes on the heap: a read past the end is a heap overflow
    // that the sanitizer build reports.
    std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
    for (size_t i = 0; i < size; ++i)
        data[i] = uint8_t(i * 7 + i / 256);
    return data;
}

// ------------------------------------------------------------------ loadImage

TEST(LoadImage, SizeZeroSendsNothing)
{
    BlockDevice dev;
    KorvoIo korvo(&dev.io);
    uint8_t none = 0;
    // An empty picture counts as success, and its size is still announced although no frame
    // follows.
    std::string out = captureStdout([&] { EXPECT_TRUE(korvo.loadImage(&none, 0, nullptr)); });
    EXPECT_EQ(out, "writing image data (0 bytes)\n");
    EXPECT_TRUE(dev.io.sent.empty());
}

TEST(LoadImage, LastBlockIsFlaggedAndAPartialOneIsPaddedWithZeros)
{
    // The sizes give one full block, a second block with a single data byte, and a third block
    // with 88 data bytes and 168 zeros.
    for (unsigned size : {256u, 257u, 600u}) {
        BlockDevice dev;
        KorvoIo korvo(&dev.io);
        auto data = pattern(size);
        captureStdout([&] { EXPECT_TRUE(korvo.loadImage(data.get(), size, nullptr)); });
        const size_t count = (size + 255) / 256;
        ASSERT_EQ(dev.blocks.size(), count) << size;
        for (size_t k = 0; k < count; ++k) {
            const Block &b = dev.blocks[k];
            EXPECT_EQ(b.target, 0x30);
            EXPECT_EQ(b.index, k);
            // A picture has no flag for its first block, so the single block of the 256-byte case
            // carries just 0x40.
            EXPECT_EQ(b.flags, k + 1 == count ? 0x40 : 0x00) << size << " block " << k;
            size_t have = std::min<size_t>(256, size - k * 256);
            Bytes expected(data.get() + k * 256, data.get() + k * 256 + have);
            expected.resize(256, 0);
            EXPECT_EQ(b.data, expected) << size << " block " << k;
        }
    }
}

TEST(LoadImage, ReportsEveryFifthBlockByItsOffset)
{
    BlockDevice dev;
    KorvoIo korvo(&dev.io);
    const unsigned size = 12 * 256 - 100;
    auto data = pattern(size);
    RecordingProgress progress;
    captureStdout([&] { EXPECT_TRUE(korvo.loadImage(data.get(), size, &progress)); });
    EXPECT_EQ(dev.blocks.size(), 12u);
    // The percentage is the block's offset over the unpadded size of 2972 bytes, so the last
    // report, for block 10, is about 86 and 100 is not reached. The vectors are compared exactly,
    // so a formula that rounds differently fails here.
    EXPECT_EQ(progress.reports, (std::vector<double>{0.0, 1280 * 100.0 / size, 2560 * 100.0 / size}));
}

TEST(LoadImage, FailedBlockEndsTheTransferAfterItsReport)
{
    BlockDevice dev;
    dev.answerLimit = 10;  // block 10 is not answered
    KorvoIo korvo(&dev.io);
    const unsigned size = 20 * 256;
    auto data = pattern(size);
    RecordingProgress progress;
    std::string out;
    out = captureStdout([&] { EXPECT_FALSE(korvo.loadImage(data.get(), size, &progress)); });
    // The offset has already moved past the failed block when the message is printed: block 10
    // starts at 2560, and 2816 is 11 * 256.
    EXPECT_EQ(out, "writing image data (5120 bytes)\n"
                   "Error loading image at byte 2816 (0x00000b00)\n");
    EXPECT_EQ(dev.blocks.size(), 11u);
    EXPECT_EQ(progress.reports.size(), 3u);  // blocks 0, 5 and 10
}

TEST(LoadImage, ProgressThatSaysStopEndsAfterOneBlock)
{
    BlockDevice dev;
    KorvoIo korvo(&dev.io);
    auto data = pattern(4096);
    RecordingProgress progress;
    // A stop asked at the first report does not hold back block 0. It goes out, and the transfer
    // then fails with the same message as an unanswered block, naming byte 256.
    progress.stopAt = 0;
    std::string out = captureStdout([&] { EXPECT_FALSE(korvo.loadImage(data.get(), 4096, &progress)); });
    EXPECT_EQ(dev.blocks.size(), 1u);
    EXPECT_EQ(out, "writing image data (4096 bytes)\n"
                   "Error loading image at byte 256 (0x00000100)\n");
}

TEST(LoadImage, MoreThan65536BlocksAreRefusedBeforeSending)
{
    BlockDevice dev;
    KorvoIo korvo(&dev.io);
    // One byte too many makes 65537 blocks. The last would need index 65536, which the 16-bit
    // field would turn into 0 and so address the first block again.
    const unsigned size = 65536u * 256u + 1u;
    std::vector<uint8_t> data(size);
    std::string out = captureStdout([&] { EXPECT_FALSE(korvo.loadImage(data.data(), size, nullptr)); });
    EXPECT_TRUE(dev.io.sent.empty());
    // The refusal comes even before the size is announced.
    EXPECT_EQ(out.find("writing image data"), std::string::npos);
}

// --------------------------------------------------------------- loadLcdImage

TEST(LoadLcdImage, SlotThreePreviewGoesToBlocks7680To7871)
{
    BlockDevice dev;
    KorvoIo korvo(&dev.io);
    const unsigned size = 49152;
    auto data = pattern(size);
    RecordingProgress progress;
    // Image 39 is slot 3 plus 36. Its first block is (39 + 1) * 192 = 7680, as each image takes
    // 192 blocks and image 0 starts at block 192.
    std::string out = captureStdout([&] { EXPECT_TRUE(korvo.loadLcdImage(39, data.get(), size, &progress)); });
    // Unlike loadImage, a successful preview transfer prints nothing.
    EXPECT_EQ(out, "");
    ASSERT_EQ(dev.blocks.size(), 192u);
    for (size_t n = 0; n < 192; ++n) {
        EXPECT_EQ(dev.blocks[n].target, 0x21);
        EXPECT_EQ(dev.blocks[n].index, 7680 + n);
        // A preview marks both ends: 0x80 on its first block and 0x40 on block 191.
        EXPECT_EQ(dev.blocks[n].flags, n == 0 ? 0x80 : n == 191 ? 0x40 : 0);
        EXPECT_EQ(dev.blocks[n].data, Bytes(data.get() + n * 256, data.get() + n * 256 + 256));
    }
    ASSERT_EQ(progress.reports.size(), 39u);  // n = 0, 5, ..., 190
    EXPECT_DOUBLE_EQ(progress.reports[1], 1280 * 100.0 / size);
    EXPECT_DOUBLE_EQ(progress.reports[38], 190 * 256 * 100.0 / size);
}

TEST(LoadLcdImage, OnlyBlock191IsFlaggedLast)
{
    BlockDevice dev;
    KorvoIo korvo(&dev.io);
    // One block more than a preview holds. It shows that 0x40 goes by the block number and not by
    // the end of the data, as it does in loadImage: block 192 is still sent, without a flag.
    const unsigned size = 193 * 256;
    auto data = pattern(size);
    EXPECT_TRUE(korvo.loadLcdImage(0, data.get(), size, nullptr));
    ASSERT_EQ(dev.blocks.size(), 193u);
    EXPECT_EQ(dev.blocks[191].flags, 0x40);
    EXPECT_EQ(dev.blocks[192].flags, 0x00);
    EXPECT_EQ(dev.blocks[192].index, 192 + 192);
}

TEST(LoadLcdImage, FailureNamesTheIndexAfterTheFailedBlock)
{
    BlockDevice dev;
    dev.answerLimit = 3;
    KorvoIo korvo(&dev.io);
    auto data = pattern(49152);
    std::string out = captureStdout([&] { EXPECT_FALSE(korvo.loadLcdImage(39, data.get(), 49152, nullptr)); });
    // Blocks 7680 to 7682 are answered and 7683 is not; the message gives the index that would
    // have come next.
    EXPECT_EQ(out, "Error loading lcd image at index 7684 (0x00001e04)\n");
    EXPECT_EQ(dev.blocks.size(), 4u);
}

TEST(LoadLcdImage, BlockIndicesBeyond16BitsAreRefusedBeforeSending)
{
    // Image 340 would start at 65472, which fits, but end at 65663, which does not, so the check
    // must cover the last block before the first is sent. Image -2 would start at -192.
    for (int index : {340, -2, 1000000}) {
        BlockDevice dev;
        KorvoIo korvo(&dev.io);
        auto data = pattern(49152);
        captureStdout([&] { EXPECT_FALSE(korvo.loadLcdImage(index, data.get(), 49152, nullptr)); });
        EXPECT_TRUE(dev.io.sent.empty()) << index;
    }
    // The highest index whose blocks still fit.
    BlockDevice dev;
    KorvoIo korvo(&dev.io);
    auto data = pattern(49152);
    EXPECT_TRUE(korvo.loadLcdImage(339, data.get(), 49152, nullptr));
    // (339 + 1) * 192 + 191 = 65471.
    EXPECT_EQ(dev.blocks.back().index, 65471);
}

// -------------------------------------------------------------------- console

TEST(Console, DiscardsStaleInputThenCollectsTheAnswer)
{
    FakeSerialIo io;
    io.give(std::string("stale"));
    // The answer is queued only when the command text itself is written, after the bare line end.
    // Input is therefore discarded before the command goes out; discarding it afterwards would
    // lose the "ok".
    io.onText = [&](const std::string &text) {
        if (text == "fpw 7c 03\r\n")
            io.give(std::string("ok\r\n"));
    };
    BrisaIo brisa(&io);
    uint8_t *reply = nullptr;
    unsigned length = 0;
    std::string out, err;
    OutputCapture errCapture(2);
    out = captureStdout([&] { EXPECT_TRUE(brisa.consoleCommand(reply, length, true, "fpw 7c %02d\r\n", 3)); });
    err = errCapture.finish();

    EXPECT_EQ(std::string(io.sent.begin(), io.sent.end()), "\r\nfpw 7c 03\r\n");
    EXPECT_EQ(io.writeSizes, (std::vector<unsigned>{2, 11}));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(std::string(reply, reply + length), "ok\r\n");
    // The caller owns the reply and must release it with delete[].
    delete[] reply;
    // The dump leaves room for 16 bytes a row at three characters each, so the 12 missing bytes
    // become 36 spaces before the text column.
    EXPECT_EQ(out, "rx 4 bytes\n0x00000000: 6f 6b 0d 0a " + std::string(36, ' ') + ": ok..\n");
    // The console echoes what it sends to stderr, apart from the dump on stdout.
    EXPECT_EQ(err, "\r\nfpw 7c 03\r\n");
    // Every wait of the console is 500 ms.
    for (int ms : io.waits)
        EXPECT_EQ(ms, 500);
}

TEST(Console, SilentGeneratorGivesAnEmptyReplyAndNoDump)
{
    FakeSerialIo io;
    BrisaIo brisa(&io);
    uint8_t *reply = nullptr;
    // A non-zero start value proves that the call sets the length itself.
    unsigned length = 7;
    std::string out = captureStdout([&] { EXPECT_TRUE(brisa.consoleCommand(reply, length, true, "cnd 12\r\n")); });
    // Silence is still a success, and even an empty reply is an allocated array that the caller
    // must delete.
    EXPECT_NE(reply, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out, "");
    delete[] reply;
}

TEST(WaitForResponse, MatchesOnlyTheBeginningOfWhatArrives)
{
    FakeSerialIo io;
    // The wanted text is there, but one byte in. It does not count, and the input is used up all
    // the same.
    io.give(std::string("xcnd 12 done"));
    BrisaIo brisa(&io);
    std::string out = captureStdout([&] { EXPECT_FALSE(brisa.waitForResponse(1000, "cnd 12", 6, nullptr)); });
    EXPECT_EQ(out, "waitForResponse: (cnd 12) 1000\n");
    EXPECT_TRUE(io.input.empty());
}

TEST(WaitForResponse, ReportsEachPassAndOneHundredOnTheMatch)
{
    FakeSerialIo io;
    BrisaIo brisa(&io);
    RecordingProgress progress;
    captureStdout([&] { EXPECT_FALSE(brisa.waitForResponse(1000, "cnd 12", 6, &progress)); });
    // 1000 ms make four passes of 250 ms, each reported by the time spent before it. A time-out
    // does not report 100.
    EXPECT_EQ(progress.reports, (std::vector<double>{0, 25, 50, 75}));
    EXPECT_EQ(io.waits, std::vector<int>(4, 250));

    FakeSerialIo io2;
    io2.give(std::string("cnd 12 done\r\n"));
    BrisaIo brisa2(&io2);
    RecordingProgress progress2;
    captureStdout([&] { EXPECT_TRUE(brisa2.waitForResponse(1000, "cnd 12", 6, &progress2)); });
    EXPECT_EQ(progress2.reports, (std::vector<double>{0, 100}));
    // The rest of the line after the match is read as well, so that it cannot pass for the reply
    // to the next command.
    EXPECT_TRUE(io2.input.empty());  // read on to the silence
}

TEST(WaitForResponse, ZeroTimeOutOrAStopDoesNotWait)
{
    FakeSerialIo io;
    BrisaIo brisa(&io);
    RecordingProgress progress;
    std::string out = captureStdout([&] { EXPECT_FALSE(brisa.waitForResponse(0, "cnd 12", 6, &progress)); });
    EXPECT_EQ(out, "waitForResponse: (cnd 12) 0\n");
    EXPECT_TRUE(progress.reports.empty());

    progress.stopAt = 0;
    // A matching answer is ready, yet the stop wins: the call fails after its first report without
    // looking at the input.
    io.give(std::string("cnd 12"));
    captureStdout([&] { EXPECT_FALSE(brisa.waitForResponse(1000, "cnd 12", 6, &progress)); });
    EXPECT_EQ(progress.reports.size(), 1u);
    EXPECT_TRUE(io.waits.empty());
}

// --------------------------------------------------------------- slot erase

struct ConsoleDevice {
    FakeSerialIo io;
    std::vector<std::string> lines;  // every text written
    // Left empty, the device stays silent on "cnd 12" too.
    std::string cndAnswer;           // given when "cnd 12" is sent

    ConsoleDevice()
    {
        io.onText = [this](const std::string &text) {
            lines.push_back(text);
            if (text == "cnd 12\r\n" && !cndAnswer.empty())
                io.give(cndAnswer);
        };
    }
};

// Each of the four commands is preceded by a bare line end in a write of its own, and the DBG
// lines also begin with one. The tests compare the full list, so they also prove that DBG 0 goes
// out last whatever the erase's result.
const std::vector<std::string> eraseLines = {"\r\n", "\r\nDBG 1\r\n", "\r\n", "fpw 7c 03\r\n",
                                             "\r\n", "cnd 12\r\n",    "\r\n", "\r\nDBG 0\r\n"};

TEST(ErasePatternSlot, ReadyInTheFirstReply)
{
    ConsoleDevice dev;
    dev.cndAnswer = "cnd 12 done\r\n";
    KorvoIo korvo(&dev.io);
    RecordingProgress progress;
    std::string out;
    captureStderr([&] { out = captureStdout([&] { EXPECT_TRUE(korvo.erasePatternSlot(3, &progress)); }); });
    EXPECT_EQ(dev.lines, eraseLines);
    // The first reply already begins with the awaited text, so no wait adds reports between the
    // two zeros and the final 100.
    EXPECT_EQ(progress.reports, (std::vector<double>{0, 0, 100}));
    EXPECT_EQ(out.find("waitForResponse"), std::string::npos);
}

TEST(ErasePatternSlot, ShortReplyWaitsAndTimeOutStillEndsWithDbg0)
{
    ConsoleDevice dev;
    dev.cndAnswer = "cnd 1";  // 5 bytes: not an answer yet
    KorvoIo korvo(&dev.io);
    RecordingProgress progress;
    std::string out;
    captureStderr([&] { out = captureStdout([&] { EXPECT_FALSE(korvo.erasePatternSlot(3, &progress)); }); });
    EXPECT_EQ(dev.lines, eraseLines);
    EXPECT_NE(out.find("waitForResponse: (cnd 12) 120000\n"), std::string::npos);
    // 0, 0, then one report per 250 ms pass of the two-minute wait, then 100.
    ASSERT_EQ(progress.reports.size(), 2u + 480u + 1u);
    // Report 2 is the wait's first pass at 0, so report 3 is its second, 250 ms in. The final 100
    // comes although the erase failed; it marks the end and not success.
    EXPECT_DOUBLE_EQ(progress.reports[3], 250 * 100.0 / 120000);
    EXPECT_EQ(progress.reports.back(), 100.0);
}

// Once the erase command went, the generator erases whatever comes next: a
// stop asked during the erase still waits for its answer before DBG 0, and
// the erase fails (the run was stopped) though it was confirmed.
TEST(ErasePatternSlot, StopDuringTheEraseStillWaitsForItsEnd)
{
    // These are the two reports made before the final 100 when the first reply already confirms
    // the erase.
    for (int stopAt : {0, 1}) {
        SCOPED_TRACE(stopAt);
        ConsoleDevice dev;
        dev.cndAnswer = "cnd 12 done\r\n";
        KorvoIo korvo(&dev.io);
        RecordingProgress progress;
        progress.stopAt = stopAt;
        bool confirmed = false;
        captureStderr([&] {
            captureStdout([&] { EXPECT_FALSE(korvo.erasePatternSlot(3, &progress, &confirmed)); });
        });
        EXPECT_EQ(dev.lines, eraseLines);
        // The two results differ on purpose: the return value is false because of the stop, while
        // confirmed tells that the generator reported the erase done.
        EXPECT_TRUE(confirmed);
    }
}

// A stop during the wait for a late answer: the wait goes on to its end.
TEST(ErasePatternSlot, StopDuringTheWaitGoesOnWaiting)
{
    ConsoleDevice dev;
    dev.cndAnswer = "cnd 1";
    KorvoIo korvo(&dev.io);
    korvo.eraseWaitMs = 2000;
    korvo.lateAnswerMs = 0;
    RecordingProgress progress;
    // Report 3 is the second pass of the wait. A stop there would end waitForResponse if called
    // directly; within an erase the remaining six passes must still run.
    progress.stopAt = 3;
    // Starts as true so that the false expected below must come from the call.
    bool confirmed = true;
    std::string out;
    captureStderr([&] {
        out = captureStdout([&] { EXPECT_FALSE(korvo.erasePatternSlot(3, &progress, &confirmed)); });
    });
    EXPECT_EQ(dev.lines, eraseLines);
    EXPECT_FALSE(confirmed);
    // 0, 0, one report per 250 ms pass of the whole wait, then 100.
    EXPECT_EQ(progress.reports.size(), 2u + 8u + 1u);
}

TEST(EnterBootloader, SendsTheIspLine)
{
    ConsoleDevice dev;
    KorvoIo korvo(&dev.io);
    // The device answers nothing here, so true means that the line was sent, not that the
    // generator switched.
    captureStderr([&] { EXPECT_TRUE(korvo.enterBootloader()); });
    EXPECT_EQ(dev.lines, (std::vector<std::string>{"\r\n", "\r\nISP 32 1\r\n"}));
}

} // namespace
