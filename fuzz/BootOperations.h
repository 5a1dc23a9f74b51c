// The public operations of the STM32 bootloader client (Stm32Bootload) that
// read the bootloader's answers, as a fuzz input names them, with the
// promises each one makes about its results checked after it returns.
#pragma once

#include "FuzzInput.h"
#include "Stm32Bootload.h"

enum BootOperationCode : uint8_t {
    OpSync,           // sync()
    OpGet,            // get(major, minor); p0 & 1: null outputs
    OpGetId,          // getId(productId)
    OpWriteUnprotect, // writeUnprotect()
    OpGlobalErase,    // erase(0xFF)
    OpPageErase,      // erase(count = p0 % 16, pages p1...)
    OpExtendedErase,  // extendedErase()
    OpWriteMemory,    // writeMemory(0x08000000 + 4 * p0..1, length p2..3 % 4097)
    OpGo,             // go(address p0..3)
    OpReadMemory,     // readMemory(0x08000000 + 4 * p0..1, length 1 + p2 + 256 * (p3 % 4))
    OpEraseAll,       // eraseAll(): ERASE or EXTENDED ERASE, as the last GET offered
    OpVerifyMemory,   // verifyMemory(0x08000000 + 4 * p0..1, length p2..3 % 1025)
    BootOperationCount
};

// The client with a progress hook that answers false from report stopAt on
// (0: never) and checks every percentage.
class FuzzLoader : public Stm32Bootload {
public:
    bool progress(double percent) override;

    unsigned stopAt = 0;
    unsigned reports = 0;
    bool saidStop = false;
};

// Runs one operation on a client whose transport is set; operations that
// report progress stop from report p6 on (0: never).
void runBootOperation(FuzzLoader &boot, const FuzzOperation &op);
