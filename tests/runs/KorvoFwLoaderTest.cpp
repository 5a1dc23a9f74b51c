// The firmware run's loader: write progress goes to the run's report, and a
// report that answers false ends the write after the block just written.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "GeneratorProbe.h"
#include "KorvoFwLoader.h"
#include "WriteCutModel.h"
#include "WritePeer.h"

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

constexpr uint32_t Flash = 0x08000000;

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

// One report for each block the bootloader acknowledged: the share of the
// write sent before it.
TEST(KorvoFwLoader, ReportsEveryAcknowledgedBlock)
{
    Recorder report;
    KorvoFwLoader loader(&report);
    auto *peer = new WritePeer;
    loader.io = peer;
    const std::vector<uint8_t> data(600, 0x5A);
    EXPECT_EQ(loader.writeMemory(Flash, data.data(), 600), BootOk);
    EXPECT_TRUE(peer->errors.empty());
    ASSERT_GE(peer->blocks.size(), 3u);
    ASSERT_EQ(report.seen.size(), peer->blocks.size());
    for (size_t k = 0; k < report.seen.size(); ++k)
        EXPECT_NEAR(report.seen[k], 100.0 * (peer->blocks[k].address - Flash) / 600.0, 1e-9) << k;
    EXPECT_EQ(report.seen[0], 0.0);
    EXPECT_EQ(loader.blocksWritten, peer->blocks.size());
}

TEST(KorvoFwLoader, AStopAnswerEndsTheWriteAfterThatBlock)
{
    Recorder report;
    report.stopAt = 2;
    KorvoFwLoader loader(&report);
    auto *peer = new WritePeer;
    loader.io = peer;
    const std::vector<uint8_t> data(600, 0x5A);
    EXPECT_EQ(loader.writeMemory(Flash, data.data(), 600), BootStopped);
    EXPECT_EQ(report.seen.size(), 2u);
    EXPECT_EQ(loader.blocksWritten, 2u);
    // Two whole blocks went out, nothing of the third.
    ASSERT_EQ(peer->blocks.size(), 2u);
    EXPECT_EQ(peer->written.size(), 2 * (7 + 2u) + peer->blocks[0].data.size() + peer->blocks[1].data.size());
}

TEST(KorvoFwLoader, WithoutAReportItGoesOn)
{
    KorvoFwLoader loader(nullptr);
    auto *peer = new WritePeer;
    loader.io = peer;
    const std::vector<uint8_t> data(600, 0x5A);
    EXPECT_EQ(loader.writeMemory(Flash, data.data(), 600), BootOk);
    EXPECT_EQ(loader.blocksWritten, peer->blocks.size());
    EXPECT_EQ(peer->blocks.back().address + peer->blocks.back().data.size(), Flash + 600);
}

// What a run that finds the generator silent sends before the bootloader's
// synchronisation is the probe's register reads: no block of the loader's
// leaves a cut that these, 0x7F and the filler complete (by the model).
TEST(KorvoFwLoader, NoBlockLeavesACutTheProbeCompletes)
{
    KorvoFwLoader loader(nullptr);
    const std::vector<uint8_t> probe = unansweredProbeBytes();
    ASSERT_FALSE(probe.empty());
    ASSERT_EQ(loader.leadIns, std::vector<std::vector<uint8_t>>{probe});
    auto *peer = new WritePeer;
    loader.io = peer;
    std::mt19937 rng(77);
    std::vector<uint8_t> data(16 * 1024);
    for (uint8_t &b : data)
        b = uint8_t(rng());
    EXPECT_EQ(loader.writeMemory(Flash, data.data(), uint32_t(data.size())), BootOk);
    EXPECT_TRUE(peer->errors.empty());
    uint32_t next = Flash;
    for (const WritePeer::Block &b : peer->blocks) {
        ASSERT_EQ(b.address, next);
        EXPECT_FALSE(cutmodel::anyCutCompletes(b.address, b.data.data(), uint32_t(b.data.size()), {probe}))
            << b.data.size() << " bytes at 0x" << std::hex << b.address;
        next += uint32_t(b.data.size());
    }
    EXPECT_EQ(next, Flash + data.size());
}
