// The run's waits as korvo-cli takes them from KORVO_TIMINGS, and as they
// reach the bootloader client and the generator connection.
#include <gtest/gtest.h>

#include "KorvoIo.h"
#include "RunTimings.h"
#include "Stm32Bootload.h"

// Checks the run's waits on their way from text to use: parse() lays the named fields over a
// RunTimings, and applyTo() copies them into the bootloader client or the generator connection.
// Parsing is all or nothing, so a refused text leaves the target as it was and gives a reason. The
// last test compares the simulator's timings in their text form with the same timings as a struct,
// so that both kinds of test wait equally long.
TEST(RunTimings, ReadsNamedFieldsOverTheDefaultsAndRefusesTheRest)
{
    RunTimings timings;
    std::string why;
    ASSERT_TRUE(RunTimings::parse("eraseMs=300,blockPauseMs=0,,bootQuietMs=50", &timings, &why)) << why;
    EXPECT_EQ(timings.eraseMs, 300u);
    EXPECT_EQ(timings.blockPauseMs, 0u);
    EXPECT_EQ(timings.bootQuietMs, 50u);
    EXPECT_EQ(timings.bootloaderStartMs, RunTimings().bootloaderStartMs);

    // Names are case-sensitive and 3600000 is the largest value taken. The twenty-digit number
    // exceeds 64 bits and must be refused, not wrapped to a small one. Each reason need only
    // contain the text given here.
    const struct {
        const char *text;
        const char *why;
    } refused[] = {
        {"erasems=300", "unknown timing 'erasems'"},
        {"eraseMs", "timing 'eraseMs' needs a whole number of milliseconds up to 3600000, not ''"},
        {"eraseMs=", "not ''"},
        {"eraseMs=-1", "not '-1'"},
        {"eraseMs=1.5", "not '1.5'"},
        {"eraseMs=3600001", "not '3600001'"},
        {"eraseMs=99999999999999999999", "not '99999999999999999999'"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.text);
        RunTimings kept;
        kept.eraseMs = 7;
        // Emptied so that the reason from the row before cannot satisfy this one.
        why.clear();
        EXPECT_FALSE(RunTimings::parse(c.text, &kept, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(kept.eraseMs, 7u); // a refused text changes nothing
    }
}

// The defaults must equal the client's own constants, so changing one side alone fails here. The
// second half uses a different number for each field, which shows up any two that applyTo() swaps.
TEST(RunTimings, DefaultsAreWhatARealPartNeedsAndReachTheClients)
{
    const RunTimings defaults;
    Stm32Bootload loader;
    defaults.applyTo(loader);
    EXPECT_EQ(loader.timeoutMs, Stm32Bootload::DefaultTimeoutMs);
    EXPECT_EQ(loader.timings.eraseMs, Stm32Bootload::EraseTimeoutMs);
    EXPECT_EQ(loader.timings.sectorEraseMs, Stm32Bootload::SectorEraseMaxMs);
    EXPECT_EQ(loader.timings.pageEraseMs, Stm32Bootload::PageEraseMaxMs);
    EXPECT_EQ(loader.timings.resyncMs, Stm32Bootload::ResyncTimeoutMs);
    EXPECT_EQ(loader.timings.quietMs, 2000u);
    EXPECT_EQ(loader.timings.globalErasePauseMs, 500u);

    RunTimings fast;
    // The null in place of the reason is allowed: a caller may leave it out.
    ASSERT_TRUE(RunTimings::parse("bootAnswerMs=11,bootQuietMs=12,bootResyncMs=13,eraseMs=14,sectorEraseMs=15,"
                                  "globalErasePauseMs=16,patternEraseMs=17,patternLateAnswerMs=18,blockPauseMs=19,"
                                  "pageEraseMs=20",
                                  &fast, nullptr));
    fast.applyTo(loader);
    EXPECT_EQ(loader.timeoutMs, 11u);
    EXPECT_EQ(loader.timings.quietMs, 12u);
    EXPECT_EQ(loader.timings.resyncMs, 13u);
    EXPECT_EQ(loader.timings.eraseMs, 14u);
    EXPECT_EQ(loader.timings.sectorEraseMs, 15u);
    EXPECT_EQ(loader.timings.globalErasePauseMs, 16u);
    EXPECT_EQ(loader.timings.pageEraseMs, 20u);

    // No port is needed, since only the wait fields are read and set. Before applyTo() they must
    // already hold the defaults, so a connection that never gets timings waits just as long.
    KorvoIo korvo(static_cast<SerialIo *>(nullptr));
    EXPECT_EQ(korvo.eraseWaitMs, defaults.patternEraseMs);
    EXPECT_EQ(korvo.lateAnswerMs, defaults.patternLateAnswerMs);
    EXPECT_EQ(korvo.blockPauseMs, defaults.blockPauseMs);
    fast.applyTo(korvo);
    EXPECT_EQ(korvo.eraseWaitMs, 17u);
    EXPECT_EQ(korvo.lateAnswerMs, 18u);
    EXPECT_EQ(korvo.blockPauseMs, 19u);
}

#include "SimTimings.h"

TEST(RunTimings, KorvoCliGetsTheSameSimulatorTimingsAsTheInProcessTests)
{
    RunTimings parsed;
    std::string why;
    ASSERT_TRUE(RunTimings::parse(simTimingsText(), &parsed, &why)) << why;
    const RunTimings wanted = simTimings();
    // The fields are listed by hand as member pointers; one added to RunTimings is compared only
    // once it is added here too.
    const unsigned RunTimings::*fields[] = {
        &RunTimings::bootloaderStartMs, &RunTimings::firmwareAnswerMs, &RunTimings::bootAnswerMs,
        &RunTimings::bootQuietMs,       &RunTimings::bootResyncMs,     &RunTimings::eraseMs,
        &RunTimings::sectorEraseMs,     &RunTimings::globalErasePauseMs, &RunTimings::patternEraseMs,
        &RunTimings::patternLateAnswerMs, &RunTimings::blockPauseMs, &RunTimings::pageEraseMs,
    };
    for (auto field : fields)
        EXPECT_EQ(parsed.*field, wanted.*field);
}
