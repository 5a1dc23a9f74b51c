#include "FirmwareRun.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include <QFileInfo>
#include <QStringList>

#include "FirmwareChecks.h"
#include "FlashLayout.h"
#include "GeneratorProbe.h"
#include "KorvoFwLoader.h"
#include "KorvoIo.h"
#include "PortOpen.h"
#include "PortTransport.h"
#include "SerialIo.h"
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

} // namespace

FirmwareRun::FirmwareRun(FirmwareJob job)
    : job_(std::move(job))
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

    const QByteArray path = job_.fileName.toLocal8Bit();
    std::string reason;
    if (!readFirmwareImage(path.constData(), image_, &reason)) {
        std::printf("readHexFile: %s\n", reason.c_str());
        const QString why = QString::fromLocal8Bit(reason.c_str());
        end(RunOutcome::Refused, QStringLiteral("Couldn't read ") + job_.fileName + QLatin1Char('\n') + why, why);
        return false;
    }
    std::printf("readHexFile: %u bytes, [0x%08x - 0x%08x] in %zu block%s\n", image_.dataBytes(), image_.start(),
                image_.end(), image_.segments.size(), image_.segments.size() == 1 ? "" : "s");
    // An image that could not start from the flash never reaches the generator.
    const QString problem = QString::fromStdString(checkFirmwareImage(image_));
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

const RunResult &FirmwareRun::run(SerialIo *&serialIo, KorvoIo *&korvoIo, RunReport *report)
{
    if (!prepare())
        return result_;
    result_ = RunResult();
    StopLatch r(report);
    const QString shortName = QFileInfo(job_.fileName).fileName();
    const QString port = QString::fromLocal8Bit(job_.portName);

    // The generator answers again with its firmware: its connection goes to
    // the caller.
    auto handBack = [&](GeneratorProbe &probe) {
        korvoIo = probe.korvoIo.release();
        serialIo = probe.serialIo.release();
    };
    // The adapter was unplugged: nothing more can reach the generator, so
    // the run ends at once, the generator's state as far as it is known.
    auto lost = [&](const QString &status, const QString &during) -> const RunResult & {
        result_.portGone = true;
        return end(RunOutcome::DeviceFailed, status, unpluggedCause(port, during));
    };

    if (serialIo && isNetworkPort(serialIo->name())) {
        const QString refusal = QString::fromUtf8(networkPortFirmwareRefusal);
        return end(RunOutcome::PortFailed, refusal, refusal);
    }
    r.status(QStringLiteral("Loading"));
    // Never send a generator into its bootloader without knowing where to
    // find the bootloader afterwards.
    if (job_.portName.isEmpty())
        return end(RunOutcome::PortFailed, QStringLiteral("Couldn't re-initialize Serial Port"),
                   QStringLiteral("no serial port is known for the generator"));

    // Whether the run begins at the bootloader: asked for, or found there.
    bool fromBootloader = job_.fromBootloader;
    bool lookedForBootloader = false;
    if (!fromBootloader) {
        if (!r.phase(RunPhase::CheckGenerator))
            return stopped();
        if (!korvoIo)
            return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't verify KORVO"),
                       QStringLiteral("there is no connection to the generator"));
        if (korvoIo->probe(3)) {
            if (!r.phase(RunPhase::EnterBootloader))
                return stopped();
            korvoIo->enterBootloader();
            result_.state = GeneratorState::SentToBootloader;
            if (gone(serialIo))
                return lost(QStringLiteral("Couldn't Initialize bootloader"),
                            QStringLiteral("while ") + phaseName(RunPhase::EnterBootloader));
            Sleep(job_.timings.bootloaderStartMs);
        } else if (gone(serialIo)) {
            return lost(QStringLiteral("Couldn't verify KORVO"),
                        QStringLiteral("while ") + phaseName(RunPhase::CheckGenerator));
        } else {
            // An earlier run may have left it in its bootloader: look there.
            std::printf("the generator does not answer on %s: looking for its bootloader\n",
                        job_.portName.constData());
            fromBootloader = true;
            lookedForBootloader = true;
            result_.state = GeneratorState::NoAnswer;
        }
    } else {
        // Whatever an earlier run left: nothing is known until the bootloader answers.
        result_.state = GeneratorState::NotKnown;
    }
    // The bootloader needs the port: the generator connection goes for good.
    delete korvoIo;
    korvoIo = nullptr;
    delete serialIo;
    serialIo = nullptr;

    r.status(QStringLiteral("Loading ") + shortName);
    if (!r.phase(RunPhase::OpenBootloader))
        return stopped();
    KorvoFwLoader loader(&r);
    job_.timings.applyTo(loader);
    // The bootloader's port, closed before the generator is asked at 8N1.
    auto closeBootloaderPort = [&loader] {
        delete loader.io;
        loader.io = nullptr;
    };
    SetLastError(ERROR_SUCCESS);
    const BootResult opened = loader.openPort(job_.portName.constData());
    if (opened == BootOpenFailed)
        return end(RunOutcome::PortFailed, QStringLiteral("Couldn't Initialize bootloader"),
                   portOpenCause(job_.portName, loader.io));
    if (opened != BootOk && gone(loader.io))
        return lost(lookedForBootloader ? QStringLiteral("Couldn't verify KORVO")
                                        : QStringLiteral("Couldn't Initialize bootloader"),
                    QStringLiteral("while ") + phaseName(RunPhase::OpenBootloader));
    if (opened != BootOk) {
        const QString hungUp = lineNote(loader.io);
        closeBootloaderPort();
        if (!lookedForBootloader) {
            // What answers instead: a generator that runs its firmware is
            // not in its bootloader, whatever was asked or sent.
            GeneratorProbe firmware = awaitGenerator(job_.portName, job_.timings.firmwareAnswerMs);
            if (firmware.answer == GeneratorProbe::Generator) {
                handBack(firmware);
                result_.state = GeneratorState::RunsFirmware;
                return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                           job_.fromBootloader
                               ? QStringLiteral("the generator on ") + port +
                                     QStringLiteral(" runs its firmware, it is not waiting in its bootloader")
                               : QStringLiteral("the generator on ") + port +
                                     QStringLiteral(" did not restart into its bootloader; its firmware answers"));
            }
        }
        if (lookedForBootloader)
            return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't verify KORVO"),
                       QStringLiteral("neither the generator nor its bootloader answers on ") + port + hungUp);
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                   QStringLiteral("the bootloader does not answer on ") + port + hungUp);
    }
    result_.state = fromBootloader ? GeneratorState::InBootloaderAsLeft : GeneratorState::InBootloader;
    if (lookedForBootloader)
        std::printf("the generator's bootloader answers on %s: an earlier update left it there; this run "
                    "finishes it\n",
                    job_.portName.constData());

    // Which part, and which erase command it offers. A bootloader left in
    // the middle of a command can take the synchronisation byte as the last
    // byte of an address and acknowledge it: it still wants the rest of that
    // command, GET goes astray, and a second synchronisation reaches it.
    uint16_t productId = 0;
    bool identified = loader.get(nullptr, nullptr) == BootOk && loader.getId(&productId) == BootOk;
    if (!identified && loader.sync() == BootOk)
        identified = loader.get(nullptr, nullptr) == BootOk && loader.getId(&productId) == BootOk;
    if (!identified && gone(loader.io))
        return lost(QStringLiteral("Couldn't Initialize bootloader"),
                    QStringLiteral("while ") + phaseName(RunPhase::OpenBootloader));
    if (!identified)
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                   QStringLiteral("the bootloader on ") + port + QStringLiteral(" did not say which part it is") +
                       lineNote(loader.io));

    // The part's own flash size, from its flash-size register; the largest
    // part with this product id when the register cannot be read.
    const uint32_t tableBytes = stm32FlashSize(productId);
    uint32_t flashBytes = 0;
    if (const uint32_t reg = stm32FlashSizeRegister(productId)) {
        uint8_t kib[2] = {0, 0};
        if (loader.readMemory(reg, kib, 2) == BootOk) {
            const uint32_t bytes = (uint32_t(kib[0]) | uint32_t(kib[1]) << 8) * 1024u;
            if (bytes > 0 && bytes <= tableBytes) {
                flashBytes = bytes;
                std::printf("flash size register 0x%08x: %u KiB\n", reg, bytes / 1024u);
            } else {
                std::printf("flash size register 0x%08x holds %u KiB, not a size for product id 0x%04x\n", reg,
                            bytes / 1024u, unsigned(productId));
            }
        } else {
            std::printf("flash size register 0x%08x could not be read\n", reg);
            if (gone(loader.io))
                return lost(QStringLiteral("Couldn't Initialize bootloader"),
                            QStringLiteral("while ") + phaseName(RunPhase::OpenBootloader));
            // A refused read leaves the bootloader waiting for a command;
            // one that went astray is brought back.
            if (loader.sync() != BootOk)
                return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                           QStringLiteral("the bootloader on ") + port +
                               QStringLiteral(" stopped answering after a read of its flash size") +
                               lineNote(loader.io));
        }
    }
    if (flashBytes == 0 && tableBytes > 0) {
        flashBytes = tableBytes;
        std::printf("taking the largest flash of product id 0x%04x: %u KiB\n", unsigned(productId),
                    tableBytes / 1024u);
    }
    const QString tooLarge = QString::fromStdString(checkFirmwareFits(image_, flashBytes, productId));
    if (!tooLarge.isEmpty()) {
        // Nothing was erased. A generator this run switched still holds the
        // firmware it ran: start that again, so that it ends as it was found.
        if (result_.state == GeneratorState::InBootloader && loader.go(stm32FlashStart) == BootOk) {
            closeBootloaderPort();
            GeneratorProbe firmware = awaitGenerator(job_.portName, job_.startWaitMs);
            if (firmware.answer == GeneratorProbe::Generator) {
                handBack(firmware);
                result_.state = GeneratorState::RunsFirmware;
            } else {
                result_.state = GeneratorState::FirmwareSilent;
            }
        }
        return end(RunOutcome::Refused, tooLarge, tooLarge);
    }

    // Only the pages or sectors the image covers are erased, unless the
    // layout is not known or the whole flash was asked for.
    const FlashLayout layout = stm32FlashLayout(productId, flashBytes);
    std::vector<FlashUnit> units;
    bool listed = false;
    if (job_.massErase) {
        std::printf("erasing the whole flash, as asked\n");
    } else if (!layout.known()) {
        std::printf("the flash layout of product id 0x%04x is not known: erasing the whole flash\n",
                    unsigned(productId));
    } else if (!flashUnitsFor(layout, image_, units)) {
        std::printf("the image lies outside the flash layout: erasing the whole flash\n");
    } else {
        listed = true;
        for (const FlashUnit &unit : units) {
            if (unit.number > 0xFF && !loader.offers(Stm32Bootload::CmdExtendedErase)) {
                std::printf("page %u cannot be named to ERASE: erasing the whole flash\n", unsigned(unit.number));
                listed = false;
                break;
            }
        }
    }
    std::vector<uint16_t> numbers;
    uint32_t eraseBytes = 0;
    for (const FlashUnit &unit : units) {
        numbers.push_back(unit.number);
        eraseBytes += unit.size;
    }

    if (!r.phase(RunPhase::EraseFlash))
        return stopped();
    // A mass erase with EXTENDED ERASE (STM32F4) takes up to half a minute:
    // say so before it starts.
    r.status(loader.offers(Stm32Bootload::CmdErase)
                 ? QStringLiteral("Erasing flash")
                 : QStringLiteral("Erasing flash, this can take up to 40 seconds"));
    if (listed)
        std::printf("erasing %s %s: %u KiB\n", layout.sectors ? "sectors" : "pages",
                    unitList(units).toLatin1().constData(), eraseBytes / 1024u);
    result_.state = GeneratorState::FlashMaybeErased;
    const BootResult erased = listed ? loader.eraseList(numbers) : loader.eraseAll();
    if (erased == BootUnsupported)
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't erase flash"),
                   QStringLiteral("the bootloader offers no erase command"));
    if (erased != BootOk && gone(loader.io))
        return lost(QStringLiteral("Couldn't erase flash"), QStringLiteral("while ") + phaseName(RunPhase::EraseFlash));
    if (erased != BootOk)
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't erase flash"),
                   QStringLiteral("the bootloader did not acknowledge the flash erase") + lineNote(loader.io));
    result_.state = GeneratorState::FlashErased;

    // The image's data, its gaps left as the erase left them.
    const std::vector<FirmwareSegment> pieces = firmwareWritePieces(image_);
    uint64_t total = 0;
    for (const FirmwareSegment &piece : pieces)
        total += piece.bytes.size();
    auto spanOf = [total](uint64_t from, uint64_t bytes) {
        return std::make_pair(from * 100.0 / double(total), (from + bytes) * 100.0 / double(total));
    };

    if (!r.phase(RunPhase::WriteFlash))
        return stopped();
    r.status(QStringLiteral("Loading ") + shortName);
    uint64_t done = 0;
    for (const FirmwareSegment &piece : pieces) {
        const auto span = spanOf(done, piece.bytes.size());
        loader.setSpan(span.first, span.second);
        loader.blocksWritten = 0;
        const uint32_t length = static_cast<uint32_t>(piece.bytes.size());
        const BootResult written = loader.writeMemory(piece.address, piece.bytes.data(), length);
        if (written != BootOk) {
            // Even the block whose acknowledgement went missing may be in.
            result_.state = GeneratorState::FlashPartlyWritten;
            if (written == BootStopped)
                return stopped();
            const uint32_t at = (piece.address & ~3u) + loader.blocksWritten * Stm32Bootload::MaxBlock;
            if (gone(loader.io))
                return lost(QStringLiteral("Couldn't load new firmware"),
                            QStringLiteral("while ") + phaseName(RunPhase::WriteFlash) + QStringLiteral(" at ") +
                                hex32(at));
            return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't load new firmware"),
                       QStringLiteral("the bootloader did not acknowledge the write at ") + hex32(at) +
                           lineNote(loader.io));
        }
        done += length;
    }
    r.update(100.0);
    result_.state = GeneratorState::FirmwareNotStarted;

    if (job_.verify) {
        if (!r.phase(RunPhase::VerifyFlash))
            return stopped();
        r.status(QStringLiteral("Verifying ") + shortName);
        done = 0;
        for (const FirmwareSegment &piece : pieces) {
            const auto span = spanOf(done, piece.bytes.size());
            loader.setSpan(span.first, span.second);
            const uint32_t length = static_cast<uint32_t>(piece.bytes.size());
            uint32_t where = 0;
            const BootResult checked = loader.verifyMemory(piece.address, piece.bytes.data(), length, &where);
            const QString address = hex32(where);
            if (checked == BootStopped)
                return stopped();
            if (checked == BootVerifyFailed) {
                result_.state = GeneratorState::FlashDiffers;
                return end(RunOutcome::DeviceFailed,
                           QStringLiteral("Couldn't verify new firmware\nFirst difference at ") + address,
                           QStringLiteral("the flash read back differs from the image at ") + address);
            }
            if (checked != BootOk && gone(loader.io))
                return lost(QStringLiteral("Couldn't verify new firmware\nReading back ") + address +
                                QStringLiteral(" failed"),
                            QStringLiteral("while reading the flash back at ") + address);
            if (checked != BootOk)
                return end(RunOutcome::DeviceFailed,
                           QStringLiteral("Couldn't verify new firmware\nReading back ") + address +
                               QStringLiteral(" failed"),
                           QStringLiteral("the bootloader did not answer the read-back at ") + address +
                               lineNote(loader.io));
            done += length;
        }
        r.update(100.0);
        result_.readBack = true;
    }

    if (!r.phase(RunPhase::StartFirmware))
        return stopped();
    const BootResult startedFirmware = loader.go(stm32FlashStart);
    if (startedFirmware != BootOk && gone(loader.io))
        return lost(QStringLiteral("Couldn't reboot KORVO"),
                    QStringLiteral("while ") + phaseName(RunPhase::StartFirmware));
    if (startedFirmware != BootOk)
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't reboot KORVO"),
                   QStringLiteral("the bootloader did not acknowledge the start command") + lineNote(loader.io));
    // GO is acknowledged before the jump: only the generator's own answer
    // shows that the new firmware runs.
    result_.state = GeneratorState::NewFirmwareSilent;
    closeBootloaderPort();
    GeneratorProbe started = awaitGenerator(job_.portName, job_.startWaitMs);
    if (started.answer != GeneratorProbe::Generator)
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't reboot KORVO"),
                   QStringLiteral("the generator does not answer on ") + port +
                       QStringLiteral(" after its new firmware was started"));
    handBack(started);
    result_.state = GeneratorState::FirmwareUpdated;
    return end(RunOutcome::Done,
               job_.verify ? shortName + QStringLiteral(" Loaded Successfully")
                           : shortName + QStringLiteral(" Loaded Successfully (not read back)"),
               QString());
}
