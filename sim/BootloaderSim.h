// The STM32 system bootloader side of the simulated generator: the USART
// bootloader protocol of ST's AN3155 as an STM32F4-class part answers it
// (product id 0x0413, bootloader version 3.1, 1 MiB of flash at 0x08000000
// in sectors of 4 x 16 KiB, 1 x 64 KiB and 7 x 128 KiB, 128 KiB of SRAM).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"

namespace sim {

struct BootloaderOptions {
    // GET lists EXTENDED ERASE (0x44) instead of ERASE (0x43); the command
    // that is not listed is refused, as on real parts.   --boot-erase=legacy|extended
    bool extendedErase = false;
    // Never answers the synchronisation byte.              --boot-no-sync
    bool noSync = false;
    // NACKs the data of the K-th WRITE MEMORY (1-based).   --boot-nack-write=K
    unsigned nackWriteBlock = 0;
    // Drops off the line at the K-th WRITE MEMORY.         --boot-hangup-write=K
    unsigned hangUpWriteBlock = 0;
    // An erase that takes its parameters and never acknowledges. --boot-erase-hang
    bool eraseHangs = false;
};

// Consumes one command-line argument of the form --boot-NAME[=VALUE];
// returns false when arg is not a bootloader option or is malformed.
bool parseBootloaderOption(const char *arg, BootloaderOptions &options);

std::unique_ptr<SimDevice> makeBootloader(const BootloaderOptions &options);

class BootloaderSim : public SimDevice {
public:
    static constexpr uint32_t FlashBase = 0x08000000;
    static constexpr uint32_t FlashSize = 1024 * 1024;
    static constexpr uint32_t RamBase = 0x20000000;
    static constexpr uint32_t RamSize = 128 * 1024;
    static constexpr uint16_t ProductId = 0x0413;
    static constexpr uint8_t Version = 0x31;
    static constexpr unsigned SectorCount = 12;
    // Name of the flash image in the dump folder.
    static constexpr const char *DumpName = "flash.bin";

    explicit BootloaderSim(const BootloaderOptions &options);
    ~BootloaderSim() override;

    void reset() override;
    void receive(const uint8_t *data, size_t len, SimHost &host) override;
    // The dump follows every change as it happens; this only makes sure that
    // a bootloader that ran leaves its flash image even when nothing changed.
    void finish(SimHost &host) override;
    int bitsPerByte() const override { return 11; }
    bool acceptsLine(const struct termios &settings) const override;

    const std::vector<uint8_t> &flash() const { return flash_; }
    // Offset and size of flash sector n (n < SectorCount).
    static uint32_t sectorOffset(unsigned n);
    static uint32_t sectorSize(unsigned n);

private:
    enum class Phase {
        WaitSync,     // after reset: only 0x7F means anything
        Command,      // the command byte
        Complement,   // its complement
        Collect,      // parameter bytes of the current command
        Hung,         // deaf until the next reset
    };

    void onByte(uint8_t b, SimHost &host);
    void onCommand(SimHost &host);
    void onParameters(SimHost &host);
    // Gathers count parameter bytes for the given step of the command: into
    // an empty buffer, or after the bytes already there.
    void collect(size_t count, int step);
    void collectMore(size_t count, int step);
    void answer(std::initializer_list<uint8_t> bytes, SimHost &host);
    void ack(SimHost &host);
    void nack(SimHost &host);

    // Address block of 4 bytes and their XOR at buf_; false when the checksum is wrong.
    bool addressBlock(uint32_t &address) const;
    // Memory behind [address, address + len), or null when it is not all in one region.
    uint8_t *memory(uint32_t address, uint32_t len);
    void eraseSectors(const std::vector<unsigned> &sectors);
    void dumpFlash(uint32_t offset, uint32_t len, SimHost &host);

    BootloaderOptions options_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    Phase phase_ = Phase::WaitSync;
    uint8_t command_ = 0;
    int step_ = 0;
    size_t want_ = 0;
    std::vector<uint8_t> buf_;
    uint32_t address_ = 0;
    unsigned writeBlocks_ = 0;
    bool entered_ = false;
    int dumpFd_ = -1;
    std::string dumpPath_;
};

} // namespace sim
