// Times a verified firmware update into the simulated generator's STM32
// bootloader, paced like a real 115200-baud line (11 bits a byte), with our
// client and with stm32flash, each on a fresh simulator, for every case
// given: a part (korvo-sim --boot-part) and a HEX file.
//
//   bench-flash KORVO_SIM STM32FLASH STAMP_LIBRARY BAUD PART:FILE.hex...
//
// Ours is the bootloader sequence the firmware run makes (runs/FirmwareRun):
// synchronise, GET, GET ID, read the flash-size register, check that the
// image fits, erase the pages or sectors the image covers with eraseList,
// write the image piece by piece, read every piece back, GO. stm32flash runs
// as "-b BAUD -m 8n1 -w FILE -v -g 0x08000000" (8n1: a pseudo-terminal
// cannot keep parity).
//
// Both are timed from their first synchronisation byte to the arrival of
// GO's acknowledgement. That leaves out, for ours, what the firmware run
// does before it (switching the generator, the 2 s of quiet line sync()
// waits for) and after it (asking the started generator at 8N1); for
// stm32flash, its start-up. Ours notes both moments through a transport
// that wraps the real one; stm32flash through the stamp library
// (SyncStamp.cpp) loaded into it, which notes its first write of 0x7F and
// its last read from that line. stm32flash's whole run, process start to
// exit, is printed too.
//
// For each case: the times, ours phase by phase, what the simulator logged
// as erased for each client, the bytes on the line, and the ratio of ours to
// stm32flash's (target: at most 1.01). For a part whose flash is in sectors
// (the F4 parts) also the moonshot: ours against the least the update can
// take, the wire time of the write and the read-back (every byte of the
// commands, the addresses, the data and the acknowledgements, at 11 bits a
// byte) plus the simulator's erase time for the sectors the image covers
// (target: at most 1.05).
//
// KORVO_WINDOWS_TIMER set (not 0): our client's sleeps and waits last as on
// Windows at its default 15.625 ms timer resolution (stm32flash is not
// affected); the target of the ratio to stm32flash is then at most 1.05.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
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
#include <time.h>
#include <unistd.h>

#include "FirmwareChecks.h"
#include "FirmwareImage.h"
#include "FlashLayout.h"
#include "SIoWin.h"
#include "SerialIo.h"
#include "Stm32Bootload.h"
#include "SyncStamps.h"

namespace {

// The monotonic clock in nanoseconds, as the stamp library reads it.
int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double secondsBetween(int64_t from, int64_t to)
{
    return double(to - from) / 1e9;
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
    int stdinFd = -1;

    // env: "NAME=VALUE" entries added to the child's environment.
    Child(const std::vector<std::string> &args, bool keepStdin, const char *errPath,
          const std::vector<std::string> &env = {})
    {
        int pipeOut[2], pipeIn[2];
        if (pipe2(pipeOut, O_CLOEXEC) != 0)
            return;
        if (pipe2(pipeIn, O_CLOEXEC) != 0) {
            ::close(pipeOut[0]);
            ::close(pipeOut[1]);
            return;
        }
        std::vector<char *> argv;
        std::vector<std::string> copy = args;
        for (std::string &a : copy)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> envCopy = env;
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
            for (std::string &e : envCopy)
                putenv(&e[0]);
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

    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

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
};

// What the simulator logged as erased: its erase commands, their time and
// what they named.
struct EraseLog {
    unsigned commands = 0;
    double seconds = 0;
    std::string what;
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

    Simulator(const std::string &exe, const std::string &part, long baud, const std::string &dumpDir)
        : dump(dumpDir), log(logIn(dumpDir)),
          child({exe, "--boot-part=" + part, "--pace", std::to_string(baud), "--dump", dumpDir,
                 "--exit-on-stdin-eof"},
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

    // From its log lines "ERASE: erasing N of M pages, B bytes, in T ms: WHAT".
    EraseLog erases() const
    {
        std::ifstream f(log);
        std::string line;
        EraseLog e;
        while (std::getline(f, line)) {
            const size_t at = line.find(" erasing ");
            const size_t in = line.rfind(" in ");
            if (at == std::string::npos || in == std::string::npos || in < at)
                continue;
            ++e.commands;
            e.seconds += std::atof(line.c_str() + in + 4) / 1000.0;
            const size_t colon = line.find(": ", in);
            if (colon != std::string::npos)
                e.what += (e.what.empty() ? "" : "; ") + line.substr(colon + 2);
        }
        return e;
    }
};

// Our client's transport, wrapped: notes when the first synchronisation
// byte goes out and counts the bytes on the line from then on. Deleting it
// deletes the real one.
class TimedIo : public SerialIo {
public:
    explicit TimedIo(SerialIo *real) : real_(real) {}
    ~TimedIo() override { delete real_; }

    TimedIo(const TimedIo &) = delete;
    TimedIo &operator=(const TimedIo &) = delete;

    bool open(const char *name, int baudIndex, int dataBits, int parity, int stopBits) override
    {
        return real_->open(name, baudIndex, dataBits, parity, stopBits);
    }
    int vprint(const char *fmt, va_list args) override { return real_->vprint(fmt, args); }
    int read(void *buf, unsigned len) override
    {
        const int n = real_->read(buf, len);
        if (firstSyncNs && n > 0)
            bytesRead += n;
        return n;
    }
    int write(const void *buf, unsigned len) override
    {
        noteSync(static_cast<const uint8_t *>(buf), len);
        const int n = real_->write(buf, len);
        if (firstSyncNs && n > 0)
            bytesWritten += n;
        return n;
    }
    int putByte(uint8_t c) override
    {
        noteSync(&c, 1);
        const int n = real_->putByte(c);
        if (firstSyncNs && n > 0)
            bytesWritten += n;
        return n;
    }
    bool flushInput(int ms) override { return real_->flushInput(ms); }
    FlushReport lastFlush() const override { return real_->lastFlush(); }
    const char *name() override { return real_->name(); }
    int waitReadable(int ms) override { return real_->waitReadable(ms); }

    int64_t firstSyncNs = 0;
    int64_t bytesWritten = 0;
    int64_t bytesRead = 0;

private:
    void noteSync(const uint8_t *bytes, unsigned len)
    {
        if (!firstSyncNs && len > 0 && bytes[0] == Stm32Bootload::SyncByte)
            firstSyncNs = nowNs();
    }

    SerialIo *real_;
};

// The bytes on the line, both ways, of writing the pieces and reading them
// back in blocks of up to 256 bytes. A block written is the command and its
// complement (2), ACK, the address and its checksum (5), ACK, the length
// byte, the data, their checksum and ACK: 12 bytes more than its data. A
// block read is the command and its complement, ACK, the address and its
// checksum, ACK, the count and its complement (2), ACK and the data: 12
// more as well. A write goes out in whole words.
uint64_t writeAndReadBackBytes(const std::vector<FirmwareSegment> &pieces)
{
    constexpr uint64_t perBlock = 12;
    uint64_t bytes = 0;
    for (const FirmwareSegment &piece : pieces) {
        const uint64_t lead = piece.address & 3u;
        const uint64_t written = (lead + piece.bytes.size() + 3u) & ~uint64_t(3);
        const uint64_t read = piece.bytes.size();
        bytes += written + (written + Stm32Bootload::MaxBlock - 1) / Stm32Bootload::MaxBlock * perBlock;
        bytes += read + (read + Stm32Bootload::MaxBlock - 1) / Stm32Bootload::MaxBlock * perBlock;
    }
    return bytes;
}

// What the simulator takes to erase one unit with its own times: an F1
// page 20 ms; an F4 sector 500 ms for 16 KiB, 1 s for 64 KiB, 2 s for
// 128 KiB.
double simulatedEraseSeconds(const FlashUnit &unit, bool sectors)
{
    if (!sectors)
        return 0.020;
    if (unit.size <= 16u * 1024u)
        return 0.5;
    if (unit.size <= 64u * 1024u)
        return 1.0;
    return 2.0;
}

// Page or sector numbers as "0-5, 11".
std::string unitList(const std::vector<FlashUnit> &units)
{
    std::string text;
    for (size_t i = 0; i < units.size();) {
        size_t j = i;
        while (j + 1 < units.size() && units[j + 1].number == units[j].number + 1)
            ++j;
        if (!text.empty())
            text += ", ";
        text += std::to_string(units[i].number);
        if (j > i)
            text += "-" + std::to_string(units[j].number);
        i = j + 1;
    }
    return text;
}

// Our update, phase by phase, with what it found out about the part.
struct OursRun {
    bool ok = false;
    std::string failure;
    double total = 0;    // first synchronisation byte to GO's acknowledgement
    double identify = 0; // synchronisation, GET, GET ID
    double flashSize = 0;
    double erase = 0;
    double write = 0;
    double readBack = 0;
    double go = 0;
    int64_t bytesWritten = 0;
    int64_t bytesRead = 0;
    uint16_t productId = 0;
    uint32_t flashBytes = 0;
    bool listed = false;          // erased a list of pages or sectors, not the whole flash
    std::vector<FlashUnit> units; // the ones the image covers
    bool sectors = false;
};

// The firmware run's bootloader sequence, from the opening of the port to
// GO, on the simulator's terminal.
OursRun runOurs(const std::string &port, const FirmwareImage &image)
{
    OursRun run;
    Stm32Bootload boot;
    Quiet diagnostics(1); // "res: 0x79" and the like
    // openPort's two steps, with our transport wrapped around the real one.
    TimedIo *io = new TimedIo(new SIoWin);
    boot.io = io;
    if (!io->open(port.c_str(), 3, 8, 0, 1)) {
        run.failure = "cannot open the port";
        return run;
    }
    if (boot.sync() != BootOk) {
        run.failure = "the bootloader did not answer the synchronisation";
        return run;
    }
    // As the firmware run does: a GET that goes astray gets a second
    // synchronisation.
    bool identified = boot.get(nullptr, nullptr) == BootOk && boot.getId(&run.productId) == BootOk;
    if (!identified && boot.sync() == BootOk)
        identified = boot.get(nullptr, nullptr) == BootOk && boot.getId(&run.productId) == BootOk;
    if (!identified) {
        run.failure = "GET or GET ID failed";
        return run;
    }
    const int64_t identifiedNs = nowNs();

    // The flash size from the part's register, else the largest with its id.
    const uint32_t tableBytes = stm32FlashSize(run.productId);
    if (const uint32_t reg = stm32FlashSizeRegister(run.productId)) {
        uint8_t kib[2] = {0, 0};
        if (boot.readMemory(reg, kib, 2) == BootOk) {
            const uint32_t bytes = (uint32_t(kib[0]) | uint32_t(kib[1]) << 8) * 1024u;
            if (bytes > 0 && bytes <= tableBytes)
                run.flashBytes = bytes;
        } else if (boot.sync() != BootOk) {
            run.failure = "no answer after the read of the flash size";
            return run;
        }
    }
    if (run.flashBytes == 0)
        run.flashBytes = tableBytes;
    if (!checkFirmwareInFlash(image, "image", run.flashBytes, run.productId).empty()) {
        run.failure = "the image does not fit the part's flash";
        return run;
    }
    const FlashLayout layout = stm32FlashLayout(run.productId, run.flashBytes);
    run.sectors = layout.sectors;
    run.listed = layout.known() && flashUnitsFor(layout, image, run.units);
    for (const FlashUnit &unit : run.units) {
        if (unit.number > 0xFF && !boot.offers(Stm32Bootload::CmdExtendedErase))
            run.listed = false;
    }
    const int64_t sizedNs = nowNs();

    // One command a page or sector, each waited for as long as that unit takes.
    if ((run.listed ? boot.eraseList(run.units) : boot.eraseAll()) != BootOk) {
        run.failure = "the erase failed";
        return run;
    }
    const int64_t erasedNs = nowNs();

    const std::vector<FirmwareSegment> pieces = firmwareWritePieces(image);
    for (const FirmwareSegment &piece : pieces) {
        if (boot.writeMemory(piece.address, piece.bytes.data(), static_cast<uint32_t>(piece.bytes.size())) !=
            BootOk) {
            run.failure = "the write failed";
            return run;
        }
    }
    const int64_t writtenNs = nowNs();
    for (const FirmwareSegment &piece : pieces) {
        if (boot.verifyMemory(piece.address, piece.bytes.data(), static_cast<uint32_t>(piece.bytes.size())) !=
            BootOk) {
            run.failure = "the read-back failed or differs";
            return run;
        }
    }
    const int64_t checkedNs = nowNs();
    if (boot.go(stm32FlashStart) != BootOk) {
        run.failure = "GO failed";
        return run;
    }
    const int64_t wentNs = nowNs();

    run.total = secondsBetween(io->firstSyncNs, wentNs);
    run.identify = secondsBetween(io->firstSyncNs, identifiedNs);
    run.flashSize = secondsBetween(identifiedNs, sizedNs);
    run.erase = secondsBetween(sizedNs, erasedNs);
    run.write = secondsBetween(erasedNs, writtenNs);
    run.readBack = secondsBetween(writtenNs, checkedNs);
    run.go = secondsBetween(checkedNs, wentNs);
    run.bytesWritten = io->bytesWritten;
    run.bytesRead = io->bytesRead;
    run.ok = true;
    return run;
}

// stm32flash's update: from its first synchronisation byte to its last
// read (GO's acknowledgement), and its whole process.
struct TheirsRun {
    bool ok = false;
    bool stamped = false; // the stamp library noted the line
    double total = 0;
    double process = 0;
    double startUp = 0; // process start to the first synchronisation byte
    int64_t bytesWritten = 0;
    int64_t bytesRead = 0;
};

TheirsRun runStm32flash(const std::string &exe, const std::string &stampLibrary, const std::string &stampFile,
                        const std::string &hexFile, long baud, const std::string &port)
{
    TheirsRun run;
    {
        // The stamp library maps this file: it must exist at its full size.
        SyncStamps zero;
        std::ofstream f(stampFile, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(&zero), sizeof zero);
    }
    char start[16];
    std::snprintf(start, sizeof start, "0x%08x", stm32FlashStart);
    const std::vector<std::string> args{exe, "-b", std::to_string(baud), "-m", "8n1", "-w", hexFile, "-v", "-g",
                                        start, port};
    const int64_t t0 = nowNs();
    Child flash(args, false, nullptr, {"LD_PRELOAD=" + stampLibrary, "KORVO_BENCH_STAMPS=" + stampFile});
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(flash.out, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    const int status = flash.wait();
    const int64_t t1 = nowNs();
    if (status != 0) {
        std::fprintf(stderr, "%s", text.c_str());
        return run;
    }
    SyncStamps stamps;
    std::ifstream f(stampFile, std::ios::binary);
    f.read(reinterpret_cast<char *>(&stamps), sizeof stamps);
    run.process = secondsBetween(t0, t1);
    run.stamped = f && stamps.firstSyncNs > 0 && stamps.lastReadNs > stamps.firstSyncNs;
    if (run.stamped) {
        run.total = secondsBetween(stamps.firstSyncNs, stamps.lastReadNs);
        run.startUp = secondsBetween(t0, stamps.firstSyncNs);
        run.bytesWritten = stamps.bytesWritten;
        run.bytesRead = stamps.bytesRead;
    } else {
        run.total = run.process;
    }
    run.ok = true;
    return run;
}

bool flashHolds(const std::vector<uint8_t> &flash, const FirmwareImage &image)
{
    for (const FirmwareSegment &segment : image.segments) {
        const size_t offset = segment.address - stm32FlashStart;
        if (flash.size() < offset + segment.bytes.size() ||
            !std::equal(segment.bytes.begin(), segment.bytes.end(), flash.begin() + offset))
            return false;
    }
    return true;
}

int fail(const std::string &what)
{
    std::fprintf(stderr, "bench-flash: %s\n", what.c_str());
    return 1;
}

std::string upper(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// One case's verdicts, for the summary at the end.
struct Verdict {
    std::string label;
    double ratio = 0;
    bool moonshot = false;
    double moonshotRatio = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench-flash KORVO_SIM STM32FLASH STAMP_LIBRARY BAUD PART:FILE.hex...\n");
        return 2;
    }
    const std::string sim = argv[1], stm32flash = argv[2], stampLibrary = argv[3];
    const long baud = std::atol(argv[4]);
    if (baud <= 0)
        return fail("bad baud rate");
    std::signal(SIGPIPE, SIG_IGN);

    // KORVO_WINDOWS_TIMER: our client's sleeps and waits last as on Windows
    // at its default timer resolution (stm32flash is not affected).
    const char *model = std::getenv("KORVO_WINDOWS_TIMER");
    const bool windowsTimer = model && *model && std::strcmp(model, "0") != 0;
    const double target = windowsTimer ? 1.05 : 1.01;
    constexpr double moonshotTarget = 1.05;
    const double byteSeconds = 11.0 / double(baud);

    char dirTemplate[] = "/tmp/bench-flash-XXXXXX";
    if (!mkdtemp(dirTemplate))
        return fail("cannot make a temporary folder");
    const std::string work = dirTemplate;
    struct Cleanup {
        std::string dir;
        ~Cleanup()
        {
            const std::string rm = "rm -rf '" + dir + "'";
            if (std::system(rm.c_str()) != 0)
                std::fprintf(stderr, "bench-flash: cannot remove %s\n", dir.c_str());
        }
    } cleanup{work};

    std::printf("korvo-sim --pace %ld: 11 bits a byte, %.1f us a byte; timed from the first synchronisation "
                "byte to GO's acknowledgement%s\n",
                baud, byteSeconds * 1e6, windowsTimer ? "; ours under the Windows timer model" : "");
    std::vector<Verdict> verdicts;
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t colon = arg.find(':');
        if (colon == std::string::npos || colon == 0)
            return fail("expected PART:FILE.hex, not " + arg);
        const std::string part = arg.substr(0, colon), hexFile = arg.substr(colon + 1);

        FirmwareImage image;
        std::string reason;
        if (!readFirmwareImage(hexFile.c_str(), image, &reason))
            return fail(reason);
        if (!checkFirmwareImage(image).empty())
            return fail(hexFile + ": " + checkFirmwareImage(image));
        const std::vector<FirmwareSegment> pieces = firmwareWritePieces(image);
        const std::string label = upper(part) + " " + std::to_string(image.dataBytes() / 1024u) + " KiB";
        std::printf("\n%s: %u bytes from 0x%08x in %zu segment%s, korvo-sim --boot-part=%s\n", label.c_str(),
                    image.dataBytes(), image.start(), image.segments.size(),
                    image.segments.size() == 1 ? "" : "s", part.c_str());

        const std::string caseDir = work + "/" + std::to_string(i);
        ::mkdir(caseDir.c_str(), 0777);
        OursRun ours;
        EraseLog oursErased;
        {
            Simulator s(sim, part, baud, caseDir + "/ours");
            if (s.path.empty())
                return fail("korvo-sim did not start");
            ours = runOurs(s.path, image);
            if (!ours.ok)
                return fail("ours: " + ours.failure);
            if (!flashHolds(s.flash(), image))
                return fail("ours: the simulated flash does not hold the image");
            oursErased = s.erases();
        }
        TheirsRun theirs;
        EraseLog theirsErased;
        {
            Simulator s(sim, part, baud, caseDir + "/stm32flash");
            if (s.path.empty())
                return fail("korvo-sim did not start");
            theirs = runStm32flash(stm32flash, stampLibrary, caseDir + "/stamps", hexFile, baud, s.path);
            if (!theirs.ok)
                return fail("stm32flash failed");
            if (!flashHolds(s.flash(), image))
                return fail("stm32flash: the simulated flash does not hold the image");
            theirsErased = s.erases();
        }

        const char *unitName = ours.sectors ? "sectors" : "pages";
        std::printf("  ours:          %6.2f s: sync, GET and GET ID %.3f s, flash size %.3f s, erase %.2f s, "
                    "write %.2f s, read-back %.2f s, GO %.3f s\n",
                    ours.total, ours.identify, ours.flashSize, ours.erase, ours.write, ours.readBack, ours.go);
        std::printf("                 erased %s (the image covers %s %s); the simulator: %u command%s, %.2f s\n",
                    ours.listed ? "a list" : "the whole flash", unitName, unitList(ours.units).c_str(),
                    oursErased.commands, oursErased.commands == 1 ? "" : "s", oursErased.seconds);
        std::printf("                 on the line: %lld bytes out, %lld in\n", (long long)ours.bytesWritten,
                    (long long)ours.bytesRead);
        if (theirs.stamped) {
            std::printf("  stm32flash -v: %6.2f s (its whole process %.2f s, of which %.3f s before its first "
                        "synchronisation byte)\n",
                        theirs.total, theirs.process, theirs.startUp);
        } else {
            std::printf("  stm32flash -v: %6.2f s, its whole process (the stamp library noted nothing: start-up "
                        "included)\n",
                        theirs.total);
        }
        std::printf("                 the simulator: %u erase command%s, %.2f s: %s\n", theirsErased.commands,
                    theirsErased.commands == 1 ? "" : "s", theirsErased.seconds, theirsErased.what.c_str());
        if (theirs.stamped)
            std::printf("                 on the line: %lld bytes out, %lld in\n", (long long)theirs.bytesWritten,
                        (long long)theirs.bytesRead);

        Verdict v;
        v.label = label;
        v.ratio = ours.total / theirs.total;
        std::printf("  ours / stm32flash -v: %.3f (target: at most %.2f): %s\n", v.ratio, target,
                    v.ratio <= target ? "met" : "MISSED");

        // The least the update can take: the write and the read-back on the
        // line, and the erase of what the image covers at the simulator's times.
        const uint64_t wireBytes = writeAndReadBackBytes(pieces);
        const double wire = double(wireBytes) * byteSeconds;
        double erase = 0;
        for (const FlashUnit &unit : ours.units)
            erase += simulatedEraseSeconds(unit, ours.sectors);
        const double floor = wire + erase;
        std::printf("  floor: %.2f s = write and read-back on the line %.2f s (%llu bytes) + erase of %s %s "
                    "%.2f s\n",
                    floor, wire, (unsigned long long)wireBytes, unitName, unitList(ours.units).c_str(), erase);
        if (ours.sectors) {
            v.moonshot = true;
            v.moonshotRatio = ours.total / floor;
            std::printf("  moonshot, ours / floor: %.3f (target: at most %.2f): %s\n", v.moonshotRatio,
                        moonshotTarget, v.moonshotRatio <= moonshotTarget ? "met" : "MISSED");
        }
        std::fflush(stdout);
        verdicts.push_back(v);
    }

    std::printf("\n");
    for (const Verdict &v : verdicts) {
        std::printf("%s: verified update, ours / stm32flash -v: %.3f (target: at most %.2f): %s\n",
                    v.label.c_str(), v.ratio, target, v.ratio <= target ? "met" : "MISSED");
        if (v.moonshot)
            std::printf("%s: moonshot, ours / (line time of write and read-back + erase): %.3f (target: at "
                        "most %.2f): %s\n",
                        v.label.c_str(), v.moonshotRatio, moonshotTarget,
                        v.moonshotRatio <= moonshotTarget ? "met" : "MISSED");
    }
    return 0;
}
