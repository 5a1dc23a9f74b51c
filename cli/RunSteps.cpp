#include "RunSteps.h"

#include <chrono>

#include "Console.h"
#include "PortOpen.h"
#include "SerialPorts.h"

// Where a run left the generator, with the way on (hint) when it waits in
// its bootloader.
QString leftText(const RunResult &result, const QString &hint)
{
    if (result.inBootloader() && !hint.isEmpty())
        return result.stateText() + QLatin1Char(' ') + hint;
    return result.stateText();
}

// What a phase may already have done to the generator before the run says
// so: the run notes a state once a step is done or failed, but a quit can
// come in the middle of the step.
bool phaseMayLeave(RunPhase phase, GeneratorState *state)
{
    switch (phase) {
    // The command goes some time into the step: a quit may come before it.
    case RunPhase::EnterBootloader: *state = GeneratorState::MaybeSentToBootloader; return true;
    case RunPhase::EraseFlash: *state = GeneratorState::FlashMaybeErased; return true;
    case RunPhase::WriteFlash: *state = GeneratorState::FlashPartlyWritten; return true;
    case RunPhase::ErasePattern: *state = GeneratorState::PatternEraseUnconfirmed; return true;
    case RunPhase::UploadPicture: *state = GeneratorState::PatternIncomplete; return true;
    case RunPhase::UploadPreview: *state = GeneratorState::PreviewIncomplete; return true;
    default: return false;
    }
}

// "2:05": a wait's longest time, for the line of a first Ctrl-C.
QString waitText(unsigned ms)
{
    return ConsoleReport::clockText(std::chrono::milliseconds(ms + 999));
}

QString nextStep(const RunResult &result, bool bootloaderRun)
{
    if (result.outcome != RunOutcome::DeviceFailed && result.outcome != RunOutcome::PortFailed)
        return QString();
    const QString plugIn = QStringLiteral("Plug the USB serial adapter back in, then run");
    const QString run = result.portGone ? plugIn : QStringLiteral("Run");
    switch (result.state) {
    case GeneratorState::Untouched:
    case GeneratorState::NoAnswer:
        return result.portGone ? plugIn + QStringLiteral(" the command again.")
                               : QStringLiteral("Check the generator's power and its cable, or give another --port.");
    case GeneratorState::RunsFirmware:
        return bootloaderRun ? QStringLiteral("Run the command without --bootloader.")
                             : run + QStringLiteral(" the command again.");
    case GeneratorState::PatternEraseUnconfirmed:
    case GeneratorState::PatternIncomplete:
        return run + QStringLiteral(" the command again to replace the picture.");
    case GeneratorState::PreviewIncomplete:
        return run + QStringLiteral(" the command again to replace the picture and its preview.");
    default:
        return QString();
    }
}

const char *const silentPortHint = " Check the generator's power and its cable, or give another --port.";

// The line of a refusal before anything was sent to the generator.
QString unchangedLine(const QString &cause)
{
    QString line = QStringLiteral("korvo-cli: ") + cause;
    if (!line.endsWith(QLatin1Char('.')))
        line += QLatin1Char('.');
    return line + QStringLiteral(" The generator is unchanged.");
}

int statusOf(const RunResult &result)
{
    return exitStatusOf(result.outcome);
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
