/*
 * Runs one bootloader client operation, chosen and parameterised by fuzz data, and checks that its
 * result and outputs keep the client's contract whatever the device answered. runBootOperation
 * needs a client whose port is already open. It resets the hook's counters before the call;
 * progress() then counts reports and records a requested stop, which the write and verify cases
 * hold against BootStopped afterwards.
 */
#include "BootOperations.h"

#include <cmath>
#include <vector>

namespace {

constexpr uint32_t flashBase = 0x08000000;

// Multiplying by 13, an odd number, gives 256 different values before the pattern repeats; with
// seed 0, index 20 gives 260, cut to 4.
std::vector<uint8_t> someBytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = uint8_t(seed ^ (i * 13));
    return data;
}

// Results no operation on an opened client can give.
void checkResult(BootResult r)
{
    FUZZ_CHECK(r != BootOpenFailed && r != BootNotOpen);
}

} // namespace

bool FuzzLoader::progress(double percent)
{
    FUZZ_CHECK(!std::isnan(percent) && percent >= 0.0 && percent <= 100.0);
    ++reports;
    // 0 never stops; 3 lets two reports through and refuses the third.
    const bool goOn = stopAt == 0 || reports < stopAt;
    saidStop = saidStop || !goOn;
    return goOn;
}

void runBootOperation(FuzzLoader &boot, const FuzzOperation &op)
{
    boot.stopAt = op.p[6];
    boot.reports = 0;
    boot.saidStop = false;

    switch (op.code % BootOperationCount) {
    case OpSync:
        checkResult(boot.sync());
        break;
    case OpGet: {
        uint8_t major = 0xA5, minor = 0xA5;
        const bool nullOutputs = op.p[0] & 1;
        const BootResult r = boot.get(nullOutputs ? nullptr : &major, nullOutputs ? nullptr : &minor);
        checkResult(r);
        break;
    }
    case OpGetId: {
        // A marker value: a failed getId must leave it alone.
        uint16_t id = 0xA5A5;
        const BootResult r = boot.getId(&id);
        checkResult(r);
        if (r != BootOk)
            FUZZ_CHECK(id == 0xA5A5);
        break;
    }
    case OpWriteUnprotect:
        checkResult(boot.writeUnprotect());
        break;
    case OpGlobalErase:
        checkResult(boot.erase(0xFF));
        break;
    case OpPageErase: {
        const uint8_t count = op.p[0] % 16;
        // The count passed to erase is one less than the number of pages: 15 goes with 16.
        const std::vector<uint8_t> pages = someBytes(count + 1u, op.p[1]);
        checkResult(boot.erase(count, pages.data()));
        break;
    }
    case OpExtendedErase:
        checkResult(boot.extendedErase());
        break;
    case OpWriteMemory: {
        // 0 to 4096 bytes, so an empty write is tried as well as sixteen full blocks.
        const std::vector<uint8_t> data = someBytes(op.word(2) % 4097, op.p[4]);
        const BootResult r =
            boot.writeMemory(flashBase + 4u * op.word(0), data.data(), uint32_t(data.size()));
        checkResult(r);
        // Only the hook stops a write.
        if (r == BootStopped)
            FUZZ_CHECK(boot.saidStop);
        break;
    }
    case OpGo:
        // Taken as it comes, neither aligned nor tied to flashBase.
        checkResult(boot.go(op.dword(0)));
        break;
    case OpReadMemory: {
        // Lengths past the 256 bytes of one READ MEMORY are included: p[2] = 9 and p[3] = 2 ask
        // for 522.
        const uint32_t length = 1 + op.p[2] + 256u * (op.p[3] % 4);
        std::vector<uint8_t> data(length, 0xA5);
        checkResult(boot.readMemory(flashBase + 4u * op.word(0), data.data(), length));
        break;
    }
    case OpEraseAll: {
        const BootResult r = boot.eraseAll();
        checkResult(r);
        // Only a bootloader that offers neither erase command is unsupported.
        if (r == BootUnsupported)
            FUZZ_CHECK(!boot.offers(Stm32Bootload::CmdErase) && !boot.offers(Stm32Bootload::CmdExtendedErase));
        break;
    }
    case OpVerifyMemory: {
        const uint32_t address = flashBase + 4u * op.word(0);
        const std::vector<uint8_t> data = someBytes(op.word(2) % 1025, op.p[4]);
        const uint32_t length = uint32_t(data.size());
        const uint32_t untouched = 0xA5A5A5A5;
        uint32_t where = untouched;
        const BootResult r = boot.verifyMemory(address, data.data(), length, &where);
        checkResult(r);
        // With length 0 no address can pass the failure check below, so an empty range must end in
        // BootOk or BootStopped.
        FUZZ_CHECK(r == BootOk || r == BootStopped || r == BootVerifyFailed || r == BootProtocolError);
        if (r == BootStopped)
            FUZZ_CHECK(boot.saidStop);
        // A failure names an address inside the range; a success names none.
        if (r == BootOk || r == BootStopped)
            FUZZ_CHECK(where == untouched);
        else
            FUZZ_CHECK(where >= address && where < address + length);
        break;
    }
    }
}
