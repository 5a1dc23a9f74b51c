#include "Stm32Bootload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "PortTransport.h"
#include "SerialIo.h"

namespace {

void sleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

Stm32Bootload::~Stm32Bootload()
{
    closePort();
}

bool Stm32Bootload::progress(double)
{
    return true;
}

bool Stm32Bootload::eraseProgress(unsigned, unsigned)
{
    return true;
}

void Stm32Bootload::eraseWaiting(uint32_t, uint32_t)
{
}

void Stm32Bootload::portOpened(const char *)
{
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
    // The bytes and their checksum in one write: the bootloader gets them
    // without a gap, and a run cut off cannot leave the checksum behind.
    std::vector<uint8_t> out(bytes, bytes + count);
    uint8_t sum = initial;
    for (unsigned i = 0; i < count; ++i)
        sum ^= bytes[i];
    out.push_back(sum);
    return io->write(out.data(), static_cast<unsigned>(out.size())) == static_cast<int>(out.size()) ? BootOk
                                                                                                    : BootProtocolError;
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

BootResult Stm32Bootload::openPort(std::unique_ptr<SerialIo> transport, const char *portName)
{
    // Never keep two transports: the earlier one (and the port it holds) goes first.
    closePort();
    io = transport.release();
    offered_.clear(); // what another port's bootloader offered says nothing here
    if (!io || !io->open(portName, 3, 8, 0, 1))
        return BootOpenFailed;
    portOpened(portName);
    return sync();
}

BootResult Stm32Bootload::openPort(const char *portName)
{
    return openPort(newPortTransport(portName), portName);
}

void Stm32Bootload::closePort()
{
    delete io;
    io = nullptr;
}

uint8_t Stm32Bootload::sendSync(uint32_t waitMs)
{
    const uint32_t usual = timeoutMs;
    timeoutMs = waitMs;
    io->putByte(SyncByte);
    const uint8_t b = readByte();
    timeoutMs = usual;
    std::printf("res: 0x%02x\n", b);
    return b;
}

// Ending a command the bootloader was left collecting.
//
// A bootloader whose client went away in the middle of a command (killed,
// or the cable pulled during a WRITE MEMORY's address or data, or during an
// erase's list) still waits for the rest of it: it takes 0x7F as one more
// parameter byte and answers nothing until the command's last byte. So when
// one 0x7F gets no answer, 0xFF bytes follow in groups of FillerGroup, each
// group followed by a short wait, until the bootloader answers; then it is
// synchronised again with 0x7F, as one that is already synchronised.
//
// What these bytes can make the bootloader do, state by state (AN3155: a
// command byte must be followed by its complement, a block of parameters
// ends with the XOR of its bytes, and a NACK ends the command):
// - Waiting for the synchronisation byte: 0x7F gets ACK; no filler is sent.
// - Waiting for a command: 0x7F then 0xFF is no byte and its complement
//   (0x7F ^ 0xFF = 0x80): NACK. Every further pair of 0xFF is refused the
//   same way (0xFF ^ 0xFF = 0x00), so the filler never forms a command; a
//   lone 0xFF left over is refused with the next 0x7F (0xFF ^ 0x7F = 0x80).
// - Waiting for a command byte's complement: 0x7F is the complement only of
//   0x80, which is no command: NACK.
// - At the start of a parameter block (the command, or the address, just
//   acknowledged) the block is 0x7F, then 0xFF bytes, the last one its
//   checksum. An address, 7F FF FF FF, has the XOR 0x80, not 0xFF. As a
//   WRITE MEMORY's length, an ERASE's or a WRITE PROTECT's count, 0x7F asks
//   for 128 bytes or pages, and the XOR of 0x7F and 128 bytes 0xFF is 0x7F,
//   not 0xFF. 0xFF is not the complement of a READ MEMORY count 0x7F. All
//   are refused: nothing is erased or written, and GO does not jump. (A
//   second 0x7F before the filler would not be safe: 7F 7F, 127 x 0xFF and
//   the checksum 0xFF is a valid ERASE of 128 pages numbered 0x7F and 0xFF.)
// - In the middle of a block this client was sending: its addresses are
//   08 xx yy 00 with xx below 0x20. Cut after 08, the block becomes
//   08 7F FF FF | FF (XOR 0x77); after 08 xx, 08 xx 7F FF | FF, valid only
//   for xx = 0x77; after 08 xx yy, 08 xx yy 7F | FF, valid when
//   xx ^ yy = 0x88, and then a WRITE MEMORY goes on with 0xFF as its length
//   and 256 data bytes 0xFF, which program no bit (programming only clears
//   bits, and an STM32F1 refuses a half-word that is not erased), and a
//   READ MEMORY count 0xFF lacks its complement 0x00. Cut after all four
//   address bytes, 0x7F is the checksum when xx ^ yy = 0x77: that ACK looks
//   like a synchronisation and the command then wants its length. The GET
//   that follows a synchronisation then fails (to a write it is the length
//   0x00 and one data byte 0xFF; to a read, a count that reads one byte),
//   and a second synchronisation finds the bootloader (0x7F is not the
//   write's checksum 0xFF). GO's address 08 00 00 00 gets no
//   matching checksum wherever it is cut, so GO never jumps. The erases
//   are FF 00 (ERASE) and FF FF 00 (EXTENDED ERASE): cut before the
//   checksum, 0x7F is the wrong one. A WRITE MEMORY cut in its data is
//   completed only when the XOR of what came happens to match (one chance
//   in 256); it then programs the block the interrupted run was writing,
//   inside the image, with 0x7F and 0xFF for its missing tail, and every
//   run erases that flash and writes it again before anything is started.
// - A command of another client cut in its last block may likewise be
//   completed, by about one chance in 256; no choice of bytes can exclude
//   that for parameters that are not known.
// An ACK alone may end a block the bytes completed (an address) while the
// command still wants more, so the filler goes on until the answer ends
// with anything else: a NACK, or the data of a read.
//
// The bound covers the longest command this client sends. One state is
// beyond it: an EXTENDED ERASE cut before its two-byte count was in, which
// then reads 0x7Fxx or 0xFF7F, a list of over 64 KiB. The count and its
// checksum go out in one write, so only a line cut within those three
// bytes leaves a bootloader there.
unsigned Stm32Bootload::endUnfinishedCommand(bool *answered)
{
    uint8_t group[FillerGroup];
    std::fill(group, group + FillerGroup, FillerByte);
    unsigned sent = 0;
    *answered = false;
    while (sent < MaxFiller) {
        io->write(group, FillerGroup);
        sent += FillerGroup;
        bool heard = false;
        uint8_t last = 0;
        int wait = FillerAnswerMs;
        int r = 0;
        while ((r = io->waitReadable(wait)) == 1) {
            uint8_t c = 0;
            if (io->read(&c, 1) != 1)
                break;
            heard = true;
            last = c;
            wait = FillerQuietMs;
        }
        if (heard && last != Ack) {
            *answered = true;
            return sent;
        }
        if (r < 0)
            break; // the line has gone
    }
    return sent;
}

BootResult Stm32Bootload::sync()
{
    if (!io)
        return BootNotOpen;
    io->flushInput(static_cast<int>(timings.quietMs));
    uint8_t b = sendSync(timeoutMs);
    if (b == Ack || b == Nack)
        return BootOk;
    if (b != 0xFF)
        return BootNoSync; // something answers, but not a bootloader
    if (io->deviceGone())
        return BootNoSync; // the adapter was unplugged: nothing can answer
    // No answer: a bootloader that is already synchronised took the 0x7F as
    // a command byte; one left in the middle of a command took it as a
    // parameter; or nothing listens (yet).
    bool answered = false;
    const unsigned filler = endUnfinishedCommand(&answered);
    if (answered) {
        std::printf("sync: the bootloader answered after %u filler bytes 0x%02x, which ended the command it was "
                    "waiting in\n",
                    filler, FillerByte);
        // Now it waits for a command, or for the complement of a last
        // filler byte: 0x7F gets NACK at once, or once a second one follows.
        io->flushInput(FillerQuietMs);
        b = sendSync(timings.resyncMs);
        if (b == 0xFF)
            b = sendSync(timings.resyncMs);
    } else {
        std::printf("sync: no answer to %u filler bytes 0x%02x\n", filler, FillerByte);
        // A part that was still starting hears this one.
        b = sendSync(timeoutMs);
    }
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

BootResult Stm32Bootload::expectErased(uint32_t longestMs, uint32_t extraMs)
{
    // In slices, each counted as waited when it passes in silence, so that
    // eraseWaiting() can count the time down.
    const uint64_t waitMs = uint64_t(longestMs) + extraMs;
    uint64_t waited = 0;
    eraseWaiting(0, longestMs);
    int r = 0;
    while (waited < waitMs) {
        const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(EraseTickMs, waitMs - waited));
        r = io->waitReadable(static_cast<int>(slice));
        if (r != 0)
            break;
        waited += slice;
        if (waited < waitMs)
            eraseWaiting(static_cast<uint32_t>(std::min<uint64_t>(waited, UINT32_MAX)), longestMs);
    }
    uint8_t b = 0xFF;
    if (r == 1) {
        if (io->read(&b, 1) != 1)
            b = 0xFF;
    } else if (r == 0 || r == -1) {
        std::printf("readyForRead: %d\n", r);
    }
    if (b != Ack) {
        std::printf("expected 0x%02x, received 0x%02x\n", Ack, b);
        return BootProtocolError;
    }
    return BootOk;
}

BootResult Stm32Bootload::erase(uint8_t count, const uint8_t *pages)
{
    if (!io)
        return BootNotOpen;
    sendCommand(CmdErase);
    if (BootResult r = expect(Ack))
        return r;
    if (count == 0xFF || !pages) {
        // One write: a run stopped between the two bytes would leave the
        // bootloader waiting for a checksum.
        const uint8_t global[2] = {0xFF, 0x00};
        io->write(global, 2);
    } else {
        // N, the N + 1 page numbers and their checksum in one write.
        std::vector<uint8_t> list;
        list.reserve(count + 3u);
        list.push_back(count);
        uint8_t sum = count;
        for (unsigned i = 0; i <= count; ++i) {
            list.push_back(pages[i]);
            sum ^= pages[i];
        }
        list.push_back(sum);
        io->write(list.data(), static_cast<unsigned>(list.size()));
    }
    if (BootResult r = expectErased(timings.eraseMs))
        return r;
    // The global erase is given a moment more; a page list is done once
    // it is acknowledged.
    if (count == 0xFF || !pages)
        sleepMs(timings.globalErasePauseMs);
    return BootOk;
}

BootResult Stm32Bootload::extendedErase()
{
    if (!io)
        return BootNotOpen;
    sendCommand(CmdExtendedErase);
    if (BootResult r = expect(Ack))
        return r;
    // The special code 0xFFFF (mass erase) and its checksum, in one write: a
    // bootloader left with only part of the code would read a count of
    // tens of thousands of sectors.
    const uint8_t mass[3] = {0xFF, 0xFF, 0x00};
    io->write(mass, 3);
    return expectErased(timings.eraseMs);
}

BootResult Stm32Bootload::extendedErase(const uint16_t *sectors, unsigned count)
{
    if (!io)
        return BootNotOpen;
    if (!sectors || count == 0 || count > MaxEraseList)
        return BootProtocolError;
    sendCommand(CmdExtendedErase);
    if (BootResult r = expect(Ack))
        return r;
    // N - 1 and the sector numbers, two bytes each with the high byte
    // first, then the XOR of them all: one write, for the same reason as
    // the mass erase's.
    std::vector<uint8_t> list;
    list.reserve(2u * count + 3u);
    auto put16 = [&list](unsigned v) {
        list.push_back(static_cast<uint8_t>(v >> 8));
        list.push_back(static_cast<uint8_t>(v));
    };
    put16(count - 1);
    for (unsigned i = 0; i < count; ++i)
        put16(sectors[i]);
    uint8_t sum = 0;
    for (uint8_t b : list)
        sum ^= b;
    list.push_back(sum);
    io->write(list.data(), static_cast<unsigned>(list.size()));
    const uint32_t wait = std::max(count * timings.sectorEraseMs, timings.eraseMs);
    return expectErased(wait);
}

uint32_t Stm32Bootload::unitEraseMs(uint32_t bytes) const
{
    if (bytes == 0)
        return timings.sectorEraseMs;
    if (bytes <= 2 * 1024)
        return timings.pageEraseMs;
    if (bytes <= 16 * 1024)
        return timings.sectorEraseMs / 5;
    if (bytes <= 64 * 1024)
        return static_cast<uint32_t>(uint64_t(timings.sectorEraseMs) * 3 / 5);
    return timings.sectorEraseMs;
}

BootResult Stm32Bootload::eraseUnit(bool extended, uint16_t number, uint32_t longestMs)
{
    sendCommand(extended ? CmdExtendedErase : CmdErase);
    if (BootResult r = expect(Ack))
        return r;
    if (extended) {
        // N - 1 = 0 in two bytes, the sector number with its high byte
        // first, and the XOR of the four: one write.
        const uint8_t high = static_cast<uint8_t>(number >> 8), low = static_cast<uint8_t>(number);
        const uint8_t one[5] = {0x00, 0x00, high, low, static_cast<uint8_t>(high ^ low)};
        io->write(one, 5);
    } else {
        // N = 0, the page number and their XOR (the page number itself).
        const uint8_t page = static_cast<uint8_t>(number);
        const uint8_t one[3] = {0x00, page, page};
        io->write(one, 3);
    }
    return expectErased(longestMs, timeoutMs);
}

BootResult Stm32Bootload::eraseList(const std::vector<FlashUnit> &units)
{
    if (!io)
        return BootNotOpen;
    if (units.empty())
        return BootProtocolError;
    if (offered_.empty()) {
        if (BootResult r = get(nullptr, nullptr))
            return r;
    }
    bool extended = false;
    if (offers(CmdErase)) {
        for (const FlashUnit &unit : units) {
            if (unit.number > 0xFF) {
                std::printf("page %u cannot be named to ERASE\n", unsigned(unit.number));
                return BootUnsupported;
            }
        }
    } else if (offers(CmdExtendedErase)) {
        extended = true;
    } else {
        std::printf("the bootloader offers no erase command\n");
        return BootUnsupported;
    }
    const unsigned total = static_cast<unsigned>(units.size());
    for (unsigned done = 0; done < total;) {
        const FlashUnit &unit = units[done];
        if (BootResult r = eraseUnit(extended, unit.number, unitEraseMs(unit.size)))
            return r;
        ++done;
        // Between two units the bootloader waits for a command: a stop
        // there leaves nothing half done.
        if (!eraseProgress(done, total) && done < total)
            return BootStopped;
    }
    return BootOk;
}

BootResult Stm32Bootload::eraseList(const std::vector<uint16_t> &numbers)
{
    std::vector<FlashUnit> units;
    units.reserve(numbers.size());
    for (uint16_t n : numbers)
        units.push_back(FlashUnit{n, 0, 0});
    return eraseList(units);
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
        // N - 1, the data and the checksum of both, in one write.
        uint8_t frame[MaxBlock + 2];
        frame[0] = static_cast<uint8_t>(n - 1);
        uint8_t sum = frame[0];
        for (uint32_t i = 0; i < n; ++i) {
            frame[1 + i] = block[i];
            sum ^= block[i];
        }
        frame[n + 1] = sum;
        io->write(frame, n + 2);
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
