#include "FileSelectPage.h"

#include "Korvo.h"

// PLACEHOLDER: replaced by the file selection page.
FileSelectPage::FileSelectPage(Korvo *wizard, const char *title, const char *stepText, QWidget *parent)
    : QsPage(title, stepText, parent), previewLabel(nullptr), setupWizard(wizard)
{
}
bool FileSelectPage::validatePage() { return QsPage::validatePage(); }
int classifyFile(const QString &) { return 0; }
FileSelectPage *Korvo::createFileSelectPage() { return new FileSelectPage(this, "Select File"); }
void Korvo::on_fileSelectButton_clicked() {}
