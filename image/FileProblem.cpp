/*
 * Finds a plain-word reason why a path cannot be read by testing for a missing file, then a
 * folder, then a failed trial open.
 */
#include "FileProblem.h"

#include <QFile>
#include <QFileInfo>

QString fileProblem(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("the file does not exist");
    if (info.isDir())
        return QStringLiteral("it is a folder, not a file");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("the file cannot be opened: ") + file.errorString().toLower();
    return QString();
}
