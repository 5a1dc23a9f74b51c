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
    ASSERT_EQ(io.waitReadable(5000), 1); // it has arrived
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

namespace {

TEST_F(SIoWinTest, SecondOpenOfAHeldPortIsRefused)
{
    SIoWin first;
    openGenerator(first);
    {
        SIoWin second;
        CapturedFd err(2);
        EXPECT_FALSE(second.open(pty.slavePath().c_str(), 3, 8, 0, 1));
        EXPECT_EQ(err.finish(), "couldn't open " + pty.slavePath() + "\n");
        EXPECT_EQ(second.name(), nullptr);
    }
    // The first one is untouched by the attempt.
    EXPECT_EQ(first.write("ok", 2), 2);
    EXPECT_EQ(pty.receive(), "ok");
}

TEST_F(SIoWinTest, PortHeldByAnotherProcessIsRefused)
{
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SIoWin held;
        char c = held.open(pty.slavePath().c_str(), 3, 8, 2, 1) ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1); // hold the port until the parent is done
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    {
        SIoWin io;
        CapturedFd err(2);
        EXPECT_FALSE(io.open(pty.slavePath().c_str(), 3, 8, 2, 1));
        err.finish();
    }
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
    // Free again once the other process let go.
    SIoWin io;
    EXPECT_TRUE(io.open(pty.slavePath().c_str(), 3, 8, 2, 1));
}

TEST_F(SIoWinTest, DestroyingReleasesThePort)
{
    {
        SIoWin first;
        openGenerator(first);
    }
    SIoWin second;
    EXPECT_TRUE(second.open(pty.slavePath().c_str(), 3, 8, 2, 1));
}

// A failed open leaves the object as new: no name, nothing held (the port it
// had open before is released), and it can be opened again.
TEST_F(SIoWinTest, FailedOpenLeavesTheObjectAsNew)
{
    SIoWin io;
    openGenerator(io);
    {
        CapturedFd err(2);
        EXPECT_FALSE(io.open("ttyKORVO99", 3, 8, 2, 1));
        err.finish();
    }
    EXPECT_EQ(io.name(), nullptr);
    char c;
    EXPECT_EQ(io.read(&c, 1), 0);
    EXPECT_EQ(io.write("x", 1), 0);
    EXPECT_EQ(io.waitReadable(2), -1);

    {
        SIoWin other;
        EXPECT_TRUE(other.open(pty.slavePath().c_str(), 3, 8, 2, 1));
    }

    EXPECT_TRUE(io.open(pty.slavePath().c_str(), 3, 8, 0, 1));
    EXPECT_EQ(io.putByte(0x7f), 1);
    EXPECT_EQ(pty.receive(), "\x7f");
}

// Something that is not a terminal opens but has no line settings.
TEST_F(SIoWinTest, DeviceWithoutLineSettingsIsRefused)
{
    char path[] = "/tmp/korvo-notatty-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    SIoWin io;
    CapturedFd err(2);
    EXPECT_FALSE(io.open(path, 3, 8, 2, 1));
    EXPECT_EQ(err.finish(), "Error getting device state\n");
    EXPECT_EQ(io.name(), nullptr);
    ::unlink(path);
}

TEST_F(SIoWinTest, BaudIndexOutsideTheTableIsRefused)
{
    for (int baudIndex : {-1, 4}) {
        SIoWin io;
        CapturedFd err(2);
        EXPECT_FALSE(io.open(pty.slavePath().c_str(), baudIndex, 8, 2, 1));
        EXPECT_EQ(err.finish(), "Error setting device parameters\n");
        EXPECT_EQ(io.name(), nullptr);
    }
    SIoWin io; // and nothing stayed held
    EXPECT_TRUE(io.open(pty.slavePath().c_str(), 3, 8, 2, 1));
}

// The device path "\\.\" + name is built in 100 bytes: names of up to 95
// characters work, longer ones are refused without touching any device.
TEST_F(SIoWinTest, PortNamesLongerThan95CharactersAreRefused)
{
    char dirTemplate[] = "/tmp/korvo-longname-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    std::string at95 = dir + "/" + std::string(95 - dir.size() - 1, 'p');
    ASSERT_EQ(at95.size(), 95u);
    ASSERT_EQ(::symlink(pty.slavePath().c_str(), at95.c_str()), 0);
    std::string at96 = at95 + "q";
    ASSERT_EQ(::symlink(pty.slavePath().c_str(), at96.c_str()), 0);

    {
        SIoWin io;
        EXPECT_TRUE(io.open(at95.c_str(), 3, 8, 2, 1));
        ASSERT_NE(io.name(), nullptr);
        EXPECT_EQ(std::string(io.name()), "\\\\.\\" + at95);
    }
    {
        SIoWin io;
        CapturedFd err(2);
        EXPECT_FALSE(io.open(at96.c_str(), 3, 8, 2, 1));
        EXPECT_EQ(err.finish(), "couldn't open " + at96 + "\n");
        EXPECT_EQ(io.name(), nullptr);
    }
    {
        SIoWin io;
        CapturedFd err(2);
        std::string huge(5000, 'x');
        EXPECT_FALSE(io.open(huge.c_str(), 3, 8, 2, 1));
        EXPECT_EQ(err.finish(), "couldn't open " + huge + "\n");
    }
    ::unlink(at95.c_str());
    ::unlink(at96.c_str());
    ::rmdir(dir.c_str());
}

TEST(SIoWinClosedTest, NeverOpenedObjectDoesNothing)
{
    SIoWin io;
    char c = 0;
    EXPECT_EQ(io.name(), nullptr);
    EXPECT_EQ(io.read(&c, 1), 0);
    EXPECT_EQ(io.write(&c, 1), 0);
    EXPECT_EQ(io.waitReadable(0), 0);
    EXPECT_EQ(io.waitReadable(3), -1);
}

TEST_F(SIoWinTest, OpeningAgainSwitchesToTheNewPort)
{
    PtyPair other;
    ASSERT_TRUE(other.ok());
    SIoWin io;
    openGenerator(io);
    ASSERT_TRUE(io.open(other.slavePath().c_str(), 3, 8, 2, 1));
    EXPECT_EQ(io.write("b", 1), 1);
    EXPECT_EQ(other.receive(), "b");
    EXPECT_EQ(pty.receive(50), "");
    SIoWin again; // the first port was let go
    EXPECT_TRUE(again.open(pty.slavePath().c_str(), 3, 8, 2, 1));
}

} // namespace
