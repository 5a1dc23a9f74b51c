#include "Stm32Bootload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "SIoWin.h"
#include "SerialIo.h"

namespace {

void sleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

Stm32Bootload::~Stm32Bootload()
{
    delete io;
}

bool Stm32Bootload::progress(double)
{
    return true;
}

uint8_t Stm32Bootload::readByte()
{
    if (!io)
        return 0xFF;
    int r = io->waitReadable(static_cast<int>(timeoutMs));
    if (r == 1) {
        uint8_t c = 0xFF;
        if (io->read(&c, 1) == 1)
            return c;
        return 0xFF;
    }
    if (r == 0 || r == -1)
        std::printf("readyForRead: %d\n", r);
    return 0xFF;
}

BootResult Stm32Bootload::expect(uint8_t wanted)
{
    uint8_t b = readByte();
    if (b != wanted) {
        std::printf("expected 0x%02x, received 0x%02x\n", wanted, b);
        return BootProtocolError;
    }
    return BootOk;
}

BootResult Stm32Bootload::sendCommand(uint8_t command)
{
    if (!io)
        return BootNotOpen;
    const uint8_t bytes[2] = {command, static_cast<uint8_t>(~command)};
    return io->write(bytes, 2) == 2 ? BootOk : BootProtocolError;
}

BootResult Stm32Bootload::sendWithChecksum(const uint8_t *bytes, unsigned count, uint8_t initial)
{
    if (!io)
        return BootNotOpen;
    uint8_t sum = initial;
    for (unsigned i = 0; i < count; ++i)
        sum ^= bytes[i];
    io->write(bytes, count);
    io->putByte(sum);
    return BootOk;
}

BootResult Stm32Bootload::sendAddress(uint32_t address)
{
    const uint8_t bytes[4] = {
        static_cast<uint8_t>(address >> 24),
        static_cast<uint8_t>(address >> 16),
        static_cast<uint8_t>(address >> 8),
        static_cast<uint8_t>(address),
    };
    return sendWithChecksum(bytes, 4, 0);
}

BootResult Stm32Bootload::openPort(const char *portName)
{
    // Never keep two transports: the earlier one (and the port it holds) goes first.
    delete io;
    io = new SIoWin;
    offered_.clear(); // what another port's bootloader offered says nothing here
    if (!io->open(portName, 3, 8, 0, 1))
        return BootOpenFailed;
    return sync();
}

uint8_t Stm32Bootload::sendSync()
{
    io->putByte(SyncByte);
    const uint8_t b = readByte();
    std::printf("res: 0x%02x\n", b);
    return b;
}

BootResult Stm32Bootload::sync()
{
    if (!io)
        return BootNotOpen;
    io->flushInput(2000);
    uint8_t b = sendSync();
    // No answer: either nobody listens yet, or a bootloader that is already
    // synchronised took the byte as a command and now waits for its
    // complement; a second 0x7F cannot be that, so it gets a NACK.
    if (b == 0xFF)
        b = sendSync();
    return b == Ack || b == Nack ? BootOk : BootNoSync;
}

BootResult Stm32Bootload::get(uint8_t *major, uint8_t *minor)
{
    if (!io)
        return BootNotOpen;
    sendCommand(CmdGet);
    if (BootResult r = expect(Ack))
        return r;
    uint8_t n = readByte();
    if (n == 0xFF)
        return BootProtocolError;
    uint8_t version = 0xFF;
    std::vector<uint8_t> codes;
    for (unsigned i = 0; i <= n; ++i) {
        uint8_t b = readByte();
        if (b == 0xFF)
            return BootProtocolError;
        if (i == 0)
            version = b;
        else
            codes.push_back(b);
    }
    if (major)
        *major = version >> 4;
    if (minor)
        *minor = version & 0x0F;
    std::printf("%s[0x%02x]\n", "get_version", version);
    if (BootResult r = expect(Ack))
        return r;
    offered_ = std::move(codes);
    return BootOk;
}

bool Stm32Bootload::offers(uint8_t command) const
{
    return std::find(offered_.begin(), offered_.end(), command) != offered_.end();
}

BootResult Stm32Bootload::getId(uint16_t *productId)
{
    if (!io)
        return BootNotOpen;
    sendCommand(CmdGetId);
    if (BootResult r = expect(Ack))
        return r;
    if (BootResult r = expect(0x01))
        return r;
    uint8_t high = readByte();
    if (high == 0xFF)
        return BootProtocolError;
    uint8_t low = readByte();
    if (low == 0xFF)
        return BootProtocolError;
    if (BootResult r = expect(Ack))
        return r;
    if (productId)
        *productId = static_cast<uint16_t>(high << 8 | low);
    return BootOk;
}

BootResult Stm32Bootload::writeUnprotect()
{
    if (!io)
        return BootNotOpen;
    sendCommand(CmdWriteUnprotect);
    if (BootResult r = expect(Ack))
        return r;
    if (BootResult r = expect(Ack))
        return r;
    // The device resets after removing the protection.
    sleepMs(200);
    return sync();
}

BootResult Stm32Bootload::erase(uint8_t count, const uint8_t *pages)
{
    if (!io)
        return BootNotOpen;
    sendCommand(CmdErase);
    if (BootResult r = expect(Ack))
        return r;
    if (count == 0xFF || !pages) {
        io->putByte(0xFF);
        io->putByte(0x00);
    } else {
        io->putByte(count);
        sendWithChecksum(pages, count + 1u, count);
    }
    if (BootResult r = expect(Ack))
        return r;
    sleepMs(500);
    return BootOk;
}

BootResult Stm32Bootload::extendedErase()
{
    if (!io)
        return BootNotOpen;
    sendCommand(CmdExtendedErase);
    if (BootResult r = expect(Ack))
        return r;
    io->putByte(0xFF);
    io->putByte(0xFF);
    io->putByte(0x00);
    // A mass erase takes far longer than any other answer.
    const uint32_t usual = timeoutMs;
    timeoutMs = ExtendedEraseTimeoutMs;
    const BootResult r = expect(Ack);
    timeoutMs = usual;
    return r;
}

BootResult Stm32Bootload::eraseAll()
{
    if (!io)
        return BootNotOpen;
    if (offered_.empty()) {
        if (BootResult r = get(nullptr, nullptr))
            return r;
    }
    if (offers(CmdErase))
        return erase(0xFF);
    if (offers(CmdExtendedErase))
        return extendedErase();
    std::printf("the bootloader offers no erase command\n");
    return BootUnsupported;
}

BootResult Stm32Bootload::writeMemory(uint32_t address, const uint8_t *data, uint32_t length)
{
    if (!io)
        return BootNotOpen;
    if (length > 0 && !data)
        return BootProtocolError;
    if (length == 0)
        return BootOk;
    // Bootloaders take whole words only (the length a multiple of 4, the
    // address aligned): the data goes out from the start of the word that
    // holds its first byte up to the end of the word that holds its last,
    // the bytes around it 0xFF.
    const uint32_t lead = address & 3u;
    const uint32_t start = address - lead;
    const uint64_t total = (uint64_t(lead) + length + 3u) & ~uint64_t(3);
    if (start + total - 1 > 0xFFFFFFFFu)
        return BootProtocolError;
    uint8_t block[MaxBlock];
    uint64_t position = 0;
    bool goOn = true;
    while (position < total && goOn) {
        const uint32_t n = static_cast<uint32_t>(total - position < MaxBlock ? total - position : MaxBlock);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t at = position + i;
            block[i] = at < lead || at - lead >= length ? 0xFF : data[at - lead];
        }
        sendCommand(CmdWriteMemory);
        if (BootResult r = expect(Ack))
            return r;
        sendAddress(static_cast<uint32_t>(start + position));
        if (BootResult r = expect(Ack))
            return r;
        const uint8_t lengthByte = static_cast<uint8_t>(n - 1);
        io->putByte(lengthByte);
        sendWithChecksum(block, n, lengthByte);
        if (BootResult r = expect(Ack))
            return r;
        goOn = progress(static_cast<double>(position) * 100.0 / static_cast<double>(total));
        position += n;
    }
    // A stop request after the last block leaves nothing unwritten.
    return position < total ? BootStopped : BootOk;
}

uint32_t Stm32Bootload::readBytes(uint8_t *out, uint32_t length)
{
    uint32_t got = 0;
    while (got < length) {
        const int r = io->waitReadable(static_cast<int>(timeoutMs));
        if (r != 1) {
            std::printf("readyForRead: %d\n", r);
            break;
        }
        const int n = io->read(out + got, length - got);
        if (n <= 0)
            break;
        got += static_cast<uint32_t>(n);
    }
    return got;
}

BootResult Stm32Bootload::readMemory(uint32_t address, uint8_t *out, uint32_t length)
{
    if (!io)
        return BootNotOpen;
    if (length == 0 || length > MaxBlock || !out)
        return BootProtocolError;
    sendCommand(CmdReadMemory);
    if (BootResult r = expect(Ack))
        return r;
    sendAddress(address);
    if (BootResult r = expect(Ack))
        return r;
    const uint8_t count[2] = {static_cast<uint8_t>(length - 1), static_cast<uint8_t>(~(length - 1))};
    io->write(count, 2);
    // The acknowledgement and the data follow each other at once: one read
    // takes as much of them as the line delivers, and whatever is still
    // missing is waited for byte by byte.
    uint8_t answer[MaxBlock + 1];
    const int first = io->read(answer, length + 1);
    uint32_t got = first > 0 ? static_cast<uint32_t>(first) : 0;
    if (got == 0)
        got = readBytes(answer, 1);
    if (got == 0 || answer[0] != Ack) {
        std::printf("expected 0x%02x, received 0x%02x\n", Ack, got ? answer[0] : 0xFF);
        return BootProtocolError;
    }
    if (got < length + 1)
        got += readBytes(answer + got, length + 1 - got);
    if (got < length + 1) {
        std::printf("read 0x%08x: %u of %u bytes\n", address, got - 1, length);
        return BootProtocolError;
    }
    std::copy(answer + 1, answer + 1 + length, out);
    return BootOk;
}

BootResult Stm32Bootload::verifyMemory(uint32_t address, const uint8_t *data, uint32_t length, uint32_t *where)
{
    if (!io)
        return BootNotOpen;
    if (length > 0 && !data)
        return BootProtocolError;
    uint8_t block[MaxBlock];
    uint32_t position = 0;
    bool goOn = true;
    while (position < length && goOn) {
        const uint32_t n = length - position < MaxBlock ? length - position : MaxBlock;
        if (BootResult r = readMemory(address + position, block, n)) {
            if (where)
                *where = address + position;
            return r;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (block[i] != data[position + i]) {
                std::printf("verify: 0x%08x holds 0x%02x instead of 0x%02x\n", address + position + i, block[i],
                            data[position + i]);
                if (where)
                    *where = address + position + i;
                return BootVerifyFailed;
            }
        }
        goOn = progress(position * 100.0 / length);
        position += n;
    }
    return position < length ? BootStopped : BootOk;
}

BootResult Stm32Bootload::go(uint32_t address)
{
    if (!io)
        return BootNotOpen;
    sendCommand(CmdGo);
    if (BootResult r = expect(Ack))
        return r;
    sendAddress(address);
    return expect(Ack);
}
