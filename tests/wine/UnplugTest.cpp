// A USB serial adapter pulled in the middle of a picture upload, on the
// Windows path: the COM port's pseudo-terminal disappears (its simulated
// generator hangs up at a picture block and exits), and SIoWin, over Wine's
// serial driver, must see the device gone at the first failing call, say
// so, release the handle and fail every call after it at once.
#include "WineTestSupport.h"

#include "KorvoIo.h"
#include "SIoWin.h"
#include "SIoWinState.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(Unplug, APulledAdapterEndsTheUploadAtOnceAndReleasesThePort)
{
    WINE_PORT(port, "KORVO_WINE_PULLED");
    SIoWin io;
    ASSERT_TRUE(io.open(port.c_str(), 3, 8, 2, 1));
    KorvoIo korvo(&io);
    ASSERT_TRUE(korvo.probe(3));
    // The peer hangs up at block 20 of these 400 (and is gone for good).
    const std::vector<uint8_t> picture = wine::pattern(400 * 256, 3);

    wine::CapturedFd err(2);
    wine::CapturedFd out(1);
    const auto start = wine::Clock::now();
    const bool loaded = korvo.loadImage(picture.data(), unsigned(picture.size()), nullptr);
    const long long took = wine::millisecondsSince(start);
    out.finish();
    const std::string said = err.finish();

    EXPECT_FALSE(loaded);
    EXPECT_TRUE(io.deviceGone()) << said;
    ASSERT_NE(io.goneReason(), nullptr);
    // What Wine's serial driver reported, for the record.
    std::printf("Wine reported the pulled adapter as: %s\nthe transport said: %s", io.goneReason(), said.c_str());
    EXPECT_NE(said.find(": the USB serial adapter was unplugged ("), std::string::npos) << said;
    EXPECT_NE(said.find("; the port is released"), std::string::npos) << said;
    EXPECT_EQ(SIoWinInspector::handleOf(io), nullptr) << "the handle was not closed";
    // Twenty blocks take a few tenths of a second; the time-outs of the
    // 380 blocks after them would take minutes.
    EXPECT_LT(took, 10000) << said;

    const auto again = wine::Clock::now();
    char buf[4];
    EXPECT_EQ(io.read(buf, 4), 0);
    EXPECT_EQ(io.write("x", 1), 0);
    EXPECT_EQ(io.waitReadable(5000), -1);
    EXPECT_FALSE(korvo.probe(3));
    EXPECT_LT(wine::millisecondsSince(again), 1000);
}

} // namespace
