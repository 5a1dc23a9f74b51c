// The device sides the simulator can run on its terminal, and what its main
// loop offers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <termios.h>

namespace sim {

class SimHost {
public:
    virtual ~SimHost() = default;
    // Sends bytes to the host (paced when pacing is on).
    virtual void send(const uint8_t *data, size_t len) = 0;
    // Monotonic milliseconds.
    virtual uint64_t nowMs() const = 0;
    // Folder for dumps; empty when dumping is off.
    virtual const std::string &dumpDir() const = 0;
    // The generator restarts into its STM32 system bootloader.
    virtual void enterBootloader() = 0;
    // The bootloader starts the application at address: the generator runs again.
    virtual void startApplication(uint32_t address) = 0;
    // The device drops off the line (the terminal is hung up).
    virtual void hangUp() = 0;
};

class SimDevice {
public:
    virtual ~SimDevice() = default;
    // The device (re)starts: called each time the main loop switches to it.
    virtual void reset() = 0;
    // Bytes received from the host.
    virtual void receive(const uint8_t *data, size_t len, SimHost &host) = 0;
    // Called by the main loop at least every few milliseconds, for timers.
    virtual void tick(SimHost &host) { (void)host; }
    // Called once, on every device, when the simulator stops (signal, end of
    // standard input, hang-up): the last chance to write dumps.
    virtual void finish(SimHost &host) { (void)host; }
    // Bits a character takes on the wire (10 at 8N1, 11 at 8E1), for pacing.
    virtual int bitsPerByte() const = 0;
    // Whether the device hears the host with the line settings of the terminal.
    // Bytes received while this is false are dropped.
    virtual bool acceptsLine(const struct termios &settings) const = 0;
};

} // namespace sim
