/*
 * Checks the texts of a wizard's buttons with and without a German toolkit translation. The two
 * tests expect different system locales, so each needs a run with its own LANG.
 */
#include <QAbstractButton>
#include <QApplication>

#include <gtest/gtest.h>

#include "QtPrinters.h"

#include "Korvo.h"
#include "Translation.h"

namespace {

QStringList buttonTexts(const QWizard &wizard)
{
    QStringList texts;
    for (auto which : {QWizard::BackButton, QWizard::NextButton, QWizard::CommitButton, QWizard::FinishButton,
                       QWizard::CancelButton})
        texts << wizard.buttonText(which);
    return texts;
}

} // namespace

// Runs with LANG=de_DE.UTF-8.
TEST(Translation, German)
{
    // Stops here under another locale, where the German texts below could not be expected.
    ASSERT_EQ(QLocale::system().name(), QString("de_DE"));
    EXPECT_TRUE(installToolkitTranslation(*qApp));
    Korvo wizard;
    EXPECT_EQ(buttonTexts(wizard),
              QStringList({"< &Zurück", "&Weiter >", "Anwenden", "Ab&schließen", "Abbrechen"}));
}

// Runs with LANG=xx_XX.UTF-8, for which no catalogue exists.
TEST(Translation, MissingCatalogue)
{
    ASSERT_EQ(QLocale::system().name(), QString("C"));
    // Only this call is captured: a missing catalogue must give false and print nothing, and the
    // buttons keep their English texts.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(installToolkitTranslation(*qApp));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Korvo wizard;
    EXPECT_EQ(buttonTexts(wizard), QStringList({"< &Back", "&Next >", "Commit", "&Finish", "Cancel"}));
}
