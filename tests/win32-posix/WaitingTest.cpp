// The stand-in's waiting: events, the overlapped receive-event wait of a
// communications port, overlapped reads and writes, and the Windows timer
// model of Sleep and wait time-outs.
#include "PtyTestSupport.h"

#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(EventTest, ManualAndAutomaticReset)
{
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // stays set
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT); // taken by the first wait

    ASSERT_TRUE(ResetEvent(manual));
    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(manual, 30), WAIT_TIMEOUT);
    EXPECT_GE(millisecondsSince(start), 30);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(automatic);
    });
    EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_OBJECT_0);
    setter.join();

    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(automatic));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A port opened for overlapped I/O, raw 115200 8N1, with receive events on.
class ReceiveWaitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        handle = CreateFileA(pty.slavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(handle, &dcb));
        dcb.BaudRate = 115200;
        dcb.fOutX = dcb.fInX = 0;
        ASSERT_TRUE(SetCommState(handle, &dcb));
        COMMTIMEOUTS t{50, 3, 50, 3, 50};
        ASSERT_TRUE(SetCommTimeouts(handle, &t));
        ASSERT_TRUE(SetCommMask(handle, EV_RXCHAR));
        overlapped.hEvent = event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
    }
    void TearDown() override
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        CloseHandle(event);
    }

    // Starts a wait that stays pending.
    void startPendingWait()
    {
        mask = 0xdead;
        ASSERT_FALSE(WaitCommEvent(handle, &mask, &overlapped));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }

    PtyPair pty;
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    DWORD mask = 0;
};

TEST_F(ReceiveWaitTest, PendingUntilACharacterArrives)
{
    startPendingWait();
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(handle, &overlapped, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    OVERLAPPED second{};
    second.hEvent = event;
    DWORD secondMask = 0;
    EXPECT_FALSE(WaitCommEvent(handle, &secondMask, &second)); // one wait at a time
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);

    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.send("q");
    });
    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    long long took = millisecondsSince(start);
    device.join();
    EXPECT_GE(took, 40);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_TRUE(GetOverlappedResult(handle, &overlapped, &n, FALSE));

    // With the character still waiting, the next wait completes at once.
    mask = 0;
    EXPECT_TRUE(WaitCommEvent(handle, &mask, &overlapped));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
}

// A pending wait ends without an event when the mask is set again, with an
// error when cancelled or when the line goes away.
TEST_F(ReceiveWaitTest, PendingWaitEnds)
{
    DWORD n = 0;
    startPendingWait();
    ASSERT_TRUE(SetCommMask(handle, EV_RXCHAR));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(handle, &overlapped, &n, TRUE));
    EXPECT_EQ(mask, 0u);

    startPendingWait();
    ASSERT_TRUE(CancelIo(handle));
    EXPECT_FALSE(GetOverlappedResult(handle, &overlapped, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    ASSERT_TRUE(SetCommMask(handle, 0));
    EXPECT_FALSE(WaitCommEvent(handle, &mask, &overlapped)); // nothing to wait for
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(SetCommMask(handle, EV_RXCHAR));

    // The device goes away: the driver cancels the wait, and the handle is dead.
    startPendingWait();
    pty.closeMaster();
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(handle, &overlapped, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(mask, 0u);
    EXPECT_FALSE(SetCommMask(handle, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST_F(ReceiveWaitTest, OverlappedReadsAndWritesCompleteBeforeReturning)
{
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(handle, "ping", 4, nullptr, &overlapped));
    EXPECT_TRUE(GetOverlappedResult(handle, &overlapped, &n, FALSE));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(pty.receive(), "ping");

    pty.send("pong");
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(handle, buf, 8, nullptr, &overlapped)); // 8 asked: ends at the time-out
    EXPECT_TRUE(GetOverlappedResult(handle, &overlapped, &n, FALSE));
    EXPECT_EQ(std::string(buf, n), "pong");

    // A port opened for overlapped I/O needs the OVERLAPPED.
    EXPECT_FALSE(ReadFile(handle, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

long long bestOf(int runs, void (*what)())
{
    long long best = -1;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        what();
        long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        best = best < 0 ? us : std::min(best, us);
    }
    return best;
}

// Windows' default timer ticks 64 times a second: a 1 ms sleep takes a whole
// tick (15.625 ms), unless a program asked for 1 ms resolution. The model
// shows that on Linux when KORVO_WINDOWS_TIMER is set. Bounds are one-sided
// where the machine's load could stretch a sleep.
TEST(TimerModelTest, SleepsLastWholeTicksUnlessOneMillisecondWasAskedFor)
{
    EXPECT_LT(bestOf(5, [] { Sleep(1); }), 10000); // no model: as asked

    ScopedEnv model("KORVO_WINDOWS_TIMER", "1");
    auto start = Clock::now();
    Sleep(1);
    EXPECT_GE(millisecondsSince(start), 15);
    start = Clock::now();
    Sleep(20);
    EXPECT_GE(millisecondsSince(start), 31); // two ticks

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 1), WAIT_TIMEOUT); // wait time-outs too
    EXPECT_GE(millisecondsSince(start), 15);
    CloseHandle(event);

    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_LT(bestOf(5, [] { Sleep(1); }), 10000);
    ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    start = Clock::now();
    Sleep(1);
    EXPECT_GE(millisecondsSince(start), 15); // back to whole ticks

    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO)); // nothing left to give back
    EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
}

} // namespace
