// Times KorvoIo::loadImage sending a 1920 x 1080 picture (24,300 blocks of
// 256 bytes) to the simulated generator over a pseudo-terminal.
//
//   bench-upload [--pace BAUD] [--blocks N]
//
// Unpaced it prints the time per block. Paced (the simulator holds every
// byte for its time on a line at BAUD, 10 bits a byte) it prints the total
// time and its ratio to the wire-time limit: all request and answer bytes
// (270 + 12 a block) at 10 bits a byte.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KorvoIo.h"
#include "SIoWin.h"

namespace {

struct Simulator {
    pid_t pid = -1;
    int input = -1;
    std::string path;

    bool start(long pace)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::string exe = KORVO_SIM_PATH, paceText = std::to_string(pace);
        std::vector<char *> argv{&exe[0], const_cast<char *>("--exit-on-stdin-eof")};
        if (pace) {
            argv.push_back(const_cast<char *>("--pace"));
            argv.push_back(&paceText[0]);
        }
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The simulator's log would only clutter the figures.
            int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0)
                dup2(quiet, 2);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = in[1];
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n')
            path += c;
        close(out[0]);
        return pid > 0 && !path.empty();
    }

    ~Simulator()
    {
        if (input >= 0)
            close(input);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    long pace = 0;
    long blocks = 24300;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--pace"))
            pace = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--blocks"))
            blocks = std::atol(argv[i + 1]);
    }
    if (blocks <= 0 || blocks > 65536 || pace < 0 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: bench-upload [--pace BAUD] [--blocks N]\n");
        return 2;
    }

    Simulator sim;
    if (!sim.start(pace)) {
        std::fprintf(stderr, "bench-upload: cannot start %s\n", KORVO_SIM_PATH);
        return 1;
    }
    SIoWin io;
    if (!io.open(sim.path.c_str(), 3, 8, 2, 1))
        return 1;
    KorvoIo korvo(&io);
    if (!korvo.probe(3)) {
        std::fprintf(stderr, "bench-upload: the simulated generator does not answer\n");
        return 1;
    }

    const unsigned size = unsigned(blocks) * 256;
    std::vector<uint8_t> picture(size);
    uint32_t x = 12345;
    for (uint8_t &b : picture) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }

    auto start = std::chrono::steady_clock::now();
    bool ok = korvo.loadImage(picture.data(), size, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    if (!ok) {
        std::fprintf(stderr, "bench-upload: the upload failed\n");
        return 1;
    }

    // KORVO_WINDOWS_TIMER: the Win32 stand-in times sleeps and waits as
    // Windows does at its default timer resolution.
    const char *model = std::getenv("KORVO_WINDOWS_TIMER");
    const bool windowsTimer = model && *model && std::strcmp(model, "0") != 0;
    const char *label = windowsTimer ? ", Windows timer model" : "";
    if (!pace) {
        double perBlock = seconds * 1000.0 / double(blocks);
        std::printf("unpaced%s: %ld blocks (%u bytes) in %.2f s: %.3f ms per block "
                    "(target: at most 2.5 ms): %s\n",
                    label, blocks, size, seconds, perBlock, perBlock <= 2.5 ? "met" : "MISSED");
    } else {
        const double target = windowsTimer ? 0.93 : 0.95;
        double wire = double(blocks) * (270 + 12) * 10.0 / double(pace);
        double ratio = wire / seconds;
        std::printf("paced at %ld baud%s: %ld blocks (%u bytes) in %.2f s; wire-time limit %.2f s; "
                    "ratio %.3f (target: at least %.2f): %s\n",
                    pace, label, blocks, size, seconds, wire, ratio, target, ratio >= target ? "met" : "MISSED");
    }
    return 0;
}
