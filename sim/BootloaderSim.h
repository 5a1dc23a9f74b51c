// The STM32 system bootloader side of the simulated generator: the USART
// bootloader protocol of ST's AN3155 as a real part answers it. Two parts:
// an STM32F1 medium-density part (the default: product id 0x0410,
// bootloader version 2.2, 128 KiB of flash in 1 KiB pages, ERASE only) and
// an STM32F4 (product id 0x0413, version 3.1, 1 MiB of flash in sectors of
// 4 x 16 KiB, 1 x 64 KiB and 7 x 128 KiB, EXTENDED ERASE only).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"

namespace sim {

// What tells one STM32 part from another here.
struct BootPart {
    const char *name;            // as --boot-part names it
    uint16_t productId;          // GET ID
    uint8_t version;             // GET and GET VERSION
    uint8_t eraseCommand;        // the one erase command GET lists
    std::vector<uint32_t> pages; // sizes of the erasable pages (sectors), from the flash start on
    uint32_t ramSize;            // SRAM from 0x20000000
    bool ccm;                    // 64 KiB of core-coupled memory at 0x10000000 (stack only)
    bool halfWordProgramming;    // F1: a half-word that is not erased cannot be programmed again
    unsigned massEraseMs;        // default time of an erase of the whole flash

    uint32_t flashSize() const;
    // Offset of page n from the flash start.
    uint32_t pageOffset(unsigned n) const;

    static const BootPart &f1();
    static const BootPart &f4();
};

struct BootloaderOptions {
    // The part.                                            --boot-part=f1|f4
    const BootPart *part = &BootPart::f1();
    // An erase of the whole flash takes this long; a partial erase its share
    // (by size). -1: the part's own time.                  --boot-erase-ms=N
    long eraseMs = -1;
    // Never answers the synchronisation byte.              --boot-no-sync
    bool noSync = false;
    // NACKs the data of the K-th WRITE MEMORY (1-based).   --boot-nack-write=K
    unsigned nackWriteBlock = 0;
    // Drops off the line at the K-th WRITE MEMORY, once its data is in: the
    // block is programmed, its acknowledgement lost.       --boot-hangup-write=K
    unsigned hangUpWriteBlock = 0;
    // Drops off the line in the middle of a command, as a cable pulled (or
    // a client killed) there leaves a part: the bootloader keeps collecting
    // the command when the line is back (--link). hangUpIn names the place;
    // hangUpNth counts the commands of that kind (1-based); hangUpAfter is
    // how many bytes of the place had arrived. Bytes that follow in the
    // same read are lost with the line.
    //   --boot-hangup-address=K:B  K-th WRITE MEMORY, B of its 5 address bytes (0-4)
    //   --boot-hangup-data=K:B     K-th WRITE MEMORY, B bytes of its data block:
    //                              the length byte, the data, the checksum
    //                              (0 to the block's size - 1)
    //   --boot-hangup-erase=B      first ERASE or EXTENDED ERASE, B of its
    //                              parameter bytes
    //   --boot-hangup-go=B         first GO, B of its 5 address bytes (0-4)
    enum class HangUpIn { Nowhere, WriteAddress, WriteData, Erase, GoAddress };
    HangUpIn hangUpIn = HangUpIn::Nowhere;
    unsigned hangUpNth = 1;
    unsigned hangUpAfter = 0;
    // The first erase takes its parameters, erases nothing and never
    // acknowledges; the bootloader then waits for the next command.
    //                                                      --boot-erase-hang
    bool eraseHangs = false;
    // Flips one bit of one data byte in the answer to the K-th READ MEMORY.
    //                                                      --boot-corrupt-read=K
    unsigned corruptReadBlock = 0;
    // NACKs the address of the first GO.                   --boot-nack-go
    bool nackGo = false;
    // Hears nothing for N ms after it starts (a part slow to come up).
    //                                                      --boot-start-ms=N
    unsigned startMs = 0;
};

// Consumes one command-line argument of the form --boot-NAME[=VALUE];
// returns false when arg is not a bootloader option or is malformed.
bool parseBootloaderOption(const char *arg, BootloaderOptions &options);

std::unique_ptr<SimDevice> makeBootloader(const BootloaderOptions &options);

class BootloaderSim : public SimDevice {
public:
    static constexpr uint32_t FlashBase = 0x08000000;
    static constexpr uint32_t RamBase = 0x20000000;
    static constexpr uint32_t CcmBase = 0x10000000;
    static constexpr uint32_t CcmSize = 64 * 1024;
    // Name of the flash image in the dump folder.
    static constexpr const char *DumpName = "flash.bin";

    explicit BootloaderSim(const BootloaderOptions &options);
    ~BootloaderSim() override;

    void reset() override;
    void receive(const uint8_t *data, size_t len, SimHost &host) override;
    // Finishes an erase once its time has passed.
    void tick(SimHost &host) override;
    // The dump follows every change as it happens; this only makes sure that
    // a bootloader that ran leaves its flash image even when nothing changed.
    void finish(SimHost &host) override;
    int bitsPerByte() const override { return 11; }
    bool acceptsLine(const struct termios &settings) const override;

    const BootPart &part() const { return *options_.part; }
    const std::vector<uint8_t> &flash() const { return flash_; }
    // How long erasing the given share of the flash takes, in ms.
    unsigned eraseMs(uint32_t bytes) const;

private:
    enum class Phase {
        WaitSync,     // after reset: only 0x7F means anything
        Command,      // the command byte
        Complement,   // its complement
        Collect,      // parameter bytes of the current command
        Erasing,      // busy until eraseDoneMs_; what arrives meanwhile is lost
        Hung,         // deaf until the next reset
    };

    void onByte(uint8_t b, SimHost &host);
    // Hangs up when the command has reached the place the options name.
    void hangUpIfDue(SimHost &host);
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
    bool inFlash(uint32_t address) const;
    // Programs flash as the part does; false when the part refuses.
    bool program(uint32_t offset, const uint8_t *data, uint32_t len);
    // Starts erasing the pages: done at once or after the part's erase time.
    void startErase(std::vector<unsigned> pages, SimHost &host);
    void finishErase(SimHost &host);
    // Whether a program with this vector table would run after GO.
    bool vectorTableSane(uint32_t address, uint32_t &stack, uint32_t &reset);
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
    unsigned readBlocks_ = 0;
    unsigned erases_ = 0;
    unsigned gos_ = 0;
    unsigned writesBegun_ = 0;  // WRITE MEMORY commands acknowledged
    unsigned erasesBegun_ = 0;  // erase commands acknowledged
    unsigned gosBegun_ = 0;     // GO commands acknowledged
    bool hungUpMidCommand_ = false;
    bool droppingInput_ = false; // the line went: the rest of this read is lost
    bool starting_ = false;  // started, its start time not yet taken
    uint64_t deafUntilMs_ = 0;
    std::vector<unsigned> erasing_;
    uint64_t eraseDoneMs_ = 0;
    bool entered_ = false;
    int dumpFd_ = -1;
    std::string dumpPath_;
};

} // namespace sim
