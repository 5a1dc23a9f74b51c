// The firmware update, as the wizard's firmware page and the command line
// run it: read the Intel HEX file and check its image, check that the
// generator answers (or find its bootloader, where an earlier run left it),
// switch it into its STM32 system bootloader, open the port again for the
// bootloader, read the part's flash size and check that the image fits,
// read how its flash is divided into banks where that can vary, erase the
// pages or sectors the image covers, write the image, read it
// back, start it and check that the generator answers. No widgets: the
// caller shows the reports and the result.
#pragma once

#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QString>

#include "FirmwareImage.h"
#include "GeneratorProbe.h"
#include "RunReport.h"
#include "RunResult.h"
#include "RunTimings.h"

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
    // The image another run read from fileName and checked (image()), for
    // runs on several ports that share one file: prepare() then checks the
    // port only. Never changed by a run.
    std::shared_ptr<const FirmwareImage> image;
};

class FirmwareRun {
public:
    explicit FirmwareRun(FirmwareJob job);
    ~FirmwareRun();

    FirmwareRun(const FirmwareRun &) = delete;
    FirmwareRun &operator=(const FirmwareRun &) = delete;

    // Checks that the port can carry a firmware update (not a network port)
    // and reads the file into a memory image and checks it (all its data in
    // the flash, as far as any known part has flash; an image that can
    // start from the flash); nothing goes to the device. False when the port (outcome PortFailed) or the file
    // (outcome Refused) is refused: result() then says why. Quick: the wizard
    // calls it on its GUI thread.
    bool prepare();

    // The device work, on whatever thread the caller runs it (prepare()
    // first if that has not been done). connection is the open generator
    // connection (empty when the generator waits in its bootloader), and the
    // run owns it from now on: once the generator has been told to restart
    // into its bootloader, or does not answer and its bootloader is looked
    // for, it is closed (the port must be free for the bootloader). Reports
    // go to report (may be null); a report that answers false stops the run
    // at the next block or before the next phase. Returns result().
    const RunResult &run(GeneratorConnection connection, RunReport *report);

    // After run(): the generator connection the run ended with, for the
    // caller to keep or close. The connection it was given when the run
    // ended before it let that go; a new one when the generator's firmware
    // answered again at the end (the new firmware, or the old one
    // restarted); else an empty one. Call it on the thread that keeps the
    // connection, once run() has returned.
    GeneratorConnection takeConnection();

    const RunResult &result() const { return result_; }
    const FirmwareJob &job() const { return job_; }
    // The image read by prepare(): where its data starts, and how many
    // bytes of data it holds.
    uint32_t imageBase() const { return image_->start(); }
    uint32_t imageSize() const { return image_->dataBytes(); }
    // The image once prepare() has accepted it, to hand to other runs
    // (FirmwareJob::image).
    std::shared_ptr<const FirmwareImage> image() const { return accepted_ ? image_ : nullptr; }

private:
    // What the phases share while the run goes on.
    struct Session;
    // How a phase ended: where it left the generator, and whether the run
    // goes on or how it ends.
    struct Step;

    // The phases, in the order the run goes through them. Each reports its
    // own RunPhase and status lines; none writes the result: run() records
    // the Step each one returns, before the next one begins.
    Step checkPorts(Session &s);
    Step leaveFirmware(Session &s);
    Step openBootloader(Session &s);
    Step identifyPart(Session &s);
    Step readFlashSize(Session &s);
    Step checkFits(Session &s);
    Step readBanks(Session &s);
    Step eraseFlash(Session &s);
    Step writeFlash(Session &s);
    Step verifyFlash(Session &s);
    Step startFirmware(Session &s);
    Step awaitStart(Session &s);
    Step proveItRuns(Session &s);

    // The bootloader did not answer its synchronisation: what answers instead.
    Step bootloaderSilent(Session &s);
    // Where the step left the generator, and how the run ends when it ends
    // there. False when the run ends.
    bool record(const Step &step);

    const RunResult &end(RunOutcome outcome, const QString &status, const QString &cause);
    const RunResult &stopped();

    FirmwareJob job_;
    bool prepared_ = false;
    bool accepted_ = false;
    std::shared_ptr<const FirmwareImage> image_;
    RunResult result_;
    // The generator connection while the run holds it (see takeConnection).
    GeneratorConnection connection_;
};
