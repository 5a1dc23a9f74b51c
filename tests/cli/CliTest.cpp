// korvo-cli as a user runs it: a child process with its own environment (no
// display), against the simulated generator on a pseudo-terminal.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QImageWriter>
#include <QString>

#include <gtest/gtest.h>

#include "BootSimSupport.h"
#include "CliProcess.h"
#include "FlashAfter.h"
#include "HexText.h"
#include "KorvoIo.h"
#include "PatternImage.h"
#include "SIoWin.h"
#include "Ser2NetBridge.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "StoppedRunHolds.h"
#include "TempDir.h"

// Runs korvo-cli and compares its exit status, its two output streams and, where a simulator takes
// part, the simulator's log and dumped files with what the run should leave. A test that needs the
// simulator starts it first, because the path of its terminal goes into the child's environment
// and into the expected text. Input files are then written to a temporary folder and the command
// is run. Runs that need no interference go through one blocking helper, while tests that send
// signals or read output midway drive the child process themselves. The fixture keeps the firmware
// bytes generated last, so that the flash dump can be checked against them.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The line ends are dropped, so "a\nb\n" and "a\nb" both give two entries and an empty text gives
// none. Callers that use front() or back() therefore check for an empty result first. A carriage
// return before the line end stays in the entry.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}



// Collected once wait() has returned, so both texts belong to the same run as the status.
struct Result {
    int status;
    std::string out, err;
};

// An Intel HEX file of data at 0x08000000.
void writeHex(const std::string &path, const std::vector<uint8_t> &data)
{
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before a child process reads it.
    std::ofstream(path) << hexText(0x08000000, data);
}

class Cli : public ::testing::Test {
protected:
    // Used both to announce the port in the environment and in the expected output, so the two
    // cannot drift apart.
    static constexpr const char *friendlyName = "Korvo simulated generator";

    // The fixed options go in front of the caller's. The ASSERT leaves only this function, not the
    // test that called it, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop there too.
    // On a second call the new simulator is constructed before the old object is destroyed.
    void startSim(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--dump", dump.path(), "--erase-ms", "20"});
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ok());
    }

    // Port discovery sees an empty device tree plus the simulator's terminal.
    std::map<std::string, std::string> env() const
    {
        // Without a simulator the list of virtual ports is an empty string, so tests that need no
        // generator can use the same environment. With one, the entry has the form path=name. The
        // log lands under home and not in the real user's data folder.
        return {{"KORVO_SYSFS_ROOT", sysfs.path()},
                {"KORVO_VIRTUAL_PORTS", sim ? sim->path() + "=" + friendlyName : std::string()},
                {"XDG_DATA_HOME", home.path()},
                {"KORVO_TIMINGS", simTimingsText()}};
    }

    // Blocks until the child ends or the time is up, so it suits only runs that are left alone. A
    // test that must signal the child or wait for a certain line creates its own CliProcess.
    Result run(const std::vector<std::string> &args, int timeoutMs = 120000)
    {
        CliProcess cli(args, env(), work.path());
        const int status = cli.wait(timeoutMs);
        return {status, cli.out(), cli.err()};
    }

    // Keeps the bytes in data for the later comparison with the flash dump. A second call
    // overwrites both data and fw.hex, so compare before generating another image.
    std::string firmwareFile(size_t bytes)
    {
        data = bootsim::firmware(bytes, 3);
        const std::string path = work.file("fw.hex");
        writeHex(path, data);
        return path;
    }

    std::string logFile() const { return readFile(home.file("korvo-setup/korvo-setup.log")); }

    void stopUploadWith(int signal, const std::string &stopped);
    void quitWith(int first, int second);

    // Members are destroyed in reverse order, so the simulator object goes before the folders that
    // it and the child processes were given. Keep the folders declared ahead of it.
    TempDir sysfs, home, work, dump;
    std::unique_ptr<SimProcess> sim;
    std::vector<uint8_t> data;
};

} // namespace

TEST_F(Cli, PortsListsAVirtualPortWithItsFriendlyName)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    auto vars = env();
    // The second entry has nothing after its equals sign. It must still be listed, with the tab
    // and an empty name, so that each line keeps two columns.
    vars["KORVO_VIRTUAL_PORTS"] = sim->path() + "=" + friendlyName + ";/dev/korvo-unnamed=";
    CliProcess cli({"ports"}, vars, work.path());
    EXPECT_EQ(cli.wait(), 0);
    EXPECT_EQ(cli.out(), sim->path() + "\t" + friendlyName + "\n/dev/korvo-unnamed\t\n");
    EXPECT_EQ(cli.err(), "");
}

// ports --watch: the list, then each port that comes or goes (a
// pseudo-terminal linked into and removed from the watched folder of port
// links) as it happens, until Ctrl-C, which ends it with status 0.
TEST_F(Cli, PortsWatchPrintsThePortsThatComeAndGo)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    TempDir links;
    auto vars = env();
    // The watch is pointed at an empty folder of the test's own, so that only the link made below
    // can come or go.
    vars["KORVO_PORT_DIR"] = links.path();
    CliProcess cli({"ports", "--watch"}, vars, work.path());
    // The list is printed once the watch runs.
    const std::string listed = sim->path() + "\t" + friendlyName + "\n";
    // Waiting here fixes the order of events: a link made before the list was printed could appear
    // in the list instead of as an added port.
    ASSERT_TRUE(cli.waitForOutput(listed, 20000)) << cli.err();

    const std::string link = links.file("COM5");
    ASSERT_EQ(::symlink(sim->path().c_str(), link.c_str()), 0);
    const std::string added = "+ " + link + "\tVirtual Serial Port (COM5)\n";
    EXPECT_TRUE(cli.waitForOutput(added, 20000)) << cli.out();
    // The link is removed only after the wait for its "+" line, since a port that comes and goes
    // too quickly might not be reported at all. The "-" line carries the path alone, without the
    // friendly name.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    const std::string removed = "- " + link + "\n";
    EXPECT_TRUE(cli.waitForOutput(removed, 20000)) << cli.out();

    kill(cli.pid(), SIGINT);
    EXPECT_EQ(cli.wait(20000), 0);
    // Comparing the whole output, and not just searching it, also rules out a port reported twice
    // or an extra line before the exit.
    EXPECT_EQ(cli.out(), listed + added + removed);
    EXPECT_EQ(cli.err(), "");
}

TEST_F(Cli, FirmwareUpdateLeavesTheImageInTheSimulator)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    const std::string hex = firmwareFile(3000);

    const Result r = run({"firmware", "--port", sim->path(), hex});

    EXPECT_EQ(r.status, 0) << r.err;
    // The complete transcript in order. Each progress loop adds 11 lines, 0 % to 100 % in tens, so
    // the run prints 6 + 11 + 1 + 11 + 2 = 31 lines. A changed phase name or step width shows up
    // here.
    std::vector<std::string> expected = {
        "fw.hex: 3000 bytes of firmware at 0x08000000, to the generator on " + sim->path(),
        "checking the generator",
        "switching the generator to its bootloader",
        "opening the bootloader",
        "erasing the flash",
        "writing the flash"};
    for (int p = 0; p <= 100; p += 10)
        expected.push_back("writing the flash: " + std::to_string(p) + " %");
    expected.push_back("verifying the flash");
    for (int p = 0; p <= 100; p += 10)
        expected.push_back("verifying the flash: " + std::to_string(p) + " %");
    expected.push_back("starting the new firmware");
    expected.push_back("fw.hex Loaded Successfully. The generator runs the new firmware.");
    EXPECT_EQ(lines(r.out), expected);
    // The libraries' lines go to the log file, with times, not to the screen.
    EXPECT_EQ(r.err, "");
    const std::string log = logFile();
    // The end address is exclusive: 3000 is 0xbb8, so the range runs from 0x08000000 to
    // 0x08000bb8.
    EXPECT_NE(log.find(" korvo-cli: readFirmwareImage: 3000 bytes, [0x08000000 - 0x08000bb8] in 1 block\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" korvo-cli: res: 0x79\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" korvo-cli: exit status 0\n"), std::string::npos) << log;

    // The simulator is a separate process, so the test waits for its log to report the restart
    // before it reads the dump.
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    // The expected flash is the old content with the new image laid over it, so bytes outside the
    // image are checked as well. EXPECT_TRUE around == keeps a failure from printing both byte
    // vectors.
    EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashAfter(bootsim::oldFlash(), {{bootsim::FlashBase, data}}));
}

// The whole 1920 x 1080 picture goes out.
TEST_F(Cli, PatternReplacementLeavesThePictureInTheSimulator)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    QImage picture(320, 180, QImage::Format_RGB32);
    // The colours change along both axes, so a shifted or mirrored picture would differ. Each
    // channel stays within a byte: red reaches 319 * 4 / 5 = 255, green 179 and blue (319 + 179) /
    // 2 = 249.
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x * 4 / 5, y, (x + y) / 2));
    const std::string path = work.file("bars.png");
    ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));

    // The port by its friendly name; the simulated generator's waits,
    // without the pause after each picture block that a real one needs.
    auto vars = env();
    vars["KORVO_TIMINGS"] = simTimingsText();
    CliProcess cli({"pattern", "--port", friendlyName, "--position", "3", path}, vars, work.path());
    // A braced list is evaluated from left to right, so wait() has returned before the two outputs
    // are taken.
    const Result r{cli.wait(240000), cli.out(), cli.err()};

    EXPECT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "bars.png: 320 x 180, scaled to 1920 x 1080, to pattern position 3 of the generator on " +
                               sim->path());
    EXPECT_EQ(out.back(), "KORVO Pattern has been installed. Pattern position 3 holds the new picture.");
    EXPECT_NE(r.out.find("uploading the picture: 90 %\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    ASSERT_TRUE(sim->waitForLog("preview received", 2000)) << sim->log();
    const QImage sent = toPatternImage(fitPatternImage(picture));
    // Copying the buffer in one piece is right only if the rows have no padding. A row is 1920 * 3
    // = 5760 bytes, a multiple of four, so there is none, and the total is 5760 * 1080 = 6220800.
    const std::vector<uint8_t> pixels(sent.constBits(), sent.constBits() + sent.sizeInBytes());
    ASSERT_EQ(pixels.size(), 6220800u);
    EXPECT_TRUE(dump.read("pattern-03.rgb") == pixels);
    const QImage preview = toLcdPreview(sent);
    const std::vector<uint8_t> previewBytes(preview.constBits(), preview.constBits() + preview.sizeInBytes());
    // The number in the file name is the block where the preview starts, for position 3 at 40 *
    // 192 = 7680.
    EXPECT_TRUE(dump.read("preview-7680.rgb565") == previewBytes);
}

TEST_F(Cli, UsageErrorsExitWithTwo)
{
    // No simulator runs and neither fw.hex nor p.png is created, so these errors have to come from
    // the command line alone. The hint names the command's own help once a known command is given,
    // even if the fault lies in options ahead of it, as with "-q -v ports". Otherwise it names the
    // general help.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "korvo-cli: no command given; try 'korvo-cli --help'\n"},
        {{"flash"}, "korvo-cli: unknown command flash; try 'korvo-cli --help'\n"},
        {{"firmware", "fw.hex"}, "korvo-cli: firmware needs --port PORT; try 'korvo-cli firmware --help'\n"},
        {{"firmware", "--port", "COM3"}, "korvo-cli: firmware needs a file; try 'korvo-cli firmware --help'\n"},
        {{"pattern", "--port", "COM3", "p.png"},
         "korvo-cli: pattern needs --position N (0 to 9); try 'korvo-cli pattern --help'\n"},
        {{"pattern", "--port", "COM3", "--position", "10", "p.png"},
         "korvo-cli: --position takes a pattern position from 0 to 9, not 10; try 'korvo-cli pattern --help'\n"},
        {{"ports", "--bootloader"}, "korvo-cli: ports takes no --bootloader; try 'korvo-cli ports --help'\n"},
        {{"probe", "--port", "COM3", "extra"}, "korvo-cli: probe does not take extra; try 'korvo-cli probe --help'\n"},
        {{"probe", "--port"}, "korvo-cli: --port needs a value; try 'korvo-cli probe --help'\n"},
        {{"-q", "-v", "ports"}, "korvo-cli: --quiet and --verbose cannot go together; try 'korvo-cli ports --help'\n"},
        {{"ports", "--fast"}, "korvo-cli: unknown option --fast; try 'korvo-cli ports --help'\n"},
        {{"probe", "--port", "COM3", "--watch"}, "korvo-cli: probe takes no --watch; try 'korvo-cli probe --help'\n"},
        {{"ports", "--watch=yes"}, "korvo-cli: --watch takes no value; try 'korvo-cli ports --help'\n"},
        {{"ports", "--watch", "--watch"}, "korvo-cli: --watch given twice; try 'korvo-cli ports --help'\n"},
        // A second value would silently win over the first.
        {{"pattern", "--port", "COM3", "--position", "1", "--position", "2", "p.png"},
         "korvo-cli: --position given twice; try 'korvo-cli pattern --help'\n"},
        {{"probe", "--port=COM3", "--port", "COM4"}, "korvo-cli: --port given twice; try 'korvo-cli probe --help'\n"},
        {{"--no-verify", "firmware", "--port", "COM3", "--no-verify", "fw.hex"},
         "korvo-cli: --no-verify given twice; try 'korvo-cli firmware --help'\n"},
    };
    // The expected message serves as the label of a failing case, since the loop gives no other
    // sign of which row it is in.
    for (const auto &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, HelpAndVersion)
{
    Result r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "korvo-cli 1.0.0\n");
    r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this usage line. The rest of the help may change freely.
    EXPECT_EQ(r.out.rfind("Usage: korvo-cli [--quiet | --verbose] COMMAND", 0), 0u) << r.out;
    for (const char *command : {"ports", "probe", "firmware", "pattern"}) {
        const std::string usage = std::string("Usage: korvo-cli ") + command;
        // "COMMAND --help" and "help COMMAND" must lead to the same usage text.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command}}) {
            r = run(args);
            EXPECT_EQ(r.status, 0) << command;
            EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

// Each failure ends with its own status and one line on standard error that
// names the cause and where the generator is left.
TEST_F(Cli, FailuresExitWithTheirStatusAndOneLineNamingTheCause)
{
    const std::string refusedHex = work.file("refused.hex");
    std::ofstream(refusedHex) << "S00F000068656C6C6F20202020200000\n"; // an S-record renamed .hex
    const std::string brokenPng = work.file("broken.png");
    std::ofstream(brokenPng) << "not a picture at all";
    // An IDE's export that carries the option bytes after the program: 64
    // lines of code after an address record, the option bytes' address
    // record on line 66, their data on line 67.
    const std::string optionBytesHex = work.file("options.hex");
    {
        std::string text = hexText(0x08000000, bootsim::firmware(1024, 4));
        text.erase(text.rfind(":00000001FF"));
        std::ofstream(optionBytesHex) << text + hexText(0x1FFFF800, {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00});
    }

    struct Case {
        const char *what;
        std::vector<std::string> simArgs;
        std::vector<std::string> args; // "@PORT@" and "@HEX@" stand for the simulator and a good file
        int status;
        // "@PORT@" stands for the simulator's terminal, "@WRITE@" for the
        // address of the namedWrite-th WRITE MEMORY in the simulator's log.
        std::string err;
        unsigned namedWrite = 0;
    };
    const Case cases[] = {
        {"a refused HEX file", {}, {"firmware", "--port", "@PORT@", refusedHex}, 3,
         "korvo-cli: refused.hex: line 1: not an Intel HEX record. The generator is unchanged."},
        {"data outside the flash", {}, {"firmware", "--port", "@PORT@", optionBytesHex}, 3,
         "korvo-cli: options.hex: line 67: data at 0x1FFFF800 is outside the flash (option bytes); this program "
         "writes the flash only. The generator is unchanged."},
        {"a picture that does not decode", {}, {"pattern", "--port", "@PORT@", "--position", "1", brokenPng}, 3,
         "korvo-cli: " + brokenPng + ": it is not a picture the wizard can decode (PNG, JPEG or BMP). The generator is unchanged."},
        {"a port that does not exist", {}, {"firmware", "--port", work.file("no-such-port"), "@HEX@"}, 4,
         "korvo-cli: " + work.file("no-such-port") + ": no such port. The generator is unchanged."},
        {"a network port for a firmware update", {}, {"firmware", "--port", "127.0.0.1:4001", "@HEX@"}, 4,
         "korvo-cli: Firmware can't be updated over a raw TCP port: the bootloader needs the port's line settings "
         "changed, which a raw TCP port cannot do. Set the device server's port to RFC 2217 and use "
         "rfc2217://HOST:PORT. The generator is unchanged."},
        // Its bootloader is looked for too.
        {"a silent generator", {"--fault", "silent"}, {"firmware", "--port", "@PORT@", "@HEX@"}, 1,
         "korvo-cli: neither the generator nor its bootloader answers on @PORT@. Neither the generator nor its "
         "bootloader answered; this run changed nothing on it. Check the generator's power and its cable, or give "
         "another --port."},
        {"--bootloader against a running generator", {}, {"firmware", "--bootloader", "--port", "@PORT@", "@HEX@"}, 1,
         "korvo-cli: the generator on @PORT@ runs its firmware, it is not waiting in its bootloader. The generator "
         "runs its firmware; its flash is as it was before this run. Run the command without --bootloader."},
        // Found too large once the part's register has given its flash size:
        // nothing erased, the old firmware started again.
        {"an image too large for this generator", {"--boot-part=f1-64"}, {"firmware", "--port", "@PORT@", "@BIG@"},
         3,
         "korvo-cli: big.hex: line 4099: data at 0x08010000 is outside the 64 KiB flash of this generator "
         "(STM32F10x medium-density, product id 0x0410). The generator runs its firmware; its flash is as it was "
         "before this run."},
        // The first READ MEMORY reads the flash size, the second block 0 back.
        {"a read-back difference", {"--boot-corrupt-read=3"}, {"firmware", "--port", "@PORT@", "@HEX@"}, 1,
         "korvo-cli: the flash read back differs from the image at 0x08000180. The generator is waiting in its "
         "bootloader; its flash does not hold the new firmware as it was written. Run 'korvo-cli firmware "
         "--bootloader --port @PORT@ @HEX@' to finish the update."},
        {"a NACKed write", {"--boot-nack-write=2"}, {"firmware", "--port", "@PORT@", "@HEX@"}, 1,
         "korvo-cli: the bootloader did not acknowledge the write at @WRITE@. The generator is waiting in its "
         "bootloader; its flash is erased and partly written. Run 'korvo-cli firmware --bootloader --port @PORT@ "
         "@HEX@' to finish the update.",
         2},
        {"an adapter unplugged during the write", {"--boot-hangup-write=3"}, {"firmware", "--port", "@PORT@", "@HEX@"},
         1,
         "korvo-cli: @PORT@: the USB serial adapter was unplugged while writing the flash at @WRITE@. The "
         "generator is waiting in its bootloader; its flash is erased and partly written. Plug the USB serial "
         "adapter back in, then run 'korvo-cli firmware --bootloader --port @PORT@ @HEX@' to finish the update.",
         3},
        {"an adapter unplugged during the erase", {"--boot-hangup-erasing", "--boot-erase-ms=20000"},
         {"firmware", "--port", "@PORT@", "@HEX@"}, 1,
         "korvo-cli: @PORT@: the USB serial adapter was unplugged while erasing the flash. The generator is waiting "
         "in its bootloader; its flash may be partly erased. Plug the USB serial adapter back in, then run "
         "'korvo-cli firmware --bootloader --port @PORT@ @HEX@' to finish the update."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startSim(c.simArgs));
        const std::string big = work.file("big.hex");
        writeHex(big, bootsim::firmware(70 * 1024, 5));
        const std::string hex = firmwareFile(2000);
        auto fill = [&](std::string s) {
            for (const auto &[from, to] :
                 {std::pair<std::string, std::string>{"@PORT@", sim->path()}, {"@HEX@", hex}, {"@BIG@", big}})
                for (size_t at; (at = s.find(from)) != std::string::npos;)
                    s.replace(at, from.size(), to);
            return s;
        };
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(fill(a));

        const Result r = run(args);

        EXPECT_EQ(r.status, c.status);
        std::string err = fill(c.err);
        if (c.namedWrite) {
            const std::string address = bootsim::loggedWriteAddress(sim->log(), c.namedWrite);
            for (size_t at; (at = err.find("@WRITE@")) != std::string::npos;)
                err.replace(at, 7, address);
        }
        EXPECT_EQ(r.err, err + "\n");
        if (c.status == 3 && !c.simArgs.empty()) {
            // The flash as it was, byte for byte.
            EXPECT_EQ(sim->log().find("erasing"), std::string::npos) << sim->log();
            EXPECT_TRUE(dump.read("flash.bin") == bootsim::oldFlash("f1-64"));
        }
        if (c.status == 3 && c.simArgs.empty()) {
            // Nothing reached the generator.
            EXPECT_EQ(sim->log().find("restarting"), std::string::npos) << sim->log();
            EXPECT_EQ(sim->log().find("erasing"), std::string::npos) << sim->log();
            EXPECT_FALSE(dump.exists("flash.bin"));
        }
        sim.reset();
    }
}

// A failed update leaves the generator waiting in its bootloader; the
// command with --bootloader, as the failure line says, finishes it.
TEST_F(Cli, BootloaderFinishesAnInterruptedUpdate)
{
    // The same simulator serves both runs and is not restarted between them, so the second run
    // meets the bootloader as the failed one left it. The 3000 bytes take 12 blocks, and the third
    // one is refused.
    ASSERT_NO_FATAL_FAILURE(startSim({"--boot-nack-write=3"}));
    const std::string hex = firmwareFile(3000);
    Result r = run({"firmware", "--port", sim->path(), hex});
    EXPECT_EQ(r.status, 1);
    const std::string again = "korvo-cli firmware --bootloader --port " + sim->path() + " " + hex;
    // The advice must be a command that can be pasted as it stands, with the real port and the
    // full path of the file. The next run uses the same arguments.
    EXPECT_NE(r.err.find("Run '" + again + "' to finish the update."), std::string::npos) << r.err;

    r = run({"firmware", "--bootloader", "--port", sim->path(), hex});
    EXPECT_EQ(r.status, 0) << r.err;
    // With --bootloader the update starts at the bootloader, so the phase that talks to the
    // running generator must not appear.
    EXPECT_EQ(r.out.find("checking the generator"), std::string::npos) << r.out;
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashAfter(bootsim::oldFlash(), {{bootsim::FlashBase, data}}));
}

// A console control event during the picture upload: the run stops at the
// next block, says where the generator is left, and lets the port go.
void Cli::stopUploadWith(int signal, const std::string &stopped)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    QImage picture(1920, 1080, QImage::Format_RGB32);
    picture.fill(qRgb(10, 20, 30));
    const std::string path = work.file("grey.png");
    ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
    CliProcess cli({"pattern", "--port", sim->path(), "--position", "3", path}, env(), work.path());
    ASSERT_TRUE(cli.waitForOutput("uploading the picture: 0 %", 30000)) << cli.out() << cli.err();

    kill(cli.pid(), signal);

    EXPECT_EQ(cli.wait(), 130);
    const auto err = lines(cli.err());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "korvo-cli: " + stopped + ". Pattern position 3 holds an incomplete picture.");
    EXPECT_EQ(cli.out().find("uploading the picture: 10 %"), std::string::npos) << cli.out();
    EXPECT_TRUE(dump.readText("transfers.log").empty()) << dump.readText("transfers.log");
    // The port is free again and the generator answers on it.
    SIoWin port;
    ASSERT_TRUE(port.open(sim->path().c_str(), 3, 8, 2, 1));
    KorvoIo korvo(&port);
    EXPECT_TRUE(korvo.probe(3));
}

TEST_F(Cli, CtrlCStopsAnUploadAtTheNextBlock)
{
    stopUploadWith(SIGINT, "stopped by Ctrl-C");
}

// The stand-in of the console's control events: Ctrl-\ (SIGQUIT) is
// Ctrl-Break, which does what Ctrl-C does; the terminal going (SIGHUP) and
// the program told to end (SIGTERM) are the console closing, which stops
// the run at the next block as well when that comes soon enough.
TEST_F(Cli, CtrlBreakAndTheConsoleClosingStopAnUploadAtTheNextBlock)
{
    const struct {
        int signal;
        const char *stopped;
    } cases[] = {
        {SIGQUIT, "stopped by Ctrl-C"},
        {SIGHUP, "stopped as the console was closed"},
        {SIGTERM, "stopped as the console was closed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        ASSERT_NO_FATAL_FAILURE(stopUploadWith(c.signal, c.stopped));
        sim.reset();
    }
}

TEST_F(Cli, ProbeSaysWhatAnswers)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    // The port is given by its friendly name but reported by its path, which shows that the name
    // was resolved.
    Result r = run({"probe", "--port", friendlyName});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sim->path() + ": the generator answers\n");
    EXPECT_EQ(r.err, "");

    // Switches the same simulator over, so the second probe meets the bootloader on an unchanged
    // path. A waiting bootloader counts as a failure: status 1, with the advice on standard error
    // and nothing on standard output.
    ASSERT_TRUE(bootsim::enterBootloader(*sim));
    r = run({"probe", "--port", sim->path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvo-cli: the generator is waiting in its bootloader on " + sim->path() +
                         "; finish the update with: korvo-cli firmware --bootloader --port " + sim->path() +
                         " FILE.hex\n");
}

// A generator behind a serial device server, by its network port.
TEST_F(Cli, ProbeThroughADeviceServer)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    Ser2NetBridge bridge(sim->path());
    ASSERT_TRUE(bridge.ok()) << bridge.log();
    Result r = run({"probe", "--port", bridge.address()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, bridge.address() + ": the generator answers\n");

    // Silent behind its server: the bootloader is not tried (it needs 8E1).
    ASSERT_NO_FATAL_FAILURE(startSim({"--fault", "silent"}));
    Ser2NetBridge silent(sim->path());
    ASSERT_TRUE(silent.ok()) << silent.log();
    r = run({"probe", "--port", silent.address()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvo-cli: the generator does not answer on " + silent.address() +
                         ". The generator is unchanged. Check the generator's power and its cable, or give another "
                         "--port.\n");
}

TEST_F(Cli, QuietPrintsNothingAndVerboseAddsTheLibrariesLines)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    Result r = run({"--quiet", "firmware", "--port", sim->path(), firmwareFile(1000)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // A fresh simulator, so the second update also starts from the old flash and a running
    // generator.
    ASSERT_NO_FATAL_FAILURE(startSim());
    // Here the global option follows the command, while --quiet above precedes it: both places are
    // accepted. The verbose run still prints its progress on standard output, and the libraries'
    // lines go to standard error.
    r = run({"firmware", "--verbose", "--no-verify", "--port", sim->path(), firmwareFile(1000)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("writing the flash: 0 %\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("verifying"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("readFirmwareImage: 1000 bytes, [0x08000000 - 0x080003e8] in 1 block\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("res: 0x79\n"), std::string::npos) << r.err;
}

// On a terminal the progress is one line, rewritten in place.
TEST_F(Cli, TerminalGetsOneStatusLineRewrittenInPlace)
{
    // Pacing slows the transfer to line speed, which gives the status line time to show elapsed
    // and remaining time.
    ASSERT_NO_FATAL_FAILURE(startSim({"--pace", "115200"}));
    const std::string hex = firmwareFile(4000);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string shown;
    {
        // The child gets the slave side as its terminal. The parent closes its own copy straight
        // afterwards, because the master reports a hang-up only once no process holds the slave
        // open.
        CliProcess cli({"firmware", "--port", sim->path(), hex}, env(), work.path(), slave);
        ::close(slave);
        // Keep reading so that the terminal never fills up.
        for (;;) {
            pollfd pfd{master, POLLIN, 0};
            if (poll(&pfd, 1, 100) > 0) {
                char buffer[1024];
                const ssize_t n = read(master, buffer, sizeof buffer);
                // On Linux, reading the master fails once the last slave is closed and its output
                // is drained, so this is the usual end of the loop. The other exit is for a quiet
                // terminal: wait(0) gives -1 while the child still runs.
                if (n <= 0)
                    break;
                shown.append(buffer, size_t(n));
            } else if (cli.wait(0) != -1) {
                break;
            }
        }
        // Asked again because the loop may end on the hang-up, before the child's status was
        // collected.
        EXPECT_EQ(cli.wait(), 0) << cli.err();
    }
    ::close(master);

    // The terminal turns each line end into CR LF.
    const auto shownLines = lines(shown);
    // Three lines in all: the announcement, the status line and the result. Progress that ended in
    // a line feed instead of a carriage return would raise the count.
    ASSERT_EQ(shownLines.size(), 3u) << shown;
    EXPECT_EQ(shownLines[0].rfind("fw.hex: 4000 bytes of firmware", 0), 0u) << shownLines[0];
    EXPECT_EQ(shownLines[2], "fw.hex Loaded Successfully. The generator runs the new firmware.\r");
    // The middle line is every phase and progress report drawn over the last.
    const std::string &status = shownLines[1];
    // One of these carriage returns belongs to the CR LF at the end of the line, the others to
    // redraws.
    EXPECT_GE(std::count(status.begin(), status.end(), '\r'), 6) << status;
    EXPECT_NE(status.find("writing the flash "), std::string::npos) << status;
    EXPECT_NE(status.find(" elapsed, "), std::string::npos) << status;
    EXPECT_NE(status.find(" left"), std::string::npos) << status;
}

// A picture whose header promises more than the limits is refused from the
// header: the 16000 x 16000 picture below is some tens of kilobytes of file
// and would take about a gigabyte decoded.
TEST_F(Cli, PictureTooLargeIsRefusedBeforeItIsDecoded)
{
    const std::string path = work.file("bomb.png");
    {
        QImage bomb(16000, 16000, QImage::Format_Mono);
        ASSERT_FALSE(bomb.isNull());
        bomb.fill(0);
        QImageWriter writer(QString::fromStdString(path), "png");
        ASSERT_TRUE(writer.write(bomb)) << writer.errorString().toStdString();
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_LT(st.st_size, 1 << 20);

    CliProcess cli({"pattern", "--port", work.file("no-such-port"), "--position", "2", path}, env(), work.path());

    EXPECT_EQ(cli.wait(), 3);
    EXPECT_EQ(cli.err(), "korvo-cli: " + path +
                             ": the picture is 16000 x 16000 pixels, 977 MiB decoded, more than the limit of 256 "
                             "MiB. The generator is unchanged.\n");
    EXPECT_EQ(cli.out(), "");
    EXPECT_GT(cli.maxRssKb(), 0);
    EXPECT_LT(cli.maxRssKb(), 100 * 1024);
}

// Whatever the port's path holds, the failure says what it is in words; the
// advice about the dialout group belongs to refused permissions only.
TEST_F(Cli, PortThatIsNoSerialPortSaysWhatItIs)
{
    const std::string fifo = work.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = work.file("plain.txt");
    std::ofstream(file) << "not a port\n";
    const std::string folder = work.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    // The last row is a path below a regular file. The system reports that differently from a
    // missing name, but the user is to read the same words.
    const struct {
        std::string port;
        std::string why;
    } cases[] = {
        {folder, "not a serial port (a folder)"},
        {fifo, "not a serial port (a FIFO)"},
        {file, "not a serial port (a regular file)"},
        {"/dev/null", "not a serial port (a device that is not a terminal)"},
        {work.file("missing"), "no such port"},
        {work.file("plain.txt/below"), "no such port"},
    };
    for (const auto &c : cases) {
        const Result r = run({"probe", "--port", c.port});
        EXPECT_EQ(r.status, 4) << c.port;
        EXPECT_EQ(r.err, "korvo-cli: " + c.port + ": " + c.why + "\n");
    }
    const std::string hex = firmwareFile(1000);
    const Result r = run({"firmware", "--port", folder, hex});
    EXPECT_EQ(r.status, 4);
    // A firmware run adds where the generator is left, which a probe, changing nothing, does not
    // say.
    EXPECT_EQ(r.err, "korvo-cli: " + folder + ": not a serial port (a folder). The generator is unchanged.\n");
}

// A user the device's permissions refuse is told which group opens it.
// Root runs korvo-cli as nobody, since root may open any device.
TEST_F(Cli, PermissionRefusedNamesTheDevicesGroup)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    struct stat st;
    // Keeps the mode for restoring it later, and the group whose name the message must give.
    ASSERT_EQ(::stat(sim->path().c_str(), &st), 0);
    ASSERT_EQ(::chmod(sim->path().c_str(), 0600), 0);
    const group *owner = ::getgrgid(st.st_gid);
    ASSERT_NE(owner, nullptr);
    // getgrgid returns a pointer to static storage that a later call may overwrite, so the name is
    // copied at once.
    const std::string group = owner->gr_name;
    // Without root the child runs as the terminal's owner, whom mode 0600 would still let in, so
    // the owner's bits have to go too.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(sim->path().c_str(), 0), 0);
    }

    CliProcess cli({"probe", "--port", sim->path()}, env(), work.path(), -1, ::geteuid() == 0);
    // The mode is put back as soon as the child has ended and before the checks. The mask 07777
    // keeps the permission bits of st_mode and drops the file type, which chmod does not take.
    const int status = cli.wait();
    ::chmod(sim->path().c_str(), st.st_mode & 07777);

    EXPECT_EQ(status, 4);
    EXPECT_EQ(cli.err(), "korvo-cli: " + sim->path() + ": permission denied: add your user to the " + group +
                             " group (sudo adduser $USER " + group + ") and log in again\n");
}

// A second Ctrl-C quits at once, and still says where the generator is
// left: here in the middle of the erase of the pattern position, which the
// first one waits for.
void Cli::quitWith(int first, int second)
{
    ASSERT_NO_FATAL_FAILURE(startSim({"--erase-ms", "8000"}));
    QImage picture(64, 36, QImage::Format_RGB32);
    picture.fill(qRgb(10, 20, 30));
    const std::string path = work.file("small.png");
    ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
    CliProcess cli({"pattern", "--port", sim->path(), "--position", "3", path}, env(), work.path());
    ASSERT_TRUE(cli.waitForOutput("erasing the pattern position\n", 30000)) << cli.out() << cli.err();

    kill(cli.pid(), first);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (cli.err().find("korvo-cli: stopping") == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(cli.pid(), second);

    EXPECT_EQ(cli.wait(), 130);
    const auto err = lines(cli.err());
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "korvo-cli: quit by a second Ctrl-C. Pattern position 3 may be erased or partly erased; "
                          "it holds no complete picture.")
        << cli.err();
}

TEST_F(Cli, SecondCtrlCQuitsSayingWhereTheGeneratorIsLeft)
{
    quitWith(SIGINT, SIGINT);
}

// Ctrl-Break (Ctrl-\ here) counts as Ctrl-C, first or second.
TEST_F(Cli, SecondCtrlBreakQuitsAsASecondCtrlCDoes)
{
    const struct {
        int first, second;
    } cases[] = {{SIGQUIT, SIGQUIT}, {SIGINT, SIGQUIT}, {SIGQUIT, SIGINT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.first)) + ", then " + strsignal(c.second));
        ASSERT_NO_FATAL_FAILURE(quitWith(c.first, c.second));
        sim.reset();
    }
}

// The console closing while the generator erases for longer than the
// system waits after the close: the program quits before that with the
// line of where the generator is left, instead of being ended without a
// word (the stand-in ends it 5 s after the event, as Windows does).
TEST_F(Cli, TheConsoleClosingDuringALongEraseQuitsSayingWhereTheGeneratorIsLeft)
{
    for (int signal : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        ASSERT_NO_FATAL_FAILURE(startSim({"--erase-ms", "60000"}));
        QImage picture(64, 36, QImage::Format_RGB32);
        picture.fill(qRgb(10, 20, 30));
        const std::string path = work.file("small.png");
        ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
        CliProcess cli({"pattern", "--port", sim->path(), "--position", "3", path}, env(), work.path());
        ASSERT_TRUE(cli.waitForOutput("erasing the pattern position\n", 30000)) << cli.out() << cli.err();

        kill(cli.pid(), signal);

        // 130, not 128 + the signal: it was not ended from outside.
        EXPECT_EQ(cli.wait(30000), 130);
        const auto err = lines(cli.err());
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), "korvo-cli: quit as the console was closed. Pattern position 3 may be erased or "
                              "partly erased; it holds no complete picture.")
            << cli.err();
        sim.reset();
    }
}

// Ctrl-Break and the console closing end a watch as Ctrl-C does, status 0.
TEST_F(Cli, PortsWatchEndsOnEveryConsoleEvent)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    for (int signal : {SIGQUIT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        CliProcess cli({"ports", "--watch"}, env(), work.path());
        ASSERT_TRUE(cli.waitForOutput(sim->path() + "\t" + friendlyName + "\n", 20000)) << cli.err();
        kill(cli.pid(), signal);
        EXPECT_EQ(cli.wait(20000), 0);
        EXPECT_EQ(cli.err(), "");
    }
}

// Every refusal before anything is sent ends with where the generator is
// left, as a port's refusal does, and sends nothing: bad HEX files, bad
// pictures, a firmware update over a raw TCP port.
TEST_F(Cli, RefusalsBeforeAnythingIsSentSayTheGeneratorIsUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    const std::string good = hexText(0x08000000, bootsim::firmware(1024, 4));
    const std::string withoutEnd = good.substr(0, good.rfind(":00000001FF"));
    auto badChecksum = [&] {
        std::string text = good;
        const size_t lineEnd = text.find('\n', text.find('\n') + 1); // the first data record's end
        char &last = text[lineEnd - 1] == '\r' ? text[lineEnd - 2] : text[lineEnd - 1];
        last = last == '0' ? '1' : '0';
        return text;
    };
    const struct {
        const char *name;
        std::string text; // no file when empty and name has no contents
    } hexFiles[] = {
        {"srecord.hex", "S00F000068656C6C6F20202020200000\n"},
        {"checksum.hex", badChecksum()},
        {"noend.hex", withoutEnd},
        {"empty.hex", std::string()},
        {"short.hex", ":10000000\n:00000001FF\n"},
        {"notdigits.hex", ":0200000408ZZ00\n:00000001FF\n"},
        {"options.hex", withoutEnd + hexText(0x1FFFF800, {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00})},
        {"differs.hex", withoutEnd + hexText(0x08000000, {0x01, 0x02, 0x03, 0x04})},
        {"nostart.hex", hexText(0x08000000, std::vector<uint8_t>(1024, 0x00))},
    };
    QImage picture(64, 36, QImage::Format_RGB32);
    picture.fill(qRgb(10, 20, 30));
    const std::string goodPng = work.file("good.png");
    ASSERT_TRUE(picture.save(QString::fromStdString(goodPng), "PNG"));
    const std::string brokenPng = work.file("broken.png");
    std::ofstream(brokenPng) << "not a picture at all";
    const std::string text = work.file("notes.txt");
    std::ofstream(text) << "not a picture";

    struct Case {
        std::string what;
        std::vector<std::string> args;
        int status;
    };
    std::vector<Case> cases;
    for (const auto &f : hexFiles) {
        const std::string path = work.file(f.name);
        std::ofstream(path) << f.text;
        cases.push_back({f.name, {"firmware", "--port", sim->path(), path}, 3});
    }
    cases.push_back({"a HEX file that does not exist", {"firmware", "--port", sim->path(), work.file("none.hex")}, 3});
    cases.push_back({"a picture that does not decode", {"pattern", "--port", sim->path(), "--position", "1", brokenPng}, 3});
    cases.push_back({"no picture file", {"pattern", "--port", sim->path(), "--position", "1", text}, 3});
    cases.push_back(
        {"a picture that does not exist", {"pattern", "--port", sim->path(), "--position", "1", work.file("none.png")}, 3});
    cases.push_back({"firmware over a raw TCP port", {"firmware", "--port", "127.0.0.1:4001", work.file("noend.hex")}, 4});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        const auto err = lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("korvo-cli: ", 0), 0u) << r.err;
        const std::string unchanged = ". The generator is unchanged.";
        ASSERT_GT(err[0].size(), unchanged.size() + 11) << r.err;
        EXPECT_EQ(err[0].substr(err[0].size() - unchanged.size()), unchanged) << r.err;
        // The cause itself ends once, before the state sentence.
        EXPECT_EQ(err[0].find(".. The generator"), std::string::npos) << r.err;
    }
    // Nothing reached the generator.
    EXPECT_EQ(sim->log().find("restarting"), std::string::npos) << sim->log();
    EXPECT_EQ(sim->log().find("erasing"), std::string::npos) << sim->log();
    EXPECT_EQ(sim->log().find("erased"), std::string::npos) << sim->log();
}

// --quiet and --verbose given twice, in either spelling, are usage errors
// like any other option given twice: nothing is sent.
TEST_F(Cli, AGlobalOptionGivenTwiceIsAUsageErrorAndSendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    const std::string hex = firmwareFile(2000);
    const struct {
        std::vector<std::string> before, after;
        std::string err;
    } cases[] = {
        {{"-q", "-q"}, {}, "korvo-cli: --quiet given twice; try 'korvo-cli --help'\n"},
        {{"-v", "-v"}, {}, "korvo-cli: --verbose given twice; try 'korvo-cli --help'\n"},
        {{"-q", "--quiet"}, {}, "korvo-cli: --quiet given twice; try 'korvo-cli --help'\n"},
        {{"--verbose"}, {"-v"}, "korvo-cli: --verbose given twice; try 'korvo-cli firmware --help'\n"},
        {{"--quiet"}, {"--quiet"}, "korvo-cli: --quiet given twice; try 'korvo-cli firmware --help'\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.before;
        for (const std::string &a : {std::string("firmware"), std::string("--port"), sim->path()})
            args.push_back(a);
        args.insert(args.end(), c.after.begin(), c.after.end());
        args.push_back(hex);
        SCOPED_TRACE(c.err);
        const Result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(sim->log().find("restarting"), std::string::npos) << sim->log();
    EXPECT_FALSE(dump.exists("flash.bin"));
}

// Ctrl-C at the points where a stop must wait, or must not, and where the
// words for the generator's state are easy to get wrong. Each says where
// the generator is left as it is.
TEST_F(Cli, CtrlCSaysWhereTheGeneratorIsLeftAtEachStopPoint)
{
    const std::string started = "The new firmware is written and verified, and was started; the run ended before the "
                                "generator answered: if it does not answer, cycle its power.";
    struct Case {
        const char *what;
        std::vector<std::string> simArgs;
        bool leaveInBootloader; // an earlier run left the generator waiting in its bootloader
        bool pattern;
        std::vector<std::string> options;
        std::string outText, logText; // what shows that the stop point is reached
        int ctrlCs;
        // The last line may be any of these (the first Ctrl-C may end the
        // run before a second one comes); "@FINISH@" stands for the advice
        // to finish the update.
        std::vector<std::string> last;
        std::string errHas; // what else standard error says
        std::string logAfter; // what the generator did before the program ended
    };
    const Case cases[] = {
        {"the first check, the generator waiting in its bootloader", {"--boot-nack-write=3"}, true, false, {},
         "checking the generator\n", "", 1,
         {"korvo-cli: stopped by Ctrl-C. The generator is unchanged.",
          "korvo-cli: stopped by Ctrl-C. The generator is waiting in its bootloader; its flash may be erased or "
          "partly written. @FINISH@"},
         "", ""},
        {"the start-up probe, once", {"--app-start-ms", "600000"}, false, false, {"--start-wait", "300"}, "",
         "starting the application", 1, {"korvo-cli: stopped by Ctrl-C. " + started}, "", ""},
        {"after GO was acknowledged, twice", {"--app-start-ms", "600000"}, false, false, {"--start-wait", "300"}, "",
         "starting the application", 2,
         {"korvo-cli: quit by a second Ctrl-C. " + started, "korvo-cli: stopped by Ctrl-C. " + started}, "", ""},
        {"the erase of the pattern position, once", {"--erase-ms", "5000"}, false, true, {},
         "erasing the pattern position\n", "", 1,
         {"korvo-cli: stopped by Ctrl-C. Pattern position 3 holds an incomplete picture."},
         "korvo-cli: stopping once the generator has ended the erase of pattern position 3, which may take up to ",
         "erased"},
    };
    QImage picture(64, 36, QImage::Format_RGB32);
    picture.fill(qRgb(10, 20, 30));
    const std::string png = work.file("small.png");
    ASSERT_TRUE(picture.save(QString::fromStdString(png), "PNG"));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startSim(c.simArgs));
        const std::string hex = firmwareFile(3000);
        if (c.leaveInBootloader) {
            ASSERT_EQ(run({"firmware", "--port", sim->path(), hex}).status, 1);
        }
        std::vector<std::string> args;
        if (c.pattern)
            args = {"pattern", "--port", sim->path(), "--position", "3", png};
        else
            args = {"firmware", "--port", sim->path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (!c.pattern)
            args.push_back(hex);
        CliProcess cli(args, env(), work.path());
        if (!c.outText.empty()) {
            ASSERT_TRUE(cli.waitForOutput(c.outText, 60000)) << cli.out() << cli.err();
        }
        if (!c.logText.empty()) {
            ASSERT_TRUE(sim->waitForLog(c.logText, 60000)) << sim->log() << cli.out() << cli.err();
            // The program is in its wait for the answer by now.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }

        kill(cli.pid(), SIGINT);
        if (c.ctrlCs == 2) {
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (cli.err().find("korvo-cli: stopping") == std::string::npos && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            kill(cli.pid(), SIGINT);
        }

        // Far less than any wait the run could still be in (the start-up
        // probe's is 300 s here), far more than a stop takes.
        EXPECT_EQ(cli.wait(60000), 130) << cli.err();
        const std::string log = sim->log();
        const auto err = lines(cli.err());
        ASSERT_FALSE(err.empty());
        const std::string finish =
            "Run 'korvo-cli firmware --bootloader --port " + sim->path() + " " + hex + "' to finish the update.";
        std::vector<std::string> last;
        for (std::string line : c.last) {
            if (line.find("@FINISH@") != std::string::npos)
                line.replace(line.find("@FINISH@"), 8, finish);
            last.push_back(line);
        }
        EXPECT_NE(std::find(last.begin(), last.end(), err.back()), last.end()) << cli.err();
        EXPECT_EQ(cli.err().find("Neither the generator nor its bootloader"), std::string::npos) << cli.err();
        if (!c.errHas.empty()) {
            EXPECT_NE(cli.err().find(c.errHas), std::string::npos) << cli.err();
        }
        if (!c.logAfter.empty()) {
            EXPECT_NE(log.find(c.logAfter), std::string::npos) << log;
        }
        sim.reset();
    }
}

namespace {

using bootsim::Holds;

// The state sentences that are true of each (a second Ctrl-C in the middle
// of a step says what the step may already have done); "@FINISH@" stands
// for the advice to finish the update.
std::vector<std::string> trueSentences(Holds h)
{
    const std::string waiting = "The generator is waiting in its bootloader; ";
    switch (h) {
    case Holds::Unchanged:
        return {"The generator is unchanged.",
                // A quit in the middle of the switch, before or after its command went.
                "The generator may have been told to restart into its bootloader; its flash is as it was before "
                "this run. @FINISH@",
                // A quit in the middle of the pattern erase's command.
                "Pattern position 3 may be erased or partly erased; it holds no complete picture."};
    case Holds::OldFlashBootloader:
        return {"The generator was told to restart into its bootloader; its flash is as it was before this run. "
                "@FINISH@",
                "The generator may have been told to restart into its bootloader; its flash is as it was before "
                "this run. @FINISH@",
                waiting + "its flash is as it was before this run. @FINISH@"};
    case Holds::FlashPartlyErased:
        return {waiting + "page 0 of its flash is erased. @FINISH@", waiting + "pages 0-1 of its flash are erased. @FINISH@",
                waiting + "pages 0-2 of its flash are erased. @FINISH@", waiting + "its flash may be partly erased. @FINISH@"};
    case Holds::FlashPartlyWritten:
        return {waiting + "its flash is erased and partly written. @FINISH@"};
    case Holds::ImageNotStarted:
        return {waiting + "the new firmware is written but not verified and not started. @FINISH@"};
    case Holds::ImageStarted:
        return {"The new firmware is written and verified, and was started; the run ended before the generator "
                "answered: if it does not answer, cycle its power."};
    case Holds::PositionIncomplete:
        return {"Pattern position 3 holds an incomplete picture.",
                "Pattern position 3 may be erased or partly erased; it holds no complete picture."};
    case Holds::PreviewIncomplete:
        return {"Pattern position 3 holds the new picture; its LCD preview is incomplete."};
    case Holds::LeftInBootloader:
        // These runs begin at the generator's firmware, never at a
        // bootloader an earlier run left.
        return {};
    }
    return {};
}

} // namespace

// A point of a firmware update or of a pattern replacement where Ctrl-C
// comes: the phase's line (and, when given, the simulator's), a wait after
// them, the simulator's options and the run's timings that make the point
// last; and what the generator may hold once the run has ended.
struct CtrlCPoint {
    const char *name;
    std::vector<std::string> simArgs;
    bool pattern;
    size_t firmwareBytes;
    std::string timings; // added to the simulator's timings
    std::string phaseLine; // korvo-cli's line for the phase
    std::string logged;    // and, when not empty, the simulator's line
    int afterMs;
    std::vector<Holds> holds;
    int settleMs = 0; // what the generator goes on with after the program ended takes this long
};

void PrintTo(const CtrlCPoint &p, std::ostream *os)
{
    *os << p.name;
}

class CtrlCPoints : public Cli, public ::testing::WithParamInterface<std::tuple<CtrlCPoint, int>> {
};

// Ctrl-C at each point, once, and twice (the second while the first waits):
// the run ends with status 130, and its last line says what the simulated
// generator holds then, in the words the wizard uses for the same point.
TEST_P(CtrlCPoints, SayWhatTheSimulatorHolds)
{
    const CtrlCPoint &p = std::get<0>(GetParam());
    const int ctrlCs = std::get<1>(GetParam());
    QImage picture(64, 36, QImage::Format_RGB32);
    picture.fill(qRgb(10, 20, 30));
    const std::string png = work.file("small.png");
    ASSERT_TRUE(picture.save(QString::fromStdString(png), "PNG"));

    ASSERT_NO_FATAL_FAILURE(startSim(p.simArgs));
    std::map<std::string, std::string> environment = env();
    if (!p.timings.empty())
        environment["KORVO_TIMINGS"] += "," + p.timings;
    std::vector<std::string> args;
    std::string hex;
    if (p.pattern) {
        args = {"pattern", "--port", sim->path(), "--position", "3", png};
    } else {
        hex = firmwareFile(p.firmwareBytes);
        args = {"firmware", "--port", sim->path(), hex};
    }
    CliProcess cli(args, environment, work.path());
    if (!p.phaseLine.empty()) {
        ASSERT_TRUE(cli.waitForOutput(p.phaseLine, 60000)) << cli.out() << cli.err();
    }
    if (!p.logged.empty()) {
        ASSERT_TRUE(sim->waitForLog(p.logged, 60000)) << sim->log() << cli.out() << cli.err();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(p.afterMs));

    kill(cli.pid(), SIGINT);
    if (ctrlCs == 2) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (cli.err().find("korvo-cli: stopping") == std::string::npos && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(cli.pid(), SIGINT);
    }
    EXPECT_EQ(cli.wait(60000), 130) << cli.err();
    // A quit leaves the generator at its step: what it does by itself
    // (an erase under way ends) is over before it is looked at.
    if (p.pattern)
        sim->waitForLog("pattern position 03 erased", 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(p.settleMs));

    // What the generator holds.
    const std::string log = sim->log();
    const Holds holds = bootsim::stoppedRunHolds(log, dump.read("flash.bin"), data, p.pattern ? 3 : -1);
    if (p.pattern) {
        EXPECT_EQ(log.find("preview received"), std::string::npos) << log;
    }
    EXPECT_NE(std::find(p.holds.begin(), p.holds.end(), holds), p.holds.end())
        << "the generator holds: " << name(holds) << "\n" << log;

    const auto err = lines(cli.err());
    ASSERT_FALSE(err.empty());
    const std::string finish =
        "Run 'korvo-cli firmware --bootloader --port " + sim->path() + " " + hex + "' to finish the update.";
    std::vector<std::string> last;
    for (const char *how : {"stopped by Ctrl-C. ", "quit by a second Ctrl-C. "}) {
        if (ctrlCs == 1 && std::string(how).rfind("quit", 0) == 0)
            continue;
        for (std::string sentence : trueSentences(holds)) {
            if (sentence.find("@FINISH@") != std::string::npos)
                sentence.replace(sentence.find("@FINISH@"), 8, finish);
            last.push_back("korvo-cli: " + std::string(how) + sentence);
        }
    }
    EXPECT_NE(std::find(last.begin(), last.end(), err.back()), last.end()) << cli.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CtrlCPoints,
    ::testing::Combine(
        ::testing::Values(
            CtrlCPoint{"the first check", {"--late", "100"}, false, 2000, "", "checking the generator\n", "", 0,
                       {Holds::Unchanged, Holds::OldFlashBootloader}},
            // As the switch begins: its command goes half a second later.
            CtrlCPoint{"the switch's beginning", {}, false, 2000, "bootloaderStartMs=3000",
                       "switching the generator to its bootloader\n", "", 0,
                       {Holds::Unchanged, Holds::OldFlashBootloader}},
            // Once the generator has heard the command.
            CtrlCPoint{"the switch", {}, false, 2000, "bootloaderStartMs=3000",
                       "switching the generator to its bootloader\n", "restarting into the system bootloader", 0,
                       {Holds::OldFlashBootloader}},
            CtrlCPoint{"the synchronisation", {}, false, 2000, "bootQuietMs=3000", "opening the bootloader\n", "",
                       200, {Holds::OldFlashBootloader}},
            // A page a second, which the run is told a page may take (with
            // room to spare on a busy machine); the one under way when the
            // program quits is erased all the same.
            CtrlCPoint{"the erase", {"--boot-erase-ms=128000"}, false, 3000, "pageEraseMs=3000",
                       "erasing the flash\n", "ERASE: erasing", 200, {Holds::FlashPartlyErased}, 1500},
            CtrlCPoint{"the write", {"--pace", "115200"}, false, 32 * 1024, "", "writing the flash\n", "", 300,
                       {Holds::FlashPartlyWritten}},
            CtrlCPoint{"the read-back", {"--pace", "115200"}, false, 32 * 1024, "", "verifying the flash\n", "", 300,
                       {Holds::ImageNotStarted}},
            CtrlCPoint{"GO", {"--app-start-ms", "600000"}, false, 2000, "", "", "starting the application", 0,
                       {Holds::ImageStarted}},
            CtrlCPoint{"the start-up probe", {"--app-start-ms", "600000"}, false, 2000, "", "",
                       "starting the application", 1000, {Holds::ImageStarted}},
            CtrlCPoint{"the pattern erase", {"--erase-ms", "4000"}, true, 0, "", "erasing the pattern position\n",
                       "erasing pattern position 03", 200, {Holds::PositionIncomplete}},
            CtrlCPoint{"the picture", {}, true, 0, "", "uploading the picture\n", "", 100,
                       {Holds::PositionIncomplete}},
            CtrlCPoint{"the preview", {"--fault", "slow-preview=30"}, true, 0, "", "uploading the LCD preview\n", "",
                       300, {Holds::PreviewIncomplete}}),
        ::testing::Values(1, 2)),
    [](const ::testing::TestParamInfo<std::tuple<CtrlCPoint, int>> &info) {
        // "the switch's beginning", once: TheSwitchsBeginningOnce.
        std::string name;
        bool upper = true;
        for (const char *c = std::get<0>(info.param).name; *c; ++c) {
            if (*c == '\'')
                continue;
            if (!std::isalnum(static_cast<unsigned char>(*c))) {
                upper = true;
                continue;
            }
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        }
        return name + (std::get<1>(info.param) == 1 ? "Once" : "Twice");
    });
