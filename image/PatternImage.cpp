#include "PatternImage.h"

#include "FileProblem.h"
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

// Why a file that failed to load could not be read, in plain words.
QString unreadableBecause(const QString &path)
{
    const QString problem = fileProblem(path);
    return problem.isEmpty() ? QStringLiteral("the file cannot be read to its end") : problem;
}

QImage loadRawPattern(const QString &path, QString &why)
{
    const QByteArray localPath = path.toLocal8Bit();
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    if (!readBinaryFile(localPath.constData(), &bytes, &size)) {
        why = unreadableBecause(path);
        return QImage();
    }

    // A file shorter than one whole picture would leave the image reaching
    // past its data: such a file is not a pattern and is refused.
    if (size < static_cast<uint32_t>(rawPatternBytes)) {
        std::fprintf(stderr, "%s: %lu bytes, a raw pattern needs %d\n", localPath.constData(),
                     static_cast<unsigned long>(size), rawPatternBytes);
        why = QStringLiteral("the file holds %1 bytes, a raw pattern needs %2 (1920 x 1080 pixels of 3 bytes)")
                  .arg(size)
                  .arg(rawPatternBytes);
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
        why = QStringLiteral("there is not enough memory for the picture");
    }
    return wrapped;
}

// Decodes a picture file; on failure why says why in plain words.
QImage decodePicture(const QString &path, QString &why)
{
    QImageReader reader(path);
    const QImage image = reader.read();
    if (!image.isNull())
        return image;
    switch (reader.error()) {
    case QImageReader::FileNotFoundError:
    case QImageReader::DeviceError:
        why = unreadableBecause(path);
        break;
    case QImageReader::InvalidDataError:
        why = QStringLiteral("its picture data is damaged and cannot be decoded");
        break;
    case QImageReader::UnsupportedFormatError:
        // A folder or an unreadable file has no format either.
        why = QFileInfo(path).isFile() && QFileInfo(path).isReadable()
                  ? QStringLiteral("it is not a picture the wizard can decode (PNG, JPEG or BMP)")
                  : unreadableBecause(path);
        break;
    default:
        why = QStringLiteral("there is not enough memory for the picture");
        break;
    }
    return QImage();
}

QImage readPicture(const QString &path, bool raw, QString &why)
{
    why.clear();
    return raw ? loadRawPattern(path, why) : decodePicture(path, why);
}

} // namespace

QPixmap loadPatternPicture(const QString &path, QString *why)
{
    QString reason;
    // Whether QPixmap::fromImage() copies the pixels or keeps sharing them
    // depends on the platform's pixmap; either way a raw file's buffer is
    // wiped and freed only after its last user is gone.
    const QPixmap pixmap =
        QPixmap::fromImage(readPicture(path, path.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive), reason));
    if (why)
        *why = reason;
    return pixmap;
}

QImage readPatternImage(const QString &path, bool raw, QString *why)
{
    QString reason;
    QImage image = readPicture(path, raw, reason);
    if (why)
        *why = reason.isEmpty() ? QString() : path + QStringLiteral(": ") + reason;
    return image;
}

QSize fittedPatternSize(const QSize &pictureSize)
{
    return pictureSize.scaled(patternWidth, patternHeight, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QImage fitPatternImage(const QImage &picture)
{
    if (picture.isNull())
        return QImage();
    const QSize target(patternWidth, patternHeight);
    if (picture.size() == target && !picture.hasAlphaChannel())
        return picture;

    const QSize size = fittedPatternSize(picture.size());
    const QImage scaled =
        size == picture.size() ? picture : picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage fitted(target, QImage::Format_RGB32);
    if (fitted.isNull())
        return QImage();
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
    // 1920 pixels of 3 bytes make rows without padding.
    return fitPatternImage(picture).convertToFormat(QImage::Format_RGB888);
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
