// SIoWin over a real pseudo-terminal; the test holds the master end.
#include "PtyTestSupport.h"
#include "SIoWin.h"
#include "SIoWinState.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using Clock = std::chrono::steady_clock;

class SIoWinTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }

    // Opens io on the pty with the generator's settings (115200 8N1).
    void openGenerator(SIoWin &io)
    {
        CapturedFd err(2);
        ASSERT_TRUE(io.open(pty.slavePath().c_str(), 3, 8, 2, 1)) << err.finish();
    }

    PtyPair pty;
};

DCB commStateOf(const SIoWin &io)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(SIoWinInspector::handleOf(io), &dcb));
    return dcb;
}

struct SettingsCase {
    int baudIndex, dataBits, parity, stopBits;
    speed_t speed;
    BYTE dcbParity;
    bool twoStopBits;
};

class SIoWinSettingsTest : public SIoWinTest, public ::testing::WithParamInterface<SettingsCase> {};

// Baud, data and stop bits as the device end sees them; parity through
// GetCommState, since a pseudo-terminal cannot hold it.
TEST_P(SIoWinSettingsTest, DeviceEndSeesTheSettings)
{
    const SettingsCase &c = GetParam();
    SIoWin io;
    ASSERT_TRUE(io.open(pty.slavePath().c_str(), c.baudIndex, c.dataBits, c.parity, c.stopBits));

    termios tio = pty.settings();
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits);

    DCB dcb = commStateOf(io);
    EXPECT_EQ(dcb.BaudRate, std::vector<DWORD>({9600, 19200, 38400, 115200})[c.baudIndex]);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, c.dcbParity);
    EXPECT_EQ(dcb.StopBits, c.twoStopBits ? TWOSTOPBITS : ONESTOPBIT);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SIoWinSettingsTest,
    ::testing::Values(SettingsCase{3, 8, 2, 1, B115200, NOPARITY, false},   // generator
                      SettingsCase{3, 8, 0, 1, B115200, EVENPARITY, false}, // STM32 bootloader
                      SettingsCase{0, 8, 1, 2, B9600, ODDPARITY, true},
                      SettingsCase{1, 8, 2, 0, B19200, NOPARITY, true},
                      SettingsCase{2, 8, 0, 1, B38400, EVENPARITY, false}));

TEST_F(SIoWinTest, RawEightBitTransferBothWays)
{
    SIoWin io;
    openGenerator(io);
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));

    EXPECT_EQ(io.write(all.data(), 256), 256);
    EXPECT_EQ(pty.receive(), all);

    pty.send(all);
    char got[256];
    EXPECT_EQ(io.read(got, 256), 256);
    EXPECT_EQ(std::string(got, 256), all);
}

TEST_F(SIoWinTest, NameIsTheDevicePathWithItsPrefix)
{
    SIoWin io;
    EXPECT_EQ(io.name(), nullptr);
    // A name relative to /dev, as a Linux port name is (pts/3 -> /dev/pts/3).
    ASSERT_TRUE(io.open(pty.slaveDevName().c_str(), 3, 8, 2, 1));
    ASSERT_NE(io.name(), nullptr);
    EXPECT_EQ(std::string(io.name()), "\\\\.\\" + pty.slaveDevName());
    EXPECT_EQ(io.putByte('x'), 1);
    EXPECT_EQ(pty.receive(), "x");
}

TEST_F(SIoWinTest, MissingPortIsReportedAndLeavesNoName)
{
    SIoWin io;
    CapturedFd err(2);
    EXPECT_FALSE(io.open("ttyKORVO99", 3, 8, 2, 1));
    EXPECT_EQ(err.finish(), "couldn't open ttyKORVO99\n");
    EXPECT_EQ(io.name(), nullptr);
}

TEST_F(SIoWinTest, ReadStopsAtTheIntervalTimeOutWithWhatArrived)
{
    SIoWin io;
    openGenerator(io);
    // Three bytes now, two more well after the 50 ms interval time-out.
    pty.send("abc");
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        pty.send("de");
    });
    char buf[5] = {};
    auto start = Clock::now();
    int n = io.read(buf, 5);
    long long took = millisecondsSince(start);
    late.join();
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_GE(took, 45); // it waited for more before giving up
    // The late bytes are still there for the next read.
    EXPECT_EQ(io.read(buf, 5), 2);
}

TEST_F(SIoWinTest, ReadOnASilentLineReturnsZero)
{
    SIoWin io;
    openGenerator(io);
    char buf[4];
    EXPECT_EQ(io.read(buf, 4), 0);
    EXPECT_EQ(io.read(buf, 0), 0);
}

TEST_F(SIoWinTest, WaitReadable)
{
    SIoWin io;
    openGenerator(io);
    EXPECT_EQ(io.waitReadable(5), 0);
    pty.send("z");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(io.waitReadable(0), 0); // no poll at all, even with input waiting
    EXPECT_EQ(io.waitReadable(1), 1);
    char c;
    EXPECT_EQ(io.read(&c, 1), 1);
    EXPECT_EQ(io.waitReadable(5), 0);
}

TEST_F(SIoWinTest, WaitReadableReportsAHungUpLine)
{
    SIoWin io;
    openGenerator(io);
    pty.closeMaster();
    EXPECT_EQ(io.waitReadable(5), -1);
    char c;
    EXPECT_EQ(io.read(&c, 1), 0);
}

} // namespace
