// Times a pattern upload (KorvoIo::loadImage, 256-byte blocks, unpaced) to
// the simulated generator twice: directly over its pseudo-terminal with the
// COM-port transport, and through ser2net bridging that terminal to a
// loopback TCP port, with the transport a network port gets. Prints both and
// their ratio (target: the bridge takes at most 1.5 times as long).
//
//   bench-network [--blocks N] [--ser2net-option "NAME: VALUE"]...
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

} // namespace

int main(int argc, char **argv)
{
    long blocks = 24300;
    std::vector<std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--blocks"))
            blocks = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--ser2net-option"))
            options.push_back(argv[i + 1]);
        else
            blocks = -1;
    }
    if (blocks <= 0 || blocks > 65536 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: bench-network [--blocks N] [--ser2net-option \"NAME: VALUE\"]...\n");
        return 2;
    }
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
