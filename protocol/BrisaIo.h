// The generator's framed command protocol and its text console, over one
// SerialIo transport.
#pragma once

#include <cstdint>

#include "KorvoProgress.h"
#include "SerialIo.h"

// One part of a request payload; the parts of a request are sent back to
// back and count as one payload.
struct FramePiece {
    const uint8_t *data;
    uint32_t length;
};

// Three integers that travel as the low bytes of each, in order.
struct Triplet {
    int first;
    int second;
    int third;
};

// Every buffer this class hands out (transact's reply, consoleCommand's reply,
// readA2's data) is allocated with new[] and belongs to the caller, who
// releases it with delete[]. A successful exchange with nothing to hand back
// still gives a (zero-length) buffer; a failed one gives null.
//
// Request frame:  AA, sequence (2, LE), length = payload + 5 (2, LE),
//                 identity (2), command (2, LE), payload, checksum
// Response frame: AB, sequence (2, LE), body length L (2, LE), body of L bytes:
//                 identity (2), then for a read the command echo (2) and the
//                 value, for a write FF FF, the command echo (2) and any
//                 extra data; the body's last byte is the checksum.
// All bytes of a frame, checksum included, add up to 0 modulo 256.
class BrisaIo {
public:
    // Binds a transport that is already open; it is never opened, closed or
    // deleted by this object.
    explicit BrisaIo(SerialIo *io);
    // Creates an SIoWin for the port, opened by init(). The text of port is
    // not copied: it must outlive this object.
    explicit BrisaIo(const char *port);

    BrisaIo(const BrisaIo &) = delete;
    BrisaIo &operator=(const BrisaIo &) = delete;

    // Opens the transport made by the port constructor at 115200 baud 8N1;
    // does nothing (and returns true) for a handed-in transport.
    virtual bool init();
    virtual ~BrisaIo();

    // One request and its response. On success reply holds the reply data
    // (body bytes 4 to L - 2) and replyLength its size; on failure reply is
    // null and replyLength 0. A payload of more than 65530 bytes in all is
    // refused (false) before anything is sent.
    bool transact(uint16_t command, const FramePiece *pieces, unsigned count, uint8_t *&reply,
                  unsigned &replyLength);
    bool transact(uint16_t command, const void *data, unsigned length, uint8_t *&reply,
                  unsigned &replyLength);

    // Register access: setByte writes one byte, getByte reads one (stored only
    // when the reply is exactly one byte), getValue reads up to four bytes as
    // a big-endian number with a one-byte selector.
    bool setByte(uint16_t command, uint8_t value);
    bool getByte(uint16_t command, uint8_t &value);
    bool getValue(uint16_t command, uint8_t selector, uint32_t &value);

    // The one-byte registers. The getters leave the output alone unless the
    // generator delivered the byte.
    bool setReg61(int value);
    bool getReg61(int &value);
    bool setReg62(int value);
    bool getReg62(int &value);
    bool setReg63(int value);
    bool getReg63(int &value);
    bool setReg64(int value);
    bool getReg64(int &value);
    bool setReg65(bool value);
    bool getReg65(bool &value);
    bool setReg66(int value);
    bool getReg66(int &value);
    bool setReg67(int value);
    bool getReg67(int &value);
    bool setReg68(int value);
    bool getReg68(int &value);
    bool setReg69(int value);
    bool getReg69(int &value);
    bool setReg6A(int value);
    bool getReg6A(int &value);
    bool setReg6B(int value);
    bool getReg6B(int &value);
    bool setReg6D(int value);
    bool getReg6D(int &value);
    bool setReg6E(bool value);
    bool getReg6E(bool &value);
    bool setReg6F(int value);
    bool getReg6F(int &value);
    bool setReg70(int value);
    bool getReg70(int &value);
    bool setRegAB(bool value);
    bool getRegAB(bool &value);

    // Structured commands.
    bool write6C(const Triplet &first, const Triplet &second, int value, bool flag);
    bool write7C(const Triplet &t1, const Triplet &t2, const Triplet &t3, const Triplet &t4,
                 int firstValue, int secondValue, bool flag);
    // Data of more than 255 bytes is refused (false) before anything is sent.
    bool writeA2(uint8_t selector, uint8_t param1, uint8_t param2, const uint8_t *data,
                 unsigned length);
    // On success with a non-empty reply, data is a new[] buffer of count
    // bytes. A reply too short for its own count fails (false) with the
    // outputs left at 0 and null.
    bool readA2(uint8_t selector, uint8_t &param1, uint8_t &param2, uint8_t *&data,
                unsigned &count);
    bool readF858(uint32_t &value01, uint32_t &value10, uint32_t &value11, uint32_t &value30);

    // Console: sends "\r\n", discards pending input, sends the formatted line
    // and collects the answer until 500 ms of silence. reply is a new[]
    // buffer of replyLength bytes (raw text, not NUL-terminated). Always true.
    // On a line that never falls quiet each of the two waits ends after
    // SerialIo::flushByteCap bytes or the first byte after 500 ms +
    // SerialIo::flushGraceMs ("the console never went quiet: N bytes" on
    // standard output).
    bool consoleCommand(uint8_t *&reply, unsigned &replyLength, bool dump, const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 5, 6)))
#endif
        ;

    // True when the console output received during the call begins with the
    // first expectedLength bytes of expected (a NUL-terminated text; a length
    // beyond its end counts as its end). Waits in passes of 250 ms, each
    // reported to progress, up to timeoutMs; a pass ends after its time even
    // while bytes keep coming.
    bool waitForResponse(int timeoutMs, const char *expected, unsigned expectedLength,
                         KorvoProgress *progress);

    // One 0x7878 block write of 256 data bytes, then a pause of
    // blockPauseMs (1 ms: what the generator needs between blocks).
    bool writeBlock(uint8_t target, uint16_t index, uint8_t flags, const uint8_t *data);
    unsigned blockPauseMs = 1;

    // The transport the exchanges go through.
    SerialIo *serialIo() const { return io; }
    // Whether the transport's device went away (see SerialIo::deviceGone):
    // every exchange fails at once from then on.
    bool deviceGone() const { return io && io->deviceGone(); }

protected:
    SerialIo *io;
    SerialIo *ownedIo;
    const char *port;
    uint16_t sequence;
    uint8_t identity[2];

private:
    bool setFlag(uint16_t command, bool value);
    bool getInt(uint16_t command, int &value);
    bool getFlag(uint16_t command, bool &value);
    // Reads until ms pass without input (bounded as consoleCommand says);
    // with keep, what came is the reply, else it is discarded (reply null).
    void collectInput(uint8_t *&reply, unsigned &length, int ms, bool keep = true);
};
