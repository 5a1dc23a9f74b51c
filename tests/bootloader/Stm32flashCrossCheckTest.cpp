// A third-party client, stm32flash, against the simulated bootloader: it
// writes a HEX file, verifies it, reads it back and starts it. A pseudo-
// terminal cannot keep parity, so it runs with -m 8n1.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "BootSimSupport.h"
#include "SimProcess.h"
#include "TempDir.h"

using bootsim::enterBootloader;
using bootsim::FlashBase;
using bootsim::firmware;
using bootsim::flashWith;

namespace {

// Runs a shell command line with its output in log; returns its exit status.
int run(const std::string &command, const std::string &log)
{
    const std::string line = "timeout 60 " + command + " >" + log + " 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// Writes data as an Intel HEX file for address, made by srec_cat.
void makeHex(const TempDir &dir, const std::string &name, uint32_t address, const std::vector<uint8_t> &data)
{
    const std::string bin = dir.file(name + ".bin");
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    ASSERT_EQ(run("srec_cat " + bin + " -binary -offset " + hex(address) + " -o " + dir.file(name) + " -intel",
                  dir.file("srec_cat.log")),
              0)
        << readText(dir.file("srec_cat.log"));
}

void crossCheck(const std::vector<std::string> &simArgs, uint32_t address, size_t flashSize)
{
    TempDir work, dump;
    std::vector<std::string> args = simArgs;
    // An erased part, so that the dump shows exactly what stm32flash wrote.
    args.insert(args.end(), {"--dump", dump.path(), bootsim::EmptyFlash});
    SimProcess sim(args);
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(enterBootloader(sim));
    const std::string flash = "stm32flash -b 115200 -m 8n1 ";
    const std::string log = work.file("stm32flash.log");

    // Two programs over the same pages, the second the longer: it verifies
    // only if stm32flash's erase really cleared the first, and it leaves
    // nothing of the first behind.
    const auto first = firmware(37000, 10, address);
    const auto second = firmware(40000, 11, address);
    ASSERT_NO_FATAL_FAILURE(makeHex(work, "first.hex", address, first));
    ASSERT_NO_FATAL_FAILURE(makeHex(work, "second.hex", address, second));
    ASSERT_EQ(run(flash + "-w " + work.file("first.hex") + " -v " + sim.path(), log), 0) << readText(log);
    ASSERT_EQ(run(flash + "-w " + work.file("second.hex") + " -v " + sim.path(), log), 0) << readText(log);
    EXPECT_NE(readText(log).find("Wrote and verified address " + hex(address + 40000)), std::string::npos)
        << readText(log);

    // Read back what it wrote.
    const std::string back = work.file("back.bin");
    ASSERT_EQ(run(flash + "-S " + hex(address) + ":40000 -r " + back + " " + sim.path(), log), 0) << readText(log);
    EXPECT_TRUE(work.read("back.bin") == second);

    // Start it: the generator runs again.
    ASSERT_EQ(run(flash + "-g " + hex(address) + " " + sim.path(), log), 0) << readText(log);
    EXPECT_TRUE(sim.waitForLog("starting the application at " + hex(address), 2000)) << sim.log();
    EXPECT_TRUE(sim.waitForLog("now running the generator", 2000)) << sim.log();

    // stm32flash erased only the pages it needed; the rest stayed erased.
    EXPECT_TRUE(dump.read("flash.bin") == flashWith(address, second, flashSize));
}

} // namespace

TEST(Stm32flashCrossCheck, F1WithErase)
{
    // 1 KiB pages; stm32flash erases the 40 it needs with ERASE.
    crossCheck({}, FlashBase, bootsim::F1FlashSize);
}

TEST(Stm32flashCrossCheck, F4WithExtendedErase)
{
    // From sector 3 (16 KiB) over sector 4 (64 KiB), with EXTENDED ERASE.
    crossCheck({"--boot-part=f4"}, FlashBase + 0xC000, bootsim::F4FlashSize);
}
