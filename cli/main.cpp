// korvo-cli: the firmware and pattern runs of the Korvo Setup wizard as a
// console program, for scripted and batch updates. No display needed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define dup _dup
#else
#include <unistd.h>
#endif

#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>

#include "CommandLine.h"
#include "Console.h"
#include "ConsoleControl.h"
#include "FirmwareRun.h"
#include "Fleet.h"
#include "GeneratorProbe.h"
#include "KorvoIo.h"
#include "Logging.h"
#include "PatternImage.h"
#include "PatternRun.h"
#include "PortOpen.h"
#include "PortWatch.h"
#include "RunLog.h"
#include "RunRecord.h"
#include "RunSteps.h"
#include "SerialIo.h"
#include "SerialPorts.h"
#include "StdioCapture.h"

namespace {

// Every command's end: the result line, or one error line that names the
// cause and where the generator is left.
int endRun(Console &console, ConsoleControl &control, ConsoleReport &report, const RunResult &result,
           const QString &hint, bool bootloaderRun = false)
{
    control.noteGeneratorLeft(leftText(result, hint));
    report.finish();
    if (result.ok()) {
        QString done = result.status;
        if (!done.endsWith(QLatin1Char('.')))
            done += QLatin1Char('.');
        console.out(done + QLatin1Char(' ') + result.stateText());
        return ExitDone;
    }
    QString line = QStringLiteral("korvo-cli: ");
    line += result.outcome == RunOutcome::Stopped ? control.stoppedText() : result.cause;
    line += QStringLiteral(". ") + leftText(result, hint);
    const QString next = nextStep(result, bootloaderRun);
    if (!next.isEmpty() && !result.inBootloader())
        line += QLatin1Char(' ') + next;
    console.error(line);
    return statusOf(result);
}

// The ports present, each as its line of 'ports': the port name, a tab, the
// friendly name (empty when it has none).
std::vector<std::string> presentPorts()
{
    SerialPortEntry *ports = nullptr;
    int count = 0;
    enumerateSerialPorts(&ports, &count);
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::string line = ports[i].portName;
        line += '\t';
        if (ports[i].friendlyName)
            line += ports[i].friendlyName;
        lines.push_back(line);
    }
    freeSerialPorts(ports, count);
    return lines;
}

int listPorts(Console &console)
{
    for (const std::string &line : presentPorts())
        console.outBytes(line + "\n");
    return ExitDone;
}

// ports --watch: the list, then "- PORT" for each port that went and
// "+ PORT<tab>FRIENDLY NAME" for each that came, as the watch reports them,
// until Ctrl-C, which ends it at once: there is no run to stop. A port
// whose friendly name changed goes and comes.
int watchPorts(Console &console, const ConsoleControl &control)
{
    std::atomic<bool> changed{false};
    PortWatch watch([&changed] { changed.store(true); });
    if (!watch.watching()) {
        console.error(QStringLiteral("korvo-cli: cannot watch the serial ports: ") +
                      QString::fromStdString(watch.why()));
        return ExitDevice;
    }
    console.diagnostic("watching the serial ports: " + watch.why());
    std::vector<std::string> before = presentPorts();
    for (const std::string &line : before)
        console.outBytes(line + "\n");
    while (!control.stopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!changed.exchange(false))
            continue;
        const std::vector<std::string> now = presentPorts();
        for (const std::string &line : before) {
            if (std::find(now.begin(), now.end(), line) == now.end())
                console.outBytes("- " + line.substr(0, line.find('\t')) + "\n");
        }
        for (const std::string &line : now) {
            if (std::find(before.begin(), before.end(), line) == before.end())
                console.outBytes("+ " + line + "\n");
        }
        before = now;
    }
    return ExitDone;
}

int probe(Console &console, const ConsoleControl &control, const CommandLine &line, const RunTimings &timings)
{
    const QByteArray port = portToOpen(line.port);
    const QString name = QString::fromLocal8Bit(port);
    const GeneratorProbe probe = probeGenerator(port, true, timings, [&control] { return control.stopRequested(); });
    if (control.stopRequested()) {
        console.error(QStringLiteral("korvo-cli: ") + control.stoppedText() + QStringLiteral(". The generator is unchanged."));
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
        console.error(unchangedLine(probe.cause) + QString::fromUtf8(silentPortHint));
        return ExitDevice;
    case GeneratorProbe::NoisyLine:
        console.error(QStringLiteral("korvo-cli: ") + probe.cause);
        return ExitDevice;
    case GeneratorProbe::PortFailed:
        console.error(QStringLiteral("korvo-cli: ") + probe.cause);
        return ExitPort;
    }
    return ExitDevice;
}

// The --report record of a run on one port, written when it ends (nothing
// without --report).
class OneRecord {
public:
    OneRecord(RunRecordFile *file, const CommandLine &line, const QByteArray &port)
        : file_(file)
    {
        if (!file_)
            return;
        record_.port = QString::fromLocal8Bit(port);
        record_.job = line.command == CommandLine::Firmware ? RunRecord::Job::Firmware : RunRecord::Job::Pattern;
        record_.position = line.position;
        record_.file = line.file;
        record_.sha256 = fileSha256(line.file);
        record_.start = std::chrono::system_clock::now();
    }

    // Writes the record of result; returns status.
    int write(const RunResult &result, int status)
    {
        if (!file_)
            return status;
        record_.result = result;
        record_.exitStatus = status;
        record_.end = std::chrono::system_clock::now();
        file_->write(record_);
        return status;
    }

    // The same for a run that ended before it sent anything.
    int unchanged(RunOutcome outcome, const QString &cause, int status)
    {
        RunResult result;
        result.outcome = outcome;
        result.cause = cause;
        result.status = cause;
        result.position = record_.position;
        return write(result, status);
    }

private:
    RunRecordFile *file_;
    RunRecord record_;
};

int firmware(Console &console, ConsoleControl &control, const CommandLine &line, const RunTimings &timings,
             RunRecordFile *records)
{
    FirmwareJob job;
    job.fileName = line.file;
    job.portName = portToOpen(line.port);
    job.fromBootloader = line.bootloader;
    job.verify = !line.noVerify;
    job.massErase = line.massErase;
    job.startWaitMs = line.startWaitMs;
    job.timings = timings;
    OneRecord record(records, line, job.portName);
    FirmwareRun run(job);
    if (!run.prepare()) {
        console.error(unchangedLine(run.result().cause));
        return record.write(run.result(), statusOf(run.result()));
    }
    const QString port = QString::fromLocal8Bit(job.portName);
    console.out(QStringLiteral("%1: %2 bytes of firmware at 0x%3, to the generator on %4")
                    .arg(QFileInfo(line.file).fileName())
                    .arg(run.imageSize())
                    .arg(run.imageBase(), 8, 16, QLatin1Char('0'))
                    .arg(port));

    // The generator connection; the run lets it go when it switches to the
    // bootloader. Without --bootloader it must open first.
    GeneratorConnection generator;
    if (!line.bootloader) {
        QString cause;
        std::unique_ptr<SerialIo> opened = openGeneratorPort(job.portName, &cause);
        if (!opened) {
            console.error(unchangedLine(cause));
            return record.unchanged(RunOutcome::PortFailed, cause, ExitPort);
        }
        generator = GeneratorConnection(std::move(opened));
    }

    const QString finish =
        QStringLiteral("Run 'korvo-cli firmware --bootloader --port %1 %2' to finish the update.").arg(port, line.file);
    ConsoleReport report(console, control.stopFlag());
    ControlNotes notes(control);
    QuitNote noted(notes, report, run.result(), finish);
    const RunResult &result = run.run(std::move(generator), &noted);
    // Whatever connection the run ended with closes here: nothing more goes
    // to the generator.
    run.takeConnection().close();
    // A file too large for this generator will not finish anything; the
    // adapter that went must come back first.
    const QString hint =
        result.outcome == RunOutcome::Refused
            ? QStringLiteral("Run 'korvo-cli firmware --bootloader --port %1 FILE.hex' with a firmware file made "
                             "for this generator to finish the update.")
                  .arg(port)
        : result.portGone
            ? QStringLiteral("Plug the USB serial adapter back in, then run 'korvo-cli firmware --bootloader --port "
                             "%1 %2' to finish the update.")
                  .arg(port, line.file)
            : finish;
    return record.write(result, endRun(console, control, report, result, hint, line.bootloader));
}

int pattern(Console &console, ConsoleControl &control, const CommandLine &line, const RunTimings &timings,
            RunRecordFile *records)
{
    const QByteArray port = portToOpen(line.port);
    OneRecord record(records, line, port);
    const QString suffix = QFileInfo(line.file).suffix().toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("jpg") && suffix != QLatin1String("jpeg") &&
        suffix != QLatin1String("bmp") && suffix != QLatin1String("bin")) {
        const QString cause = line.file + QStringLiteral(": not a picture file (.png, .jpg, .bmp or a raw 1920 x 1080 .bin)");
        console.error(unchangedLine(cause));
        return record.unchanged(RunOutcome::Refused, cause, ExitFile);
    }
    QString why;
    QSize size;
    PatternJob job;
    job.fileName = line.file;
    job.position = line.position;
    job.timings = timings;
    job.picture = readPatternImage(line.file, suffix == QLatin1String("bin"), &why, &size);
    PatternRun run(job);
    if (!run.prepare()) {
        const QString cause = why.isEmpty() ? run.result().cause : why;
        console.error(unchangedLine(cause));
        return record.unchanged(RunOutcome::Refused, cause, ExitFile);
    }
    QString picture = QStringLiteral("%1: %2 x %3").arg(QFileInfo(line.file).fileName()).arg(size.width()).arg(size.height());
    if (size != QSize(rawPatternWidth, rawPatternHeight))
        picture += QStringLiteral(", scaled to %1 x %2").arg(rawPatternWidth).arg(rawPatternHeight);
    console.out(picture + QStringLiteral(", to pattern position %1 of the generator on %2")
                              .arg(line.position)
                              .arg(QString::fromLocal8Bit(port)));

    ConsoleReport report(console, control.stopFlag());
    ControlNotes notes(control);
    QuitNote noted(notes, report, run.result(), QString(),
                   timings.patternEraseMs + timings.patternLateAnswerMs);
    if (!noted.phase(RunPhase::CheckGenerator)) {
        report.finish();
        console.error(QStringLiteral("korvo-cli: ") + control.stoppedText() + QStringLiteral(". The generator is unchanged."));
        return record.unchanged(RunOutcome::Stopped, control.stoppedText(), ExitStopped);
    }
    GeneratorProbe probe = probeGenerator(port, false);
    if (probe.answer != GeneratorProbe::Generator) {
        report.finish();
        console.error(unchangedLine(probe.cause) +
                      (probe.answer == GeneratorProbe::Nothing ? QString::fromUtf8(silentPortHint) : QString()));
        const bool portFailed = probe.answer == GeneratorProbe::PortFailed;
        return record.unchanged(portFailed ? RunOutcome::PortFailed : RunOutcome::DeviceFailed, probe.cause,
                                portFailed ? ExitPort : ExitDevice);
    }
    const RunResult &result = run.run(probe.korvoIo.get(), &noted);
    return record.write(result, endRun(console, control, report, result, QString()));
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

    // On Windows Qt takes the arguments from the UTF-16 command line
    // (GetCommandLineW), not from argv: a file name in any script arrives whole.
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
    // Shorter waits for tests against the simulated generator; a real
    // generator needs the defaults.
    RunTimings timings;
    if (const char *asked = std::getenv("KORVO_TIMINGS")) {
        std::string why;
        if (!RunTimings::parse(asked, &timings, &why)) {
            std::fprintf(stderr, "korvo-cli: KORVO_TIMINGS: %s\n", why.c_str());
            return ExitUsage;
        }
    }

    Console console(dup(1), dup(2), terminal,
                    line.quiet ? Console::Quiet : line.verbose ? Console::Verbose : Console::Normal);
    RunLog log("korvo-cli");
    const bool logged = log.open(RunLog::defaultPath());
    log.line(QCoreApplication::arguments().join(QLatin1Char(' ')).toUtf8().toStdString());
    if (!logged && line.verbose)
        console.error(QStringLiteral("korvo-cli: cannot write the log file ") + log.path());

    int status;
    {
        // From here the libraries' lines go to the log file (and with
        // --verbose to standard error), not into the program's output: those
        // of this thread through its diagnostic scope, anything else printed
        // (another library, a thread without a scope) caught from the streams.
        const auto diagnosticLine = [&](const std::string &text) {
            if (text.empty())
                return;
            log.line(text);
            console.diagnostic(text);
        };
        StdioCapture capture(diagnosticLine, StdioCapture::Echo::None);
        const DiagnosticScope scope(diagnosticLine);
        // Ctrl-C, Ctrl-Break and the console's closing, from here to the end.
        ConsoleControl &control = ConsoleControl::install(
            line.command == CommandLine::Ports && line.watch ? ConsoleControl::Command::Watch
                                                             : ConsoleControl::Command::Run,
            capture.active() ? capture.originalErrorFd() : 2);
        control.noteGeneratorLeft(RunResult().stateText());

        // --report: opened before anything else, so that a file that cannot
        // be written is said before any generator is touched.
        RunRecordFile records;
        RunRecordFile *recordFile = nullptr;
        if (!line.report.isEmpty()) {
            if (!records.open(line.report)) {
                console.error(QStringLiteral("korvo-cli: cannot write the report ") + line.report +
                              QStringLiteral(": ") + records.problem() + QStringLiteral(". No generator was changed."));
                control.commandEnded();
                control.setOutput(2);
                log.line("exit status " + std::to_string(ExitUsage));
                return ExitUsage;
            }
            recordFile = &records;
        }

        switch (line.command) {
        case CommandLine::Ports: status = line.watch ? watchPorts(console, control) : listPorts(console); break;
        case CommandLine::Probe: status = probe(console, control, line, timings); break;
        case CommandLine::Firmware:
        case CommandLine::Pattern:
            if (line.station)
                status = runStation(console, control, line, timings, diagnosticLine, recordFile);
            else if (severalGenerators(line))
                status = runSeveral(console, control, line, timings, diagnosticLine, recordFile);
            else if (line.command == CommandLine::Firmware)
                status = firmware(console, control, line, timings, recordFile);
            else
                status = pattern(console, control, line, timings, recordFile);
            break;
        default: status = ExitUsage; break;
        }
        control.commandEnded();
        control.setOutput(2);
    }
    log.line("exit status " + std::to_string(status));
    return status;
}
