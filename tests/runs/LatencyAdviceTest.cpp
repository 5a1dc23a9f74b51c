// What the Details say about an FTDI adapter's latency timer when a run opens
// its port (over a fake sysfs tree, which the Linux layer's SetupAPI reads).
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "FakeSysfs.h"
#include "PortOpen.h"
#include "PortTransport.h"
#include "PtyTestSupport.h"
#include "SIoWin.h"
#include "SerialIo.h"

namespace {

class LatencyAdvice : public ::testing::Test {
protected:
    LatencyAdvice()
    {
        sys.latencyAdapters();
    }

    FakeSysfs sys;
    ScopedEnv root{"KORVO_SYSFS_ROOT", sys.root().c_str()};
    ScopedEnv noVirtual{"KORVO_VIRTUAL_PORTS", nullptr};
};

TEST_F(LatencyAdvice, SaysWhatASlowTimerCostsAndHowToSetIt)
{
    EXPECT_EQ(latencyAdvice("ttyUSB0"),
              "ttyUSB0: the FTDI adapter's latency timer is 16 ms: every answer of the generator can wait that long "
              "in the adapter, up to 6.5 minutes more for a picture upload and up to 48 ms more for every 256 bytes "
              "of a firmware write. Set it to 1 ms: Device Manager, the port's Properties, Port Settings, Advanced, "
              "Latency Timer (msec).");
    // The port name as a path or in other capitals is the same port.
    EXPECT_EQ(latencyAdvice("/dev/ttyUSB0").substr(0, 48), "/dev/ttyUSB0: the FTDI adapter's latency timer i");
    EXPECT_FALSE(latencyAdvice("TTYUSB0").empty());
    for (const char *quiet : {"ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB9"}) {
        SCOPED_TRACE(quiet);
        EXPECT_EQ(latencyAdvice(quiet), "");
    }
}

// The line goes to standard error (the Details) for a COM port, never for
// another transport, which has no adapter of ours behind it.
TEST_F(LatencyAdvice, ReportedForACommPortOnly)
{
    SIoWin comPort;
    const std::unique_ptr<SerialIo> network = newPortTransport("localhost:4001");
    {
        CapturedFd err(2);
        reportLatency(&comPort, "ttyUSB0");
        EXPECT_EQ(err.finish(), latencyAdvice("ttyUSB0") + "\n");
    }
    {
        CapturedFd err(2);
        reportLatency(network.get(), "ttyUSB0");
        reportLatency(&comPort, "ttyUSB1");
        EXPECT_EQ(err.finish(), "");
    }
}

} // namespace
