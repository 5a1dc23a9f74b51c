#pragma once

class QCoreApplication;

// Loads the toolkit's own catalogue "qt_" + the system locale's name from the
// toolkit's translations directory and installs it in app. A missing
// catalogue is no error: returns false and says nothing.
bool installToolkitTranslation(QCoreApplication &app);
