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

// The largest picture that is decoded: at most pictureMaxSide pixels a side
// and at most pictureMaxBytes once decoded. Its size is read from the file's
// header first, so that a larger picture is refused before any of it is
// decoded, whatever its file's size.
constexpr int pictureMaxSide = 16384;
constexpr qint64 pictureMaxBytes = qint64(256) * 1024 * 1024;

// Why a picture of size, decoded as format, is too large to decode, naming
// its size and the limit ("the picture is 16000 x 16000 pixels, 977 MiB
// decoded, more than the limit of 256 MiB"), or an empty text when it is
// not. Any format counts as at least 4 bytes a pixel: scaling works on 32-bit
// pixels.
QString pictureSizeProblem(const QSize &size, QImage::Format format = QImage::Format_RGB32);

// Whether the file name ends in the suffix of a picture file, in any letter
// case: .png, .jpg or .jpeg, .bmp, or .bin (a raw pattern file).
bool isPictureFileName(const QString &fileName);
// Whether the file name ends ".bin", in any letter case: a raw pattern file.
bool isRawPatternName(const QString &fileName);

// A picture file read for a pattern, as the wizard shows and holds it.
struct PatternPicture {
    // The picture. One larger than 1920 x 1080 comes already scaled down to
    // the size it takes in the pattern (fittedPatternSize): a JPEG is then
    // decoded at a fraction of its size. Null when the file was refused.
    QImage image;
    // The picture's size as the file holds it; invalid when unknown.
    QSize fileSize;
    // Why the file was refused, in plain words ("the file does not exist");
    // empty when it was read.
    QString why;
};

// Reads the picture file at path, on any thread and without a
// QGuiApplication. A name ending ".bin" (isRawPatternName) is a raw pattern
// file: its first rawPatternBytes bytes are the picture, and a file shorter
// than that is refused. Other names are decoded by whatever format Qt
// recognises in the file, within the limits above.
PatternPicture readPatternPicture(const QString &path);

// readPatternPicture() as a pixmap (needs a QGuiApplication). A file that
// cannot be read, decoded or is refused gives a null pixmap, and why (when
// given) is set to the reason in plain words, e.g. "the file does not
// exist"; it is cleared otherwise.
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
// format Qt recognises in it, within the limits above; a picture larger than
// 1920 x 1080 comes scaled down as readPatternPicture() gives it. A file that
// cannot be read, decoded or is refused gives a null image, and *why (when
// given) says why, naming the file ("<path>: the file does not exist"); it is
// cleared otherwise. *fileSize (when given) is set to the picture's size as
// the file holds it.
QImage readPatternImage(const QString &path, bool raw, QString *why = nullptr, QSize *fileSize = nullptr);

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
