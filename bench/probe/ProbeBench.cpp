// Times KorvoIo::probe(3) on a silent simulated generator: three attempts,
// each waiting five times 250 ms for an answer, 3750 ms in all. Runs it with
// the Win32 stand-in as it is and with its Windows timer model on
// (KORVO_WINDOWS_TIMER: sleeps and wait time-outs as at Windows' default
// 15.625 ms timer resolution) and prints each time against the nominal one.
//
//   bench-probe [RUNS]     (default 3 of each)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KorvoIo.h"
#include "SIoWin.h"

namespace {

// korvo-sim --fault silent on a pseudo-terminal.
struct SilentSimulator {
    pid_t pid = -1;
    std::string path;

    SilentSimulator()
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0)
                dup2(quiet, 2);
            execl(KORVO_SIM_PATH, KORVO_SIM_PATH, "--fault", "silent", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n')
            path += c;
        close(out[0]);
    }
    ~SilentSimulator()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    if (runs < 1) {
        std::fprintf(stderr, "usage: bench-probe [RUNS]\n");
        return 2;
    }
    SilentSimulator sim;
    if (sim.path.empty()) {
        std::fprintf(stderr, "bench-probe: cannot start %s\n", KORVO_SIM_PATH);
        return 1;
    }
    const double nominal = 3 * 5 * 250.0;
    std::printf("silent generator, probe(3): nominal %.0f ms (3 attempts of 5 waits of 250 ms)\n", nominal);
    for (const char *model : {"0", "1"}) {
        setenv("KORVO_WINDOWS_TIMER", model, 1);
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            SIoWin io;
            if (!io.open(sim.path.c_str(), 3, 8, 2, 1))
                return 1;
            KorvoIo korvo(&io);
            auto start = std::chrono::steady_clock::now();
            if (korvo.probe(3)) {
                std::fprintf(stderr, "bench-probe: the silent generator answered\n");
                return 1;
            }
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        const double worst = *std::max_element(times.begin(), times.end());
        const bool met = worst <= nominal * 1.1;
        std::string shown;
        for (double t : times) {
            char one[32];
            std::snprintf(one, sizeof one, "%s%.0f", shown.empty() ? "" : ", ", t);
            shown += one;
        }
        std::printf("%s: %s ms; worst %.3f of nominal (target: within 1.100): %s\n",
                    *model == '1' ? "Windows timer model" : "plain              ", shown.c_str(), worst / nominal,
                    met ? "met" : "MISSED");
    }
    return 0;
}
