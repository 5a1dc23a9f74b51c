#include "Stm32Bootload.h"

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
    if (!io->open(portName, 3, 8, 0, 1))
        return BootOpenFailed;
    return sync();
}

BootResult Stm32Bootload::sync()
{
    if (!io)
        return BootNotOpen;
    io->flushInput(2000);
    io->putByte(SyncByte);
    uint8_t b = readByte();
    std::printf("res: 0x%02x\n", b);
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
    for (unsigned i = 0; i <= n; ++i) {
        uint8_t b = readByte();
        if (b == 0xFF)
            return BootProtocolError;
        if (i == 0)
            version = b;
    }
    if (major)
        *major = version >> 4;
    if (minor)
        *minor = version & 0x0F;
    std::printf("%s[0x%02x]\n", "get_version", version);
    return expect(Ack);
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
    timeoutMs = ExtendedEraseTimeoutMs;
    if (BootResult r = expect(Ack))
        return r;
    timeoutMs = DefaultTimeoutMs;
    return BootOk;
}

BootResult Stm32Bootload::writeMemory(uint32_t address, const uint8_t *data, uint32_t length)
{
    if (!io)
        return BootNotOpen;
    if (length > 0 && !data)
        return BootProtocolError;
    uint32_t position = 0;
    bool goOn = true;
    while (position < length && goOn) {
        uint32_t n = length - position < MaxBlock ? length - position : MaxBlock;
        sendCommand(CmdWriteMemory);
        if (BootResult r = expect(Ack))
            return r;
        sendAddress(address + position);
        if (BootResult r = expect(Ack))
            return r;
        const uint8_t lengthByte = static_cast<uint8_t>(n - 1);
        io->putByte(lengthByte);
        sendWithChecksum(data + position, n, lengthByte);
        if (BootResult r = expect(Ack))
            return r;
        goOn = progress(position * 100.0 / length);
        position += n;
    }
    // A stop request after the last block leaves nothing unwritten.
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
