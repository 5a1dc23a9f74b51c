// The Linux stand-in for the Win32 communications calls, over pseudo-terminals.
#include "PtyTestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "ClockJump.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>

namespace {

using Clock = std::chrono::steady_clock;

class CommPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        handle = open("\\\\.\\" + pty.slaveDevName());
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        if (handle == INVALID_HANDLE_VALUE)
            return;
        // The stand-in keeps a device's driver settings for the process, and
        // a later test may get a pseudo-terminal with the same number.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (GetCommState(handle, &dcb)) {
            dcb.fOutxDsrFlow = dcb.fDsrSensitivity = dcb.fNull = dcb.fErrorChar = dcb.fAbortOnError = 0;
            dcb.fTXContinueOnXoff = 0;
            SetCommState(handle, &dcb);
        }
        CloseHandle(handle);
    }

    static HANDLE open(const std::string &path)
    {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    DCB state()
    {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        EXPECT_TRUE(GetCommState(handle, &dcb));
        return dcb;
    }

    void setTimeouts(DWORD interval, DWORD multiplier, DWORD constant)
    {
        COMMTIMEOUTS t{interval, multiplier, constant, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(handle, &t));
    }

    // Raw 115200 8N1.
    void makeRaw()
    {
        DCB dcb = state();
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        ASSERT_TRUE(SetCommState(handle, &dcb));
    }

    // ReadFile of len bytes: the bytes and the time it took.
    std::string timedRead(DWORD len, long long *tookMs)
    {
        std::vector<char> buf(len);
        DWORD got = 12345;
        auto start = Clock::now();
        EXPECT_TRUE(ReadFile(handle, buf.data(), len, &got, nullptr));
        *tookMs = millisecondsSince(start);
        return std::string(buf.data(), got <= len ? got : 0);
    }

    // Waits (up to 5 s) until n bytes are in the input queue.
    void waitForInput(DWORD n)
    {
        COMSTAT stat{};
        DWORD errors = 0;
        for (auto start = Clock::now(); Clock::now() - start < std::chrono::seconds(5);) {
            ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
            if (stat.cbInQue >= n)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void sendLater(int ms, const std::string &bytes)
    {
        senders.emplace_back([this, ms, bytes] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            pty.send(bytes);
        });
    }
    void joinSenders()
    {
        for (auto &t : senders)
            t.join();
        senders.clear();
    }

    PtyPair pty;
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::vector<std::thread> senders;
};

TEST_F(CommPortTest, DevicePathsAndExclusiveOpen)
{
    // Held already: refused, whatever the spelling of the path.
    EXPECT_EQ(open("\\\\.\\" + pty.slaveDevName()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(open("\\\\.\\" + pty.slavePath()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open(pty.slavePath()), INVALID_HANDLE_VALUE);

    ASSERT_TRUE(CloseHandle(handle));
    handle = open("\\\\.\\" + pty.slavePath()); // an absolute path as it stands
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);

    EXPECT_EQ(open("\\\\.\\ttyKORVO99"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(CommPortTest, OnlyOpensWhatExists)
{
    std::string path = "/tmp/korvo-created-" + std::to_string(::getpid());
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// A pseudo-terminal cannot hold parity or data bits (it stays 8 bits, no
// parity); those settings are kept and reported back, and everything else is
// applied to the terminal.
TEST_F(CommPortTest, ParityIsReportedBackOnAPseudoTerminal)
{
    for (BYTE parity : {EVENPARITY, ODDPARITY, MARKPARITY, SPACEPARITY, NOPARITY}) {
        DCB dcb = state();
        dcb.BaudRate = 38400;
        dcb.ByteSize = 7;
        dcb.Parity = parity;
        dcb.StopBits = TWOSTOPBITS;
        ASSERT_TRUE(SetCommState(handle, &dcb)) << int(parity);
        DCB now = state();
        EXPECT_EQ(now.Parity, parity);
        EXPECT_EQ(now.BaudRate, 38400u);
        EXPECT_EQ(now.ByteSize, 7);
        EXPECT_EQ(now.StopBits, TWOSTOPBITS);
        termios tio = pty.settings();
        EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
        EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    }
}

TEST_F(CommPortTest, SettingsTheDriverCannotTakeAreRefusedAndChangeNothing)
{
    makeRaw();
    struct Bad {
        DWORD baud;
        BYTE size, parity, stop;
    };
    for (Bad bad : {Bad{12345, 8, NOPARITY, ONESTOPBIT}, Bad{115200, 9, NOPARITY, ONESTOPBIT},
                    Bad{115200, 4, NOPARITY, ONESTOPBIT}, Bad{115200, 8, 5, ONESTOPBIT},
                    Bad{115200, 8, NOPARITY, 3}}) {
        DCB dcb = state();
        dcb.BaudRate = bad.baud;
        dcb.ByteSize = bad.size;
        dcb.Parity = bad.parity;
        dcb.StopBits = bad.stop;
        EXPECT_FALSE(SetCommState(handle, &dcb));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        DCB now = state();
        EXPECT_EQ(now.BaudRate, 115200u);
        EXPECT_EQ(now.ByteSize, 8);
        EXPECT_EQ(now.Parity, NOPARITY);
        EXPECT_EQ(now.StopBits, ONESTOPBIT);
    }
}

// Besides the lock, the terminal itself is held exclusively (TIOCEXCL), so
// that programs which do not lock (a terminal program, ModemManager) cannot
// open it beside us; it is given back with the handle.
TEST_F(CommPortTest, TerminalIsExclusiveWhileHeld)
{
    auto exclusive = [this] {
        int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return errno == EBUSY ? 1 : -1; // refused: exclusive (we are not root)
        int flag = -1;
        int r = ::ioctl(fd, TIOCGEXCL, &flag); // root may open it anyway: ask
        ::close(fd);
        return r == 0 ? flag : -1;
    };
    EXPECT_EQ(exclusive(), 1);
    ASSERT_TRUE(CloseHandle(handle));
    handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(exclusive(), 0);
}

// GetCommState reports the flow control the terminal has, whoever set it: a
// pseudo-terminal starts with XON/XOFF output flow control, as a terminal
// program leaves a port. SetCommState gives a raw binary line with exactly
// the flow control asked for.
TEST_F(CommPortTest, StateReportsTheTerminalAndSetsARawLine)
{
    termios stale = pty.settings();
    stale.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK;
    stale.c_oflag |= OPOST | ONLCR;
    stale.c_lflag |= ICANON | ECHO | ISIG;
    stale.c_cflag |= CRTSCTS;
    ASSERT_EQ(::tcsetattr(pty.master(), TCSANOW, &stale), 0);
    DCB dcb = state();
    EXPECT_EQ(dcb.fOutX, 1u);
    EXPECT_EQ(dcb.fInX, 1u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));

    // Clean, but with RTS handshaking kept: Linux has no receive-only RTS
    // handshake, so the line ends up without hardware flow control.
    dcb.fOutX = dcb.fInX = dcb.fOutxCtsFlow = 0;
    ASSERT_TRUE(SetCommState(handle, &dcb));
    termios tio = pty.settings();
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    DCB now = state();
    EXPECT_EQ(now.fOutX, 0u);
    EXPECT_EQ(now.fInX, 0u);
    EXPECT_EQ(now.fOutxCtsFlow, 0u);

    // Flow control a caller asks for is applied and reported, also after a
    // round trip.
    dcb = state();
    dcb.fOutX = 1;
    ASSERT_TRUE(SetCommState(handle, &dcb));
    EXPECT_NE(pty.settings().c_iflag & IXON, 0u);
    dcb = state();
    ASSERT_TRUE(SetCommState(handle, &dcb));
    EXPECT_EQ(state().fOutX, 1u);
}

// The DCB settings a terminal has no place for are kept for the device, as a
// Windows driver keeps them: the next handle finds what the last one left.
TEST_F(CommPortTest, DriverSettingsOutliveTheHandle)
{
    DCB dcb = state();
    dcb.fOutxDsrFlow = dcb.fDsrSensitivity = dcb.fNull = dcb.fErrorChar = dcb.fAbortOnError = 1;
    dcb.fTXContinueOnXoff = 1;
    dcb.ErrorChar = '?';
    dcb.fParity = 1;
    ASSERT_TRUE(SetCommState(handle, &dcb));
    ASSERT_TRUE(CloseHandle(handle));
    handle = open(pty.slavePath());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DCB next = state();
    EXPECT_EQ(next.fOutxDsrFlow, 1u);
    EXPECT_EQ(next.fDsrSensitivity, 1u);
    EXPECT_EQ(next.fNull, 1u);
    EXPECT_EQ(next.fErrorChar, 1u);
    EXPECT_EQ(next.fAbortOnError, 1u);
    EXPECT_EQ(next.fTXContinueOnXoff, 1u);
    EXPECT_EQ(next.ErrorChar, '?');

    next.fOutxDsrFlow = next.fDsrSensitivity = next.fNull = next.fErrorChar = next.fAbortOnError = 0;
    next.fTXContinueOnXoff = 0;
    ASSERT_TRUE(SetCommState(handle, &next));
    EXPECT_EQ(state().fNull, 0u);
}

// What the kept settings do on a line without modem lines (a pseudo-terminal,
// or a three-wire cable): null stripping drops 0x00, DSR sensitivity drops
// all input, CTS or DSR output flow control holds every byte back.
struct DriverCase {
    const char *name;
    void (*set)(DCB &);
    std::string received; // what "a\0b" sent by the device reads as
    bool outputHeld;
};

void PrintTo(const DriverCase &c, std::ostream *os)
{
    *os << c.name;
}

class DriverModelTest : public CommPortTest, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(DriverModelTest, InputAndOutput)
{
    const DriverCase &c = GetParam();
    makeRaw();
    DCB dcb = state();
    c.set(dcb);
    ASSERT_TRUE(SetCommState(handle, &dcb));
    COMMTIMEOUTS t{50, 0, 200, 0, 100};
    ASSERT_TRUE(SetCommTimeouts(handle, &t));

    pty.send(std::string("a\0b", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long long took;
    EXPECT_EQ(timedRead(3, &took), c.received);

    DWORD written = 99;
    EXPECT_TRUE(WriteFile(handle, "xyz", 3, &written, nullptr));
    EXPECT_EQ(written, c.outputHeld ? 0u : 3u);
    EXPECT_EQ(pty.receive(50), c.outputHeld ? "" : "xyz");

    DCB clean = state(); // and a clean state lets everything through again
    clean.fNull = clean.fDsrSensitivity = clean.fOutxCtsFlow = clean.fOutxDsrFlow = 0;
    ASSERT_TRUE(SetCommState(handle, &clean));
    pty.send(std::string("a\0b", 3));
    EXPECT_EQ(timedRead(3, &took), std::string("a\0b", 3));
    EXPECT_TRUE(WriteFile(handle, "xyz", 3, &written, nullptr));
    EXPECT_EQ(pty.receive(), "xyz");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriverModelTest,
    ::testing::Values(DriverCase{"Clean", [](DCB &) {}, std::string("a\0b", 3), false},
                      DriverCase{"NullStripping", [](DCB &d) { d.fNull = 1; }, "ab", false},
                      DriverCase{"DsrSensitivity", [](DCB &d) { d.fDsrSensitivity = 1; }, "", false},
                      DriverCase{"CtsOutputFlow", [](DCB &d) { d.fOutxCtsFlow = 1; }, std::string("a\0b", 3), true},
                      DriverCase{"DsrOutputFlow", [](DCB &d) { d.fOutxDsrFlow = 1; }, std::string("a\0b", 3), true}),
    [](const ::testing::TestParamInfo<DriverCase> &info) { return std::string(info.param.name); });

TEST_F(CommPortTest, ClearCommErrorCountsWaitingBytesAndFailsOnHangUp)
{
    makeRaw();
    COMSTAT stat{};
    DWORD errors = 99;
    ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);
    EXPECT_EQ(errors, 0u);
    pty.send("12345");
    waitForInput(5);
    ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 5u);

    setTimeouts(0, 0, 50);
    pty.closeMaster();
    EXPECT_FALSE(ClearCommError(handle, &errors, &stat));
    char c;
    DWORD got = 7;
    EXPECT_FALSE(ReadFile(handle, &c, 1, &got, nullptr));
}

// A line that sends more than is read: the driver's input queue stops at its
// size (the rest waits in the terminal), and nothing is lost or reordered.
TEST_F(CommPortTest, InputQueueHasABoundAndLosesNothing)
{
    makeRaw();
    // Every byte value passes: no XON/XOFF, no null stripping.
    DCB dcb = state();
    dcb.fOutX = dcb.fInX = dcb.fNull = 0;
    ASSERT_TRUE(SetCommState(handle, &dcb));
    const size_t total = 300000;
    std::string bytes(total, '\0');
    for (size_t i = 0; i < total; ++i)
        bytes[i] = static_cast<char>(i % 251);
    std::thread device([&] { pty.send(bytes); });
    COMSTAT stat{};
    DWORD errors = 0;
    DWORD most = 0;
    for (auto start = Clock::now(); Clock::now() - start < std::chrono::milliseconds(500);) {
        ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
        most = std::max(most, stat.cbInQue);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, 65536u);
    setTimeouts(0, 0, 2000);
    std::string got;
    std::vector<char> buf(8192);
    while (got.size() < total) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min(buf.size(), total - got.size()));
        ASSERT_TRUE(ReadFile(handle, buf.data(), want, &n, nullptr));
        if (n == 0)
            break;
        got.append(buf.data(), n);
        ASSERT_TRUE(ClearCommError(handle, &errors, &stat));
        EXPECT_LE(stat.cbInQue, 65536u);
    }
    device.join();
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == bytes) << "the bytes came out changed";
}

TEST_F(CommPortTest, ReadTotalTimeOutOnASilentLine)
{
    makeRaw();
    setTimeouts(0, 10, 20); // 4 bytes: 60 ms
    long long took;
    EXPECT_EQ(timedRead(4, &took), "");
    EXPECT_GE(took, 58);
}

TEST_F(CommPortTest, ReadReturnsAtOnceWhenEverythingIsThere)
{
    makeRaw();
    setTimeouts(50, 0, 5000);
    pty.send("abcd");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long long took;
    EXPECT_EQ(timedRead(4, &took), "abcd");
    EXPECT_LT(took, 2500);
}

TEST_F(CommPortTest, ReadTotalTimeOutEndsATrickle)
{
    makeRaw();
    setTimeouts(0, 0, 300);
    pty.send("a");
    sendLater(60, "b");
    sendLater(1500, "c");
    long long took;
    EXPECT_EQ(timedRead(3, &took), "ab");
    EXPECT_GE(took, 298);
    joinSenders();
}

// The interval time-out counts only once bytes arrive: before the first
// byte the read waits as long as the total time-out lets it (here: for ever).
TEST_F(CommPortTest, ReadIntervalTimeOutStartsWithTheFirstByte)
{
    makeRaw();
    setTimeouts(40, 0, 0);
    sendLater(120, "xy");
    sendLater(2000, "z");
    long long took;
    EXPECT_EQ(timedRead(3, &took), "xy");
    // The bytes come 120 ms after the senders start, the interval ends 40 ms
    // later; the read may have begun late on a busy machine. It ends long
    // before the third byte.
    EXPECT_GE(took, 100);
    EXPECT_LT(took, 1990);
    joinSenders();
}

TEST_F(CommPortTest, ReadWithAllTimeOutsZeroWaitsForEveryByte)
{
    makeRaw();
    setTimeouts(0, 0, 0);
    sendLater(10, "1");
    sendLater(150, "2");
    long long took;
    EXPECT_EQ(timedRead(2, &took), "12");
    joinSenders();
}

// A reader that runs late (a busy machine) still gets the bytes that were
// waiting before its time-out passed, as the Windows driver would have
// taken them on arrival.
TEST_F(CommPortTest, ReadThatRunsLateStillTakesWhatWasWaiting)
{
    makeRaw();
    setTimeouts(50, 3, 50); // the COM-port transport's read time-outs
    pty.send("abcde");
    waitForInput(5);
    char buf[5] = {};
    DWORD got = 0;
    {
        ClockJump late(std::chrono::seconds(1));
        EXPECT_TRUE(ReadFile(handle, buf, 5, &got, nullptr));
    }
    EXPECT_EQ(std::string(buf, got <= 5 ? got : 0), "abcde");
}

TEST_F(CommPortTest, ReadIntervalMaxdwordReturnsWhatIsThere)
{
    makeRaw();
    setTimeouts(MAXDWORD, 0, 0);
    long long took;
    EXPECT_EQ(timedRead(8, &took), "");
    EXPECT_LT(took, 500); // at once, however busy the machine
    pty.send("xyz");
    waitForInput(3);
    EXPECT_EQ(timedRead(8, &took), "xyz");
}

TEST_F(CommPortTest, ReadIntervalAndMultiplierMaxdwordWaitForTheFirstBytes)
{
    makeRaw();
    setTimeouts(MAXDWORD, MAXDWORD, 300);
    long long took;
    EXPECT_EQ(timedRead(8, &took), "");
    EXPECT_GE(took, 298);

    // The first bytes end the read long before the limit, however late a
    // busy machine lets the sender run.
    setTimeouts(MAXDWORD, MAXDWORD, 5000);
    sendLater(50, "pq");
    EXPECT_EQ(timedRead(8, &took), "pq");
    EXPECT_LT(took, 4000);
    joinSenders();
}

// A write the other end does not take ends at its total time-out with what
// was written; one it takes goes through whole.
TEST_F(CommPortTest, WriteTotalTimeOut)
{
    makeRaw();
    COMMTIMEOUTS t{0, 0, 0, 0, 100};
    ASSERT_TRUE(SetCommTimeouts(handle, &t));
    std::string big(4 << 20, 'w');
    DWORD written = 0;
    auto start = Clock::now();
    EXPECT_TRUE(WriteFile(handle, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
    EXPECT_GE(millisecondsSince(start), 98);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    std::string drained = pty.receive(50);
    EXPECT_EQ(drained.size(), written);

    t.WriteTotalTimeoutConstant = 0; // none: wait for the other end
    ASSERT_TRUE(SetCommTimeouts(handle, &t));
    std::string block(256 << 10, 'v');
    std::string received;
    std::thread device([&] { received = pty.receive(300); });
    EXPECT_TRUE(WriteFile(handle, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
    EXPECT_EQ(written, block.size());
    device.join();
    EXPECT_EQ(received, block);
}

TEST(CommHandleTest, WrongHandlesAreRefused)
{
    DCB dcb{};
    COMSTAT stat{};
    COMMTIMEOUTS t{};
    char c = 0;
    DWORD n = 5;
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        EXPECT_FALSE(GetCommState(bad, &dcb));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetCommState(bad, &dcb));
        EXPECT_FALSE(SetCommTimeouts(bad, &t));
        EXPECT_FALSE(ClearCommError(bad, nullptr, &stat));
        EXPECT_FALSE(ReadFile(bad, &c, 1, &n, nullptr));
        EXPECT_EQ(n, 0u);
        EXPECT_FALSE(WriteFile(bad, &c, 1, &n, nullptr));
        EXPECT_FALSE(CloseHandle(bad));
    }
}

TEST(SleepTest, SleepsAtLeastTheTimeAsked)
{
    auto start = Clock::now();
    Sleep(30);
    EXPECT_GE(millisecondsSince(start), 30);
}

} // namespace
