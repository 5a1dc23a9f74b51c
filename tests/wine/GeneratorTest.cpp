// KorvoIo against the simulated generator, through a Win32 COM port: the
// Windows build under Wine, the simulator on the Linux side of the port.
#include "WineTestSupport.h"

#include "KorvoIo.h"
#include "SIoWin.h"

#include <string>
#include <thread>
#include <vector>

namespace {

using wine::Clock;
using wine::millisecondsSince;

// Collects the progress reports.
class Reports : public KorvoProgress {
public:
    bool update(double percent) override
    {
        seen.push_back(percent);
        return true;
    }
    std::vector<double> seen;
};

TEST(Generator, AnswersTheProbe)
{
    WINE_PORT(port, "KORVO_WINE_GENERATOR");
    SIoWin io;
    ASSERT_TRUE(io.open(port.c_str(), 3, 8, 2, 1));
    KorvoIo korvo(&io);
    EXPECT_TRUE(korvo.probe(3));
}

// The wizard's pattern replacement: erase a position, send a picture and its
// preview. The simulator keeps what arrived, with indices and flags.
TEST(Generator, PictureAndPreviewArriveAsSent)
{
    WINE_PORT(port, "KORVO_WINE_GENERATOR");
    const std::string dump = wine::setting("KORVO_WINE_GENERATOR_DUMP");
    ASSERT_FALSE(dump.empty());
    SIoWin io;
    ASSERT_TRUE(io.open(port.c_str(), 3, 8, 2, 1));
    KorvoIo korvo(&io);
    const std::vector<uint8_t> picture = wine::pattern(64 * 1024, 1), preview = wine::pattern(49152, 2);
    Reports progress;
    {
        wine::CapturedFd out(1), err(2); // the client's log lines and console copies
        EXPECT_TRUE(korvo.erasePatternSlot(5, nullptr));
        EXPECT_TRUE(korvo.loadImage(picture.data(), unsigned(picture.size()), &progress));
        EXPECT_TRUE(korvo.loadLcdImage(5 + 36, preview.data(), unsigned(preview.size()), nullptr));
    }
    EXPECT_EQ(progress.seen.size(), 52u); // every fifth block

    const std::string expected = "picture position=05 bytes=65536 first=0 last=255 blocks=256 order=yes "
                                 "flags=255:40\n"
                                 "preview bytes=49152 first=8064 last=8255 blocks=192 order=yes "
                                 "flags=8064:80,8255:40\n";
    std::string log;
    for (auto start = Clock::now(); millisecondsSince(start) < 5000; Sleep(50)) {
        auto bytes = wine::readHostFile(dump + "/transfers.log");
        log.assign(bytes.begin(), bytes.end());
        if (log.size() >= expected.size())
            break;
    }
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(wine::readHostFile(dump + "/pattern-05.rgb") == picture);
    EXPECT_TRUE(wine::readHostFile(dump + "/preview-8064.rgb565") == preview);
}

// Three attempts of five waits of 250 ms each, timed by the clock.
TEST(Generator, SilentGeneratorGivesUpAfterItsWaits)
{
    WINE_PORT(port, "KORVO_WINE_SILENT");
    SIoWin io;
    ASSERT_TRUE(io.open(port.c_str(), 3, 8, 2, 1));
    KorvoIo korvo(&io);
    auto start = Clock::now();
    EXPECT_FALSE(korvo.probe(3));
    long long took = millisecondsSince(start);
    EXPECT_GE(took, 3750);
    EXPECT_LT(took, 20000);
    std::printf("silent probe(3): %lld ms (nominal 3750 ms)\n", took);
}

} // namespace
