// korvo-cli through Debian's ser2net with an RFC 2217 accepter in front of
// the simulated generator's pseudo-terminal: a whole firmware update (the
// bootloader's 8E1 set over the network and 8N1 set again), the bootloader
// found by probe, a pattern replacement, the line settings ser2net applied,
// a server that refuses a setting, a raw port that refuses firmware, and a
// connection dropped in the middle of the write, finished with --bootloader.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QImage>

#include <gtest/gtest.h>

#include "CliProcess.h"
#include "BootSimSupport.h"
#include "FlashAfter.h"
#include "HexText.h"
#include "PatternImage.h"
#include "SIoRfc2217.h"
#include "Ser2NetBridge.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "TempDir.h"

namespace {

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The line settings of a terminal, as the terminal holds them.
struct Held {
    speed_t speed = 0;
    int bits = 0;
    bool parity = false;
    int stop = 0;
};

Held heldBy(const std::string &path)
{
    Held held;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        held.speed = cfgetospeed(&t);
        const tcflag_t size = t.c_cflag & CSIZE;
        held.bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
        held.parity = (t.c_cflag & PARENB) != 0;
        held.stop = (t.c_cflag & CSTOPB) ? 2 : 1;
    }
    if (fd >= 0)
        ::close(fd);
    return held;
}

class Rfc2217Cli : public ::testing::Test {
protected:
    void startSim(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--dump", dump.path(), "--erase-ms", "20"});
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ok());
    }
    void startBridge()
    {
        bridge = std::make_unique<Ser2NetBridge>(sim->path(), std::vector<std::string>{"chardelay: false"},
                                                 Ser2NetBridge::Accepter::Rfc2217, trace());
        ASSERT_TRUE(bridge->ok()) << "is ser2net installed? (scripts/setup.sh)\n" << bridge->log();
    }
    std::string trace() const { return work.file("termios.txt"); }
    std::vector<std::string> traced() const { return lines(readFile(trace())); }

    struct Result {
        int status;
        std::string out, err;
    };
    Result run(const std::vector<std::string> &args, int timeoutMs = 180000)
    {
        // No display, no listed ports, its log under home.
        CliProcess cli(args,
                       {{"XDG_DATA_HOME", home.path()}, {"KORVO_VIRTUAL_PORTS", ""}, {"KORVO_TIMINGS", simTimingsText()}},
                       work.path());
        const int status = cli.wait(timeoutMs);
        return {status, cli.out(), cli.err()};
    }

    std::string firmwareFile(size_t bytes)
    {
        data = bootsim::firmware(bytes, 5);
        const std::string path = work.file("fw.hex");
        std::ofstream(path) << hexText(bootsim::FlashBase, data);
        return path;
    }
    std::vector<uint8_t> expectedFlash() const
    {
        return bootsim::flashAfter(bootsim::oldFlash(), {{bootsim::FlashBase, data}});
    }

    TempDir home, work, dump;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Ser2NetBridge> bridge;
    std::vector<uint8_t> data;
};

const std::string line8N1 = "baud=115200 bits=8 parity=none stop=1";
const std::string line8E1 = "baud=115200 bits=8 parity=even stop=1";
// What ser2net sets again when a connection closes: the settings the
// simulator's terminal had before (a new pseudo-terminal's 38400 baud).
const std::string restored = "baud=38400 bits=8 parity=none stop=1";

// Restarts the generator into its bootloader with its console line, sent
// through the server at the generator's 8N1.
::testing::AssertionResult enterBootloader(const SimProcess &sim, const std::string &portName)
{
    SIoRfc2217 port;
    if (!port.open(portName.c_str(), 3, 8, 2, 1))
        return ::testing::AssertionFailure() << "cannot open " << portName << ": " << port.openFailureReason();
    port.print("\r\nISP 32 1\r\n");
    if (!sim.waitForLog("now running the bootloader", 3000))
        return ::testing::AssertionFailure() << "no bootloader:\n" << sim.log();
    return ::testing::AssertionSuccess();
}

} // namespace

TEST_F(Rfc2217Cli, AFirmwareUpdateGoesThroughAndTheLineIsSetTo8E1AndBackTo8N1)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(startBridge());
    const std::string hex = firmwareFile(6000);

    const Result r = run({"firmware", "--port", bridge->portName(), hex});

    EXPECT_EQ(r.status, 0) << r.out << r.err << bridge->log();
    const auto out = lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "fw.hex: 6000 bytes of firmware at 0x08000000, to the generator on " + bridge->portName());
    EXPECT_EQ(out.back(), "fw.hex Loaded Successfully. The generator runs the new firmware.");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    EXPECT_TRUE(dump.read("flash.bin") == expectedFlash());

    // What ser2net asked of the terminal: the generator's 8N1, the
    // bootloader's 8E1 for its connection, 8N1 again for the new firmware;
    // and, as each connection closed, the terminal's own settings back.
    std::vector<std::string> settings;
    for (const std::string &s : traced())
        if (s != restored)
            settings.push_back(s);
    auto at = std::find(settings.begin(), settings.end(), line8N1);
    ASSERT_NE(at, settings.end()) << readFile(trace());
    at = std::find(at, settings.end(), line8E1);
    ASSERT_NE(at, settings.end()) << readFile(trace());
    EXPECT_NE(std::find(at, settings.end(), line8N1), settings.end()) << readFile(trace());
    EXPECT_EQ(settings.back(), line8N1);
    for (const std::string &s : settings)
        EXPECT_TRUE(s == line8N1 || s == line8E1) << s;
}

TEST_F(Rfc2217Cli, TheTerminalHoldsTheBaudRateAndStopBitsTheClientSet)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(startBridge());
    struct Case {
        int baudIndex, dataBits, parity, stopBits;
        speed_t speed;
        const char *asked; // what ser2net asked of the terminal
    };
    const Case cases[] = {
        {0, 7, 1, 2, B9600, "baud=9600 bits=7 parity=odd stop=2"},
        {3, 8, 0, 1, B115200, "baud=115200 bits=8 parity=even stop=1"},
        {2, 8, 2, 2, B38400, "baud=38400 bits=8 parity=none stop=2"},
        {3, 8, 2, 1, B115200, "baud=115200 bits=8 parity=none stop=1"},
    };
    for (const Case &c : cases) {
        SIoRfc2217 io;
        ASSERT_TRUE(io.open(bridge->portName().c_str(), c.baudIndex, c.dataBits, c.parity, c.stopBits))
            << io.openFailureReason() << bridge->log();
        // The speed and the stop bits are held; a pseudo-terminal keeps 8
        // data bits and no parity whatever it is asked (so the asked values
        // are read from the trace).
        const Held held = heldBy(sim->path());
        EXPECT_EQ(held.speed, c.speed) << c.asked;
        EXPECT_EQ(held.stop, c.stopBits) << c.asked;
        EXPECT_EQ(held.bits, 8) << c.asked;
        EXPECT_FALSE(held.parity) << c.asked;
        const auto settings = traced();
        ASSERT_FALSE(settings.empty());
        EXPECT_EQ(settings.back(), c.asked);
    }
}

TEST_F(Rfc2217Cli, ProbeFindsTheBootloaderBehindTheServer)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(startBridge());
    Result r = run({"probe", "--port", bridge->portName()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, bridge->portName() + ": the generator answers\n");

    testing::internal::CaptureStderr();
    ASSERT_TRUE(enterBootloader(*sim, bridge->portName()));
    testing::internal::GetCapturedStderr();
    r = run({"probe", "--port", bridge->portName()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvo-cli: the generator is waiting in its bootloader on " + bridge->portName() +
                         "; finish the update with: korvo-cli firmware --bootloader --port " +
                         bridge->portName() + " FILE.hex\n");
    EXPECT_NE(readFile(trace()).find(line8E1), std::string::npos) << readFile(trace());
}

// The whole 1920 x 1080 picture through the server.
TEST_F(Rfc2217Cli, APatternReplacementLeavesThePictureInTheGenerator)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(startBridge());
    // Every byte value, 0xFF (IAC) included, in the pixels.
    QImage picture(1920, 1080, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x & 0xFF, (x + y) & 0xFF, (y * 3) & 0xFF));
    const std::string path = work.file("ramp.png");
    ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));

    // The simulated generator's waits, without the pause after each picture
    // block that a real one needs.
    CliProcess cli({"pattern", "--port", bridge->portName(), "--position", "6", path},
                   {{"XDG_DATA_HOME", home.path()}, {"KORVO_VIRTUAL_PORTS", ""}, {"KORVO_TIMINGS", simTimingsText()}},
                   work.path());
    const Result r{cli.wait(300000), cli.out(), cli.err()};

    EXPECT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "KORVO Pattern has been installed. Pattern position 6 holds the new picture.");
    ASSERT_TRUE(sim->waitForLog("preview received", 2000)) << sim->log();
    const QImage sent = toPatternImage(fitPatternImage(picture));
    const std::vector<uint8_t> pixels(sent.constBits(), sent.constBits() + sent.sizeInBytes());
    EXPECT_TRUE(dump.read("pattern-06.rgb") == pixels);
    const QImage preview = toLcdPreview(sent);
    const std::vector<uint8_t> previewBytes(preview.constBits(), preview.constBits() + preview.sizeInBytes());
    // Position 6's preview starts at block 43 * 192 (position 3's at 40 * 192).
    const std::vector<uint8_t> got = dump.read("preview-8256.rgb565");
    size_t differs = 0;
    while (differs < got.size() && differs < previewBytes.size() && got[differs] == previewBytes[differs])
        ++differs;
    EXPECT_TRUE(got == previewBytes) << got.size() << " bytes, the first difference at " << differs << "\n"
                                     << readFile(dump.file("transfers.log"));
}

// A connection dropped while the flash is written (the server killed), then
// the server back: korvo-cli firmware --bootloader finishes the update.
TEST_F(Rfc2217Cli, AConnectionDroppedMidWriteIsFinishedWithBootloader)
{
    // Paced as at 115200 baud, so that the write takes a few seconds.
    ASSERT_NO_FATAL_FAILURE(startSim({"--pace", "115200"}));
    ASSERT_NO_FATAL_FAILURE(startBridge());
    const std::string hex = firmwareFile(40 * 1024);
    {
        CliProcess cli({"firmware", "--port", bridge->portName(), hex},
                       {{"XDG_DATA_HOME", home.path()}, {"KORVO_VIRTUAL_PORTS", ""}, {"KORVO_TIMINGS", simTimingsText()}},
                       work.path());
        ASSERT_TRUE(cli.waitForOutput("writing the flash: 30 %", 60000)) << cli.out() << cli.err();
        bridge->kill();
        EXPECT_EQ(cli.wait(), 1) << cli.out() << cli.err();
        EXPECT_EQ(cli.out().find("writing the flash: 100 %"), std::string::npos) << cli.out();
        // The write failed on the lost connection, and says so.
        EXPECT_NE(cli.err().find("(the line hung up)"), std::string::npos) << cli.err();
        EXPECT_NE(cli.err().find("korvo-cli firmware --bootloader --port " + bridge->portName()), std::string::npos)
            << cli.err();
    }
    ASSERT_TRUE(bridge->restart()) << bridge->log();

    const Result r = run({"firmware", "--bootloader", "--port", bridge->portName(), hex});

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("checking the generator"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The generator runs the new firmware."), std::string::npos) << r.out;
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    EXPECT_TRUE(dump.read("flash.bin") == expectedFlash());
}

// A raw TCP port still refuses firmware and names the way; an rfc2217://
// name on a raw port, and a server that refuses a setting, fail the open.
TEST_F(Rfc2217Cli, RefusalsSayWhy)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    Ser2NetBridge raw(sim->path(), {"chardelay: false"});
    ASSERT_TRUE(raw.ok()) << raw.log();
    const std::string hex = firmwareFile(3000);
    Result r = run({"firmware", "--port", raw.address(), hex});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "korvo-cli: Firmware can't be updated over a raw TCP port: the bootloader needs the port's "
                     "line settings changed, which a raw TCP port cannot do. Set the device server's port to RFC "
                     "2217 and use rfc2217://HOST:PORT. The generator is unchanged.\n");

    r = run({"probe", "--port", "rfc2217://" + raw.address()});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "korvo-cli: rfc2217://" + raw.address() +
                         ": the device server did not answer the Telnet negotiation: is its port set to RFC 2217 "
                         "(telnet COM-PORT-OPTION)?\n");

    // A device server that sets 9600 baud when asked for 115200.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    std::thread server([listener] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return;
        const int fd = ::accept(listener, nullptr, nullptr);
        // Agrees to every option, answers every COM-PORT-OPTION setting with
        // the value asked, but the baud rate with 9600: byte by byte, the
        // answers follow the requests' IAC SE.
        std::vector<uint8_t> in;
        uint8_t buffer[512];
        ssize_t n;
        size_t done = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            in.insert(in.end(), buffer, buffer + n);
            for (; done + 2 < in.size(); ++done) {
                if (in[done] != 255)
                    continue;
                const uint8_t verb = in[done + 1];
                if (verb == 251 || verb == 253) {
                    const uint8_t reply[3] = {255, uint8_t(verb == 251 ? 253 : 251), in[done + 2]};
                    ::send(fd, reply, 3, MSG_NOSIGNAL);
                    done += 2;
                } else if (verb == 250) {
                    if (done + 4 >= in.size())
                        break;
                    size_t end = done + 3;
                    while (end + 1 < in.size() && !(in[end] == 255 && in[end + 1] == 240))
                        ++end;
                    if (end + 1 >= in.size())
                        break;
                    std::vector<uint8_t> reply(in.begin() + long(done), in.begin() + long(end) + 2);
                    reply[3] = uint8_t(reply[3] + 100);
                    if (in[done + 3] == 1)
                        reply = {255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240};
                    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                    done = end + 1;
                }
            }
        }
        ::close(fd);
    });
    r = run({"probe", "--port", name});
    server.join();
    ::close(listener);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "korvo-cli: " + name + ": the device server set 9600 baud, not 115200\n");
}
