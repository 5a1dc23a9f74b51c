// Times the wizard's way from a chosen picture file to its preview: the
// picture read on a thread of its own (readPatternPicture, which refuses a
// picture over the limits from its header and reads a large one scaled down
// to the pattern), its 320 x 240 preview scaled there, then both made
// pixmaps, as the file page does. Prints the time and the process's peak
// memory; run one file per process, so that the peak is that file's.
//
//   bench-picture photo FILE.jpg     writes a 6000 x 4000 noisy photo (JPEG, quality 90)
//   bench-picture bomb FILE.png      writes a 16000 x 16000 PNG of some tens of KB
//   bench-picture open FILE          reads FILE as the wizard does
//   bench-picture whole FILE         reads FILE whole on the calling thread, with
//                                    no limits, and makes it a pixmap (for comparison)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/resource.h>

#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPixmap>

#include "PatternImage.h"

namespace {

double peakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

bool writeImage(const QImage &image, const char *path, const char *format, int quality)
{
    QImageWriter writer(QString::fromLocal8Bit(path), format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (writer.write(image))
        return true;
    std::fprintf(stderr, "%s: %s\n", path, writer.errorString().toLocal8Bit().constData());
    return false;
}

// A photo's worth of detail: smooth colour gradients under grain, which
// keeps the JPEG from compressing to nothing.
int makePhoto(const char *path)
{
    QImage photo(6000, 4000, QImage::Format_RGB32);
    uint32_t state = 0x2545F491u;
    for (int y = 0; y < photo.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int grain = int(state & 31u) - 16;
            line[x] = qRgb(qBound(0, x * 255 / 6000 + grain, 255), qBound(0, y * 255 / 4000 + grain, 255),
                           qBound(0, (x + y) * 255 / 10000 + grain, 255));
        }
    }
    return writeImage(photo, path, "jpeg", 90) ? 0 : 1;
}

// 16000 x 16000 pixels of one colour: a tiny file that would take about a
// gigabyte decoded and scaled.
int makeBomb(const char *path)
{
    QImage bomb(16000, 16000, QImage::Format_Mono);
    bomb.fill(0);
    return writeImage(bomb, path, "png", -1) ? 0 : 1;
}

int readAsTheWizard(const char *path)
{
    const QString name = QString::fromLocal8Bit(path);
    const double before = peakMiB();
    const auto start = std::chrono::steady_clock::now();

    PatternPicture read;
    QImage preview;
    std::thread reader([&] {
        read = readPatternPicture(name);
        if (!read.image.isNull())
            preview = read.image.scaled(320, 240, Qt::KeepAspectRatio, Qt::FastTransformation);
    });
    reader.join();
    const QPixmap picture = QPixmap::fromImage(read.image);
    const QPixmap shown = QPixmap::fromImage(preview);

    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const QString what = picture.isNull() ? QStringLiteral("refused: ") + read.why
                                          : QStringLiteral("%1 x %2 read as %3 x %4, preview %5 x %6")
                                                .arg(read.fileSize.width())
                                                .arg(read.fileSize.height())
                                                .arg(picture.width())
                                                .arg(picture.height())
                                                .arg(shown.width())
                                                .arg(shown.height());
    std::printf("%s (%lld KB): %.0f ms, peak memory %.0f MiB (%.0f MiB before the file); %s\n",
                QFileInfo(name).fileName().toLocal8Bit().constData(), QFileInfo(name).size() / 1024, ms, peakMiB(),
                before, what.toLocal8Bit().constData());
    return picture.isNull() ? 3 : 0;
}

// The picture decoded whole, its preview scaled from the whole pixmap.
int readWhole(const char *path)
{
    const QString name = QString::fromLocal8Bit(path);
    const auto start = std::chrono::steady_clock::now();
    const QPixmap picture = QPixmap::fromImage(QImageReader(name).read());
    const QPixmap shown = picture.scaled(320, 240, Qt::KeepAspectRatio, Qt::FastTransformation);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s read whole: %.0f ms, peak memory %.0f MiB; %d x %d, preview %d x %d\n",
                QFileInfo(name).fileName().toLocal8Bit().constData(), ms, peakMiB(), picture.width(),
                picture.height(), shown.width(), shown.height());
    return picture.isNull() ? 3 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s photo|bomb|open|whole FILE\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (std::strcmp(argv[1], "photo") == 0)
        return makePhoto(argv[2]);
    if (std::strcmp(argv[1], "bomb") == 0)
        return makeBomb(argv[2]);
    if (std::strcmp(argv[1], "open") == 0)
        return readAsTheWizard(argv[2]);
    if (std::strcmp(argv[1], "whole") == 0)
        return readWhole(argv[2]);
    std::fprintf(stderr, "usage: %s photo|bomb|open|whole FILE\n", argv[0]);
    return 2;
}
