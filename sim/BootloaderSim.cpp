#include "BootloaderSim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "SimLog.h"

namespace sim {

namespace {

constexpr uint8_t Ack = 0x79;
constexpr uint8_t Nack = 0x1F;
constexpr uint8_t Sync = 0x7F;

constexpr uint8_t CmdGet = 0x00;
constexpr uint8_t CmdGetVersion = 0x01;
constexpr uint8_t CmdGetId = 0x02;
constexpr uint8_t CmdReadMemory = 0x11;
constexpr uint8_t CmdGo = 0x21;
constexpr uint8_t CmdWriteMemory = 0x31;
constexpr uint8_t CmdErase = 0x43;
constexpr uint8_t CmdExtendedErase = 0x44;
constexpr uint8_t CmdWriteUnprotect = 0x73;

// Special codes of EXTENDED ERASE; 0xFFF0 and above are never sector counts.
constexpr uint16_t MassErase = 0xFFFF;
constexpr uint16_t Bank1Erase = 0xFFFE;
constexpr uint16_t Bank2Erase = 0xFFFD;
constexpr uint16_t FirstSpecialCode = 0xFFF0;

// The system regions: where the unique id and the flash-size register are.
constexpr uint32_t F1SystemBase = 0x1FFFF7E0;
constexpr uint32_t F1SystemSize = 16;
constexpr uint32_t F1FlashSizeRegister = 0x1FFFF7E0;
constexpr uint32_t F1UniqueId = 0x1FFFF7E8;
constexpr uint32_t F4SystemBase = 0x1FFF7A10;
constexpr uint32_t F4SystemSize = 20;
constexpr uint32_t F4FlashSizeRegister = 0x1FFF7A22;
constexpr uint32_t F4UniqueId = 0x1FFF7A10;
// The F4 parts' user option bytes of bank 1: RDP and USER at the base, the
// bank's nWRP bits with SPRMOD and DB1M 8 bytes on.
constexpr uint32_t F4OptionBase = 0x1FFFC000;
constexpr uint32_t F4OptionSize = 16;
constexpr uint16_t F4RdpAndUser = 0xAAED;     // level 0, no reset flags, software watchdog
constexpr uint16_t F4NoWriteProtection = 0x0FFF; // nWRP of sectors 0-11 all set, SPRMOD clear
constexpr uint16_t F4Db1m = 1u << 14;
// The first sector number of an F4 part's second bank.
constexpr unsigned F4Bank2FirstNumber = 12;
// This part's unique id (the lot and wafer it came from).
constexpr uint8_t UniqueId[12] = {0x2A, 0x00, 0x31, 0x00, 0x09, 0x51, 0x4B, 0x4F, 0x52, 0x56, 0x4F, 0x37};

// The old firmware: its size from the flash start, where its reset handler
// is, and the settings kept at the start of the last page.
constexpr uint32_t OldImageSize = 24 * 1024;
constexpr uint32_t OldResetOffset = 0x400;
constexpr uint32_t SettingsSize = 64;

// Erase times of the parts themselves.
constexpr unsigned F1PageEraseMs = 20;
constexpr unsigned F4MassEraseMsPerMiB = 8000;

bool parseCount(const char *text, unsigned &value)
{
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno || *end || v == 0 || v > 0xFFFFFFFFul)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}

// "K:B": a count K of at least 1 and a byte count B from 0.
bool parseCountAndBytes(const std::string &text, unsigned &count, unsigned &bytes)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string after = text.substr(colon + 1);
    if (!parseCount(text.substr(0, colon).c_str(), count))
        return false;
    if (after == "0") {
        bytes = 0;
        return true;
    }
    return parseCount(after.c_str(), bytes) && bytes <= 0xFFFF;
}

// A byte count B from 0.
bool parseBytes(const std::string &text, unsigned &bytes)
{
    if (text == "0") {
        bytes = 0;
        return true;
    }
    return parseCount(text.c_str(), bytes) && bytes <= 0xFFFF;
}

// A block of parameters ends with the XOR of the bytes before it.
bool checksumOk(const std::vector<uint8_t> &block)
{
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < block.size(); ++i)
        sum ^= block[i];
    return !block.empty() && sum == block.back();
}

uint32_t littleEndianWord(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The sectors of one F4 bank from its start, as many as count.
std::vector<uint32_t> f4Sectors(unsigned count = 12)
{
    std::vector<uint32_t> sizes(4, 16 * 1024);
    sizes.push_back(64 * 1024);
    sizes.insert(sizes.end(), 7, 128 * 1024);
    sizes.resize(count);
    return sizes;
}

std::vector<uint32_t> f4DualBankSectors()
{
    std::vector<uint32_t> sizes = f4Sectors();
    const std::vector<uint32_t> bank2 = f4Sectors();
    sizes.insert(sizes.end(), bank2.begin(), bank2.end());
    return sizes;
}

// A 1 MiB STM32F42x/43x with DB1M set: two banks of the first 512 KiB of
// the F407's layout.
std::vector<uint32_t> f4DualBank1MSectors()
{
    std::vector<uint32_t> sizes = f4Sectors(8);
    const std::vector<uint32_t> bank2 = f4Sectors(8);
    sizes.insert(sizes.end(), bank2.begin(), bank2.end());
    return sizes;
}

void putLittleEndian(uint8_t *p, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The system region's contents: the unique id and the flash size, 0xFF in
// the reserved bytes between them.
std::vector<uint8_t> systemRegion(const BootPart &part)
{
    std::vector<uint8_t> region(part.systemSize(), 0xFF);
    const uint32_t base = part.systemBase();
    putLittleEndian(region.data() + (part.flashSizeRegister() - base), part.flashSize() / 1024, 2);
    const uint32_t id = part.family == BootPart::Family::F1 ? F1UniqueId : F4UniqueId;
    for (uint32_t i = 0; i < sizeof UniqueId && id + i < base + region.size(); ++i)
        region[id - base + i] = UniqueId[i];
    return region;
}

// The option bytes as the part holds them (empty for a part without).
std::vector<uint8_t> optionRegion(const BootPart &part)
{
    std::vector<uint8_t> region(part.optionSize(), 0xFF);
    if (region.empty())
        return region;
    putLittleEndian(region.data(), F4RdpAndUser, 2);
    putLittleEndian(region.data() + 8, F4NoWriteProtection | (part.db1m() ? F4Db1m : 0), 2);
    return region;
}

// "3, 5-7" for the page numbers 3, 5, 6, 7.
std::string pageRanges(const std::vector<unsigned> &pages)
{
    std::string out;
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1)
            ++j;
        if (!out.empty())
            out += ", ";
        out += std::to_string(pages[i]);
        if (j > i)
            out += "-" + std::to_string(pages[j]);
        i = j + 1;
    }
    return out;
}

} // namespace

uint32_t BootPart::flashSize() const
{
    return pageOffset(static_cast<unsigned>(pages.size()));
}

uint32_t BootPart::pageOffset(unsigned n) const
{
    uint32_t offset = 0;
    for (unsigned i = 0; i < n && i < pages.size(); ++i)
        offset += pages[i];
    return offset;
}

uint32_t BootPart::systemBase() const
{
    return family == Family::F1 ? F1SystemBase : F4SystemBase;
}

uint32_t BootPart::systemSize() const
{
    return family == Family::F1 ? F1SystemSize : F4SystemSize;
}

uint32_t BootPart::flashSizeRegister() const
{
    return family == Family::F1 ? F1FlashSizeRegister : F4FlashSizeRegister;
}

unsigned BootPart::pageNumber(unsigned n) const
{
    if (family == Family::F4 && bank2Page && n >= bank2Page)
        return F4Bank2FirstNumber + (n - bank2Page);
    return n;
}

int BootPart::pageIndex(unsigned number) const
{
    for (unsigned n = 0; n < pages.size(); ++n) {
        if (pageNumber(n) == number)
            return static_cast<int>(n);
    }
    return -1;
}

uint32_t BootPart::optionBase() const
{
    return family == Family::F4 ? F4OptionBase : 0;
}

uint32_t BootPart::optionSize() const
{
    return family == Family::F4 ? F4OptionSize : 0;
}

bool BootPart::db1m() const
{
    return productId == 0x0419 && flashSize() == 1024 * 1024 && bank2Page != 0;
}

unsigned BootPart::pageEraseMs(unsigned n) const
{
    if (family == Family::F1)
        return F1PageEraseMs;
    // F4 sectors: 16 KiB in 0.5 s, 64 KiB in 1 s, 128 KiB in 2 s.
    const uint32_t size = n < pages.size() ? pages[n] : 0;
    return size <= 16 * 1024 ? 500 : size <= 64 * 1024 ? 1000 : 2000;
}

unsigned BootPart::bulkEraseMs(uint32_t bytes) const
{
    if (family == Family::F1) {
        // A global erase goes page by page.
        const uint32_t page = pages.empty() ? 1 : pages[0];
        return (bytes + page - 1) / page * F1PageEraseMs;
    }
    // F4: 8 s for each MiB.
    return static_cast<unsigned>((uint64_t(bytes) * F4MassEraseMsPerMiB + (1u << 20) - 1) >> 20);
}

const BootPart &BootPart::f1()
{
    // A medium-density STM32F103 (xB): 20 KiB of SRAM.
    static const BootPart part{"f1", Family::F1, 0x0410, 0x22, CmdErase, std::vector<uint32_t>(128, 1024), 0,
                               20 * 1024, false, true};
    return part;
}

const BootPart &BootPart::f4()
{
    // An STM32F405/407: 128 KiB of SRAM and 64 KiB of core-coupled memory.
    static const BootPart part{"f4", Family::F4, 0x0413, 0x31, CmdExtendedErase, f4Sectors(), 0, 128 * 1024, true,
                               false};
    return part;
}

const std::vector<const BootPart *> &BootPart::all()
{
    // An STM32F103x8: the medium-density die with 64 KiB of flash.
    static const BootPart f1x8{"f1-64", Family::F1, 0x0410, 0x22, CmdErase, std::vector<uint32_t>(64, 1024), 0,
                               20 * 1024, false, true};
    // A high-density STM32F103 (xE): 256 pages of 2 KiB, 64 KiB of SRAM.
    static const BootPart f1hd{"f1-hd", Family::F1, 0x0414, 0x21, CmdErase, std::vector<uint32_t>(256, 2048), 0,
                               64 * 1024, false, true};
    // An STM32F407VE: the F407 with sectors 0-7 only.
    static const BootPart f4x512{"f4-512", Family::F4, 0x0413, 0x31, CmdExtendedErase, f4Sectors(8), 0,
                                 128 * 1024, true, false};
    // An STM32F429/439 with 2 MiB in two banks: sectors 12-23 are bank 2.
    static const BootPart f4x2m{"f4-2m", Family::F4, 0x0419, 0x70, CmdExtendedErase, f4DualBankSectors(), 12,
                                192 * 1024, true, false};
    // An STM32F429xG (1 MiB), its DB1M option bit clear: one bank, the F407's
    // sectors; and the same part with DB1M set: two banks of 512 KiB.
    static const BootPart f4x1m{"f4-1m", Family::F4, 0x0419, 0x70, CmdExtendedErase, f4Sectors(), 0, 192 * 1024,
                                true, false};
    static const BootPart f4x1mDb1m{"f4-1m-db1m", Family::F4, 0x0419, 0x70, CmdExtendedErase, f4DualBank1MSectors(),
                                    8, 192 * 1024, true, false};
    static const std::vector<const BootPart *> parts{&f1(), &f1x8, &f1hd, &f4(), &f4x512, &f4x2m, &f4x1m, &f4x1mDb1m};
    return parts;
}

const BootPart *BootPart::named(const std::string &name)
{
    for (const BootPart *part : all()) {
        if (name == part->name)
            return part;
    }
    return nullptr;
}

std::vector<uint8_t> oldFirmwareFlash(const BootPart &part)
{
    std::vector<uint8_t> flash(part.flashSize(), 0xFF);
    const uint32_t size = std::min<uint32_t>(OldImageSize, part.flashSize());
    // The program: a linear congruential sequence, its top bytes.
    uint32_t x = 0x4B565254;
    for (uint32_t i = 8; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        flash[i] = static_cast<uint8_t>(x >> 24);
    }
    // Its vector table: the stack at the end of the SRAM, the reset handler
    // inside the program.
    putLittleEndian(flash.data(), BootloaderSim::RamBase + part.ramSize, 4);
    putLittleEndian(flash.data() + 4, (BootloaderSim::FlashBase + OldResetOffset) | 1u, 4);
    // The settings the firmware keeps in the last page.
    const uint32_t settings = part.pageOffset(static_cast<unsigned>(part.pages.size() - 1));
    for (uint32_t i = 0; i < SettingsSize; ++i)
        flash[settings + i] = static_cast<uint8_t>(0x20 + (i * 29 + 7) % 0x5F);
    return flash;
}

bool parseBootloaderOption(const char *arg, BootloaderOptions &options)
{
    if (!arg)
        return false;
    const std::string a(arg);
    auto valueOf = [&a](const char *prefix, std::string &value) {
        const size_t n = std::strlen(prefix);
        if (a.compare(0, n, prefix) != 0)
            return false;
        value = a.substr(n);
        return true;
    };
    std::string value;
    if (a == "--boot-no-sync") {
        options.noSync = true;
        return true;
    }
    if (a == "--boot-erase-hang") {
        options.eraseHangs = true;
        return true;
    }
    if (a == "--boot-hangup-erasing") {
        options.hangUpErasing = true;
        return true;
    }
    if (valueOf("--boot-hangup-read=", value))
        return parseCount(value.c_str(), options.hangUpReadBlock);
    if (a == "--boot-nack-go") {
        options.nackGo = true;
        return true;
    }
    if (a == "--boot-no-flash-size") {
        options.noFlashSize = true;
        return true;
    }
    if (a == "--boot-no-option-bytes") {
        options.noOptionBytes = true;
        return true;
    }
    if (valueOf("--boot-flash=", value)) {
        if (value == "old")
            options.flash = BootloaderOptions::Flash::Old;
        else if (value == "empty")
            options.flash = BootloaderOptions::Flash::Empty;
        else
            return false;
        return true;
    }
    if (valueOf("--boot-start-ms=", value))
        return parseCount(value.c_str(), options.startMs) && options.startMs <= 3600000u;
    if (valueOf("--boot-part=", value)) {
        const BootPart *part = BootPart::named(value);
        if (!part)
            return false;
        options.part = part;
        return true;
    }
    if (valueOf("--boot-erase-ms=", value)) {
        if (value == "0") {
            options.eraseMs = 0;
            return true;
        }
        unsigned ms = 0;
        if (!parseCount(value.c_str(), ms) || ms > 3600000u)
            return false;
        options.eraseMs = static_cast<long>(ms);
        return true;
    }
    if (valueOf("--boot-nack-write=", value))
        return parseCount(value.c_str(), options.nackWriteBlock);
    if (valueOf("--boot-hangup-write=", value))
        return parseCount(value.c_str(), options.hangUpWriteBlock);
    using In = BootloaderOptions::HangUpIn;
    if (valueOf("--boot-hangup-address=", value)) {
        options.hangUpIn = In::WriteAddress;
        return parseCountAndBytes(value, options.hangUpNth, options.hangUpAfter) && options.hangUpAfter < 5;
    }
    if (valueOf("--boot-hangup-data=", value)) {
        options.hangUpIn = In::WriteData;
        // At most a length byte and 256 data bytes: the checksum never comes.
        return parseCountAndBytes(value, options.hangUpNth, options.hangUpAfter) && options.hangUpAfter <= 257;
    }
    if (valueOf("--boot-hangup-erase=", value)) {
        options.hangUpIn = In::Erase;
        options.hangUpNth = 1;
        return parseBytes(value, options.hangUpAfter);
    }
    if (valueOf("--boot-hangup-go=", value)) {
        options.hangUpIn = In::GoAddress;
        options.hangUpNth = 1;
        return parseBytes(value, options.hangUpAfter) && options.hangUpAfter < 5;
    }
    if (valueOf("--boot-corrupt-read=", value))
        return parseCount(value.c_str(), options.corruptReadBlock);
    return false;
}

std::unique_ptr<SimDevice> makeBootloader(const BootloaderOptions &options)
{
    return std::make_unique<BootloaderSim>(options);
}

BootloaderSim::BootloaderSim(const BootloaderOptions &options)
    : options_(options),
      flash_(options.flash == BootloaderOptions::Flash::Old ? oldFirmwareFlash(*options.part)
                                                            : std::vector<uint8_t>(options.part->flashSize(), 0xFF)),
      ram_(options.part->ramSize, 0x00), system_(systemRegion(*options.part)),
      optionBytes_(optionRegion(*options.part))
{
}

BootloaderSim::~BootloaderSim()
{
    if (dumpFd_ >= 0)
        ::close(dumpFd_);
}

unsigned BootloaderSim::eraseMs(const std::vector<unsigned> &pages, bool bulk) const
{
    uint64_t bytes = 0, ms = 0;
    for (unsigned p : pages) {
        bytes += part().pages[p];
        ms += part().pageEraseMs(p);
    }
    if (options_.eraseMs >= 0) {
        const uint64_t size = flash_.size();
        return static_cast<unsigned>((uint64_t(options_.eraseMs) * bytes + size - 1) / size);
    }
    return bulk ? part().bulkEraseMs(static_cast<uint32_t>(bytes)) : static_cast<unsigned>(ms);
}

void BootloaderSim::reset()
{
    // The flash keeps its contents; only the conversation starts over (an
    // erase that was under way is lost with the reset).
    phase_ = Phase::WaitSync;
    buf_.clear();
    want_ = 0;
    writeBlocks_ = 0;
    readBlocks_ = 0;
    writesBegun_ = 0;
    erasesBegun_ = 0;
    gosBegun_ = 0;
    erasing_.clear();
    entered_ = true;
    starting_ = true;
}

void BootloaderSim::tick(SimHost &host)
{
    if (starting_) {
        starting_ = false;
        deafUntilMs_ = host.nowMs() + options_.startMs;
        // The flash image is there from the first start on.
        if (dumpFd_ < 0)
            dumpFlash(0, static_cast<uint32_t>(flash_.size()), host);
    }
    if (phase_ == Phase::Erasing && host.nowMs() >= eraseDoneMs_)
        finishErase(host);
}

void BootloaderSim::finish(SimHost &host)
{
    if (entered_ && dumpFd_ < 0)
        dumpFlash(0, static_cast<uint32_t>(flash_.size()), host);
}

bool BootloaderSim::acceptsLine(const struct termios &settings) const
{
    // The bootloader runs at 115200 baud, 8E1. A pseudo-terminal cannot keep
    // parity (the kernel clears PARENB on it), so only the baud rate, the
    // character size and the stop bits are checked; the parity the host asked
    // for cannot be seen from this side.
    const speed_t out = cfgetospeed(&settings);
    const speed_t in = cfgetispeed(&settings);
    return out == B115200 && (in == B115200 || in == B0)
        && (settings.c_cflag & CSIZE) == CS8 && !(settings.c_cflag & CSTOPB);
}

void BootloaderSim::receive(const uint8_t *data, size_t len, SimHost &host)
{
    tick(host);
    for (size_t i = 0; i < len; ++i) {
        onByte(data[i], host);
        if (droppingInput_) {
            droppingInput_ = false;
            break;
        }
    }
}

void BootloaderSim::hangUpIfDue(SimHost &host)
{
    using In = BootloaderOptions::HangUpIn;
    if (hungUpMidCommand_ || options_.hangUpIn == In::Nowhere || phase_ != Phase::Collect)
        return;
    In here = In::Nowhere;
    unsigned nth = 0;
    const char *what = "";
    switch (command_) {
    case CmdWriteMemory:
        here = step_ == 0 ? In::WriteAddress : In::WriteData;
        nth = writesBegun_;
        what = step_ == 0 ? "WRITE MEMORY's address" : "WRITE MEMORY's data";
        break;
    case CmdErase:
    case CmdExtendedErase:
        here = In::Erase;
        nth = erasesBegun_;
        what = command_ == CmdErase ? "ERASE's parameters" : "EXTENDED ERASE's parameters";
        break;
    case CmdGo:
        here = In::GoAddress;
        nth = gosBegun_;
        what = "GO's address";
        break;
    default:
        return;
    }
    if (here != options_.hangUpIn || nth != options_.hangUpNth || buf_.size() != options_.hangUpAfter)
        return;
    // The part keeps collecting the command; it hears the rest, whatever it
    // is, once the line is back.
    hungUpMidCommand_ = true;
    droppingInput_ = true;
    logLine("hanging up in the middle of %s, after %zu of its bytes", what, buf_.size());
    host.hangUp();
}

void BootloaderSim::answer(std::initializer_list<uint8_t> bytes, SimHost &host)
{
    host.send(bytes.begin(), bytes.size());
}

void BootloaderSim::ack(SimHost &host)
{
    answer({Ack}, host);
}

void BootloaderSim::nack(SimHost &host)
{
    answer({Nack}, host);
    phase_ = Phase::Command;
}

void BootloaderSim::collect(size_t count, int step)
{
    phase_ = Phase::Collect;
    step_ = step;
    want_ = count;
    buf_.clear();
}

void BootloaderSim::collectMore(size_t count, int step)
{
    phase_ = Phase::Collect;
    step_ = step;
    want_ = buf_.size() + count;
}

void BootloaderSim::onByte(uint8_t b, SimHost &host)
{
    if (host.nowMs() < deafUntilMs_)
        return; // not up yet
    switch (phase_) {
    case Phase::WaitSync:
        // The part measures the baud rate on 0x7F; anything else is noise.
        if (b == Sync && !options_.noSync) {
            ack(host);
            phase_ = Phase::Command;
        }
        break;
    case Phase::Command:
        // A second 0x7F after synchronisation lands here too: it is taken as a
        // command byte, and whatever follows is checked as its complement.
        command_ = b;
        phase_ = Phase::Complement;
        break;
    case Phase::Complement:
        if (static_cast<uint8_t>(command_ ^ b) != 0xFF)
            nack(host);
        else
            onCommand(host);
        hangUpIfDue(host);
        break;
    case Phase::Collect:
        buf_.push_back(b);
        if (buf_.size() == want_)
            onParameters(host);
        hangUpIfDue(host);
        break;
    case Phase::Erasing:
        // Busy with the flash: the byte is overwritten before it is read.
        break;
    case Phase::Hung:
        break;
    }
}

void BootloaderSim::onCommand(SimHost &host)
{
    const uint8_t eraseCommand = part().eraseCommand;
    switch (command_) {
    case CmdGet: {
        const uint8_t commands[] = {CmdGet, CmdGetVersion, CmdGetId, CmdReadMemory, CmdGo,
                                    CmdWriteMemory, eraseCommand, CmdWriteUnprotect};
        // N counts the bytes that follow (the version and the codes) minus one.
        std::vector<uint8_t> reply{Ack, static_cast<uint8_t>(sizeof commands), part().version};
        reply.insert(reply.end(), std::begin(commands), std::end(commands));
        reply.push_back(Ack);
        host.send(reply.data(), reply.size());
        phase_ = Phase::Command;
        return;
    }
    case CmdGetVersion:
        // Version, then the two option bytes of older parts (0 here).
        answer({Ack, part().version, 0x00, 0x00, Ack}, host);
        phase_ = Phase::Command;
        return;
    case CmdGetId:
        answer({Ack, 0x01, static_cast<uint8_t>(part().productId >> 8), static_cast<uint8_t>(part().productId),
                Ack},
               host);
        phase_ = Phase::Command;
        return;
    case CmdReadMemory:
    case CmdWriteMemory:
    case CmdGo:
        if (command_ == CmdWriteMemory)
            ++writesBegun_;
        else if (command_ == CmdGo)
            ++gosBegun_;
        ack(host);
        collect(5, 0);
        return;
    case CmdErase:
    case CmdExtendedErase:
        if (command_ != eraseCommand)
            break;
        ++erasesBegun_;
        ack(host);
        collect(command_ == CmdErase ? 1 : 2, 0);
        return;
    case CmdWriteUnprotect:
        // No sector is write-protected here, so there is nothing to clear;
        // the part answers twice and resets all the same.
        answer({Ack, Ack}, host);
        phase_ = Phase::WaitSync;
        return;
    default:
        break;
    }
    nack(host);
}

bool BootloaderSim::addressBlock(uint32_t &address) const
{
    address = static_cast<uint32_t>(buf_[0]) << 24 | static_cast<uint32_t>(buf_[1]) << 16
        | static_cast<uint32_t>(buf_[2]) << 8 | buf_[3];
    return (buf_[0] ^ buf_[1] ^ buf_[2] ^ buf_[3]) == buf_[4];
}

uint8_t *BootloaderSim::memory(uint32_t address, uint32_t len)
{
    const uint64_t end = static_cast<uint64_t>(address) + len;
    if (address >= FlashBase && end <= static_cast<uint64_t>(FlashBase) + flash_.size())
        return flash_.data() + (address - FlashBase);
    if (address >= RamBase && end <= static_cast<uint64_t>(RamBase) + ram_.size())
        return ram_.data() + (address - RamBase);
    return nullptr;
}

const uint8_t *BootloaderSim::readable(uint32_t address, uint32_t len)
{
    if (const uint8_t *mem = memory(address, len))
        return mem;
    const uint32_t base = part().systemBase();
    const uint64_t end = static_cast<uint64_t>(address) + len;
    if (address >= base && end <= static_cast<uint64_t>(base) + system_.size()) {
        if (options_.noFlashSize) {
            logLine("reading the system memory at 0x%08x: refused", address);
            return nullptr;
        }
        return system_.data() + (address - base);
    }
    const uint32_t options = part().optionBase();
    if (!optionBytes_.empty() && address >= options && end <= static_cast<uint64_t>(options) + optionBytes_.size()) {
        if (options_.noOptionBytes) {
            logLine("reading the option bytes at 0x%08x: refused", address);
            return nullptr;
        }
        return optionBytes_.data() + (address - options);
    }
    return nullptr;
}

bool BootloaderSim::inFlash(uint32_t address) const
{
    return address >= FlashBase && address - FlashBase < flash_.size();
}

bool BootloaderSim::program(uint32_t offset, const uint8_t *data, uint32_t len)
{
    uint8_t *mem = flash_.data() + offset;
    if (part().halfWordProgramming) {
        // The F1 flash programs half-words, and only erased ones (except
        // with 0x0000): anything else is a programming error, nothing is
        // written from there on, and the bootloader answers NACK.
        for (uint32_t i = 0; i + 1 < len; i += 2) {
            const bool erased = mem[i] == 0xFF && mem[i + 1] == 0xFF;
            const bool zero = data[i] == 0 && data[i + 1] == 0;
            if (!erased && !zero) {
                logLine("WRITE MEMORY: half-word at 0x%08x is not erased", FlashBase + offset + i);
                return false;
            }
            mem[i] = data[i];
            mem[i + 1] = data[i + 1];
        }
        return true;
    }
    // Programming can only clear bits.
    for (uint32_t i = 0; i < len; ++i)
        mem[i] &= data[i];
    return true;
}

void BootloaderSim::startErase(std::vector<unsigned> pages, const char *what, SimHost &host)
{
    uint32_t bytes = 0;
    for (unsigned p : pages)
        bytes += part().pages[p];
    const unsigned ms = eraseMs(pages, what != nullptr);
    erasing_ = std::move(pages);
    std::vector<unsigned> numbers;
    for (unsigned p : erasing_)
        numbers.push_back(part().pageNumber(p));
    const std::string which = (what ? std::string(what) + ", " : std::string())
        + (part().family == BootPart::Family::F1 ? "pages " : "sectors ") + pageRanges(numbers);
    logLine("%s: erasing %zu of %zu pages, %u bytes, in %u ms: %s", command_ == CmdErase ? "ERASE" : "EXTENDED ERASE",
            erasing_.size(), part().pages.size(), bytes, ms, which.c_str());
    if (options_.hangUpErasing && !hungUpErasing_) {
        hungUpErasing_ = true;
        logLine("hanging up while erasing");
        host.hangUp();
    }
    if (ms == 0)
        return finishErase(host);
    phase_ = Phase::Erasing;
    eraseDoneMs_ = host.nowMs() + ms;
}

void BootloaderSim::finishErase(SimHost &host)
{
    for (unsigned p : erasing_)
        std::fill_n(flash_.begin() + part().pageOffset(p), part().pages[p], 0xFF);
    erasing_.clear();
    dumpFlash(0, static_cast<uint32_t>(flash_.size()), host);
    ack(host);
    phase_ = Phase::Command;
}

bool BootloaderSim::vectorTableSane(uint32_t address, uint32_t &stack, uint32_t &reset)
{
    const uint8_t *table = memory(address, 8);
    if (!table)
        return false;
    stack = littleEndianWord(table);
    reset = littleEndianWord(table + 4);
    // The stack starts at the end of its memory, so that end is a valid value.
    const bool stackInRam = (stack >= RamBase && stack - RamBase <= ram_.size())
        || (part().ccm && stack >= CcmBase && stack - CcmBase <= CcmSize);
    const uint32_t entry = reset & ~1u;
    const bool entryInMemory = inFlash(entry) || (entry >= RamBase && entry - RamBase < ram_.size());
    return stackInRam && (reset & 1u) && entryInMemory;
}

void BootloaderSim::onParameters(SimHost &host)
{
    switch (command_) {
    case CmdReadMemory:
        if (step_ == 0) {
            if (!addressBlock(address_) || !readable(address_, 1))
                return nack(host);
            ack(host);
            collect(2, 1);
        } else {
            const uint32_t n = buf_[0] + 1u;
            const uint8_t *mem = readable(address_, n);
            if (static_cast<uint8_t>(buf_[0] ^ buf_[1]) != 0xFF || !mem)
                return nack(host);
            std::vector<uint8_t> reply{Ack};
            reply.insert(reply.end(), mem, mem + n);
            if (++readBlocks_ == options_.hangUpReadBlock) {
                logLine("hanging up at READ MEMORY %u", readBlocks_);
                phase_ = Phase::Command;
                host.hangUp();
                return;
            }
            if (readBlocks_ == options_.corruptReadBlock) {
                reply[1 + n / 2] ^= 0x01;
                logLine("READ MEMORY %u: the byte at 0x%08x goes out with a bit flipped", readBlocks_,
                        address_ + n / 2);
            }
            host.send(reply.data(), reply.size());
            phase_ = Phase::Command;
        }
        return;

    case CmdWriteMemory:
        if (step_ == 0) {
            // Whole words only, from an aligned address.
            if (!addressBlock(address_) || !memory(address_, 1) || (address_ & 3u))
                return nack(host);
            ack(host);
            collect(1, 1);
        } else if (step_ == 1) {
            // N, then N + 1 data bytes and the XOR of N and the data.
            collectMore(buf_[0] + 2u, 2);
        } else {
            ++writeBlocks_;
            const uint32_t n = buf_[0] + 1u;
            // Each block as it came in, taken or not: the log shows where a
            // client's blocks lay.
            logLine("WRITE MEMORY %u: %u bytes at 0x%08x", writeBlocks_, n, address_);
            uint8_t *mem = memory(address_, n);
            if (!checksumOk(buf_) || !mem || n % 4 != 0 || writeBlocks_ == options_.nackWriteBlock)
                return nack(host);
            const uint8_t *data = buf_.data() + 1;
            if (inFlash(address_)) {
                const bool programmed = program(address_ - FlashBase, data, n);
                dumpFlash(address_ - FlashBase, n, host);
                if (!programmed)
                    return nack(host);
            } else {
                std::copy(data, data + n, mem);
            }
            if (writeBlocks_ == options_.hangUpWriteBlock) {
                // The block is in; its acknowledgement goes nowhere.
                phase_ = Phase::Command;
                host.hangUp();
                return;
            }
            ack(host);
            phase_ = Phase::Command;
        }
        return;

    case CmdErase:
        if (step_ == 0) {
            const uint8_t n = buf_[0];
            // Global erase: 0xFF and the checksum 0x00; else N + 1 pages and the XOR.
            collectMore(n == 0xFF ? 1u : n + 2u, n == 0xFF ? 1 : 2);
            return;
        }
        if (options_.eraseHangs && ++erases_ == 1) {
            logLine("ERASE: no acknowledgement");
            phase_ = Phase::Command;
            return;
        }
        {
            if (step_ == 1 ? buf_[1] != 0x00 : !checksumOk(buf_))
                return nack(host);
            std::vector<unsigned> pages;
            if (step_ == 1) {
                for (unsigned p = 0; p < part().pages.size(); ++p)
                    pages.push_back(p);
            } else {
                // Page numbers are one byte each.
                for (size_t i = 1; i + 1 < buf_.size(); ++i) {
                    if (buf_[i] >= part().pages.size())
                        return nack(host);
                    pages.push_back(buf_[i]);
                }
            }
            startErase(std::move(pages), step_ == 1 ? "global erase" : nullptr, host);
        }
        return;

    case CmdExtendedErase:
        if (step_ == 0) {
            const uint16_t code = static_cast<uint16_t>(buf_[0] << 8 | buf_[1]);
            // A special code takes only the checksum; a count N takes N + 1
            // sector numbers of two bytes each, then the checksum.
            if (code >= FirstSpecialCode)
                collectMore(1, 1);
            else
                collectMore((code + 1u) * 2 + 1, 2);
            return;
        }
        if (options_.eraseHangs && ++erases_ == 1) {
            logLine("EXTENDED ERASE: no acknowledgement");
            phase_ = Phase::Command;
            return;
        }
        {
            if (!checksumOk(buf_))
                return nack(host);
            const uint16_t code = static_cast<uint16_t>(buf_[0] << 8 | buf_[1]);
            std::vector<unsigned> pages;
            const char *what = nullptr;
            if (step_ == 1) {
                // Mass erase, bank 1 and bank 2. On a part with one bank,
                // bank 1 is the whole flash and there is no bank 2, so 0xFFFD
                // is refused there; the reserved codes always are.
                const unsigned bank2 = part().bank2Page ? part().bank2Page : unsigned(part().pages.size());
                unsigned first = 0, end = unsigned(part().pages.size());
                if (code == MassErase) {
                    what = "mass erase";
                } else if (code == Bank1Erase) {
                    what = "bank 1";
                    end = bank2;
                } else if (code == Bank2Erase && part().bank2Page) {
                    what = "bank 2";
                    first = bank2;
                } else {
                    return nack(host);
                }
                for (unsigned p = first; p < end; ++p)
                    pages.push_back(p);
            } else {
                // Sector numbers: on a part with two banks the second's
                // are numbered from 12.
                for (size_t i = 2; i + 1 < buf_.size(); i += 2) {
                    const int p = part().pageIndex(static_cast<unsigned>(buf_[i] << 8 | buf_[i + 1]));
                    if (p < 0)
                        return nack(host);
                    pages.push_back(static_cast<unsigned>(p));
                }
            }
            startErase(std::move(pages), what, host);
        }
        return;

    case CmdGo: {
        if (!addressBlock(address_) || !memory(address_, 1) || (options_.nackGo && ++gos_ == 1))
            return nack(host);
        ack(host);
        uint32_t stack = 0, reset = 0;
        if (!vectorTableSane(address_, stack, reset)) {
            // The core loads the stack pointer and the reset address and
            // crashes: silent until the part is reset.
            logLine("GO 0x%08x: stack pointer 0x%08x, reset address 0x%08x: the program crashed", address_, stack,
                    reset);
            phase_ = Phase::Hung;
            return;
        }
        phase_ = Phase::WaitSync;
        host.startApplication(address_);
        return;
    }

    default:
        nack(host);
        return;
    }
}

void BootloaderSim::dumpFlash(uint32_t offset, uint32_t len, SimHost &host)
{
    const std::string &dir = host.dumpDir();
    if (dir.empty())
        return;
    const std::string path = dir + "/" + DumpName;
    if (dumpFd_ < 0 || path != dumpPath_) {
        if (dumpFd_ >= 0)
            ::close(dumpFd_);
        dumpPath_ = path;
        dumpFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (dumpFd_ < 0) {
            std::fprintf(stderr, "korvo-sim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
        // A new file gets the whole image once; later changes are written in place.
        offset = 0;
        len = static_cast<uint32_t>(flash_.size());
    }
    for (uint32_t done = 0; done < len;) {
        const ssize_t n = ::pwrite(dumpFd_, flash_.data() + offset + done, len - done, offset + done);
        if (n <= 0) {
            std::fprintf(stderr, "korvo-sim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
        done += static_cast<uint32_t>(n);
    }
}

} // namespace sim
