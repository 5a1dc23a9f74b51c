// The bootloader client against the simulated generator's STM32 bootloader,
// over a pseudo-terminal, with the waits shortened to the simulated part's
// (every synchronisation first waits for a quiet line).
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BootSimSupport.h"
#include "SIoWin.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "Stm32Bootload.h"
#include "TempDir.h"

using bootsim::enterBootloader;
using bootsim::FlashBase;
using bootsim::firmware;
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

// A whole update on each simulated part: the erase command comes from
// GET's list, the odd length goes out in whole words, the read-back matches,
// and GO starts the new program.
struct PartCase {
    const char *name;
    std::vector<std::string> args;
    const char *identity; // stdout of openPort and get
    uint16_t productId;
    uint8_t erase;
    size_t flashSize;
};

void PrintTo(const PartCase &c, std::ostream *os) { *os << c.name; }

class BootDeviceParts : public testing::TestWithParam<PartCase> {};

TEST_P(BootDeviceParts, FlashesVerifiesAndStartsTheFirmware)
{
    const PartCase &c = GetParam();
    BootSim s(c.args);
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));

    Stm32Bootload boot;

    simTimings().applyTo(boot);
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.openPort(s.sim.path().c_str()), BootOk);
    uint16_t id = 0;
    EXPECT_EQ(boot.get(nullptr, nullptr), BootOk);
    EXPECT_EQ(boot.getId(&id), BootOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.identity);
    EXPECT_EQ(id, c.productId);
    EXPECT_TRUE(boot.offers(c.erase));

    const auto data = firmware(70001, 1); // over page and sector boundaries, odd length
    EXPECT_EQ(boot.eraseAll(), BootOk);
    EXPECT_EQ(boot.writeMemory(FlashBase, data.data(), uint32_t(data.size())), BootOk);
    uint32_t where = 0;
    EXPECT_EQ(boot.verifyMemory(FlashBase, data.data(), uint32_t(data.size()), &where), BootOk) << std::hex << where;
    EXPECT_EQ(boot.go(FlashBase), BootOk);
    EXPECT_TRUE(s.sim.waitForLog("now running the generator", 2000)) << s.sim.log();
    EXPECT_TRUE(s.flash() == flashWith(FlashBase, data, c.flashSize));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, BootDeviceParts,
    testing::Values(PartCase{"f1", {}, "res: 0x79\nget_version[0x22]\n", 0x0410, 0x43, bootsim::F1FlashSize},
                    PartCase{"f4", {"--boot-part=f4"}, "res: 0x79\nget_version[0x31]\n", 0x0413, 0x44,
                             bootsim::F4FlashSize}),
    [](const testing::TestParamInfo<PartCase> &info) { return std::string(info.param.name); });

TEST(BootDevice, ExtendedEraseAfterWriteUnprotect)
{
    BootSim s({"--boot-part=f4", "--boot-erase-ms=500"});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));

    Stm32Bootload boot;

    simTimings().applyTo(boot);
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
    EXPECT_EQ(boot.timeoutMs, simTimings().bootAnswerMs); // the usual wait again after the erase's
    const auto data = image(1000, 3);
    EXPECT_EQ(boot.writeMemory(FlashBase + 0x4000, data.data(), uint32_t(data.size())), BootOk);
    EXPECT_TRUE(s.flash() == flashWith(FlashBase + 0x4000, data, bootsim::F4FlashSize));
}

TEST(BootDevice, NoAnswerToSynchronisation)
{
    BootSim s({"--boot-no-sync"});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));
    Stm32Bootload boot;
    simTimings().applyTo(boot);
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.openPort(s.sim.path().c_str()), BootNoSync);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "readyForRead: 0\nres: 0xff\nsync: no answer to 320 filler bytes\nreadyForRead: 0\nres: 0xff\n");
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

// After a failure past synchronisation the bootloader is still synchronised;
// a new loader on the same port reaches it through the filler and finishes.
TEST(BootDevice, RefusedWriteBlockThenANewRunFinishes)
{
    BootSim s({"--boot-nack-write=2"});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));
    const auto data = firmware(1000, 4);
    {
        Stm32Bootload boot;
        simTimings().applyTo(boot);
        ASSERT_EQ(boot.openPort(s.sim.path().c_str()), BootOk);
        ASSERT_EQ(boot.eraseAll(), BootOk);
        uint32_t where = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(boot.writeMemory(FlashBase, data.data(), uint32_t(data.size()), &where), BootProtocolError);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "expected 0x79, received 0x1f\n");
        // The failure names the refused block; the first block, up to it,
        // stays written.
        const std::vector<bootsim::LoggedWrite> writes = bootsim::loggedWrites(s.sim.log());
        ASSERT_EQ(writes.size(), 2u) << s.sim.log();
        EXPECT_EQ(writes[0].address, FlashBase);
        EXPECT_EQ(writes[1].address, writes[0].address + writes[0].length);
        EXPECT_EQ(where, writes[1].address);
        const std::vector<uint8_t> firstBlock(data.begin(), data.begin() + long(writes[0].length));
        EXPECT_TRUE(s.flash() == flashWith(FlashBase, firstBlock));
    }
    Stm32Bootload again;
    simTimings().applyTo(again);
    testing::internal::CaptureStdout();
    EXPECT_EQ(again.openPort(s.sim.path().c_str()), BootOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "readyForRead: 0\nres: 0xff\nsync: the bootloader answered after 16 filler bytes, which ended the "
              "command it was waiting in\nres: 0x1f\n");
    EXPECT_EQ(again.eraseAll(), BootOk);
    EXPECT_EQ(again.writeMemory(FlashBase, data.data(), uint32_t(data.size())), BootOk);
    EXPECT_EQ(again.verifyMemory(FlashBase, data.data(), uint32_t(data.size())), BootOk);
    EXPECT_TRUE(s.flash() == flashWith(FlashBase, data));
}

TEST(BootDevice, HangUpDuringTheWrite)
{
    BootSim s({"--boot-hangup-write=3", bootsim::EmptyFlash});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));
    Stm32Bootload boot;
    simTimings().applyTo(boot);
    ASSERT_EQ(boot.openPort(s.sim.path().c_str()), BootOk);
    const auto data = image(1000, 5);
    uint32_t where = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.writeMemory(FlashBase, data.data(), uint32_t(data.size()), &where), BootProtocolError);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("readyForRead: "));
    EXPECT_THAT(out, HasSubstr("expected 0x79, received 0xff\n"));
    EXPECT_TRUE(s.sim.waitExit(3000));
    // The third block was in when the line went: the flash holds the data
    // up to its end, and the failure names it.
    const std::vector<bootsim::LoggedWrite> writes = bootsim::loggedWrites(s.sim.log());
    ASSERT_EQ(writes.size(), 3u) << s.sim.log();
    EXPECT_EQ(writes[0].address, FlashBase);
    for (size_t k = 1; k < writes.size(); ++k)
        EXPECT_EQ(writes[k].address, writes[k - 1].address + writes[k - 1].length);
    EXPECT_EQ(where, writes[2].address);
    const size_t written = writes[2].address + writes[2].length - FlashBase;
    ASSERT_LE(written, data.size());
    EXPECT_TRUE(s.flash() == flashWith(FlashBase, std::vector<uint8_t>(data.begin(), data.begin() + long(written))));
}

// A cable pulled and plugged in again: the port is back under its name, the
// part still in its bootloader, and a new run finishes the update.
TEST(BootDevice, HangUpThenBackUnderTheSameName)
{
    TempDir links;
    const std::string link = links.file("port");
    BootSim s({"--boot-hangup-write=3", "--link", link});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_EQ(s.sim.path(), link);
    ASSERT_TRUE(enterBootloader(s.sim));
    const auto data = firmware(1000, 6);
    {
        Stm32Bootload boot;
        simTimings().applyTo(boot);
        ASSERT_EQ(boot.openPort(link.c_str()), BootOk);
        ASSERT_EQ(boot.eraseAll(), BootOk);
        testing::internal::CaptureStdout();
        EXPECT_EQ(boot.writeMemory(FlashBase, data.data(), uint32_t(data.size())), BootProtocolError);
        testing::internal::GetCapturedStdout();
    }
    ASSERT_TRUE(s.sim.waitForLog("back on the line", 5000)) << s.sim.log();
    Stm32Bootload again;
    simTimings().applyTo(again);
    testing::internal::CaptureStdout();
    EXPECT_EQ(again.openPort(link.c_str()), BootOk);
    EXPECT_EQ(again.eraseAll(), BootOk);
    EXPECT_EQ(again.writeMemory(FlashBase, data.data(), uint32_t(data.size())), BootOk);
    EXPECT_EQ(again.verifyMemory(FlashBase, data.data(), uint32_t(data.size())), BootOk);
    EXPECT_EQ(again.go(FlashBase), BootOk);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(s.sim.waitForLog("now running the generator", 2000)) << s.sim.log();
    EXPECT_TRUE(s.flash() == flashWith(FlashBase, data));
}

// The erase is waited for up to its time-out, shortened here: an erase
// that never answers fails the same way after any wait.
TEST(BootDevice, EraseThatNeverAnswers)
{
    BootSim s({"--boot-erase-hang"});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));
    {
        Stm32Bootload boot;
        simTimings().applyTo(boot);
        boot.timings.eraseMs = 1000;
        ASSERT_EQ(boot.openPort(s.sim.path().c_str()), BootOk);
        testing::internal::CaptureStdout();
        EXPECT_EQ(boot.eraseAll(), BootProtocolError);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "get_version[0x22]\nreadyForRead: 0\nexpected 0x79, received 0xff\n");
    }
    Stm32Bootload again;
    simTimings().applyTo(again);
    testing::internal::CaptureStdout();
    EXPECT_EQ(again.openPort(s.sim.path().c_str()), BootOk);
    EXPECT_EQ(again.eraseAll(), BootOk);
    testing::internal::GetCapturedStdout();
}

TEST(BootDevice, CorruptedReadBackIsFound)
{
    BootSim s({"--boot-corrupt-read=2"});
    ASSERT_TRUE(s.sim.ok());
    ASSERT_TRUE(enterBootloader(s.sim));
    Stm32Bootload boot;
    simTimings().applyTo(boot);
    ASSERT_EQ(boot.openPort(s.sim.path().c_str()), BootOk);
    const auto data = firmware(1000, 7);
    ASSERT_EQ(boot.eraseAll(), BootOk);
    ASSERT_EQ(boot.writeMemory(FlashBase, data.data(), uint32_t(data.size())), BootOk);
    uint32_t where = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(boot.verifyMemory(FlashBase, data.data(), uint32_t(data.size()), &where), BootVerifyFailed);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("verify: 0x08000180 holds"));
    // The second block's middle byte.
    EXPECT_EQ(where, FlashBase + 256 + 128);
}
