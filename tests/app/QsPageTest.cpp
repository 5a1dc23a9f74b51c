/*
 * Checks a wizard page's completeness and its step box, then who destroys that box. QPointers,
 * which turn null when their object dies, record the deletions. The last three tests delete a page
 * on its own, a page before its wizard, and a wizard that still holds both page and side list.
 */
#include <QPointer>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWizard>

#include <gtest/gtest.h>

#include "QtPrinters.h"

#include "QsPage.h"

TEST(QsPage, StartsCompleteWithAnUncheckedDisabledStepBox)
{
    QsPage page("Select File");
    EXPECT_TRUE(page.isComplete());
    EXPECT_EQ(page.title(), QString("Select File"));
    EXPECT_EQ(page.subTitle(), QString(" "));
    EXPECT_EQ(page.stepBox->text(), QString("Select File"));
    EXPECT_FALSE(page.stepBox->isChecked());
    EXPECT_FALSE(page.stepBox->isEnabled());
}

TEST(QsPage, StepTextWhenGiven)
{
    QsPage page("Title", "Step");
    EXPECT_EQ(page.title(), QString("Title"));
    EXPECT_EQ(page.stepBox->text(), QString("Step"));
}

TEST(QsPage, SetCompleteSignalsTheWizard)
{
    QsPage page("Page");
    QSignalSpy spy(&page, &QWizardPage::completeChanged);
    page.setComplete(false);
    EXPECT_FALSE(page.isComplete());
    page.setComplete(true);
    EXPECT_TRUE(page.isComplete());
    // Both calls change the state, true to false and back, so two signals are due; a repeated
    // value is not covered.
    EXPECT_EQ(spy.count(), 2);
}

TEST(QsPage, ValidationChecksTheStepBox)
{
    QsPage page("Page");
    // QWizard calls validatePage when the user presses Next, so ticking the box there marks the
    // step as done on leaving the page.
    EXPECT_TRUE(page.validatePage());
    EXPECT_TRUE(page.stepBox->isChecked());
}

// The step box lives in the wizard's side list once its page is added; it must
// be destroyed exactly once whichever of the two goes first. (Run these under
// AddressSanitizer to see a double delete.)
TEST(QsPageStepBox, DeletedWithAPageThatWasNeverAdded)
{
    auto *page = new QsPage("Page");
    // Taken before the delete, since the page's own stepBox member cannot be read afterwards.
    QPointer<QCheckBox> box = page->stepBox.data();
    delete page;
    EXPECT_TRUE(box.isNull());
}

TEST(QsPageStepBox, PageDeletedBeforeItsWizard)
{
    QWizard wizard;
    auto *side = new QWidget;
    auto *layout = new QVBoxLayout(side);
    wizard.setSideWidget(side);
    auto *page = new QsPage("Page");
    wizard.setPage(0, page);
    // Adding the box to the layout makes side its parent, so from here the page is no longer the
    // only one that could delete it.
    layout->addWidget(page->stepBox);
    QPointer<QCheckBox> box = page->stepBox.data();

    delete page;
    EXPECT_TRUE(box.isNull());
    EXPECT_EQ(layout->count(), 0);
    // This wizard was never shown and so has not adopted side, which leaves the test to delete it.
    delete side;
}

TEST(QsPageStepBox, WizardDeletedFirst)
{
    auto *wizard = new QWizard;
    wizard->setWizardStyle(QWizard::ModernStyle);
    auto *side = new QWidget;
    auto *layout = new QVBoxLayout(side);
    wizard->setSideWidget(side);
    auto *page = new QsPage("Page");
    wizard->setPage(0, page);
    layout->addWidget(page->stepBox);
    QPointer<QCheckBox> box = page->stepBox.data();
    QPointer<QsPage> pagePtr = page;
    wizard->show(); // the wizard adopts its side widget when it lays itself out
    // Without a parent, side would outlive the wizard and the test would not cover the case where
    // the box's parent is destroyed along with the page.
    ASSERT_NE(side->parentWidget(), nullptr);
    QPointer<QWidget> sidePtr = side;

    delete wizard;
    EXPECT_TRUE(box.isNull());
    EXPECT_TRUE(pagePtr.isNull());
    EXPECT_TRUE(sidePtr.isNull());
}
