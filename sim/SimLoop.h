// The simulator's main loop: the pseudo-terminal, the pacing of the line and
// the switch between the generator and its bootloader.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"

namespace sim {

struct LoopOptions {
    long paceBaud = 0;         // 0: bytes pass as fast as the terminal takes them
    std::string dumpDir;       // empty: no dumps
    bool exitOnStdinEof = false;
    // A symbolic link to the terminal, the name the simulator is known by.
    // With one, a hang-up is a cable pulled and plugged in again: the
    // terminal closes, the link goes, and after comebackMs the device is back
    // on a new terminal behind the same link, in the state it was in.
    // Without one, the simulator stops at a hang-up.
    std::string linkPath;
    unsigned comebackMs = 500;
    // The USB serial adapter between the device and the host, as an FTDI
    // chip holds what the device sends: a byte off the wire waits in the
    // chip until latencyMs have passed since the first byte it holds, or
    // until latencyBytes have gathered (a full USB packet), and then goes to
    // the host with everything held. 0: no adapter, bytes pass at once.
    // FTDI's default timer is 16 ms; a driver in low-latency mode sets 1 ms.
    unsigned latencyMs = 0;
    unsigned latencyBytes = 62;
};

class SimLoop : public SimHost {
public:
    SimLoop(const LoopOptions &options, std::unique_ptr<SimDevice> generator,
            std::unique_ptr<SimDevice> bootloader);
    ~SimLoop() override;

    // Opens the pseudo-terminal and returns the path of its terminal end, or
    // the link to it (empty on failure, with a log line).
    std::string openTerminal();

    // Runs until SIGTERM or SIGINT, the end of standard input (when asked
    // for) or a hang-up. Returns the exit status.
    int run();

    // SimHost
    void send(const uint8_t *data, size_t len) override;
    uint64_t nowMs() const override;
    const std::string &dumpDir() const override { return options_.dumpDir; }
    void enterBootloader() override;
    void startApplication(uint32_t address) override;
    void hangUp() override;

private:
    struct Timed {
        uint64_t dueNs;
        uint8_t byte;
    };

    uint64_t byteNs() const;
    void takeInput(const uint8_t *data, size_t len);
    void deliverDue(uint64_t now);
    void deliver(const uint8_t *data, size_t len);
    void writeDue(uint64_t now);
    void applySwitch();
    void closeTerminal();
    // Points the link at path; false with a log line on failure.
    bool link(const std::string &path);
    // At a hang-up: true when the device will come back (a link is set).
    bool goOffline();

    LoopOptions options_;
    std::unique_ptr<SimDevice> generator_;
    std::unique_ptr<SimDevice> bootloader_;
    SimDevice *current_ = nullptr;
    enum class Switch { None, Bootloader, Application } switch_ = Switch::None;

    int master_ = -1;
    int slave_ = -1;  // held open so the master never sees a hang-up
    bool hungUp_ = false;
    uint64_t comebackNs_ = 0;  // while off the line: when the device is back
    bool lineAccepted_ = true;

    // Paced traffic: every byte with the time its last bit is on the wire.
    std::deque<Timed> rx_, tx_;
    // The adapter's buffer (latencyMs set): bytes off the wire it holds, and
    // since when; bytes it has let go and the terminal has not taken yet.
    std::vector<uint8_t> held_;
    uint64_t heldSinceNs_ = 0;
    std::deque<uint8_t> toHost_;
    uint64_t rxFreeNs_ = 0, txFreeNs_ = 0;
    bool txBlocked_ = false;  // the terminal's input queue is full
    uint64_t answerBaseNs_ = 0;  // while delivering paced input: when its last byte was in
};

} // namespace sim
