// fatal, logError and logWarning: the message as given on standard error;
// the diagnostic scope of a thread, which takes its lines instead.
#include "Logging.h"
#include "PtyTestSupport.h"
#include "SerialIo.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The tests print through the logging calls and compare the exact text that arrives, either in a
// CapturedFd over descriptor 1 or 2 or in the lines a DiagnosticScope hands to its handler. A
// scope sits in a block of its own, since its end hands on a line still open and must come before
// the comparison. Calls to fatal run in the child process of a death test, as they end the
// process.
TEST(Logging, ErrorsAndWarningsPrintExactlyTheMessageAndGoOn)
{
    CapturedFd err(2);
    // Neither the number nor a line end is added to the message, so the warning continues on the
    // same line.
    logError(4, "listen");
    logWarning("connect to %s port %d (%s) failed", "rack", 4001, "tcp");
    logError(0, "%s\n", "");
    EXPECT_EQ(err.finish(), "listenconnect to rack port 4001 (tcp) failed\n");
}

TEST(Logging, FatalEndsTheProcessWithItsStatus)
{
    // The anchors make the pattern cover all of the child's standard error: a prefix or an added
    // line end would fail it.
    EXPECT_EXIT(fatal(3, "getaddrinfo: %s", "no such host"), ::testing::ExitedWithCode(3),
                "^getaddrinfo: no such host$");
    // Status 0 ends the process too, unlike glibc's error(), which returns on 0.
    EXPECT_EXIT(fatal(0, "done"), ::testing::ExitedWithCode(0), "^done$");
}

// The lines a scope took, in order.
struct TakenLines {
    std::vector<std::string> lines;
    DiagnosticScope::LineHandler handler()
    {
        // The handler keeps a pointer to this object, which must outlive the scope and stay at its
        // address.
        return [this](const std::string &line) { lines.push_back(line); };
    }
};

TEST(DiagnosticScope, TakesTheLinesOfItsThreadWholeAndNothingReachesTheStreams)
{
    CapturedFd out(1);
    CapturedFd err(2);
    std::vector<std::string> expected;
    TakenLines taken;
    {
        const DiagnosticScope scope(taken.handler());
        // Pieces make one line; a CR before the LF goes; a line not ended
        // when the scope ends is handed on.
        diagnosticf(stdout, "read 0x%08x: ", 0x08000000u);
        diagnosticf(stdout, "%u of %u bytes\n", 3u, 256u);
        logWarning("connect to %s port %d (%s) failed", "rack", 4001, "tcp");
        logError(1, "\r\n");
        // The call before has already ended the warning's line, so this leading LF yields the
        // empty third entry.
        diagnosticText(stderr, "\nISP 32 1\r\n");
        const uint8_t data[] = {'K', 'o', 0x00, 0x7f};
        // Four bytes in a row of eight: the missing columns are padded before the colon, and 0x00
        // and 0x7f show as dots.
        hexDump(0x20, data, sizeof data, 8);
        diagnosticf(stdout, "last");
    }
    EXPECT_EQ(taken.lines, (std::vector<std::string>{"read 0x08000000: 3 of 256 bytes",
                                                    "connect to rack port 4001 (tcp) failed", "", "ISP 32 1",
                                                    "0x00000020: 4b 6f 00 7f             : Ko..", "last"}));
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
}

TEST(DiagnosticScope, WithoutAScopeTheTextGoesToTheStreamTheCallNames)
{
    CapturedFd out(1);
    CapturedFd err(2);
    diagnosticf(stdout, "res: 0x%02x\n", 0x79);
    diagnosticf(stderr, "couldn't open %s\n", "/dev/ttyUSB0");
    diagnosticText(stdout, "no end");
    EXPECT_EQ(out.finish(), "res: 0x79\nno end");
    EXPECT_EQ(err.finish(), "couldn't open /dev/ttyUSB0\n");
}

TEST(DiagnosticScope, AnInnerScopeTakesOverUntilItEnds)
{
    TakenLines outer, inner;
    CapturedFd err(2);
    {
        const DiagnosticScope a(outer.handler());
        // This open piece waits in the outer scope while the inner one is current, and "three"
        // later completes it as "one three".
        diagnosticf(stderr, "one ");
        {
            const DiagnosticScope b(inner.handler());
            diagnosticf(stderr, "two\n");
            EXPECT_EQ(DiagnosticScope::current(), &b);
        }
        EXPECT_EQ(DiagnosticScope::current(), &a);
        diagnosticf(stderr, "three\n");
    }
    EXPECT_EQ(DiagnosticScope::current(), nullptr);
    diagnosticf(stderr, "four\n");
    EXPECT_EQ(outer.lines, (std::vector<std::string>{"one three"}));
    EXPECT_EQ(inner.lines, (std::vector<std::string>{"two"}));
    EXPECT_EQ(err.finish(), "four\n");
}

// Runs on threads of their own at the same time, each printing its lines in
// pieces: each scope gets its own lines, whole and in order, and no other.
TEST(DiagnosticScope, ThreadsPrintingAtTheSameTimeKeepTheirOwnLines)
{
    constexpr int threads = 6;
    constexpr int lines = 400;
    // Sized before any thread starts, because a growing vector would move the elements the
    // handlers point to.
    std::vector<TakenLines> taken(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            const DiagnosticScope scope(taken[size_t(t)].handler());
            // Counted only once the scope stands, so that all six scopes exist before the first
            // thread prints.
            ++ready;
            while (ready.load() < threads)
                std::this_thread::yield();
            for (int i = 0; i < lines; ++i) {
                diagnosticf(stdout, "port %d: ", t);
                std::this_thread::yield();
                // For even i the line starts on stdout and goes on to stderr, yet must arrive as
                // one.
                diagnosticf(i % 2 ? stdout : stderr, "block %d", i);
                diagnosticText(stderr, "\n");
            }
        });
    }
    for (std::thread &thread : running)
        thread.join();
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(taken[size_t(t)].lines.size(), size_t(lines)) << "thread " << t;
        for (int i = 0; i < lines; ++i)
            EXPECT_EQ(taken[size_t(t)].lines[size_t(i)], "port " + std::to_string(t) + ": block " + std::to_string(i));
    }
}

TEST(DiagnosticScope, FatalHandsOnItsMessageBeforeTheProcessEnds)
{
    EXPECT_EXIT(
        {
            const DiagnosticScope scope([](const std::string &line) {
                // The added prefix shows that the message came through the handler, and the
                // anchored match that it was not printed raw as well.
                const std::string shown = "[scope] " + line + "\n";
                std::fputs(shown.c_str(), stderr);
            });
            fatal(3, "getaddrinfo: %s", "no such host");
        },
        ::testing::ExitedWithCode(3), "^\\[scope\\] getaddrinfo: no such host\n$");
}
