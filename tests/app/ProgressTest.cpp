/*
 * Sends percentages to the wizard's bar, directly through setProgress or through the wizard's
 * KorvoProgress object, and reads back what the bar shows. The first three tests need only the
 * small BarWizard. The last builds the firmware page in a real Korvo, because there the current
 * phase decides whether a report moves the bar or leaves it busy.
 */
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <gtest/gtest.h>

#include "BarWizard.h"
#include "Progress.h"
#include "QtPrinters.h"


TEST(SetProgress, MovesTheBarAndReturnsTrue)
{
    BarWizard w;
    const struct {
        double percent;
        int shown;
    } cases[] = {{100.0, 100}, {0.0, 0}, {42.4, 42}, {85.33, 85}, {99.9, 100}};
    // The bar takes whole numbers, and the cases expect the nearest one: 42.4 shows 42, while 99.9
    // shows 100. Going from 100 to 0 also checks that the bar may move back.
    for (const auto &c : cases) {
        EXPECT_TRUE(w.wizard.setProgress(c.percent));
        EXPECT_EQ(w.bar->value(), c.shown) << c.percent;
    }
}

TEST(SetProgress, HandlesPendingEvents)
{
    BarWizard w;
    bool ran = false;
    // A zero timer fires only when events are handled. No event loop runs here, so only
    // setProgress itself can set ran.
    QTimer::singleShot(0, [&] { ran = true; });
    w.wizard.setProgress(10.0);
    EXPECT_TRUE(ran);
}

TEST(Progress, UpdateReportsThroughTheWizard)
{
    BarWizard w;
    KorvoProgress *reporter = w.wizard.progress;
    EXPECT_TRUE(reporter->update(55.0));
    EXPECT_EQ(w.bar->value(), 55);
}

// Beside page 3's bar, the phase a run is in; a wait shows a busy bar whose
// reports (time against a time-out) do not move it, a transfer starts from 0.
TEST(ShowPhase, NamesThePhaseAndShowsWaitsAsBusy)
{
    Korvo wizard;
    wizard.uploadPage = wizard.createFirmwarePage();
    wizard.addSetupPage(wizard.uploadPage, 3);
    ASSERT_NE(wizard.runBar, nullptr);
    ASSERT_NE(wizard.phaseLabel, nullptr);
    const struct {
        RunPhase phase;
        const char *name;
        bool busy;
    } cases[] = {
        {RunPhase::CheckGenerator, "Checking the generator", true},
        {RunPhase::EnterBootloader, "Switching to the bootloader", true},
        {RunPhase::OpenBootloader, "Opening the bootloader", true},
        {RunPhase::EraseFlash, "Erasing", true},
        {RunPhase::WriteFlash, "Writing", false},
        {RunPhase::VerifyFlash, "Reading back", false},
        {RunPhase::StartFirmware, "Starting the new firmware", true},
        {RunPhase::ErasePattern, "Erasing", true},
        {RunPhase::UploadPicture, "Uploading picture", false},
        {RunPhase::UploadPreview, "Uploading preview", false},
    };
    for (const auto &c : cases) {
        wizard.setProgress(100.0);
        wizard.showPhase(c.phase);
        EXPECT_EQ(wizard.phaseLabel->text(), QString(c.name));
        EXPECT_EQ(wizard.runBar->maximum() == 0, c.busy) << c.name;
        if (!c.busy) {
            EXPECT_EQ(wizard.runBar->value(), 0) << c.name;
        }
        EXPECT_TRUE(wizard.setProgress(40.0));
        EXPECT_EQ(wizard.runBar->maximum() == 0, c.busy) << c.name;
        // A busy QProgressBar keeps its reset value, one below the minimum: with a minimum of 0 it
        // stays at -1 after the report of 40, while a transfer phase shows 40.
        EXPECT_EQ(wizard.runBar->value(), c.busy ? wizard.runBar->minimum() - 1 : 40) << c.name;
    }
}
