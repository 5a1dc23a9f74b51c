#include "Korvo.h"
#include "QsPage.h"

// PLACEHOLDER: replaced by the serial port page.
QsPage *Korvo::createSerialPortPage() { serialPage = new QsPage("Select Serial Port"); return serialPage; }
void Korvo::on_VerifySerialPort_clicked() {}
void Korvo::on_RescanSerialPorts_clicked() {}
