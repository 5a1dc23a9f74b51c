// Client of the STM32 system bootloader's USART protocol (ST AN3155): the
// commands the firmware update needs, over a SerialIo transport.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FlashLayout.h"

class SerialIo;

// Result of every bootloader command; 0 is success.
enum BootResult : int {
    BootOk = 0,
    BootOpenFailed = 1,    // openPort could not open the serial port
    BootProtocolError = 2, // an answer byte was missing or not the one expected
    BootNoSync = 3,        // the synchronisation byte got neither ACK nor NACK
    BootNotOpen = 5,       // called before openPort created a transport
    BootStopped = 6,       // writeMemory, verifyMemory or eraseList stopped early by its progress hook, sync by a stop request
    BootVerifyFailed = 7,  // verifyMemory read back something other than the data
    BootUnsupported = 8,   // the bootloader does not offer a command that is needed
    BootNoQuiet = 9,       // sync: the line never went quiet (the transport's lastFlush() says what came)
};

class Stm32Bootload {
public:
    static constexpr uint8_t Ack = 0x79;
    static constexpr uint8_t Nack = 0x1F;
    static constexpr uint8_t SyncByte = 0x7F;

    static constexpr uint8_t CmdGet = 0x00;
    static constexpr uint8_t CmdGetId = 0x02;
    static constexpr uint8_t CmdReadMemory = 0x11;
    static constexpr uint8_t CmdGo = 0x21;
    static constexpr uint8_t CmdWriteMemory = 0x31;
    static constexpr uint8_t CmdErase = 0x43;
    static constexpr uint8_t CmdExtendedErase = 0x44;
    static constexpr uint8_t CmdWriteUnprotect = 0x73;

    static constexpr uint32_t DefaultTimeoutMs = 2000;
    // How long either erase command may take before it acknowledges, from
    // the datasheets' maximum times for the slowest erase the generator's
    // parts can be asked for: a 1 MiB STM32F4 mass erase at the lowest
    // program/erase parallelism (x8, a 1.8 V supply) takes up to 32 s; a
    // global ERASE on an STM32F1 done page by page takes up to 40 ms a page,
    // about 20.5 s for the 512 pages of an XL-density part. A page or sector
    // list erases less. 40 s covers both with room to spare; a wait that
    // ends too early fails every run, one that is long only costs time when
    // the bootloader has gone.
    static constexpr uint32_t EraseTimeoutMs = 40000;
    static constexpr uint32_t MaxBlock = 256;
    // The most pages or sectors one erase command names.
    static constexpr unsigned MaxEraseList = 256;
    // The longest a single sector may take to erase: a 128 KiB STM32F4
    // sector at the lowest parallelism (the datasheets' 4 s; 2.4 s for a
    // 64 KiB sector, 0.8 s for a 16 KiB one).
    static constexpr uint32_t SectorEraseMaxMs = 4000;
    // The longest an STM32F1 page (1 or 2 KiB) may take to erase.
    static constexpr uint32_t PageEraseMaxMs = 40;
    // How often eraseWaiting() hears of an erase whose answer is awaited.
    static constexpr uint32_t EraseTickMs = 1000;

    // Ending a command a bootloader was left collecting (see sync()): the
    // filler is 0xFF bytes with 0xDD at every 30th from the 12th on. So no
    // 258 of them in a row make a WRITE MEMORY's length, data and checksum,
    // and any 30 in a row XOR to what the generator's register reads (30
    // bytes) do: a write cut with a given number of bytes to go is then
    // completed by the filler alone exactly when by the reads and the
    // filler, and writeMemory() needs to shorten fewer blocks. It goes out
    // in groups of FillerGroup, up to MaxFiller bytes: more than the longest
    // command this client sends (a WRITE MEMORY's address, length, 256 data
    // bytes and checksum, 263 in all) and than the list an EXTENDED ERASE
    // cut after its first count byte wants from a run that reads the
    // generator's registers first (342 bytes and a checksum).
    static constexpr unsigned FillerGroup = 16;
    static constexpr unsigned MaxFiller = 320;
    static uint8_t fillerByte(unsigned index) { return index % 30 == 11 ? 0xDD : 0xFF; }
    // How long an answer to one group is waited for, and the quiet that
    // ends an answer of several bytes.
    static constexpr int FillerAnswerMs = 50;
    static constexpr int FillerQuietMs = 20;
    // The wait for each 0x7F once the bootloader is known to be listening.
    static constexpr uint32_t ResyncTimeoutMs = 500;

    // The waits a real part needs, as fields: a test against the simulated
    // part, which erases and answers sooner, shortens them. The wait for an
    // ordinary answer is timeoutMs.
    struct Timings {
        // The line is left to fall quiet before the first 0x7F.
        uint32_t quietMs = 2000;
        // A global or mass erase, and a page or sector list given to
        // erase() or extendedErase() (each sector of the list when that is
        // longer).
        uint32_t eraseMs = EraseTimeoutMs;
        uint32_t sectorEraseMs = SectorEraseMaxMs;
        // The longest one page takes in eraseList(); a sector there takes
        // its share of sectorEraseMs (see unitEraseMs()).
        uint32_t pageEraseMs = PageEraseMaxMs;
        // The pause after an acknowledged global ERASE.
        uint32_t globalErasePauseMs = 500;
        // Each 0x7F once the bootloader is known to be listening.
        uint32_t resyncMs = ResyncTimeoutMs;
    };

    Stm32Bootload() = default;
    // Deletes the transport, which closes the port.
    ~Stm32Bootload();

    Stm32Bootload(const Stm32Bootload &) = delete;
    Stm32Bootload &operator=(const Stm32Bootload &) = delete;

    // Takes transport (a new, closed one: the caller chooses its kind for the
    // port), opens portName on it at 115200 baud 8E1 and synchronises. A
    // transport from an earlier call is deleted first. After a failed open
    // the transport stays as io, closed, for its caller to ask why.
    BootResult openPort(std::unique_ptr<SerialIo> transport, const char *portName);
    // The same with the transport newPortTransport gives for portName.
    BootResult openPort(const char *portName);
    // Deletes the transport, which closes the port: io is null again.
    void closePort();
    // Synchronises from whatever state the bootloader is in: sends 0x7F,
    // and when nothing answers, ends the command the bootloader may still
    // be collecting (an earlier run killed, or its cable pulled, in the
    // middle of one) with filler bytes, then synchronises again. NACK
    // counts as synchronised: a bootloader that is already synchronised
    // answers 0x7F that way. Prints what it did. Before anything is sent the
    // line is left to fall quiet (SerialIo::flushInput): BootNoQuiet when it
    // never does, BootStopped when the transport's stop check ended that wait.
    BootResult sync();
    // The bootloader version, split into its two nibbles. Either output may
    // be null. Remembers the command codes the bootloader offers.
    BootResult get(uint8_t *major, uint8_t *minor);
    // Whether the last successful get() listed the command.
    bool offers(uint8_t command) const;
    BootResult getId(uint16_t *productId);
    // Removes the write protection; the device resets, so this synchronises again.
    BootResult writeUnprotect();
    // count 0xFF or no page list: global erase. Otherwise the list holds
    // count + 1 page numbers.
    BootResult erase(uint8_t count, const uint8_t *pages = nullptr);
    // Mass erase with EXTENDED ERASE. Both erases await their acknowledgement
    // for up to timings.eraseMs.
    BootResult extendedErase();
    // EXTENDED ERASE of count sectors (1 to MaxEraseList), numbered as the
    // part numbers them. Waits up to timings.eraseMs, or timings.sectorEraseMs a
    // sector when that is longer.
    BootResult extendedErase(const uint16_t *sectors, unsigned count);
    // Erases the given pages or sectors with the erase command the
    // bootloader offers (calling get() first when it has not run), one
    // command for each: a line cut in the middle of a command then leaves
    // the bootloader short of one page or sector number and its checksum,
    // and no bytes that follow can make an erase of other pages out of a
    // longer list. Each command waits for its unit's longest erase time
    // (unitEraseMs() of its size) and then timeoutMs for the answer to
    // travel. eraseProgress() hears of every acknowledged unit; when it
    // answers false, the units after it are not erased: BootStopped.
    // BootUnsupported, before anything is sent, when the bootloader offers
    // neither command, or when ERASE is the one offered and a number does
    // not fit its one byte.
    BootResult eraseList(const std::vector<FlashUnit> &units);
    // The same for numbers alone: each unit is given the longest time any
    // unit takes (unitEraseMs(0)).
    BootResult eraseList(const std::vector<uint16_t> &numbers);
    // The longest erasing one page or sector of bytes may take: up to 2 KiB
    // (an STM32F1 page) timings.pageEraseMs; up to 16 KiB a fifth of
    // timings.sectorEraseMs, up to 64 KiB three fifths, above that all of it
    // (the STM32F4 datasheets' 0.8, 2.4 and 4 s); 0 bytes (a size not
    // known) all of it too.
    uint32_t unitEraseMs(uint32_t bytes) const;
    // Erases the whole flash with the erase command the bootloader offers
    // (calling get() first when it has not run): ERASE when listed, else
    // EXTENDED ERASE. BootUnsupported when it offers neither.
    BootResult eraseAll();
    // Writes length bytes from address on, in blocks of up to 256 bytes,
    // calling progress() after every acknowledged block. Only whole, aligned
    // words go out: the bytes around the data that fill its first and last
    // words are 0xFF, which leaves erased flash as it is. Each block is as
    // long as it can be without a cut in it that a later run could complete
    // (see cutCanComplete): 256 bytes, or a few words less. Where a few
    // words have no safe split at all, up to three words of 0xFF before or
    // after them, inside the same 1 KiB, go with them: for flash that this
    // run erased, as every page or sector is 1 KiB-aligned and programming
    // 0xFF changes nothing there (never for RAM, nor flash that is not
    // erased). On failure *where (when given) is set to the address of the
    // block that failed.
    BootResult writeMemory(uint32_t address, const uint8_t *data, uint32_t length, uint32_t *where = nullptr);
    // What a later run may send before its synchronisation, besides it: the
    // generator protocol's register reads, which a run that looks for the
    // generator first sends at 8N1. Each of these, and nothing, followed by
    // 0x7F and the filler, is what a bootloader left in the middle of a
    // WRITE MEMORY may get next.
    std::vector<std::vector<uint8_t>> leadIns;
    // Whether a line cut anywhere in the WRITE MEMORY of the n bytes at
    // address (in its address block, its length, data or checksum) leaves a
    // bootloader that what a later run sends (see leadIns) brings to a
    // valid end, so that it writes. n is 4 to 256.
    bool cutCanComplete(uint32_t address, const uint8_t *data, uint32_t n) const;
    // READ MEMORY of length bytes (1 to 256) from address into out.
    BootResult readMemory(uint32_t address, uint8_t *out, uint32_t length);
    // Reads length bytes from address on back, in blocks of up to 256 bytes,
    // and compares them with data, calling progress() after every block.
    // BootVerifyFailed when they differ; BootProtocolError when a read was
    // refused or cut short. In both cases *where (when given) is set to the
    // first differing address, or to the start of the block that could not
    // be read.
    BootResult verifyMemory(uint32_t address, const uint8_t *data, uint32_t length, uint32_t *where = nullptr);
    BootResult go(uint32_t address);

    // Wire operations.
    BootResult sendCommand(uint8_t command);
    BootResult sendWithChecksum(const uint8_t *bytes, unsigned count, uint8_t initial);
    BootResult sendAddress(uint32_t address);
    // One answer byte, or 0xFF when none arrives within timeoutMs.
    uint8_t readByte();
    // Up to length bytes of data, each within timeoutMs; returns how many came.
    uint32_t readBytes(uint8_t *out, uint32_t length);

    // Progress of a write or a read-back, 0 to 100; returns true to go on.
    virtual bool progress(double percent);
    // eraseList() has had done of its total units acknowledged; returns
    // true to go on with the next one. Not called for a global or mass
    // erase.
    virtual bool eraseProgress(unsigned done, unsigned total);
    // An erase command's acknowledgement is awaited: once its parameters
    // have gone out (waitedMs 0), then every EraseTickMs, with the longest
    // the erase itself may take (a unit's unitEraseMs() in eraseList(),
    // timings.eraseMs for the other erases). Nothing here.
    virtual void eraseWaiting(uint32_t waitedMs, uint32_t longestMs);
    // openPort has opened portName (io), before the synchronisation: where
    // the client is used, what there is to say about the port is said here.
    // Nothing here.
    virtual void portOpened(const char *portName);

    SerialIo *io = nullptr;
    uint32_t timeoutMs = DefaultTimeoutMs;
    Timings timings;

private:
    BootResult expect(uint8_t wanted);
    // Sends 0x7F and returns the answer byte (0xFF for none within waitMs).
    uint8_t sendSync(uint32_t waitMs);
    // The bytes a later run sends to a bootloader that does not answer,
    // from the first on: leadIn, 0x7F, the filler.
    static std::vector<uint8_t> resyncStream(const std::vector<uint8_t> &leadIn);
    // Splits bytes, whole words to be written from start, into blocks of
    // up to MaxBlock that cutCanComplete() clears, each as long as it can
    // be. False when there is no such split.
    bool planBlocks(uint32_t start, const std::vector<uint8_t> &bytes, std::vector<uint32_t> &lengths) const;
    // Sends filler bytes, a group at a time, until the bootloader answers
    // with anything but a lone ACK, or MaxFiller bytes went unanswered.
    // Returns how many were sent; *answered tells whether it answered.
    unsigned endUnfinishedCommand(bool *answered);
    // Waits for the answer to an erase, which takes up to longestMs, and
    // then extraMs for the answer to arrive; tells eraseWaiting() meanwhile.
    BootResult expectErased(uint32_t longestMs, uint32_t extraMs = 0);
    // One page (ERASE) or sector (EXTENDED ERASE) alone.
    BootResult eraseUnit(bool extended, uint16_t number, uint32_t longestMs);

    std::vector<uint8_t> offered_; // command codes from the last successful GET
};
