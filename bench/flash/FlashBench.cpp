// Flashes one HEX file into the simulated generator's bootloader (the STM32F4
// part) three times, paced like a real 115200-baud line, each time on a
// fresh simulator: with our client as the firmware page runs it (openPort,
// get, getId, eraseAll, writeMemory, verifyMemory, go), with stm32flash
// (-w FILE -g 0x08000000) and with stm32flash verifying (-w FILE -v -g
// 0x08000000). Prints the times, the write-phase throughput of ours and of
// stm32flash's unverified write and their ratio, and the ratio of the
// verified updates' times.
//
//   bench-flash KORVO_SIM STM32FLASH FILE.hex [BAUD]
//
// The write phase runs from the acknowledgement of the first 256-byte block
// to that of the last, so it covers every block but the first, for both
// clients alike: ours reports each block through its progress hook,
// stm32flash prints a "Wrote address" line for each.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FirmwareChecks.h"
#include "FirmwareFile.h"
#include "SIoWin.h"
#include "Stm32Bootload.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Sends one of our own descriptors (1 or 2) to /dev/null while it lives:
// the client's diagnostics would mix with the figures.
class Quiet {
public:
    explicit Quiet(int fd) : fd_(fd)
    {
        std::fflush(nullptr);
        saved_ = dup(fd);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, fd);
        ::close(null);
    }
    ~Quiet()
    {
        std::fflush(nullptr);
        dup2(saved_, fd_);
        ::close(saved_);
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

private:
    int fd_;
    int saved_;
};

// A child process with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;

    Child(const std::vector<std::string> &args, bool keepStdin, const char *errPath)
    {
        int pipeOut[2], pipeIn[2];
        if (pipe2(pipeOut, O_CLOEXEC) != 0 || pipe2(pipeIn, O_CLOEXEC) != 0)
            return;
        std::vector<char *> argv;
        std::vector<std::string> copy = args;
        for (std::string &a : copy)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(pipeOut[1], 1);
            if (errPath) {
                int err = ::open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(err, 2);
            } else {
                dup2(pipeOut[1], 2);
            }
            dup2(pipeIn[0], 0);
            ::close(pipeOut[0]);
            ::close(pipeIn[1]);
            execvp(argv[0], argv.data());
            std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
            _exit(127);
        }
        ::close(pipeOut[1]);
        ::close(pipeIn[0]);
        out = pipeOut[0];
        // The simulator ends with our end of its standard input; a client
        // gets an empty standard input.
        if (keepStdin)
            stdinFd = pipeIn[1];
        else
            ::close(pipeIn[1]);
    }

    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            wait();
        }
        if (out >= 0)
            ::close(out);
        if (stdinFd >= 0)
            ::close(stdinFd);
    }

    int wait()
    {
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return -1;
    }

    // One line of output, without its newline; empty after 10 s of silence.
    std::string line()
    {
        std::string text;
        char c;
        pollfd p{out, POLLIN, 0};
        while (poll(&p, 1, 10000) == 1 && ::read(out, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }

    int stdinFd = -1;
};

// korvo-sim on a fresh pseudo-terminal, switched to its bootloader.
struct Simulator {
    std::string dump;
    std::string log; // its standard error
    Child child;
    std::string path;

    static std::string logIn(const std::string &dir)
    {
        ::mkdir(dir.c_str(), 0777);
        return dir + "/korvo-sim.log";
    }

    Simulator(const std::string &exe, long baud, const std::string &dumpDir)
        : dump(dumpDir), log(logIn(dumpDir)),
          child({exe, "--boot-part=f4", "--pace", std::to_string(baud), "--dump", dumpDir, "--exit-on-stdin-eof"},
                true, log.c_str())
    {
        path = child.line();
        if (path.empty())
            return;
        SIoWin port;
        if (!port.open(path.c_str(), 3, 8, 2, 1)) {
            path.clear();
            return;
        }
        Quiet noCopy(2); // print() copies the line to standard error
        port.print("\r\nISP 32 1\r\n");
        // The line takes about 1 ms at 115200 baud; give the switch time.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    std::vector<uint8_t> flash() const
    {
        std::ifstream f(dump + "/flash.bin", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    // The time its erases took, in seconds, from its log lines ("... in N ms").
    double eraseSeconds() const
    {
        std::ifstream f(log);
        std::string line;
        double ms = 0;
        while (std::getline(f, line)) {
            const size_t at = line.find(" erasing ");
            const size_t in = line.rfind(" in ");
            if (at != std::string::npos && in != std::string::npos && in > at)
                ms += std::atof(line.c_str() + in + 4);
        }
        return ms / 1000.0;
    }
};

// Our client, with the time of every written block's acknowledgement.
class TimedLoader : public Stm32Bootload {
public:
    bool progress(double) override
    {
        if (writing)
            blocks.push_back(Clock::now());
        return true;
    }
    bool writing = false;
    std::vector<Clock::time_point> blocks;
};

// stm32flash with the given arguments before the port: its total time, and
// the time from its first "Wrote address" line to its last.
struct Stm32flashRun {
    double total = 0;
    double phase = 0;
    bool ok = false;
};

Stm32flashRun runStm32flash(const std::string &exe, std::vector<std::string> args, const std::string &port)
{
    Stm32flashRun result;
    args.insert(args.begin(), exe);
    args.push_back(port);
    const auto t0 = Clock::now();
    Child flash(args, false, nullptr);
    std::string text;
    size_t seen = 0;
    Clock::time_point first{}, last{};
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(flash.out, buf, sizeof buf);
        if (n <= 0)
            break;
        const auto now = Clock::now();
        text.append(buf, size_t(n));
        // Every "Wrote address" is one acknowledged block.
        for (size_t at = text.find("Wrote", seen); at != std::string::npos; at = text.find("Wrote", seen)) {
            if (first == Clock::time_point{})
                first = now;
            last = now;
            seen = at + 1;
        }
    }
    const int status = flash.wait();
    const auto t1 = Clock::now();
    if (status != 0) {
        std::fprintf(stderr, "%s", text.c_str());
        return result;
    }
    result.total = seconds(t1 - t0);
    result.phase = seconds(last - first);
    result.ok = true;
    return result;
}

bool imageMatches(const std::vector<uint8_t> &flash, const uint8_t *data, uint32_t size, uint32_t base)
{
    const uint32_t offset = base - 0x08000000u;
    if (flash.size() < size_t(offset) + size)
        return false;
    return std::equal(data, data + size, flash.begin() + offset);
}

int fail(const char *what)
{
    std::fprintf(stderr, "bench-flash: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: bench-flash KORVO_SIM STM32FLASH FILE.hex [BAUD]\n");
        return 2;
    }
    const std::string sim = argv[1], stm32flash = argv[2], hexFile = argv[3];
    const long baud = argc == 5 ? std::atol(argv[4]) : 115200;
    std::signal(SIGPIPE, SIG_IGN);

    uint8_t *data = nullptr;
    uint32_t size = 0, base = 0;
    bool read = false;
    {
        Quiet summary(1); // readHexFile prints its summary line
        read = readHexFile(hexFile.c_str(), &data, &size, &base, 0);
    }
    if (!read || size <= Stm32Bootload::MaxBlock)
        return fail("cannot read the HEX file, or it holds a single block or less");
    std::unique_ptr<uint8_t, decltype(&std::free)> image(data, &std::free);

    char dirTemplate[] = "/tmp/bench-flash-XXXXXX";
    if (!mkdtemp(dirTemplate))
        return fail("cannot make a temporary folder");
    const std::string work = dirTemplate;
    const std::string oursDump = work + "/ours", theirsDump = work + "/stm32flash";

    std::printf("image: %u bytes at 0x%08x from %s; korvo-sim --pace %ld, 11 bits a byte (8E1)\n", size, base,
                hexFile.c_str(), baud);

    if (!checkFirmwareImage(image.get(), size, base).empty())
        return fail("the image would not start from the flash (it needs a vector table at 0x08000000)");

    // Our sequence, as the firmware page runs it.
    double oursTotal = 0, oursOpen = 0, oursIdentify = 0, oursErase = 0, oursWrite = 0, oursVerify = 0,
           oursGo = 0, oursPhase = 0, oursEraseSim = 0;
    {
        Simulator s(sim, baud, oursDump);
        if (s.path.empty())
            return fail("korvo-sim did not start");
        TimedLoader boot;
        std::unique_ptr<Quiet> diagnostics = std::make_unique<Quiet>(1); // "res: 0x79"
        uint16_t productId = 0;
        const char *step = "openPort";
        const auto t0 = Clock::now();
        BootResult r = boot.openPort(s.path.c_str());
        const auto t1 = Clock::now();
        // Each step only when the one before succeeded.
        auto then = [&](const char *name, auto call) {
            if (r == BootOk) {
                step = name;
                r = call();
            }
        };
        then("get", [&] { return boot.get(nullptr, nullptr); });
        then("getId", [&] { return boot.getId(&productId); });
        then("checkFirmwareFits",
             [&] { return checkFirmwareFits(size, productId).empty() ? BootOk : BootUnsupported; });
        const auto t2 = Clock::now();
        then("eraseAll", [&] { return boot.eraseAll(); });
        const auto t3 = Clock::now();
        boot.writing = true;
        then("writeMemory", [&] { return boot.writeMemory(base, image.get(), size); });
        boot.writing = false;
        const auto t4 = Clock::now();
        then("verifyMemory", [&] { return boot.verifyMemory(base, image.get(), size); });
        const auto t5 = Clock::now();
        then("go", [&] { return boot.go(base); });
        const auto t6 = Clock::now();
        diagnostics.reset();
        if (r != BootOk) {
            std::fprintf(stderr, "bench-flash: %s: result %d\n", step, int(r));
            return fail("our sequence failed");
        }
        if (!imageMatches(s.flash(), image.get(), size, base))
            return fail("our flash differs from the image");
        oursTotal = seconds(t6 - t0);
        oursOpen = seconds(t1 - t0);
        oursIdentify = seconds(t2 - t1);
        oursErase = seconds(t3 - t2);
        oursWrite = seconds(t4 - t3);
        oursVerify = seconds(t5 - t4);
        oursGo = seconds(t6 - t5);
        oursPhase = seconds(boot.blocks.back() - boot.blocks.front());
        oursEraseSim = s.eraseSeconds();
    }

    // stm32flash on fresh simulators with the same file: a plain write, then
    // a verified one.
    char start[16];
    std::snprintf(start, sizeof start, "0x%08x", base);
    Stm32flashRun plain, verified;
    double theirsEraseSim = 0;
    for (bool verify : {false, true}) {
        Simulator s(sim, baud, theirsDump);
        if (s.path.empty())
            return fail("korvo-sim did not start");
        std::vector<std::string> args{"-b", std::to_string(baud), "-m", "8n1", "-w", hexFile};
        if (verify)
            args.push_back("-v");
        args.insert(args.end(), {"-g", start});
        Stm32flashRun &run = verify ? verified : plain;
        run = runStm32flash(stm32flash, args, s.path);
        if (!run.ok)
            return fail("stm32flash failed");
        if (!imageMatches(s.flash(), image.get(), size, base))
            return fail("stm32flash's flash differs from the image");
        if (verify)
            theirsEraseSim = s.eraseSeconds();
    }
    std::string rm = "rm -rf '" + work + "'";
    if (std::system(rm.c_str()) != 0)
        std::fprintf(stderr, "bench-flash: cannot remove %s\n", work.c_str());

    const double phaseBytes = double(size) - Stm32Bootload::MaxBlock;
    const double ours = phaseBytes / oursPhase, theirs = phaseBytes / plain.phase;
    std::printf("Stm32Bootload: total %.2f s (openPort %.2f s, get and getId %.3f s, eraseAll %.2f s, writeMemory "
                "%.2f s, verifyMemory %.2f s, go %.3f s); write phase %.2f s, %.0f bytes/s\n",
                oursTotal, oursOpen, oursIdentify, oursErase, oursWrite, oursVerify, oursGo, oursPhase, ours);
    std::printf("stm32flash:    total %.2f s (start-up, erase, write and go); write phase %.2f s, %.0f bytes/s\n",
                plain.total, plain.phase, theirs);
    std::printf("stm32flash -v: total %.2f s (start-up, erase, write with a read-back of every block, and go)\n",
                verified.total);
    std::printf("write-phase throughput, ours / stm32flash: %.3f (target: at least 1.000): %s\n", ours / theirs,
                ours >= theirs ? "met" : "MISSED");
    std::printf("verified update time, ours / stm32flash -v: %.3f (target: at most 1.000): %s\n",
                oursTotal / verified.total, oursTotal <= verified.total ? "met" : "MISSED");
    // Two differences are not the line's: ours waits for a quiet line before
    // synchronising, and erases the whole flash where stm32flash erases only
    // the sectors the image needs.
    const double oursRest = oursTotal - oursOpen - oursEraseSim;
    const double theirsRest = verified.total - theirsEraseSim;
    std::printf("erase in the simulator: ours %.2f s (mass erase), stm32flash -v %.2f s (the sectors it needs); "
                "without the erases and our quiet-line wait (openPort): ours %.2f s, stm32flash -v %.2f s, "
                "ratio %.3f\n",
                oursEraseSim, theirsEraseSim, oursRest, theirsRest, oursRest / theirsRest);
    return 0;
}
