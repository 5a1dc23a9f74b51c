// The whole firmware update against the simulated generator, step by step as
// the firmware page runs it: the HEX file's image is checked; the generator
// protocol at 8N1 checks the generator and restarts it into its bootloader;
// the port is closed and opened again at 8E1 for the bootloader client, which
// asks the part who it is, checks that the image fits, erases with the
// command the part offers, writes, reads back and starts the image; then the
// generator answers again.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "BootSimSupport.h"
#include "FirmwareChecks.h"
#include "FirmwareFile.h"
#include "KorvoIo.h"
#include "SIoWin.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "Stm32Bootload.h"
#include "TempDir.h"

using bootsim::FlashBase;
using bootsim::firmware;
using bootsim::image;

namespace {

void writeFile(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

// Whether the generator (not its bootloader) answers on the port at 8N1.
bool generatorAnswers(const std::string &port)
{
    SIoWin serial;
    if (!serial.open(port.c_str(), 3, 8, 2, 1))
        return false;
    KorvoIo korvo(&serial);
    return korvo.probe(3);
}

} // namespace

TEST(FirmwareSequence, UpdatesTheGeneratorFromAHexFile)
{
    TempDir work, dump;
    // Two pieces with a gap between them, joined by srec_cat into one file.
    const auto low = firmware(10000, 21), high = image(6001, 22);
    writeFile(work.file("low.bin"), low);
    writeFile(work.file("high.bin"), high);
    const std::string hex = work.file("firmware.hex");
    const std::string cmd = "srec_cat " + work.file("low.bin") + " -binary -offset 0x08000000 " +
        work.file("high.bin") + " -binary -offset 0x08008000 -o " + hex + " -intel >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    uint8_t *raw = nullptr;
    uint32_t size = 0, base = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(readHexFile(hex.c_str(), &raw, &size, &base, 0));
    testing::internal::GetCapturedStdout();
    std::unique_ptr<uint8_t, decltype(&std::free)> data(raw, &std::free);
    ASSERT_EQ(base, FlashBase);
    ASSERT_EQ(size, 0x8000u + 6001u);
    ASSERT_EQ(checkFirmwareImage(data.get(), size, base), "");

    SimProcess sim({"--dump", dump.path()});
    ASSERT_TRUE(sim.ok());

    // 1. The generator, through its own protocol at 8N1.
    auto *serialIo = new SIoWin;
    ASSERT_TRUE(serialIo->open(sim.path().c_str(), 3, 8, 2, 1));
    auto *korvoIo = new KorvoIo(serialIo);
    ASSERT_TRUE(korvoIo->probe(3));
    EXPECT_TRUE(korvoIo->enterBootloader());
    // The port is closed once the generator has restarted into its bootloader.
    ASSERT_TRUE(sim.waitForLog("now running the bootloader", 2000)) << sim.log();
    delete korvoIo;
    delete serialIo;

    // 2. The bootloader, on the same port opened again at 8E1.
    {
        Stm32Bootload loader;
        simTimings().applyTo(loader);
        // Each step only when the one before succeeded, as the page runs them.
        testing::internal::CaptureStdout();
        uint16_t id = 0;
        BootResult opened = loader.openPort(sim.path().c_str());
        BootResult named = opened ? opened : loader.get(nullptr, nullptr);
        named = named ? named : loader.getId(&id);
        const std::string fits = named ? std::string("not asked") : checkFirmwareFits(size, id);
        BootResult erased = !fits.empty() ? BootProtocolError : loader.eraseAll();
        BootResult written = erased ? erased : loader.writeMemory(base, data.get(), size);
        BootResult verified = written ? written : loader.verifyMemory(base, data.get(), size);
        BootResult started = verified ? verified : loader.go(base);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "res: 0x79\nget_version[0x22]\n");
        ASSERT_EQ(opened, BootOk);
        ASSERT_EQ(named, BootOk);
        EXPECT_EQ(id, 0x0410);
        ASSERT_EQ(fits, "");
        ASSERT_EQ(erased, BootOk);
        ASSERT_EQ(written, BootOk);
        ASSERT_EQ(verified, BootOk);
        ASSERT_EQ(started, BootOk);
    } // closes the port

    // 3. The new firmware runs: the generator answers again.
    ASSERT_TRUE(sim.waitForLog("now running the generator", 1000)) << sim.log();
    EXPECT_TRUE(generatorAnswers(sim.path()));

    // The flash holds the file's image, its gap filled with 0x00 as read,
    // and is erased beyond it.
    std::vector<uint8_t> expected(bootsim::F1FlashSize, 0xFF);
    std::copy(data.get(), data.get() + size, expected.begin());
    const auto flash = dump.read("flash.bin");
    ASSERT_EQ(flash.size(), expected.size());
    EXPECT_TRUE(flash == expected);
    EXPECT_EQ(flash[10000], 0x00);
    EXPECT_EQ(flash[0x8000 + 6001], 0xFF);
}
