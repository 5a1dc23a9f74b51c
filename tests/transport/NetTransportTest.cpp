// The network transports and their socket layer on the loopback address, the
// same on every system: built into the Linux transport tests and into the
// Windows build's tests under Wine. A refused connection and a name that is
// not found, in the same words everywhere; sockets that no child process
// inherits; bytes both ways through the raw TCP transport, its read gap, and
// a peer that hangs up.
#include "NetSocket.h"
#include "PortTransport.h"
#include "SIoRfc2217.h"
#include "SIoTcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A loopback port on which nothing listens right now.
int refusingPort()
{
    int port = 0;
    NetSocket listener = netListenLoopback(&port);
    return listener.valid() ? port : 0;
}

// Whether a child process started now would get the socket.
bool inheritable(const NetSocket &socket)
{
#ifdef _WIN32
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket.handle()), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
    const int flags = fcntl(socket.handle(), F_GETFD);
    EXPECT_GE(flags, 0);
    return (flags & FD_CLOEXEC) == 0;
#endif
}

// Receives n bytes on socket within ms milliseconds.
std::string receiveAll(NetSocket &socket, size_t n, int ms = 10000)
{
    std::string got;
    const auto start = Clock::now();
    while (got.size() < n && msSince(start) < ms) {
        char buf[4096];
        const long k = socket.receive(buf, sizeof buf);
        if (k > 0)
            got.append(buf, static_cast<size_t>(k));
        else if (k == NetSocket::wouldBlock)
            socket.wait(false, 100);
        else
            break;
    }
    return got;
}

bool sendAll(NetSocket &socket, const std::string &bytes)
{
    size_t sent = 0;
    const auto start = Clock::now();
    while (sent < bytes.size() && msSince(start) < 10000) {
        const long k = socket.send(bytes.data() + sent, bytes.size() - sent);
        if (k > 0)
            sent += static_cast<size_t>(k);
        else if (k == NetSocket::wouldBlock)
            socket.wait(true, 100);
        else
            return false;
    }
    return sent == bytes.size();
}

// A loopback listener and the raw TCP transport connected to it.
class NetTransportConnected : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = netListenLoopback(&port);
        ASSERT_TRUE(listener.valid());
        name = "127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(client.open(name.c_str(), 3, 8, 2, 1));
        peer = netAccept(listener, 5000);
        ASSERT_TRUE(peer.valid());
    }

    int port = 0;
    std::string name;
    NetSocket listener;
    SIoTcp client;
    NetSocket peer;
};

} // namespace

TEST(NetTransport, ARefusedConnectionIsSaidInTheSameWordsOnEverySystem)
{
    const int port = refusingPort();
    ASSERT_GT(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char *what;
        std::function<std::unique_ptr<SerialIo>()> make;
        std::string name;
    };
    const Case cases[] = {
        {"raw TCP", [] { return std::unique_ptr<SerialIo>(new SIoTcp); }, address},
        {"RFC 2217", [] { return std::unique_ptr<SerialIo>(new SIoRfc2217); }, "rfc2217://" + address},
    };
    for (const Case &c : cases) {
        std::unique_ptr<SerialIo> io = c.make();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(io->open(c.name.c_str(), 3, 8, 2, 1)) << c.what;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("connect to 127.0.0.1 port " + std::to_string(port) + " (tcp) failed: Connection refused\n"),
                  std::string::npos)
            << c.what << ": " << said;
        const char *reason = transportOpenFailure(io.get());
        ASSERT_NE(reason, nullptr) << c.what;
        EXPECT_EQ(std::string(reason), "no connection to the device server (Connection refused)") << c.what;
        EXPECT_EQ(io->name(), nullptr) << c.what;
    }
}

TEST(NetTransport, ANameThatIsNotFoundIsSaidInWords)
{
    SIoTcp io;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(io.open("no..such.host:5000", 3, 8, 2, 1));
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_NE(io.openFailureReason(), nullptr);
    const std::string reason = io.openFailureReason();
    // Without a name server the resolver may say it could not ask one.
    const std::vector<std::string> causes{"Name or service not known", "Temporary failure in name resolution",
                                          "No address associated with hostname"};
    bool known = false;
    for (const std::string &cause : causes) {
        known = known || reason == "no connection to the device server (" + cause + ")";
        known = known || said.find("getaddrinfo: " + cause + "\n") != std::string::npos;
    }
    EXPECT_TRUE(known) << reason << "\n" << said;
    EXPECT_EQ(reason.find("Winsock error"), std::string::npos) << reason;
}

TEST(NetTransport, AStopBeforeConnectingFailsTheOpenWithoutACause)
{
    const int port = refusingPort();
    ASSERT_GT(port, 0);
    SIoTcp io;
    io.setStopCheck([] { return true; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(io.open(("127.0.0.1:" + std::to_string(port)).c_str(), 3, 8, 2, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(io.openFailureReason(), nullptr);
}

TEST(NetTransport, SocketsAreNeitherInheritedNorBlocking)
{
    int port = 0;
    NetSocket listener = netListenLoopback(&port);
    ASSERT_TRUE(listener.valid());
    EXPECT_FALSE(inheritable(listener));
    NetSocket connected = netConnect("127.0.0.1", std::to_string(port).c_str(), false);
    ASSERT_TRUE(connected.valid());
    EXPECT_FALSE(inheritable(connected));
    NetSocket accepted = netAccept(listener, 5000);
    ASSERT_TRUE(accepted.valid());
    EXPECT_FALSE(inheritable(accepted));
    // Nothing has come: the receive says so at once instead of waiting.
    char c;
    const auto start = Clock::now();
    EXPECT_EQ(connected.receive(&c, 1), NetSocket::wouldBlock);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(connected.wait(false, 0), 0);
    // A moved socket is owned once.
    NetSocket moved = std::move(connected);
    EXPECT_FALSE(connected.valid());
    ASSERT_TRUE(sendAll(moved, "k"));
    EXPECT_EQ(receiveAll(accepted, 1), "k");
}

TEST_F(NetTransportConnected, EveryByteValuePassesBothWaysAsItIs)
{
    EXPECT_STREQ(client.name(), name.c_str());
    std::string bytes;
    for (int round = 0; round < 16; ++round)
        for (int b = 0; b < 256; ++b)
            bytes += static_cast<char>(b);
    EXPECT_EQ(client.write(bytes.data(), unsigned(bytes.size())), int(bytes.size()));
    EXPECT_EQ(receiveAll(peer, bytes.size()), bytes);
    ASSERT_TRUE(sendAll(peer, bytes));
    std::string back(bytes.size(), '\0');
    EXPECT_EQ(client.read(&back[0], unsigned(back.size())), int(bytes.size()));
    EXPECT_EQ(back, bytes);
}

TEST_F(NetTransportConnected, AReadWaitsOutTheGapThenGivesWhatCame)
{
    EXPECT_EQ(client.waitReadable(0), 0);
    ASSERT_TRUE(sendAll(peer, "abc"));
    EXPECT_EQ(client.waitReadable(5000), 1);
    char buf[10] = {};
    const auto start = Clock::now();
    EXPECT_EQ(client.read(buf, sizeof buf), 3);
    const long long took = msSince(start);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_GE(took, SIoTcp::readGapMs - 50);
    EXPECT_LT(took, 10 * SIoTcp::readGapMs);
}

TEST_F(NetTransportConnected, APeerThatHangsUpEndsTheReadsAndFailsTheWrites)
{
    ASSERT_TRUE(sendAll(peer, "ab"));
    peer.close();
    EXPECT_EQ(client.waitReadable(5000), 1);
    char buf[10] = {};
    const auto start = Clock::now();
    EXPECT_EQ(client.read(buf, sizeof buf), 2);
    // The end of the connection ends the read; no gap is waited out.
    EXPECT_LT(msSince(start), SIoTcp::readGapMs);
    EXPECT_EQ(client.waitReadable(1000), 1);
    EXPECT_EQ(client.read(buf, sizeof buf), 0);
    // The first write may still go into the system's buffer; the peer's
    // answer to it (a reset) fails the ones after.
    int result = 1;
    for (int i = 0; i < 50 && result > 0; ++i) {
        result = client.write("x", 1);
        if (result > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(result, -1);
}

TEST(NetTransport, NetworkPortNamesGetTheNetworkTransports)
{
    EXPECT_NE(dynamic_cast<SIoTcp *>(newPortTransport("127.0.0.1:4001").get()), nullptr);
    EXPECT_NE(dynamic_cast<SIoRfc2217 *>(newPortTransport("rfc2217://rack-7.example.com:2000").get()), nullptr);
    EXPECT_EQ(dynamic_cast<SIoTcp *>(newPortTransport("COM3").get()), nullptr);
    EXPECT_EQ(dynamic_cast<SIoRfc2217 *>(newPortTransport("COM3").get()), nullptr);
}
