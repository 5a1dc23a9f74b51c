#include "Korvo.h"
#include "QsPage.h"

// PLACEHOLDER: replaced by the pattern page.
QsPage *Korvo::createPatternPage() { return new QsPage("Load Bitmap"); }
void Korvo::on_loadBitmap_clicked() {}
