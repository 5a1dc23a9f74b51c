// Times a pattern upload (KorvoIo::loadImage, 256-byte blocks, unpaced) to
// the simulated generator twice: directly over its pseudo-terminal with the
// COM-port transport, and through ser2net bridging that terminal to a
// loopback TCP port, with the transport a network port gets. Prints both and
// their ratio (target: the bridge takes at most 1.5 times as long).
//
// With --rfc2217 the bridge is ser2net's RFC 2217 accepter (with its
// character delay off) and the port rfc2217://127.0.0.1:PORT; besides the
// picture upload, the firmware write is timed: WRITE MEMORY of
// --firmware-kib KiB to the simulator's bootloader, paced as at 115200 baud
// (11 bits a byte), over the pseudo-terminal (8E1 through the COM-port
// transport) and through the accepter (8E1 set by RFC 2217). Target for
// both: at most 1.1 times the direct time.
//
//   bench-network [--blocks N] [--ser2net-option "NAME: VALUE"]...
//   bench-network --rfc2217 [--blocks N] [--firmware-kib N]
//
// --ser2net-option adds a line to the bridge's connection options, e.g.
// "chardelay: false".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KorvoIo.h"
#include "Stm32Bootload.h"
#include "PortTransport.h"
#include "SIoWin.h"
#include "Ser2NetBridge.h"
#include "SimProcess.h"

namespace {

std::vector<uint8_t> picture(unsigned size)
{
    std::vector<uint8_t> bytes(size);
    uint32_t x = 12345;
    for (uint8_t &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return bytes;
}

// Seconds for the upload over io, or a negative number when it failed.
double timeUpload(SerialIo &io, const std::vector<uint8_t> &bytes)
{
    KorvoIo korvo(&io);
    if (!korvo.probe(3)) {
        std::fprintf(stderr, "bench-network: the simulated generator does not answer on %s\n", io.name());
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = korvo.loadImage(bytes.data(), unsigned(bytes.size()), nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    if (!ok)
        std::fprintf(stderr, "bench-network: the upload over %s failed\n", io.name());
    return ok ? seconds : -1;
}

// Seconds for the bootloader's WRITE MEMORY of bytes at the flash start
// over portName (erased first, not timed), or a negative number.
double timeFirmwareWrite(SimProcess &sim, const std::string &portName, const std::vector<uint8_t> &bytes)
{
    Stm32Bootload loader;
    if (loader.openPort(portName.c_str()) != BootOk || loader.get(nullptr, nullptr) != BootOk ||
        loader.eraseAll() != BootOk) {
        std::fprintf(stderr, "bench-network: the bootloader on %s did not answer or erase\n%s", portName.c_str(),
                     sim.log().c_str());
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    const BootResult written = loader.writeMemory(0x08000000, bytes.data(), uint32_t(bytes.size()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    if (written != BootOk)
        std::fprintf(stderr, "bench-network: the write over %s failed\n", portName.c_str());
    return written == BootOk ? seconds : -1;
}

// A simulator paced at 115200 baud, restarted into its bootloader.
std::unique_ptr<SimProcess> bootloaderSim()
{
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--pace", "115200"});
    SIoWin io;
    if (!sim->ok() || !io.open(sim->path().c_str(), 3, 8, 2, 1))
        return nullptr;
    io.print("\r\nISP 32 1\r\n");
    if (!sim->waitForLog("now running the bootloader", 5000))
        return nullptr;
    return sim;
}

void printRatio(const char *what, double direct, double bridged, double target)
{
    const double ratio = bridged / direct;
    std::printf("%s: direct pty %.2f s, ser2net RFC 2217 %.2f s; RFC 2217 / direct: %.3f (target: at most %.1f): %s\n",
                what, direct, bridged, ratio, target, ratio <= target ? "met" : "MISSED");
}

// The --rfc2217 run: the paced firmware write, then the picture upload.
int benchRfc2217(long blocks, long firmwareKib)
{
    const std::vector<std::string> options{"chardelay: false"};
    const std::vector<uint8_t> image = picture(unsigned(firmwareKib) * 1024);
    double direct, bridged;
    {
        auto sim = bootloaderSim();
        if (!sim)
            return 1;
        direct = timeFirmwareWrite(*sim, sim->path(), image);
    }
    {
        auto sim = bootloaderSim();
        if (!sim)
            return 1;
        Ser2NetBridge bridge(sim->path(), options, Ser2NetBridge::Accepter::Rfc2217);
        if (!bridge.ok())
            return 1;
        bridged = timeFirmwareWrite(*sim, bridge.portName(), image);
    }
    if (direct < 0 || bridged < 0)
        return 1;
    char what[128];
    std::snprintf(what, sizeof what, "firmware write, %ld KiB paced at 115200 baud 8E1", firmwareKib);
    printRatio(what, direct, bridged, 1.1);

    const std::vector<uint8_t> bytes = picture(unsigned(blocks) * 256);
    {
        SimProcess sim;
        SIoWin io;
        if (!sim.ok() || !io.open(sim.path().c_str(), 3, 8, 2, 1))
            return 1;
        direct = timeUpload(io, bytes);
    }
    {
        SimProcess sim;
        if (!sim.ok())
            return 1;
        Ser2NetBridge bridge(sim.path(), options, Ser2NetBridge::Accepter::Rfc2217);
        if (!bridge.ok())
            return 1;
        const std::string port = bridge.portName();
        std::unique_ptr<SerialIo> io = newPortTransport(port.c_str());
        if (!io->open(port.c_str(), 3, 8, 2, 1))
            return 1;
        bridged = timeUpload(*io, bytes);
    }
    if (direct < 0 || bridged < 0)
        return 1;
    std::snprintf(what, sizeof what, "picture upload, %ld blocks unpaced", blocks);
    printRatio(what, direct, bridged, 1.1);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    long blocks = 24300;
    long firmwareKib = 64;
    bool rfc2217 = false;
    bool usage = false;
    std::vector<std::string> options;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rfc2217"))
            rfc2217 = true;
        else if (i + 1 >= argc)
            usage = true;
        else if (!std::strcmp(argv[i], "--blocks"))
            blocks = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--firmware-kib"))
            firmwareKib = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--ser2net-option"))
            options.push_back(argv[++i]);
        else
            usage = true;
    }
    if (usage || blocks <= 0 || blocks > 65536 || firmwareKib <= 0 || firmwareKib > 128 ||
        (rfc2217 && !options.empty())) {
        std::fprintf(stderr, "usage: bench-network [--blocks N] [--ser2net-option \"NAME: VALUE\"]...\n"
                             "       bench-network --rfc2217 [--blocks N] [--firmware-kib N (1 to 128)]\n");
        return 2;
    }
    if (rfc2217)
        return benchRfc2217(blocks, firmwareKib);
    const std::vector<uint8_t> bytes = picture(unsigned(blocks) * 256);

    double direct, bridged;
    {
        SimProcess sim;
        SIoWin io;
        if (!sim.ok() || !io.open(sim.path().c_str(), 3, 8, 2, 1))
            return 1;
        direct = timeUpload(io, bytes);
    }
    {
        SimProcess sim;
        if (!sim.ok())
            return 1;
        Ser2NetBridge bridge(sim.path(), options);
        if (!bridge.ok())
            return 1;
        const std::string port = bridge.address();
        std::unique_ptr<SerialIo> io = newPortTransport(port.c_str());
        if (!io->open(port.c_str(), 3, 8, 2, 1))
            return 1;
        bridged = timeUpload(*io, bytes);
    }
    if (direct < 0 || bridged < 0)
        return 1;

    std::string config = "ser2net defaults";
    if (!options.empty()) {
        config = "ser2net with";
        for (const std::string &o : options)
            config += " " + o;
    }
    const double ratio = bridged / direct;
    std::printf("direct pty:     %ld blocks in %.2f s, %.3f ms per block\n", blocks, direct,
                direct * 1000 / double(blocks));
    std::printf("ser2net bridge: %ld blocks in %.2f s, %.3f ms per block (%s)\n", blocks, bridged,
                bridged * 1000 / double(blocks), config.c_str());
    std::printf("bridge / direct: %.3f (target: at most 1.5): %s\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
    return 0;
}
