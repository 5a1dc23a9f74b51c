#include "Stm32Bootload.h"
#include "Logging.h"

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
        diagnosticf(stdout, "readyForRead: %d\n", r);
    return 0xFF;
}

BootResult Stm32Bootload::expect(uint8_t wanted)
{
    uint8_t b = readByte();
    if (b != wanted) {
        diagnosticf(stdout, "expected 0x%02x, received 0x%02x\n", wanted, b);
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
    diagnosticf(stdout, "res: 0x%02x\n", b);
    return b;
}

// Ending a command the bootloader was left collecting.
//
// A bootloader whose client went away in the middle of a command (killed,
// or the cable pulled) still waits for the rest of it and answers nothing
// until the command's last byte. So when one 0x7F gets no answer, the filler
// follows, a group at a time, until the bootloader answers; then 0x7F
// reaches it as a bootloader that is already synchronised.
//
// What this and the register reads a run may send first can make such a
// bootloader do is tried for every cut of every command of an update, on
// every part the update knows, by CutSafety (tests/bootloader/
// CutSafetyTest.cpp): nothing is erased but pages or sectors the cut run
// was erasing, nothing is written, nothing is started, no protection
// changes. Erase lists are safe by the form the erase sends, the filler by
// its bytes; for each WRITE MEMORY, writeMemory() chooses a block length
// that cutCanComplete() clears. One state is out of reach: an EXTENDED
// ERASE cut before its two-byte count was in then reads a count of tens of
// thousands of sectors, which no run completes.
std::vector<uint8_t> Stm32Bootload::resyncStream(const std::vector<uint8_t> &leadIn)
{
    std::vector<uint8_t> t(leadIn);
    t.push_back(SyncByte);
    for (unsigned i = 0; i < MaxFiller; ++i)
        t.push_back(fillerByte(i));
    return t;
}

bool Stm32Bootload::cutCanComplete(uint32_t address, const uint8_t *data, uint32_t n) const
{
    // The command after its acknowledged command byte: the address and its
    // XOR, then N, the data and the XOR of both.
    std::vector<uint8_t> c = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    c.push_back(c[0] ^ c[1] ^ c[2] ^ c[3]);
    c.push_back(uint8_t(n - 1));
    uint8_t sum = uint8_t(n - 1);
    for (uint32_t i = 0; i < n; ++i) {
        c.push_back(data[i]);
        sum ^= data[i];
    }
    c.push_back(sum);

    std::vector<std::vector<uint8_t>> leads = leadIns;
    leads.emplace_back();
    for (const std::vector<uint8_t> &lead : leads) {
        const std::vector<uint8_t> t = resyncStream(lead);
        // x[r]: the XOR of the stream's first r bytes. A block whose own
        // bytes so far XOR to s ends validly on the stream's next r bytes
        // when s ^ x[r] is 0.
        std::vector<uint8_t> x(t.size() + 1, 0);
        for (size_t i = 0; i < t.size(); ++i)
            x[i + 1] = x[i] ^ t[i];
        // A length, data and checksum taken whole from the stream at q.
        auto dataFromStream = [&](size_t q) {
            const size_t end = q + t[q] + 3;
            return end > t.size() || x[end] == x[q];
        };
        uint8_t s = 0;
        for (size_t i = 0; i < c.size(); s ^= c[i], ++i) {
            if (i < 5) {
                // In the address: it ends with the stream's next 5 - i
                // bytes; a good one is followed by a block of the stream's.
                if ((s ^ x[5 - i]) == 0 && dataFromStream(5 - i))
                    return true;
            } else if (i == 5) {
                if (dataFromStream(0))
                    return true;
            } else {
                const size_t rest = c.size() - i;
                if (rest > t.size() || (s ^ x[rest]) == 0)
                    return true;
            }
        }
    }
    return false;
}

unsigned Stm32Bootload::endUnfinishedCommand(bool *answered)
{
    unsigned sent = 0;
    *answered = false;
    while (sent < MaxFiller) {
        uint8_t group[FillerGroup];
        for (unsigned i = 0; i < FillerGroup; ++i)
            group[i] = fillerByte(sent + i);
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
    if (!io->flushInput(static_cast<int>(timings.quietMs)))
        return io->lastFlush().end == SerialIo::FlushReport::Stopped ? BootStopped : BootNoQuiet;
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
        diagnosticf(stdout, "sync: the bootloader answered after %u filler bytes, which ended the command it was waiting in\n",
                    filler);
        // Now it waits for a command, or for the complement of a last
        // filler byte: 0x7F gets NACK at once, or once a second one follows.
        io->flushInput(FillerQuietMs);
        b = sendSync(timings.resyncMs);
        if (b == 0xFF)
            b = sendSync(timings.resyncMs);
    } else {
        diagnosticf(stdout, "sync: no answer to %u filler bytes\n", filler);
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
    diagnosticf(stdout, "%s[0x%02x]\n", "get_version", version);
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
        diagnosticf(stdout, "readyForRead: %d\n", r);
    }
    if (b != Ack) {
        diagnosticf(stdout, "expected 0x%02x, received 0x%02x\n", Ack, b);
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
                diagnosticf(stdout, "page %u cannot be named to ERASE\n", unsigned(unit.number));
                return BootUnsupported;
            }
        }
    } else if (offers(CmdExtendedErase)) {
        extended = true;
    } else {
        diagnosticf(stdout, "the bootloader offers no erase command\n");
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
    diagnosticf(stdout, "the bootloader offers no erase command\n");
    return BootUnsupported;
}

bool Stm32Bootload::planBlocks(uint32_t start, const std::vector<uint8_t> &bytes, std::vector<uint32_t> &lengths) const
{
    // The longest safe block first; where the rest cannot be split safely,
    // back to the block before and one word shorter. failed marks the
    // offsets (in words) from which no split was found.
    const uint32_t total = static_cast<uint32_t>(bytes.size());
    std::vector<char> failed(total / 4 + 1, 0);
    std::vector<uint32_t> at; // where each chosen block starts
    lengths.clear();
    uint32_t pos = 0;
    uint32_t longest = std::min(MaxBlock, total);
    while (pos < total) {
        bool chosen = false;
        for (uint32_t n = failed[pos / 4] ? 0 : longest; n >= 4; n -= 4) {
            if (!cutCanComplete(start + pos, bytes.data() + pos, n)) {
                at.push_back(pos);
                lengths.push_back(n);
                pos += n;
                longest = std::min(MaxBlock, total - pos);
                chosen = true;
                break;
            }
        }
        if (chosen)
            continue;
        failed[pos / 4] = 1;
        if (at.empty())
            return false;
        pos = at.back();
        longest = lengths.back() - 4;
        at.pop_back();
        lengths.pop_back();
    }
    return true;
}

BootResult Stm32Bootload::writeMemory(uint32_t address, const uint8_t *data, uint32_t length, uint32_t *where)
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
    uint32_t start = address - lead;
    const uint64_t words = (uint64_t(lead) + length + 3u) & ~uint64_t(3);
    if (start + words - 1 > 0xFFFFFFFFu)
        return BootProtocolError;
    std::vector<uint8_t> bytes(static_cast<size_t>(words), 0xFF);
    std::copy(data, data + length, bytes.begin() + lead);
    std::vector<uint32_t> lengths;
    if (!planBlocks(start, bytes, lengths)) {
        // Rare, and only for a few words: no split of them is safe. Up to
        // three words of 0xFF before or after, inside the same 1 KiB (and
        // so the same page or sector, erased for this write), program
        // nothing and change every checksum.
        bool planned = false;
        for (uint32_t pad = 1; pad <= 6 && !planned; ++pad) {
            for (uint32_t before = 0; before <= std::min(pad, 3u) && !planned; ++before) {
                const uint32_t after = pad - before;
                const uint32_t from = start - 4 * before;
                const uint64_t to = uint64_t(start) + words + 4 * after; // one past the end
                if (after > 3 || (start & 1023u) < 4 * before || to - 1 > 0xFFFFFFFFu ||
                    ((to - 1) & ~uint64_t(1023)) != ((uint64_t(start) + words - 1) & ~uint64_t(1023)))
                    continue;
                std::vector<uint8_t> padded(4 * before, 0xFF);
                padded.insert(padded.end(), bytes.begin(), bytes.end());
                padded.insert(padded.end(), 4 * after, 0xFF);
                if (planBlocks(from, padded, lengths)) {
                    start = from;
                    bytes = std::move(padded);
                    planned = true;
                }
            }
        }
        if (!planned) {
            diagnosticf(stdout, "write 0x%08x: no split into blocks leaves a cut that later bytes cannot complete\n", start);
            if (where)
                *where = start;
            return BootUnsupported;
        }
    }
    const uint64_t total = bytes.size();
    uint64_t position = 0;
    bool goOn = true;
    for (size_t b = 0; b < lengths.size() && goOn; ++b) {
        const uint32_t n = lengths[b];
        if (where)
            *where = static_cast<uint32_t>(start + position);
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
            frame[1 + i] = bytes[position + i];
            sum ^= frame[1 + i];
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
            diagnosticf(stdout, "readyForRead: %d\n", r);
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
        diagnosticf(stdout, "expected 0x%02x, received 0x%02x\n", Ack, got ? answer[0] : 0xFF);
        return BootProtocolError;
    }
    if (got < length + 1)
        got += readBytes(answer + got, length + 1 - got);
    if (got < length + 1) {
        diagnosticf(stdout, "read 0x%08x: %u of %u bytes\n", address, got - 1, length);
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
                diagnosticf(stdout, "verify: 0x%08x holds 0x%02x instead of 0x%02x\n", address + position + i, block[i],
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
