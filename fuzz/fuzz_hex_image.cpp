// Feeds arbitrary bytes, as a whole file, to readFirmwareImage() and checks
// the image it gives against its promises and against readHexFile() on the
// same file: both refuse a malformed file with the same reason, and what both
// accept holds the same bytes at the same addresses, readHexFile()'s image
// having fill exactly where the sparse image has no data. The file lives in
// memory (memfd) and is opened through its /proc/self/fd path.
#include "FirmwareFile.h"
#include "FirmwareImage.h"
#include "FuzzInput.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

int memoryFile = -1;
std::string memoryFilePath;

struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};

struct HexFileResult {
    bool ok = false;
    std::unique_ptr<uint8_t, FreeDeleter> data;
    uint32_t size = 0;
    uint32_t base = 0;
    std::string reason;
};

HexFileResult readContiguous(uint8_t fill)
{
    HexFileResult r;
    uint8_t *data = nullptr;
    r.ok = readHexFile(memoryFilePath.c_str(), &data, &r.size, &r.base, fill, &r.reason);
    r.data.reset(data);
    return r;
}

bool contains(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

// The refusals of readFirmwareImage() that readHexFile() does not share:
// records that disagree, and data at 0xFFFFFFFF, whose end no longer fits an
// address (readHexFile() takes it from a base of 0xFFFF0000).
bool refusedForItsOwnReason(const std::string &reason)
{
    return contains(reason, " differs from line ") || contains(reason, " runs past the end of the address space");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memoryFile = memfd_create("fuzz-hex-image", 0);
    if (memoryFile < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    memoryFilePath = "/proc/self/fd/" + std::to_string(memoryFile);
    // readHexFile's summary line on every run would drown the fuzzer's output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(memoryFile, 0) != 0 || pwrite(memoryFile, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    FirmwareImage image;
    std::string reason;
    const bool ok = readFirmwareImage(memoryFilePath.c_str(), image, &reason);
    if (ok) {
        FUZZ_CHECK(reason.empty());
        FUZZ_CHECK(!image.empty());
        uint64_t previousEnd = 0;
        uint64_t total = 0;
        for (const FirmwareSegment &s : image.segments) {
            FUZZ_CHECK(!s.bytes.empty());
            // Sorted, apart (touching data is one segment), below 2^32 - 1.
            FUZZ_CHECK(total == 0 || s.address > previousEnd);
            previousEnd = uint64_t(s.address) + s.bytes.size();
            FUZZ_CHECK(previousEnd <= UINT32_MAX);
            total += s.bytes.size();
        }
        FUZZ_CHECK(image.dataBytes() == total);
        FUZZ_CHECK(image.end() == previousEnd);
    } else {
        FUZZ_CHECK(image.empty());
        FUZZ_CHECK(!reason.empty());
    }

    // readHexFile() places the data from its base on; it also refuses data
    // below that base or too far above it, and lets a later record overwrite
    // an earlier one where readFirmwareImage() refuses records that differ.
    const HexFileResult zeros = readContiguous(0x00);
    const bool placedByHexFile = !zeros.ok && contains(zeros.reason, "the image start");
    if (zeros.ok && ok) {
        const HexFileResult ones = readContiguous(0xFF);
        FUZZ_CHECK(ones.ok && ones.size == zeros.size && ones.base == zeros.base);
        FUZZ_CHECK(zeros.base <= image.start() && zeros.size == image.end() - zeros.base);
        for (const FirmwareSegment &s : image.segments) {
            const uint8_t *at = zeros.data.get() + (s.address - zeros.base);
            for (size_t i = 0; i < s.bytes.size(); ++i)
                FUZZ_CHECK(at[i] == s.bytes[i]);
        }
        // The bytes that depend on the fill are exactly the holes.
        uint32_t holes = 0;
        for (uint32_t i = 0; i < zeros.size; ++i)
            holes += zeros.data.get()[i] != ones.data.get()[i];
        FUZZ_CHECK(holes == zeros.size - image.dataBytes());
    } else if (zeros.ok) {
        FUZZ_CHECK(refusedForItsOwnReason(reason));
    } else if (!placedByHexFile && !contains(zeros.reason, "out of memory")) {
        // A record readFirmwareImage() refuses may come before the line
        // readHexFile() stops at.
        FUZZ_CHECK(!ok);
        FUZZ_CHECK(reason == zeros.reason || refusedForItsOwnReason(reason));
    }
    return 0;
}
