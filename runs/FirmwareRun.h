// The firmware update, as the wizard's firmware page and the command line
// run it: read the Intel HEX file and check its image, check that the
// generator answers, switch it into its STM32 system bootloader, open the
// port again for the bootloader, check that the image fits the part's flash,
// erase the flash with the command the part offers, write the image, read it
// back and start it. No widgets: the caller shows the reports and the result.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <QByteArray>
#include <QString>

#include "RunReport.h"
#include "RunResult.h"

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
    // its bootloader they are deleted and set to null (the port must be free
    // for the bootloader). Reports go to report (may be null); a report that
    // answers false stops the run at the next block or before the next phase.
    // Returns result().
    const RunResult &run(SerialIo *&serialIo, KorvoIo *&korvoIo, RunReport *report);

    const RunResult &result() const { return result_; }
    const FirmwareJob &job() const { return job_; }
    // The image read by prepare(): its device address and length.
    uint32_t imageBase() const { return base_; }
    uint32_t imageSize() const { return size_; }

private:
    struct FreeDeleter {
        void operator()(uint8_t *p) const { std::free(p); }
    };

    const RunResult &end(RunOutcome outcome, const QString &status, const QString &cause);
    const RunResult &stopped();

    FirmwareJob job_;
    bool prepared_ = false;
    bool accepted_ = false;
    std::unique_ptr<uint8_t, FreeDeleter> image_;
    uint32_t size_ = 0;
    uint32_t base_ = 0;
    RunResult result_;
};
