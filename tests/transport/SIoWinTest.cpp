// SIoWin over a real pseudo-terminal; the test holds the master end.
#include "FakeSysfs.h"
#include "PtyTestSupport.h"
#include "SIoWin.h"
#include "SIoWinState.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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
    EXPECT_EQ(io.openFailureReason(), nullptr);
}

// A port the user may not open: the message says what to do about it. Run
// in a child without root's privileges (root may open anything).
TEST_F(SIoWinTest, PermissionDeniedNamesTheDialoutGroup)
{
    const bool root = ::geteuid() == 0;
    struct stat st;
    ASSERT_EQ(::stat(pty.slavePath().c_str(), &st), 0);
    if (!root) {
        ASSERT_EQ(::chmod(pty.slavePath().c_str(), 0), 0);
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        ::dup2(out[1], 2);
        SIoWin io;
        bool opened = io.open(pty.slavePath().c_str(), 3, 8, 2, 1);
        const char *why = io.openFailureReason();
        ::_exit(opened ? 1 : why && std::string(why).find("dialout") != std::string::npos ? 0 : 2);
    }
    ::close(out[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        err.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!root)
        ::chmod(pty.slavePath().c_str(), st.st_mode & 07777);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_EQ(err, "couldn't open " + pty.slavePath() +
                       ": permission denied: add your user to the dialout group (sudo adduser $USER dialout) "
                       "and log in again\n");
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

// Time-outs are measured by the clock, and input ends the wait when it
// arrives, also with the stand-in's Windows timer model on (where a wait
// made of counted 1 ms sleeps would last 16 times as long). A silent wait of
// 250 ms never ends early; the best of three runs must end within 400 ms,
// which a busy machine can stretch once but not three times. The wait for a
// byte sent after 100 ms has a wide bound for the same reason.
class SIoWinWaitTest : public SIoWinTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(SIoWinWaitTest, WaitLastsItsTimeAndEndsWithInput)
{
    ScopedEnv model("KORVO_WINDOWS_TIMER", GetParam());
    SIoWin io;
    openGenerator(io);
    long long best = -1;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        EXPECT_EQ(io.waitReadable(250), 0);
        long long took = millisecondsSince(start);
        EXPECT_GE(took, 250);
        best = best < 0 ? took : std::min(best, took);
    }
    EXPECT_LE(best, 400);

    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.send("!");
    });
    auto start = Clock::now();
    EXPECT_EQ(io.waitReadable(20000), 1);
    long long took = millisecondsSince(start);
    device.join();
    EXPECT_GE(took, 90);
    EXPECT_LT(took, 5000);
}

INSTANTIATE_TEST_SUITE_P(TimerModel, SIoWinWaitTest, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(*info.param == '1' ? "WindowsTimer" : "Plain");
                         });

// While a port is open, sleeps (the pause after each picture block, the
// bootloader's waits) take the time asked, not Windows' default 15.6 ms tick:
// the port holds 1 ms timer resolution and gives it back when closed.
TEST_F(SIoWinTest, OneMillisecondTimerWhileOpen)
{
    ScopedEnv model("KORVO_WINDOWS_TIMER", "1");
    auto sleepMs = [] {
        long long best = -1;
        for (int i = 0; i < 5; ++i) {
            auto start = Clock::now();
            Sleep(1);
            long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            best = best < 0 ? us : std::min(best, us);
        }
        return best / 1000.0;
    };
    EXPECT_GE(sleepMs(), 15.0);
    {
        SIoWin io;
        openGenerator(io);
        EXPECT_LT(sleepMs(), 10.0);
    }
    EXPECT_GE(sleepMs(), 15.0);
}

// A port left in any of these states by the program that used it last
// (a terminal program, another Windows program) still passes the bytes that
// line disciplines, flow control and null stripping touch, both ways and
// unchanged, and the next write is not held back by a received 0x13.
struct StaleCase {
    const char *name;
    void (*terminal)(termios &); // as a Linux program leaves the terminal
    void (*driver)(DCB &);       // as a Windows program leaves the driver
};

void PrintTo(const StaleCase &c, std::ostream *os)
{
    *os << c.name;
}

class SIoWinStaleLineTest : public SIoWinTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(SIoWinStaleLineTest, BytesPassUnchanged)
{
    const StaleCase &c = GetParam();
    termios tio = pty.settings();
    c.terminal(tio);
    ASSERT_EQ(::tcsetattr(pty.master(), TCSANOW, &tio), 0);
    {
        HANDLE last = CreateFileA(pty.slavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(last, INVALID_HANDLE_VALUE);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(last, &dcb));
        c.driver(dcb);
        ASSERT_TRUE(SetCommState(last, &dcb));
        CloseHandle(last);
    }

    SIoWin io;
    openGenerator(io);
    const std::string special("\x00\x0a\x0d\x11\x13\xff", 6);
    EXPECT_EQ(io.write(special.data(), 6), 6);
    EXPECT_EQ(pty.receive(), special);
    pty.send(special);
    char got[7] = {};
    EXPECT_EQ(io.read(got, 7), 6); // 7 asked: nothing extra arrives
    EXPECT_EQ(std::string(got, 6), special);
    EXPECT_EQ(io.write("ok", 2), 2);
    EXPECT_EQ(pty.receive(), "ok");

    DCB now = commStateOf(io);
    EXPECT_EQ(now.fBinary, 1u);
    EXPECT_EQ(now.fOutX + now.fInX + now.fOutxCtsFlow + now.fOutxDsrFlow + now.fDsrSensitivity + now.fNull +
                  now.fErrorChar + now.fAbortOnError,
              0u);
    termios line = pty.settings();
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY | INPCK | PARMRK | ISTRIP | ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
}

void rawTerminal(termios &t)
{
    cfmakeraw(&t);
}
void noDriverChange(DCB &) {}

INSTANTIATE_TEST_SUITE_P(
    Table, SIoWinStaleLineTest,
    ::testing::Values(
        StaleCase{"TerminalXonXoff", [](termios &t) { rawTerminal(t); t.c_iflag |= IXON | IXOFF | IXANY; },
                  noDriverChange},
        StaleCase{"TerminalLineEditing",
                  [](termios &t) {
                      t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
                      t.c_iflag |= ICRNL | INLCR | IGNCR;
                      t.c_oflag |= OPOST | ONLCR | OCRNL;
                  },
                  noDriverChange},
        StaleCase{"TerminalSevenBitAndParityMarks",
                  [](termios &t) { rawTerminal(t); t.c_iflag |= ISTRIP | INPCK | PARMRK; }, noDriverChange},
        StaleCase{"TerminalHardwareFlow", [](termios &t) { rawTerminal(t); t.c_cflag |= CRTSCTS; }, noDriverChange},
        StaleCase{"DriverXonXoff", rawTerminal, [](DCB &d) { d.fOutX = d.fInX = 1; }},
        StaleCase{"DriverCtsAndDsr", rawTerminal,
                  [](DCB &d) { d.fOutxCtsFlow = d.fOutxDsrFlow = d.fDsrSensitivity = 1; }},
        StaleCase{"DriverNullStrippingAndErrors", rawTerminal,
                  [](DCB &d) {
                      d.fNull = d.fErrorChar = d.fAbortOnError = 1;
                      d.ErrorChar = '?';
                  }}),
    [](const ::testing::TestParamInfo<StaleCase> &info) { return std::string(info.param.name); });

// The adapter unplugged (the pseudo-terminal's device end closed) before a
// read, a write or a wait, or while a long wait runs: the first call that
// meets it fails at once, the port is released and said to be gone, and
// every call after it fails at once too.
TEST_F(SIoWinTest, AnUnpluggedAdapterIsRecognisedAtTheFirstCallAndThePortReleased)
{
    const struct {
        const char *name;
        bool duringWait; // pulled while waitReadable(30000) runs on another thread
        std::function<void(SIoWin &)> call;
    } cases[] = {
        {"read", false,
         [](SIoWin &io) {
             char c;
             EXPECT_EQ(io.read(&c, 1), 0);
         }},
        {"write", false, [](SIoWin &io) { EXPECT_EQ(io.write("abc", 3), 0); }},
        {"waitReadable", false, [](SIoWin &io) { EXPECT_EQ(io.waitReadable(30000), -1); }},
        {"a long wait", true, [](SIoWin &io) { EXPECT_EQ(io.waitReadable(30000), -1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair line;
        ASSERT_TRUE(line.ok());
        SIoWin io;
        {
            CapturedFd quiet(2);
            ASSERT_TRUE(io.open(line.slavePath().c_str(), 3, 8, 2, 1));
        }
        const std::string path = io.name();
        CapturedFd err(2);
        std::thread pull;
        if (c.duringWait)
            pull = std::thread([&line] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                line.closeMaster();
            });
        else
            line.closeMaster();
        const auto start = Clock::now();
        c.call(io);
        const auto took = Clock::now() - start;
        if (pull.joinable())
            pull.join();
        const std::string said = err.finish();

        EXPECT_LT(took, std::chrono::seconds(10)) << "the call waited out its time";
        EXPECT_TRUE(io.deviceGone());
        ASSERT_NE(io.goneReason(), nullptr);
        EXPECT_STREQ(io.goneReason(), "system error 1167: The device is not connected.");
        EXPECT_EQ(SIoWinInspector::handleOf(io), nullptr) << "the port was not released";
        EXPECT_EQ(std::string(io.name()), path);
        EXPECT_NE(said.find(line.slavePath() + ": the USB serial adapter was unplugged ("), std::string::npos) << said;
        EXPECT_NE(said.find("); the port is released\n"), std::string::npos) << said;
        // Everything after it fails at once, without a word more.
        CapturedFd more(2);
        char buf[4];
        const auto again = Clock::now();
        EXPECT_EQ(io.read(buf, 4), 0);
        EXPECT_EQ(io.write("x", 1), 0);
        EXPECT_EQ(io.waitReadable(5000), -1);
        EXPECT_LT(Clock::now() - again, std::chrono::seconds(1));
        EXPECT_EQ(more.finish(), "");
    }
}

// A port that is still there is not gone, whatever a read found.
TEST_F(SIoWinTest, ASilentPortIsNotGone)
{
    SIoWin io;
    openGenerator(io);
    char c;
    EXPECT_EQ(io.read(&c, 1), 0);
    EXPECT_EQ(io.waitReadable(20), 0);
    EXPECT_FALSE(io.deviceGone());
    EXPECT_EQ(io.goneReason(), nullptr);
    EXPECT_NE(SIoWinInspector::handleOf(io), nullptr);
}

// Opening a pseudo-terminal says in the Details that it has no low-latency
// mode, and goes on.
TEST_F(SIoWinTest, OpenSaysWhenTheDriverHasNoLowLatencyMode)
{
    SIoWin io;
    CapturedFd err(2);
    ASSERT_TRUE(io.open(pty.slavePath().c_str(), 3, 8, 2, 1));
    EXPECT_EQ(err.finish(), pty.slavePath() +
                                ": no low-latency mode: a pseudo-terminal has no low-latency mode; answers may wait "
                                "for the adapter's latency timer\n");
}

// An FTDI adapter's latency timer, found through SetupAPI and the device's
// registry key (over a fake sysfs tree here); what it costs is said by the
// runs (latencyAdvice).
TEST_F(SIoWinTest, FtdiLatencyTimerOfAnAdapter)
{
    FakeSysfs sys;
    sys.latencyAdapters();
    ScopedEnv root("KORVO_SYSFS_ROOT", sys.root().c_str());
    ScopedEnv noVirtual("KORVO_VIRTUAL_PORTS", nullptr);

    const struct {
        const char *name;
        bool ftdi;
        unsigned long ms;
    } cases[] = {
        {"ttyUSB0", true, 16},
        // The port name as a path or in other capitals is the same port.
        {"/dev/ttyUSB0", true, 16},
        {"TTYUSB0", true, 16},
        {"ttyUSB1", true, 1},
        {"ttyUSB2", true, 2},
        {"ttyUSB3", false, 0},
        {"ttyUSB9", false, 0},
        {nullptr, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        unsigned long ms = 12345;
        EXPECT_EQ(SIoWin::ftdiLatencyTimer(c.name, &ms), c.ftdi);
        if (c.ftdi) {
            EXPECT_EQ(ms, c.ms);
        }
    }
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
        EXPECT_EQ(err.finish(), "couldn't open " + pty.slavePath() + ": the port is in use by another program\n");
        EXPECT_EQ(second.name(), nullptr);
        ASSERT_NE(second.openFailureReason(), nullptr);
        EXPECT_STREQ(second.openFailureReason(), "the port is in use by another program");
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
        EXPECT_EQ(err.finish(), "couldn't open " + pty.slavePath() + ": the port is in use by another program\n");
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
