/*
 * Turns one eight-byte fuzz operation into one call on the KorvoIo object and aborts through
 * FUZZ_CHECK when the outputs break a promise. Outputs are first set to marker values, so that a
 * failed call which writes them, or fails to clear them, is noticed. Buffers the call hands out
 * are read at both ends and freed here. The KorvoIo object belongs to the caller and keeps its
 * state from one operation to the next.
 */
#include "FrameOperations.h"

#include <cmath>
#include <vector>

#include "KorvoIo.h"
#include "KorvoProgress.h"

namespace {

// Answers false from report stopAt on (0: never); every percentage must lie
// within 0 to 100.
class FuzzProgress : public KorvoProgress {
public:
    explicit FuzzProgress(unsigned stopAt) : stopAt_(stopAt) {}

    bool update(double percent) override
    {
        FUZZ_CHECK(!std::isnan(percent) && percent >= 0.0 && percent <= 100.0);
        // Counted before the comparison, so the report numbered stopAt is itself refused: with 3,
        // reports 1 and 2 answer true and the third false.
        ++reports_;
        return stopAt_ == 0 || reports_ < stopAt_;
    }

private:
    unsigned stopAt_;
    unsigned reports_ = 0;
};

// A buffer handed out by the protocol object: readable over its whole length
// (AddressSanitizer reports it otherwise), then released by its owner.
void useAndRelease(uint8_t *buffer, unsigned length)
{
    // An empty buffer has no first byte to read and may be null, which delete[] accepts. The
    // volatile target keeps the compiler from dropping the two reads.
    if (length) {
        volatile uint8_t ends = buffer[0];
        ends = buffer[length - 1];
        (void)ends;
    }
    delete[] buffer;
}

// A transact-style result: a buffer exactly when the exchange succeeded.
void checkReply(bool ok, uint8_t *reply, unsigned length)
{
    if (ok) {
        FUZZ_CHECK(reply != nullptr);
        // The body length field holds 16 bits.
        FUZZ_CHECK(length <= 0xFFFF);
    } else {
        // Callers that start with a non-null pointer and length 12345 prove here that a failure
        // clears both.
        FUZZ_CHECK(reply == nullptr && length == 0);
    }
    useAndRelease(reply, length);
}

std::vector<uint8_t> someBytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> data(n);
    // The values wrap at 256: seed 0xFE gives 0xFE, 0x05, 0x0C.
    for (size_t i = 0; i < n; ++i)
        data[i] = uint8_t(seed + i * 7);
    return data;
}

const char *const expectedTexts[] = {"cnd 12", "", "debug on", "cnd 12 done\r\n"};

} // namespace

void runFrameOperation(KorvoIo &korvo, const FuzzOperation &op)
{
    // 0x03 stops at the third report, while 0x83 passes no progress object and the low bits lose
    // their effect.
    FuzzProgress stopping(op.p[6] & 0x7F);
    KorvoProgress *progress = op.p[6] & 0x80 ? nullptr : &stopping;
    const uint8_t sentinel = 0xA5;

    // The remainder maps any code byte to an operation: with 19 of them, code 20 runs OpSetByte.
    switch (op.code % FrameOperationCount) {
    case OpGetByte: {
        uint8_t value = sentinel;
        // Only failure is checked, because a successful read may deliver 0xA5 too.
        if (!korvo.getByte(op.word(0), value))
            FUZZ_CHECK(value == sentinel);
        break;
    }
    case OpSetByte:
        korvo.setByte(op.word(0), op.p[2]);
        break;
    case OpGetValue: {
        uint32_t value = 0xA5A5A5A5u;
        korvo.getValue(op.word(0), op.p[2], value);
        break;
    }
    case OpGetReg62: {
        // No byte equals -1, so an untouched output can be told from every delivered value.
        int value = -1;
        const bool ok = korvo.getReg62(value);
        // The output changes only to a delivered byte.
        FUZZ_CHECK(value == -1 || (ok && value >= 0 && value <= 255));
        break;
    }
    case OpGetReg65: {
        bool value = true;
        if (!korvo.getReg65(value))
            FUZZ_CHECK(value);
        break;
    }
    case OpReadA2: {
        uint8_t param1 = sentinel, param2 = sentinel;
        // Address 1 is a marker and must not be read or freed; if a failure left it in place, the
        // check below aborts before useAndRelease() sees it.
        uint8_t *data = reinterpret_cast<uint8_t *>(1);
        unsigned count = 12345;
        const bool ok = korvo.readA2(op.p[0], param1, param2, data, count);
        if (!ok)
            FUZZ_CHECK(data == nullptr && count == 0 && param1 == 0 && param2 == 0);
        if (count)
            FUZZ_CHECK(data != nullptr);
        FUZZ_CHECK(count <= 255);
        useAndRelease(data, count);
        break;
    }
    case OpWriteA2: {
        // Reaches 511 so that lengths over the limit are tried: p3 = 4 with p4 = 1 gives 260,
        // which writeA2() must refuse.
        const unsigned length = op.p[3] + 256u * (op.p[4] & 1);
        const std::vector<uint8_t> data = someBytes(length, op.p[5]);
        const bool ok = korvo.writeA2(op.p[0], op.p[1], op.p[2], data.data(), length);
        FUZZ_CHECK(!(ok && length > 255));
        break;
    }
    case OpReadF858: {
        uint32_t a = 0, b = 0, c = 0, d = 0;
        korvo.readF858(a, b, c, d);
        break;
    }
    case OpWrite6C:
        korvo.write6C({op.p[0], op.p[1], op.p[2]}, {op.p[3], op.p[4], op.p[5]}, op.p[6], op.p[0] & 1);
        break;
    case OpWrite7C:
        korvo.write7C({op.p[0], op.p[1], op.p[2]}, {op.p[3], op.p[4], op.p[5]},
                      {op.p[1], op.p[3], op.p[5]}, {op.p[0], op.p[2], op.p[4]}, op.p[6],
                      op.p[5], op.p[0] & 1);
        break;
    case OpTransact: {
        const std::vector<uint8_t> payload = someBytes(op.word(2), op.p[4]);
        uint8_t *reply = reinterpret_cast<uint8_t *>(1);
        unsigned length = 12345;
        const bool ok = korvo.transact(op.word(0), payload.data(), unsigned(payload.size()), reply, length);
        checkReply(ok, reply, length);
        break;
    }
    case OpProbe:
        korvo.probe(1 + op.p[0] % 3);
        break;
    case OpConsoleCommand: {
        uint8_t *reply = nullptr;
        unsigned length = 12345;
        // Success is demanded whatever the line answers, so even silence must yield a non-null
        // buffer that is freed here.
        FUZZ_CHECK(korvo.consoleCommand(reply, length, op.p[0] & 1, "fpw 7c %02d\r\n", op.p[1]));
        checkReply(true, reply, length);
        break;
    }
    case OpWaitForResponse: {
        const char *expected = expectedTexts[op.p[2] % (sizeof expectedTexts / sizeof *expectedTexts)];
        korvo.waitForResponse(op.word(0), expected, op.p[3], progress);
        break;
    }
    case OpErasePatternSlot:
        korvo.erasePatternSlot(op.p[0] % 100, progress);
        break;
    case OpLoadImage: {
        const std::vector<uint8_t> data = someBytes(op.word(0), op.p[2]);
        korvo.loadImage(data.data(), unsigned(data.size()), progress);
        break;
    }
    case OpLoadLcdImage: {
        const std::vector<uint8_t> data = someBytes(op.word(2), op.p[4]);
        // The cast lets negative indexes through: 0xFFFF becomes -1.
        korvo.loadLcdImage(int16_t(op.word(0)), data.data(), unsigned(data.size()), progress);
        break;
    }
    case OpWriteBlock: {
        // writeBlock() is given no length, so the buffer is a fixed 256 bytes.
        const std::vector<uint8_t> data = someBytes(256, op.p[4]);
        korvo.writeBlock(op.p[0], uint16_t(op.p[1] | op.p[2] << 8), op.p[3], data.data());
        break;
    }
    case OpEnterBootloader:
        FUZZ_CHECK(korvo.enterBootloader());
        break;
    }
}
