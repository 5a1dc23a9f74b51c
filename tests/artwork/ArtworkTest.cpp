// The compiled-in artwork: every picture loads from ":/Artwork/" with its
// size and kind, the pattern pictures are told apart, and the committed files
// are what scripts/make-artwork.py draws.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

// One expected picture, used both as a test parameter and as a row for the redraw test. alpha is
// compared with hasAlphaChannel(), so it is about the pixel format: an opaque picture stored with
// an alpha channel does not count as false.
struct Picture {
    const char *name;   // below the Artwork folder
    int width;
    int height;
    bool alpha;
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const Picture &p)
{
    return os << p.name;
}

// Feeds both the resource test and the redraw test, so a row added here is checked in both.
// GoogleTest expands the parameters during InitGoogleTest(), before main() registers the
// resources, so this may only list names and not open pictures.
std::vector<Picture> allPictures()
{
    std::vector<Picture> list = {
        {"watermark.png", 168, 475, true},
        {"banner.png", 600, 100, true},
        {"Korvo-Updater-logo.png", 256, 100, true},
    };
    static const char *const patterns[10] = {
        "preview/pattern-0.png", "preview/pattern-1.png", "preview/pattern-2.png",
        "preview/pattern-3.png", "preview/pattern-4.png", "preview/pattern-5.png",
        "preview/pattern-6.png", "preview/pattern-7.png", "preview/pattern-8.png",
        "preview/pattern-9.png",
    };
    for (const char *p : patterns)
        list.push_back({p, 192, 128, false});
    return list;
}

QString resourcePath(const char *name)
{
    return QStringLiteral(":/Artwork/") + QLatin1String(name);
}

QString sourcePath(const QString &relative)
{
    // KORVO_SOURCE_DIR has to be a string literal, since it is joined with the slash at compile
    // time.
    return QStringLiteral(KORVO_SOURCE_DIR "/") + relative;
}

class ArtworkResource : public ::testing::TestWithParam<Picture> {};

TEST_P(ArtworkResource, LoadsWithItsSizeAndKind)
{
    const Picture &p = GetParam();
    const QString path = resourcePath(p.name);
    ASSERT_TRUE(QFile::exists(path)) << path.toStdString();

    QImageReader reader(path);
    EXPECT_EQ(reader.format(), QByteArray("png"));
    QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image.width(), p.width);
    EXPECT_EQ(image.height(), p.height);
    EXPECT_EQ(image.hasAlphaChannel(), p.alpha);
}

// Without a name generator the cases are numbered in list order: 0 to 2 are the single pictures, 3
// to 12 the patterns, so case 5 is pattern-2.png.
INSTANTIATE_TEST_SUITE_P(All, ArtworkResource, ::testing::ValuesIn(allPictures()));

TEST(Artwork, LogoBackgroundIsTransparent)
{
    QImage logo(resourcePath("Korvo-Updater-logo.png"));
    ASSERT_FALSE(logo.isNull());
    const QPoint corners[] = {{0, 0}, {logo.width() - 1, 0}, {0, logo.height() - 1},
                              {logo.width() - 1, logo.height() - 1}};
    for (const QPoint &c : corners)
        EXPECT_EQ(qAlpha(logo.pixel(c)), 0) << c.x() << "," << c.y();
    // ... and it has something drawn on it.
    int opaque = 0;
    // Each comparison adds 0 or 1, and half-transparent edge pixels are not counted. At 256 x 100
    // more than 2560 fully opaque pixels are needed.
    for (int y = 0; y < logo.height(); ++y)
        for (int x = 0; x < logo.width(); ++x)
            opaque += qAlpha(logo.pixel(x, y)) == 255;
    EXPECT_GT(opaque, logo.width() * logo.height() / 10);
}

TEST(Artwork, PatternPicturesDifferFromEachOther)
{
    std::vector<QImage> images;
    for (int i = 0; i < 10; ++i) {
        images.emplace_back(QStringLiteral(":/Artwork/preview/pattern-%1.png").arg(i));
        // A picture that failed to load would differ from the nine others and pass the comparison
        // below, so it has to stop the test here.
        ASSERT_FALSE(images.back().isNull()) << i;
    }
    for (int i = 0; i < 10; ++i)
        for (int j = i + 1; j < 10; ++j)
            EXPECT_NE(images[i], images[j]) << "pattern " << i << " and pattern " << j;
}

// Reads every image of an ICO file.
std::vector<QImage> readIcon(const QString &path)
{
    // A file without readable images gives an empty list, and a failed jump a shorter one. A
    // failed read() still adds a null image, so callers check both the count and the images.
    std::vector<QImage> images;
    QImageReader reader(path, "ico");
    for (int i = 0; i < reader.imageCount(); ++i) {
        if (!reader.jumpToImage(i))
            break;
        images.push_back(reader.read());
    }
    return images;
}

TEST(Artwork, ApplicationIconHoldsFourSizesWithAlpha)
{
    if (!QImageReader::supportedImageFormats().contains("ico"))
        GTEST_SKIP() << "no ICO reader in this Qt installation";
    const std::vector<QImage> images = readIcon(sourcePath("resources/korvo-setup.ico"));
    // Has to stop the test on a mismatch, because the loop indexes sizes with the position in
    // images. The order counts too: the file holds the largest image first.
    ASSERT_EQ(images.size(), 4u);
    const int sizes[] = {256, 48, 32, 16};
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        ASSERT_FALSE(images[i].isNull());
        EXPECT_EQ(images[i].size(), QSize(sizes[i], sizes[i]));
        EXPECT_TRUE(images[i].hasAlphaChannel());
        // Transparent corners around the rounded mark, opaque in the middle.
        EXPECT_EQ(qAlpha(images[i].pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(images[i].pixel(sizes[i] / 2, sizes[i] / 2)), 255);
    }
}

const int desktopIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// arg() replaces both %1 markers, so 48 gives icons/hicolor/48x48/apps/korvo-setup.png. The path
// is relative because the same layout is found below resources/ and below the script's output
// folder.
QString desktopIcon(int size)
{
    return QStringLiteral("icons/hicolor/%1x%1/apps/korvo-setup.png").arg(size);
}

TEST(Artwork, DesktopIconHasEveryHicolorSizeWithAlpha)
{
    for (int size : desktopIconSizes) {
        SCOPED_TRACE(size);
        const QImage icon(sourcePath(QStringLiteral("resources/") + desktopIcon(size)));
        ASSERT_FALSE(icon.isNull());
        EXPECT_EQ(icon.size(), QSize(size, size));
        EXPECT_TRUE(icon.hasAlphaChannel());
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(icon.pixel(size / 2, size / 2)), 255);
    }
}

TEST(Artwork, ScriptRedrawsTheCommittedFiles)
{
    const QString python = QStringLiteral(KORVO_PYTHON3);
    if (python.isEmpty())
        GTEST_SKIP() << "no Python 3 found at configure time";
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());

    QProcess script;
    // Sends the script's own output to the test's, so that a Python error can be read next to the
    // failed assertion.
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.start(python, {sourcePath("scripts/make-artwork.py"), QStringLiteral("--out"), out.path()});
    // Also false when Python could not be started; otherwise the script has two minutes.
    ASSERT_TRUE(script.waitForFinished(120000));
    // Comes before the exit code, which means nothing after a crash.
    ASSERT_EQ(script.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(script.exitCode(), 0);

    // Compared by pixels, not bytes, so that another zlib may compress differently.
    for (const Picture &p : allPictures()) {
        SCOPED_TRACE(p.name);
        const QImage drawn(out.filePath(QStringLiteral("Artwork/") + QLatin1String(p.name)));
        // Taken from the compiled-in resources, while the icons below are read from the source
        // tree.
        const QImage committed(resourcePath(p.name));
        ASSERT_FALSE(drawn.isNull());
        EXPECT_EQ(drawn, committed);
    }

    // A condition instead of GTEST_SKIP(), which would leave the test before the desktop icons are
    // compared.
    if (QImageReader::supportedImageFormats().contains("ico")) {
        const std::vector<QImage> drawn = readIcon(out.filePath(QStringLiteral("korvo-setup.ico")));
        const std::vector<QImage> committed = readIcon(sourcePath("resources/korvo-setup.ico"));
        ASSERT_EQ(drawn.size(), committed.size());
        for (size_t i = 0; i < drawn.size(); ++i)
            EXPECT_EQ(drawn[i], committed[i]) << "icon image " << i;
    }

    for (int size : desktopIconSizes) {
        SCOPED_TRACE(size);
        const QImage drawn(out.filePath(desktopIcon(size)));
        ASSERT_FALSE(drawn.isNull());
        EXPECT_EQ(drawn, QImage(sourcePath(QStringLiteral("resources/") + desktopIcon(size))));
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The artwork is a static library: its resources exist once registered.
    Q_INIT_RESOURCE(artwork);
    // The application object gives the image reader its plugin paths (ICO).
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
