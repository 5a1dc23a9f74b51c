/*
 * Plays the part side of the bootloader dialogue, one received byte at a time, against tables of
 * flash units built here for each part. The phase decides what a byte means: synchronisation,
 * command, complement or payload. A good complement leads to onCommand, which answers at once or
 * starts collecting; onCollected then judges each full step and either starts the next one or ends
 * the command. Answers and effects pile up in two public queues that nothing here empties, so the
 * caller drains them. A fresh model ignores everything until 0x7F arrives or synchronised() is
 * called.
 */
#include "An3155Model.h"

#include <cstdio>

namespace an3155 {

namespace {

constexpr uint32_t FlashStart = 0x08000000;
constexpr uint32_t KiB = 1024;

constexpr uint8_t Get = 0x00, GetVersion = 0x01, GetId = 0x02, ReadMemory = 0x11, Go = 0x21, WriteMemory = 0x31,
                  Erase = 0x43, ExtendedErase = 0x44, WriteProtect = 0x63, WriteUnprotect = 0x73,
                  ReadoutProtect = 0x82, ReadoutUnprotect = 0x92;

// Pages are numbered from 0 without gaps: 128 KiB in 1 KiB pages gives 0 to 127, the last at
// 0x0801FC00. extendedErase keeps its default false, so such a part takes ERASE and refuses
// EXTENDED ERASE. pageKiB must not be 0, or the loop would not end.
PartModel pagedPart(uint16_t id, const char *name, uint32_t flashKiB, uint32_t pageKiB)
{
    PartModel p;
    p.productId = id;
    p.name = name;
    p.flashBytes = flashKiB * KiB;
    for (uint32_t at = 0, n = 0; at < p.flashBytes; at += pageKiB * KiB, ++n)
        p.units.push_back(Unit{n, FlashStart + at, pageKiB * KiB});
    return p;
}

// Sectors of 16, 16, 16, 16, 64 KiB, then 128 KiB each, numbered from first.
void addSectors(PartModel &p, unsigned first, uint32_t from, uint32_t bankKiB)
{
    uint32_t at = from;
    // Only the sizes end the loop, so a bank should end on a sector boundary: 256 KiB gives
    // sectors 0 to 5, 512 KiB gives 0 to 7 and 1024 KiB gives 0 to 11.
    for (unsigned i = 0; at < from + bankKiB * KiB; ++i) {
        const uint32_t size = (i < 4 ? 16 : i == 4 ? 64 : 128) * KiB;
        p.units.push_back(Unit{first + i, at, size});
        at += size;
    }
}

PartModel sectorPart(uint16_t id, const char *name, uint32_t flashKiB, bool dualBank = false)
{
    PartModel p;
    p.productId = id;
    p.name = name;
    p.extendedErase = true;
    p.dualBank = dualBank;
    p.flashBytes = flashKiB * KiB;
    if (dualBank) {
        addSectors(p, 0, FlashStart, flashKiB / 2);
        // The second bank starts at number 12 whatever the size of the first. With two banks of
        // 512 KiB the numbers are 0 to 7 and 12 to 19, and 8 to 11 name nothing.
        addSectors(p, 12, FlashStart + flashKiB / 2 * KiB, flashKiB / 2);
    } else {
        addSectors(p, 0, FlashStart, flashKiB);
    }
    return p;
}

} // namespace

// Searches instead of indexing, because sector numbers can have a gap between banks. Null means
// the part has no such unit, and eraseList relies on that; the pointer goes into units and lasts
// only as long as that vector is unchanged.
const Unit *PartModel::unit(unsigned number) const
{
    for (const Unit &u : units) {
        if (u.number == number)
            return &u;
    }
    return nullptr;
}

std::vector<unsigned> PartModel::unitsOver(uint32_t address, uint32_t size) const
{
    std::vector<unsigned> out;
    // The ends are computed in 64 bits so that a range reaching the top of the address space does
    // not wrap to a small number.
    const uint64_t end = uint64_t(address) + size;
    for (const Unit &u : units) {
        if (u.address < end && uint64_t(u.address) + u.size > address)
            out.push_back(u.number);
    }
    return out;
}

const std::vector<PartModel> &knownParts()
{
    // Built once, at the first call, and kept to the end of the program, so a Bootloader may hold
    // a pointer to an entry. A product id is not a unique key: 0x0419 stands here three times with
    // different layouts.
    static const std::vector<PartModel> parts = {
        pagedPart(0x0412, "F1 low-density", 32, 1),
        pagedPart(0x0410, "F1 medium-density", 128, 1),
        pagedPart(0x0420, "F1 medium-density value line", 128, 1),
        pagedPart(0x0414, "F1 high-density", 512, 2),
        pagedPart(0x0428, "F1 high-density value line", 512, 2),
        pagedPart(0x0418, "F1 connectivity line", 256, 2),
        pagedPart(0x0430, "F1 XL-density", 1024, 2),
        sectorPart(0x0413, "F405/F407", 1024),
        sectorPart(0x0419, "F42x/F43x 2 MiB", 2048, true),
        sectorPart(0x0419, "F42x/F43x 1 MiB", 1024),
        sectorPart(0x0419, "F42x/F43x 1 MiB DB1M", 1024, true),
        sectorPart(0x0423, "F401xB/C", 256),
        sectorPart(0x0433, "F401xD/E", 512),
        sectorPart(0x0431, "F411", 512),
        sectorPart(0x0421, "F446", 512),
    };
    return parts;
}

std::string Effect::text() const
{
    char buf[96];
    switch (kind) {
    case EraseUnit: std::snprintf(buf, sizeof buf, "erase of unit %u", number); break;
    case MassErase: std::snprintf(buf, sizeof buf, "mass erase"); break;
    case BankErase: std::snprintf(buf, sizeof buf, "erase of bank %u", number); break;
    case Write: std::snprintf(buf, sizeof buf, "write of %u bytes at 0x%08x", unsigned(size), unsigned(address)); break;
    case Go: std::snprintf(buf, sizeof buf, "GO to 0x%08x", unsigned(address)); break;
    case WriteProtect: std::snprintf(buf, sizeof buf, "WRITE PROTECT"); break;
    case WriteUnprotect: std::snprintf(buf, sizeof buf, "WRITE UNPROTECT"); break;
    case ReadoutProtect: std::snprintf(buf, sizeof buf, "READOUT PROTECT"); break;
    case ReadoutUnprotect: std::snprintf(buf, sizeof buf, "READOUT UNPROTECT (mass erase)"); break;
    }
    return buf;
}

// Keeps only a pointer, so the part must outlive the model; do not pass a temporary.
Bootloader::Bootloader(const PartModel &part)
    : part_(&part)
{
}

// Leaves answers and effects alone, so the last ACK before a part resets can still be read.
void Bootloader::reset()
{
    phase_ = Phase::WaitSync;
    step_ = Step::None;
    buf_.clear();
}

void Bootloader::synchronised()
{
    toCommand();
}

size_t Bootloader::wants() const
{
    switch (phase_) {
    case Phase::Complement: return 1;
    // Cannot go below zero, since feed() hands over to onCollected() as soon as the two are equal.
    case Phase::Collect: return want_ - got_;
    default: return 0;
    }
}

std::string Bootloader::where() const
{
    // Indexed by the value of Step, so the order must follow that enum exactly.
    static const char *const steps[] = {"",          "address",     "read count", "write length",
                                        "write data", "erase count", "erase list", "extended erase count",
                                        "extended erase list", "protect count", "protect list"};
    char buf[128];
    switch (phase_) {
    case Phase::WaitSync: return "waiting for 0x7F";
    case Phase::Command: return "waiting for a command";
    case Phase::Gone: return "gone";
    case Phase::Complement:
        std::snprintf(buf, sizeof buf, "waiting for the complement of 0x%02x", command_);
        return buf;
    case Phase::Collect: break;
    }
    std::snprintf(buf, sizeof buf, "command 0x%02x, %s, %zu more bytes", command_, steps[int(step_)], want_ - got_);
    return buf;
}

std::string Bootloader::key() const
{
    std::string k;
    k += char('0' + int(phase_));
    if (phase_ == Phase::Complement || phase_ == Phase::Collect)
        k += char(command_);
    if (phase_ == Phase::Collect) {
        k += char('a' + int(step_));
        k += std::to_string(want_ - got_);
        // Ends the decimal count, since the raw sum byte after it may itself look like a digit.
        k += ':';
        // The sum also tells the special erase codes apart while their checksum is awaited: 0xFFFF
        // starts it at 0x00, 0xFFFE at 0x01 and 0xFFFD at 0x02.
        k += char(sum_);
        // What is left decides, and the bytes so far only through their
        // XOR where they are an address (any address with a good checksum
        // is taken) or a WRITE's data; an erase list's numbers are kept.
        if (step_ != Step::WriteData && step_ != Step::Address)
            k.append(buf_.begin(), buf_.end());
    }
    return k;
}

void Bootloader::feed(uint8_t b)
{
    switch (phase_) {
    case Phase::WaitSync:
        if (b == 0x7F) {
            ack();
            toCommand();
        }
        return;
    case Phase::Gone:
        return;
    case Phase::Command:
        command_ = b;
        phase_ = Phase::Complement;
        return;
    case Phase::Complement:
        // The complement is computed as an int, so the cast is needed: ~0x31 is 0xFFFFFFCE and
        // only its low byte 0xCE can match.
        if (b == uint8_t(~command_))
            onCommand(command_);
        else {
            nack();
            toCommand();
        }
        return;
    case Phase::Collect:
        ++got_;
        sum_ ^= b;
        if (step_ != Step::WriteData)
            buf_.push_back(b);
        if (got_ == want_)
            onCollected();
        return;
    }
}

void Bootloader::onCommand(uint8_t command)
{
    switch (command) {
    case Get: {
        const uint8_t erase = part_->extendedErase ? ExtendedErase : Erase;
        const uint8_t codes[] = {Get, GetVersion, GetId, ReadMemory, Go, WriteMemory, erase,
                                 WriteProtect, WriteUnprotect, ReadoutProtect, ReadoutUnprotect};
        ack();
        // The count is one less than the bytes that follow: the version and 11 codes make 12, so
        // 11 is sent.
        answers.push_back(uint8_t(sizeof codes));
        answers.push_back(0x31);
        answers.insert(answers.end(), codes, codes + sizeof codes);
        ack();
        toCommand();
        return;
    }
    case GetVersion:
        ack();
        answers.insert(answers.end(), {0x31, 0x00, 0x00});
        ack();
        toCommand();
        return;
    case GetId:
        ack();
        // The id goes out high byte first after its count less one: 0x0413 is sent as 0x01, 0x04,
        // 0x13.
        answers.insert(answers.end(), {0x01, uint8_t(part_->productId >> 8), uint8_t(part_->productId)});
        ack();
        toCommand();
        return;
    case ReadMemory:
    case Go:
    case WriteMemory:
        ack();
        // All three commands share this step; command_ keeps its value and picks the way on once
        // the address is in.
        collect(Step::Address, 5);
        return;
    case Erase:
    case ExtendedErase:
        // True when the command is not the one erase command this part lists in GET.
        if ((command == ExtendedErase) != part_->extendedErase) {
            nack();
            toCommand();
            return;
        }
        ack();
        collect(command == Erase ? Step::EraseCount : Step::ExtCount, command == Erase ? 1 : 2);
        return;
    case WriteProtect:
        ack();
        collect(Step::ProtectCount, 1);
        return;
    case WriteUnprotect:
    case ReadoutProtect:
        ack();
        effects.push_back(Effect{command == WriteUnprotect ? Effect::WriteUnprotect : Effect::ReadoutProtect});
        ack();
        reset(); // the part resets
        return;
    case ReadoutUnprotect:
        ack();
        effects.push_back(Effect{Effect::ReadoutUnprotect});
        ack();
        reset();
        return;
    default:
        nack();
        toCommand();
        return;
    }
}

// Valid units are recorded even if others in the list are not, and a single bad number turns the
// answer into NACK. On the F411, a list of 2 and 9 erases sector 2 and is refused. A number named
// twice is recorded twice.
void Bootloader::eraseList(const std::vector<unsigned> &numbers)
{
    bool allValid = true;
    for (unsigned n : numbers) {
        if (part_->unit(n))
            effects.push_back(Effect{Effect::EraseUnit, 0, 0, n});
        else
            allValid = false;
    }
    if (allValid)
        ack();
    else
        nack();
    toCommand();
}

void Bootloader::onCollected()
{
    // The sum is set after collect(), which clears it. Starting from N makes the sum over N, the
    // data and the checksum come out as 0 when all is right.
    auto restart = [this](Step step, size_t count, uint8_t sum) {
        collect(step, count);
        sum_ = sum;
    };
    switch (step_) {
    case Step::Address: {
        // Four address bytes XORed with their checksum give 0: 08 00 40 00 takes 48.
        if (sum_ != 0) {
            nack();
            toCommand();
            return;
        }
        address_ = uint32_t(buf_[0]) << 24 | uint32_t(buf_[1]) << 16 | uint32_t(buf_[2]) << 8 | buf_[3];
        ack();
        if (command_ == Go) {
            effects.push_back(Effect{Effect::Go, address_});
            phase_ = Phase::Gone;
            return;
        }
        restart(command_ == ReadMemory ? Step::ReadCount : Step::WriteLength, command_ == ReadMemory ? 2 : 1, 0);
        return;
    }
    case Step::ReadCount:
        if (buf_[1] != uint8_t(~buf_[0])) {
            nack();
            toCommand();
            return;
        }
        ack();
        // The data are made up, byte i being i, whatever the address. N means N + 1 bytes, and the
        // unsigned counter lets N = 0xFF end after 256.
        for (unsigned i = 0; i <= buf_[0]; ++i)
            answers.push_back(uint8_t(i));
        toCommand();
        return;
    case Step::WriteLength:
        count_ = buf_[0];
        // N + 1 data bytes and the checksum: N = 3 waits for 5 bytes.
        restart(Step::WriteData, count_ + 2u, uint8_t(count_));
        return;
    case Step::WriteData:
        if (sum_ != 0) {
            nack();
            toCommand();
            return;
        }
        effects.push_back(Effect{Effect::Write, address_, count_ + 1u});
        ack();
        toCommand();
        return;
    case Step::EraseCount:
        count_ = buf_[0];
        // 0xFF: the global erase, whose checksum is 0x00.
        restart(Step::ErasePages, count_ == 0xFF ? 1 : count_ + 2u, uint8_t(count_));
        return;
    case Step::ErasePages:
        if (count_ == 0xFF) {
            // Compared directly, because the sum began at 0xFF and a correct 0x00 leaves it there,
            // not at 0.
            if (buf_[0] == 0x00) {
                effects.push_back(Effect{Effect::MassErase});
                ack();
            } else {
                nack();
            }
            toCommand();
            return;
        }
        if (sum_ != 0) {
            nack();
            toCommand();
            return;
        }
        eraseList(std::vector<unsigned>(buf_.begin(), buf_.end() - 1));
        return;
    case Step::ExtCount:
        count_ = unsigned(buf_[0]) << 8 | buf_[1];
        // A special code is followed by its checksum alone; otherwise N + 1 two-byte numbers come
        // first, so N = 1 waits for 5 bytes. The arguments are evaluated before collect() clears
        // buf_.
        restart(Step::ExtSectors, count_ >= 0xFFF0 ? 1 : 2 * (count_ + 1u) + 1, uint8_t(buf_[0] ^ buf_[1]));
        return;
    case Step::ExtSectors: {
        // Refuses a bad checksum, the codes 0xFFF0 to 0xFFFC, and the bank codes on a part with
        // one bank. The code is judged only now, so that its checksum byte is consumed and not
        // taken for a command.
        if (sum_ != 0 || (count_ >= 0xFFF0 && count_ < 0xFFFD) || (count_ < 0xFFFF && count_ >= 0xFFFD && !part_->dualBank)) {
            nack();
            toCommand();
            return;
        }
        if (count_ == 0xFFFF) {
            effects.push_back(Effect{Effect::MassErase});
            ack();
            toCommand();
            return;
        }
        if (count_ >= 0xFFFD) {
            effects.push_back(Effect{Effect::BankErase, 0, 0, count_ == 0xFFFE ? 1u : 2u});
            ack();
            toCommand();
            return;
        }
        std::vector<unsigned> sectors;
        // Stops before the checksum: with 5 bytes, i takes 0 and 2.
        for (size_t i = 0; i + 1 < buf_.size(); i += 2)
            sectors.push_back(unsigned(buf_[i]) << 8 | buf_[i + 1]);
        eraseList(sectors);
        return;
    }
    case Step::ProtectCount:
        count_ = buf_[0];
        restart(Step::ProtectList, count_ + 2u, uint8_t(count_));
        return;
    case Step::ProtectList:
        if (sum_ != 0) {
            nack();
            toCommand();
            return;
        }
        // The sector bytes count only towards the checksum; the effect does not say which were
        // named.
        effects.push_back(Effect{Effect::WriteProtect});
        ack();
        ack();
        reset();
        return;
    case Step::None:
        toCommand();
        return;
    }
}

} // namespace an3155
