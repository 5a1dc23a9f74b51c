// The STM32 system bootloader side of the simulated generator.
#pragma once

#include <memory>

#include "SimDevice.h"

namespace sim {

struct BootloaderOptions {
};

// Consumes one command-line argument of the form --boot-NAME[=VALUE];
// returns false when arg is not a bootloader option or is malformed.
bool parseBootloaderOption(const char *arg, BootloaderOptions &options);

std::unique_ptr<SimDevice> makeBootloader(const BootloaderOptions &options);

} // namespace sim
