#include "PatternImage.h"

#include "FirmwareFile.h"

#include <QByteArray>
#include <QFile>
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
// more. Whether QPixmap::fromImage() copies the pixels or keeps sharing
// them depends on the platform's pixmap; either way the buffer is wiped and
// freed only after its last user is gone.
void releaseRawPattern(void *bytes)
{
    wipeBytes(bytes, 0, rawPatternBytes);
    std::free(bytes);
}

// Why a file that failed to load could not be read, in plain words.
QString unreadableBecause(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("the file does not exist");
    if (info.isDir())
        return QStringLiteral("it is a folder, not a file");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("the file cannot be opened: ") + file.errorString().toLower();
    return QStringLiteral("the file cannot be read to its end");
}

QPixmap loadRawPattern(const QString &path, QString *why)
{
    const QByteArray localPath = path.toLocal8Bit();
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    if (!readBinaryFile(localPath.constData(), &bytes, &size)) {
        *why = unreadableBecause(path);
        return QPixmap();
    }

    // A file shorter than one whole picture would leave the image reaching
    // past its data: such a file is not a pattern and is refused.
    if (size < static_cast<uint32_t>(rawPatternBytes)) {
        std::fprintf(stderr, "%s: %lu bytes, a raw pattern needs %d\n", localPath.constData(),
                     static_cast<unsigned long>(size), rawPatternBytes);
        *why = QStringLiteral("the file holds %1 bytes, a raw pattern needs %2 (1920 x 1080 pixels of 3 bytes)")
                   .arg(size)
                   .arg(rawPatternBytes);
        wipeBytes(bytes, 0, size);
        std::free(bytes);
        return QPixmap();
    }
    // Bytes after the picture are not used; clear them now so that the
    // release only has the picture itself to wipe.
    wipeBytes(bytes + rawPatternBytes, 0, size - rawPatternBytes);

    QPixmap pixmap;
    {
        const QImage wrapped(bytes, rawPatternWidth, rawPatternHeight, rawPatternWidth * 3,
                             QImage::Format_RGB888, releaseRawPattern, bytes);
        if (wrapped.isNull()) {
            // The image never took the buffer over.
            releaseRawPattern(bytes);
            *why = QStringLiteral("there is not enough memory for the picture");
            return QPixmap();
        }
        pixmap = QPixmap::fromImage(wrapped);
    }
    return pixmap;
}

} // namespace

QPixmap loadPatternPicture(const QString &path, QString *why)
{
    QString reason;
    QPixmap pixmap;
    if (path.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive)) {
        pixmap = loadRawPattern(path, &reason);
    } else if (!pixmap.load(path)) {
        // Ask a reader why the picture did not load.
        QImageReader reader(path);
        if (!reader.canRead() || reader.read().isNull()) {
            switch (reader.error()) {
            case QImageReader::FileNotFoundError:
                reason = QFileInfo::exists(path) ? unreadableBecause(path) : QStringLiteral("the file does not exist");
                break;
            case QImageReader::DeviceError:
                reason = unreadableBecause(path);
                break;
            case QImageReader::InvalidDataError:
                reason = QStringLiteral("its picture data is damaged and cannot be decoded");
                break;
            default:
                reason = QStringLiteral("it is not a picture the wizard can decode (PNG, JPEG or BMP)");
                break;
            }
        } else {
            reason = QStringLiteral("there is not enough memory for the picture");
        }
    }
    if (why)
        *why = reason;
    return pixmap;
}

QSize fittedPatternSize(const QSize &pictureSize)
{
    QSize fitted = pictureSize.scaled(patternWidth, patternHeight, Qt::KeepAspectRatio);
    return fitted.expandedTo(QSize(1, 1));
}

QImage toPatternImage(const QPixmap &picture)
{
    if (picture.isNull())
        return QImage();
    const QImage source = picture.toImage();

    // A picture of the pattern's size without transparency goes out pixel
    // for pixel (1920 x 3 bytes needs no row padding).
    if (source.size() == QSize(patternWidth, patternHeight) && !source.hasAlphaChannel())
        return source.convertToFormat(QImage::Format_RGB888);

    // Anything else is fitted into a black frame: scaled smoothly with its
    // aspect ratio kept, centred, transparent pixels composed over black.
    QImage frame(patternWidth, patternHeight, QImage::Format_RGB32);
    if (frame.isNull())
        return QImage();
    frame.fill(Qt::black);
    const QSize fitted = fittedPatternSize(source.size());
    {
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QImage scaled = source.size() == fitted
                                  ? source
                                  : source.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        painter.drawImage(QPoint((patternWidth - fitted.width()) / 2, (patternHeight - fitted.height()) / 2), scaled);
    }
    return frame.convertToFormat(QImage::Format_RGB888);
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
