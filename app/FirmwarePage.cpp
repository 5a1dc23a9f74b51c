#include "Korvo.h"
#include "QsPage.h"

// PLACEHOLDER: replaced by the firmware page.
QsPage *Korvo::createFirmwarePage() { return new QsPage("Firmware"); }
void Korvo::on_loadFirmware_clicked() {}
