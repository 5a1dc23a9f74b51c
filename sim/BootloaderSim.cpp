#include "BootloaderSim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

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

// A block of parameters ends with the XOR of the bytes before it.
bool checksumOk(const std::vector<uint8_t> &block)
{
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < block.size(); ++i)
        sum ^= block[i];
    return !block.empty() && sum == block.back();
}

} // namespace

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
    if (valueOf("--boot-erase=", value)) {
        if (value == "legacy")
            options.extendedErase = false;
        else if (value == "extended")
            options.extendedErase = true;
        else
            return false;
        return true;
    }
    if (valueOf("--boot-nack-write=", value))
        return parseCount(value.c_str(), options.nackWriteBlock);
    if (valueOf("--boot-hangup-write=", value))
        return parseCount(value.c_str(), options.hangUpWriteBlock);
    return false;
}

std::unique_ptr<SimDevice> makeBootloader(const BootloaderOptions &options)
{
    return std::make_unique<BootloaderSim>(options);
}

BootloaderSim::BootloaderSim(const BootloaderOptions &options)
    : options_(options), flash_(FlashSize, 0xFF), ram_(RamSize, 0x00)
{
}

BootloaderSim::~BootloaderSim()
{
    if (dumpFd_ >= 0)
        ::close(dumpFd_);
}

uint32_t BootloaderSim::sectorSize(unsigned n)
{
    if (n < 4)
        return 16 * 1024;
    if (n == 4)
        return 64 * 1024;
    return 128 * 1024;
}

uint32_t BootloaderSim::sectorOffset(unsigned n)
{
    uint32_t offset = 0;
    for (unsigned i = 0; i < n; ++i)
        offset += sectorSize(i);
    return offset;
}

void BootloaderSim::reset()
{
    // The flash keeps its contents; only the conversation starts over.
    phase_ = Phase::WaitSync;
    buf_.clear();
    want_ = 0;
    writeBlocks_ = 0;
    entered_ = true;
}

void BootloaderSim::finish(SimHost &host)
{
    if (entered_ && dumpFd_ < 0)
        dumpFlash(0, FlashSize, host);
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
    for (size_t i = 0; i < len; ++i)
        onByte(data[i], host);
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
        break;
    case Phase::Collect:
        buf_.push_back(b);
        if (buf_.size() == want_)
            onParameters(host);
        break;
    case Phase::Hung:
        break;
    }
}

void BootloaderSim::onCommand(SimHost &host)
{
    const uint8_t eraseCommand = options_.extendedErase ? CmdExtendedErase : CmdErase;
    switch (command_) {
    case CmdGet: {
        const uint8_t commands[] = {CmdGet, CmdGetVersion, CmdGetId, CmdReadMemory, CmdGo,
                                    CmdWriteMemory, eraseCommand, CmdWriteUnprotect};
        // N counts the bytes that follow (the version and the codes) minus one.
        std::vector<uint8_t> reply{Ack, static_cast<uint8_t>(sizeof commands), Version};
        reply.insert(reply.end(), std::begin(commands), std::end(commands));
        reply.push_back(Ack);
        host.send(reply.data(), reply.size());
        phase_ = Phase::Command;
        return;
    }
    case CmdGetVersion:
        // Version, then the two option bytes of older parts (0 here).
        answer({Ack, Version, 0x00, 0x00, Ack}, host);
        phase_ = Phase::Command;
        return;
    case CmdGetId:
        answer({Ack, 0x01, static_cast<uint8_t>(ProductId >> 8), static_cast<uint8_t>(ProductId), Ack},
               host);
        phase_ = Phase::Command;
        return;
    case CmdReadMemory:
    case CmdWriteMemory:
    case CmdGo:
        ack(host);
        collect(5, 0);
        return;
    case CmdErase:
    case CmdExtendedErase:
        if (command_ != eraseCommand)
            break;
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
    if (address >= FlashBase && end <= static_cast<uint64_t>(FlashBase) + FlashSize)
        return flash_.data() + (address - FlashBase);
    if (address >= RamBase && end <= static_cast<uint64_t>(RamBase) + RamSize)
        return ram_.data() + (address - RamBase);
    return nullptr;
}

void BootloaderSim::eraseSectors(const std::vector<unsigned> &sectors)
{
    for (unsigned s : sectors)
        std::fill_n(flash_.begin() + sectorOffset(s), sectorSize(s), 0xFF);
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
            host.send(reply.data(), reply.size());
            phase_ = Phase::Command;
        }
        return;

    case CmdWriteMemory:
        if (step_ == 0) {
            if (!addressBlock(address_) || !memory(address_, 1))
                return nack(host);
            ack(host);
            collect(1, 1);
        } else if (step_ == 1) {
            // N, then N + 1 data bytes and the XOR of N and the data.
            collectMore(buf_[0] + 2u, 2);
        } else {
            ++writeBlocks_;
            if (writeBlocks_ == options_.hangUpWriteBlock) {
                phase_ = Phase::Hung;
                host.hangUp();
                return;
            }
            const uint32_t n = buf_[0] + 1u;
            uint8_t *mem = memory(address_, n);
            if (!checksumOk(buf_) || !mem || writeBlocks_ == options_.nackWriteBlock)
                return nack(host);
            const uint8_t *data = buf_.data() + 1;
            if (address_ >= FlashBase && address_ < FlashBase + FlashSize) {
                // Programming can only clear bits.
                for (uint32_t i = 0; i < n; ++i)
                    mem[i] &= data[i];
                dumpFlash(address_ - FlashBase, n, host);
            } else {
                std::copy(data, data + n, mem);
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
        if (options_.eraseHangs) {
            phase_ = Phase::Hung;
            return;
        }
        {
            if (step_ == 1 ? buf_[1] != 0x00 : !checksumOk(buf_))
                return nack(host);
            std::vector<unsigned> sectors;
            if (step_ == 1) {
                for (unsigned s = 0; s < SectorCount; ++s)
                    sectors.push_back(s);
            } else {
                for (size_t i = 1; i + 1 < buf_.size(); ++i) {
                    if (buf_[i] >= SectorCount)
                        return nack(host);
                    sectors.push_back(buf_[i]);
                }
            }
            eraseSectors(sectors);
            dumpFlash(0, FlashSize, host);
            ack(host);
            phase_ = Phase::Command;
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
        if (options_.eraseHangs) {
            phase_ = Phase::Hung;
            return;
        }
        {
            if (!checksumOk(buf_))
                return nack(host);
            const uint16_t code = static_cast<uint16_t>(buf_[0] << 8 | buf_[1]);
            std::vector<unsigned> sectors;
            if (step_ == 1) {
                // One bank of 1 MiB: bank 1 is the whole flash and there is no
                // bank 2 (0xFFFD), so that and the reserved codes are refused.
                if (code != MassErase && code != Bank1Erase)
                    return nack(host);
                for (unsigned s = 0; s < SectorCount; ++s)
                    sectors.push_back(s);
            } else {
                for (size_t i = 2; i + 1 < buf_.size(); i += 2) {
                    const unsigned s = static_cast<unsigned>(buf_[i] << 8 | buf_[i + 1]);
                    if (s >= SectorCount)
                        return nack(host);
                    sectors.push_back(s);
                }
            }
            eraseSectors(sectors);
            dumpFlash(0, FlashSize, host);
            ack(host);
            phase_ = Phase::Command;
        }
        return;

    case CmdGo:
        if (!addressBlock(address_) || !memory(address_, 1))
            return nack(host);
        ack(host);
        phase_ = Phase::WaitSync;
        host.startApplication(address_);
        return;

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
        len = FlashSize;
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
