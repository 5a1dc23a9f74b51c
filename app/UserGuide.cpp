#include "UserGuide.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include "Messages.h"

const char *const userGuideFileName = "user-guide.html";

QString findUserGuide(const QString &programFolder)
{
    if (programFolder.isEmpty())
        return QString();
    const QDir dir(programFolder);
    const QString name = QLatin1String(userGuideFileName);
    for (const QString &relative : {name, QStringLiteral("../share/doc/korvo-setup/") + name,
                                    QStringLiteral("../docs/") + name}) {
        const QFileInfo file(dir.filePath(relative));
        if (file.isFile())
            return QDir::cleanPath(file.absoluteFilePath());
    }
    return QString();
}

void openUserGuide(QWidget *parent, const QString &programFolder)
{
    const QString guide = findUserGuide(programFolder);
    if (guide.isEmpty()) {
        showMessage(parent, QMessageBox::Warning,
                    QCoreApplication::translate("Korvo", "The user guide is not installed: %1 is neither beside the "
                                                         "program nor in its documentation folder.")
                        .arg(QLatin1String(userGuideFileName)));
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(guide))) {
        showMessage(parent, QMessageBox::Warning,
                    QCoreApplication::translate("Korvo", "Couldn't open the user guide %1: no program to show web "
                                                         "pages is set up. Open the file in a web browser.")
                        .arg(QDir::toNativeSeparators(guide)));
    }
}
