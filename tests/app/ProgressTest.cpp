#include <QTimer>

#include <gtest/gtest.h>

#include "BarWizard.h"
#include "Progress.h"


TEST(SetProgress, MovesTheBarAndReturnsTrue)
{
    BarWizard w;
    const struct {
        double percent;
        int shown;
    } cases[] = {{100.0, 100}, {0.0, 0}, {42.4, 42}, {85.33, 85}, {99.9, 100}};
    for (const auto &c : cases) {
        EXPECT_TRUE(w.wizard.setProgress(c.percent));
        EXPECT_EQ(w.bar->value(), c.shown) << c.percent;
    }
}

TEST(SetProgress, HandlesPendingEvents)
{
    BarWizard w;
    bool ran = false;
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
