#include "FirmwareRun.h"
#include "Logging.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QFileInfo>
#include <QStringList>

#include "FailureCause.h"
#include "FirmwareChecks.h"
#include "FlashLayout.h"
#include "GeneratorProbe.h"
#include "KorvoFwLoader.h"
#include "KorvoIo.h"
#include "PortOpen.h"
#include "PortTransport.h"
#include "SerialIo.h"
#include "Stm32Bootload.h"
#include "StopLatch.h"

namespace {

// " (the line hung up)" when the transport has lost its line, else nothing.
QString lineNote(SerialIo *io)
{
    return io && io->waitReadable(1) < 0 ? QStringLiteral(" (the line hung up)") : QString();
}

// Whether the port's device went away (a USB serial adapter unplugged).
bool gone(const SerialIo *io)
{
    return io && io->deviceGone();
}

QString hex32(uint32_t value)
{
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

// Page or sector numbers as "0-23, 127".
QString unitList(const std::vector<FlashUnit> &units)
{
    QStringList parts;
    for (size_t i = 0; i < units.size();) {
        size_t j = i;
        while (j + 1 < units.size() && units[j + 1].number == units[j].number + 1)
            ++j;
        parts << (i == j ? QString::number(units[i].number)
                         : QStringLiteral("%1-%2").arg(units[i].number).arg(units[j].number));
        i = j + 1;
    }
    return parts.join(QStringLiteral(", "));
}

// The DB1M option bit of an STM32F42x/43x: not read (the part has none, or
// its flash size says it does not matter), clear, set, or not readable.
enum class Db1m { NotAsked, Clear, Set, NotRead };

// What the erase takes: the pages or sectors the image covers, or the whole
// flash when the layout is not known or the whole flash was asked for.
struct ErasePlan {
    bool listed = false; // false: the whole flash
    bool sectors = false;
    std::vector<FlashUnit> units;
    uint32_t bytes = 0;
};

// Whether two lists name the same units at the same places.
bool sameUnits(const std::vector<FlashUnit> &a, const std::vector<FlashUnit> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const FlashUnit &x, const FlashUnit &y) {
        return x.number == y.number && x.address == y.address && x.size == y.size;
    });
}

// layouts holds every layout the part may have (one when its flash size
// and bank layout are known): a list is erased only when each of them gives
// the same units for the image, so that no page or sector is erased by a
// number that means other flash on the part at hand.
ErasePlan planErase(const FirmwareImage &image, bool massErase, uint16_t productId,
                    const std::vector<FlashLayout> &layouts, const Stm32Bootload &loader)
{
    ErasePlan plan;
    const FlashLayout &layout = layouts.front();
    plan.sectors = layout.sectors;
    if (massErase) {
        diagnosticf(stdout, "erasing the whole flash, as asked\n");
    } else if (!layout.known()) {
        diagnosticf(stdout, "the flash layout of product id 0x%04x is not known: erasing the whole flash\n",
                    unsigned(productId));
    } else if (!flashUnitsFor(layout, image, plan.units)) {
        diagnosticf(stdout, "the image lies outside the flash layout: erasing the whole flash\n");
    } else {
        plan.listed = true;
        for (size_t i = 1; i < layouts.size() && plan.listed; ++i) {
            std::vector<FlashUnit> other;
            if (!flashUnitsFor(layouts[i], image, other) || !sameUnits(other, plan.units)) {
                diagnosticf(stdout, "the sectors that hold the image depend on the flash's bank layout, which is not "
                            "known: erasing the whole flash\n");
                plan.listed = false;
            }
        }
        for (const FlashUnit &unit : plan.units) {
            if (!plan.listed)
                break;
            if (unit.number > 0xFF && !loader.offers(Stm32Bootload::CmdExtendedErase)) {
                diagnosticf(stdout, "page %u cannot be named to ERASE: erasing the whole flash\n", unsigned(unit.number));
                plan.listed = false;
            }
        }
    }
    if (!plan.listed)
        plan.units.clear();
    for (const FlashUnit &unit : plan.units)
        plan.bytes += unit.size;
    return plan;
}

// Every layout the part may have: one when its flash size and (on a 1 MiB
// STM32F42x/43x) its DB1M bit are known.
std::vector<FlashLayout> possibleLayouts(uint16_t productId, uint32_t flashBytes, bool flashSizeRead, Db1m db1m)
{
    std::vector<FlashLayout> layouts;
    // The sizes the part may have: its own, or when that could not be read
    // the largest with its id, and for an STM32F42x/43x also 1 MiB, which
    // DB1M may divide.
    std::vector<uint32_t> sizes{flashBytes};
    if (!flashSizeRead && stm32OptionWordWithDb1m(productId) && flashBytes != stm32Db1mFlashBytes)
        sizes.push_back(stm32Db1mFlashBytes);
    for (uint32_t size : sizes) {
        if (size == stm32Db1mFlashBytes && db1m != Db1m::NotAsked) {
            if (db1m != Db1m::Set)
                layouts.push_back(stm32FlashLayout(productId, size, false));
            if (db1m != Db1m::Clear)
                layouts.push_back(stm32FlashLayout(productId, size, true));
        } else {
            layouts.push_back(stm32FlashLayout(productId, size));
        }
    }
    return layouts;
}

// "pages 0-63", "sector 5": the units of a list erase.
QString unitsText(const ErasePlan &plan)
{
    const bool one = plan.units.size() == 1;
    const QString kind = plan.sectors ? (one ? QStringLiteral("sector ") : QStringLiteral("sectors "))
                                      : (one ? QStringLiteral("page ") : QStringLiteral("pages "));
    return kind + unitList(plan.units);
}

} // namespace

FirmwareRun::FirmwareRun(FirmwareJob job)
    : job_(std::move(job))
    , image_(std::make_shared<FirmwareImage>())
{
}

FirmwareRun::~FirmwareRun() = default;

bool FirmwareRun::prepare()
{
    if (prepared_)
        return accepted_;
    prepared_ = true;

    // The bootloader talks 8E1: a raw TCP port cannot change its device
    // server's line settings (an rfc2217:// port can, and is let through).
    if (isNetworkPort(job_.portName.constData())) {
        const QString refusal = QString::fromUtf8(networkPortFirmwareRefusal);
        end(RunOutcome::PortFailed, refusal, refusal);
        return false;
    }

    if (job_.image) {
        image_ = job_.image;
        accepted_ = true;
        return true;
    }
    // The firmware library takes UTF-8 paths on every system.
    const QByteArray path = job_.fileName.toUtf8();
    std::string reason;
    auto image = std::make_shared<FirmwareImage>();
    image_ = image;
    if (!readFirmwareImage(path.constData(), *image, &reason)) {
        diagnosticf(stdout, "readFirmwareImage: %s\n", reason.c_str());
        const QString why = QString::fromUtf8(reason.c_str());
        end(RunOutcome::Refused, QStringLiteral("Couldn't read ") + job_.fileName + QLatin1Char('\n') + why, why);
        return false;
    }
    diagnosticf(stdout, "readFirmwareImage: %u bytes, [0x%08x - 0x%08x] in %zu block%s\n", image->dataBytes(), image->start(),
                image->end(), image->segments.size(), image->segments.size() == 1 ? "" : "s");
    // Data that no part's flash holds (option bytes, OTP, RAM ...) is
    // refused before anything goes to the generator: only the flash is
    // ever erased and written.
    const QString outside = QString::fromStdString(
        checkFlashOnly(*image, QFileInfo(job_.fileName).fileName().toStdString()));
    if (!outside.isEmpty()) {
        end(RunOutcome::Refused, outside, outside);
        return false;
    }
    // An image that could not start from the flash never reaches the generator.
    const QString problem = QString::fromStdString(checkFirmwareImage(*image));
    if (!problem.isEmpty()) {
        end(RunOutcome::Refused, problem, problem);
        return false;
    }
    accepted_ = true;
    return true;
}

const RunResult &FirmwareRun::end(RunOutcome outcome, const QString &status, const QString &cause)
{
    result_.outcome = outcome;
    result_.status = status;
    result_.cause = cause;
    result_.message = outcome == RunOutcome::Done || outcome == RunOutcome::Stopped ? QString() : status;
    return result_;
}

const RunResult &FirmwareRun::stopped()
{
    return end(RunOutcome::Stopped, QStringLiteral("Stopped. ") + result_.stateText(),
               QStringLiteral("stopped on request"));
}

// How a phase ended. The state is where the phase left the generator (none:
// where the phase found it); run() records it before the next phase reports
// anything, so that a report always sees where the generator is.
struct FirmwareRun::Step {
    enum Kind {
        Next, // the phase is done: on to the next one
        Stop, // asked to stop: the run ends, saying where the generator is
        End,  // the run ends with outcome, status and cause
    };

    static Step next() { return Step(Next); }
    static Step stop() { return Step(Stop); }
    static Step end(RunOutcome outcome, const QString &status, const QString &cause)
    {
        Step step(End);
        step.outcome = outcome;
        step.status = status;
        step.cause = cause;
        return step;
    }

    // The same step, leaving the generator in state.
    Step in(GeneratorState state) &&
    {
        this->state = state;
        return std::move(*this);
    }
    // The same step, with the written flash read back and found equal.
    Step readBackDone() &&
    {
        readBack = true;
        return std::move(*this);
    }
    // The same step, with the erase confirmed for the units named ("pages
    // 0-63"; count of them).
    Step erased(const QString &units, unsigned count) &&
    {
        erasedUnits = units;
        erasedCount = count;
        return std::move(*this);
    }

    // The same step, with bytes of the image acknowledged by the bootloader.
    Step wrote(uint64_t bytes) &&
    {
        written = bytes;
        return std::move(*this);
    }

    Kind kind;
    std::optional<GeneratorState> state;
    bool readBack = false;
    std::optional<uint64_t> written;
    QString erasedUnits;
    unsigned erasedCount = 0;
    bool portGone = false;
    RunOutcome outcome = RunOutcome::Done;
    QString status;
    QString cause;

private:
    explicit Step(Kind kind) : kind(kind) {}
};

struct FirmwareRun::Session {
    Session(const FirmwareJob &job, StopLatch &report, KorvoFwLoader &loader)
        : report(report)
        , loader(loader)
        , shortName(QFileInfo(job.fileName).fileName())
        , port(QString::fromLocal8Bit(job.portName))
        , fromBootloader(job.fromBootloader)
    {
    }

    // The adapter was unplugged: nothing more can reach the generator, so
    // the run ends at once, the generator's state as far as it is known.
    Step lost(const QString &status, const QString &during) const
    {
        Step step = Step::end(RunOutcome::DeviceFailed, status, unpluggedCause(port, during));
        step.portGone = true;
        return step;
    }

    // Where the next write's or read-back's share of the image lies in the
    // report's figures: from bytes on, bytes long.
    void spanOver(uint64_t from, uint64_t bytes)
    {
        loader.setSpan(from * 100.0 / double(total), (from + bytes) * 100.0 / double(total));
    }

    StopLatch &report;
    KorvoFwLoader &loader;
    const QString shortName;
    const QString port;
    // Whether the run begins at the bootloader: asked for, or found there.
    bool fromBootloader;
    // The generator did not answer, and its bootloader was looked for.
    bool lookedForBootloader = false;
    uint16_t productId = 0;
    uint32_t flashBytes = 0;
    // flashBytes came from the part's flash size register.
    bool flashSizeRead = false;
    // The DB1M option bit of a 1 MiB STM32F42x/43x, as its option bytes give it.
    Db1m db1m = Db1m::NotAsked;
    // The image's data, its gaps left as the erase left them, and its size.
    std::vector<FirmwareSegment> pieces;
    uint64_t total = 0;
};

const RunResult &FirmwareRun::run(GeneratorConnection connection, RunReport *report)
{
    // Until a phase lets it go, the connection stays the caller's to take back.
    connection_ = std::move(connection);
    if (!prepare())
        return result_;
    result_ = RunResult();
    StopLatch latch(report);
    KorvoFwLoader loader(&latch, &latch);
    job_.timings.applyTo(loader);
    Session session(job_, latch, loader);

    using Phase = Step (FirmwareRun::*)(Session &);
    static const Phase phases[] = {
        &FirmwareRun::checkPorts,    &FirmwareRun::leaveFirmware, &FirmwareRun::openBootloader,
        &FirmwareRun::identifyPart,  &FirmwareRun::readFlashSize, &FirmwareRun::checkFits,
        &FirmwareRun::readBanks,     &FirmwareRun::eraseFlash,    &FirmwareRun::writeFlash,
        &FirmwareRun::verifyFlash,   &FirmwareRun::startFirmware, &FirmwareRun::awaitStart,
        &FirmwareRun::proveItRuns,
    };
    for (Phase phase : phases) {
        if (!record((this->*phase)(session)))
            break;
    }
    return result_;
}

GeneratorConnection FirmwareRun::takeConnection()
{
    return std::move(connection_);
}

bool FirmwareRun::record(const Step &step)
{
    if (step.state)
        result_.state = *step.state;
    if (step.readBack)
        result_.readBack = true;
    if (step.erasedCount) {
        result_.erasedUnits = step.erasedUnits;
        result_.erasedCount = step.erasedCount;
    }
    if (step.portGone)
        result_.portGone = true;
    if (step.written)
        result_.bytesWritten = *step.written;
    switch (step.kind) {
    case Step::Next:
        return true;
    case Step::Stop:
        stopped();
        return false;
    case Step::End:
        end(step.outcome, step.status, step.cause);
        return false;
    }
    return false;
}

FirmwareRun::Step FirmwareRun::checkPorts(Session &s)
{
    if (connection_.serialIo && isNetworkPort(connection_.serialIo->name())) {
        const QString refusal = QString::fromUtf8(networkPortFirmwareRefusal);
        return Step::end(RunOutcome::PortFailed, refusal, refusal);
    }
    s.report.status(QStringLiteral("Loading"));
    // Never send a generator into its bootloader without knowing where to
    // find the bootloader afterwards.
    if (job_.portName.isEmpty())
        return Step::end(RunOutcome::PortFailed, QStringLiteral("Couldn't re-initialize Serial Port"),
                         QStringLiteral("no serial port is known for the generator"));
    return Step::next();
}

// Sends the generator to its bootloader, or finds that it does not answer
// (an earlier run may have left it in its bootloader); then lets its
// connection go.
FirmwareRun::Step FirmwareRun::leaveFirmware(Session &s)
{
    Step left = Step::next();
    if (job_.fromBootloader) {
        // Whatever an earlier run left: nothing is known until the bootloader answers.
        left = Step::next().in(GeneratorState::NotKnown);
    } else {
        if (!s.report.phase(RunPhase::CheckGenerator))
            return Step::stop();
        KorvoIo *korvo = connection_.korvoIo.get();
        const SerialIo *serial = connection_.serialIo.get();
        if (!korvo)
            return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't verify KORVO"),
                             QStringLiteral("there is no connection to the generator"));
        if (korvo->probe(3)) {
            if (!s.report.phase(RunPhase::EnterBootloader))
                return Step::stop();
            korvo->enterBootloader();
            if (gone(serial))
                return s.lost(QStringLiteral("Couldn't Initialize bootloader"),
                              QStringLiteral("while ") + phaseName(RunPhase::EnterBootloader))
                    .in(GeneratorState::SentToBootloader);
            Sleep(job_.timings.bootloaderStartMs);
            left = Step::next().in(GeneratorState::SentToBootloader);
        } else if (gone(serial)) {
            return s.lost(QStringLiteral("Couldn't verify KORVO"),
                          QStringLiteral("while ") + phaseName(RunPhase::CheckGenerator));
        } else {
            // An earlier run may have left it in its bootloader: look there.
            diagnosticf(stdout, "the generator does not answer on %s: looking for its bootloader\n",
                        job_.portName.constData());
            s.fromBootloader = true;
            s.lookedForBootloader = true;
            // Nothing was sent that changes it: until its bootloader has
            // answered or not, the generator is as the run found it.
            left = Step::next().in(GeneratorState::Untouched);
        }
    }
    // The bootloader needs the port: the generator connection goes for good.
    connection_.close();
    return left;
}

FirmwareRun::Step FirmwareRun::openBootloader(Session &s)
{
    s.report.status(QStringLiteral("Loading ") + s.shortName);
    if (!s.report.phase(RunPhase::OpenBootloader))
        return Step::stop();
    // This side chooses the transport the port needs; the client opens it
    // at the bootloader's line settings.
    SetLastError(ERROR_SUCCESS);
    std::unique_ptr<SerialIo> transport = newBootloaderTransport(job_.portName);
    // A stop ends the transport's own waits too: the connection to a device
    // server, and the quiet line the synchronisation waits for (the loader,
    // which owns the transport, goes before the latch).
    const StopLatch *latch = &s.report;
    transport->setStopCheck([latch] { return latch->stopRequested(); });
    const BootResult opened = s.loader.openPort(std::move(transport), job_.portName.constData());
    if (opened == BootStopped || (opened != BootOk && s.report.stopRequested()))
        return Step::stop();
    if (opened == BootOpenFailed)
        return Step::end(RunOutcome::PortFailed, QStringLiteral("Couldn't Initialize bootloader"),
                         portOpenCause(job_.portName, s.loader.io));
    if (opened != BootOk && gone(s.loader.io))
        return s.lost(s.lookedForBootloader ? QStringLiteral("Couldn't verify KORVO")
                                            : QStringLiteral("Couldn't Initialize bootloader"),
                      QStringLiteral("while ") + phaseName(RunPhase::OpenBootloader));
    if (opened == BootNoQuiet) {
        // Something keeps sending: no synchronisation byte could be told apart.
        const QString cause = noisyLineCause(s.port, s.loader.io);
        s.loader.closePort();
        return Step::end(RunOutcome::DeviceFailed,
                         s.lookedForBootloader ? QStringLiteral("Couldn't verify KORVO")
                                               : QStringLiteral("Couldn't Initialize bootloader"),
                         cause);
    }
    if (opened != BootOk)
        return bootloaderSilent(s);
    if (s.lookedForBootloader)
        diagnosticf(stdout, "the generator's bootloader answers on %s: an earlier update left it there; this run "
                    "finishes it\n",
                    job_.portName.constData());
    return Step::next().in(s.fromBootloader ? GeneratorState::InBootloaderAsLeft : GeneratorState::InBootloader);
}

FirmwareRun::Step FirmwareRun::bootloaderSilent(Session &s)
{
    const QString hungUp = lineNote(s.loader.io);
    s.loader.closePort();
    if (s.lookedForBootloader)
        return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't verify KORVO"),
                         QStringLiteral("neither the generator nor its bootloader answers on ") + s.port + hungUp)
            .in(GeneratorState::NoAnswer);
    // What answers instead: a generator that runs its firmware is not in its
    // bootloader, whatever was asked or sent.
    GeneratorProbe firmware = awaitGenerator(job_.portName, job_.timings.firmwareAnswerMs);
    if (firmware.answer == GeneratorProbe::Generator) {
        connection_ = std::move(firmware);
        return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                         job_.fromBootloader
                             ? QStringLiteral("the generator on ") + s.port +
                                   QStringLiteral(" runs its firmware, it is not waiting in its bootloader")
                             : QStringLiteral("the generator on ") + s.port +
                                   QStringLiteral(" did not restart into its bootloader; its firmware answers"))
            .in(GeneratorState::RunsFirmware);
    }
    return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                     QStringLiteral("the bootloader does not answer on ") + s.port + hungUp);
}

// Which part, and which erase command it offers. A bootloader left in the
// middle of a command can take the synchronisation byte as the last byte of
// an address and acknowledge it: it still wants the rest of that command,
// GET goes astray, and a second synchronisation reaches it.
FirmwareRun::Step FirmwareRun::identifyPart(Session &s)
{
    KorvoFwLoader &loader = s.loader;
    bool identified = loader.get(nullptr, nullptr) == BootOk && loader.getId(&s.productId) == BootOk;
    if (!identified && loader.sync() == BootOk)
        identified = loader.get(nullptr, nullptr) == BootOk && loader.getId(&s.productId) == BootOk;
    if (!identified && s.report.stopRequested())
        return Step::stop();
    if (!identified && gone(loader.io))
        return s.lost(QStringLiteral("Couldn't Initialize bootloader"),
                      QStringLiteral("while ") + phaseName(RunPhase::OpenBootloader));
    if (!identified)
        return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                         QStringLiteral("the bootloader on ") + s.port +
                             QStringLiteral(" did not say which part it is") + lineNote(loader.io));
    return Step::next();
}

// The part's own flash size, from its flash-size register; the largest part
// with this product id when the register cannot be read.
FirmwareRun::Step FirmwareRun::readFlashSize(Session &s)
{
    const uint32_t tableBytes = stm32FlashSize(s.productId);
    if (const uint32_t reg = stm32FlashSizeRegister(s.productId)) {
        uint8_t kib[2] = {0, 0};
        if (s.loader.readMemory(reg, kib, 2) == BootOk) {
            const uint32_t bytes = (uint32_t(kib[0]) | uint32_t(kib[1]) << 8) * 1024u;
            if (bytes > 0 && bytes <= tableBytes) {
                s.flashBytes = bytes;
                s.flashSizeRead = true;
                diagnosticf(stdout, "flash size register 0x%08x: %u KiB\n", reg, bytes / 1024u);
            } else {
                diagnosticf(stdout, "flash size register 0x%08x holds %u KiB, not a size for product id 0x%04x\n", reg,
                            bytes / 1024u, unsigned(s.productId));
            }
        } else {
            diagnosticf(stdout, "flash size register 0x%08x could not be read\n", reg);
            if (gone(s.loader.io))
                return s.lost(QStringLiteral("Couldn't Initialize bootloader"),
                              QStringLiteral("while ") + phaseName(RunPhase::OpenBootloader));
            // A refused read leaves the bootloader waiting for a command;
            // one that went astray is brought back.
            const BootResult again = s.loader.sync();
            if (again != BootOk && s.report.stopRequested())
                return Step::stop();
            if (again != BootOk)
                return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                                 QStringLiteral("the bootloader on ") + s.port +
                                     QStringLiteral(" stopped answering after a read of its flash size") +
                                     lineNote(s.loader.io));
        }
    }
    if (s.flashBytes == 0 && tableBytes > 0) {
        s.flashBytes = tableBytes;
        diagnosticf(stdout, "taking the largest flash of product id 0x%04x: %u KiB\n", unsigned(s.productId),
                    tableBytes / 1024u);
    }
    return Step::next();
}

FirmwareRun::Step FirmwareRun::checkFits(Session &s)
{
    const QString tooLarge = QString::fromStdString(
        checkFirmwareInFlash(*image_, s.shortName.toStdString(), s.flashBytes, s.productId));
    if (tooLarge.isEmpty())
        return Step::next();
    Step refused = Step::end(RunOutcome::Refused, tooLarge, tooLarge);
    // Nothing was erased. A generator this run switched still holds the
    // firmware it ran: start that again, so that it ends as it was found.
    if (result_.state != GeneratorState::InBootloader || s.loader.go(stm32FlashStart) != BootOk)
        return refused;
    s.loader.closePort();
    GeneratorProbe firmware = awaitGenerator(job_.portName, job_.startWaitMs);
    if (firmware.answer != GeneratorProbe::Generator)
        return std::move(refused).in(GeneratorState::FirmwareSilent);
    connection_ = std::move(firmware);
    return std::move(refused).in(GeneratorState::RunsFirmware);
}

// On a 1 MiB STM32F42x/43x (or one whose size is not known) the DB1M option
// bit says whether the flash is one bank or two, which numbers its sectors
// differently above 512 KiB.
FirmwareRun::Step FirmwareRun::readBanks(Session &s)
{
    const uint32_t word = stm32OptionWordWithDb1m(s.productId);
    if (!word || (s.flashSizeRead && s.flashBytes != stm32Db1mFlashBytes))
        return Step::next();
    uint8_t option[2] = {0, 0};
    if (s.loader.readMemory(word, option, 2) == BootOk) {
        s.db1m = stm32Db1mSet(option) ? Db1m::Set : Db1m::Clear;
        diagnosticf(stdout, "option bytes 0x%08x: 0x%02x%02x, DB1M %s: %s\n", word, option[1], option[0],
                    s.db1m == Db1m::Set ? "set" : "clear",
                    s.db1m == Db1m::Set ? "a 1 MiB flash is two banks of 512 KiB (sectors 0-7 and 12-19)"
                                        : "a 1 MiB flash is one bank (sectors 0-11)");
        return Step::next();
    }
    s.db1m = Db1m::NotRead;
    diagnosticf(stdout, "option bytes 0x%08x could not be read: whether a 1 MiB flash is one bank or two (DB1M) is not "
                "known; only sectors that lie alike in both layouts are erased by number\n",
                word);
    if (gone(s.loader.io))
        return s.lost(QStringLiteral("Couldn't Initialize bootloader"),
                      QStringLiteral("while ") + phaseName(RunPhase::OpenBootloader));
    if (s.loader.sync() != BootOk)
        return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                         QStringLiteral("the bootloader on ") + s.port +
                             QStringLiteral(" stopped answering after a read of its option bytes") +
                             lineNote(s.loader.io));
    return Step::next();
}

FirmwareRun::Step FirmwareRun::eraseFlash(Session &s)
{
    const ErasePlan plan = planErase(*image_, job_.massErase, s.productId,
                                     possibleLayouts(s.productId, s.flashBytes, s.flashSizeRead, s.db1m), s.loader);
    if (!s.report.phase(RunPhase::EraseFlash))
        return Step::stop();
    // Say how long it may take before it starts, and count that down.
    std::vector<KorvoFwLoader::EraseStep> steps;
    QString what = QStringLiteral("Erasing flash");
    if (plan.listed) {
        what = QStringLiteral("Erasing ") + unitsText(plan);
        const QString kind = plan.sectors ? QStringLiteral("sector ") : QStringLiteral("page ");
        for (const FlashUnit &unit : plan.units)
            steps.push_back({kind + QString::number(unit.number), s.loader.unitEraseMs(unit.size)});
        diagnosticf(stdout, "erasing %s: %u KiB\n", unitsText(plan).toLatin1().constData(), plan.bytes / 1024u);
    } else {
        steps.push_back({QString(), s.loader.timings.eraseMs});
    }
    s.loader.beginErase(what, std::move(steps));
    const BootResult erased = plan.listed ? s.loader.eraseList(plan.units) : s.loader.eraseAll();
    // An erase that was not confirmed may have erased anything.
    const GeneratorState unconfirmed = GeneratorState::FlashMaybeErased;
    if (erased == BootStopped) {
        // Stopped between two units: those before were confirmed.
        ErasePlan done = plan;
        done.units.resize(s.loader.erasedUnits());
        return Step::stop()
            .in(GeneratorState::FlashErased)
            .erased(unitsText(done), static_cast<unsigned>(done.units.size()));
    }
    if (erased == BootUnsupported)
        return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't erase flash"),
                         QStringLiteral("the bootloader offers no erase command"))
            .in(unconfirmed);
    // A line that went in the middle of an EXTENDED ERASE may have cut it
    // off before its two-byte count was in: the bootloader then takes what
    // comes next for a count of tens of thousands of sectors, and only its
    // power brings it back.
    const bool extended = !s.loader.offers(Stm32Bootload::CmdErase) &&
                          s.loader.offers(Stm32Bootload::CmdExtendedErase);
    const GeneratorState lostThere = extended ? GeneratorState::EraseCutOff : unconfirmed;
    if (erased != BootOk && gone(s.loader.io))
        return s.lost(QStringLiteral("Couldn't erase flash"),
                      QStringLiteral("while ") + phaseName(RunPhase::EraseFlash))
            .in(lostThere);
    if (erased != BootOk && extended && !lineNote(s.loader.io).isEmpty())
        return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't erase flash"),
                         QStringLiteral("the line hung up during the flash erase"))
            .in(lostThere);
    if (erased != BootOk)
        return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't erase flash"),
                         QStringLiteral("the bootloader did not acknowledge the flash erase") + lineNote(s.loader.io))
            .in(unconfirmed);
    if (plan.listed)
        return Step::next()
            .in(GeneratorState::FlashErased)
            .erased(unitsText(plan), static_cast<unsigned>(plan.units.size()));
    return Step::next().in(GeneratorState::FlashErased);
}

FirmwareRun::Step FirmwareRun::writeFlash(Session &s)
{
    s.pieces = firmwareWritePieces(*image_);
    s.total = 0;
    for (const FirmwareSegment &piece : s.pieces)
        s.total += piece.bytes.size();

    if (!s.report.phase(RunPhase::WriteFlash))
        return Step::stop();
    s.report.status(QStringLiteral("Loading ") + s.shortName);
    uint64_t done = 0;
    for (const FirmwareSegment &piece : s.pieces) {
        s.spanOver(done, piece.bytes.size());
        const uint32_t length = static_cast<uint32_t>(piece.bytes.size());
        uint32_t at = piece.address & ~3u;
        const BootResult written = s.loader.writeMemory(piece.address, piece.bytes.data(), length, &at);
        if (written == BootOk) {
            done += length;
            continue;
        }
        // Even the block whose acknowledgement went missing may be in.
        const GeneratorState partly = GeneratorState::FlashPartlyWritten;
        // The blocks before the one at 'at' were acknowledged.
        const uint64_t acknowledged = done + (at > piece.address ? std::min<uint64_t>(at - piece.address, length) : 0);
        if (written == BootStopped)
            return Step::stop().in(partly).wrote(acknowledged);
        if (gone(s.loader.io))
            return s.lost(QStringLiteral("Couldn't load new firmware"),
                          QStringLiteral("while ") + phaseName(RunPhase::WriteFlash) + QStringLiteral(" at ") +
                              hex32(at))
                .in(partly)
                .wrote(acknowledged);
        return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't load new firmware"),
                         QStringLiteral("the bootloader did not acknowledge the write at ") + hex32(at) +
                             lineNote(s.loader.io))
            .in(partly)
            .wrote(acknowledged);
    }
    s.report.update(100.0);
    // With a read-back to come, the image is not verified until it is done.
    return Step::next().in(job_.verify ? GeneratorState::FirmwareNotVerified : GeneratorState::FirmwareNotStarted).wrote(done);
}

FirmwareRun::Step FirmwareRun::verifyFlash(Session &s)
{
    if (!job_.verify)
        return Step::next();
    if (!s.report.phase(RunPhase::VerifyFlash))
        return Step::stop();
    s.report.status(QStringLiteral("Verifying ") + s.shortName);
    uint64_t done = 0;
    for (const FirmwareSegment &piece : s.pieces) {
        s.spanOver(done, piece.bytes.size());
        const uint32_t length = static_cast<uint32_t>(piece.bytes.size());
        uint32_t where = 0;
        const BootResult checked = s.loader.verifyMemory(piece.address, piece.bytes.data(), length, &where);
        const QString address = hex32(where);
        if (checked == BootStopped)
            return Step::stop();
        if (checked == BootVerifyFailed)
            return Step::end(RunOutcome::DeviceFailed,
                             QStringLiteral("Couldn't verify new firmware\nFirst difference at ") + address,
                             QStringLiteral("the flash read back differs from the image at ") + address)
                .in(GeneratorState::FlashDiffers);
        if (checked != BootOk && gone(s.loader.io))
            return s.lost(QStringLiteral("Couldn't verify new firmware\nReading back ") + address +
                              QStringLiteral(" failed"),
                          QStringLiteral("while reading the flash back at ") + address);
        if (checked != BootOk)
            return Step::end(RunOutcome::DeviceFailed,
                             QStringLiteral("Couldn't verify new firmware\nReading back ") + address +
                                 QStringLiteral(" failed"),
                             QStringLiteral("the bootloader did not answer the read-back at ") + address +
                                 lineNote(s.loader.io));
        done += length;
    }
    s.report.update(100.0);
    return Step::next().in(GeneratorState::FirmwareNotStarted).readBackDone();
}

FirmwareRun::Step FirmwareRun::startFirmware(Session &s)
{
    if (!s.report.phase(RunPhase::StartFirmware))
        return Step::stop();
    const BootResult started = s.loader.go(stm32FlashStart);
    if (started != BootOk && gone(s.loader.io))
        return s.lost(QStringLiteral("Couldn't reboot KORVO"),
                      QStringLiteral("while ") + phaseName(RunPhase::StartFirmware));
    if (started != BootOk)
        return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't reboot KORVO"),
                         QStringLiteral("the bootloader did not acknowledge the start command") +
                             lineNote(s.loader.io));
    // GO is acknowledged before the jump: only the generator's own answer
    // shows that the new firmware runs.
    return Step::next().in(GeneratorState::NewFirmwareSilent);
}

FirmwareRun::Step FirmwareRun::awaitStart(Session &s)
{
    // A report where the new firmware was started: whoever shows where the
    // generator is left learns it before the wait for its answer.
    if (!s.report.update(100.0))
        return Step::stop();
    return Step::next();
}

FirmwareRun::Step FirmwareRun::proveItRuns(Session &s)
{
    // The bootloader's port, closed before the generator is asked at 8N1.
    s.loader.closePort();
    // A stop ends the wait at once: the new firmware was started, and
    // whether it answers is all that is left to learn.
    const StopLatch *latch = &s.report;
    GeneratorProbe started =
        awaitGenerator(job_.portName, job_.startWaitMs, [latch] { return latch->stopRequested(); });
    if (started.answer != GeneratorProbe::Generator && s.report.stopRequested())
        return Step::stop();
    if (started.answer != GeneratorProbe::Generator)
        return Step::end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't reboot KORVO"),
                         QStringLiteral("the generator does not answer on ") + s.port +
                             QStringLiteral(" after its new firmware was started"));
    // The generator answers again with its firmware: its connection goes to
    // the caller.
    connection_ = std::move(started);
    return Step::end(RunOutcome::Done,
                     job_.verify ? s.shortName + QStringLiteral(" Loaded Successfully")
                                 : s.shortName + QStringLiteral(" Loaded Successfully (not read back)"),
                     QString())
        .in(GeneratorState::FirmwareUpdated);
}
