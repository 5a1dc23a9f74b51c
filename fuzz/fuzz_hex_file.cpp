// Feeds arbitrary bytes, as a whole file, to readHexFile(). The file lives
// in memory (memfd) and is opened through its /proc/self/fd path.
#include "FirmwareFile.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {
int memoryFile = -1;
std::string memoryFilePath;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memoryFile = memfd_create("fuzz-hex", 0);
    if (memoryFile < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    memoryFilePath = "/proc/self/fd/" + std::to_string(memoryFile);
    // The reader's summary line on every run would drown the fuzzer's output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(memoryFile, 0) != 0 || pwrite(memoryFile, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    uint8_t *image = nullptr;
    uint32_t imageSize = 0;
    uint32_t base = 0;
    std::string reason;
    if (readHexFile(memoryFilePath.c_str(), &image, &imageSize, &base, 0xFF, &reason)) {
        // An accepted file has data, and no reason to refuse it.
        if (!image || imageSize == 0 || imageSize > maxHexImageSize || !reason.empty())
            std::abort();
        // Touch both ends: ASan reports if the buffer is shorter than claimed.
        volatile uint8_t ends = image[0];
        if (imageSize)
            ends = image[imageSize - 1];
        (void)ends;
        std::free(image);
    } else if (image || base || reason.empty()) {
        // A refusal leaves the outputs alone and says why.
        std::abort();
    }
    return 0;
}
