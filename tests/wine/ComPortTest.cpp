// SIoWin on a real Win32 COM port: the Windows build under Wine, with the
// port mapped to a pseudo-terminal whose other end echoes every byte back.
#include "WineTestSupport.h"

#include "SIoWin.h"
#include "SIoWinState.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using wine::Clock;
using wine::millisecondsSince;

DCB commStateOf(const SIoWin &io)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(SIoWinInspector::handleOf(io), &dcb));
    return dcb;
}

// Reads until n bytes have come back, waiting for each piece as the
// protocol code does: the loopback's echo may lag behind on a busy machine by
// more than one read's own time-out.
std::string readBack(SIoWin &io, unsigned n)
{
    std::string got;
    auto start = Clock::now();
    while (got.size() < n && millisecondsSince(start) < 10000) {
        if (io.waitReadable(1000) != 1)
            continue;
        char buf[512];
        int k = io.read(buf, std::min<unsigned>(sizeof buf, n - unsigned(got.size())));
        if (k > 0)
            got.append(buf, size_t(k));
    }
    return got;
}

class ComPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = wine::setting("KORVO_WINE_LOOPBACK");
        ASSERT_FALSE(port.empty()) << "KORVO_WINE_LOOPBACK is not set: run the tests through scripts/test-wine.sh";
    }

    void openLine(SIoWin &io, int parity = 2)
    {
        wine::CapturedFd err(2);
        ASSERT_TRUE(io.open(port.c_str(), 3, 8, parity, 1)) << err.finish();
    }

    std::string port;
};

TEST_F(ComPort, NameIsTheDevicePath)
{
    SIoWin io;
    openLine(io);
    ASSERT_NE(io.name(), nullptr);
    EXPECT_EQ(std::string(io.name()), "\\\\.\\" + port);
}

TEST_F(ComPort, EveryByteValueComesBack)
{
    SIoWin io;
    openLine(io);
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    EXPECT_EQ(io.write(all.data(), 256), 256);
    EXPECT_EQ(readBack(io, 256), all);
}

TEST_F(ComPort, ReadEndsAtItsTimeOutWithWhatCame)
{
    SIoWin io;
    openLine(io);
    EXPECT_EQ(io.write("abc", 3), 3);
    ASSERT_EQ(io.waitReadable(10000), 1);
    Sleep(200); // the whole echo is in
    char buf[5] = {};
    auto start = Clock::now();
    EXPECT_EQ(io.read(buf, 5), 3);
    EXPECT_GE(millisecondsSince(start), 45); // it waited for more
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(io.read(buf, 0), 0);
}

// The wait is timed by the clock: a silent waitReadable(250) ends after 250
// to 400 ms of wall time. Five runs, each measured with this process's
// monotonic clock; none may end early, and the median must be within 400 ms
// (one run stretched by a busy machine does not decide it).
TEST_F(ComPort, SilentWaitLastsItsTime)
{
    SIoWin io;
    openLine(io);
    std::vector<long long> runs;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        EXPECT_EQ(io.waitReadable(250), 0);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        runs.push_back(us);
        EXPECT_GE(us, 250000) << "run " << run;
    }
    std::string shown;
    for (long long us : runs)
        shown += std::to_string(us / 1000.0).substr(0, 6) + " ms ";
    std::sort(runs.begin(), runs.end());
    EXPECT_LE(runs[2], 400000) << shown;
    std::printf("silent waitReadable(250): %s\n", shown.c_str());
}

TEST_F(ComPort, WaitEndsWhenTheEchoArrives)
{
    SIoWin io;
    openLine(io);
    EXPECT_EQ(io.waitReadable(20), 0);
    EXPECT_EQ(io.putByte('e'), 1);
    auto start = Clock::now();
    EXPECT_EQ(io.waitReadable(10000), 1);
    EXPECT_LT(millisecondsSince(start), 2000);
    EXPECT_EQ(io.waitReadable(0), 0); // never looks, even with input waiting
    char c = 0;
    EXPECT_EQ(io.read(&c, 1), 1);
    EXPECT_EQ(c, 'e');
}

TEST_F(ComPort, SecondOpenIsRefusedAsInUse)
{
    if (wine::underWine())
        GTEST_SKIP() << "Wine does not hold a COM port exclusively: a second CreateFileA with share mode 0 succeeds";
    SIoWin first;
    openLine(first);
    SIoWin second;
    wine::CapturedFd err(2);
    EXPECT_FALSE(second.open(port.c_str(), 3, 8, 2, 1));
    EXPECT_EQ(err.finish(), "couldn't open " + port + ": the port is in use by another program\n");
    EXPECT_EQ(second.name(), nullptr);
    EXPECT_STREQ(second.openFailureReason(), "the port is in use by another program");
    EXPECT_EQ(first.write("k", 1), 1); // the first one is untouched
    EXPECT_EQ(readBack(first, 1), "k");
}

TEST_F(ComPort, MissingPortIsReported)
{
    SIoWin io;
    wine::CapturedFd err(2);
    EXPECT_FALSE(io.open("COM99", 3, 8, 2, 1));
    EXPECT_EQ(err.finish(), "couldn't open COM99\n");
    EXPECT_EQ(io.name(), nullptr);
    EXPECT_EQ(io.openFailureReason(), nullptr);
}

TEST_F(ComPort, BaudRateAndStopBitsReachTheDriver)
{
    const DWORD rates[] = {9600, 19200, 38400, 115200};
    for (int index = 0; index < 4; ++index) {
        for (int stop : {1, 2}) {
            SIoWin io;
            wine::CapturedFd err(2);
            ASSERT_TRUE(io.open(port.c_str(), index, 8, 2, stop)) << err.finish();
            DCB dcb = commStateOf(io);
            EXPECT_EQ(dcb.BaudRate, rates[index]);
            EXPECT_EQ(dcb.ByteSize, 8);
            EXPECT_EQ(dcb.StopBits, stop == 1 ? ONESTOPBIT : TWOSTOPBITS);
        }
    }
}

TEST_F(ComPort, ParityReachesTheDriver)
{
    if (wine::portsArePseudoTerminals())
        GTEST_SKIP() << "a Linux pseudo-terminal holds no parity, and Wine reports what the terminal holds";
    for (int parity : {0, 1, 2}) {
        SIoWin io;
        openLine(io, parity);
        EXPECT_EQ(commStateOf(io).Parity, parity == 0 ? EVENPARITY : parity == 1 ? ODDPARITY : NOPARITY);
    }
}

// Whatever another program left on the port, the bytes that flow control,
// null stripping and error handling touch pass out and back unchanged, and a
// received 0x13 does not stop the next write.
struct StaleCase {
    const char *name;
    void (*set)(DCB &);
};

void PrintTo(const StaleCase &c, std::ostream *os)
{
    *os << c.name;
}

class ComPortStaleLine : public ComPort, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(ComPortStaleLine, BytesPassUnchanged)
{
    {
        const std::string path = "\\\\.\\" + port;
        HANDLE last = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(last, INVALID_HANDLE_VALUE);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(last, &dcb));
        GetParam().set(dcb);
        ASSERT_TRUE(SetCommState(last, &dcb));
        CloseHandle(last);
    }
    SIoWin io;
    openLine(io);
    const std::string special("\x00\x0a\x0d\x11\x13\xff", 6);
    EXPECT_EQ(io.write(special.data(), 6), 6);
    EXPECT_EQ(readBack(io, 6), special);
    EXPECT_EQ(io.write("ok", 2), 2);
    EXPECT_EQ(readBack(io, 2), "ok");
    EXPECT_EQ(io.waitReadable(100), 0); // and nothing more

    DCB now = commStateOf(io);
    EXPECT_EQ(now.fBinary, 1u);
    EXPECT_EQ(now.fOutX, 0u);
    EXPECT_EQ(now.fInX, 0u);
    EXPECT_EQ(now.fOutxCtsFlow, 0u);
    EXPECT_EQ(now.fOutxDsrFlow, 0u);
    EXPECT_EQ(now.fDsrSensitivity, 0u);
    EXPECT_EQ(now.fNull, 0u);
    EXPECT_EQ(now.fErrorChar, 0u);
    EXPECT_EQ(now.fAbortOnError, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ComPortStaleLine,
    ::testing::Values(StaleCase{"XonXoff", [](DCB &d) { d.fOutX = d.fInX = 1; }},
                      StaleCase{"CtsAndDsr", [](DCB &d) { d.fOutxCtsFlow = d.fOutxDsrFlow = d.fDsrSensitivity = 1; }},
                      StaleCase{"NullStrippingAndErrors",
                                [](DCB &d) {
                                    d.fNull = d.fErrorChar = d.fAbortOnError = 1;
                                    d.ErrorChar = '?';
                                }}),
    [](const ::testing::TestParamInfo<StaleCase> &info) { return std::string(info.param.name); });

} // namespace
