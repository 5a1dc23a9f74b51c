#include <QApplication>

#include "DiagnosticLog.h"
#include "HighDpi.h"
#include "Korvo.h"
#include "Translation.h"

int main(int argc, char **argv)
{
    Q_INIT_RESOURCE(artwork);

    enableHighDpiScaling();
    QApplication app(argc, argv);
    // Names the folder of the log file in the user's application data.
    QCoreApplication::setApplicationName(QStringLiteral("Korvo Setup"));
    installToolkitTranslation(app);

    // From here on the libraries' diagnostic lines go to the log file and
    // the pages' Details areas.
    DiagnosticLog diagnostics;

    Korvo wizard;
    wizard.setDiagnostics(&diagnostics);
    wizard.createPages();
    wizard.show();
    return app.exec();
}
