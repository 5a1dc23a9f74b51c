// How a chosen picture becomes the picture the wizard holds, and how that
// picture becomes the bytes of a pattern upload and of an LCD preview.
// QPixmap needs a QGuiApplication.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

// Pixels of a raw ".bin" pattern file: 1920 x 1080, 3 bytes each (red,
// green, blue), rows of 5760 bytes without padding.
constexpr int rawPatternWidth = 1920;
constexpr int rawPatternHeight = 1080;
constexpr int rawPatternBytes = rawPatternWidth * rawPatternHeight * 3;

// Size of the generator's LCD preview.
constexpr int lcdPreviewWidth = 192;
constexpr int lcdPreviewHeight = 128;

// Reads the picture file at path. A name ending ".bin" (in any letter case)
// is a raw pattern file: its first rawPatternBytes bytes are the picture, and
// a file shorter than that is refused. Other names are decoded by whatever
// format Qt recognises in the file. A file that cannot be read, decoded or
// is refused gives a null pixmap, and why (when given) is set to the reason
// in plain words, e.g. "the file does not exist"; it is cleared otherwise.
QPixmap loadPatternPicture(const QString &path, QString *why = nullptr);

// The generator stores every pattern as 1920 x 1080 pixels.
constexpr int patternWidth = rawPatternWidth;
constexpr int patternHeight = rawPatternHeight;
constexpr int patternBytes = rawPatternBytes;

// The size a picture of pictureSize takes inside the 1920 x 1080 pattern:
// as large as fits with its aspect ratio kept (at least 1 x 1).
QSize fittedPatternSize(const QSize &pictureSize);

// The picture in the file at path as an image, without a QGuiApplication
// (any thread, no display): when raw is set the file is a raw pattern file
// as above (a shorter one is refused), otherwise it is decoded by whatever
// format Qt recognises in it. A file that cannot be read, decoded or is
// refused gives a null image, and *why (when given) says why, naming the file
// ("<path>: the file does not exist"); it is cleared otherwise.
QImage readPatternImage(const QString &path, bool raw, QString *why = nullptr);

// The picture as the generator stores it: 1920 x 1080 pixels. A picture of
// another size is scaled smoothly to fit, its aspect ratio kept, and centred
// on black; transparency is composed over black. A 1920 x 1080 picture
// without transparency comes back as it is; a null picture gives a null image.
QImage fitPatternImage(const QImage &picture);

// The picture as the pattern upload sends it: always 1920 x 1080 in
// Format_RGB888 (5760 bytes a row, no padding), 6,220,800 bytes; a picture of
// another size is fitted first (fitPatternImage). A 1920 x 1080 opaque
// picture is sent pixel for pixel. Send bits() for sizeInBytes() bytes. A
// null picture gives a null image of 0 bytes.
QImage toPatternImage(const QPixmap &picture);
QImage toPatternImage(const QImage &picture);

// The LCD preview of a pattern image: stretched to 192 x 128 with
// nearest-neighbour sampling, RGB565, each pixel's high byte first, 384 bytes
// a row: 49,152 bytes. The image's format says Format_RGB16, but its bytes
// are in that sending order, not the host's. A null image gives a null image.
QImage toLcdPreview(const QImage &patternImage);
