// The technicians' user guide behind the wizard's Help button: an HTML file
// installed with the program.
#pragma once

#include <QString>

class QWidget;

// The file name the guide has wherever it is installed.
extern const char *const userGuideFileName;

// The guide for the program in programFolder, as an absolute path: beside
// the program (the Windows program folder), in the package's documentation
// folder (../share/doc/korvo-setup/, an installation on Linux), or in the
// build tree (../docs/, the program in app/). Empty when none is there.
QString findUserGuide(const QString &programFolder);

// Opens the guide in the system's viewer for HTML files. When there is no
// guide or nothing opens it, a message box over parent says so.
void openUserGuide(QWidget *parent, const QString &programFolder);
