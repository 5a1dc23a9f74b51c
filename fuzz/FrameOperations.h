// The operations of the generator protocol (BrisaIo, KorvoIo) that read the
// generator's answers, as a fuzz input names them, with the promises each one
// makes about its results checked after it returns.
#pragma once

#include "FuzzInput.h"

class KorvoIo;

enum FrameOperationCode : uint8_t {
    OpGetByte,          // getByte(command = p0..1)
    OpSetByte,          // setByte(command = p0..1, value = p2)
    OpGetValue,         // getValue(command = p0..1, selector = p2)
    OpGetReg62,         // a one-byte register getter
    OpGetReg65,         // a flag register getter
    OpReadA2,           // readA2(selector = p0)
    OpWriteA2,          // writeA2(p0, p1, p2, length = p3 + 256 * (p4 & 1))
    OpReadF858,         // readF858
    OpWrite6C,          // write6C(triplets from p0..5, p6, flag)
    OpWrite7C,          // write7C(the same)
    OpTransact,         // transact(command = p0..1, payload of p2..3 bytes)
    OpProbe,            // probe(1 + p0 % 3)
    OpConsoleCommand,   // consoleCommand(dump = p0 & 1, "fpw 7c %02d", p1)
    OpWaitForResponse,  // waitForResponse(time-out p0..1 ms, expected text p2, length p3)
    OpErasePatternSlot, // erasePatternSlot(p0 % 100)
    OpLoadImage,        // loadImage of p0..1 bytes
    OpLoadLcdImage,     // loadLcdImage(index = (int16) p0..1, p2..3 bytes)
    OpWriteBlock,       // writeBlock(target p0, index p1..2, flags p3)
    OpEnterBootloader,  // enterBootloader
    FrameOperationCount
};

// Operations that report progress stop when p6 says so: a progress object
// that answers false from report p6 on (0: never; p6 & 0x80: no progress
// object at all).
void runFrameOperation(KorvoIo &korvo, const FuzzOperation &op);
