// The firmware and pattern runs against the simulated generator: what each
// phase's stop leaves behind, what a failure says, and the probe.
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
#include "FirmwareRun.h"
#include "GeneratorProbe.h"
#include "HexText.h"
#include "KorvoIo.h"
#include "PatternRun.h"
#include "PortOpen.h"
#include "SerialPorts.h"
#include "SIoWin.h"
#include "SimProcess.h"
#include "TempDir.h"

using bootsim::FlashBase;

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
        return !(stopPhase == p && stopAtUpdate == 0);
    }
    void status(const QString &text) override { statuses << text; }

    // Stop when this phase begins (stopAtUpdate 0) or at its n-th report.
    RunPhase stopPhase = RunPhase::CheckGenerator;
    int stopAtUpdate = -1;

    RunPhase current = RunPhase::CheckGenerator;
    int updates = 0;
    std::vector<RunPhase> phases;
    std::map<RunPhase, std::vector<double>> percents;
    QStringList statuses;
};

// An Intel HEX file of data at 0x08000000.
void writeHex(const std::string &path, const std::vector<uint8_t> &data)
{
    const std::string text = hexText(0x08000000, data);
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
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
        auto *io = new SIoWin;
        ASSERT_TRUE(io->open(sim->path().c_str(), 3, 8, 2, 1));
        serialIo = io;
        korvoIo = new KorvoIo(io);
    }

    void TearDown() override
    {
        delete korvoIo;
        delete serialIo;
    }

    FirmwareJob firmwareJob(size_t bytes)
    {
        data = bytes ? bootsim::firmware(bytes, 7) : std::vector<uint8_t>();
        const std::string path = work.file("fw.hex");
        writeHex(path, data);
        FirmwareJob job;
        job.fileName = QString::fromStdString(path);
        job.portName = QByteArray::fromStdString(sim->path());
        return job;
    }

    TempDir work, dump;
    std::unique_ptr<SimProcess> sim;
    SerialIo *serialIo = nullptr;
    KorvoIo *korvoIo = nullptr;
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
    const RunResult &result = run.run(serialIo, korvoIo, &report);
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(result.ok()) << result.cause.toStdString();
    EXPECT_EQ(result.state, GeneratorState::FirmwareUpdated);
    EXPECT_EQ(result.status, QStringLiteral("fw.hex Loaded Successfully"));
    EXPECT_EQ(report.phases,
              (std::vector<RunPhase>{RunPhase::CheckGenerator, RunPhase::EnterBootloader, RunPhase::OpenBootloader,
                                     RunPhase::EraseFlash, RunPhase::WriteFlash, RunPhase::VerifyFlash,
                                     RunPhase::StartFirmware}));
    EXPECT_EQ(report.statuses,
              (QStringList{"Loading", "Loading fw.hex", "Erasing flash", "Loading fw.hex", "Verifying fw.hex"}));
    // One a block, then the end of the write; the same for the read-back.
    EXPECT_EQ(report.percents[RunPhase::WriteFlash], (std::vector<double>{0.0, 25.6, 51.2, 76.8, 100.0}));
    ASSERT_FALSE(report.percents[RunPhase::VerifyFlash].empty());
    EXPECT_EQ(report.percents[RunPhase::VerifyFlash].back(), 100.0);
    EXPECT_EQ(serialIo, nullptr);
    EXPECT_EQ(korvoIo, nullptr);
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashWith(FlashBase, data));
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
        {RunPhase::WriteFlash, 3, GeneratorState::FlashPartlyWritten, false,
         "The generator is waiting in its bootloader; its flash is erased and partly written."},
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
        const RunResult &result = run.run(serialIo, korvoIo, &report);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.outcome, RunOutcome::Stopped);
        EXPECT_EQ(result.state, c.state);
        EXPECT_EQ(result.stateText(), QString::fromUtf8(c.stateText));
        EXPECT_EQ(result.status, QStringLiteral("Stopped. ") + QString::fromUtf8(c.stateText));
        EXPECT_TRUE(result.message.isEmpty());
        EXPECT_EQ(report.phases.back(), c.phase);
        EXPECT_EQ(korvoIo != nullptr, c.connectionKept);
        if (c.phase == RunPhase::WriteFlash) {
            // Three blocks went in, nothing after them.
            std::vector<uint8_t> partial(data.begin(), data.begin() + 3 * 256);
            EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashWith(FlashBase, partial));
        }
        delete korvoIo;
        delete serialIo;
        korvoIo = nullptr;
        serialIo = nullptr;
        sim.reset();
    }
}

TEST_F(Runs, FirmwareRunFailuresNameTheirCause)
{
    const struct {
        std::vector<std::string> simArgs;
        RunOutcome outcome;
        const char *status;
        const char *cause; // after the port name where it ends with one
        GeneratorState state;
    } cases[] = {
        {{"--fault", "silent"}, RunOutcome::DeviceFailed, "Couldn't verify KORVO", "the generator does not answer on ",
         GeneratorState::Untouched},
        {{"--boot-no-sync"}, RunOutcome::DeviceFailed, "Couldn't Initialize bootloader",
         "the bootloader does not answer on ", GeneratorState::SentToBootloader},
        {{"--boot-nack-write=2"}, RunOutcome::DeviceFailed, "Couldn't load new firmware",
         "the bootloader did not acknowledge the write at 0x08000100", GeneratorState::FlashPartlyWritten},
        {{"--boot-hangup-write=1"}, RunOutcome::DeviceFailed, "Couldn't load new firmware",
         "the bootloader did not acknowledge the write at 0x08000000 (the line hung up)",
         GeneratorState::FlashPartlyWritten},
        {{"--boot-corrupt-read=1"}, RunOutcome::DeviceFailed,
         "Couldn't verify new firmware\nFirst difference at 0x08000080",
         "the flash read back differs from the image at 0x08000080", GeneratorState::FlashDiffers},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cause);
        ASSERT_NO_FATAL_FAILURE(startSim(c.simArgs));
        ASSERT_NO_FATAL_FAILURE(connect());
        FirmwareRun run(firmwareJob(2000));

        testing::internal::CaptureStdout();
        const RunResult &result = run.run(serialIo, korvoIo, nullptr);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.status, QString::fromUtf8(c.status));
        EXPECT_EQ(result.message, result.status);
        QString cause = QString::fromUtf8(c.cause);
        if (cause.endsWith(QLatin1Char(' ')))
            cause += QString::fromStdString(sim->path());
        EXPECT_EQ(result.cause, cause);
        EXPECT_EQ(result.state, c.state);
        delete korvoIo;
        delete serialIo;
        korvoIo = nullptr;
        serialIo = nullptr;
        sim.reset();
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
    size_t flashSize;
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
        const RunResult &result = first.run(serialIo, korvoIo, nullptr);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(result.outcome, RunOutcome::DeviceFailed) << result.cause.toStdString();
        ASSERT_TRUE(result.cause.endsWith(QStringLiteral("(the line hung up)"))) << result.cause.toStdString();
        ASSERT_TRUE(sim->waitForLog("hanging up in the middle of", 1000)) << sim->log();
    }
    ASSERT_TRUE(sim->waitForLog("back on the line", 5000)) << sim->log();

    const QByteArray port = QByteArray::fromStdString(sim->path());
    testing::internal::CaptureStdout();
    if (c.viaVerify) {
        const GeneratorProbe probe = probeGenerator(port, true);
        EXPECT_EQ(probe.answer, GeneratorProbe::Bootloader) << probe.cause.toStdString();
    }
    FirmwareJob job = firmwareJob(2000);
    job.fromBootloader = true;
    FirmwareRun again(job);
    SerialIo *noSerial = nullptr;
    KorvoIo *noKorvo = nullptr;
    const RunResult &result = again.run(noSerial, noKorvo, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(result.ok()) << result.cause.toStdString() << "\n" << out << sim->log();
    EXPECT_EQ(result.state, GeneratorState::FirmwareUpdated);
    EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashWith(FlashBase, data, c.flashSize));
    ASSERT_TRUE(sim->waitForLog("now running the generator", 2000)) << sim->log();
    SIoWin generator;
    ASSERT_TRUE(generator.open(port.constData(), 3, 8, 2, 1));
    KorvoIo korvo(&generator);
    EXPECT_TRUE(korvo.probe(3));
}

INSTANTIATE_TEST_SUITE_P(
    States, RunsAfterAMidCommandHangUp,
    testing::Values(
        // WRITE MEMORY's data block of the second write: nothing of it, the
        // length byte, part of the data, all but the checksum.
        MidCommandCase{"dataAt0", {"--boot-hangup-data=2:0"}, false, bootsim::F1FlashSize},
        MidCommandCase{"dataAt1", {"--boot-hangup-data=2:1"}, false, bootsim::F1FlashSize},
        MidCommandCase{"dataAt100", {"--boot-hangup-data=2:100"}, false, bootsim::F1FlashSize},
        MidCommandCase{"dataAt255", {"--boot-hangup-data=2:255"}, false, bootsim::F1FlashSize},
        MidCommandCase{"dataAt257", {"--boot-hangup-data=2:257"}, false, bootsim::F1FlashSize},
        MidCommandCase{"dataAt0OnF4", {"--boot-part=f4", "--boot-erase-ms=0", "--boot-hangup-data=3:0"}, false,
                       bootsim::F4FlashSize},
        // Its address.
        MidCommandCase{"addressAt0", {"--boot-hangup-address=2:0"}, false, bootsim::F1FlashSize},
        MidCommandCase{"addressAt2", {"--boot-hangup-address=2:2"}, false, bootsim::F1FlashSize},
        MidCommandCase{"addressAt4", {"--boot-hangup-address=2:4"}, false, bootsim::F1FlashSize},
        // The erase's parameters: before the count, before the checksum.
        MidCommandCase{"eraseAt0", {"--boot-hangup-erase=0"}, false, bootsim::F1FlashSize},
        MidCommandCase{"eraseAt1", {"--boot-hangup-erase=1"}, false, bootsim::F1FlashSize},
        MidCommandCase{"extendedEraseAt2", {"--boot-part=f4", "--boot-erase-ms=0", "--boot-hangup-erase=2"}, false,
                       bootsim::F4FlashSize},
        // GO's address, once everything was written and verified.
        MidCommandCase{"goAt0", {"--boot-hangup-go=0"}, false, bootsim::F1FlashSize},
        MidCommandCase{"goAt3", {"--boot-hangup-go=3"}, false, bootsim::F1FlashSize},
        // Found by Verify first.
        MidCommandCase{"dataAt128ViaVerify", {"--boot-hangup-data=2:128"}, true, bootsim::F1FlashSize},
        MidCommandCase{"addressAt1ViaVerify", {"--boot-hangup-address=3:1"}, true, bootsim::F1FlashSize},
        MidCommandCase{"eraseAt0ViaVerify", {"--boot-hangup-erase=0"}, true, bootsim::F1FlashSize},
        MidCommandCase{"goAt1ViaVerify", {"--boot-hangup-go=1"}, true, bootsim::F1FlashSize}),
    [](const testing::TestParamInfo<MidCommandCase> &info) { return std::string(info.param.name); });

// An ERASE that takes longer than the usual answer time: a real part's
// erase can take tens of seconds, and the run waits for it.
TEST_F(Runs, FirmwareRunWaitsForASlowErase)
{
    ASSERT_NO_FATAL_FAILURE(startSim({"--boot-erase-ms=5000"}));
    ASSERT_NO_FATAL_FAILURE(connect());
    FirmwareRun run(firmwareJob(1000));

    testing::internal::CaptureStdout();
    const RunResult &result = run.run(serialIo, korvoIo, nullptr);
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(result.ok()) << result.cause.toStdString();
    EXPECT_TRUE(sim->log().find("in 5000 ms") != std::string::npos) << sim->log();
    EXPECT_TRUE(dump.read("flash.bin") == bootsim::flashWith(FlashBase, data));
}

// The part's flash is known only once its bootloader has said which part it
// is: an image too large for it is refused before the erase.
TEST_F(Runs, ImageLargerThanThePartsFlashIsRefusedBeforeTheErase)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(connect());
    FirmwareRun run(firmwareJob(130 * 1024));
    Recorder report;

    testing::internal::CaptureStdout();
    const RunResult &result = run.run(serialIo, korvoIo, &report);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(result.outcome, RunOutcome::Refused);
    EXPECT_EQ(result.status, QStringLiteral("Firmware of 133120 bytes doesn't fit the 128 KiB flash of this "
                                            "STM32F10x medium-density (product id 0x0410)"));
    EXPECT_EQ(result.state, GeneratorState::InBootloader);
    ASSERT_FALSE(report.phases.empty());
    EXPECT_EQ(report.phases.back(), RunPhase::OpenBootloader);
    EXPECT_FALSE(dump.exists("flash.bin") && dump.read("flash.bin") != std::vector<uint8_t>(bootsim::F1FlashSize, 0xFF))
        << "the flash was touched";
}

TEST_F(Runs, FileWithoutDataIsRefusedBeforeAnythingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_NO_FATAL_FAILURE(connect());
    FirmwareJob job = firmwareJob(0);
    FirmwareRun run(job);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(run.prepare());
    const RunResult &result = run.run(serialIo, korvoIo, nullptr);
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
    const RunResult &result = run.run(korvoIo, &report);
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

TEST_F(Runs, ProbeSaysWhatAnswers)
{
    // The generator: its connection is handed over, open.
    ASSERT_NO_FATAL_FAILURE(startSim());
    const QByteArray port = QByteArray::fromStdString(sim->path());
    GeneratorProbe probe = probeGenerator(port, true);
    EXPECT_EQ(probe.answer, GeneratorProbe::Generator);
    ASSERT_NE(probe.korvoIo, nullptr);
    EXPECT_TRUE(probe.korvoIo->probe(1));
    probe = GeneratorProbe();

    // Its bootloader.
    ASSERT_TRUE(bootsim::enterBootloader(*sim));
    testing::internal::CaptureStdout();
    probe = probeGenerator(port, true);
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
    probe = probeGenerator(quiet, true);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(probe.answer, GeneratorProbe::Nothing);
    EXPECT_EQ(probe.cause, QStringLiteral("nothing answers on ") + QString::fromLatin1(quiet) +
                               QStringLiteral(", neither the generator nor its bootloader"));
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
