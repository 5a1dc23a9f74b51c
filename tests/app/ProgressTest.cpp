#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "Korvo.h"
#include "Progress.h"
#include "QsPage.h"

namespace {

// A wizard with one step page whose bar is bound to "bmProgress".
struct BarWizard {
    Korvo wizard;
    QProgressBar *bar = new QProgressBar;

    BarWizard()
    {
        auto *page = new QsPage("Firmware");
        auto *layout = new QVBoxLayout(page);
        layout->addWidget(bar);
        page->registerField("bmProgress", bar, "value");
        wizard.addSetupPage(page, 3);
    }
};

} // namespace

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
