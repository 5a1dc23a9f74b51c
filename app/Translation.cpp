/*
 * Looks up the toolkit's catalogue for the system locale, such as qt_de_DE, and installs it; app
 * owns the translator even when loading fails.
 */
#include "Translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool installToolkitTranslation(QCoreApplication &app)
{
    const QString catalogue = QStringLiteral("qt_") + QLocale::system().name();
    auto *translator = new QTranslator(&app);
    if (!translator->load(catalogue, QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        return false;
    app.installTranslator(translator);
    return true;
}
