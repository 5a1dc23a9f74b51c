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
constexpr uint16_t FirstSpecialCode = 0xFFF0;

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

std::vector<uint32_t> f4Sectors()
{
    std::vector<uint32_t> sizes(4, 16 * 1024);
    sizes.push_back(64 * 1024);
    sizes.insert(sizes.end(), 7, 128 * 1024);
    return sizes;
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

const BootPart &BootPart::f1()
{
    // A medium-density STM32F103: 20 KiB of SRAM; a mass erase takes a few
    // hundred ms through the bootloader.
    static const BootPart part{"f1", 0x0410, 0x22, CmdErase, std::vector<uint32_t>(128, 1024),
                               20 * 1024, false, true, 300};
    return part;
}

const BootPart &BootPart::f4()
{
    // An STM32F405/407: 128 KiB of SRAM and 64 KiB of core-coupled memory.
    // A real mass erase of its 1 MiB takes 8 to 30 s; the default here is
    // shorter so that runs stay quick (--boot-erase-ms sets a real one).
    static const BootPart part{"f4", 0x0413, 0x31, CmdExtendedErase, f4Sectors(), 128 * 1024, true, false, 3000};
    return part;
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
    if (a == "--boot-nack-go") {
        options.nackGo = true;
        return true;
    }
    if (valueOf("--boot-start-ms=", value))
        return parseCount(value.c_str(), options.startMs) && options.startMs <= 3600000u;
    if (valueOf("--boot-part=", value)) {
        if (value == "f1")
            options.part = &BootPart::f1();
        else if (value == "f4")
            options.part = &BootPart::f4();
        else
            return false;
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
    : options_(options), flash_(options.part->flashSize(), 0xFF), ram_(options.part->ramSize, 0x00)
{
}

BootloaderSim::~BootloaderSim()
{
    if (dumpFd_ >= 0)
        ::close(dumpFd_);
}

unsigned BootloaderSim::eraseMs(uint32_t bytes) const
{
    const uint64_t whole = options_.eraseMs >= 0 ? uint64_t(options_.eraseMs) : part().massEraseMs;
    const uint64_t size = flash_.size();
    return static_cast<unsigned>((whole * bytes + size - 1) / size);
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

void BootloaderSim::startErase(std::vector<unsigned> pages, SimHost &host)
{
    uint32_t bytes = 0;
    for (unsigned p : pages)
        bytes += part().pages[p];
    erasing_ = std::move(pages);
    const unsigned ms = eraseMs(bytes);
    logLine("%s: erasing %zu of %zu pages, %u bytes, in %u ms", command_ == CmdErase ? "ERASE" : "EXTENDED ERASE",
            erasing_.size(), part().pages.size(), bytes, ms);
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
            if (!addressBlock(address_) || !memory(address_, 1))
                return nack(host);
            ack(host);
            collect(2, 1);
        } else {
            const uint32_t n = buf_[0] + 1u;
            const uint8_t *mem = memory(address_, n);
            if (static_cast<uint8_t>(buf_[0] ^ buf_[1]) != 0xFF || !mem)
                return nack(host);
            std::vector<uint8_t> reply{Ack};
            reply.insert(reply.end(), mem, mem + n);
            if (++readBlocks_ == options_.corruptReadBlock) {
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
                for (size_t i = 1; i + 1 < buf_.size(); ++i) {
                    if (buf_[i] >= part().pages.size())
                        return nack(host);
                    pages.push_back(buf_[i]);
                }
            }
            startErase(std::move(pages), host);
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
            if (step_ == 1) {
                // One bank: bank 1 is the whole flash and there is no bank 2
                // (0xFFFD), so that and the reserved codes are refused.
                if (code != MassErase && code != Bank1Erase)
                    return nack(host);
                for (unsigned p = 0; p < part().pages.size(); ++p)
                    pages.push_back(p);
            } else {
                for (size_t i = 2; i + 1 < buf_.size(); i += 2) {
                    const unsigned p = static_cast<unsigned>(buf_[i] << 8 | buf_[i + 1]);
                    if (p >= part().pages.size())
                        return nack(host);
                    pages.push_back(p);
                }
            }
            startErase(std::move(pages), host);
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
