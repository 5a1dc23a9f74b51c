// The stand-in's handle of a device that goes away while open (a USB serial
// adapter unplugged; here a pseudo-terminal whose device end closes): dead
// for good with the errors Windows gives, a pending receive-event wait
// cancelled. And the driver's low-latency mode, which a pseudo-terminal has not.
#include "PtyTestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

HANDLE openPort(const PtyPair &pty, DWORD flags)
{
    const std::string path = "\\\\.\\" + pty.slaveDevName();
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    // The raw line a transport sets.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = 115200;
    EXPECT_TRUE(SetCommState(h, &dcb));
    return h;
}

// Every call a transport makes on its handle, each as it fails on a dead one.
struct DeadCall {
    const char *name;
    std::function<BOOL(HANDLE)> call;
};

const DeadCall kCalls[] = {
    {"ReadFile",
     [](HANDLE h) {
         char c;
         DWORD n = 1;
         return ReadFile(h, &c, 1, &n, nullptr);
     }},
    {"WriteFile",
     [](HANDLE h) {
         DWORD n = 1;
         return WriteFile(h, "x", 1, &n, nullptr);
     }},
    {"ClearCommError",
     [](HANDLE h) {
         DWORD errors = 0;
         COMSTAT stat{};
         return ClearCommError(h, &errors, &stat);
     }},
    {"GetCommState",
     [](HANDLE h) {
         DCB dcb{};
         dcb.DCBlength = sizeof dcb;
         return GetCommState(h, &dcb);
     }},
    {"SetCommState",
     [](HANDLE h) {
         DCB dcb{};
         dcb.DCBlength = sizeof dcb;
         dcb.BaudRate = 115200;
         dcb.ByteSize = 8;
         return SetCommState(h, &dcb);
     }},
    {"SetCommTimeouts",
     [](HANDLE h) {
         COMMTIMEOUTS t{};
         return SetCommTimeouts(h, &t);
     }},
    {"SetCommMask", [](HANDLE h) { return SetCommMask(h, EV_RXCHAR); }},
    {"WaitCommEvent",
     [](HANDLE h) {
         DWORD events = 0;
         return WaitCommEvent(h, &events, nullptr);
     }},
};

// Whichever call first meets the closed device end, the handle is dead for
// every call after it, with the same error, however often it is asked.
TEST(Unplugged, EveryCallFailsWithDeviceNotConnectedFromTheFirstThatMeetsIt)
{
    for (const DeadCall &first : kCalls) {
        SCOPED_TRACE(first.name);
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        HANDLE h = openPort(pty, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS t{};
        t.ReadTotalTimeoutConstant = 5000; // a read that would wait, were the device there
        ASSERT_TRUE(SetCommTimeouts(h, &t));
        ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
        pty.closeMaster();

        const auto start = Clock::now();
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(first.call(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "the first call waited";
        for (int round = 0; round < 2; ++round) {
            for (const DeadCall &then : kCalls) {
                SCOPED_TRACE(then.name);
                SetLastError(ERROR_SUCCESS);
                EXPECT_FALSE(then.call(h));
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
            }
        }
        EXPECT_TRUE(CloseHandle(h));
    }
}

// What was received before the pull goes with the device, as on Windows.
TEST(Unplugged, InputNotYetReadIsLost)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    HANDLE h = openPort(pty, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    pty.send("abc");
    DWORD errors = 0;
    COMSTAT stat{};
    for (int i = 0; i < 200 && stat.cbInQue < 3; ++i) {
        ASSERT_TRUE(ClearCommError(h, &errors, &stat));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(stat.cbInQue, 3u);
    pty.closeMaster();
    char buf[3];
    DWORD n = 99;
    EXPECT_FALSE(ReadFile(h, buf, 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
}

// A receive-event wait pending when the device goes is cancelled by the
// driver (ERROR_OPERATION_ABORTED), at once, not when its wait would end.
TEST(Unplugged, PendingReceiveWaitEndsAbortedAtOnce)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    HANDLE h = openPort(pty, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    OVERLAPPED o{};
    o.hEvent = event;
    DWORD events = 0xffff;
    ASSERT_FALSE(WaitCommEvent(h, &events, &o));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    std::thread pull([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pty.closeMaster();
    });
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 30000), WAIT_OBJECT_0);
    const auto waited = Clock::now() - start;
    pull.join();
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the wait ran on after the pull";
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &o, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(events, 0u);
    DWORD errors = 0;
    COMSTAT stat{};
    EXPECT_FALSE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    CloseHandle(h);
    CloseHandle(event);
}

// The handle stays dead even when a device of the same name is back: the
// program must open the port again (a pseudo-terminal's number comes back
// with the next one opened).
TEST(Unplugged, AHandleStaysDeadWhenThePortNameComesBack)
{
    PtyPair first;
    ASSERT_TRUE(first.ok());
    HANDLE h = openPort(first, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string name = first.slaveDevName();
    first.closeMaster();
    DWORD errors = 0;
    COMSTAT stat{};
    EXPECT_FALSE(ClearCommError(h, &errors, &stat));
    PtyPair again; // very likely the same number
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(CloseHandle(h));
    // A new handle on the new device works.
    HANDLE fresh = openPort(again, 0);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ClearCommError(fresh, &errors, &stat));
    CloseHandle(fresh);
}

TEST(LowLatency, APseudoTerminalHasNoLowLatencyModeAndSaysSo)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    HANDLE h = openPort(pty, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char why[200] = "";
    EXPECT_FALSE(KorvoGetLowLatency(h, why, sizeof why));
    EXPECT_STREQ(why, "a pseudo-terminal has no low-latency mode");
    CloseHandle(h);
    EXPECT_FALSE(KorvoGetLowLatency(h, why, sizeof why));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
