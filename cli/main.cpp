// korvo-cli: the firmware and pattern runs of the Korvo Setup wizard as a
// console program, for scripted and batch updates. No display needed.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define dup _dup
#define write _write
#else
#include <unistd.h>
#endif

#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>

#include "CommandLine.h"
#include "Console.h"
#include "FirmwareRun.h"
#include "GeneratorProbe.h"
#include "KorvoIo.h"
#include "PatternImage.h"
#include "PatternRun.h"
#include "PortOpen.h"
#include "RunLog.h"
#include "SerialIo.h"
#include "SerialPorts.h"
#include "StdioCapture.h"

namespace {

enum ExitStatus {
    ExitDone = 0,
    ExitDevice = 1,
    ExitUsage = 2,
    ExitFile = 3,
    ExitPort = 4,
    ExitStopped = 130,
};

// Set by the first Ctrl-C; the run stops at its next report.
std::atomic<bool> stopRequested{false};
std::atomic<int> interruptFd{2};

extern "C" void onInterrupt(int)
{
    if (stopRequested.exchange(true))
        std::_Exit(ExitStopped); // a second Ctrl-C: at once
    static const char text[] = "\nkorvo-cli: stopping at the next block (Ctrl-C again quits at once)\n";
    const int fd = interruptFd.load();
    if (write(fd, text, sizeof text - 1) < 0) {
        // nothing more to do in a signal handler
    }
}

int statusOf(const RunResult &result)
{
    switch (result.outcome) {
    case RunOutcome::Done: return ExitDone;
    case RunOutcome::Refused: return ExitFile;
    case RunOutcome::PortFailed: return ExitPort;
    case RunOutcome::DeviceFailed: return ExitDevice;
    case RunOutcome::Stopped: return ExitStopped;
    }
    return ExitDevice;
}

// The port to open for what --port gave.
QByteArray portToOpen(const QByteArray &given)
{
    SerialPortEntry *ports = nullptr;
    int count = 0;
    enumerateSerialPorts(&ports, &count);
    const QByteArray name = resolvePortName(given, ports, count);
    freeSerialPorts(ports, count);
    return name;
}

// Every command's end: the result line, or one error line that names the
// cause and where the generator is left.
int endRun(Console &console, ConsoleReport &report, const RunResult &result, const QString &hint)
{
    report.finish();
    if (result.ok()) {
        QString done = result.status;
        if (!done.endsWith(QLatin1Char('.')))
            done += QLatin1Char('.');
        console.out(done + QLatin1Char(' ') + result.stateText());
        return ExitDone;
    }
    QString line = QStringLiteral("korvo-cli: ");
    line += result.outcome == RunOutcome::Stopped ? QStringLiteral("stopped by Ctrl-C") : result.cause;
    line += QStringLiteral(". ") + result.stateText();
    if (result.inBootloader() && !hint.isEmpty())
        line += QLatin1Char(' ') + hint;
    console.error(line);
    return statusOf(result);
}

int listPorts(Console &console)
{
    SerialPortEntry *ports = nullptr;
    int count = 0;
    enumerateSerialPorts(&ports, &count);
    for (int i = 0; i < count; ++i) {
        std::string line = ports[i].portName;
        line += '\t';
        if (ports[i].friendlyName)
            line += ports[i].friendlyName;
        console.outBytes(line + "\n");
    }
    freeSerialPorts(ports, count);
    return ExitDone;
}

int probe(Console &console, const CommandLine &line)
{
    const QByteArray port = portToOpen(line.port);
    const QString name = QString::fromLocal8Bit(port);
    const GeneratorProbe probe = probeGenerator(port, true);
    if (stopRequested.load()) {
        console.error(QStringLiteral("korvo-cli: stopped by Ctrl-C. The generator is unchanged."));
        return ExitStopped;
    }
    switch (probe.answer) {
    case GeneratorProbe::Generator:
        console.out(name + QStringLiteral(": the generator answers"));
        return ExitDone;
    case GeneratorProbe::Bootloader:
        console.error(QStringLiteral("korvo-cli: ") + probe.cause +
                      QStringLiteral("; finish the update with: korvo-cli firmware --bootloader --port ") + name +
                      QStringLiteral(" FILE.hex"));
        return ExitDevice;
    case GeneratorProbe::Nothing:
        console.error(QStringLiteral("korvo-cli: ") + probe.cause);
        return ExitDevice;
    case GeneratorProbe::PortFailed:
        console.error(QStringLiteral("korvo-cli: ") + probe.cause);
        return ExitPort;
    }
    return ExitDevice;
}

int firmware(Console &console, const CommandLine &line)
{
    FirmwareJob job;
    job.fileName = line.file;
    job.portName = portToOpen(line.port);
    job.fromBootloader = line.bootloader;
    job.verify = !line.noVerify;
    FirmwareRun run(job);
    if (!run.prepare()) {
        console.error(QStringLiteral("korvo-cli: ") + run.result().cause);
        return statusOf(run.result());
    }
    const QString port = QString::fromLocal8Bit(job.portName);
    console.out(QStringLiteral("%1: %2 bytes of firmware at 0x%3, to the generator on %4")
                    .arg(QFileInfo(line.file).fileName())
                    .arg(run.imageSize())
                    .arg(run.imageBase(), 8, 16, QLatin1Char('0'))
                    .arg(port));

    // The generator connection; the run lets it go when it switches to the
    // bootloader. Without --bootloader it must open first.
    std::unique_ptr<SerialIo> opened;
    SerialIo *serialIo = nullptr;
    KorvoIo *korvoIo = nullptr;
    if (!line.bootloader) {
        QString cause;
        opened = openGeneratorPort(job.portName, &cause);
        if (!opened) {
            console.error(QStringLiteral("korvo-cli: ") + cause + QStringLiteral(". The generator is unchanged."));
            return ExitPort;
        }
        serialIo = opened.release();
        korvoIo = new KorvoIo(serialIo);
    }

    ConsoleReport report(console, &stopRequested);
    const RunResult &result = run.run(serialIo, korvoIo, &report);
    delete korvoIo;
    delete serialIo;
    const QString hint = QStringLiteral("Run 'korvo-cli firmware --bootloader --port %1 %2' to finish the update.")
                             .arg(port, line.file);
    return endRun(console, report, result, hint);
}

int pattern(Console &console, const CommandLine &line)
{
    const QString suffix = QFileInfo(line.file).suffix().toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("jpg") && suffix != QLatin1String("bmp") &&
        suffix != QLatin1String("bin")) {
        console.error(QStringLiteral("korvo-cli: ") + line.file +
                      QStringLiteral(": not a picture file (.png, .jpg, .bmp or a raw 1920 x 1080 .bin)"));
        return ExitFile;
    }
    QString why;
    PatternJob job;
    job.fileName = line.file;
    job.position = line.position;
    job.picture = readPatternImage(line.file, suffix == QLatin1String("bin"), &why);
    PatternRun run(job);
    if (!run.prepare()) {
        console.error(QStringLiteral("korvo-cli: ") + (why.isEmpty() ? run.result().cause : why));
        return ExitFile;
    }
    const QSize size = job.picture.size();
    QString picture = QStringLiteral("%1: %2 x %3").arg(QFileInfo(line.file).fileName()).arg(size.width()).arg(size.height());
    if (size != QSize(rawPatternWidth, rawPatternHeight))
        picture += QStringLiteral(", scaled to %1 x %2").arg(rawPatternWidth).arg(rawPatternHeight);
    const QByteArray port = portToOpen(line.port);
    console.out(picture + QStringLiteral(", to pattern position %1 of the generator on %2")
                              .arg(line.position)
                              .arg(QString::fromLocal8Bit(port)));

    ConsoleReport report(console, &stopRequested);
    if (!report.phase(RunPhase::CheckGenerator)) {
        report.finish();
        console.error(QStringLiteral("korvo-cli: stopped by Ctrl-C. The generator is unchanged."));
        return ExitStopped;
    }
    GeneratorProbe probe = probeGenerator(port, false);
    if (probe.answer != GeneratorProbe::Generator) {
        report.finish();
        console.error(QStringLiteral("korvo-cli: ") + probe.cause + QStringLiteral(". The generator is unchanged."));
        return probe.answer == GeneratorProbe::PortFailed ? ExitPort : ExitDevice;
    }
    const RunResult &result = run.run(probe.korvoIo.get(), &report);
    return endRun(console, report, result, QString());
}

} // namespace

int main(int argc, char **argv)
{
    // Whether the progress can be one line rewritten in place: asked before
    // anything takes the streams over.
    const bool terminal = isatty(1);

    // No GUI: pictures are decoded and scaled as QImage, which needs no
    // display and no platform plugin.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVO_VERSION));

    const CommandLine line = parseCommandLine(QCoreApplication::arguments().mid(1));
    if (!line.error.isEmpty()) {
        const QString command = commandName(line.command);
        std::fprintf(stderr, "korvo-cli: %s; try 'korvo-cli %s--help'\n", line.error.toLocal8Bit().constData(),
                     command.isEmpty() ? "" : (command + QLatin1Char(' ')).toLocal8Bit().constData());
        return ExitUsage;
    }
    if (line.version) {
        std::printf("korvo-cli %s\n", KORVO_VERSION);
        return ExitDone;
    }
    if (line.help) {
        std::fputs(helpText(line.command).toLocal8Bit().constData(), stdout);
        return ExitDone;
    }

    Console console(dup(1), dup(2), terminal,
                    line.quiet ? Console::Quiet : line.verbose ? Console::Verbose : Console::Normal);
    RunLog log("korvo-cli");
    const bool logged = log.open(RunLog::defaultPath());
    log.line(QCoreApplication::arguments().join(QLatin1Char(' ')).toLocal8Bit().toStdString());
    if (!logged && line.verbose)
        console.error(QStringLiteral("korvo-cli: cannot write the log file ") + log.path());

    int status;
    {
        // From here the libraries' lines go to the log file (and with
        // --verbose to standard error), not into the program's output.
        StdioCapture capture(
            [&](const std::string &text) {
                if (text.empty())
                    return;
                log.line(text);
                console.diagnostic(text);
            },
            StdioCapture::Echo::None);
        interruptFd.store(capture.active() ? capture.originalErrorFd() : 2);
        std::signal(SIGINT, onInterrupt);

        switch (line.command) {
        case CommandLine::Ports: status = listPorts(console); break;
        case CommandLine::Probe: status = probe(console, line); break;
        case CommandLine::Firmware: status = firmware(console, line); break;
        case CommandLine::Pattern: status = pattern(console, line); break;
        default: status = ExitUsage; break;
        }
        std::signal(SIGINT, SIG_DFL);
        interruptFd.store(2);
    }
    log.line("exit status " + std::to_string(status));
    return status;
}
