#include "BootloaderSim.h"

namespace sim {

namespace {

// Until the bootloader protocol is simulated, the device stays silent.
class SilentBootloader : public SimDevice {
public:
    void reset() override {}
    void receive(const uint8_t *, size_t, SimHost &) override {}
    int bitsPerByte() const override { return 11; }
    bool acceptsLine(const struct termios &) const override { return true; }
};

} // namespace

bool parseBootloaderOption(const char *, BootloaderOptions &) { return false; }

std::unique_ptr<SimDevice> makeBootloader(const BootloaderOptions &)
{
    return std::make_unique<SilentBootloader>();
}

} // namespace sim
