#include "BootOperations.h"

#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t flashBase = 0x08000000;

// READ MEMORY through the client's own operation, when it has one.
template <typename Client>
auto readBack(Client &boot, uint32_t address, uint8_t *data, uint32_t length, int)
    -> decltype(BootResult(boot.readMemory(address, data, length)))
{
    return boot.readMemory(address, data, length);
}

template <typename Client>
BootResult readBack(Client &, uint32_t, uint8_t *, uint32_t, long)
{
    return BootOk;
}

template <typename Client, typename = void>
struct HasReadMemory : std::false_type {};
template <typename Client>
struct HasReadMemory<Client, decltype(void(std::declval<Client &>().readMemory(
                                 uint32_t(), static_cast<uint8_t *>(nullptr), uint32_t())))>
    : std::true_type {};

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

const bool bootClientReadsMemory = HasReadMemory<Stm32Bootload>::value;

bool FuzzLoader::progress(double percent)
{
    FUZZ_CHECK(!std::isnan(percent) && percent >= 0.0 && percent <= 100.0);
    ++reports;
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
        const std::vector<uint8_t> pages = someBytes(count + 1u, op.p[1]);
        checkResult(boot.erase(count, pages.data()));
        break;
    }
    case OpExtendedErase:
        checkResult(boot.extendedErase());
        break;
    case OpWriteMemory: {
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
        checkResult(boot.go(op.dword(0)));
        break;
    case OpReadMemory: {
        const uint32_t length = 1 + op.p[2] + 256u * (op.p[3] % 4);
        std::vector<uint8_t> data(length, 0xA5);
        checkResult(readBack(boot, flashBase + 4u * op.word(0), data.data(), length, 0));
        break;
    }
    }
}
