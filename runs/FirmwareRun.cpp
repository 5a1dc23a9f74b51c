#include "FirmwareRun.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include <QFileInfo>

#include "FirmwareChecks.h"
#include "FirmwareFile.h"
#include "KorvoFwLoader.h"
#include "KorvoIo.h"
#include "PortOpen.h"
#include "PortTransport.h"
#include "SerialIo.h"
#include "StopLatch.h"

namespace {

// How long the generator gets to restart into its bootloader before the port
// is opened again.
constexpr DWORD bootloaderStartMs = 1000;

// " (the line hung up)" when the transport has lost its line, else nothing.
QString lineNote(SerialIo *io)
{
    return io && io->waitReadable(1) < 0 ? QStringLiteral(" (the line hung up)") : QString();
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
    // server's line settings.
    if (isNetworkPort(job_.portName.constData())) {
        const QString refusal = QString::fromUtf8(networkPortFirmwareRefusal);
        end(RunOutcome::PortFailed, refusal, refusal);
        return false;
    }

    const QByteArray path = job_.fileName.toLocal8Bit();
    uint8_t *data = nullptr;
    std::string reason;
    if (!readHexFile(path.constData(), &data, &size_, &base_, 0, &reason)) {
        const QString why = QString::fromLocal8Bit(reason.c_str());
        end(RunOutcome::Refused, QStringLiteral("Couldn't read ") + job_.fileName + QLatin1Char('\n') + why, why);
        return false;
    }
    image_.reset(data);
    // An image that could not start from the flash never reaches the generator.
    const QString problem = QString::fromStdString(checkFirmwareImage(image_.get(), size_, base_));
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

    if (!job_.fromBootloader) {
        if (!r.phase(RunPhase::CheckGenerator))
            return stopped();
        if (!korvoIo)
            return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't verify KORVO"),
                       QStringLiteral("there is no connection to the generator"));
        if (!korvoIo->probe(3))
            return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't verify KORVO"),
                       QStringLiteral("the generator does not answer on ") + port);
        if (!r.phase(RunPhase::EnterBootloader))
            return stopped();
        korvoIo->enterBootloader();
        result_.state = GeneratorState::SentToBootloader;
        Sleep(bootloaderStartMs);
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
    SetLastError(ERROR_SUCCESS);
    const BootResult opened = loader.openPort(job_.portName.constData());
    if (opened == BootOpenFailed)
        return end(RunOutcome::PortFailed, QStringLiteral("Couldn't Initialize bootloader"),
                   portOpenCause(job_.portName));
    if (opened != BootOk)
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                   QStringLiteral("the bootloader does not answer on ") + port + lineNote(loader.io));
    result_.state = job_.fromBootloader ? GeneratorState::InBootloaderAsLeft : GeneratorState::InBootloader;

    // Which part, and which erase command it offers. A bootloader left in
    // the middle of a command can take the synchronisation byte as the last
    // byte of an address and acknowledge it: it still wants the rest of that
    // command, GET goes astray, and a second synchronisation reaches it.
    uint16_t productId = 0;
    bool identified = loader.get(nullptr, nullptr) == BootOk && loader.getId(&productId) == BootOk;
    if (!identified && loader.sync() == BootOk)
        identified = loader.get(nullptr, nullptr) == BootOk && loader.getId(&productId) == BootOk;
    if (!identified)
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't Initialize bootloader"),
                   QStringLiteral("the bootloader on ") + port + QStringLiteral(" did not say which part it is") +
                       lineNote(loader.io));
    const QString tooLarge = QString::fromStdString(checkFirmwareFits(size_, productId));
    if (!tooLarge.isEmpty())
        return end(RunOutcome::Refused, tooLarge, tooLarge);

    if (!r.phase(RunPhase::EraseFlash))
        return stopped();
    // A mass erase with EXTENDED ERASE (STM32F4) takes up to half a minute:
    // say so before it starts.
    r.status(loader.offers(Stm32Bootload::CmdErase)
                 ? QStringLiteral("Erasing flash")
                 : QStringLiteral("Erasing flash, this can take up to 40 seconds"));
    result_.state = GeneratorState::FlashMaybeErased;
    const BootResult erased = loader.eraseAll();
    if (erased == BootUnsupported)
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't erase flash"),
                   QStringLiteral("the bootloader offers no erase command"));
    if (erased != BootOk)
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't erase flash"),
                   QStringLiteral("the bootloader did not acknowledge the flash erase") + lineNote(loader.io));
    result_.state = GeneratorState::FlashErased;

    if (!r.phase(RunPhase::WriteFlash))
        return stopped();
    r.status(QStringLiteral("Loading ") + shortName);
    loader.blocksWritten = 0;
    const BootResult written = loader.writeMemory(base_, image_.get(), size_);
    if (written != BootOk) {
        // Even the block whose acknowledgement went missing may be in.
        result_.state = GeneratorState::FlashPartlyWritten;
        if (written == BootStopped)
            return stopped();
        const uint32_t at = base_ + loader.blocksWritten * Stm32Bootload::MaxBlock;
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't load new firmware"),
                   QStringLiteral("the bootloader did not acknowledge the write at 0x%1")
                           .arg(at, 8, 16, QLatin1Char('0')) +
                       lineNote(loader.io));
    }
    r.update(100.0);
    result_.state = GeneratorState::FirmwareNotStarted;

    if (job_.verify) {
        if (!r.phase(RunPhase::VerifyFlash))
            return stopped();
        r.status(QStringLiteral("Verifying ") + shortName);
        uint32_t where = 0;
        const BootResult checked = loader.verifyMemory(base_, image_.get(), size_, &where);
        const QString address = QStringLiteral("0x%1").arg(where, 8, 16, QLatin1Char('0'));
        if (checked == BootStopped)
            return stopped();
        if (checked == BootVerifyFailed) {
            result_.state = GeneratorState::FlashDiffers;
            return end(RunOutcome::DeviceFailed,
                       QStringLiteral("Couldn't verify new firmware\nFirst difference at ") + address,
                       QStringLiteral("the flash read back differs from the image at ") + address);
        }
        if (checked != BootOk)
            return end(RunOutcome::DeviceFailed,
                       QStringLiteral("Couldn't verify new firmware\nReading back ") + address + QStringLiteral(" failed"),
                       QStringLiteral("the bootloader did not answer the read-back at ") + address + lineNote(loader.io));
        r.update(100.0);
    }

    if (!r.phase(RunPhase::StartFirmware))
        return stopped();
    if (loader.go(base_) != BootOk)
        return end(RunOutcome::DeviceFailed, QStringLiteral("Couldn't reboot KORVO"),
                   QStringLiteral("the bootloader did not acknowledge the start command") + lineNote(loader.io));
    result_.state = GeneratorState::FirmwareUpdated;
    return end(RunOutcome::Done, shortName + QStringLiteral(" Loaded Successfully"), QString());
}
