// Reads a HEX file with readHexFile a number of times and prints the best
// and the median time of one read.
//
//   bench-hexread FILE.hex [RUNS]
#include "FirmwareFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE.hex [RUNS]\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    const int runs = argc == 3 ? std::atoi(argv[2]) : 10;
    if (runs < 1) {
        std::fprintf(stderr, "%s: RUNS must be at least 1\n", argv[0]);
        return 2;
    }

    // readHexFile prints its summary line on every read: keep the first one
    // and send the others to /dev/null.
    std::vector<double> millis;
    uint32_t size = 0;
    uint32_t base = 0;
    const int savedStdout = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    for (int i = 0; i < runs; ++i) {
        std::fflush(stdout);
        if (i == 1 && devNull >= 0)
            dup2(devNull, STDOUT_FILENO);
        uint8_t *data = nullptr;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = readHexFile(path, &data, &size, &base, 0x00);
        const auto stop = std::chrono::steady_clock::now();
        if (!ok) {
            std::fprintf(stderr, "%s: readHexFile failed\n", path);
            return 1;
        }
        std::free(data);
        millis.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::fflush(stdout);
    if (savedStdout >= 0)
        dup2(savedStdout, STDOUT_FILENO);

    std::sort(millis.begin(), millis.end());
    std::printf("readHexFile: %u-byte image at 0x%08x; best %.2f ms, median %.2f ms over %d runs\n", size, base,
                millis.front(), millis[millis.size() / 2], runs);
    return 0;
}
