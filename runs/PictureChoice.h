// A picture the user chose for a pattern position, read as the wizard's file
// page shows it before the pattern run: the picture the run is given, a
// preview of it and a caption with its size.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

struct PictureChoice {
    // The picture; one larger than the pattern comes already scaled down to
    // fit it. Null when the file was refused.
    QImage picture;
    // The picture scaled to fit the preview size given, its aspect kept;
    // null when the file was refused.
    QImage preview;
    // "640 x 480, scaled to 1920 x 1080": the file's size, and the pattern's
    // when the picture is scaled to fit it. Empty when the file was refused.
    QString caption;
    // Why the file was refused, in plain words; empty when it was read.
    QString why;
};

// Reads the picture file at path, on any thread.
PictureChoice readPictureChoice(const QString &path, const QSize &previewSize);
