#include "PatternImage.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> imageBytes(const QImage &image)
{
    const uchar *bits = image.constBits();
    return std::vector<uint8_t>(bits, bits + image.sizeInBytes());
}

std::vector<uint8_t> randomBytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// A picture whose every pixel differs from its neighbours.
QImage patternedImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 7 + y) & 0xFF, (x + y * 3) & 0xFF, (x * y + 11) & 0xFF));
    return image;
}

class PatternImageTest : public testing::Test {
protected:
    QString path(const QString &name) const { return dir.filePath(name); }

    void writeFile(const QString &name, const std::vector<uint8_t> &bytes) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())),
                  qint64(bytes.size()));
    }

    QTemporaryDir dir;
};

TEST_F(PatternImageTest, RawFileOfOnePictureComesBackUnchanged)
{
    const std::vector<uint8_t> bytes = randomBytes(rawPatternBytes, 1);
    writeFile("pattern.bin", bytes);
    const QPixmap picture = loadPatternPicture(path("pattern.bin"));
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), QSize(1920, 1080));
    const QImage upload = toPatternImage(picture);
    ASSERT_EQ(upload.sizeInBytes(), 6220800);
    EXPECT_TRUE(imageBytes(upload) == bytes);
}

TEST_F(PatternImageTest, LongerRawFileGivesItsFirstPicture)
{
    std::vector<uint8_t> bytes = randomBytes(rawPatternBytes + 4321, 2);
    writeFile("longer.bin", bytes);
    const QImage upload = toPatternImage(loadPatternPicture(path("longer.bin")));
    bytes.resize(rawPatternBytes);
    ASSERT_EQ(upload.sizeInBytes(), 6220800);
    EXPECT_TRUE(imageBytes(upload) == bytes);
}

TEST_F(PatternImageTest, RawFileShorterThanAPictureIsRefused)
{
    for (size_t size : {size_t(rawPatternBytes - 1), size_t(5760), size_t(0)}) {
        writeFile("short.bin", randomBytes(size, 3));
        testing::internal::CaptureStderr();
        const QPixmap picture = loadPatternPicture(path("short.bin"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(picture.isNull()) << size;
        EXPECT_NE(err.find("short.bin: " + std::to_string(size) + " bytes"), std::string::npos) << err;
    }
}

TEST_F(PatternImageTest, UnreadableRawFileGivesANullPicture)
{
    testing::internal::CaptureStderr();
    const QPixmap picture = loadPatternPicture(path("absent.bin"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(picture.isNull());
    EXPECT_EQ(err, (path("absent.bin") + ": " + QString::fromLocal8Bit(std::strerror(ENOENT)) + "\n").toStdString());
}

TEST_F(PatternImageTest, SuffixTestIsCaseSensitive)
{
    // A PNG named ".BIN" is decoded as the PNG it is; named ".bin" it is a
    // raw file, far too short for a picture.
    ASSERT_TRUE(patternedImage(4, 2).save(path("picture.BIN"), "PNG"));
    ASSERT_TRUE(QFile::copy(path("picture.BIN"), path("picture.bin")));
    EXPECT_EQ(loadPatternPicture(path("picture.BIN")).size(), QSize(4, 2));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loadPatternPicture(path("picture.bin")).isNull());
    testing::internal::GetCapturedStderr();
}

TEST_F(PatternImageTest, UndecodablePictureIsNull)
{
    writeFile("broken.png", randomBytes(1000, 4));
    EXPECT_TRUE(loadPatternPicture(path("broken.png")).isNull());
    EXPECT_TRUE(loadPatternPicture(path("absent.jpg")).isNull());
}

TEST_F(PatternImageTest, NullPictureGivesEmptyImages)
{
    const QImage upload = toPatternImage(QPixmap());
    const QImage preview = toLcdPreview(upload);
    EXPECT_TRUE(upload.isNull());
    EXPECT_EQ(upload.sizeInBytes(), 0);
    EXPECT_TRUE(preview.isNull());
    EXPECT_EQ(preview.sizeInBytes(), 0);
}

// PNG, BMP and JPEG pictures load at their own size; the upload holds their
// pixels in red, green, blue order, unscaled.
struct PictureCase {
    const char *file;
    const char *format;
    int width;
    int height;
    bool exact;  // lossless format: compare every pixel
};

void PrintTo(const PictureCase &c, std::ostream *os) { *os << c.file; }

class PictureFormatTest : public PatternImageTest, public testing::WithParamInterface<PictureCase> {};

TEST_P(PictureFormatTest, UploadIsTheUnscaledPicture)
{
    const PictureCase &c = GetParam();
    const QImage source = patternedImage(c.width, c.height);
    ASSERT_TRUE(source.save(path(c.file), c.format));

    const QPixmap picture = loadPatternPicture(path(c.file));
    ASSERT_EQ(picture.size(), QSize(c.width, c.height));
    const QImage upload = toPatternImage(picture);
    EXPECT_EQ(upload.format(), QImage::Format_RGB888);
    EXPECT_EQ(upload.sizeInBytes(), qsizetype(c.width) * c.height * 3);
    if (!c.exact)
        return;
    std::vector<uint8_t> expected;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const QRgb p = source.pixel(x, y);
            expected.insert(expected.end(), {uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p))});
        }
    }
    EXPECT_TRUE(imageBytes(upload) == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PictureFormatTest,
    testing::Values(PictureCase{"full.png", "PNG", 1920, 1080, true},
                    PictureCase{"wide.png", "PNG", 1000, 500, true},
                    PictureCase{"small.bmp", "BMP", 64, 48, true},
                    PictureCase{"photo.jpg", "JPG", 640, 480, false}),
    [](const testing::TestParamInfo<PictureCase> &info) {
        return std::string(info.param.format) + std::to_string(info.param.width);
    });

TEST_F(PatternImageTest, OddWidthUploadCarriesZeroRowPadding)
{
    const QImage source = patternedImage(1921, 5);
    const QImage upload = toPatternImage(QPixmap::fromImage(source));
    ASSERT_EQ(upload.bytesPerLine(), 5764);
    ASSERT_EQ(upload.sizeInBytes(), 5764 * 5);
    const std::vector<uint8_t> bytes = imageBytes(upload);
    for (int y = 0; y < 5; ++y) {
        const uint8_t *row = bytes.data() + y * 5764;
        const QRgb last = source.pixel(1920, y);
        EXPECT_EQ(row[5760], qRed(last));
        EXPECT_EQ(row[5761], qGreen(last));
        EXPECT_EQ(row[5762], qBlue(last));
        EXPECT_EQ(row[5763], 0) << "row " << y;
    }
}

// Every preview is 192 x 128 pixels of two bytes, whatever the picture.
TEST_F(PatternImageTest, PreviewIsAlways49152Bytes)
{
    for (const QSize &size : {QSize(1, 1), QSize(1920, 1080), QSize(1000, 500), QSize(1921, 3), QSize(100, 900)}) {
        const QImage preview =
            toLcdPreview(toPatternImage(QPixmap::fromImage(patternedImage(size.width(), size.height()))));
        EXPECT_EQ(preview.size(), QSize(192, 128));
        EXPECT_EQ(preview.bytesPerLine(), 384);
        EXPECT_EQ(preview.sizeInBytes(), 49152) << size.width() << "x" << size.height();
    }
}

struct ColourCase {
    const char *name;
    QRgb colour;
    uint8_t high;
    uint8_t low;
};

void PrintTo(const ColourCase &c, std::ostream *os) { *os << c.name; }

class PreviewColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(PreviewColourTest, EveryPixelIsHighByteFirstRgb565)
{
    const ColourCase &c = GetParam();
    QImage source(640, 480, QImage::Format_RGB32);
    source.fill(c.colour);
    const QImage preview = toLcdPreview(toPatternImage(QPixmap::fromImage(source)));
    const std::vector<uint8_t> bytes = imageBytes(preview);
    ASSERT_EQ(bytes.size(), 49152u);
    size_t wrong = 0;
    for (size_t i = 0; i < bytes.size(); i += 2)
        wrong += bytes[i] != c.high || bytes[i + 1] != c.low;
    EXPECT_EQ(wrong, 0u) << "first pair " << int(bytes[0]) << " " << int(bytes[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Colours, PreviewColourTest,
    testing::Values(ColourCase{"red", qRgb(255, 0, 0), 0xF8, 0x00}, ColourCase{"green", qRgb(0, 255, 0), 0x07, 0xE0},
                    ColourCase{"blue", qRgb(0, 0, 255), 0x00, 0x1F}, ColourCase{"white", qRgb(255, 255, 255), 0xFF, 0xFF},
                    ColourCase{"mixed", qRgb(0x12, 0x34, 0x56), 0x11, 0xAA}),
    [](const testing::TestParamInfo<ColourCase> &info) { return std::string(info.param.name); });

// The picture is stretched to the preview's shape with nearest-neighbour
// sampling: a 2 x 2 checkerboard becomes four solid quarters.
TEST(PreviewScaling, StretchesWithoutBlending)
{
    QImage source(2, 2, QImage::Format_RGB32);
    source.setPixel(0, 0, qRgb(255, 0, 0));
    source.setPixel(1, 0, qRgb(0, 0, 255));
    source.setPixel(0, 1, qRgb(0, 255, 0));
    source.setPixel(1, 1, qRgb(255, 255, 255));
    const QImage preview = toLcdPreview(toPatternImage(QPixmap::fromImage(source)));
    ASSERT_EQ(preview.sizeInBytes(), 49152);
    const uchar *bits = preview.constBits();
    auto pair = [&](int x, int y) { return (bits[y * 384 + 2 * x] << 8) | bits[y * 384 + 2 * x + 1]; };
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 192; ++x) {
            const int expected = y < 64 ? (x < 96 ? 0xF800 : 0x001F) : (x < 96 ? 0x07E0 : 0xFFFF);
            ASSERT_EQ(pair(x, y), expected) << x << "," << y;
        }
    }
}

// A picture of another size fills as much of 1920 x 1080 as its shape
// allows, centred, and the rest is black.
struct FitCase {
    QSize size;
    QRect content; // where the picture lands in the fitted image
};

class FitTest : public testing::TestWithParam<FitCase> {};

TEST_P(FitTest, ScalesToFitCentredOnBlack)
{
    const FitCase c = GetParam();
    QImage picture(c.size, QImage::Format_RGB32);
    picture.fill(qRgb(200, 100, 50));
    const QImage fitted = fitPatternImage(picture);
    ASSERT_EQ(fitted.size(), QSize(1920, 1080));
    // Smooth scaling blends the picture's edge row and column into the black.
    const QRect inner = c.content.adjusted(1, 1, -1, -1);
    for (const QPoint &p : {inner.topLeft(), inner.bottomRight(), inner.center()})
        EXPECT_EQ(fitted.pixel(p), qRgb(200, 100, 50)) << p.x() << "," << p.y();
    for (const QPoint &p : {QPoint(c.content.left() - 1, c.content.center().y()),
                            QPoint(c.content.right() + 1, c.content.center().y()),
                            QPoint(c.content.center().x(), c.content.top() - 1),
                            QPoint(c.content.center().x(), c.content.bottom() + 1)}) {
        if (fitted.rect().contains(p)) {
            EXPECT_EQ(fitted.pixel(p), qRgb(0, 0, 0)) << p.x() << "," << p.y();
        }
    }
    EXPECT_EQ(toPatternImage(fitted).sizeInBytes(), 6220800);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FitTest,
    testing::Values(FitCase{QSize(1000, 500), QRect(0, 60, 1920, 960)},   // wider: bars above and below
                    FitCase{QSize(500, 1000), QRect(690, 0, 540, 1080)},  // taller: bars left and right
                    FitCase{QSize(64, 36), QRect(0, 0, 1920, 1080)},      // same shape, smaller
                    FitCase{QSize(3840, 2160), QRect(0, 0, 1920, 1080)},  // same shape, larger
                    FitCase{QSize(4000, 30), QRect(0, 533, 1920, 14)}));  // a strip

TEST(Fit, PictureOfTheRightSizeComesBackUnchanged)
{
    const QImage picture = patternedImage(1920, 1080);
    EXPECT_EQ(fitPatternImage(picture), picture);
    EXPECT_TRUE(fitPatternImage(QImage()).isNull());
}

TEST(Fit, TransparencyIsComposedOverBlack)
{
    QImage picture(1920, 1080, QImage::Format_ARGB32);
    picture.fill(qRgba(255, 255, 255, 0));
    picture.setPixel(10, 10, qRgba(255, 0, 0, 255));
    picture.setPixel(11, 10, qRgba(0, 255, 0, 128));
    const QImage fitted = fitPatternImage(picture);
    EXPECT_FALSE(fitted.hasAlphaChannel());
    EXPECT_EQ(fitted.pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_EQ(fitted.pixel(10, 10), qRgb(255, 0, 0));
    EXPECT_EQ(qRed(fitted.pixel(11, 10)), 0);
    EXPECT_NEAR(qGreen(fitted.pixel(11, 10)), 128, 1);
}

TEST_F(PatternImageTest, ReadingAsAnImageSaysWhyItFailed)
{
    writeFile("broken.png", randomBytes(1000, 4));
    writeFile("short.bin", randomBytes(1000, 5));
    QDir(dir.path()).mkdir("folder.bin");
    struct {
        QString name;
        bool raw;
        QString why;
    } cases[] = {
        {"broken.png", false, ": Unsupported image format"},
        {"absent.png", false, ": File not found"},
        {"short.bin", true, ": 1000 bytes, a raw pattern needs 6220800"},
        {"absent.bin", true, ": no such file"},
        {"folder.bin", true, ": a folder, not a file"},
    };
    for (const auto &c : cases) {
        QString why;
        testing::internal::CaptureStderr();
        const QImage image = readPatternImage(path(c.name), c.raw, &why);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(image.isNull()) << c.name.toStdString();
        EXPECT_EQ(why, path(c.name) + c.why) << c.name.toStdString();
    }
}

TEST_F(PatternImageTest, ReadingAsAnImageGivesThePicture)
{
    const auto bytes = randomBytes(rawPatternBytes, 6);
    writeFile("pattern.bin", bytes);
    ASSERT_TRUE(patternedImage(30, 20).save(path("small.png"), "PNG"));
    QString why;
    EXPECT_EQ(imageBytes(toPatternImage(readPatternImage(path("pattern.bin"), true, &why))), bytes);
    EXPECT_EQ(readPatternImage(path("small.png"), false, &why).convertToFormat(QImage::Format_RGB32),
              patternedImage(30, 20));
    EXPECT_TRUE(why.isEmpty());
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
