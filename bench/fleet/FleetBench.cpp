// Times korvo-cli updating several simulated generators at once against the
// same update on one: each generator a korvo-sim of its own, paced at BAUD
// (every byte held for its time on the line), korvo-cli run as a user runs
// it, with --port given once per generator.
//
//   bench-fleet --pace BAUD --generators N [--runs R] firmware FILE.hex
//   bench-fleet --pace BAUD --generators N [--runs R] pattern FILE
//
// For 1 and for N generators it prints the wall time of the whole command
// (the best of R runs), its ratio N / 1, korvo-cli's CPU time per running
// generator (user + system, as a share of one core over the run) and its
// peak resident memory. A firmware run is verified (read back); a pattern
// goes to position 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Simulator {
    pid_t pid = -1;
    int input = -1;
    std::string path;

    bool start(long pace, const std::string &flags)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::string exe = KORVO_SIM_PATH, paceText = std::to_string(pace);
        std::vector<std::string> args{exe, "--exit-on-stdin-eof", "--pace", paceText, "--erase-ms", "3000"};
        if (!flags.empty())
            args.push_back(flags);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0)
                dup2(quiet, 2);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = in[1];
        pollfd p{out[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            path += c;
        close(out[0]);
        return !path.empty();
    }

    ~Simulator()
    {
        if (input >= 0)
            close(input);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

struct Figures {
    int status = -1;
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKib = 0;
};

Figures runCli(const std::vector<std::string> &args)
{
    std::vector<std::string> all{KORVO_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Figures f;
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            dup2(quiet, 1);
            dup2(quiet, 2);
        }
        execv(all[0].c_str(), argv.data());
        _exit(127);
    }
    int raw = 0;
    rusage usage{};
    wait4(pid, &raw, 0, &usage);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    f.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                   usage.ru_stime.tv_usec / 1e6;
    f.peakKib = usage.ru_maxrss;
    return f;
}

// The best of runs of the command on n fresh generators.
Figures measure(int n, int runs, long pace, const std::string &job, const std::string &file)
{
    Figures best;
    for (int r = 0; r < runs; ++r) {
        std::vector<Simulator> sims(static_cast<size_t>(n));
        std::vector<std::string> args{"-q", job};
        for (Simulator &sim : sims) {
            if (!sim.start(pace, std::string())) {
                std::fprintf(stderr, "bench-fleet: the simulator did not start\n");
                std::exit(1);
            }
            args.insert(args.end(), {"--port", sim.path});
        }
        if (job == "pattern")
            args.insert(args.end(), {"--position", "0"});
        args.push_back(file);
        const Figures f = runCli(args);
        if (f.status != 0) {
            std::fprintf(stderr, "bench-fleet: korvo-cli ended with status %d on %d generators\n", f.status, n);
            std::exit(1);
        }
        if (r == 0 || f.seconds < best.seconds)
            best = f;
    }
    return best;
}

void print(const char *what, int n, const Figures &f)
{
    std::printf("%-14s %2d generator%s  %8.2f s   CPU %6.2f s = %5.2f %% of a core per generator   peak %6.1f MiB\n",
                what, n, n == 1 ? " " : "s", f.seconds, f.cpuSeconds, 100.0 * f.cpuSeconds / f.seconds / n,
                f.peakKib / 1024.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    long pace = 115200;
    int generators = 8, runs = 1;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pace" && i + 1 < argc)
            pace = std::atol(argv[++i]);
        else if (a == "--generators" && i + 1 < argc)
            generators = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else
            rest.push_back(a);
    }
    if (rest.size() != 2 || (rest[0] != "firmware" && rest[0] != "pattern") || generators < 2 || runs < 1 ||
        pace <= 0) {
        std::fprintf(stderr, "usage: bench-fleet --pace BAUD --generators N [--runs R] (firmware FILE.hex | pattern "
                             "FILE)\n");
        return 2;
    }
    std::printf("korvo-cli %s, paced at %ld baud, best of %d\n", rest[0].c_str(), pace, runs);
    const Figures one = measure(1, runs, pace, rest[0], rest[1]);
    print(rest[0].c_str(), 1, one);
    const Figures many = measure(generators, runs, pace, rest[0], rest[1]);
    print(rest[0].c_str(), generators, many);
    std::printf("ratio %d / 1: %.3f\n", generators, many.seconds / one.seconds);
    std::fflush(stdout);
    return 0;
}
