// A small model of the STM32 system bootloader's USART protocol (ST AN3155),
// for tests that ask what bytes can make a bootloader do. It parses every
// command on its own: the command byte and its complement, the address
// blocks, counts and checksums, the page and sector numbers of each part.
// It answers as a bootloader does and records what it was made to do
// (erase, write, start a program, change its protection, reset) instead of
// doing it. Every wait is instant: the bytes it was given are all it knows.
//
// It is permissive where a real bootloader might be: an address whose
// checksum is right is taken for any command (a part that refuses it only
// does less), and an erase list with a good checksum erases each valid
// page or sector it names. A WRITE's data are not kept, only their XOR, so
// that states that differ only in data bytes that no longer matter compare
// equal (see key()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace an3155 {

// One erasable unit: a page (ERASE) or a sector (EXTENDED ERASE).
struct Unit {
    unsigned number = 0;
    uint32_t address = 0;
    uint32_t size = 0;
};

struct PartModel {
    uint16_t productId = 0;
    std::string name;
    // The erase command the bootloader lists in GET: ERASE (one-byte page
    // numbers) or EXTENDED ERASE (two-byte sector numbers, and the special
    // codes 0xFFFF mass, 0xFFFE bank 1, 0xFFFD bank 2).
    bool extendedErase = false;
    bool dualBank = false;
    uint32_t flashBytes = 0;
    std::vector<Unit> units;

    const Unit *unit(unsigned number) const;
    // The units that hold a byte of [address, address + size), each once.
    std::vector<unsigned> unitsOver(uint32_t address, uint32_t size) const;
};

// Every part the firmware update knows, each with its largest flash, and the
// 1 MiB STM32F42x/F43x both as one bank and as two (DB1M).
const std::vector<PartModel> &knownParts();

struct Effect {
    enum Kind {
        EraseUnit,        // number
        MassErase,        // the whole flash
        BankErase,        // number: bank 1 or 2
        Write,            // address, size
        Go,               // address
        WriteProtect,
        WriteUnprotect,
        ReadoutProtect,
        ReadoutUnprotect, // erases the whole flash too
    };
    Kind kind;
    uint32_t address = 0;
    uint32_t size = 0;
    unsigned number = 0;

    std::string text() const;
};

class Bootloader {
public:
    explicit Bootloader(const PartModel &part);

    // As after a reset: only the synchronisation byte 0x7F means anything.
    void reset();
    // As after a synchronisation: waiting for a command.
    void synchronised();

    void feed(uint8_t byte);
    void feed(const uint8_t *bytes, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            feed(bytes[i]);
    }

    // Waiting for a command byte.
    bool waitingForCommand() const { return phase_ == Phase::Command; }
    // Waiting for the synchronisation byte (after a reset).
    bool waitingForSync() const { return phase_ == Phase::WaitSync; }
    // Gone: a GO jumped, or the part reset into something else.
    bool gone() const { return phase_ == Phase::Gone; }
    // In the middle of a command: how many more bytes it wants before it
    // can end (at least; a count not yet complete wants one more at least).
    size_t wants() const;
    // Where in which command, as text (for a failure message).
    std::string where() const;
    // Everything that decides what the model does with the bytes to come;
    // two models with the same key answer the same bytes alike and record
    // the same effects.
    std::string key() const;

    const PartModel &part() const { return *part_; }

    std::deque<uint8_t> answers; // what it sent, not yet read
    std::vector<Effect> effects; // what it was made to do

private:
    enum class Phase { WaitSync, Command, Complement, Collect, Gone };
    enum class Step {
        None,
        Address,     // 4 address bytes and their XOR
        ReadCount,   // READ MEMORY: N and its complement
        WriteLength, // WRITE MEMORY: N
        WriteData,   // WRITE MEMORY: N + 1 bytes and the checksum
        EraseCount,  // ERASE: N
        ErasePages,  // ERASE: N + 1 pages and the checksum, or the 0x00 after 0xFF
        ExtCount,    // EXTENDED ERASE: N, two bytes
        ExtSectors,  // EXTENDED ERASE: the sectors and the checksum, or the special code's checksum
        ProtectCount,
        ProtectList, // WRITE PROTECT: N + 1 sector bytes and the checksum
    };

    void onCommand(uint8_t command);
    void onCollected();
    void ack() { answers.push_back(0x79); }
    void nack() { answers.push_back(0x1F); }
    void toCommand() { phase_ = Phase::Command; step_ = Step::None; buf_.clear(); }
    void collect(Step step, size_t count)
    {
        phase_ = Phase::Collect;
        step_ = step;
        want_ = count;
        got_ = 0;
        buf_.clear();
        sum_ = 0;
    }
    void eraseList(const std::vector<unsigned> &numbers);

    const PartModel *part_;
    Phase phase_ = Phase::WaitSync;
    uint8_t command_ = 0;
    Step step_ = Step::None;
    size_t want_ = 0;
    std::vector<uint8_t> buf_; // the current step's bytes (a WRITE's data are not kept)
    uint8_t sum_ = 0;          // XOR of the current step's bytes so far
    size_t got_ = 0;           // bytes of the current step so far
    uint32_t address_ = 0;
    unsigned count_ = 0;       // the N of the current command
};

} // namespace an3155
