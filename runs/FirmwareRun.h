// The firmware update, as the wizard's firmware page and the command line
// run it: read the Intel HEX file and check its image, check that the
// generator answers (or find its bootloader, where an earlier run left it),
// switch it into its STM32 system bootloader, open the port again for the
// bootloader, read the part's flash size and check that the image fits,
// erase the pages or sectors the image covers, write the image, read it
// back, start it and check that the generator answers. No widgets: the
// caller shows the reports and the result.
#pragma once

#include <cstdint>

#include <QByteArray>
#include <QString>

#include "FirmwareImage.h"
#include "RunReport.h"
#include "RunResult.h"
#include "RunTimings.h"

class KorvoIo;
class SerialIo;

struct FirmwareJob {
    // The Intel HEX file, its path as the user chose it.
    QString fileName;
    // The port the generator hangs on, as SIoWin::open takes it: the port
    // that is opened again for the bootloader.
    QByteArray portName;
    // The generator already waits in its bootloader (an earlier run switched
    // it): no check, no switch; the run begins with the bootloader work.
    bool fromBootloader = false;
    // Read the flash back after writing and compare it with the image; GO
    // only when they are the same.
    bool verify = true;
    // Erase the whole flash instead of the pages or sectors the image covers.
    bool massErase = false;
    // How long the generator's firmware may take to answer after it was
    // started.
    unsigned startWaitMs = 5000;
    // The run's other waits and time-outs.
    RunTimings timings;
};

class FirmwareRun {
public:
    explicit FirmwareRun(FirmwareJob job);
    ~FirmwareRun();

    FirmwareRun(const FirmwareRun &) = delete;
    FirmwareRun &operator=(const FirmwareRun &) = delete;

    // Checks that the port can carry a firmware update (not a network port)
    // and reads the file into a memory image and checks it; nothing goes to
    // the device. False when the port (outcome PortFailed) or the file
    // (outcome Refused) is refused: result() then says why. Quick: the wizard
    // calls it on its GUI thread.
    bool prepare();

    // The device work, on whatever thread the caller runs it (prepare()
    // first if that has not been done). serialIo and korvoIo are the open
    // generator connection: once the generator has been told to restart into
    // its bootloader, or does not answer and its bootloader is looked for,
    // they are deleted and set to null (the port must be free for the
    // bootloader). When the run ends with the generator's firmware
    // answering again (the new one, or the old one restarted), they hold
    // that new connection, for the caller to keep or delete. Reports go to
    // report (may be null); a report that answers false stops the run at
    // the next block or before the next phase. Returns result().
    const RunResult &run(SerialIo *&serialIo, KorvoIo *&korvoIo, RunReport *report);

    const RunResult &result() const { return result_; }
    const FirmwareJob &job() const { return job_; }
    // The image read by prepare(): where its data starts, and how many
    // bytes of data it holds.
    uint32_t imageBase() const { return image_.start(); }
    uint32_t imageSize() const { return image_.dataBytes(); }

private:
    const RunResult &end(RunOutcome outcome, const QString &status, const QString &cause);
    const RunResult &stopped();

    FirmwareJob job_;
    bool prepared_ = false;
    bool accepted_ = false;
    FirmwareImage image_;
    RunResult result_;
};
