// The elapsed time and time-left estimate beside a run's bar.
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "RunClock.h"

TEST(RunClock, DurationsReadAsClockTimes)
{
    const struct {
        int64_t ms;
        const char *text;
    } cases[] = {{0, "0:00"}, {999, "0:00"}, {7000, "0:07"}, {61000, "1:01"}, {750000, "12:30"},
                 {3723000, "1:02:03"}, {-5, "0:00"}};
    for (const auto &c : cases)
        EXPECT_EQ(RunClock::duration(c.ms), QString(c.text)) << c.ms;
}

TEST(RunClock, NothingBeforeAStart)
{
    RunClock clock;
    EXPECT_EQ(clock.text(5000), QString());
    clock.report(50, 1000);
    EXPECT_EQ(clock.leftMs(1000), -1);
}

// A transfer at a steady rate: the estimate is the rest at that rate,
// measured from its first report (what came before it does not count).
TEST(RunClock, EstimatesTheRestOfATransfer)
{
    RunClock clock;
    clock.start(0);
    EXPECT_EQ(clock.text(4000), QString("Elapsed 0:04"));
    clock.startStep(true, 20000); // after a 20 s erase
    clock.report(0, 21000);
    clock.report(0.4, 23000);
    EXPECT_EQ(clock.leftMs(23000), -1); // too little to go on yet
    clock.report(10, 81000);            // 10 % in 60 s
    EXPECT_EQ(clock.leftMs(81000), 540000);
    EXPECT_EQ(clock.text(81000), QString("Elapsed 1:21, about 9:00 left"));
    // Between reports the estimate counts down.
    EXPECT_EQ(clock.leftMs(91000), 530000);
    clock.report(100, 621000);
    EXPECT_EQ(clock.leftMs(621000), 0);
}

// Waits and erases report how long they have waited, not how far they
// are: they show the elapsed time only.
TEST(RunClock, StepsWithoutAnEstimate)
{
    RunClock clock;
    clock.start(0);
    clock.report(0, 0);
    clock.report(50, 10000);
    EXPECT_EQ(clock.leftMs(10000), -1);
    EXPECT_EQ(clock.text(10000), QString("Elapsed 0:10"));
}

// A report lower than the last starts the measurement again (the next
// transfer of the run begins at 0).
TEST(RunClock, ANewTransferStartsAFreshEstimate)
{
    RunClock clock;
    clock.start(0);
    clock.startStep(true, 0);
    clock.report(0, 0);
    clock.report(50, 10000);
    EXPECT_EQ(clock.leftMs(10000), 10000);
    clock.report(0, 11000);
    clock.report(10, 21000);
    EXPECT_EQ(clock.leftMs(21000), 90000);
}

TEST(RunClock, StopFreezesTheTime)
{
    RunClock clock;
    clock.start(1000);
    clock.startStep(true, 1000);
    clock.report(0, 1000);
    clock.report(50, 11000);
    clock.stop(12000);
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(clock.text(99000), QString("Elapsed 0:11"));
    EXPECT_EQ(clock.leftMs(99000), -1);
}
