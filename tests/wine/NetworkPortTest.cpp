// The network transports of the Windows build through Debian's ser2net on
// the Linux side: scripts/test-wine.sh starts it on loopback TCP ports in
// front of pseudo-terminals that echo every byte back, one port raw and one
// with RFC 2217. The port names reach the network transports, and every
// byte value (0xFF, which Telnet doubles, among them) comes back unchanged.
#include "WineTestSupport.h"

#include "PortTransport.h"
#include "SIoRfc2217.h"
#include "SIoTcp.h"

#include <algorithm>
#include <memory>
#include <string>

namespace {

using wine::Clock;
using wine::millisecondsSince;

// Reads until n bytes have come back (the echo passes ser2net twice).
std::string readBack(SerialIo &io, size_t n)
{
    std::string got;
    const auto start = Clock::now();
    while (got.size() < n && millisecondsSince(start) < 10000) {
        if (io.waitReadable(1000) != 1)
            continue;
        char buf[512];
        const int k = io.read(buf, unsigned(std::min<size_t>(sizeof buf, n - got.size())));
        if (k > 0)
            got.append(buf, size_t(k));
    }
    return got;
}

std::string everyByteValue(int rounds)
{
    std::string bytes;
    for (int round = 0; round < rounds; ++round)
        for (int b = 0; b < 256; ++b)
            bytes += static_cast<char>(round % 2 ? 255 - b : b);
    return bytes;
}

} // namespace

TEST(NetworkPort, BothKindsOfNetworkPortEchoEveryByteValueThroughSer2net)
{
    WINE_PORT(raw, "KORVO_WINE_RAW_ECHO");
    WINE_PORT(rfc2217, "KORVO_WINE_RFC2217_ECHO");
    ASSERT_TRUE(isNetworkPort(raw.c_str())) << raw;
    ASSERT_TRUE(isRfc2217Port(rfc2217.c_str())) << rfc2217;
    struct Case {
        std::string name;
        int parity; // the bootloader's even parity over RFC 2217
    };
    for (const Case &c : {Case{raw, 2}, Case{rfc2217, 0}}) {
        std::unique_ptr<SerialIo> io = newPortTransport(c.name.c_str());
        if (c.name == raw)
            EXPECT_NE(dynamic_cast<SIoTcp *>(io.get()), nullptr) << c.name;
        else
            EXPECT_NE(dynamic_cast<SIoRfc2217 *>(io.get()), nullptr) << c.name;
        wine::CapturedFd err(2);
        ASSERT_TRUE(io->open(c.name.c_str(), 3, 8, c.parity, 1)) << c.name << ": " << err.finish();
        EXPECT_EQ(std::string(io->name()), c.name);
        // Input purged (over RFC 2217 the server is asked and answers).
        EXPECT_TRUE(io->flushInput(50)) << c.name;
        const std::string bytes = everyByteValue(8);
        EXPECT_EQ(io->write(bytes.data(), unsigned(bytes.size())), int(bytes.size())) << c.name;
        const std::string back = readBack(*io, bytes.size());
        EXPECT_EQ(back.size(), bytes.size()) << c.name;
        EXPECT_TRUE(back == bytes) << c.name << ": the echo differs";
    }
}
