// The whole firmware update through a Win32 COM port, as the firmware page
// runs it: the generator protocol at 8N1 restarts the generator into its
// STM32 bootloader; the port is opened again at 8E1 for the bootloader
// client, which erases, writes, reads back and starts the image; then the generator
// answers again. The Windows build under Wine against the simulator.
#include "WineTestSupport.h"

#include "KorvoIo.h"
#include "SIoWin.h"
#include "Stm32Bootload.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using wine::Clock;
using wine::millisecondsSince;

constexpr uint32_t kFlashBase = 0x08000000;
constexpr size_t kFlashSize = 128 * 1024; // the simulator's default part, an STM32F1

bool generatorAnswers(const std::string &port)
{
    SIoWin io;
    wine::CapturedFd err(2);
    if (!io.open(port.c_str(), 3, 8, 2, 1))
        return false;
    KorvoIo korvo(&io);
    return korvo.probe(1);
}

TEST(Bootloader, FirmwareUpdate)
{
    WINE_PORT(port, "KORVO_WINE_BOOT");
    const std::string dump = wine::setting("KORVO_WINE_BOOT_DUMP");
    ASSERT_FALSE(dump.empty());
    std::vector<uint8_t> firmware = wine::pattern(20000, 3); // 78 whole blocks and 32 bytes
    // A vector table the part will start: stack pointer in SRAM, reset
    // address inside the image with the Thumb bit.
    const uint8_t vectors[8] = {0x00, 0x50, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
    std::copy(vectors, vectors + 8, firmware.begin());

    // 1. The generator, through its own protocol.
    {
        auto serialIo = std::make_unique<SIoWin>();
        ASSERT_TRUE(serialIo->open(port.c_str(), 3, 8, 2, 1));
        KorvoIo korvo(serialIo.get());
        ASSERT_TRUE(korvo.probe(3));
        wine::CapturedFd err(2);
        EXPECT_TRUE(korvo.enterBootloader());
        Sleep(1000);
    }

    // 2. The bootloader, on the port opened again at 8E1.
    {
        Stm32Bootload loader;
        wine::CapturedFd out(1);
        BootResult opened = loader.openPort(port.c_str());
        BootResult erased = opened ? opened : loader.eraseAll();
        BootResult written = erased ? erased : loader.writeMemory(kFlashBase, firmware.data(), uint32_t(firmware.size()));
        BootResult verified =
            written ? written : loader.verifyMemory(kFlashBase, firmware.data(), uint32_t(firmware.size()));
        BootResult started = verified ? verified : loader.go(kFlashBase);
        const std::string log = out.finish();
        ASSERT_EQ(opened, BootOk) << log;
        ASSERT_EQ(erased, BootOk) << log;
        ASSERT_EQ(written, BootOk) << log;
        ASSERT_EQ(verified, BootOk) << log;
        ASSERT_EQ(started, BootOk) << log;
    }

    // 3. The new firmware runs: the generator answers again.
    bool answers = false;
    for (auto start = Clock::now(); !answers && millisecondsSince(start) < 5000;)
        answers = generatorAnswers(port);
    EXPECT_TRUE(answers);

    std::vector<uint8_t> expected(kFlashSize, 0xFF);
    std::copy(firmware.begin(), firmware.end(), expected.begin());
    const std::vector<uint8_t> flash = wine::readHostFile(dump + "/flash.bin");
    ASSERT_EQ(flash.size(), expected.size());
    EXPECT_TRUE(flash == expected);
}

} // namespace
