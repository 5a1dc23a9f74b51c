// Which names are network ports, and the transport each kind of port gets.
#include "PortTransport.h"
#include "SIoTcp.h"
#include "SIoWin.h"

#include <gtest/gtest.h>

// Fixed names go through isNetworkPort first, then through newPortTransport, whose choice is read
// from the dynamic type of the result. No transport is opened, so no device or server is needed.
TEST(PortTransport, NetworkPortNames)
{
    struct Case {
        const char *name;
        bool network;
    };
    // A network name needs a host before the colon and a number from 1 to 65535 after it: 65535
    // passes, 0 and 65536 do not. The name a/b:2000 fails despite its valid number.
    const Case cases[] = {
        {"192.168.1.20:4001", true},
        {"rack-7.example.com:2000", true},
        {"localhost:1", true},
        {"localhost:65535", true},
        {"localhost:65536", false},
        {"localhost:0", false},
        {"localhost:", false},
        {":4001", false},
        {"localhost:telnet", false},
        {"localhost:40a1", false},
        {"host:123456", false},
        {"/dev/ttyUSB0", false},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", false},
        {"ttyS0", false},
        {"COM3", false},
        {"\\\\.\\COM3", false},
        {"COM3:", false},
        {"a/b:2000", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isNetworkPort(c.name), c.network) << (c.name ? c.name : "(null)");
}

TEST(PortTransport, ANetworkPortGetsATcpClientAndAnyOtherNameTheComPort)
{
    auto network = newPortTransport("127.0.0.1:4001");
    EXPECT_NE(dynamic_cast<SIoTcp *>(network.get()), nullptr);
    // The address has only picked the type so far; name() stays null on a transport not yet
    // opened.
    EXPECT_EQ(network->name(), nullptr);

    for (const char *name : {"/dev/ttyUSB0", "ttyS0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"}) {
        auto serial = newPortTransport(name);
        EXPECT_NE(dynamic_cast<SIoWin *>(serial.get()), nullptr) << name;
    }
}
