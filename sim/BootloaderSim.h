// The STM32 system bootloader side of the simulated generator: the USART
// bootloader protocol of ST's AN3155 as a real part answers it. The parts
// (--boot-part):
//   f1      STM32F103 medium density: product id 0x0410, bootloader 2.2,
//           128 KiB of flash in 1 KiB pages, 20 KiB of SRAM, ERASE only
//   f1-64   STM32F103x8: the same part with 64 KiB of flash
//   f1-hd   STM32F103 high density: 0x0414, bootloader 2.1, 512 KiB in
//           2 KiB pages (numbers 0-255), 64 KiB of SRAM, ERASE only
//   f4      STM32F407: 0x0413, bootloader 3.1, 1 MiB in sectors of
//           4 x 16 KiB, 1 x 64 KiB and 7 x 128 KiB, 128 KiB of SRAM,
//           EXTENDED ERASE only
//   f4-512  STM32F407VE: the same part with 512 KiB (sectors 0-7)
//   f4-2m   STM32F429/439: 0x0419, bootloader 7.0, 2 MiB in two banks of
//           the F407's layout (sectors 0-11 from 0x08000000, 12-23 from
//           0x08100000), 192 KiB of SRAM, EXTENDED ERASE with the bank codes
//   f4-1m   STM32F429xG: 0x0419 with 1 MiB, its DB1M option bit clear: one
//           bank, the F407's sectors 0-11
//   f4-1m-db1m
//           the same part with DB1M set: two banks of 512 KiB, sectors 0-7
//           from 0x08000000 and 12-19 from 0x08080000 (8-11 do not exist)
// The flash starts out holding an old firmware (oldFirmwareFlash) unless
// told to start erased. READ MEMORY also reaches a small read-only system
// region with the unique id and the flash-size register, and on the F4
// parts the user option bytes of bank 1 (0x1FFFC000-0x1FFFC00F).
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
    enum class Family { F1, F4 };
    const char *name;            // as --boot-part names it
    Family family;
    uint16_t productId;          // GET ID
    uint8_t version;             // GET and GET VERSION
    uint8_t eraseCommand;        // the one erase command GET lists
    std::vector<uint32_t> pages; // sizes of the erasable pages (sectors), from the flash start on
    unsigned bank2Page;          // number of the first page of bank 2; 0: a single bank
    uint32_t ramSize;            // SRAM from 0x20000000
    bool ccm;                    // 64 KiB of core-coupled memory at 0x10000000 (stack only)
    bool halfWordProgramming;    // F1: a half-word that is not erased cannot be programmed again

    uint32_t flashSize() const;
    // Offset of page n from the flash start.
    uint32_t pageOffset(unsigned n) const;

    // The read-only system region READ MEMORY reaches: F1 0x1FFFF7E0-0x1FFFF7EF
    // (the flash size, then the unique id from 0x1FFFF7E8), F4
    // 0x1FFF7A10-0x1FFF7A23 (the 12-byte unique id, the flash size at
    // 0x1FFF7A22).
    uint32_t systemBase() const;
    uint32_t systemSize() const;
    // Address of the flash-size register: the flash size in KiB, 16 bits,
    // little-endian.
    uint32_t flashSizeRegister() const;

    // The number an erase command gives page (sector) index n, and the index
    // of the page numbered number (-1: none). The same but for the second
    // bank of an F4 part, whose sectors are numbered from 12 however many the
    // first bank has.
    unsigned pageNumber(unsigned n) const;
    int pageIndex(unsigned number) const;

    // The F4 parts' user option bytes of bank 1, as READ MEMORY reads them:
    // 0x1FFFC000 RDP and USER, 0x1FFFC008 nWRP of sectors 0-11 with SPRMOD
    // (bit 15) and, on an STM32F42x/43x, DB1M (bit 14) set when a 1 MiB part
    // is laid out in two banks; each half-word low byte first, the reserved
    // bytes after each 0xFF here. None (size 0) on the F1 parts.
    uint32_t optionBase() const;
    uint32_t optionSize() const;
    // Whether DB1M is set: a 1 MiB STM32F42x/43x in two banks.
    bool db1m() const;

    // The part's own erase times: page (sector) n alone, and a mass or bank
    // erase of the given number of bytes.
    unsigned pageEraseMs(unsigned n) const;
    unsigned bulkEraseMs(uint32_t bytes) const;

    static const BootPart &f1();
    static const BootPart &f4();
    // The part --boot-part=name names, or null.
    static const BootPart *named(const std::string &name);
    // Every part, f1 first.
    static const std::vector<const BootPart *> &all();
};

// The whole flash of a part as it comes: an old firmware of about 24 KiB
// from the flash start (a vector table whose stack pointer is the end of the
// SRAM and whose reset address, Thumb, lies inside the program, then
// deterministic pseudo-random bytes), 64 bytes of settings at the start of
// the last page (sector), and 0xFF everywhere else.
std::vector<uint8_t> oldFirmwareFlash(const BootPart &part);

struct BootloaderOptions {
    // The part.                                            --boot-part=NAME
    const BootPart *part = &BootPart::f1();
    // What the flash holds at start: the old firmware, or nothing (all 0xFF).
    //                                                      --boot-flash=old|empty
    enum class Flash { Old, Empty };
    Flash flash = Flash::Old;
    // READ MEMORY of the system region (the flash-size register) is refused,
    // as by a bootloader that does not allow it.           --boot-no-flash-size
    bool noFlashSize = false;
    // READ MEMORY of the option bytes is refused.          --boot-no-option-bytes
    bool noOptionBytes = false;
    // An erase of the whole flash takes this long; a partial erase its share
    // (by size). -1: the part's own times (BootPart::pageEraseMs and
    // bulkEraseMs).                                        --boot-erase-ms=N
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
    // Drops off the line once the first erase has begun, as a cable pulled
    // while the part erases: the erase goes on, its acknowledgement is lost.
    //                                                      --boot-hangup-erasing
    bool hangUpErasing = false;
    // Drops off the line instead of answering the K-th READ MEMORY (the
    // flash-size register's read is the first).            --boot-hangup-read=K
    unsigned hangUpReadBlock = 0;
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
    // Finishes an erase once its time has passed. The first tick after a
    // reset writes the whole flash image to the dump folder (when there is
    // one and it has not been written yet).
    void tick(SimHost &host) override;
    // The dump follows every change as it happens; this only makes sure that
    // a bootloader that ran leaves its flash image even when it was never
    // ticked.
    void finish(SimHost &host) override;
    int bitsPerByte() const override { return 11; }
    bool acceptsLine(const struct termios &settings) const override;

    const BootPart &part() const { return *options_.part; }
    const std::vector<uint8_t> &flash() const { return flash_; }
    // How long erasing these pages (sectors) takes, in ms: the part's own
    // times, page by page or, for a mass or bank erase (bulk), the bulk time
    // of their size; with --boot-erase-ms their share of that time by size.
    unsigned eraseMs(const std::vector<unsigned> &pages, bool bulk) const;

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
    // Flash or RAM behind [address, address + len), as WRITE MEMORY and GO
    // reach it, or null when it is not all in one region.
    uint8_t *memory(uint32_t address, uint32_t len);
    // What READ MEMORY reaches: that, or the system region.
    const uint8_t *readable(uint32_t address, uint32_t len);
    bool inFlash(uint32_t address) const;
    // Programs flash as the part does; false when the part refuses.
    bool program(uint32_t offset, const uint8_t *data, uint32_t len);
    // Starts erasing the pages: done at once or after the part's erase time.
    // what names a mass or bank erase (null for a list of pages).
    void startErase(std::vector<unsigned> pages, const char *what, SimHost &host);
    void finishErase(SimHost &host);
    // Whether a program with this vector table would run after GO.
    bool vectorTableSane(uint32_t address, uint32_t &stack, uint32_t &reset);
    void dumpFlash(uint32_t offset, uint32_t len, SimHost &host);

    BootloaderOptions options_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::vector<uint8_t> system_;
    std::vector<uint8_t> optionBytes_;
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
    bool hungUpErasing_ = false;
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
