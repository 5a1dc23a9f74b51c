// fatal, logError and logWarning: the message as given on standard error.
#include "Logging.h"
#include "PtyTestSupport.h"

#include <gtest/gtest.h>

// Nothing is added to the messages: the expected text has no level, number or newline beyond what
// the formats hold, so the three calls run together into one line.
TEST(Logging, ErrorsAndWarningsPrintExactlyTheMessageAndGoOn)
{
    CapturedFd err(2);
    logError(4, "listen");
    logWarning("connect to %s port %d (%s) failed", "rack", 4001, "tcp");
    logError(0, "%s\n", "");
    EXPECT_EQ(err.finish(), "listenconnect to rack port 4001 (tcp) failed\n");
}

TEST(Logging, FatalEndsTheProcessWithItsStatus)
{
    // EXPECT_EXIT runs the call in a child process, so the test itself survives fatal.
    EXPECT_EXIT(fatal(3, "getaddrinfo: %s", "no such host"), ::testing::ExitedWithCode(3),
                "^getaddrinfo: no such host$");
    EXPECT_EXIT(fatal(0, "done"), ::testing::ExitedWithCode(0), "^done$");
}
