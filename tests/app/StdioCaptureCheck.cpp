// The output capture on Windows' C runtime: cross-compiled as a GUI program
// (no console, like the wizard) by scripts/test.sh and, where wine is
// installed, run there. Exits 0 when printf and fprintf(stderr) lines,
// one of them written in two pieces, arrive whole and in order.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "StdioCapture.h"

int main()
{
    std::mutex mutex;
    std::vector<std::string> lines;
    {
        StdioCapture capture([&](const std::string &line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        });
        if (!capture.active())
            return 2;
        std::printf("res: 0x%02x\n", 0x79);
        std::fprintf(stderr, "couldn't open %s\n", "COM3");
        std::printf("expected 0x79, ");
        std::printf("received 0x1f\n");
        if (!capture.sync())
            return 3;
    }
    const std::vector<std::string> expected = {"res: 0x79", "couldn't open COM3", "expected 0x79, received 0x1f"};
    return lines == expected ? 0 : 4;
}
