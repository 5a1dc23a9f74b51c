// The stand-in's console control handlers: the signals that are console
// control events, the order and thread the handlers run in, taking handlers
// away, ignoring Ctrl-C, one event at a time, and the process's end when no
// handler takes an event and after the console closed.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// What the handlers saw, for the test to wait on. Handlers are plain
// functions: they reach it as a global.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls; // "first 0": the handler's name, the event
    std::thread::id thread;
    bool releaseBlocked = false;

    void note(const char *handler, DWORD event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::string(handler) + " " + std::to_string(event));
        thread = std::this_thread::get_id();
        changed.notify_all();
    }

    // Waits until count calls were seen; false after 10 s.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= count; });
    }

    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

Seen &seen()
{
    static Seen s;
    return s;
}

BOOL WINAPI takes(DWORD event)
{
    seen().note("takes", event);
    return TRUE;
}

BOOL WINAPI passes(DWORD event)
{
    seen().note("passes", event);
    return FALSE;
}

// Takes the event once the test lets it go.
BOOL WINAPI blocks(DWORD event)
{
    seen().note("blocks", event);
    std::unique_lock<std::mutex> lock(seen().mutex);
    seen().changed.wait(lock, [] { return seen().releaseBlocked; });
    return TRUE;
}

void release()
{
    std::lock_guard<std::mutex> lock(seen().mutex);
    seen().releaseBlocked = true;
    seen().changed.notify_all();
}

// Handlers that say on standard error what they got, for the tests whose
// process the event ends.
BOOL WINAPI saysAndTakes(DWORD event)
{
    std::fprintf(stderr, "handler got %u\n", unsigned(event));
    return TRUE;
}

BOOL WINAPI saysAndPasses(DWORD event)
{
    std::fprintf(stderr, "handler got %u\n", unsigned(event));
    return FALSE;
}

BOOL WINAPI saysAndHangs(DWORD event)
{
    std::fprintf(stderr, "handler got %u\n", unsigned(event));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return TRUE;
}

// Raises the signal and lives on long enough for anything to end the
// process: the statement of the death tests.
[[noreturn]] void raiseAndWait(PHANDLER_ROUTINE handler, int signal)
{
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (handler != nullptr && !SetConsoleCtrlHandler(handler, TRUE))
        _exit(2);
    raise(signal);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    _exit(0);
}

class ConsoleCtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(seen().mutex);
        seen().calls.clear();
        seen().releaseBlocked = false;
    }

    void TearDown() override
    {
        for (PHANDLER_ROUTINE handler : added)
            SetConsoleCtrlHandler(handler, FALSE);
        SetConsoleCtrlHandler(nullptr, FALSE);
    }

    void add(PHANDLER_ROUTINE handler)
    {
        ASSERT_TRUE(SetConsoleCtrlHandler(handler, TRUE));
        added.push_back(handler);
    }

    std::vector<PHANDLER_ROUTINE> added;
};

TEST_F(ConsoleCtrlTest, HandlersRunOnANewThreadTheLastAddedFirstUntilOneTakesTheEvent)
{
    add(takes);
    add(passes);
    struct Case {
        int signal;
        DWORD event;
    };
    const Case cases[] = {{SIGINT, CTRL_C_EVENT}, {SIGQUIT, CTRL_BREAK_EVENT}};
    size_t count = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.signal));
        raise(c.signal);
        count += 2;
        ASSERT_TRUE(seen().waitFor(count));
        const std::vector<std::string> calls = seen().taken();
        EXPECT_EQ(calls[count - 2], "passes " + std::to_string(c.event));
        EXPECT_EQ(calls[count - 1], "takes " + std::to_string(c.event));
        EXPECT_NE(seen().thread, std::this_thread::get_id());
    }
    // Nothing else came.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen().taken().size(), count);
}

TEST_F(ConsoleCtrlTest, AHandlerTakenAwayIsNotCalledAndOneNeverAddedCannotBeTakenAway)
{
    add(takes);
    ASSERT_TRUE(SetConsoleCtrlHandler(passes, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(passes, FALSE));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetConsoleCtrlHandler(passes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    raise(SIGINT);
    ASSERT_TRUE(seen().waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen().taken(), std::vector<std::string>{"takes 0"});
}

TEST_F(ConsoleCtrlTest, ANullHandlerIgnoresCtrlCAndNothingElseUntilItIsTakenAway)
{
    add(takes);
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    raise(SIGINT);
    raise(SIGQUIT);
    ASSERT_TRUE(seen().waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seen().taken(), std::vector<std::string>{"takes 1"});

    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
    raise(SIGINT);
    ASSERT_TRUE(seen().waitFor(2));
    EXPECT_EQ(seen().taken().back(), "takes 0");
}

// A handler that has not returned holds the next event back, as on
// Windows: a handler must not block, or the next Ctrl-C waits for it.
TEST_F(ConsoleCtrlTest, EventsAreHandledOneAtATime)
{
    add(blocks);
    raise(SIGINT);
    ASSERT_TRUE(seen().waitFor(1));
    raise(SIGQUIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(seen().taken(), std::vector<std::string>{"blocks 0"});
    release();
    ASSERT_TRUE(seen().waitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen().taken(), (std::vector<std::string>{"blocks 0", "blocks 1"}));
}

// Death tests: the process they end is a new one of this program.
class ConsoleCtrlEndTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// No handler takes the event: the default handler ends the process, here
// as the signal ends it without a handler.
TEST_F(ConsoleCtrlEndTest, AnEventNoHandlerTakesEndsTheProcessAsItsSignalWould)
{
    for (int signal : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        EXPECT_EXIT(raiseAndWait(saysAndPasses, signal), ::testing::KilledBySignal(signal), "handler got");
    }
}

// After the console closed the process ends once the handlers returned,
// even when one took the event, and 5 s after the event when one does not
// return.
TEST_F(ConsoleCtrlEndTest, TheConsoleClosingEndsTheProcessAfterTheHandlersOrTheLimit)
{
    for (int signal : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        EXPECT_EXIT(raiseAndWait(saysAndTakes, signal), ::testing::KilledBySignal(signal), "handler got 2");
        const Clock::time_point start = Clock::now();
        EXPECT_EXIT(raiseAndWait(saysAndHangs, signal), ::testing::KilledBySignal(signal), "handler got 2");
        // The handler would have slept 60 s and the process 30 s more.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));
    }
}

// Without any call of SetConsoleCtrlHandler the signals are left alone.
TEST_F(ConsoleCtrlEndTest, SignalsKeepTheirOwnActionsUntilTheFirstCall)
{
    EXPECT_EXIT(raiseAndWait(nullptr, SIGHUP), ::testing::KilledBySignal(SIGHUP), "");
}

} // namespace
