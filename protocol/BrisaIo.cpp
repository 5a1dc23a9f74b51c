/*
 * Talks to a device over a serial port in two ways: checksummed binary frames that carry a 16-bit
 * command, and plain console text. The frame side goes through transact(), which sends one frame,
 * waits for its reply, checks it and hands the payload back as a new array; the register,
 * structured and block calls only lay out payloads and unpack replies around it. The console side
 * reads raw bytes until the line falls quiet or an expected text arrives. Both share the one io
 * object, so an exchange has to finish before the next starts. When the object made its own port,
 * init() has to open it first.
 */
#include "BrisaIo.h"
#include "Logging.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "SIoWin.h"

namespace {

using Clock = std::chrono::steady_clock;

// The length field counts identity, command, payload and checksum in 16 bits.
constexpr uint32_t maxPayload = 0xFFFF - 5;

// Takes the sum so far and returns the new one modulo 256, so that a checksum can run over the
// header and then over each piece without joining them first.
uint8_t sum8(uint8_t sum, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

// The caller owns the array and releases it with delete[]. A length of 0 still gives a non-null
// pointer, and the copy is then skipped because data may be null.
uint8_t *copyOut(const uint8_t *data, size_t len)
{
    uint8_t *out = new uint8_t[len];
    if (len)
        std::memcpy(out, data, len);
    return out;
}

} // namespace

// Borrows io: ownedIo stays null, so the destructor leaves the object alone and init() has nothing
// to open.
BrisaIo::BrisaIo(SerialIo *io)
    : io(io), ownedIo(nullptr), port(nullptr), sequence(0), identity{0, 0}
{
}

// Creates and owns the port object. ownedIo is set from the member io, so io has to be declared
// before ownedIo in the class. Only the pointer to the port name is kept: the caller's text must
// stay valid until init() has used it.
BrisaIo::BrisaIo(const char *port)
    : io(new SIoWin), ownedIo(io), port(port), sequence(0), identity{0, 0}
{
}

BrisaIo::~BrisaIo()
{
    delete ownedIo;
}

// Opens the port only when this object created it; a borrowed io counts as ready and gives true at
// once.
bool BrisaIo::init()
{
    if (!ownedIo || !port)
        return true;
    if (ownedIo->open(port, 3, 8, 2, 1))
        return true;
    diagnosticf(stderr, "BrisaIo: initializing(%s): failed\n", port);
    return false;
}

// ---------------------------------------------------------------- exchange

bool BrisaIo::transact(uint16_t command, const FramePiece *pieces, unsigned count, uint8_t *&reply,
                       unsigned &replyLength)
{
    // Cleared before the first possible return, so that callers can delete[] the reply whether or
    // not the exchange worked.
    reply = nullptr;
    replyLength = 0;

    // A null list is fine with a count of 0: that is how a read without arguments is sent.
    if (!pieces && count)
        return false;
    // Summed in 64 bits, so that large piece lengths cannot wrap round and slip under the limit.
    uint64_t payload = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (!pieces[i].data && pieces[i].length)
            return false;
        payload += pieces[i].length;
    }
    if (payload > maxPayload) {
        diagnosticf(stdout, "payload of %llu bytes is too long\n",
                    static_cast<unsigned long long>(payload));
        return false;
    }

    // The 5 are two identity bytes, two command bytes and the checksum. A payload of 1 byte gives
    // a length of 6 and a frame of 11 bytes, as the start byte, sequence and length field are not
    // counted. Multi-byte fields go low byte first.
    const uint16_t length = static_cast<uint16_t>(payload + 5);
    const uint8_t header[9] = {0xAA,
                               static_cast<uint8_t>(sequence),
                               static_cast<uint8_t>(sequence >> 8),
                               static_cast<uint8_t>(length),
                               static_cast<uint8_t>(length >> 8),
                               identity[0],
                               identity[1],
                               static_cast<uint8_t>(command),
                               static_cast<uint8_t>(command >> 8)};
    uint8_t sum = sum8(0, header, sizeof header);
    for (unsigned i = 0; i < count; ++i)
        sum = sum8(sum, pieces[i].data, pieces[i].length);
    // Chosen so that all bytes of the frame add up to 0 modulo 256: a sum of 0x30 gives 0xD0.
    const uint8_t check = static_cast<uint8_t>(-sum);

    // The whole frame in one write: a receiver that drops a frame with a
    // gap in it (a UART with an inter-byte time-out) never sees one.
    std::vector<uint8_t> frame(header, header + sizeof header);
    frame.reserve(sizeof header + payload + 1);
    for (unsigned i = 0; i < count; ++i)
        frame.insert(frame.end(), pieces[i].data, pieces[i].data + pieces[i].length);
    frame.push_back(check);
    io->write(frame.data(), static_cast<unsigned>(frame.size()));

    // Waits at most five times 250 ms for the reply to begin. A result of 0 means keep waiting;
    // anything else ends the loop, and only 1 goes on to read.
    int ready = 0;
    for (int wait = 0; wait < 5 && ready == 0 && !io->deviceGone(); ++wait)
        ready = io->waitReadable(250);
    if (ready != 1)
        return false;

    // Zeroed, so that the message below prints defined values after a short read. The reply starts
    // with 0xAB, where the request has 0xAA, and must repeat the request's sequence number.
    uint8_t head[5] = {0, 0, 0, 0, 0};
    int got = io->read(head, sizeof head);
    if (got != 5 || head[0] != 0xAB || (head[1] | head[2] << 8) != sequence) {
        diagnosticf(stdout, "received %d bytes (0x%02x 0x%02x 0x%02x 0x%02x 0x%02x)\n", got, head[0],
                    head[1], head[2], head[3], head[4]);
        return false;
    }
    uint8_t rsum = sum8(0, head, sizeof head);

    const unsigned bodyLength = head[3] | head[4] << 8;
    std::vector<uint8_t> body(bodyLength, 0);
    int bodyRead = bodyLength ? io->read(body.data(), bodyLength) : 0;
    if (bodyRead < static_cast<int>(bodyLength)) {
        diagnosticf(stdout, "recevied %d bytes, expected %d\n", bodyRead, static_cast<int>(bodyLength));
        return false;
    }
    // The sum includes the received checksum byte, so an intact reply ends at 0.
    rsum = sum8(rsum, body.data(), bodyLength);

    // A body too short for a field shows that field as 0 and fails.
    const bool isRead = (command & 0x8000) != 0;
    auto at = [&](unsigned i) -> int { return i < bodyLength ? body[i] : 0; };
    // A read reply holds identity, command, data and checksum. A write reply has 0xFFFF where a
    // read has the command, and the command follows it. Hence the different place of the echo and
    // the minimum of 5 or 7 bytes.
    const int word23 = at(2) | at(3) << 8;
    const int word45 = at(4) | at(5) << 8;
    const int echo = isRead ? word23 : word45;
    const bool longEnough = bodyLength >= (isRead ? 5u : 7u);
    const bool good = longEnough && rsum == 0 && at(0) == identity[0] && at(1) == identity[1] &&
                      echo == command && (isRead || word23 == 0xFFFF);
    if (!good) {
        hexDump(5, body.data(), bodyLength, 16);
        diagnosticf(stdout, "(rchk %d)\n", rsum);
        diagnosticf(stdout, "t0(%d ? %d)\n", at(0), identity[0]);
        diagnosticf(stdout, "t1(%d ? %d)\n", at(1), identity[1]);
        diagnosticf(stdout, "t2(0x%04x ? 0x%04x)\n", static_cast<unsigned>(echo), unsigned(command));
        return false;
    }

    // Drops the identity, the word after it and the checksum: a read reply of 6 body bytes yields
    // 1 byte of data. For a write the result begins with the two bytes of the echoed command.
    replyLength = bodyLength - 5;
    reply = copyOut(body.data() + 4, replyLength);
    return true;
}

bool BrisaIo::transact(uint16_t command, const void *data, unsigned length, uint8_t *&reply,
                       unsigned &replyLength)
{
    // Null data with a length above 0 is turned down by the piece-wise transact().
    FramePiece piece{static_cast<const uint8_t *>(data), length};
    return transact(command, &piece, 1, reply, replyLength);
}

// ---------------------------------------------------------------- registers

bool BrisaIo::setByte(uint16_t command, uint8_t value)
{
    uint8_t *reply;
    unsigned length;
    bool ok = transact(command, &value, 1, reply, length);
    delete[] reply;
    return ok;
}

// Bit 15 of the command marks a read. The result tells whether the exchange worked; value changes
// only when exactly one byte came back.
bool BrisaIo::getByte(uint16_t command, uint8_t &value)
{
    uint8_t *reply;
    unsigned length;
    bool ok = transact(command | 0x8000, static_cast<const FramePiece *>(nullptr), 0, reply, length);
    if (ok && length == 1)
        value = reply[0];
    delete[] reply;
    return ok;
}

bool BrisaIo::getValue(uint16_t command, uint8_t selector, uint32_t &value)
{
    uint8_t *reply;
    unsigned length;
    bool ok = transact(command | 0x8000, &selector, 1, reply, length);
    if (ok && length <= 4) {
        // The first byte is the most significant, unlike in the frame fields: 0x01 0x02 gives 258.
        // An empty reply gives 0, and one longer than 4 bytes leaves value untouched.
        uint32_t v = 0;
        for (unsigned i = 0; i < length; ++i)
            v = v << 8 | reply[i];
        value = v;
    } else {
        diagnosticf(stdout, "hmm, (rv %d) (rlen %d)\n", ok ? 1 : 0, static_cast<int>(length));
    }
    delete[] reply;
    return ok;
}

bool BrisaIo::setFlag(uint16_t command, bool value)
{
    return setByte(command, value ? 1 : 0);
}

// The getters tell a delivered byte from none by reading into a wider value.
bool BrisaIo::getInt(uint16_t command, int &value)
{
    uint8_t *reply;
    unsigned length;
    bool ok = transact(command | 0x8000, static_cast<const FramePiece *>(nullptr), 0, reply, length);
    if (ok && length == 1)
        value = reply[0];
    delete[] reply;
    return ok;
}

bool BrisaIo::getFlag(uint16_t command, bool &value)
{
    // -1 cannot come from a byte, so it still being there means that none was delivered, and value
    // keeps what it had. Any non-zero byte reads as true.
    int v = -1;
    bool ok = getInt(command, v);
    if (v >= 0)
        value = v != 0;
    return ok;
}

// The int setters from here on send only the low eight bits: 256 goes out as 0 and -1 as 255.
// Callers have to keep to 0 to 255 to read back what they wrote.
bool BrisaIo::setReg61(int value) { return setByte(0x61, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg61(int &value) { return getInt(0x61, value); }
bool BrisaIo::setReg62(int value) { return setByte(0x62, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg62(int &value) { return getInt(0x62, value); }
bool BrisaIo::setReg63(int value) { return setByte(0x63, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg63(int &value) { return getInt(0x63, value); }
bool BrisaIo::setReg64(int value) { return setByte(0x64, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg64(int &value) { return getInt(0x64, value); }
bool BrisaIo::setReg65(bool value) { return setFlag(0x65, value); }
bool BrisaIo::getReg65(bool &value) { return getFlag(0x65, value); }
bool BrisaIo::setReg66(int value) { return setByte(0x66, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg66(int &value) { return getInt(0x66, value); }
bool BrisaIo::setReg67(int value) { return setByte(0x67, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg67(int &value) { return getInt(0x67, value); }
bool BrisaIo::setReg68(int value) { return setByte(0x68, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg68(int &value) { return getInt(0x68, value); }
bool BrisaIo::setReg69(int value) { return setByte(0x69, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg69(int &value) { return getInt(0x69, value); }
bool BrisaIo::setReg6A(int value) { return setByte(0x6A, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg6A(int &value) { return getInt(0x6A, value); }
bool BrisaIo::setReg6B(int value) { return setByte(0x6B, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg6B(int &value) { return getInt(0x6B, value); }
bool BrisaIo::setReg6D(int value) { return setByte(0x6D, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg6D(int &value) { return getInt(0x6D, value); }
bool BrisaIo::setReg6E(bool value) { return setFlag(0x6E, value); }
bool BrisaIo::getReg6E(bool &value) { return getFlag(0x6E, value); }
bool BrisaIo::setReg6F(int value) { return setByte(0x6F, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg6F(int &value) { return getInt(0x6F, value); }
bool BrisaIo::setReg70(int value) { return setByte(0x70, static_cast<uint8_t>(value)); }
bool BrisaIo::getReg70(int &value) { return getInt(0x70, value); }
bool BrisaIo::setRegAB(bool value) { return setFlag(0xAB, value); }
bool BrisaIo::getRegAB(bool &value) { return getFlag(0xAB, value); }

// ------------------------------------------------------ structured commands

namespace {

// Writes exactly three bytes, the low eight bits of each field, so out needs room for three.
void putTriplet(uint8_t *out, const Triplet &t)
{
    out[0] = static_cast<uint8_t>(t.first);
    out[1] = static_cast<uint8_t>(t.second);
    out[2] = static_cast<uint8_t>(t.third);
}

} // namespace

bool BrisaIo::write6C(const Triplet &first, const Triplet &second, int value, bool flag)
{
    uint8_t payload[8];
    putTriplet(payload, first);
    putTriplet(payload + 3, second);
    payload[6] = static_cast<uint8_t>(value);
    payload[7] = flag ? 1 : 0;
    uint8_t *reply;
    unsigned length;
    bool ok = transact(0x6C, payload, sizeof payload, reply, length);
    delete[] reply;
    return ok;
}

// The payload is four triplets in bytes 0 to 11, then firstValue, flag and secondValue: the flag
// travels between the two values although it is the last argument.
bool BrisaIo::write7C(const Triplet &t1, const Triplet &t2, const Triplet &t3, const Triplet &t4,
                      int firstValue, int secondValue, bool flag)
{
    uint8_t payload[15];
    putTriplet(payload, t1);
    putTriplet(payload + 3, t2);
    putTriplet(payload + 6, t3);
    putTriplet(payload + 9, t4);
    payload[12] = static_cast<uint8_t>(firstValue);
    payload[13] = flag ? 1 : 0;
    payload[14] = static_cast<uint8_t>(secondValue);
    uint8_t *reply;
    unsigned length;
    bool ok = transact(0x7C, payload, sizeof payload, reply, length);
    delete[] reply;
    return ok;
}

bool BrisaIo::writeA2(uint8_t selector, uint8_t param1, uint8_t param2, const uint8_t *data,
                      unsigned length)
{
    // The count travels in a single byte, so a longer block could not be described.
    if (length > 255) {
        diagnosticf(stdout, "writeA2: %u bytes of data is more than 255\n", length);
        return false;
    }
    if (!data && length)
        return false;
    const uint8_t count = static_cast<uint8_t>(length);
    // The block has a checksum of its own inside the frame's. It covers both parameters, the count
    // and the data, but not the selector: parameters 1 and 2 with the single data byte 3 add up to
    // 7, so 0xF9 is sent.
    uint8_t sum = static_cast<uint8_t>(param1 + param2 + count);
    sum = sum8(sum, data, length);
    const uint8_t head[5] = {selector, param1, param2, count, static_cast<uint8_t>(-sum)};
    const FramePiece pieces[2] = {{head, sizeof head}, {data, length}};
    uint8_t *reply;
    unsigned replyLength;
    bool ok = transact(0xA2, pieces, 2, reply, replyLength);
    delete[] reply;
    return ok;
}

// On success with data, the caller owns the array and releases it with delete[]. An empty reply
// also counts as success and leaves the outputs at 0 and data null.
bool BrisaIo::readA2(uint8_t selector, uint8_t &param1, uint8_t &param2, uint8_t *&data,
                     unsigned &count)
{
    param1 = param2 = 0;
    data = nullptr;
    count = 0;
    uint8_t *reply;
    unsigned length;
    bool ok = transact(0x80A2, &selector, 1, reply, length);
    if (ok && length > 0) {
        // The length is tested against 4 first, so that reply[2], the count, is there to be read.
        // A count of 10 needs at least 14 bytes; extra ones are ignored.
        if (length < 4 || length < 4u + reply[2]) {
            diagnosticf(stdout, "readA2: reply of %u bytes is too short\n", length);
            ok = false;
        } else {
            param1 = reply[0];
            param2 = reply[1];
            count = reply[2];
            data = copyOut(reply + 4, count);
        }
    }
    delete[] reply;
    return ok;
}

// Reads the four selectors in turn and stops at the first failed exchange: values already read
// stay set, later ones are not touched. 0xF858 has the read bit set already, so getValue() does
// not change it.
bool BrisaIo::readF858(uint32_t &value01, uint32_t &value10, uint32_t &value11, uint32_t &value30)
{
    const uint8_t selectors[4] = {0x01, 0x10, 0x11, 0x30};
    uint32_t *outputs[4] = {&value01, &value10, &value11, &value30};
    bool ok = false;
    for (int i = 0; i < 4; ++i) {
        ok = getValue(0xF858, selectors[i], *outputs[i]);
        if (!ok)
            break;
    }
    return ok;
}

// ------------------------------------------------------------------ console

void BrisaIo::collectInput(uint8_t *&reply, unsigned &length, int ms, bool keep)
{
    // A line that never falls quiet (a floating line, a firmware that keeps
    // printing) ends it too: after SerialIo::flushByteCap bytes, or at the
    // first byte after ms + SerialIo::flushGraceMs.
    const auto giveUp = Clock::now() + std::chrono::milliseconds(ms + SerialIo::flushGraceMs);
    // Stays empty when keep is false; the bytes are then only drained, and reply is null with a
    // length of 0. Otherwise the caller owns reply, even when nothing arrived.
    std::vector<uint8_t> text;
    unsigned long count = 0;
    uint8_t c;
    while (io->waitReadable(ms) == 1 && io->read(&c, 1) == 1) {
        if (keep)
            text.push_back(c);
        if (++count >= SerialIo::flushByteCap || Clock::now() >= giveUp) {
            diagnosticf(stdout, "the console never went quiet: %lu bytes\n", count);
            break;
        }
    }
    length = static_cast<unsigned>(text.size());
    reply = keep ? copyOut(text.data(), text.size()) : nullptr;
}

// Returns true whatever the console answers, so callers judge by the reply, which they release
// with delete[].
bool BrisaIo::consoleCommand(uint8_t *&reply, unsigned &replyLength, bool dump, const char *fmt,
                             ...)
{
    io->print("\r\n");

    // Whatever the line break brings up is discarded until 500 ms pass in silence, so that it does
    // not get mixed into the answer to the command. Nothing is kept, so stale stays null and needs
    // no delete[].
    uint8_t *stale = nullptr;
    unsigned staleLength = 0;
    collectInput(stale, staleLength, 500, false);

    va_list args;
    va_start(args, fmt);
    io->vprint(fmt, args);
    va_end(args);

    collectInput(reply, replyLength, 500);
    if (dump && replyLength) {
        diagnosticf(stdout, "rx %d bytes\n", static_cast<int>(replyLength));
        hexDump(0, reply, replyLength, 16);
    }
    return true;
}

// Matches only the very start of what arrives: when "OK" is expected, "xOK" never matches and the
// wait runs to its time-out. A null or empty text is met by the first byte received. The progress
// hook can end the wait by returning false.
bool BrisaIo::waitForResponse(int timeoutMs, const char *expected, unsigned expectedLength,
                              KorvoProgress *progress)
{
    if (!expected)
        expected = "";
    diagnosticf(stdout, "%s: (%s) %d\n", "waitForResponse", expected, timeoutMs);

    // Only the beginning of what arrives can match, so no more than that is kept.
    const size_t want = std::min<size_t>(expectedLength, std::strlen(expected));
    std::vector<uint8_t> head;
    size_t received = 0;

    // Counts passes of 250 ms rather than measured time: a time-out of 1000 allows four, reported
    // as 0, 25, 50 and 75 percent. A time-out of 0 or less gives false without reading.
    int elapsed = 0;
    bool goOn = true;
    bool found = false;
    // A port whose device went away answers nothing ever again.
    while (elapsed < timeoutMs && goOn && !found && !io->deviceGone()) {
        if (progress)
            goOn = progress->update(elapsed * 100.0 / timeoutMs);
        uint8_t c;
        // A pass ends after its 250 ms even while bytes keep coming, so that
        // the time-out and the progress hook are seen on a busy line too.
        const auto passEnd = Clock::now() + std::chrono::milliseconds(250);
        while (goOn && Clock::now() < passEnd && io->waitReadable(250) == 1 && io->read(&c, 1) == 1) {
            if (head.size() < want)
                head.push_back(c);
            ++received;
            if (!found && received >= want &&
                (want == 0 || std::memcmp(head.data(), expected, want) == 0)) {
                if (progress)
                    goOn = progress->update(100.0);
                // The inner loop reads on to the end of its pass, so bytes that closely follow the
                // match are consumed too.
                found = true;
            }
        }
        elapsed += 250;
    }
    return found;
}

// ------------------------------------------------------------------ blocks

bool BrisaIo::writeBlock(uint8_t target, uint16_t index, uint8_t flags, const uint8_t *data)
{
    // data must point to at least 256 bytes, as a block has that fixed size and no length is
    // passed. With the 4 bytes of head the payload is 260 bytes.
    if (!data)
        return false;
    const uint8_t head[4] = {target, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                             flags};
    const FramePiece pieces[2] = {{head, sizeof head}, {data, 256}};
    uint8_t *reply;
    unsigned length;
    bool ok = transact(0x7878, pieces, 2, reply, length);
    delete[] reply;
    // The pause follows only a block that was acknowledged; after a failure the caller gets the
    // result at once.
    if (ok && blockPauseMs)
        Sleep(blockPauseMs);
    return ok;
}
