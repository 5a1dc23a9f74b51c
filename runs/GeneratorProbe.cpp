#include "GeneratorProbe.h"

#include <chrono>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "FailureCause.h"
#include "KorvoIo.h"
#include "PortOpen.h"
#include "RunResult.h"
#include "SerialIo.h"
#include "PortTransport.h"
#include "KorvoFwLoader.h"

GeneratorProbe::GeneratorProbe() = default;
GeneratorProbe::~GeneratorProbe() = default;
GeneratorProbe::GeneratorProbe(GeneratorProbe &&) noexcept = default;
GeneratorProbe &GeneratorProbe::operator=(GeneratorProbe &&) noexcept = default;

GeneratorConnection::GeneratorConnection() = default;
GeneratorConnection::GeneratorConnection(GeneratorConnection &&other) noexcept = default;

GeneratorConnection::GeneratorConnection(std::unique_ptr<SerialIo> open)
    : serialIo(std::move(open))
{
    if (serialIo)
        korvoIo = std::make_unique<KorvoIo>(serialIo.get());
}

GeneratorConnection &GeneratorConnection::operator=(GeneratorConnection &&other) noexcept
{
    if (this != &other) {
        close();
        serialIo = std::move(other.serialIo);
        korvoIo = std::move(other.korvoIo);
    }
    return *this;
}

GeneratorConnection::~GeneratorConnection()
{
    close();
}

void GeneratorConnection::close()
{
    korvoIo.reset();
    serialIo.reset();
}

GeneratorProbe probeGenerator(const QByteArray &portName, bool tryBootloader, const RunTimings &timings,
                              std::function<bool()> stop)
{
    GeneratorProbe probe;
    const QString name = QString::fromLocal8Bit(portName);
    auto stopped = [&stop] { return stop && stop(); };
    probe.serialIo = openGeneratorPort(portName, &probe.cause, stop);
    if (!probe.serialIo) {
        probe.answer = stopped() ? GeneratorProbe::Nothing : GeneratorProbe::PortFailed;
        if (stopped())
            probe.cause = QStringLiteral("the check of ") + name + QStringLiteral(" was stopped");
        return probe;
    }
    probe.korvoIo = std::make_unique<KorvoIo>(probe.serialIo.get());
    if (probe.korvoIo->probe(3)) {
        // The connection is the caller's now: its waits no longer ask stop.
        probe.serialIo->setStopCheck({});
        probe.answer = GeneratorProbe::Generator;
        probe.cause = QStringLiteral("the generator answers on ") + name;
        return probe;
    }
    const bool gone = probe.serialIo->deviceGone();
    probe.korvoIo.reset();
    probe.serialIo.reset();
    if (gone) {
        // Nothing is there to try the bootloader on.
        probe.answer = GeneratorProbe::PortFailed;
        probe.cause = unpluggedCause(name, QString());
        return probe;
    }

    probe.answer = GeneratorProbe::Nothing;
    probe.cause = QStringLiteral("the generator does not answer on ") + name;
    // The bootloader talks 8E1, which a raw TCP port cannot set (an RFC 2217
    // port can: it is tried like a serial port).
    if (!tryBootloader || isNetworkPort(portName.constData()) || stopped())
        return probe;

    // The run's client, for what it says about the port once it is open.
    KorvoFwLoader bootloader(nullptr);
    timings.applyTo(bootloader);
    SetLastError(ERROR_SUCCESS);
    std::unique_ptr<SerialIo> transport = newBootloaderTransport(portName);
    transport->setStopCheck(stop);
    const BootResult opened = bootloader.openPort(std::move(transport), portName.constData());
    if (opened != BootOk && stopped())
        return probe;
    switch (opened) {
    case BootOk:
        probe.answer = GeneratorProbe::Bootloader;
        probe.cause = QStringLiteral("the generator is waiting in its bootloader on ") + name;
        break;
    case BootOpenFailed:
        probe.answer = GeneratorProbe::PortFailed;
        probe.cause = portOpenCause(portName, bootloader.io);
        break;
    case BootNoQuiet:
        probe.answer = GeneratorProbe::NoisyLine;
        probe.cause = noisyLineCause(name, bootloader.io);
        break;
    default:
        probe.cause = QStringLiteral("nothing answers on ") + name +
                      QStringLiteral(", neither the generator nor its bootloader");
        break;
    }
    return probe;
}

std::vector<uint8_t> unansweredProbeBytes()
{
    // A transport that keeps what is sent and never answers.
    class Recorder : public SerialIo {
    public:
        int read(void *, unsigned) override { return 0; }
        int write(const void *buf, unsigned len) override
        {
            const auto *p = static_cast<const uint8_t *>(buf);
            bytes.insert(bytes.end(), p, p + len);
            return static_cast<int>(len);
        }
        const char *name() override { return "recorder"; }
        int waitReadable(int) override { return 0; }
        std::vector<uint8_t> bytes;
    };
    Recorder recorder;
    KorvoIo(&recorder).probe(3);
    return recorder.bytes;
}

GeneratorProbe awaitGenerator(const QByteArray &portName, unsigned waitMs, std::function<bool()> stop)
{
    auto stopped = [&stop] { return stop && stop(); };
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    GeneratorProbe probe;
    const QString name = QString::fromLocal8Bit(portName);
    probe.serialIo = openGeneratorPort(portName, &probe.cause, stop);
    if (!probe.serialIo) {
        probe.answer = stopped() ? GeneratorProbe::Nothing : GeneratorProbe::PortFailed;
        return probe;
    }
    probe.korvoIo = std::make_unique<KorvoIo>(probe.serialIo.get());
    // The generator recognises a frame only at the start of a line: end
    // whatever it may have taken as text (a bootloader's bytes at 8E1).
    probe.serialIo->print("\r\n");
    // At least one question, however short the wait; none more once the
    // adapter was unplugged.
    do {
        if (probe.korvoIo->probe(1)) {
            // The connection is the caller's now: its waits no longer ask stop.
            probe.serialIo->setStopCheck({});
            probe.answer = GeneratorProbe::Generator;
            probe.cause = QStringLiteral("the generator answers on ") + name;
            return probe;
        }
    } while (Clock::now() < deadline && !probe.serialIo->deviceGone() && !stopped());
    probe.korvoIo.reset();
    probe.serialIo.reset();
    probe.answer = GeneratorProbe::Nothing;
    probe.cause = QStringLiteral("the generator does not answer on ") + name;
    return probe;
}
