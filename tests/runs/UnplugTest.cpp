// A USB serial adapter pulled in the middle of a run, against the simulated
// generator (its terminal hung up, as an unplugged adapter's tty is): the
// run ends at once with the adapter named as the cause and the right state
// sentence, the port released; and once the adapter is back (the simulator
// on a new terminal behind the same name, in the state it was in) a run from
// the bootloader finishes the update.
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include "BootSimSupport.h"
#include "FirmwareRun.h"
#include "FlashAfter.h"
#include "GeneratorProbe.h"
#include "HexText.h"
#include "KorvoIo.h"
#include "PatternRun.h"
#include "SIoWin.h"
#include "SIoWinState.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "TempDir.h"

using bootsim::FlashBase;
using bootsim::flashAfter;
using bootsim::oldFlash;
using Clock = std::chrono::steady_clock;

namespace {

// Every run before this one waited out its time-outs on a line that had gone:
// the erase's (40 s, 12 s with the simulator's timings), the pattern erase's
// 120 s. Far below those, far above what the run needs on a busy machine (the
// benchmark measures it).
constexpr auto kPrompt = std::chrono::seconds(8);

struct UnplugCase {
    const char *name;
    bool pattern;                      // a pattern run, else a firmware run
    std::vector<std::string> simArgs;  // besides --link and --dump
    const char *pullAfterLog;          // pull (SIGUSR1) once the log says this; null: the option pulls
    const char *during;                // the cause after "<port>: the USB serial adapter was unplugged "
    GeneratorState state;
    const char *stateText;
    unsigned namedWrite = 0;           // "@WRITE@" in during: this WRITE MEMORY's address (1-based)
};

void PrintTo(const UnplugCase &c, std::ostream *os) { *os << c.name; }

class PulledAdapter : public testing::TestWithParam<UnplugCase> {
protected:
    void SetUp() override
    {
        const UnplugCase &c = GetParam();
        std::vector<std::string> args = {"--dump", dump.path(), "--erase-ms", "20", "--link", work.file("port")};
        args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ok());
        port = QByteArray::fromStdString(sim->path());
        auto *io = new SIoWin;
        ASSERT_TRUE(io->open(sim->path().c_str(), 3, 8, 2, 1));
        serialIo = io;
        korvoIo = new KorvoIo(io);
    }
    void TearDown() override
    {
        delete korvoIo;
        delete serialIo;
        sim.reset();
    }

    FirmwareJob firmwareJob()
    {
        data = bootsim::firmware(6000, 11);
        const std::string path = work.file("fw.hex");
        std::FILE *f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fputs(hexText(FlashBase, data).c_str(), f);
            std::fclose(f);
        }
        FirmwareJob job;
        job.fileName = QString::fromStdString(path);
        job.portName = port;
        job.timings = simTimings();
        return job;
    }

    TempDir work, dump;
    std::unique_ptr<SimProcess> sim;
    QByteArray port;
    SerialIo *serialIo = nullptr;
    KorvoIo *korvoIo = nullptr;
    std::vector<uint8_t> data;
};

TEST_P(PulledAdapter, RunEndsAtOnceNamingTheAdapterAndAReplugFinishes)
{
    const UnplugCase &c = GetParam();
    // The pull that a test makes itself comes from another thread, once the
    // simulator says the moment has come.
    std::thread puller;
    if (c.pullAfterLog) {
        puller = std::thread([this, &c] {
            if (sim->waitForLog(c.pullAfterLog, 20000))
                ::kill(sim->pid(), SIGUSR1);
        });
    }

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    RunResult result;
    const Clock::time_point started = Clock::now();
    std::unique_ptr<PatternRun> patternRun;
    std::unique_ptr<FirmwareRun> firmwareRun;
    if (c.pattern) {
        PatternJob job;
        job.fileName = QStringLiteral("/pictures/bars.png");
        job.picture = QImage(1920, 1080, QImage::Format_RGB32);
        job.picture.fill(Qt::blue);
        job.position = 3;
        patternRun = std::make_unique<PatternRun>(job);
        result = patternRun->run(korvoIo, nullptr);
    } else {
        firmwareRun = std::make_unique<FirmwareRun>(firmwareJob());
        GeneratorConnection given;
        given.serialIo.reset(serialIo);
        given.korvoIo.reset(korvoIo);
        serialIo = nullptr;
        korvoIo = nullptr;
        result = firmwareRun->run(std::move(given), nullptr);
    }
    const Clock::time_point ended = Clock::now();
    testing::internal::GetCapturedStdout();
    const std::string details = testing::internal::GetCapturedStderr();
    if (puller.joinable())
        puller.join();
    ASSERT_TRUE(sim->waitForLog("hanging up", 1000)) << sim->log();
    // The whole run, the pull included, against the wait it would have sat
    // out; the benchmark gives the time from the pull to the end.
    EXPECT_LT(ended - started, kPrompt) << details;

    EXPECT_EQ(result.outcome, RunOutcome::DeviceFailed);
    EXPECT_TRUE(result.portGone);
    QString during = QString::fromUtf8(c.during);
    if (c.namedWrite)
        during.replace(QStringLiteral("@WRITE@"),
                       QString::fromStdString(bootsim::loggedWriteAddress(sim->log(), c.namedWrite)));
    EXPECT_EQ(result.cause,
              QString::fromStdString(sim->path()) + QStringLiteral(": the USB serial adapter was unplugged ") + during)
        << details;
    EXPECT_EQ(result.state, c.state);
    EXPECT_EQ(result.stateText(), QString::fromUtf8(c.stateText));
    // The transport said so in the Details, once, and gave the port back.
    const std::string said = ": the USB serial adapter was unplugged (";
    const size_t first = details.find(said);
    EXPECT_NE(first, std::string::npos) << details;
    EXPECT_EQ(details.find(said, first + 1), std::string::npos) << details;
    if (c.pattern) {
        ASSERT_NE(serialIo, nullptr);
        EXPECT_TRUE(serialIo->deviceGone());
        EXPECT_EQ(SIoWinInspector::handleOf(*static_cast<SIoWin *>(serialIo)), nullptr);
    }

    // Plugged in again: the device is back behind the same name.
    ASSERT_TRUE(sim->waitForLog("back on the line", 5000)) << sim->log();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (c.pattern) {
        // Verify finds the generator again, on a new connection.
        const GeneratorProbe probe = probeGenerator(port, false);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(probe.answer, GeneratorProbe::Generator) << probe.cause.toStdString();
    } else {
        // As the wizard's Verify finds the bootloader, then Start finishes the update.
        const GeneratorProbe probe = probeGenerator(port, true, simTimings());
        EXPECT_EQ(probe.answer, GeneratorProbe::Bootloader) << probe.cause.toStdString();
        FirmwareJob job = firmwareJob();
        job.fromBootloader = true;
        FirmwareRun again(job);
        const RunResult &done = again.run(GeneratorConnection(), nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(done.ok()) << done.cause.toStdString() << "\n" << out << sim->log();
        EXPECT_EQ(done.state, GeneratorState::FirmwareUpdated);
        EXPECT_TRUE(dump.read("flash.bin") == flashAfter(oldFlash(), {{FlashBase, data}}));
    }
}

const char kWaiting[] = "The generator is waiting in its bootloader; ";

INSTANTIATE_TEST_SUITE_P(
    Moments, PulledAdapter,
    testing::Values(
        // Once the third block's data is in: its acknowledgement never comes.
        UnplugCase{"midWrite", false, {"--boot-hangup-write=3"}, nullptr,
                   "while writing the flash at @WRITE@", GeneratorState::FlashPartlyWritten,
                   "The generator is waiting in its bootloader; its flash is erased and partly written.", 3},
        // While the part erases, longer than the run's wait for the erase.
        UnplugCase{"midErase", false, {"--boot-hangup-erasing", "--boot-erase-ms=20000"}, nullptr,
                   "while erasing the flash", GeneratorState::FlashMaybeErased,
                   "The generator is waiting in its bootloader; its flash may be partly erased."},
        // The third READ MEMORY (after the flash size and block 0) reads block 1 back.
        UnplugCase{"midVerify", false, {"--boot-hangup-read=3"}, nullptr,
                   "while reading the flash back at 0x08000100", GeneratorState::FirmwareNotVerified,
                   "The generator is waiting in its bootloader; the new firmware is written but not verified and "
                   "not started."},
        // The pattern position's erase, which the run waits up to two minutes for.
        UnplugCase{"midPatternErase", true, {"--erase-ms", "8000"}, "erasing pattern position",
                   "while erasing the pattern position", GeneratorState::PatternEraseUnconfirmed,
                   "Pattern position 3 may be erased or partly erased; it holds no complete picture."},
        UnplugCase{"midPicture", true, {"--fault", "hangup-at-block=300"}, nullptr,
                   "while uploading the picture", GeneratorState::PatternIncomplete,
                   "Pattern position 3 holds an incomplete picture."}),
    [](const testing::TestParamInfo<UnplugCase> &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
