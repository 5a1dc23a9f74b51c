// The firmware and pattern runs against the simulated generator: what each
// phase's stop leaves behind, what a failure says, and the probe.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include "BootSimSupport.h"
#include "FlashAfter.h"
#include "FailureCause.h"
#include "FirmwareRun.h"
#include "GeneratorProbe.h"
#include "HexText.h"
#include "KorvoIo.h"
#include "NoisyLine.h"
#include "PatternRun.h"
#include "PortOpen.h"
#include "SerialPorts.h"
#include "SIoWin.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "TempDir.h"

using bootsim::FlashBase;
using bootsim::flashAfter;
using bootsim::oldFlash;

namespace {

// Records what a run reports, and answers false at a chosen report.
class Recorder final : public RunReport {
public:
    bool update(double percent) override
    {
        ++updates;
        percents[current].push_back(percent);
        return !(stopPhase == current && updates == stopAtUpdate);
    }
    bool phase(RunPhase p) override
    {
        current = p;
        updates = 0;
        phases.push_back(p);
        phaseBegan = std::chrono::steady_clock::now();
        return !(stopPhase == p && stopAtUpdate == 0);
    }
    void status(const QString &text) override { statuses << text; }
    // A stop asked for between reports, as Cancel asks it: once stopAfterMs
    // have passed in stopPhase (and from then on).
    bool stopRequested() const override
    {
        if (!stopAsked && stopAfterMs >= 0 && current == stopPhase &&
            std::chrono::steady_clock::now() - phaseBegan >= std::chrono::milliseconds(stopAfterMs)) {
            stopAsked = true;
            stopAskedAt = std::chrono::steady_clock::now();
        }
        return stopAsked;
    }

    // Stop when this phase begins (stopAtUpdate 0) or at its n-th report,
    // or stopAfterMs into it without a report.
    RunPhase stopPhase = RunPhase::CheckGenerator;
    int stopAtUpdate = -1;
    int stopAfterMs = -1;
    mutable bool stopAsked = false;
    mutable std::chrono::steady_clock::time_point stopAskedAt;
    std::chrono::steady_clock::time_point phaseBegan;

    RunPhase current = RunPhase::CheckGenerator;
    int updates = 0;
    std::vector<RunPhase> phases;
    std::map<RunPhase, std::vector<double>> percents;
    QStringList statuses;
};

// What the simulated part's log says each erase command erased ("sectors
// 5", "mass erase, sectors 0-11"), in order.
std::vector<std::string> erasesIn(const std::string &log)
{
    std::vector<std::string> erased;
    for (size_t at = log.find("ERASE: erasing"); at != std::string::npos; at = log.find("ERASE: erasing", at + 1)) {
        const size_t from = log.find(" ms: ", at);
        const size_t end = log.find('\n', at);
        if (from != std::string::npos && from < end)
            erased.push_back(log.substr(from + 5, end - from - 5));
    }
    return erased;
}

void writeText(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// An Intel HEX file of data at 0x08000000.
void writeHex(const std::string &path, const std::vector<uint8_t> &data)
{
    writeText(path, hexText(0x08000000, data));
}

// An Intel HEX file of code at 0x08000000 and a second block at address.
void writeTwoBlocks(const std::string &path, const std::vector<uint8_t> &code, uint32_t address,
                    const std::vector<uint8_t> &block)
{
    std::string text = hexText(0x08000000, code);
    text.erase(text.rfind(":00000001FF"));
    text += hexText(address, block);
    writeText(path, text);
}

class Runs : public ::testing::Test {
protected:
    void startSim(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--dump", dump.path(), "--erase-ms", "20"});
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ok());
    }

    // The generator connection as Verify leaves it.
    void connect()
    {
        korvoIo.reset();
        auto io = std::make_unique<SIoWin>();
        ASSERT_TRUE(io->open(sim->path().c_str(), 3, 8, 2, 1));
        serialIo = std::move(io);
        korvoIo = std::make_unique<KorvoIo>(serialIo.get());
    }

    // Hands the connection to the run, as the wizard and korvo-cli do, and
    // takes back the one the run ends with.
    const RunResult &runFirmware(FirmwareRun &run, RunReport *report)
    {
        GeneratorConnection given;
        given.serialIo = std::move(serialIo);
        given.korvoIo = std::move(korvoIo);
        run.run(std::move(given), report);
        GeneratorConnection back = run.takeConnection();
        serialIo = std::move(back.serialIo);
        korvoIo = std::move(back.korvoIo);
        return run.result();
    }

    void TearDown() override { closeAll(); }

    // The connection closed and the simulator stopped, for the next case.
    void closeAll()
    {
        korvoIo.reset();
        serialIo.reset();
        sim.reset();
    }

    FirmwareJob firmwareJob(size_t bytes)
    {
        data = bytes ? bootsim::firmware(bytes, 7) : std::vector<uint8_t>();
        const std::string path = work.file("fw.hex");
        writeHex(path, data);
        return jobFor(path);
    }

    // The run of the firmware file at path on the simulator's port.
    FirmwareJob jobFor(const std::string &path)
    {
        FirmwareJob job;
        job.fileName = QString::fromStdString(path);
        job.portName = QByteArray::fromStdString(sim->path());
        job.timings = simTimings();
        return job;
    }

    TempDir work, dump;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<SerialIo> serialIo;
    std::unique_ptr<KorvoIo> korvoIo;
    std::vector<uint8_t> data;
};

} // namespace

TEST_F(Runs, FirmwareRunGoesThroughItsPhasesAndInstallsTheImage)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(connect());
    FirmwareRun run(firmwareJob(1000));
    Recorder report;

    testing::internal::CaptureStdout();
    const RunResult &result = runFirmware(run, &report);
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(result.ok()) << result.cause.toStdString();
    EXPECT_EQ(result.state, GeneratorState::FirmwareUpdated);
    EXPECT_EQ(result.status, QStringLiteral("fw.hex Loaded Successfully"));
    EXPECT_EQ(report.phases,
              (std::vector<RunPhase>{RunPhase::CheckGenerator, RunPhase::EnterBootloader, RunPhase::OpenBootloader,
                                     RunPhase::EraseFlash, RunPhase::WriteFlash, RunPhase::VerifyFlash,
                                     RunPhase::StartFirmware}));
    EXPECT_EQ(report.statuses,
              (QStringList{"Loading", "Loading fw.hex", "Erasing page 0, this can take up to 1 second",
                           "Loading fw.hex", "Verifying fw.hex"}));
    // One a block, the share written before it, then the end of the write;
    // the same for the read-back. The blocks are those the bootloader got.
    const std::vector<bootsim::LoggedWrite> writes = bootsim::loggedWrites(sim->log());
    ASSERT_FALSE(writes.empty()) << sim->log();
    EXPECT_EQ(writes.front().address, FlashBase);
    EXPECT_EQ(writes.back().address + writes.back().length, FlashBase + data.size());
    const std::vector<double> &written = report.percents[RunPhase::WriteFlash];
    ASSERT_EQ(written.size(), writes.size() + 1);
    for (size_t k = 0; k < writes.size(); ++k) {
        EXPECT_NEAR(written[k], 100.0 * (writes[k].address - FlashBase) / double(data.size()), 1e-9) << k;
        if (k > 0) {
            EXPECT_GT(written[k], written[k - 1]) << k;
        }
    }
    EXPECT_EQ(written.front(), 0.0);
    EXPECT_EQ(written.back(), 100.0);
    ASSERT_FALSE(report.percents[RunPhase::VerifyFlash].empty());
    EXPECT_EQ(report.percents[RunPhase::VerifyFlash].back(), 100.0);
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    // The new firmware answered: its connection is the caller's now.
    ASSERT_NE(korvoIo, nullptr);
    ASSERT_NE(serialIo, nullptr);
    EXPECT_TRUE(korvoIo->probe(1));
    // Only page 0 was erased: the rest of the old firmware is still there.
    EXPECT_TRUE(dump.read("flash.bin") == flashAfter(oldFlash(), {{FlashBase, data}}));
}

// Where a stop leaves the generator, phase by phase; the connection goes
// only once the generator has been switched.
TEST_F(Runs, FirmwareRunStoppedLeavesTheGeneratorWhereItSays)
{
    const struct {
        RunPhase phase;
        int atUpdate;
        GeneratorState state;
        bool connectionKept;
        const char *stateText;
    } cases[] = {
        {RunPhase::CheckGenerator, 0, GeneratorState::Untouched, true, "The generator is unchanged."},
        // Told to restart into its bootloader, which has not been heard yet.
        {RunPhase::OpenBootloader, 0, GeneratorState::SentToBootloader, false,
         "The generator was told to restart into its bootloader; its flash is as it was before this run."},
        // Between the erase's two pages: only the first was erased.
        {RunPhase::EraseFlash, 1, GeneratorState::FlashErased, false,
         "The generator is waiting in its bootloader; page 0 of its flash is erased."},
        // Before the write: the erase names what it erased, not the whole flash.
        {RunPhase::WriteFlash, 0, GeneratorState::FlashErased, false,
         "The generator is waiting in its bootloader; pages 0-1 of its flash are erased."},
        {RunPhase::WriteFlash, 3, GeneratorState::FlashPartlyWritten, false,
         "The generator is waiting in its bootloader; its flash is erased and partly written."},
        // In the read-back: written, but neither verified nor started.
        {RunPhase::VerifyFlash, 1, GeneratorState::FirmwareNotVerified, false,
         "The generator is waiting in its bootloader; the new firmware is written but not verified and not "
         "started."},
        {RunPhase::StartFirmware, 0, GeneratorState::FirmwareNotStarted, false,
         "The generator is waiting in its bootloader; the new firmware is written but not started."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(phaseName(c.phase).toStdString());
        ASSERT_NO_FATAL_FAILURE(startSim());
        ASSERT_NO_FATAL_FAILURE(connect());
        FirmwareRun run(firmwareJob(2000));
        Recorder report;
        report.stopPhase = c.phase;
        report.stopAtUpdate = c.atUpdate;

        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(run, &report);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.outcome, RunOutcome::Stopped);
        EXPECT_EQ(result.state, c.state);
        EXPECT_EQ(result.stateText(), QString::fromUtf8(c.stateText));
        EXPECT_EQ(result.status, QStringLiteral("Stopped. ") + QString::fromUtf8(c.stateText));
        EXPECT_TRUE(result.message.isEmpty());
        EXPECT_EQ(report.phases.back(), c.phase);
        EXPECT_EQ(korvoIo != nullptr, c.connectionKept);
        const std::vector<uint8_t> flash = dump.read("flash.bin");
        if (c.phase == RunPhase::EraseFlash) {
            // Page 0 erased; page 1 and the rest as they were, and one ERASE only.
            std::vector<uint8_t> expected = oldFlash();
            std::fill(expected.begin(), expected.begin() + 1024, 0xFF);
            EXPECT_TRUE(flash == expected);
            EXPECT_EQ(sim->log().find("ERASE"), sim->log().rfind("ERASE")) << sim->log();
        } else if (c.phase == RunPhase::WriteFlash && c.atUpdate == 0) {
            std::vector<uint8_t> expected = oldFlash();
            std::fill(expected.begin(), expected.begin() + 2048, 0xFF);
            EXPECT_TRUE(flash == expected);
        } else if (c.phase == RunPhase::WriteFlash) {
            // Pages 0 and 1 erased, three blocks in, nothing after them.
            const std::vector<bootsim::LoggedWrite> writes = bootsim::loggedWrites(sim->log());
            ASSERT_EQ(writes.size(), 3u) << sim->log();
            const uint32_t end = writes[2].address + writes[2].length - FlashBase;
            ASSERT_LT(end, data.size());
            std::vector<uint8_t> expected = flashAfter(oldFlash(), {{FlashBase, data}});
            std::fill(expected.begin() + end, expected.begin() + 2048, 0xFF);
            EXPECT_TRUE(flash == expected);
        } else if (c.phase == RunPhase::VerifyFlash || c.phase == RunPhase::StartFirmware) {
            // All of it written, and nothing started it.
            EXPECT_TRUE(flash == flashAfter(oldFlash(), {{FlashBase, data}}));
            EXPECT_EQ(sim->log().find("starting the application"), std::string::npos) << sim->log();
        } else if (c.state == GeneratorState::Untouched || c.state == GeneratorState::SentToBootloader) {
            EXPECT_TRUE(flash.empty() || flash == oldFlash()) << "the flash was touched";
        }
        closeAll();
    }
}

TEST_F(Runs, FirmwareRunFailuresNameTheirCause)
{
    const struct {
        std::vector<std::string> simArgs;
        RunOutcome outcome;
        const char *status;
        // After the port name where it ends with one; "@PORT@" stands for
        // the port, "@WRITE@" for the address of the namedWrite-th WRITE
        // MEMORY in the simulator's log.
        const char *cause;
        GeneratorState state;
        unsigned namedWrite = 0;
    } cases[] = {
        // Neither the generator nor, looked for next, its bootloader.
        {{"--fault", "silent"}, RunOutcome::DeviceFailed, "Couldn't verify KORVO",
         "neither the generator nor its bootloader answers on ", GeneratorState::NoAnswer},
        {{"--boot-no-sync"}, RunOutcome::DeviceFailed, "Couldn't Initialize bootloader",
         "the bootloader does not answer on ", GeneratorState::SentToBootloader},
        {{"--boot-nack-write=2"}, RunOutcome::DeviceFailed, "Couldn't load new firmware",
         "the bootloader did not acknowledge the write at @WRITE@", GeneratorState::FlashPartlyWritten, 2},
        {{"--boot-hangup-write=1"}, RunOutcome::DeviceFailed, "Couldn't load new firmware",
         "@PORT@: the USB serial adapter was unplugged while writing the flash at 0x08000000",
         GeneratorState::FlashPartlyWritten},
        {{"--boot-corrupt-read=2"}, RunOutcome::DeviceFailed,
         "Couldn't verify new firmware\nFirst difference at 0x08000080",
         "the flash read back differs from the image at 0x08000080", GeneratorState::FlashDiffers},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cause);
        ASSERT_NO_FATAL_FAILURE(startSim(c.simArgs));
        ASSERT_NO_FATAL_FAILURE(connect());
        FirmwareRun run(firmwareJob(2000));

        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(run, nullptr);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.status, QString::fromUtf8(c.status));
        EXPECT_EQ(result.message, result.status);
        QString cause = QString::fromUtf8(c.cause);
        if (cause.endsWith(QLatin1Char(' ')))
            cause += QString::fromStdString(sim->path());
        cause.replace(QStringLiteral("@PORT@"), QString::fromStdString(sim->path()));
        if (c.namedWrite)
            cause.replace(QStringLiteral("@WRITE@"),
                          QString::fromStdString(bootsim::loggedWriteAddress(sim->log(), c.namedWrite)));
        EXPECT_EQ(result.cause, cause);
        EXPECT_EQ(result.state, c.state);
        closeAll();
    }
}

// A bootloader left in the middle of a command (an earlier run's line cut
// there, the cable plugged in again) is reached by the next run, which
// finishes the update: from the bootloader, as `korvo-cli firmware
// --bootloader` runs it, or after Verify has found the bootloader, as the
// wizard does.
struct MidCommandCase {
    const char *name;
    std::vector<std::string> simArgs;
    bool viaVerify;
    std::string part;
};

void PrintTo(const MidCommandCase &c, std::ostream *os) { *os << c.name; }

class RunsAfterAMidCommandHangUp : public Runs, public testing::WithParamInterface<MidCommandCase> {};

TEST_P(RunsAfterAMidCommandHangUp, NextRunFinishesTheUpdate)
{
    const MidCommandCase &c = GetParam();
    std::vector<std::string> args = c.simArgs;
    args.insert(args.end(), {"--link", work.file("port")});
    ASSERT_NO_FATAL_FAILURE(startSim(args));
    ASSERT_NO_FATAL_FAILURE(connect());
    {
        FirmwareRun first(firmwareJob(2000));
        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(first, nullptr);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(result.outcome, RunOutcome::DeviceFailed) << result.cause.toStdString();
        ASSERT_TRUE(result.cause.contains(QStringLiteral("the USB serial adapter was unplugged")))
            << result.cause.toStdString();
        EXPECT_TRUE(result.portGone);
        ASSERT_TRUE(sim->waitForLog("hanging up in the middle of", 1000)) << sim->log();
    }
    ASSERT_TRUE(sim->waitForLog("back on the line", 5000)) << sim->log();

    const QByteArray port = QByteArray::fromStdString(sim->path());
    testing::internal::CaptureStdout();
    if (c.viaVerify) {
        const GeneratorProbe probe = probeGenerator(port, true, simTimings());
        EXPECT_EQ(probe.answer, GeneratorProbe::Bootloader) << probe.cause.toStdString();
    }
    FirmwareJob job = firmwareJob(2000);
    job.fromBootloader = true;
    FirmwareRun again(job);
    const RunResult &result = again.run(GeneratorConnection(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const GeneratorConnection handedBack = again.takeConnection();
    KorvoIo *noKorvo = handedBack.korvoIo.get();

    EXPECT_TRUE(result.ok()) << result.cause.toStdString() << "\n" << out << sim->log();
    EXPECT_EQ(result.state, GeneratorState::FirmwareUpdated);
    EXPECT_TRUE(dump.read("flash.bin") == flashAfter(oldFlash(c.part), {{FlashBase, data}}, c.part));
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    ASSERT_NE(noKorvo, nullptr);
    EXPECT_TRUE(noKorvo->probe(3));
}

INSTANTIATE_TEST_SUITE_P(
    States, RunsAfterAMidCommandHangUp,
    // One state of each kind, end to end. What a later run sends after a
    // cut at every byte of every command of an update, on every part, is
    // tried in process by CutSafety against a model of the bootloader, and
    // by ResyncTest against the simulated part.
    testing::Values(
        // WRITE MEMORY's data block of the second write: part of the data;
        // nothing of it, on the part with sectors.
        MidCommandCase{"dataAt100", {"--boot-hangup-data=2:100"}, false, "f1"},
        MidCommandCase{"dataAt0OnF4", {"--boot-part=f4", "--boot-erase-ms=0", "--boot-hangup-data=3:0"}, false,
                       "f4"},
        // Its address.
        MidCommandCase{"addressAt2", {"--boot-hangup-address=2:2"}, false, "f1"},
        // The erase's parameters: before the checksum.
        MidCommandCase{"eraseAt1", {"--boot-hangup-erase=1"}, false, "f1"},
        MidCommandCase{"extendedEraseAt2", {"--boot-part=f4", "--boot-erase-ms=0", "--boot-hangup-erase=2"}, false,
                       "f4"},
        // A page's ERASE on the part with 256 pages, whose last one holds
        // the settings: cut after its count, the bytes that come next name
        // no page.
        MidCommandCase{"eraseAt1OnF1WithPage255", {"--boot-part=f1-hd", "--boot-erase-ms=0", "--boot-hangup-erase=1"},
                       false, "f1-hd"},
        // GO's address, once everything was written and verified.
        MidCommandCase{"goAt3", {"--boot-hangup-go=3"}, false, "f1"},
        // Found by Verify first.
        MidCommandCase{"dataAt128ViaVerify", {"--boot-hangup-data=2:128"}, true, "f1"},
        MidCommandCase{"addressAt1ViaVerify", {"--boot-hangup-address=3:1"}, true, "f1"},
        MidCommandCase{"eraseAt0ViaVerify", {"--boot-hangup-erase=0"}, true, "f1"},
        MidCommandCase{"goAt1ViaVerify", {"--boot-hangup-go=1"}, true, "f1"}),
    [](const testing::TestParamInfo<MidCommandCase> &info) { return std::string(info.param.name); });

// A line that goes just after an EXTENDED ERASE was acknowledged, before
// its count: the bootloader takes what comes next for a count of tens of
// thousands of sectors. The run says only its power brings it back, and
// indeed a run from the bootloader gets no answer from it.
TEST_F(Runs, AnExtendedEraseCutBeforeItsCountIsToldApart)
{
    ASSERT_NO_FATAL_FAILURE(
        startSim({"--boot-part=f4", "--boot-erase-ms=0", "--boot-hangup-erase=0", "--link", work.file("port")}));
    ASSERT_NO_FATAL_FAILURE(connect());
    {
        FirmwareRun first(firmwareJob(2000));
        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(first, nullptr);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(result.outcome, RunOutcome::DeviceFailed) << result.cause.toStdString();
        EXPECT_EQ(result.state, GeneratorState::EraseCutOff);
        EXPECT_FALSE(result.inBootloader());
        EXPECT_TRUE(result.stateText().contains(QStringLiteral("Switch the generator off and on")))
            << result.stateText().toStdString();
    }
    ASSERT_TRUE(sim->waitForLog("back on the line", 5000)) << sim->log();
    FirmwareJob job = firmwareJob(2000);
    job.fromBootloader = true;
    FirmwareRun again(job);
    testing::internal::CaptureStdout();
    const RunResult &result = again.run(GeneratorConnection(), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.outcome, RunOutcome::DeviceFailed);
    EXPECT_TRUE(result.cause.contains(QStringLiteral("does not answer"))) << result.cause.toStdString();
    EXPECT_TRUE(dump.read("flash.bin") == oldFlash("f4")) << "the flash was touched";
}

// An erase that takes longer than the usual answer time, within what its
// sector may take: the run waits for each sector its own longest time (a
// 128 KiB STM32F4 sector 4 s), and no longer.
TEST_F(Runs, FirmwareRunWaitsForEachSectorAsLongAsItMayTake)
{
    const struct {
        const char *eraseMs; // the whole 1 MiB; a sector takes its share
        bool ok;
        GeneratorState state;
        const char *sector5;
    } cases[] = {
        // Sector 5 (128 KiB) takes 3.5 s: more than the 1 s answer time, less than its 4 s.
        {"--boot-erase-ms=28000", true, GeneratorState::FirmwareUpdated, "in 3500 ms: sectors 5"},
        // 5.5 s: more than a 128 KiB sector can take.
        {"--boot-erase-ms=44000", false, GeneratorState::FlashMaybeErased, "in 5500 ms: sectors 5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.eraseMs);
        ASSERT_NO_FATAL_FAILURE(startSim({"--boot-part=f4", c.eraseMs}));
        ASSERT_NO_FATAL_FAILURE(connect());
        // The vector table in sector 0, a calibration block in sector 5.
        const std::vector<uint8_t> code = bootsim::firmware(1000, 3);
        const std::vector<uint8_t> calibration = bootsim::image(64, 4);
        const std::string path = work.file("fw.hex");
        ASSERT_NO_FATAL_FAILURE(writeTwoBlocks(path, code, 0x08020000, calibration));
        FirmwareJob job = jobFor(path);
        // A real part's sector times, the simulator's answer time.
        job.timings.sectorEraseMs = RunTimings().sectorEraseMs;
        FirmwareRun run(job);

        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(run, nullptr);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.ok(), c.ok) << result.cause.toStdString();
        EXPECT_EQ(result.state, c.state);
        EXPECT_TRUE(sim->log().find(c.sector5) != std::string::npos) << sim->log();
        if (c.ok) {
            EXPECT_TRUE(dump.read("flash.bin") ==
                        flashAfter(oldFlash("f4"), {{FlashBase, code}, {0x08020000, calibration}}, "f4"));
        } else {
            EXPECT_EQ(result.cause, QStringLiteral("the bootloader did not acknowledge the flash erase"));
            EXPECT_EQ(result.stateText(),
                      QStringLiteral("The generator is waiting in its bootloader; its flash may be partly erased."));
        }
        closeAll();
    }
}

// The status line says how long the erase may take, from the sectors it
// erases, and counts that down: after each sector and each second within one.
TEST_F(Runs, EraseStatusCountsDownTheLongestTimeLeft)
{
    // A 16 KiB sector takes 1.5 s here, and may take 2 s (a tenth of a
    // 20 s 128 KiB sector's fifth): three of them 6 s.
    ASSERT_NO_FATAL_FAILURE(startSim({"--boot-part=f4", "--boot-erase-ms=96000"}));
    ASSERT_NO_FATAL_FAILURE(connect());
    FirmwareJob job = firmwareJob(40 * 1024);
    job.timings.sectorEraseMs = 10000;
    job.timings.bootAnswerMs = 3000;
    FirmwareRun run(job);
    Recorder report;
    report.stopPhase = RunPhase::WriteFlash;
    report.stopAtUpdate = 0;

    testing::internal::CaptureStdout();
    const RunResult &result = runFirmware(run, &report);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(result.outcome, RunOutcome::Stopped) << result.cause.toStdString();
    EXPECT_EQ(report.statuses,
              (QStringList{"Loading", "Loading fw.hex", "Erasing sectors 0-2, this can take up to 6 seconds",
                           "Erasing sectors 0-2, up to 5 seconds left", "Erasing sectors 0-2, up to 4 seconds left",
                           "Erasing sectors 0-2, up to 3 seconds left", "Erasing sectors 0-2, up to 2 seconds left",
                           "Erasing sectors 0-2, up to 1 second left"}));
    EXPECT_EQ(result.stateText(),
              QStringLiteral("The generator is waiting in its bootloader; sectors 0-2 of its flash are erased."));
    // One command a sector, each of 1.5 s.
    EXPECT_EQ(erasesIn(sim->log()), (std::vector<std::string>{"sectors 0", "sectors 1", "sectors 2"}));
    EXPECT_NE(sim->log().find("in 1500 ms: sectors 2"), std::string::npos) << sim->log();
}

// A file with data outside the flash (an IDE's export with the option
// bytes, say) is refused when it is read, by its line: nothing goes to the
// generator, which is not switched into its bootloader.
TEST_F(Runs, DataOutsideTheFlashIsRefusedBeforeTheGeneratorIsSwitched)
{
    const struct {
        uint32_t address;
        const char *problem;
    } cases[] = {
        {0x1FFFF800, "fw.hex: line 67: data at 0x1FFFF800 is outside the flash (option bytes); this program writes "
                     "the flash only"},
        {0x20000000, "fw.hex: line 67: data at 0x20000000 is outside the flash (SRAM); this program writes the "
                     "flash only"},
        {0x08200000, "fw.hex: line 67: data at 0x08200000 is outside the flash; this program writes the flash only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.problem);
        ASSERT_NO_FATAL_FAILURE(startSim());
        ASSERT_NO_FATAL_FAILURE(connect());
        // 64 lines of code after its address record, then the second block's
        // address record (line 66) and its first line (67).
        const std::vector<uint8_t> code = bootsim::firmware(1024, 5);
        const std::string path = work.file("fw.hex");
        ASSERT_NO_FATAL_FAILURE(writeTwoBlocks(path, code, c.address, std::vector<uint8_t>(16, 0x5A)));
        FirmwareRun run(jobFor(path));
        Recorder report;

        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(run, &report);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.outcome, RunOutcome::Refused);
        EXPECT_EQ(result.status, QString::fromUtf8(c.problem));
        EXPECT_EQ(result.cause, QString::fromUtf8(c.problem));
        EXPECT_EQ(result.state, GeneratorState::Untouched);
        EXPECT_EQ(result.stateText(), QStringLiteral("The generator is unchanged."));
        EXPECT_TRUE(report.phases.empty());
        // The generator runs its firmware as before, on the connection handed back.
        EXPECT_EQ(sim->log().find("bootloader"), std::string::npos) << sim->log();
        EXPECT_EQ(sim->log().find("ISP"), std::string::npos) << sim->log();
        ASSERT_NE(korvoIo, nullptr);
        EXPECT_TRUE(korvoIo->probe(1));
        closeAll();
    }
}

// A 1 MiB STM32F42x/43x is one bank or, with DB1M set in its option bytes,
// two of 512 KiB, whose sectors are numbered alike only up to 512 KiB. The
// run reads DB1M and erases the sectors of the layout the part has; when
// the option bytes cannot be read, only an image in the first 512 KiB is
// erased by sector numbers, a larger one with the whole flash.
TEST_F(Runs, DualBankOptionDecidesWhichSectorsAreErased)
{
    using Erases = std::vector<std::string>;
    auto each = [](std::vector<int> numbers) {
        Erases erases;
        for (int n : numbers)
            erases.push_back("sectors " + std::to_string(n));
        return erases;
    };
    const struct {
        const char *name;
        std::vector<std::string> simArgs;
        size_t bytes;
        const char *line; // what the run says of the option bytes
        Erases erased;    // what the simulator erased, command by command
        const char *stateText;
    } cases[] = {
        {"oneBank", {"--boot-part=f4-1m"}, 600 * 1024, "DB1M clear", each({0, 1, 2, 3, 4, 5, 6, 7, 8}),
         "The generator is waiting in its bootloader; sectors 0-8 of its flash are erased."},
        {"twoBanks", {"--boot-part=f4-1m-db1m"}, 600 * 1024, "DB1M set",
         each({0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16}),
         "The generator is waiting in its bootloader; sectors 0-7, 12-16 of its flash are erased."},
        {"notReadInTheFirstHalf", {"--boot-part=f4-1m-db1m", "--boot-no-option-bytes"}, 300 * 1024,
         "could not be read", each({0, 1, 2, 3, 4, 5, 6}),
         "The generator is waiting in its bootloader; sectors 0-6 of its flash are erased."},
        {"notReadBeyondIt", {"--boot-part=f4-1m-db1m", "--boot-no-option-bytes"}, 600 * 1024, "could not be read",
         {"mass erase, sectors 0-7, 12-19"}, "The generator is waiting in its bootloader; its flash is erased."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.simArgs;
        args.push_back("--boot-erase-ms=1000");
        ASSERT_NO_FATAL_FAILURE(startSim(args));
        ASSERT_NO_FATAL_FAILURE(connect());
        FirmwareRun run(firmwareJob(c.bytes));
        Recorder report;
        report.stopPhase = RunPhase::WriteFlash;
        report.stopAtUpdate = 0;

        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(run, &report);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.outcome, RunOutcome::Stopped) << result.cause.toStdString();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(erasesIn(sim->log()), c.erased) << sim->log();
        EXPECT_EQ(result.stateText(), QString::fromUtf8(c.stateText));
        closeAll();
    }
}

// The whole update on the two-bank part: its second bank's sectors hold the
// image's upper part, and the settings in its last sector stay.
TEST_F(Runs, FirmwareRunInstallsAcrossTheBanksOfADualBankPart)
{
    ASSERT_NO_FATAL_FAILURE(startSim({"--boot-part=f4-1m-db1m", "--boot-erase-ms=1000"}));
    ASSERT_NO_FATAL_FAILURE(connect());
    FirmwareRun run(firmwareJob(600 * 1024));

    testing::internal::CaptureStdout();
    const RunResult &result = runFirmware(run, nullptr);
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(result.ok()) << result.cause.toStdString();
    EXPECT_TRUE(dump.read("flash.bin") == flashAfter(oldFlash("f4-1m-db1m"), {{FlashBase, data}}, "f4-1m-db1m"));
}

// The part's flash is known only once its bootloader has said which part it
// is and how much flash it has: an image too large for it is refused before
// the erase, and the old firmware, untouched, is started again.
TEST_F(Runs, ImageLargerThanThePartsFlashIsRefusedAndTheOldFirmwareRunsAgain)
{
    const struct {
        std::vector<std::string> simArgs;
        size_t bytes;
        const char *status;
    } cases[] = {
        // An F103x8 behind the id of the 128 KiB parts: its register says
        // 64 KiB. The file's 16-byte lines begin on line 2, after its address
        // record: 64 KiB on 4096 lines.
        {{"--boot-part=f1-64"}, 96 * 1024,
         "fw.hex: line 4099: data at 0x08010000 is outside the 64 KiB flash of this generator (STM32F10x "
         "medium-density, product id 0x0410)"},
        // An F407VE: 512 KiB behind 0x0413 (an address record every 64 KiB).
        {{"--boot-part=f4-512"}, 600 * 1024,
         "fw.hex: line 32778: data at 0x08080000 is outside the 512 KiB flash of this generator "
         "(STM32F405/407/415/417, product id 0x0413)"},
        // The register cannot be read: the largest part with the id.
        {{"--boot-no-flash-size"}, 130 * 1024,
         "fw.hex: line 8196: data at 0x08020000 is outside the 128 KiB flash of this generator (STM32F10x "
         "medium-density, product id 0x0410)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_NO_FATAL_FAILURE(startSim(c.simArgs));
        ASSERT_NO_FATAL_FAILURE(connect());
        FirmwareRun run(firmwareJob(c.bytes));
        Recorder report;

        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(run, &report);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.outcome, RunOutcome::Refused);
        EXPECT_EQ(result.status, QString::fromUtf8(c.status));
        EXPECT_EQ(result.state, GeneratorState::RunsFirmware);
        EXPECT_EQ(result.stateText(),
                  QStringLiteral("The generator runs its firmware; its flash is as it was before this run."));
        ASSERT_FALSE(report.phases.empty());
        EXPECT_EQ(report.phases.back(), RunPhase::OpenBootloader);
        EXPECT_EQ(sim->log().find("ERASE"), std::string::npos) << sim->log();
        const std::string part = c.simArgs[0].rfind("--boot-part=", 0) == 0 ? c.simArgs[0].substr(12) : "f1";
        EXPECT_TRUE(dump.read("flash.bin") == oldFlash(part)) << "the flash was touched";
        // The generator answers again, on the connection handed back.
        ASSERT_NE(korvoIo, nullptr);
        EXPECT_TRUE(korvoIo->probe(1));
        closeAll();
    }
}

// A HEX file with a hole: its vector table and code at the flash start, a
// calibration block in the last page or sector. Only the pages or sectors
// that hold data are erased; the hole keeps the old firmware's bytes.
TEST_F(Runs, ImageWithAHoleErasesAndWritesOnlyWhereItHasData)
{
    const struct {
        const char *part;
        uint32_t last;        // the last page or sector
        const char *erasing;  // the run's line
        std::vector<std::string> simArgs;
    } cases[] = {
        {"f1", 0x0801FC00, "erasing pages 0-1, 127: 3 KiB", {}},
        {"f4", 0x080E0000, "erasing sectors 0, 11: 144 KiB", {"--boot-part=f4"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part);
        ASSERT_NO_FATAL_FAILURE(startSim(c.simArgs));
        ASSERT_NO_FATAL_FAILURE(connect());
        const std::vector<uint8_t> code = bootsim::firmware(1500, 3);
        const std::vector<uint8_t> calibration = bootsim::image(64, 4);
        const std::string path = work.file("holes.hex");
        ASSERT_NO_FATAL_FAILURE(writeTwoBlocks(path, code, c.last, calibration));
        FirmwareRun run(jobFor(path));

        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(run, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_TRUE(result.ok()) << result.cause.toStdString() << "\n" << out;
        EXPECT_NE(out.find(c.erasing), std::string::npos) << out;
        EXPECT_TRUE(dump.read("flash.bin") ==
                    flashAfter(oldFlash(c.part), {{FlashBase, code}, {c.last, calibration}}, c.part));
        closeAll();
    }
}

// --mass-erase: the whole flash goes, the old firmware's settings with it.
TEST_F(Runs, MassEraseClearsTheWholeFlash)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(connect());
    FirmwareJob job = firmwareJob(3000);
    job.massErase = true;
    FirmwareRun run(job);

    testing::internal::CaptureStdout();
    const RunResult &result = runFirmware(run, nullptr);
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(result.ok()) << result.cause.toStdString();
    EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashWith(FlashBase, data));
}

// GO is acknowledged before the jump: the run says the firmware runs only
// once the generator answers, and says so differently without a read-back.
TEST_F(Runs, NewFirmwareCountsAsRunningOnlyWhenTheGeneratorAnswers)
{
    const struct {
        std::vector<std::string> simArgs;
        bool verify;
        RunOutcome outcome;
        GeneratorState state;
        const char *status;
        const char *stateText;
    } cases[] = {
        {{}, false, RunOutcome::Done, GeneratorState::FirmwareUpdated, "fw.hex Loaded Successfully (not read back)",
         "The generator runs the new firmware; its flash was not read back."},
        // The new firmware comes up too late for the run's wait.
        {{"--app-start-ms", "60000"}, true, RunOutcome::DeviceFailed, GeneratorState::NewFirmwareSilent,
         "Couldn't reboot KORVO",
         "The new firmware is written and verified, and was started, but the generator does not answer: cycle "
         "its power."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_NO_FATAL_FAILURE(startSim(c.simArgs));
        ASSERT_NO_FATAL_FAILURE(connect());
        FirmwareJob job = firmwareJob(1000);
        job.verify = c.verify;
        job.startWaitMs = 2000;
        FirmwareRun run(job);

        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(run, nullptr);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.outcome, c.outcome) << result.cause.toStdString();
        EXPECT_EQ(result.state, c.state);
        EXPECT_EQ(result.status, QString::fromUtf8(c.status));
        EXPECT_EQ(result.stateText(), QString::fromUtf8(c.stateText));
        EXPECT_EQ(korvoIo != nullptr, c.outcome == RunOutcome::Done);
        closeAll();
    }
}

// Where a run begins is measured, not assumed: a plain run finds the
// bootloader an earlier run left and finishes the update; a run from the
// bootloader against a generator that runs its firmware changes nothing.
TEST_F(Runs, RunsFindWhereTheGeneratorReallyIs)
{
    {
        SCOPED_TRACE("plain run after a failed write");
        ASSERT_NO_FATAL_FAILURE(startSim({"--boot-nack-write=2"}));
        ASSERT_NO_FATAL_FAILURE(connect());
        FirmwareRun first(firmwareJob(2000));
        testing::internal::CaptureStdout();
        EXPECT_EQ(runFirmware(first, nullptr).state, GeneratorState::FlashPartlyWritten);
        // As korvo-cli does: a new connection at 8N1, and a plain run.
        ASSERT_NO_FATAL_FAILURE(connect());
        FirmwareRun again(firmwareJob(2000));
        const RunResult &result = runFirmware(again, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result.ok()) << result.cause.toStdString() << "\n" << out;
        EXPECT_NE(out.find("an earlier update left it there"), std::string::npos) << out;
        EXPECT_TRUE(dump.read("flash.bin") == flashAfter(oldFlash(), {{FlashBase, data}}));
        closeAll();
    }
    {
        SCOPED_TRACE("from the bootloader, against the running firmware");
        ASSERT_NO_FATAL_FAILURE(startSim());
        FirmwareJob job = firmwareJob(2000);
        job.fromBootloader = true;
        FirmwareRun run(job);
        testing::internal::CaptureStdout();
        const RunResult &result = runFirmware(run, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.outcome, RunOutcome::DeviceFailed) << out;
        EXPECT_EQ(result.state, GeneratorState::RunsFirmware);
        EXPECT_EQ(result.cause, QStringLiteral("the generator on ") + QString::fromStdString(sim->path()) +
                                    QStringLiteral(" runs its firmware, it is not waiting in its bootloader"));
        EXPECT_FALSE(result.inBootloader());
        ASSERT_NE(korvoIo, nullptr);
        EXPECT_TRUE(korvoIo->probe(1));
        EXPECT_EQ(sim->log().find("now running the bootloader"), std::string::npos) << sim->log();
    }
}

TEST_F(Runs, FileWithoutDataIsRefusedBeforeAnythingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(connect());
    FirmwareJob job = firmwareJob(0);
    FirmwareRun run(job);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(run.prepare());
    const RunResult &result = runFirmware(run, nullptr);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(result.outcome, RunOutcome::Refused);
    EXPECT_EQ(result.status, QStringLiteral("Couldn't read ") + job.fileName + QStringLiteral("\nfw.hex: no data"));
    EXPECT_EQ(result.cause, QStringLiteral("fw.hex: no data"));
    EXPECT_NE(korvoIo, nullptr);
    EXPECT_TRUE(korvoIo->probe(1));
    EXPECT_EQ(sim->log().find("restarting"), std::string::npos) << sim->log();
}

TEST_F(Runs, PatternRunStoppedDuringTheUploadLeavesAnIncompletePicture)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(connect());
    PatternJob job;
    job.fileName = QStringLiteral("/pictures/bars.png");
    job.picture = QImage(1920, 1080, QImage::Format_RGB32);
    job.picture.fill(Qt::red);
    job.position = 4;
    PatternRun run(job);
    Recorder report;
    report.stopPhase = RunPhase::UploadPicture;
    report.stopAtUpdate = 3; // after blocks 0, 5 and 10

    testing::internal::CaptureStdout();
    const RunResult &result = run.run(korvoIo.get(), &report);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(result.outcome, RunOutcome::Stopped);
    EXPECT_EQ(result.state, GeneratorState::PatternIncomplete);
    EXPECT_EQ(result.status, QStringLiteral("Stopped. Pattern position 4 holds an incomplete picture."));
    EXPECT_EQ(report.statuses, (QStringList{"Erasing Flash", "Loading bars.png"}));
    EXPECT_TRUE(sim->waitForLog("pattern position 04 erased", 1000)) << sim->log();
    // The connection stays, and the generator goes on answering on it.
    EXPECT_TRUE(korvoIo->probe(3));
    EXPECT_TRUE(dump.readText("transfers.log").empty()) << dump.readText("transfers.log");
}

// Blocks the generator receives while it erases are lost: the picture goes
// only once the erase was confirmed (late, too); an erase that is never
// confirmed ends the run before any block.
TEST_F(Runs, PatternGoesOnlyAfterTheEraseWasConfirmed)
{
    const struct {
        const char *eraseMs;
        unsigned lateAnswerMs; // the grace after the run's wait of 1 s
        GeneratorState state;
        const char *stateText;
    } cases[] = {
        // Still erasing long after the wait and its grace.
        {"20000", 1000, GeneratorState::PatternEraseUnconfirmed,
         "Pattern position 4 may be erased or partly erased; it holds no complete picture."},
        // Confirmed after the run's wait, within the grace it gives a late answer.
        {"5500", 5000, GeneratorState::PatternIncomplete, "Pattern position 4 holds an incomplete picture."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.eraseMs);
        ASSERT_NO_FATAL_FAILURE(startSim({"--erase-ms", c.eraseMs}));
        ASSERT_NO_FATAL_FAILURE(connect());
        PatternJob job;
        job.timings.patternEraseMs = 1000;
        job.timings.patternLateAnswerMs = c.lateAnswerMs;
        job.fileName = QStringLiteral("/pictures/bars.png");
        job.picture = QImage(1920, 1080, QImage::Format_RGB32);
        job.picture.fill(Qt::blue);
        job.position = 4;
        PatternRun run(job);
        Recorder report;
        // A late confirmation lets the upload begin: stop it at once.
        report.stopPhase = RunPhase::UploadPicture;
        report.stopAtUpdate = 1;

        testing::internal::CaptureStdout();
        const RunResult &result = run.run(korvoIo.get(), &report);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.state, c.state) << out;
        EXPECT_EQ(result.stateText(), QString::fromUtf8(c.stateText));
        if (c.state == GeneratorState::PatternEraseUnconfirmed) {
            EXPECT_EQ(result.outcome, RunOutcome::DeviceFailed);
            EXPECT_EQ(result.cause, QStringLiteral("the generator did not confirm the erase of pattern position 4; "
                                                   "no picture was sent"));
            EXPECT_EQ(sim->log().find("picture"), std::string::npos) << sim->log();
        } else {
            EXPECT_EQ(result.outcome, RunOutcome::Stopped);
            EXPECT_NE(out.find("confirmed late"), std::string::npos) << out;
            EXPECT_EQ(sim->log().find("still being erased"), std::string::npos) << sim->log();
        }
        closeAll();
    }
}

TEST_F(Runs, ProbeSaysWhatAnswers)
{
    // The generator: its connection is handed over, open.
    ASSERT_NO_FATAL_FAILURE(startSim());
    const QByteArray port = QByteArray::fromStdString(sim->path());
    GeneratorProbe probe = probeGenerator(port, true, simTimings());
    EXPECT_EQ(probe.answer, GeneratorProbe::Generator);
    ASSERT_NE(probe.korvoIo, nullptr);
    EXPECT_TRUE(probe.korvoIo->probe(1));
    probe = GeneratorProbe();

    // Its bootloader.
    ASSERT_TRUE(bootsim::enterBootloader(*sim));
    testing::internal::CaptureStdout();
    probe = probeGenerator(port, true, simTimings());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(probe.answer, GeneratorProbe::Bootloader);
    EXPECT_EQ(probe.cause, QStringLiteral("the generator is waiting in its bootloader on ") + QString::fromLatin1(port));
    EXPECT_EQ(probe.korvoIo, nullptr);
    EXPECT_EQ(probe.serialIo, nullptr);

    // Nothing, with and without the bootloader's try.
    SimProcess silent({"--fault", "silent"});
    ASSERT_TRUE(silent.ok());
    const QByteArray quiet = QByteArray::fromStdString(silent.path());
    testing::internal::CaptureStdout();
    EXPECT_EQ(probeGenerator(quiet, false).cause, QStringLiteral("the generator does not answer on ") + QString::fromLatin1(quiet));
    probe = probeGenerator(quiet, true, simTimings());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(probe.answer, GeneratorProbe::Nothing);
    EXPECT_EQ(probe.cause, QStringLiteral("nothing answers on ") + QString::fromLatin1(quiet) +
                               QStringLiteral(", neither the generator nor its bootloader"));
}

// A line that never falls quiet where the bootloader should be (a floating
// line, a firmware that keeps printing): the firmware run ends with the
// cause, sending nothing into it; Cancel while it waits for the quiet ends
// the run at once, as stopped.
TEST_F(Runs, FirmwareRunOnALineThatNeverGoesQuiet)
{
    const std::string path = work.file("fw.hex");
    writeHex(path, bootsim::firmware(1000, 7));
    const struct {
        const char *what;
        std::string chunk;
        int gapMs;
        int stopAfterMs; // -1: no stop
    } cases[] = {
        {"floating line", std::string(64, '\xF0'), 0, -1},
        {"chatty firmware, Cancel", "[boot] tick 0042\r\n", 50, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        NoisyLine line(c.chunk, c.gapMs);
        ASSERT_TRUE(line.ok());
        FirmwareJob job;
        job.fileName = QString::fromStdString(path);
        job.portName = QByteArray::fromStdString(line.path());
        job.fromBootloader = true;
        // The real quiet wait: a stop must not wait for it.
        job.timings.bootQuietMs = 2000;
        FirmwareRun run(job);
        Recorder report;
        report.stopPhase = RunPhase::OpenBootloader;
        report.stopAfterMs = c.stopAfterMs;

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        const RunResult &result = run.run(GeneratorConnection(), &report);
        const auto end = std::chrono::steady_clock::now();
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(report.phases, (std::vector<RunPhase>{RunPhase::OpenBootloader}));
        EXPECT_EQ(line.heard(), 0u) << "something was sent into the noise";
        EXPECT_EQ(result.state, GeneratorState::NotKnown);
        // Whichever way, well within the flush's own bound.
        EXPECT_LT(end - start, std::chrono::milliseconds(2000 + SerialIo::flushGraceMs + 5000));
        if (c.stopAfterMs < 0) {
            EXPECT_EQ(result.outcome, RunOutcome::DeviceFailed);
            EXPECT_EQ(result.status, QStringLiteral("Couldn't Initialize bootloader"));
            const QString said = QStringLiteral("the line never went quiet: ") + QString::fromStdString(line.path()) +
                                 QStringLiteral(" sent 4097 bytes in ");
            EXPECT_TRUE(result.cause.startsWith(said)) << result.cause.toStdString();
            EXPECT_TRUE(result.cause.endsWith(QStringLiteral(" s without a pause of 2.0 s")))
                << result.cause.toStdString();
            EXPECT_TRUE(runFailureText(result).startsWith(QStringLiteral("Couldn't Initialize bootloader: ") + said))
                << runFailureText(result).toStdString();
            EXPECT_NE(err.find("flushInput: the line never went quiet: "), std::string::npos) << err;
        } else {
            EXPECT_EQ(result.outcome, RunOutcome::Stopped) << result.cause.toStdString();
            ASSERT_TRUE(report.stopAsked);
            // About a second at most after Cancel; the flush alone would go on
            // for its quiet and grace (5 s).
            EXPECT_LT(end - report.stopAskedAt, std::chrono::milliseconds(SerialIo::flushGraceMs))
                << std::chrono::duration_cast<std::chrono::milliseconds>(end - report.stopAskedAt).count() << " ms";
        }
    }
}

// Verify on such a line: the generator does not answer, and the bootloader
// cannot be tried; the probe says why. A stop ends the probe's wait for the
// quiet line, and the probe says only that the generator does not answer.
TEST_F(Runs, ProbeOnALineThatNeverGoesQuiet)
{
    NoisyLine flood(std::string(64, '\xF0'), 0);
    ASSERT_TRUE(flood.ok());
    const QByteArray port = QByteArray::fromStdString(flood.path());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    GeneratorProbe probe = probeGenerator(port, true, simTimings());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(probe.answer, GeneratorProbe::NoisyLine);
    EXPECT_TRUE(probe.cause.startsWith(QStringLiteral("the line never went quiet: ") + QString::fromLatin1(port) +
                                       QStringLiteral(" sent 4097 bytes in ")))
        << probe.cause.toStdString();
    EXPECT_EQ(probe.serialIo, nullptr);

    NoisyLine chatty("tick\r\n", 50);
    ASSERT_TRUE(chatty.ok());
    const QByteArray chattyPort = QByteArray::fromStdString(chatty.path());
    RunTimings timings = simTimings();
    timings.bootQuietMs = 2000;
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    probe = probeGenerator(chattyPort, true, timings, [&start] {
        return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(300);
    });
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(probe.answer, GeneratorProbe::Nothing);
    EXPECT_EQ(probe.cause, QStringLiteral("the generator does not answer on ") + QString::fromLatin1(chattyPort));
    // The 8N1 probe (up to about 4 s) is not cut; the quiet wait (5 s) is.
    EXPECT_LT(took, std::chrono::milliseconds(4000 + 2000 + SerialIo::flushGraceMs));
    EXPECT_GT(chatty.heard(), 0u); // the 8N1 questions went out
}

TEST_F(Runs, PortsThatDoNotOpenSayWhy)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    const QByteArray port = QByteArray::fromStdString(sim->path());
    const QByteArray missing = QByteArray::fromStdString(work.file("no-such-port"));
    QString cause;
    testing::internal::CaptureStderr();
    EXPECT_EQ(openGeneratorPort(missing, &cause), nullptr);
    EXPECT_EQ(cause, QString::fromLatin1(missing) + QStringLiteral(": no such port"));
    auto held = openGeneratorPort(port, &cause);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(openGeneratorPort(port, &cause), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cause, QString::fromLatin1(port) + QStringLiteral(": the port is in use by another program"));
    EXPECT_EQ(probeGenerator(port, false).answer, GeneratorProbe::PortFailed);
}

TEST(PortNames, WhatAUserGivesFindsThePort)
{
    char com3[] = "COM3", usb0[] = "ttyUSB0", pts[] = "/dev/pts/7";
    char usbName[] = "FT232R USB UART (ttyUSB0)", ptsName[] = "Korvo simulated generator";
    const SerialPortEntry ports[] = {{com3, nullptr}, {usb0, usbName}, {pts, ptsName}};
    const struct {
        const char *given;
        const char *opened;
    } cases[] = {
        {"ttyUSB0", "ttyUSB0"},
        {"FT232R USB UART (ttyUSB0)", "ttyUSB0"},
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"com3", "COM3"},
        {"/dev/pts/7", "/dev/pts/7"},
        {"Korvo simulated generator", "/dev/pts/7"},
        {"/dev/ttyACM0", "/dev/ttyACM0"}, // not listed: opened as given
        {"korvo simulated generator", "korvo simulated generator"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolvePortName(c.given, ports, 3), QByteArray(c.opened)) << c.given;
    EXPECT_EQ(resolvePortName("ttyS0", nullptr, 0), QByteArray("ttyS0"));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
