#include "PatternImage.h"
#include "Logging.h"

#include "FileOpen.h"
#include "FileProblem.h"

#include <QByteArray>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// Reads the first rawPatternBytes bytes of a raw pattern file; a longer
// file's rest is never read. Prints why on standard error when it fails.
QImage loadRawPattern(const QString &path, QString &why)
{
    const QByteArray utf8Path = path.toUtf8();
    // A folder opens for reading on some systems, and only fails to be read.
    const bool folder = QFileInfo(path).isDir();
    std::FILE *file = folder ? nullptr : openFile(utf8Path.constData(), "rb");
    if (!file) {
        if (folder)
            errno = EISDIR;
        std::perror(utf8Path.constData());
        why = unreadableBecause(path);
        return QImage();
    }
    auto *bytes = static_cast<uchar *>(std::malloc(rawPatternBytes));
    if (!bytes) {
        std::fclose(file);
        why = QStringLiteral("there is not enough memory for the picture");
        return QImage();
    }
    const size_t size = std::fread(bytes, 1, rawPatternBytes, file);
    const bool failed = std::ferror(file) != 0;
    if (failed)
        std::perror(utf8Path.constData());
    std::fclose(file);
    if (failed) {
        releaseRawPattern(bytes);
        why = unreadableBecause(path);
        return QImage();
    }

    // A file shorter than one whole picture would leave the image reaching
    // past its data: such a file is not a pattern and is refused.
    if (size < size_t(rawPatternBytes)) {
        diagnosticf(stderr, "%s: %lu bytes, a raw pattern needs %d\n", utf8Path.constData(),
                     static_cast<unsigned long>(size), rawPatternBytes);
        why = QStringLiteral("the file holds %1 bytes, a raw pattern needs %2 (1920 x 1080 pixels of 3 bytes)")
                  .arg(qulonglong(size))
                  .arg(rawPatternBytes);
        releaseRawPattern(bytes);
        return QImage();
    }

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

// Why reader failed on path, in plain words.
QString decodeFailure(const QImageReader &reader, const QString &path)
{
    switch (reader.error()) {
    case QImageReader::FileNotFoundError:
    case QImageReader::DeviceError:
        return unreadableBecause(path);
    case QImageReader::InvalidDataError:
        return QStringLiteral("its picture data is damaged and cannot be decoded");
    case QImageReader::UnsupportedFormatError:
        // A folder or an unreadable file has no format either.
        return QFileInfo(path).isFile() && QFileInfo(path).isReadable()
                   ? QStringLiteral("it is not a picture the wizard can decode (PNG, JPEG or BMP)")
                   : unreadableBecause(path);
    default:
        return QStringLiteral("there is not enough memory for the picture");
    }
}

// Decodes a picture file within the limits, one larger than the pattern
// scaled down to fit it; on failure why says why in plain words.
QImage decodePicture(const QString &path, QString &why, QSize &fileSize)
{
    QImageReader reader(path);
    // The size from the header, before anything is decoded: a small file can
    // hold a picture that takes gigabytes once decoded.
    fileSize = reader.size();
    if (!fileSize.isValid()) {
        if (reader.error() != QImageReader::UnknownError)
            why = decodeFailure(reader, path);
        else if (!reader.supportsOption(QImageIOHandler::Size))
            why = QStringLiteral("its picture size cannot be read before decoding it (use PNG, JPEG or BMP)");
        else
            why = QStringLiteral("its picture data is damaged and cannot be decoded");
        return QImage();
    }
    why = pictureSizeProblem(fileSize, reader.imageFormat());
    if (!why.isEmpty())
        return QImage();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // The header may say less than the decoder allocates.
    reader.setAllocationLimit(int(pictureMaxBytes / (1024 * 1024)));
#endif
    // A picture larger than the pattern is only ever used scaled down to it:
    // decoded at that size, a JPEG needs a fraction of the memory and time.
    if (fileSize.width() > patternWidth || fileSize.height() > patternHeight)
        reader.setScaledSize(fittedPatternSize(fileSize));
    QImage image = reader.read();
    if (image.isNull())
        why = decodeFailure(reader, path);
    return image;
}

PatternPicture readPicture(const QString &path, bool raw)
{
    PatternPicture picture;
    if (raw) {
        picture.image = loadRawPattern(path, picture.why);
        if (!picture.image.isNull())
            picture.fileSize = picture.image.size();
    } else {
        picture.image = decodePicture(path, picture.why, picture.fileSize);
    }
    return picture;
}

} // namespace

QString pictureSizeProblem(const QSize &size, QImage::Format format)
{
    const qint64 width = size.width();
    const qint64 height = size.height();
    const QString picture = QStringLiteral("the picture is %1 x %2 pixels").arg(width).arg(height);
    if (width > pictureMaxSide || height > pictureMaxSide)
        return picture + QStringLiteral(", more than the limit of %1 pixels a side").arg(pictureMaxSide);
    const qint64 bytesPerPixel = qMax(4, int(QImage::toPixelFormat(format).bitsPerPixel() / 8));
    const qint64 bytes = qMax<qint64>(width, 0) * qMax<qint64>(height, 0) * bytesPerPixel;
    if (bytes <= pictureMaxBytes)
        return QString();
    constexpr qint64 mebibyte = 1024 * 1024;
    return picture + QStringLiteral(", %1 MiB decoded, more than the limit of %2 MiB")
                         .arg((bytes + mebibyte - 1) / mebibyte)
                         .arg(pictureMaxBytes / mebibyte);
}

bool isRawPatternName(const QString &fileName)
{
    return fileName.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive);
}

bool isPictureFileName(const QString &fileName)
{
    for (const char *suffix : {".png", ".jpg", ".jpeg", ".bmp", ".bin"}) {
        if (fileName.endsWith(QLatin1String(suffix), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

PatternPicture readPatternPicture(const QString &path)
{
    return readPicture(path, isRawPatternName(path));
}

QPixmap loadPatternPicture(const QString &path, QString *why)
{
    PatternPicture picture = readPatternPicture(path);
    if (why)
        *why = picture.why;
    // Whether QPixmap::fromImage() copies the pixels or keeps sharing them
    // depends on the platform's pixmap; either way a raw file's buffer is
    // wiped and freed only after its last user is gone.
    return QPixmap::fromImage(std::move(picture.image));
}

QImage readPatternImage(const QString &path, bool raw, QString *why, QSize *fileSize)
{
    PatternPicture picture = readPicture(path, raw);
    if (why)
        *why = picture.why.isEmpty() ? QString() : path + QStringLiteral(": ") + picture.why;
    if (fileSize)
        *fileSize = picture.fileSize;
    return std::move(picture.image);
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
