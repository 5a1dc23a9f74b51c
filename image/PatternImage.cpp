#include "PatternImage.h"

#include "FirmwareFile.h"

#include <QByteArray>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A memset the compiler cannot drop as a dead store before free().
void *(*const volatile wipeBytes)(void *, int, size_t) = std::memset;

// Releases the buffer of a raw pattern file once no image shares it any
// more: the buffer is wiped and freed after its last user is gone.
void releaseRawPattern(void *bytes)
{
    wipeBytes(bytes, 0, rawPatternBytes);
    std::free(bytes);
}

QImage loadRawPattern(const QString &path, QString *why)
{
    const QByteArray localPath = path.toLocal8Bit();
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    if (!readBinaryFile(localPath.constData(), &bytes, &size)) {
        if (why) {
            const QFileInfo info(path);
            *why = path + (!info.exists()      ? QStringLiteral(": no such file")
                           : info.isDir()      ? QStringLiteral(": a folder, not a file")
                           : !info.isReadable() ? QStringLiteral(": permission denied")
                                                : QStringLiteral(": cannot be read"));
        }
        return QImage();
    }

    // A file shorter than one whole picture would leave the image reaching
    // past its data: such a file is not a pattern and is refused.
    if (size < static_cast<uint32_t>(rawPatternBytes)) {
        std::fprintf(stderr, "%s: %lu bytes, a raw pattern needs %d\n", localPath.constData(),
                     static_cast<unsigned long>(size), rawPatternBytes);
        if (why)
            *why = path + QStringLiteral(": %1 bytes, a raw pattern needs %2").arg(size).arg(rawPatternBytes);
        wipeBytes(bytes, 0, size);
        std::free(bytes);
        return QImage();
    }
    // Bytes after the picture are not used; clear them now so that the
    // release only has the picture itself to wipe.
    wipeBytes(bytes + rawPatternBytes, 0, size - rawPatternBytes);

    // The image takes the buffer over and releases it with its last copy.
    const QImage wrapped(bytes, rawPatternWidth, rawPatternHeight, rawPatternWidth * 3, QImage::Format_RGB888,
                         releaseRawPattern, bytes);
    if (wrapped.isNull()) {
        // The image never took the buffer over.
        releaseRawPattern(bytes);
        if (why)
            *why = path + QStringLiteral(": out of memory");
    }
    return wrapped;
}

} // namespace

QPixmap loadPatternPicture(const QString &path)
{
    if (path.endsWith(QLatin1String(".bin"), Qt::CaseSensitive)) {
        // Whether QPixmap::fromImage() copies the pixels or keeps sharing
        // them depends on the platform's pixmap; either way the file's buffer
        // is wiped and freed only after its last user is gone.
        return QPixmap::fromImage(loadRawPattern(path, nullptr));
    }

    QPixmap pixmap;
    pixmap.load(path);
    return pixmap;
}

QImage readPatternImage(const QString &path, bool raw, QString *why)
{
    if (raw)
        return loadRawPattern(path, why);

    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull() && why)
        *why = path + QStringLiteral(": ") + reader.errorString();
    return image;
}

QImage fitPatternImage(const QImage &picture)
{
    if (picture.isNull())
        return QImage();
    const QSize target(rawPatternWidth, rawPatternHeight);
    if (picture.size() == target && !picture.hasAlphaChannel())
        return picture;

    // At least one pixel each way, whatever the picture's shape.
    const QSize size = picture.size().scaled(target, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    const QImage scaled =
        size == picture.size() ? picture : picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage fitted(target, QImage::Format_RGB32);
    fitted.fill(Qt::black);
    QPainter painter(&fitted);
    painter.drawImage((target.width() - size.width()) / 2, (target.height() - size.height()) / 2, scaled);
    painter.end();
    return fitted;
}

QImage toPatternImage(const QPixmap &picture)
{
    return toPatternImage(picture.toImage());
}

QImage toPatternImage(const QImage &picture)
{
    QImage image = picture.convertToFormat(QImage::Format_RGB888);

    // The whole buffer is sent, row padding included: make the padding 0
    // rather than whatever the conversion left there.
    const int rowBytes = image.width() * 3;
    const int padding = image.bytesPerLine() - rowBytes;
    if (padding > 0) {
        for (int y = 0; y < image.height(); ++y)
            std::memset(image.scanLine(y) + rowBytes, 0, static_cast<size_t>(padding));
    }
    return image;
}

QImage toLcdPreview(const QImage &patternImage)
{
    QImage preview = patternImage
                         .scaled(lcdPreviewWidth, lcdPreviewHeight, Qt::IgnoreAspectRatio,
                                 Qt::FastTransformation)
                         .convertToFormat(QImage::Format_RGB16);

    // Qt keeps each RGB565 pixel as a host-order 16-bit word; the generator
    // wants the high byte first. Rewriting the bytes from the word values
    // gives that order on any host.
    for (int y = 0; y < preview.height(); ++y) {
        uchar *line = preview.scanLine(y);
        for (int x = 0; x < preview.width(); ++x) {
            uchar *pixel = line + 2 * x;
            quint16 value;
            std::memcpy(&value, pixel, sizeof value);
            pixel[0] = static_cast<uchar>(value >> 8);
            pixel[1] = static_cast<uchar>(value & 0xFFu);
        }
    }
    return preview;
}
