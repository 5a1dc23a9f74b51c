// The wizard's firmware loader: write progress moves the firmware page's bar.
#include <QTimer>

#include <gtest/gtest.h>

#include "BarWizard.h"
#include "FakeSerialIo.h"
#include "KorvoFwLoader.h"


TEST(KorvoFwLoader, StartsWithoutTransport)
{
    BarWizard w;
    KorvoFwLoader loader(&w.wizard);
    EXPECT_EQ(loader.io, nullptr);
    EXPECT_EQ(loader.timeoutMs, 2000u);
    EXPECT_EQ(loader.wizard, &w.wizard);
}

TEST(KorvoFwLoader, WriteProgressMovesTheBarAndKeepsTheWindowAlive)
{
    BarWizard w;
    w.bar->setValue(3);
    KorvoFwLoader loader(&w.wizard);
    auto *io = new FakeSerialIo;
    loader.io = io;
    size_t at = 0;
    for (size_t n : {256u, 256u, 88u}) {
        io->reply(at + 2, {0x79});
        io->reply(at + 7, {0x79});
        io->reply(at + 7 + n + 2, {0x79});
        at += 7 + n + 2;
    }
    // Events posted before the write run during its reports.
    int ticks = 0;
    QTimer::singleShot(0, [&] { ++ticks; });
    const std::vector<uint8_t> data(600, 0x5A);
    EXPECT_EQ(loader.writeMemory(0x08000000, data.data(), 600), BootOk);
    EXPECT_EQ(ticks, 1);
    // The last report is the offset of the last block: 85.33 %.
    EXPECT_EQ(w.bar->value(), 85);
}

TEST(KorvoFwLoader, ReportsGoOnWhateverTheWizardDoes)
{
    BarWizard w;
    KorvoFwLoader loader(&w.wizard);
    for (double p : {0.0, 42.67, 100.0}) {
        EXPECT_TRUE(loader.progress(p));
        EXPECT_EQ(w.bar->value(), int(p + 0.5));
    }
    KorvoFwLoader orphan(nullptr);
    EXPECT_TRUE(orphan.progress(50.0));
}
