// The log file and the catching of what the libraries print.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <unistd.h>

#include <gtest/gtest.h>

#include "DiagnosticCapture.h"
#include "RunLog.h"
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
    log.line("nowhere to go");
}

// Lines printed on both streams reach the sink whole and in order, a last
// line without its end included; afterwards the streams are the originals.
TEST(DiagnosticCapture, HandsOverEveryLineOfBothStreams)
{
    TempDir dir;
    std::vector<std::string> lines;
    std::mutex mutex;
    const std::string afterwards = dir.file("afterwards.txt");
    const int saved = dup(1);
    std::FILE *file = std::fopen(afterwards.c_str(), "w");
    ASSERT_NE(file, nullptr);
    dup2(fileno(file), 1);
    {
        DiagnosticCapture capture([&](const std::string &line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        });
        ASSERT_TRUE(capture.active());
        std::printf("readHexFile: %d bytes\n", 3000);
        std::fflush(stdout);
        std::fprintf(stderr, "couldn't open %s\r\n", "ttyUSB9");
        std::printf("expected 0x79, ");
        std::fflush(stdout);
        std::printf("received 0x1f\nno end");
    }
    std::printf("after\n");
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(file);

    EXPECT_EQ(lines, (std::vector<std::string>{"readHexFile: 3000 bytes", "couldn't open ttyUSB9",
                                                "expected 0x79, received 0x1f", "no end"}));
    QFile out(QString::fromStdString(afterwards));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), QByteArray("after\n"));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
