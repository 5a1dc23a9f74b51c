// The bootloader client against the simulated generator's STM32 bootloader,
// over a pseudo-terminal. Every synchronisation waits 2 s for a quiet line.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BootSimSupport.h"
#include "SIoWin.h"
#include "SimProcess.h"
#include "Stm32Bootload.h"
#include "TempDir.h"

using bootsim::enterBootloader;
using bootsim::FlashBase;
using bootsim::flashWith;
using bootsim::image;
using testing::HasSubstr;

namespace {

// The simulator with its dumps in a folder of the test's own.
struct BootSim {
    TempDir dir;
    SimProcess sim;

    explicit BootSim(std::vector<std::string> args = {})
        : sim(withDump(std::move(args), dir.path()))
    {
    }

    static std::vector<std::string> withDump(std::vector<std::string> args, const std::string &dir)
    {
        args.push_back("--dump");
        args.push_back(dir);
        return args;
    }

    std::vector<uint8_t> flash() const { return dir.read("flash.bin"); }
};

} // namespace

TEST(BootDevice, FlashesAndStartsTheFirmware)
{
    BootSim s;
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));

    Stm32Bootload boot;
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.openPort(s.sim.path().c_str()), BootOk);
    uint8_t major = 0, minor = 0;
    uint16_t id = 0;
    EXPECT_EQ(boot.get(&major, &minor), BootOk);
    EXPECT_EQ(boot.getId(&id), BootOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "res: 0x79\nget_version[0x31]\n");
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(id, 0x0413);

    const auto data = image(70001, 1); // over sector boundaries, odd length
    EXPECT_EQ(boot.erase(0xFF), BootOk);
    EXPECT_EQ(boot.writeMemory(FlashBase, data.data(), uint32_t(data.size())), BootOk);
    EXPECT_EQ(boot.go(FlashBase), BootOk);
    EXPECT_TRUE(s.sim.waitForLog("now running the generator", 2000)) << s.sim.log();
    EXPECT_TRUE(s.flash() == flashWith(FlashBase, data));
}

TEST(BootDevice, ExtendedEraseAfterWriteUnprotect)
{
    BootSim s({"--boot-erase=extended"});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));

    Stm32Bootload boot;
    ASSERT_EQ(boot.openPort(s.sim.path().c_str()), BootOk);
    // A first image, so that the erase has something to remove.
    const auto first = image(3000, 2);
    ASSERT_EQ(boot.writeMemory(FlashBase + 0x4000, first.data(), uint32_t(first.size())), BootOk);
    // The part resets after removing the protection and is synchronised again.
    EXPECT_EQ(boot.writeUnprotect(), BootOk);
    // This part offers only EXTENDED ERASE.
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.erase(0xFF), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");
    EXPECT_EQ(boot.extendedErase(), BootOk);
    EXPECT_EQ(boot.timeoutMs, 2000u);
    const auto data = image(1000, 3);
    EXPECT_EQ(boot.writeMemory(FlashBase + 0x4000, data.data(), uint32_t(data.size())), BootOk);
    EXPECT_TRUE(s.flash() == flashWith(FlashBase + 0x4000, data));
}

TEST(BootDevice, NoAnswerToSynchronisation)
{
    BootSim s({"--boot-no-sync"});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));
    Stm32Bootload boot;
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.openPort(s.sim.path().c_str()), BootNoSync);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "readyForRead: 0\nres: 0xff\n");
}

TEST(BootDevice, OnlyTheBootloaderLineSettingsAreHeard)
{
    BootSim s;
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));
    SIoWin port;
    ASSERT_TRUE(port.open(s.sim.path().c_str(), 0, 8, 0, 1)); // 9600 baud
    port.flushInput(300);
    port.putByte(0x7F);
    EXPECT_EQ(port.waitReadable(500), 0);
    EXPECT_TRUE(s.sim.waitForLog("line settings do not match", 1000));
    ASSERT_TRUE(port.open(s.sim.path().c_str(), 3, 8, 0, 1)); // 115200 8E1
    port.putByte(0x7F);
    ASSERT_EQ(port.waitReadable(2000), 1);
    uint8_t answer = 0;
    EXPECT_EQ(port.read(&answer, 1), 1);
    EXPECT_EQ(answer, 0x79);
}

TEST(BootDevice, RefusedWriteBlockEndsTheWrite)
{
    BootSim s({"--boot-nack-write=2"});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));
    Stm32Bootload boot;
    ASSERT_EQ(boot.openPort(s.sim.path().c_str()), BootOk);
    ASSERT_EQ(boot.erase(0xFF), BootOk);
    const auto data = image(1000, 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.writeMemory(FlashBase, data.data(), uint32_t(data.size())), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");
    // The first block stays written.
    EXPECT_TRUE(s.flash() == flashWith(FlashBase, std::vector<uint8_t>(data.begin(), data.begin() + 256)));
}

TEST(BootDevice, HangUpDuringTheWrite)
{
    BootSim s({"--boot-hangup-write=3"});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));
    Stm32Bootload boot;
    ASSERT_EQ(boot.openPort(s.sim.path().c_str()), BootOk);
    const auto data = image(1000, 5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.writeMemory(FlashBase, data.data(), uint32_t(data.size())), BootProtocolError);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("readyForRead: "));
    EXPECT_THAT(out, HasSubstr("expected 0x79, received 0xff\n"));
    EXPECT_TRUE(s.sim.waitExit(3000));
    EXPECT_TRUE(s.flash() == flashWith(FlashBase, std::vector<uint8_t>(data.begin(), data.begin() + 512)));
}

TEST(BootDevice, EraseThatNeverEnds)
{
    BootSim s({"--boot-erase-hang"});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));
    Stm32Bootload boot;
    ASSERT_EQ(boot.openPort(s.sim.path().c_str()), BootOk);
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.erase(0xFF), BootProtocolError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "readyForRead: 0\nexpected 0x79, received 0xff\n");
}
