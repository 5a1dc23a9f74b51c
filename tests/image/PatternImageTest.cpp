/*
 * Checks how picture files and raw pattern files turn into an upload of 1920 x 1080 pixels at 3
 * bytes each, and that upload into a preview of 192 x 128 pixels at 2 bytes each. The file tests
 * write into a temporary directory, read the file back through the loader and compare bytes, sizes
 * and refusal texts; the others build images in memory and pass them straight to the conversions.
 * Expected bytes and rectangles are worked out independently of the code under test. QPixmap needs
 * a running QGuiApplication, so main creates one before the tests start.
 */
#include "PatternImage.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Copies whole scan lines, so any padding at their ends would be copied too. The images compared
// here have none: QImage aligns lines to 4 bytes, and both 3 * 1920 = 5760 and 2 * 192 = 384 are
// multiples of 4.
std::vector<uint8_t> imageBytes(const QImage &image)
{
    const uchar *bits = image.constBits();
    return std::vector<uint8_t>(bits, bits + image.sizeInBytes());
}

// The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on each run
// and a failure can be repeated. The cast keeps the low 8 bits of each number.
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
    // One step to the right changes red by 7 and one step down changes it by 1, modulo 256, so
    // neighbours differ even where the other channels happen to agree. At x = 40, y = 0 red is 280
    // & 0xFF = 24.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 7 + y) & 0xFF, (x + y * 3) & 0xFF, (x * y + 11) & 0xFF));
    return image;
}

// GoogleTest builds a new fixture object for each test, so each test starts with an empty
// directory of its own and file names can be reused between tests.
class PatternImageTest : public testing::Test {
protected:
    QString path(const QString &name) const { return dir.filePath(name); }

    // The ASSERT macros return from the function they stand in, which must therefore return void.
    // A failure here ends this helper only; the calling test is marked as failed but goes on.
    void writeFile(const QString &name, const std::vector<uint8_t> &bytes) const
    {
        // The file is closed when this object goes out of scope, so the bytes are written out
        // before the test loads the file.
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())),
                  qint64(bytes.size()));
    }

    // The directory and its contents are removed when the fixture is destroyed.
    QTemporaryDir dir;
};

TEST_F(PatternImageTest, RawFileOfOnePictureComesBackUnchanged)
{
    // Random content makes a swapped channel or a shifted row show up, which a single colour would
    // hide.
    const std::vector<uint8_t> bytes = randomBytes(rawPatternBytes, 1);
    writeFile("pattern.bin", bytes);
    const QPixmap picture = loadPatternPicture(path("pattern.bin"));
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), QSize(1920, 1080));
    const QImage upload = toPatternImage(picture);
    ASSERT_EQ(upload.sizeInBytes(), 6220800);
    // Comparing to a bool keeps a mismatch from printing the contents of two vectors of six
    // million bytes.
    EXPECT_TRUE(imageBytes(upload) == bytes);
}

TEST_F(PatternImageTest, LongerRawFileGivesItsFirstPicture)
{
    // The 4321 surplus bytes follow the first picture; cutting the vector back to rawPatternBytes
    // below leaves exactly what the upload must hold.
    std::vector<uint8_t> bytes = randomBytes(rawPatternBytes + 4321, 2);
    writeFile("longer.bin", bytes);
    const QImage upload = toPatternImage(loadPatternPicture(path("longer.bin")));
    bytes.resize(rawPatternBytes);
    ASSERT_EQ(upload.sizeInBytes(), 6220800);
    EXPECT_TRUE(imageBytes(upload) == bytes);
}

TEST_F(PatternImageTest, RawFileShorterThanAPictureIsRefused)
{
    // One byte too few, a single row (1920 * 3 = 5760 bytes) and an empty file.
    for (size_t size : {size_t(rawPatternBytes - 1), size_t(5760), size_t(0)}) {
        writeFile("short.bin", randomBytes(size, 3));
        testing::internal::CaptureStderr();
        const QPixmap picture = loadPatternPicture(path("short.bin"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(picture.isNull()) << size;
        // Only the end of the path is matched, together with the byte count, as in "short.bin:
        // 5760 bytes"; the directory in front differs from run to run.
        EXPECT_NE(err.find("short.bin: " + std::to_string(size) + " bytes"), std::string::npos) << err;
    }
}

TEST_F(PatternImageTest, UnreadableRawFileGivesANullPicture)
{
    testing::internal::CaptureStderr();
    const QPixmap picture = loadPatternPicture(path("absent.bin"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(picture.isNull());
    // The whole output is compared, so the message must be exactly one line: the path, the
    // system's text for ENOENT and a line end.
    EXPECT_EQ(err, (path("absent.bin") + ": " + QString::fromLocal8Bit(std::strerror(ENOENT)) + "\n").toStdString());
}

TEST_F(PatternImageTest, RawSuffixInAnyLetterCase)
{
    // Cameras and Windows tools write ".BIN": still a raw pattern file.
    const std::vector<uint8_t> bytes = randomBytes(rawPatternBytes, 5);
    writeFile("PATTERN.BIN", bytes);
    const QPixmap picture = loadPatternPicture(path("PATTERN.BIN"));
    ASSERT_EQ(picture.size(), QSize(1920, 1080));
    EXPECT_TRUE(imageBytes(toPatternImage(picture)) == bytes);

    // A PNG named ".Bin" is a raw file far too short for a picture.
    ASSERT_TRUE(patternedImage(4, 2).save(path("picture.Bin"), "PNG"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loadPatternPicture(path("picture.Bin")).isNull());
    // The text is not needed, but the capture has to be ended: GoogleTest allows only one capture
    // of stderr at a time.
    testing::internal::GetCapturedStderr();
}

// Every refusal says why in words a technician can act on.
TEST_F(PatternImageTest, RefusedPictureSaysWhy)
{
    // Random bytes lack the PNG signature, so this file fails at recognition, while cut.png below
    // keeps its header and fails later, in decoding.
    writeFile("broken.png", randomBytes(1000, 4));
    writeFile("short.bin", randomBytes(100, 6));
    ASSERT_TRUE(patternedImage(20, 10).save(path("cut.png"), "PNG"));
    {
        QFile whole(path("cut.png"));
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        // The first half is in memory before the same path is opened again with Truncate, which
        // empties the file. The enclosing block closes the shortened file before it is loaded.
        const QByteArray head = whole.read(whole.size() / 2);
        QFile cut(path("cut.png"));
        whole.close();
        ASSERT_TRUE(cut.open(QIODevice::WriteOnly | QIODevice::Truncate));
        cut.write(head);
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.png"));
    // The reasons stand here without the path in front; readPatternImage, tested further down,
    // puts it there.
    const struct {
        const char *file;
        const char *why;
    } cases[] = {
        {"absent.png", "the file does not exist"},
        {"absent.bin", "the file does not exist"},
        {"broken.png", "it is not a picture the wizard can decode (PNG, JPEG or BMP)"},
        {"cut.png", "its picture data is damaged and cannot be decoded"},
        {"short.bin", "the file holds 100 bytes, a raw pattern needs 6220800 (1920 x 1080 pixels of 3 bytes)"},
        {"folder.png", "it is a folder, not a file"},
    };
    for (const auto &c : cases) {
        // Starting with other text shows that a refusal replaces what the string held. The good
        // picture at the end starts the same way and shows that success clears it.
        QString why = "stale";
        testing::internal::CaptureStderr();
        const QPixmap picture = loadPatternPicture(path(c.file), &why);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(picture.isNull()) << c.file;
        EXPECT_EQ(why.toStdString(), c.why) << c.file;
    }
    QString why = "stale";
    ASSERT_TRUE(patternedImage(4, 2).save(path("good.png"), "PNG"));
    EXPECT_FALSE(loadPatternPicture(path("good.png"), &why).isNull());
    EXPECT_TRUE(why.isEmpty());
}

// Here the reason argument is left out, so a refusal has to work without a string to fill.
TEST_F(PatternImageTest, UndecodablePictureIsNull)
{
    writeFile("broken.png", randomBytes(1000, 4));
    EXPECT_TRUE(loadPatternPicture(path("broken.png")).isNull());
    EXPECT_TRUE(loadPatternPicture(path("absent.jpg")).isNull());
}

// A null picture passes through both conversions: the upload is null, and the preview made from
// that null upload is null as well, each with 0 bytes.
TEST_F(PatternImageTest, NullPictureGivesEmptyImages)
{
    const QImage upload = toPatternImage(QPixmap());
    const QImage preview = toLcdPreview(upload);
    EXPECT_TRUE(upload.isNull());
    EXPECT_EQ(upload.sizeInBytes(), 0);
    EXPECT_TRUE(preview.isNull());
    EXPECT_EQ(preview.sizeInBytes(), 0);
}

// PNG, BMP and JPEG pictures load at their own size; the upload is always
// 1920 x 1080 pixels in red, green, blue order, and a picture of that size
// goes out pixel for pixel.
struct PictureCase {
    const char *file;
    // The format name handed to QImage::save, which then does not depend on the file's suffix.
    const char *format;
    int width;
    int height;
    bool exact;  // lossless format: compare every pixel
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// PictureCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const PictureCase &c, std::ostream *os) { *os << c.file; }

// WithParamInterface adds only GetParam. TestWithParam would bring in testing::Test a second time,
// beside the one PatternImageTest already derives from.
class PictureFormatTest : public PatternImageTest, public testing::WithParamInterface<PictureCase> {};

TEST_P(PictureFormatTest, UploadIsAlwaysOneWholePattern)
{
    const PictureCase &c = GetParam();
    const QImage source = patternedImage(c.width, c.height);
    ASSERT_TRUE(source.save(path(c.file), c.format));

    const QPixmap picture = loadPatternPicture(path(c.file));
    ASSERT_EQ(picture.size(), QSize(c.width, c.height));
    const QImage upload = toPatternImage(picture);
    EXPECT_EQ(upload.format(), QImage::Format_RGB888);
    EXPECT_EQ(upload.size(), QSize(1920, 1080));
    EXPECT_EQ(upload.sizeInBytes(), 6220800);
    // Pixels can be compared one to one only if the format is lossless and nothing was scaled. Of
    // the four cases only full.png gets past this line; wide.png and small.bmp are lossless but
    // enlarged.
    if (!c.exact || picture.size() != QSize(1920, 1080))
        return;
    // Built row by row in red, green, blue order without padding, which is the layout of the
    // upload: 1920 * 1080 * 3 = 6220800 bytes.
    std::vector<uint8_t> expected;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const QRgb p = source.pixel(x, y);
            expected.insert(expected.end(), {uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p))});
        }
    }
    EXPECT_TRUE(imageBytes(upload) == expected);
}

// The test names come from format and width, such as PNG1920 and PNG1000. They must be unique and
// made of letters, digits or underscores, so a new case needs a pair of its own.
INSTANTIATE_TEST_SUITE_P(
    Formats, PictureFormatTest,
    testing::Values(PictureCase{"full.png", "PNG", 1920, 1080, true},
                    PictureCase{"wide.png", "PNG", 1000, 500, true},
                    PictureCase{"small.bmp", "BMP", 64, 48, true},
                    PictureCase{"photo.jpg", "JPG", 640, 480, false}),
    [](const testing::TestParamInfo<PictureCase> &info) {
        return std::string(info.param.format) + std::to_string(info.param.width);
    });

// A picture of another size is scaled to fit with its aspect ratio kept
// and centred on black.
TEST_F(PatternImageTest, OtherSizesAreFittedAndCentredOnBlack)
{
    // The smaller of the two scale factors decides. 1000 x 500 grows by 1.92 to 1920 x 960,
    // leaving (1080 - 960) / 2 = 60 rows above. For 1921 x 5 the height 5 * 1920 / 1921 = 4.997 is
    // cut to 4, and (1080 - 4) / 2 = 538.
    const struct {
        QSize picture;
        QRect placed; // where the picture lands in the 1920 x 1080 frame
    } cases[] = {
        {QSize(1000, 500), QRect(0, 60, 1920, 960)},  // wider: bars above and below
        {QSize(500, 1000), QRect(690, 0, 540, 1080)}, // taller: bars left and right
        {QSize(640, 360), QRect(0, 0, 1920, 1080)},   // same shape, smaller: fills it
        {QSize(3840, 2160), QRect(0, 0, 1920, 1080)}, // same shape, larger
        {QSize(1921, 5), QRect(0, 538, 1920, 4)},     // a strip
    };
    for (const auto &c : cases) {
        QImage source(c.picture, QImage::Format_RGB32);
        source.fill(qRgb(200, 100, 50));
        EXPECT_EQ(fittedPatternSize(c.picture), c.placed.size()) << c.picture.width();
        const QImage upload = toPatternImage(QPixmap::fromImage(source));
        ASSERT_EQ(upload.size(), QSize(1920, 1080));
        ASSERT_EQ(upload.sizeInBytes(), 6220800);
        ASSERT_EQ(upload.bytesPerLine(), 5760);
        // The outermost ring of the placed picture is in neither branch below, because smoothing
        // may mix it with the black around it.
        const QRect inner = c.placed.adjusted(1, 1, -1, -1);
        int wrong = 0;
        // A step of 7 checks about one pixel in 49 and still meets the thin strip: it covers rows
        // 538 to 541, its inner part rows 539 and 540, and 539 = 77 * 7. Another step or strip
        // position could miss it.
        for (int y = 0; y < 1080; y += 7) {
            for (int x = 0; x < 1920; x += 7) {
                const uchar *p = upload.constScanLine(y) + 3 * x;
                const QRgb got = qRgb(p[0], p[1], p[2]);
                if (inner.contains(x, y))
                    wrong += got != qRgb(200, 100, 50);
                else if (!c.placed.contains(x, y))
                    wrong += got != qRgb(0, 0, 0);
            }
        }
        EXPECT_EQ(wrong, 0) << c.picture.width() << "x" << c.picture.height();
    }
}

// Scaling is smooth: a one-pixel line between two colours leaves a blend.
TEST_F(PatternImageTest, ScalingIsSmooth)
{
    QImage source(2, 1, QImage::Format_RGB32);
    source.setPixel(0, 0, qRgb(255, 255, 255));
    source.setPixel(1, 0, qRgb(0, 0, 0));
    // QImage::scaled without a mode does not smooth, so the 4 x 2 picture still has a hard edge:
    // two white columns, then two black ones. A blend in the upload can therefore only come from
    // toPatternImage.
    const QImage upload = toPatternImage(QPixmap::fromImage(QImage(source.scaled(4, 2))));
    // 4 x 2 becomes 1920 x 960; the middle column lies between the two halves.
    const uchar *p = upload.constScanLine(540) + 3 * 960;
    // Without smoothing, this byte would be exactly 0 or 255. Row 540 is well inside the picture,
    // which covers rows 60 to 1019.
    EXPECT_GT(p[0], 0);
    EXPECT_LT(p[0], 255);
}

TEST_F(PatternImageTest, TransparencyIsComposedOverBlack)
{
    // The first size already fits the frame; the second has to be doubled, so composing is checked
    // with and without scaling.
    for (const QSize &size : {QSize(1920, 1080), QSize(960, 540)}) {
        QImage source(size, QImage::Format_ARGB32);
        source.fill(qRgba(255, 255, 255, 0));
        // Only the upper half becomes half-transparent red; the lower half keeps the fully
        // transparent white from the fill. In the upload these halves are rows 0 to 539 and 540 to
        // 1079, sampled at rows 100 and 1000.
        for (int x = 0; x < size.width(); ++x)
            for (int y = 0; y < size.height() / 2; ++y)
                source.setPixel(x, y, qRgba(255, 0, 0, 128));
        const QImage upload = toPatternImage(QPixmap::fromImage(source));
        ASSERT_EQ(upload.sizeInBytes(), 6220800);
        const uchar *top = upload.constScanLine(100) + 3 * 100;
        const uchar *bottom = upload.constScanLine(1000) + 3 * 100;
        // Alpha 128 of 255 over black leaves 255 * 128 / 255 = 128; the tolerance covers rounding
        // in blending and scaling.
        EXPECT_NEAR(top[0], 128, 2) << size.width();
        EXPECT_EQ(top[1], 0);
        EXPECT_EQ(top[2], 0);
        EXPECT_EQ(bottom[0], 0) << "a transparent white pixel is black";
        EXPECT_EQ(bottom[1], 0);
        EXPECT_EQ(bottom[2], 0);
    }
}

// Every preview is 192 x 128 pixels of two bytes, whatever the picture.
TEST_F(PatternImageTest, PreviewIsAlways49152Bytes)
{
    for (const QSize &size : {QSize(1, 1), QSize(1920, 1080), QSize(1000, 500), QSize(1921, 3), QSize(100, 900)}) {
        const QImage preview =
            toLcdPreview(toPatternImage(QPixmap::fromImage(patternedImage(size.width(), size.height()))));
        EXPECT_EQ(preview.size(), QSize(192, 128));
        // 192 pixels of 2 bytes make 384 bytes a line with no padding, and 128 lines make 49152
        // bytes.
        EXPECT_EQ(preview.bytesPerLine(), 384);
        EXPECT_EQ(preview.sizeInBytes(), 49152) << size.width() << "x" << size.height();
    }
}

struct ColourCase {
    const char *name;
    QRgb colour;
    // The two bytes expected for each pixel: 5 bits of red, 6 of green and 5 of blue, red at the
    // top. For 0x12, 0x34, 0x56 these are 2, 13 and 10, so (2 << 11) | (13 << 5) | 10 = 0x11AA,
    // sent as 0x11, then 0xAA.
    uint8_t high;
    uint8_t low;
};

void PrintTo(const ColourCase &c, std::ostream *os) { *os << c.name; }

class PreviewColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(PreviewColourTest, EveryPixelIsHighByteFirstRgb565)
{
    const ColourCase &c = GetParam();
    QImage source(640, 360, QImage::Format_RGB32); // the pattern's shape: no black bars
    source.fill(c.colour);
    const QImage preview = toLcdPreview(toPatternImage(QPixmap::fromImage(source)));
    const std::vector<uint8_t> bytes = imageBytes(preview);
    ASSERT_EQ(bytes.size(), 49152u);
    size_t wrong = 0;
    // Goes through all 24576 pixels, two bytes at a time; a pixel with one or both bytes wrong
    // counts once. The size asserted above keeps i + 1 inside the vector.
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

// The pattern is stretched to the preview's shape with nearest-neighbour
// sampling: four solid quarters stay four solid quarters, without blending.
TEST(PreviewScaling, StretchesWithoutBlending)
{
    // The quarters meet where preview pixels meet: 1920 / 192 = 10 puts column 960 at 96, and 1080
    // / 128 = 8.4375 puts row 540 at 64. So no preview pixel straddles two colours, and any mixed
    // value must come from blending.
    QImage source(1920, 1080, QImage::Format_RGB32);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x)
            source.setPixel(x, y, y < 540 ? (x < 960 ? qRgb(255, 0, 0) : qRgb(0, 0, 255))
                                          : (x < 960 ? qRgb(0, 255, 0) : qRgb(255, 255, 255)));
    const QImage preview = toLcdPreview(toPatternImage(QPixmap::fromImage(source)));
    ASSERT_EQ(preview.sizeInBytes(), 49152);
    const uchar *bits = preview.constBits();
    // Joins the bytes by hand, high byte first, so the result does not depend on the byte order of
    // the machine running the test.
    auto pair = [&](int x, int y) { return (bits[y * 384 + 2 * x] << 8) | bits[y * 384 + 2 * x + 1]; };
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 192; ++x) {
            const int expected = y < 64 ? (x < 96 ? 0xF800 : 0x001F) : (x < 96 ? 0x07E0 : 0xFFFF);
            // ASSERT stops at the first wrong pixel; EXPECT could print thousands of failures.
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
    // Two opposite corners and the centre are enough to catch a wrong offset or size. For 1000 x
    // 500 the corners are (1, 61) and (1918, 1018).
    for (const QPoint &p : {inner.topLeft(), inner.bottomRight(), inner.center()})
        EXPECT_EQ(fitted.pixel(p), qRgb(200, 100, 50)) << p.x() << "," << p.y();
    // One point just outside the middle of each side. QRect::right() and bottom() are the last
    // column and row inside, so for 1000 x 500 the point below is at 60 + 960 - 1 + 1 = 1020.
    for (const QPoint &p : {QPoint(c.content.left() - 1, c.content.center().y()),
                            QPoint(c.content.right() + 1, c.content.center().y()),
                            QPoint(c.content.center().x(), c.content.top() - 1),
                            QPoint(c.content.center().x(), c.content.bottom() + 1)}) {
        // Where the picture touches the frame, the neighbouring point is outside the image, and
        // QImage::pixel must not be asked for it. For 1000 x 500 that drops the left and right
        // points.
        if (fitted.rect().contains(p)) {
            EXPECT_EQ(fitted.pixel(p), qRgb(0, 0, 0)) << p.x() << "," << p.y();
        }
    }
    // A fitted picture already has the frame's size and must still give one whole upload.
    EXPECT_EQ(toPatternImage(fitted).sizeInBytes(), 6220800);
}

// The strip shows the rounding: 30 * 1920 / 4000 = 14.4 is cut to 14 rows, starting at (1080 - 14)
// / 2 = 533.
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
    // QImage compares by content, so this checks each pixel. A null image must come back null and
    // not as a black frame.
    EXPECT_EQ(fitPatternImage(picture), picture);
    EXPECT_TRUE(fitPatternImage(QImage()).isNull());
}

TEST(Fit, TransparencyIsComposedOverBlack)
{
    // At 1920 x 1080 nothing is scaled, so single pixels keep their place and can be checked next
    // to each other: transparent, opaque and half transparent.
    QImage picture(1920, 1080, QImage::Format_ARGB32);
    picture.fill(qRgba(255, 255, 255, 0));
    picture.setPixel(10, 10, qRgba(255, 0, 0, 255));
    picture.setPixel(11, 10, qRgba(0, 255, 0, 128));
    const QImage fitted = fitPatternImage(picture);
    EXPECT_FALSE(fitted.hasAlphaChannel());
    EXPECT_EQ(fitted.pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_EQ(fitted.pixel(10, 10), qRgb(255, 0, 0));
    EXPECT_EQ(qRed(fitted.pixel(11, 10)), 0);
    // Only the rounding of the blend is left here, hence a tolerance of 1, where the test that
    // also scales allows 2.
    EXPECT_NEAR(qGreen(fitted.pixel(11, 10)), 128, 1);
}

TEST_F(PatternImageTest, ReadingAsAnImageSaysWhyItFailed)
{
    writeFile("broken.png", randomBytes(1000, 4));
    writeFile("short.bin", randomBytes(1000, 5));
    QDir(dir.path()).mkdir("folder.bin");
    // The caller says through the raw flag whether the file is a raw pattern. The expected text
    // starts with ": " because the path is put in front of it below.
    struct {
        QString name;
        bool raw;
        QString why;
    } cases[] = {
        {"broken.png", false, ": it is not a picture the wizard can decode (PNG, JPEG or BMP)"},
        {"absent.png", false, ": the file does not exist"},
        {"short.bin", true, ": the file holds 1000 bytes, a raw pattern needs 6220800 (1920 x 1080 pixels of 3 bytes)"},
        {"absent.bin", true, ": the file does not exist"},
        {"folder.bin", true, ": it is a folder, not a file"},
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
    // The PNG decoder may choose another pixel format than the one saved, so both sides are
    // brought to RGB32 before comparing. At 30 x 20 the picture is smaller than the pattern and
    // comes back at its own size.
    EXPECT_EQ(readPatternImage(path("small.png"), false, &why).convertToFormat(QImage::Format_RGB32),
              patternedImage(30, 20));
    EXPECT_TRUE(why.isEmpty());
}

// A picture's size from its header decides, before anything is decoded,
// whether it is decoded at all: at most 16384 pixels a side and 256 MiB
// decoded, any format counted at 4 bytes a pixel or more.
TEST(PictureLimits, SizeAndDecodedBytes)
{
    // An empty text means accepted. The MiB figure is rounded up: 8192 * 8193 * 4 bytes is 32 KiB
    // over 256 MiB and reads as 257. For the largest size, width * height * 4 = 1.6e19 no longer
    // fits a signed 64-bit number, and the side limit is what must be reported.
    const struct {
        QSize size;
        QImage::Format format;
        const char *why;
    } cases[] = {
        {QSize(6000, 4000), QImage::Format_RGB32, ""}, // a 24-megapixel photo
        {QSize(8192, 8192), QImage::Format_ARGB32, ""}, // 256 MiB exactly
        {QSize(16384, 4096), QImage::Format_RGB32, ""},
        {QSize(8192, 8193), QImage::Format_RGB32,
         "the picture is 8192 x 8193 pixels, 257 MiB decoded, more than the limit of 256 MiB"},
        {QSize(16000, 16000), QImage::Format_RGB32,
         "the picture is 16000 x 16000 pixels, 977 MiB decoded, more than the limit of 256 MiB"},
        // Scaling works on 32-bit pixels whatever the file decodes to.
        {QSize(16000, 16000), QImage::Format_Mono,
         "the picture is 16000 x 16000 pixels, 977 MiB decoded, more than the limit of 256 MiB"},
        {QSize(8192, 8193), QImage::Format_Invalid,
         "the picture is 8192 x 8193 pixels, 257 MiB decoded, more than the limit of 256 MiB"},
        // A 16-bit PNG decodes to 8 bytes a pixel.
        {QSize(8000, 6000), QImage::Format_RGB32, ""},
        {QSize(8000, 6000), QImage::Format_RGBA64,
         "the picture is 8000 x 6000 pixels, 367 MiB decoded, more than the limit of 256 MiB"},
        {QSize(16385, 1), QImage::Format_Mono,
         "the picture is 16385 x 1 pixels, more than the limit of 16384 pixels a side"},
        {QSize(1, 16385), QImage::Format_RGB32,
         "the picture is 1 x 16385 pixels, more than the limit of 16384 pixels a side"},
        {QSize(2000000000, 2000000000), QImage::Format_RGB32,
         "the picture is 2000000000 x 2000000000 pixels, more than the limit of 16384 pixels a side"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pictureSizeProblem(c.size, c.format).toStdString(), c.why)
            << c.size.width() << "x" << c.size.height() << " format " << c.format;
}

TEST(PictureNames, SuffixesInAnyLetterCase)
{
    // Raw names count as picture names too. Only the last suffix matters, so "p.jpeg.txt" is
    // refused, as are a bare "jpeg" without a dot and a suffix that belongs to the directory in
    // "dir.png/x".
    const struct {
        const char *name;
        bool picture;
        bool raw;
    } cases[] = {
        {"p.png", true, false},  {"P.PNG", true, false},  {"p.jpg", true, false},     {"IMG_1.JPG", true, false},
        {"p.jpeg", true, false}, {"P.JPEG", true, false}, {"p.JpEg", true, false},    {"p.bmp", true, false},
        {"p.bin", true, true},   {"P.Bin", true, true},   {"p.gif", false, false},    {"p.jpeg.txt", false, false},
        {"jpeg", false, false},  {"", false, false},      {"dir.png/x", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isPictureFileName(c.name), c.picture) << c.name;
        EXPECT_EQ(isRawPatternName(c.name), c.raw) << c.name;
    }
}

// A picture over the limits is refused from its header, whatever its file's
// size (these are a few kilobytes); one larger than the pattern comes scaled
// down to the size it takes in it, with its size in the file beside it.
TEST_F(PatternImageTest, PicturesAreReadWithinTheLimits)
{
    // The one-bit image of 8193 x 8193 would take only about 8 MiB, yet it is refused because it
    // is counted at 4 bytes a pixel. For photo.JPEG the height decides: 4000 * 1080 / 3000 = 1440.
    // small.jpeg shows that reading does not enlarge.
    const struct {
        const char *file;
        const char *format;
        QSize size;
        QImage::Format imageFormat;
        QSize read; // 0 x 0: refused, a null image
        const char *why;
    } cases[] = {
        {"long.png", "PNG", QSize(16385, 2), QImage::Format_Mono, QSize(0, 0),
         "the picture is 16385 x 2 pixels, more than the limit of 16384 pixels a side"},
        {"bomb.png", "PNG", QSize(8193, 8193), QImage::Format_Mono, QSize(0, 0),
         "the picture is 8193 x 8193 pixels, 257 MiB decoded, more than the limit of 256 MiB"},
        {"uhd.png", "PNG", QSize(3840, 2160), QImage::Format_RGB32, QSize(1920, 1080), ""},
        {"strip.png", "PNG", QSize(4000, 30), QImage::Format_RGB32, QSize(1920, 14), ""},
        {"photo.JPEG", "JPEG", QSize(4000, 3000), QImage::Format_RGB32, QSize(1440, 1080), ""},
        {"small.jpeg", "JPEG", QSize(640, 480), QImage::Format_RGB32, QSize(640, 480), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        QImage source(c.size, c.imageFormat);
        // A new QImage has undefined contents; one value throughout also lets the huge pictures
        // compress to small files.
        source.fill(0);
        ASSERT_TRUE(source.save(path(c.file), c.format));

        const PatternPicture picture = readPatternPicture(path(c.file));
        // The size in the file is reported for refused pictures as well, since the message and the
        // caller need it.
        EXPECT_EQ(picture.fileSize, c.size);
        EXPECT_EQ(picture.image.size(), c.read);
        EXPECT_EQ(picture.why.toStdString(), c.why);

        QString why;
        QSize fileSize;
        const QImage image = readPatternImage(path(c.file), false, &why, &fileSize);
        EXPECT_EQ(image.size(), c.read);
        EXPECT_EQ(fileSize, c.size);
        // The same reason as above, now with the path in front; for an accepted picture the string
        // stays empty, without even the path.
        EXPECT_EQ(why, *c.why ? path(c.file) + ": " + c.why : QString());
    }
}

// Read scaled down, a large picture gives the upload that fitting the whole
// picture gives, up to the rounding of another scaling path.
TEST_F(PatternImageTest, LargePictureReadScaledGivesTheSameUpload)
{
    // The height decides: 1080 / 1500 = 0.72, and 2400 * 0.72 = 1728, so reading already gives the
    // final size, and toPatternImage only has to centre it with (1920 - 1728) / 2 = 96 black
    // columns on each side.
    const QImage source = patternedImage(2400, 1500);
    ASSERT_TRUE(source.save(path("large.png"), "PNG"));
    const PatternPicture picture = readPatternPicture(path("large.png"));
    ASSERT_EQ(picture.image.size(), QSize(1728, 1080));
    const std::vector<uint8_t> got = imageBytes(toPatternImage(picture.image));
    const std::vector<uint8_t> fitted = imageBytes(toPatternImage(source));
    ASSERT_EQ(got.size(), fitted.size());
    // The largest difference found in any single colour byte; up to 3 steps of 255 are accepted.
    int most = 0;
    for (size_t i = 0; i < got.size(); ++i)
        most = std::max(most, std::abs(int(got[i]) - int(fitted[i])));
    EXPECT_LE(most, 3);
}

} // namespace

int main(int argc, char **argv)
{
    // The platform plugin is chosen when QGuiApplication is constructed, so the variable has to be
    // set before that. "offscreen" lets the tests run without a display; a value set by the user
    // is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt removes the arguments it knows from argc and argv, and GoogleTest then reads its own from
    // the rest. The object lives until RUN_ALL_TESTS has returned.
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
