// The log file and the catching of what the libraries print.
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <unistd.h>

#include <gtest/gtest.h>

#include "RunLog.h"
#include "StdioCapture.h"
#include "TempDir.h"

TEST(RunLog, AppendsTimedLinesAndMakesItsFolder)
{
    TempDir dir;
    const QString path = QString::fromStdString(dir.file("a/b/korvo-setup.log"));
    {
        RunLog log("korvo-cli");
        ASSERT_TRUE(log.open(path));
        log.line("readHexFile: 3000 bytes, [0x00000000 - 0x00000bb8]");
    }
    {
        RunLog log("korvo-setup");
        ASSERT_TRUE(log.open(path));
        log.line("res: 0x79");
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" korvo-cli: readHexFile: 3000 bytes, [0x00000000 - 0x00000bb8]")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" korvo-setup: res: 0x79")));
}

TEST(RunLog, DefaultPathIsInTheUsersDataFolder)
{
    TempDir home;
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.path()));
    EXPECT_EQ(RunLog::defaultPath(), QString::fromStdString(home.file("korvo-setup/korvo-setup.log")));
    qunsetenv("XDG_DATA_HOME");
}

TEST(RunLog, UnwritablePathDropsLines)
{
    TempDir dir;
    RunLog log("korvo-cli");
    EXPECT_FALSE(log.open(QString::fromStdString(dir.path())));
    EXPECT_FALSE(log.isOpen());
    EXPECT_FALSE(log.problem().isEmpty());
    log.line("nowhere to go");
}

namespace {

// Collects the lines a capture hands on (from its reader thread).
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string &line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

} // namespace

// printf and fprintf(stderr) lines arrive whole, in the order written, also
// a line written in pieces; sync() waits until all have arrived.
TEST(StdioCapture, CatchesStandardOutputAndErrorLineByLine)
{
    Lines got;
    {
        StdioCapture capture([&](const std::string &line) { got.add(line); });
        ASSERT_TRUE(capture.active());
        std::printf("res: 0x%02x\n", 0x79);
        std::fprintf(stderr, "couldn't open %s\n", "COM3");
        std::printf("expected 0x79, ");
        std::printf("received 0x1f\r\n");
        std::fputs("no line end yet", stdout);
        ASSERT_TRUE(capture.sync());
        EXPECT_EQ(got.take(), (std::vector<std::string>{"res: 0x79", "couldn't open COM3",
                                                         "expected 0x79, received 0x1f", "no line end yet"}));
    }
    // Afterwards standard output is the test's own again.
    testing::internal::CaptureStdout();
    std::printf("after\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after\n");
    EXPECT_EQ(got.take().size(), 4u);
}

// A library thread printing while the window's thread syncs: nothing lost.
TEST(StdioCapture, ManyLinesFromAnotherThread)
{
    Lines got;
    StdioCapture capture([&](const std::string &line) { got.add(line); });
    std::thread writer([] {
        for (int i = 0; i < 5000; ++i)
            std::printf("line %d of a long hex dump that fills the pipe several times over\n", i);
    });
    writer.join();
    ASSERT_TRUE(capture.sync());
    const auto lines = got.take();
    ASSERT_EQ(lines.size(), 5000u);
    EXPECT_EQ(lines.front(), "line 0 of a long hex dump that fills the pipe several times over");
    EXPECT_EQ(lines.back(), "line 4999 of a long hex dump that fills the pipe several times over");
}

// The wizard has the lines copied to the standard error it started with (a
// terminal it was started from still shows them); korvo-cli does not (its
// --quiet and --verbose decide what the terminal sees).
TEST(StdioCapture, CopiesLinesToTheOriginalStandardErrorUnlessToldNot)
{
    for (const auto echo : {StdioCapture::Echo::ToStandardError, StdioCapture::Echo::None}) {
        TempDir dir;
        const std::string original = dir.file("stderr.txt");
        const int saved = dup(2);
        std::FILE *file = std::fopen(original.c_str(), "w");
        ASSERT_NE(file, nullptr);
        dup2(fileno(file), 2);
        Lines got;
        {
            StdioCapture capture([&](const std::string &line) { got.add(line); }, echo);
            ASSERT_TRUE(capture.active());
            std::fprintf(stderr, "res: 0x79\n");
            ASSERT_TRUE(capture.sync());
        }
        dup2(saved, 2);
        close(saved);
        std::fclose(file);

        EXPECT_EQ(got.take(), std::vector<std::string>{"res: 0x79"});
        QFile copy(QString::fromStdString(original));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), echo == StdioCapture::Echo::None ? QByteArray() : QByteArray("res: 0x79\n"));
    }
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
