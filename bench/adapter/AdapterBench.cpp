// The USB serial adapter between the PC and the generator, measured against
// the simulated generator over a pseudo-terminal:
//
//   bench-adapter upload [--blocks N]   (default 2000)
//       KorvoIo::loadImage paced at 115200 baud (10 bits a byte), without an
//       adapter model, then behind an FTDI latency timer of 16 ms (the
//       driver's default: low-latency mode off) and of 1 ms (low-latency
//       mode on); each time as a ratio to the wire-time limit of all request
//       and answer bytes (270 + 12 a block). Target with low latency on: at
//       least 0.93.
//   bench-adapter flash [--kib N]       (default 32)
//       WRITE MEMORY of N KiB to the simulated STM32F1 bootloader paced at
//       115200 baud (11 bits a byte), the same three ways; each time and its
//       ratio to the time without the model. Target with low latency on: at
//       most 1.05.
//   bench-adapter unplug [--rounds N]   (default 3)
//       The adapter pulled (korvo-sim's SIGUSR1) in the middle of a firmware
//       run's erase, of its flash write and of a pattern run's picture
//       upload: the time from the pull to the run's end. Target: at most 1 s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QImage>

#include "FirmwareRun.h"
#include "KorvoIo.h"
#include "PatternRun.h"
#include "SIoWin.h"
#include "Stm32Bootload.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// korvo-sim with the given arguments; its log goes to a file.
struct Simulator {
    // The -1 values and an empty path stand for a simulator that did not start; the destructor
    // tests the numbers, the callers test the path.
    pid_t pid = -1;
    int input = -1;
    std::string path;
    std::string logPath;

    // Starts the process and takes the first line it prints on stdout as the path of the port to
    // open. It reports no error itself: path stays empty when a pipe cannot be made or the program
    // cannot be executed.
    explicit Simulator(const std::vector<std::string> &args)
    {
        char logTemplate[] = "/tmp/bench-adapter-log-XXXXXX";
        const int logFd = mkstemp(logTemplate);
        logPath = logTemplate;
        int in[2], out[2];
        // Close-on-exec leaves the simulator only the copies that dup2() puts on 0 and 1. If it
        // inherited the write end of its own stdin, it would not see end of file there when input
        // is closed.
        if (logFd < 0 || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> all = {KORVO_SIM_PATH, "--exit-on-stdin-eof"};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers lead into the strings of all, so all must not change between here and
        // execv().
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(logFd, 2);
            execv(argv[0], argv.data());
            // Reached only when execv() fails. _exit() leaves alone the stdio buffers and exit
            // handlers copied from the parent by fork(), which exit() would run a second time.
            _exit(127);
        }
        close(logFd);
        close(in[0]);
        // The parent must drop its own write end: otherwise a child that dies early would bring no
        // end of file to the loop below, only the poll timeout.
        close(out[1]);
        input = in[1];
        char c;
        pollfd p{out[0], POLLIN, 0};
        // Reads single bytes so that nothing past the newline is consumed. The ten seconds apply
        // to each byte, not to the whole line.
        while (poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n')
            path += c;
        close(out[0]);
    }
    ~Simulator()
    {
        if (input >= 0)
            close(input);
        // The test matters because kill() with a pid of -1 signals every process the user may
        // signal. waitpid() then reaps the child, so repeated rounds leave no zombies.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        unlink(logPath.c_str());
    }
    std::string log() const
    {
        std::ifstream f(logPath);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool waitForLog(const std::string &text, int ms) const
    {
        // Each pass searches the whole log again, so text written before the call counts too. A
        // match may be noticed some 2 ms after it was written.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

// 0 stands for no adapter model and adds no argument at all, which is different from a latency of
// 0 ms.
std::vector<std::string> latencyArgs(unsigned ms)
{
    if (ms == 0)
        return {};
    return {"--latency-ms", std::to_string(ms)};
}

const char *modelName(unsigned ms)
{
    return ms == 0 ? "no adapter model      " : ms == 16 ? "16 ms (low latency off)" : "1 ms (low latency on) ";
}

// Keeps the libraries' lines (and print()'s copies) off the figures.
struct Quiet {
    int fd, saved;
    explicit Quiet(int which) : fd(which)
    {
        // Flushing first sends text that is already buffered to the real output; left in the
        // buffer, it would end up in /dev/null.
        std::fflush(nullptr);
        saved = dup(fd);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, fd);
        close(null);
    }
    ~Quiet()
    {
        // The reverse case: what was printed while silenced must leave the buffers before the
        // descriptor is restored, or it would appear after all.
        std::fflush(nullptr);
        dup2(saved, fd);
        close(saved);
    }
};

// Measures the same upload three times, each with a fresh simulator. Returns 0 when the 1 ms case
// meets its target, 3 when it misses it and 1 when a step fails; the other two cases are printed
// for comparison only.
int upload(long blocks)
{
    const long baud = 115200;
    // The time the bytes alone need on the line: 2000 blocks of 282 bytes at 10 bits make 5640000
    // bits, or 48.96 s at 115200 baud.
    const double wire = double(blocks) * (270 + 12) * 10.0 / double(baud);
    std::printf("paced picture upload, %ld blocks at %ld baud; wire-time limit %.2f s\n", blocks, baud, wire);
    bool met = false;
    for (unsigned ms : {0u, 16u, 1u}) {
        std::vector<std::string> args = {"--pace", std::to_string(baud)};
        const std::vector<std::string> more = latencyArgs(ms);
        args.insert(args.end(), more.begin(), more.end());
        Simulator sim(args);
        SIoWin io;
        double seconds = 0;
        {
            // Both guards end with this block, so the result line below it reaches the terminal
            // again.
            Quiet quiet(2);
            Quiet quieter(1);
            if (sim.path.empty() || !io.open(sim.path.c_str(), 3, 8, 2, 1))
                return 1;
            KorvoIo korvo(&io);
            if (!korvo.probe(3))
                return 1;
            std::vector<uint8_t> picture(size_t(blocks) * 256, 0x5a);
            // Opening the port and probing lie outside the measured time; only loadImage() counts.
            const auto start = Clock::now();
            if (!korvo.loadImage(picture.data(), unsigned(picture.size()), nullptr))
                return 1;
            seconds = secondsSince(start);
        }
        // 1 would mean a line that is never idle. With a limit of 48.96 s, an upload of 52 s gives
        // 0.942 and meets the target, one of 53 s gives 0.924 and misses it.
        const double ratio = wire / seconds;
        std::printf("  %s: %.2f s, ratio %.3f%s\n", modelName(ms), seconds, ratio,
                    ms == 1 ? (ratio >= 0.93 ? " (target: at least 0.93): met" : " (target: at least 0.93): MISSED")
                            : "");
        if (ms == 1)
            met = ratio >= 0.93;
    }
    return met ? 0 : 3;
}

// Compares the write with an adapter model to the write without one, with the same return values
// as upload(). main() keeps kib between 1 and 96.
int flash(unsigned kib)
{
    const long baud = 115200;
    std::vector<uint8_t> image(size_t(kib) * 1024);
    // The fixed seed gives the three cases the same bytes to write. The product wraps at 32 bits,
    // and the byte is taken from bits 16 to 23: the first one is 0x6C.
    uint32_t x = 7;
    for (uint8_t &b : image) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    std::printf("paced flash write, %u KiB in blocks of 256 bytes at %ld baud, 8E1\n", kib, baud);
    double without = 0;
    bool met = false;
    for (unsigned ms : {0u, 16u, 1u}) {
        std::vector<std::string> args = {"--pace", std::to_string(baud), "--boot-flash=empty", "--boot-erase-ms=0"};
        const std::vector<std::string> more = latencyArgs(ms);
        args.insert(args.end(), more.begin(), more.end());
        Simulator sim(args);
        double seconds = 0;
        {
            Quiet quiet(2);
            Quiet quieter(1);
            if (sim.path.empty())
                return 1;
            {
                // This connection lives only for the command and the pause after it; its scope
                // ends before the bootloader object opens the same path.
                SIoWin port;
                if (!port.open(sim.path.c_str(), 3, 8, 2, 1))
                    return 1;
                port.print("\r\nISP 32 1\r\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            Stm32Bootload boot;
            if (boot.openPort(sim.path.c_str()) != BootOk || boot.get(nullptr, nullptr) != BootOk)
                return 1;
            // The exchange that opens the bootloader is over by now, so the figure holds the
            // memory write alone.
            const auto start = Clock::now();
            if (boot.writeMemory(0x08000000, image.data(), uint32_t(image.size())) != BootOk)
                return 1;
            seconds = secondsSince(start);
        }
        // The case without the model must stay first in the list, because the later ratios divide
        // by its time. It compares with itself and prints 1.000; after 4.00 s there, 4.16 s gives
        // 1.040, which meets the target.
        if (ms == 0)
            without = seconds;
        const double ratio = seconds / without;
        std::printf("  %s: %.2f s, %.3f of the time without the model%s\n", modelName(ms), seconds, ratio,
                    ms == 1 ? (ratio <= 1.05 ? " (target: at most 1.05): met" : " (target: at most 1.05): MISSED")
                            : "");
        if (ms == 1)
            met = ratio <= 1.05;
    }
    return met ? 0 : 3;
}

// A hex file of a small image the firmware run accepts.
std::string writeHex(const std::string &path)
{
    std::vector<uint8_t> data(16384, 0xA5);
    const uint8_t vectors[8] = {0x00, 0x50, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08};
    std::copy(vectors, vectors + 8, data.begin());
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return std::string();
    // Writes one Intel HEX record. The last byte brings the sum of all bytes to 0 modulo 256: the
    // address record below sums to 2 + 4 + 8 = 0x0E, so it ends in F2. The outer mask turns 0x100
    // into 00 when the sum is already a multiple of 256.
    auto record = [f](unsigned address, unsigned type, const uint8_t *bytes, unsigned n) {
        unsigned sum = n + (address >> 8 & 0xFF) + (address & 0xFF) + type;
        std::fprintf(f, ":%02X%04X%02X", n, address & 0xFFFF, type);
        for (unsigned i = 0; i < n; ++i) {
            std::fprintf(f, "%02X", bytes[i]);
            sum += bytes[i];
        }
        std::fprintf(f, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    };
    const uint8_t upper[2] = {0x08, 0x00};
    record(0, 4, upper, 2);
    // The offsets end at 16368 and fit the 16-bit address field, so the single upper-address
    // record before them covers the whole image.
    for (unsigned i = 0; i < data.size(); i += 16)
        record(i, 0, data.data() + i, 16);
    record(0, 1, nullptr, 0);
    std::fclose(f);
    return path;
}

struct PullCase {
    const char *name;
    std::vector<std::string> simArgs;
    const char *pullAfter; // the simulator's log line that marks the moment
    int delayMs;           // from that moment into the transfer or wait
    // Chooses a PatternRun on the open connection instead of a FirmwareRun, which takes the
    // connection over.
    bool pattern;
};

// Runs each case the given number of times and judges the slowest round of all. Returns 0 when
// that took at most 1 s, 3 when it took longer, and 1 when a round could not be measured.
int unplug(int rounds)
{
    const std::string hex = writeHex("/tmp/bench-adapter-firmware.hex");
    if (hex.empty())
        return 1;
    // The delays must land inside the phase each case names. An erase of 60 s is still going on
    // after 1000 ms; with an erase of 0 ms, the 16 KiB image needs about 1.5 s on the paced line,
    // so 400 ms falls within the write.
    const PullCase cases[] = {
        {"firmware run, mid-erase", {"--boot-erase-ms=60000"}, "ERASE:", 1000, false},
        {"firmware run, mid-write", {"--pace", "115200", "--boot-erase-ms=0"}, "ERASE:", 400, false},
        {"pattern run, mid-picture", {"--pace", "115200", "--erase-ms", "20"}, "pattern position 02 erased", 1500,
         true},
    };
    std::printf("from the pull (korvo-sim SIGUSR1) to the run's end, %d rounds each (target: at most 1 s)\n",
                rounds);
    double worst = 0;
    for (const PullCase &c : cases) {
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round) {
            Simulator sim(c.simArgs);
            if (sim.path.empty())
                return 1;
            std::atomic<bool> pulled{false};
            Clock::time_point pullTime;
            // The run blocks this thread until it ends, so the pull has to come from another one,
            // which follows the progress in the simulator's log.
            std::thread puller([&] {
                if (!sim.waitForLog(c.pullAfter, 30000))
                    return;
                // Into the transfer or the wait that follows the moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
                // Stamped before the signal is sent, so the delivery of the signal counts as part
                // of the reaction time.
                pullTime = Clock::now();
                kill(sim.pid, SIGUSR1);
                pulled = true;
            });
            RunResult result;
            {
                Quiet quiet(2);
                Quiet quieter(1);
                auto io = std::make_unique<SIoWin>();
                if (!io->open(sim.path.c_str(), 3, 8, 2, 1))
                    return 1;
                GeneratorConnection generator(std::move(io));
                if (c.pattern) {
                    PatternJob job;
                    job.fileName = QStringLiteral("bars.png");
                    job.picture = QImage(1920, 1080, QImage::Format_RGB32);
                    job.picture.fill(Qt::green);
                    // Must agree with the "position 02" in the log line this case waits for.
                    job.position = 2;
                    PatternRun run(job);
                    result = run.run(generator.korvoIo.get(), nullptr);
                } else {
                    FirmwareJob job;
                    job.fileName = QString::fromStdString(hex);
                    job.portName = QByteArray::fromStdString(sim.path);
                    FirmwareRun run(job);
                    result = run.run(std::move(generator), nullptr);
                }
            }
            // Taken after the block, so closing the connection is included, but before join(), so
            // waiting for the other thread is not.
            const auto ended = Clock::now();
            // pullTime is a plain variable: only after join() is it certain that the other
            // thread's write is finished and visible here.
            puller.join();
            // Both tests are needed. A run can end before any pull, or end by itself just before a
            // late one; in the second case pulled is true but portGone is not set.
            if (!pulled || !result.portGone) {
                std::printf("  %s: the run ended without the pull: %s\n", c.name, qPrintable(result.cause));
                return 1;
            }
            // main() admits only positive round counts, so times has at least one entry when the
            // median and the last element are read.
            times.push_back(std::chrono::duration<double>(ended - pullTime).count());
        }
        std::sort(times.begin(), times.end());
        // After sorting, the last entry is the slowest. The median is the element at size / 2: the
        // second of 3 rounds, and the third of 4, the upper of the two in the middle.
        worst = std::max(worst, times.back());
        std::printf("  %-26s median %.3f s, worst %.3f s\n", c.name, times[times.size() / 2], times.back());
    }
    std::printf("worst %.3f s (target: at most 1 s): %s\n", worst, worst <= 1.0 ? "met" : "MISSED");
    return worst <= 1.0 ? 0 : 3;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A write to a pipe nobody reads now fails with an error instead of ending the process. An
    // ignored signal stays ignored across execv(), so the simulator starts with the same setting.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string what = argc > 1 ? argv[1] : "";
    // Stays -1 unless there are exactly three arguments. atol() gives 0 for text that is no
    // number, so the value > 0 tests below send such input to the usage line and exit code 2.
    long value = -1;
    if (argc == 4)
        value = std::atol(argv[3]);
    if (what == "upload" && (argc == 2 || (argc == 4 && !std::strcmp(argv[2], "--blocks") && value > 0)))
        return upload(argc == 4 ? value : 2000);
    if (what == "flash" && (argc == 2 || (argc == 4 && !std::strcmp(argv[2], "--kib") && value > 0 && value <= 96)))
        return flash(argc == 4 ? unsigned(value) : 32);
    if (what == "unplug" && (argc == 2 || (argc == 4 && !std::strcmp(argv[2], "--rounds") && value > 0)))
        return unplug(argc == 4 ? int(value) : 3);
    std::fprintf(stderr, "usage: bench-adapter upload [--blocks N] | flash [--kib N] | unplug [--rounds N]\n");
    return 2;
}
