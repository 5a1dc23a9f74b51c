// The firmware run's loader: write progress goes to the run's report, and a
// report that answers false ends the write after the block just written.
#include <vector>

#include <gtest/gtest.h>

#include "FakeSerialIo.h"
#include "KorvoFwLoader.h"

namespace {

class Recorder final : public KorvoProgress {
public:
    bool update(double percent) override
    {
        seen.push_back(percent);
        return int(seen.size()) != stopAt;
    }
    std::vector<double> seen;
    int stopAt = -1; // answer false at this report (1-based)
};

// Scripts the three acknowledgements of each 256/256/88-byte block of a
// 600-byte write.
FakeSerialIo *acknowledgingWrites()
{
    auto *io = new FakeSerialIo;
    size_t at = 0;
    for (size_t n : {256u, 256u, 88u}) {
        io->reply(at + 2, {0x79});
        io->reply(at + 7, {0x79});
        io->reply(at + 7 + n + 2, {0x79});
        at += 7 + n + 2;
    }
    return io;
}

} // namespace

TEST(KorvoFwLoader, StartsWithoutTransport)
{
    Recorder report;
    KorvoFwLoader loader(&report);
    EXPECT_EQ(loader.io, nullptr);
    EXPECT_EQ(loader.timeoutMs, 2000u);
    EXPECT_EQ(loader.report, &report);
    EXPECT_EQ(loader.blocksWritten, 0u);
}

TEST(KorvoFwLoader, ReportsEveryAcknowledgedBlock)
{
    Recorder report;
    KorvoFwLoader loader(&report);
    loader.io = acknowledgingWrites();
    const std::vector<uint8_t> data(600, 0x5A);
    EXPECT_EQ(loader.writeMemory(0x08000000, data.data(), 600), BootOk);
    ASSERT_EQ(report.seen.size(), 3u);
    EXPECT_DOUBLE_EQ(report.seen[0], 0.0);
    EXPECT_NEAR(report.seen[1], 42.67, 0.01);
    EXPECT_NEAR(report.seen[2], 85.33, 0.01);
    EXPECT_EQ(loader.blocksWritten, 3u);
}

TEST(KorvoFwLoader, AStopAnswerEndsTheWriteAfterThatBlock)
{
    Recorder report;
    report.stopAt = 2;
    KorvoFwLoader loader(&report);
    auto *io = acknowledgingWrites();
    loader.io = io;
    const std::vector<uint8_t> data(600, 0x5A);
    EXPECT_EQ(loader.writeMemory(0x08000000, data.data(), 600), BootStopped);
    EXPECT_EQ(report.seen.size(), 2u);
    EXPECT_EQ(loader.blocksWritten, 2u);
    // Two whole blocks went out, nothing of the third.
    EXPECT_EQ(io->written.size(), 2 * (7 + 256 + 2u));
}

TEST(KorvoFwLoader, WithoutAReportItGoesOn)
{
    KorvoFwLoader loader(nullptr);
    loader.io = acknowledgingWrites();
    const std::vector<uint8_t> data(600, 0x5A);
    EXPECT_EQ(loader.writeMemory(0x08000000, data.data(), 600), BootOk);
    EXPECT_EQ(loader.blocksWritten, 3u);
}
