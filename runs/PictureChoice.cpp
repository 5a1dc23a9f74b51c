/*
 * Reads a picture file once and derives from it the preview and the caption; a refused file yields
 * only the reason.
 */
#include "PictureChoice.h"

#include "PatternImage.h"

PictureChoice readPictureChoice(const QString &path, const QSize &previewSize)
{
    PictureChoice choice;
    PatternPicture read = readPatternPicture(path);
    if (read.image.isNull()) {
        choice.why = read.why;
        return choice;
    }
    choice.preview = read.image.scaled(previewSize, Qt::KeepAspectRatio, Qt::FastTransformation);
    // The generator holds 1920 x 1080: another size is scaled to fit.
    const QSize size = read.fileSize;
    choice.caption = QStringLiteral("%1 x %2").arg(size.width()).arg(size.height());
    if (size != QSize(patternWidth, patternHeight))
        choice.caption += QStringLiteral(", scaled to %1 x %2").arg(patternWidth).arg(patternHeight);
    // Moved last, because the preview is scaled from read.image and a moved-from image would give
    // an empty one.
    choice.picture = std::move(read.image);
    return choice;
}
