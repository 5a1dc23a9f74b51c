// What the libraries print: caught from standard output and standard error,
// kept in the log file with times, shown in a page's Details area, and read
// for the causes that failure messages name.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QToolButton>

#include <gtest/gtest.h>

#include "DetailsPane.h"
#include "DiagnosticLog.h"
#include "FailureCause.h"
#include "FileProblem.h"
#include "QtPrinters.h"
#include "TempDir.h"

namespace {

// Reads the whole file in one go. A file that cannot be opened gives an empty string, so a log
// that was never written shows up as a failed comparison in the caller.
std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(DiagnosticLog, LinesGoToTheFileWithTimesAndToTheWindow)
{
    TempDir dir;
    const std::string path = dir.file("logs/korvo-setup.log"); // the folder is made
    QStringList shown;
    {
        // The inner block ends this log before the file is read below and before a second log
        // opens the same path.
        DiagnosticLog log(QString::fromStdString(path));
        EXPECT_TRUE(log.fileProblem().isEmpty()) << log.fileProblem().toStdString();
        // The lambda holds shown by reference, so shown is declared outside the block and outlives
        // the log that emits into it.
        QObject::connect(&log, &DiagnosticLog::lineAdded, [&](const QString &line) { shown << line; });
        // Taken before anything is printed, so linesSince(mark) covers just the two lines that
        // follow.
        const int mark = log.mark();
        std::printf("readHexFile: 3000 bytes, [0x00000000 - 0x00000bb8]\n");
        std::fprintf(stderr, "couldn't open ttyUSB0\n");
        // stdout may still hold printed text in its buffer, so the checks come only after flush().
        log.flush();
        // One line went to stdout and the other to stderr, yet they must arrive in the order they
        // were printed, without their newlines.
        EXPECT_EQ(shown, QStringList({"readHexFile: 3000 bytes, [0x00000000 - 0x00000bb8]", "couldn't open ttyUSB0"}));
        EXPECT_EQ(log.linesSince(mark), shown);
        // A mark advances by one for each line, so mark + 1 skips the readHexFile line and leaves
        // only the second.
        EXPECT_EQ(log.linesSince(mark + 1), QStringList{"couldn't open ttyUSB0"});
        EXPECT_EQ(log.mark(), mark + 2);
    }
    const QString text = QString::fromStdString(readText(path));
    // Without the multiline option, ^ and $ bind to the ends of the whole text, so a missing stamp
    // or a third stamped line fails the match.
    const QRegularExpression stamped(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} korvo-setup: readHexFile: 3000 bytes, "
        "\\[0x00000000 - 0x00000bb8\\]\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} korvo-setup: couldn't open ttyUSB0\n$");
    EXPECT_TRUE(stamped.match(text).hasMatch()) << text.toStdString();

    // A later run appends.
    {
        DiagnosticLog log(QString::fromStdString(path));
        std::printf("second run\n");
        log.flush();
    }
    // The first run's line must survive the second log's opening of the file, which a truncating
    // open would break.
    EXPECT_NE(readText(path).find("couldn't open ttyUSB0\n"), std::string::npos);
    EXPECT_NE(readText(path).find(" korvo-setup: second run\n"), std::string::npos);
}

TEST(DiagnosticLog, SaysWhyThereIsNoFile)
{
    TempDir dir;
    const std::string blocker = dir.file("not-a-folder");
    // The temporary stream closes at the end of this statement. A plain file where the log's
    // folder should be stops the folder from being made whatever rights the user has, which a
    // permission change would not do for root.
    std::ofstream(blocker) << "x";
    DiagnosticLog log(QString::fromStdString(blocker + "/korvo-setup.log"));
    EXPECT_FALSE(log.fileProblem().isEmpty());
    // Lines still reach the window.
    QStringList shown;
    QObject::connect(&log, &DiagnosticLog::lineAdded, [&](const QString &line) { shown << line; });
    std::printf("still shown\n");
    log.flush();
    EXPECT_EQ(shown, QStringList{"still shown"});
}

TEST(DiagnosticLog, DefaultPathIsInTheApplicationDataFolder)
{
    const QString path = DiagnosticLog::defaultPath();
    // The folder depends on the platform and the user, so only the file name and an absolute path
    // are checked.
    EXPECT_TRUE(path.endsWith("/korvo-setup.log")) << path.toStdString();
    EXPECT_TRUE(QFileInfo(path).isAbsolute()) << path.toStdString();
}

TEST(DetailsPane, CollapsedUntilOpened)
{
    DetailsPane pane;
    pane.setLogFile("/home/tech/.local/share/Korvo Setup/korvo-setup.log");
    // isVisible() is false for any child of a window that is not shown, so without this call the
    // collapsed checks would prove nothing.
    pane.show();
    EXPECT_FALSE(pane.isExpanded());
    EXPECT_EQ(pane.toggle->text(), QString("Details"));
    EXPECT_FALSE(pane.lines->isVisible());
    EXPECT_FALSE(pane.logFile->isVisible());

    // Lines added while the pane is collapsed must be kept and be there once it opens.
    pane.appendLine("res: 0x79");
    pane.appendLine("expected 0x79, received 0x1f");
    pane.toggle->click();
    EXPECT_TRUE(pane.isExpanded());
    EXPECT_TRUE(pane.lines->isVisible());
    EXPECT_TRUE(pane.lines->isReadOnly());
    EXPECT_EQ(pane.lines->toPlainText(), QString("res: 0x79\nexpected 0x79, received 0x1f"));
    EXPECT_EQ(pane.logFile->text(), QString("Log file: /home/tech/.local/share/Korvo Setup/korvo-setup.log"));

    pane.clear();
    EXPECT_TRUE(pane.lines->toPlainText().isEmpty());
    // clear() empties the text but leaves the pane open, so this click collapses it.
    pane.toggle->click();
    EXPECT_FALSE(pane.lines->isVisible());

    // A reason as second argument replaces the "Log file:" text with the explanation.
    pane.setLogFile("/x/korvo-setup.log", "Permission denied");
    EXPECT_EQ(pane.logFile->text(), QString("No log file is kept: /x/korvo-setup.log cannot be written (Permission denied)."));
}

// The bootloader client's lines, turned into the cause a message names.
TEST(FailureCause, BootloaderSteps)
{
    // For BootProtocolError the received byte picks the cause: 0x1f is a refusal, while 0xff
    // depends on the readyForRead line, 0 meaning too late and -1 a failed port. Another byte,
    // such as 0x42, is quoted. Lines beginning "Korvo Setup:" must not hide the client's line
    // before them.
    const struct {
        BootResult result;
        QStringList lines;
        const char *cause;
    } cases[] = {
        {BootProtocolError, {"expected 0x79, received 0x1f"}, "the bootloader refused the erase"},
        {BootProtocolError, {"readyForRead: 0", "expected 0x79, received 0xff"},
         "the bootloader did not answer the erase in time"},
        {BootProtocolError, {"readyForRead: -1", "expected 0x79, received 0xff"},
         "the port failed during the erase (was the cable pulled?)"},
        {BootProtocolError, {"expected 0x79, received 0x42", "Korvo Setup: something of ours"},
         "the bootloader answered 0x42 to the erase instead of acknowledging it"},
        {BootProtocolError, {}, "the bootloader did not acknowledge the erase"},
        {BootNoSync, {"res: 0xff"}, "the bootloader did not answer the synchronisation byte"},
        {BootOpenFailed, {"couldn't open ttyUSB0: permission denied"},
         "the port did not open: couldn't open ttyUSB0: permission denied"},
        {BootStopped, {}, "stopped by the user"},
        {BootNoQuiet,
         {"flushInput: the line never went quiet: /dev/ttyUSB0 sent 4097 bytes in 0.4 s without a pause of 2.0 s",
          "Korvo Setup: something of ours"},
         "the line never went quiet: /dev/ttyUSB0 sent 4097 bytes in 0.4 s without a pause of 2.0 s"},
        {BootNoQuiet, {}, "the line never went quiet"},
        {BootOk, {"anything"}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bootCause(c.result, "the erase", c.lines), QString(c.cause)) << c.cause;
}

TEST(FailureCause, UploadsFilesAndPorts)
{
    EXPECT_EQ(uploadCause({"writing image data (6220800 bytes)", "Error loading image at byte 1024 (0x00000400)"},
                          6220800),
              QString("the generator stopped answering at byte 1024 of 6220800"));
    // The "received 3 bytes" line is what turns "stopped answering" into "gave a wrong answer";
    // the total comes from the second argument.
    EXPECT_EQ(uploadCause({"received 3 bytes (0xab 0x01 0x00 0x00 0x00)", "Error loading image at byte 512 (0x00000200)"},
                          6220800),
              QString("the generator gave a wrong answer at byte 512 of 6220800"));
    // A failure in the lcd image is reported as the preview, without its index 6913.
    EXPECT_EQ(uploadCause({"Error loading lcd image at index 6913 (0x00001b01)"}, 49152),
              QString("the generator stopped answering at the preview"));
    EXPECT_EQ(uploadCause({}, 100), QString("the generator did not answer"));

    EXPECT_EQ(portOpenCause({"Korvo Setup: verifying COM3", "couldn't open COM3"}), QString("couldn't open COM3"));
    EXPECT_EQ(portOpenCause({}), QString("the port did not open"));

    TempDir dir;
    const std::string hex = dir.file("bad.hex");
    // The file exists, so the calls on it below differ only in the lines passed, and those decide
    // the cause.
    std::ofstream(hex) << ":0400000A\n";
    EXPECT_EQ(hexFileCause(QString::fromStdString(dir.file("none.hex")), {}), QString("the file does not exist"));
    EXPECT_EQ(hexFileCause(QString::fromStdString(hex),
                           {"readHexFile: data at 0x00000000 lies below the image start 0x08000000"}),
              QString("data at 0x00000000 lies below the image start 0x08000000"));
    // The function name in front is dropped, but the file name after it stays.
    EXPECT_EQ(hexFileCause(QString::fromStdString(hex), {"readFirmwareImage: fw.hex: no data"}),
              QString("fw.hex: no data"));
    EXPECT_EQ(hexFileCause(QString::fromStdString(hex), {}), QString("it is not a firmware file the wizard can read"));
    EXPECT_EQ(fileProblem(QString::fromStdString(dir.path())), QString("it is a folder, not a file"));
    // An empty string means that no problem was found.
    EXPECT_EQ(fileProblem(QString::fromStdString(hex)), QString());
}
