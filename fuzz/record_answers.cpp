// Records real device answers as seeds for fuzz_frame_response and
// fuzz_boot_answers: runs operations of the fuzz targets against the
// simulated generator over its pseudo-terminal and writes, for each seed, the
// operations and what the device answered, split where the fuzz targets'
// transport releases answers (at the first read or wait after a request).
//
//   record_answers KORVO_SIM OUT_DIR
//
// writes OUT_DIR/frame_response/*.seed and OUT_DIR/boot_answers/*.seed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BootOperations.h"
#include "FrameOperations.h"
#include "FuzzInput.h"
#include "KorvoIo.h"
#include "SIoWin.h"

namespace {

// The transport of the fuzz targets, turned round: forwards to a real port
// and keeps what it reads, one answer per request, with a silence where the
// client waited in vain before more of the answer came.
class RecordingIo : public SerialIo {
public:
    explicit RecordingIo(std::unique_ptr<SerialIo> inner) : inner_(std::move(inner))
    {
        // read() appends to the last piece, so the list must never be empty, even when bytes come
        // before the first write.
        pieces_.emplace_back(); // what is waiting before any request
    }

    int read(void *buf, unsigned len) override
    {
        startAnswer();
        const int n = inner_->read(buf, len);
        if (n > 0) {
            // Bytes after a silence go into a piece of their own. If read(5) gives 2 bytes and the
            // following read(3) gives 3, the answer is kept as a piece of 2 and an afterSilence
            // piece of 3.
            if (silence_) {
                silence_ = false;
                pieces_.emplace_back(Piece{true, {}});
            }
            const auto *p = static_cast<const uint8_t *>(buf);
            pieces_.back().bytes.insert(pieces_.back().bytes.end(), p, p + n);
        }
        // A short, empty or failed read counts as a silence; it is recorded only if more bytes
        // come before the next request.
        if (n < int(len))
            silence_ = true;
        return n;
    }
    int write(const void *buf, unsigned len) override
    {
        // An empty write is no request. A real one drops the pending silence, which belonged to
        // the end of the previous answer.
        if (len) {
            requestSent_ = true;
            silence_ = false;
        }
        return inner_->write(buf, len);
    }
    const char *name() override { return inner_->name(); }
    int waitReadable(int ms) override
    {
        startAnswer();
        const int r = inner_->waitReadable(ms);
        if (r == 0)
            silence_ = true;
        return r;
    }

    // Joins the pieces in order of arrival. A request that got no bytes still adds its empty
    // answer, so later answers keep their place.
    std::vector<uint8_t> encoded() const
    {
        std::vector<uint8_t> out;
        for (const Piece &p : pieces_) {
            if (p.afterSilence)
                appendFuzzSilence(out);
            appendFuzzAnswer(out, p.bytes.data(), p.bytes.size());
        }
        return out;
    }

private:
    struct Piece {
        bool afterSilence;
        std::vector<uint8_t> bytes;
    };

    // Opens the piece here and not in write(), so several writes without a read between them share
    // one answer.
    void startAnswer()
    {
        if (requestSent_) {
            requestSent_ = false;
            pieces_.emplace_back(Piece{false, {}});
        }
    }

    std::unique_ptr<SerialIo> inner_;
    bool requestSent_ = false;
    bool silence_ = false;
    std::vector<Piece> pieces_;
};

// korvo-sim as a child process; its first line is the terminal's path.
class Simulator {
public:
    // Blocks until the child has printed one line or closed its output. When pipe(), fork() or
    // execv() fails, path() stays empty, which is the sign the callers test.
    Simulator(const std::string &exe, std::vector<std::string> args)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        args.insert(args.begin(), exe);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            // Leaves without running the parent's exit handlers or flushing its copied stdio
            // buffers; the pipe then closes and the parent reads an empty path.
            _exit(127);
        }
        ::close(out[1]);
        char c;
        // The end of output is seen only because the parent closed its own write end first;
        // otherwise a child that died early would block this loop for good.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            path_ += c;
        ::close(out[0]);
    }
    ~Simulator()
    {
        // kill() with -1 would signal every process the user may signal, so a fork that never
        // happened must be skipped. Waiting afterwards leaves no zombie behind.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string &path() const { return path_; }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// Fills the unused parameters with 0 and drops any beyond the seventh: op(OpGetByte, {0x62}) has p
// = 62 00 00 00 00 00 00.
FuzzOperation op(uint8_t code, std::vector<uint8_t> p = {})
{
    FuzzOperation o{code, {0, 0, 0, 0, 0, 0, 0}};
    for (size_t i = 0; i < p.size() && i < 7; ++i)
        o.p[i] = p[i];
    return o;
}

bool save(const std::string &file, const std::vector<FuzzOperation> &ops,
          const std::vector<uint8_t> &answers)
{
    const std::vector<uint8_t> bytes = joinFuzzInput(ops, false, answers);
    FILE *f = std::fopen(file.c_str(), "wb");
    // fclose() belongs to the test because buffered bytes may be written out only then, and a full
    // disk shows up there.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "record_answers: cannot write %s\n", file.c_str());
        return false;
    }
    std::fprintf(stderr, "record_answers: %s (%zu bytes)\n", file.c_str(), bytes.size());
    return true;
}

struct Seed {
    const char *name;
    std::vector<std::string> simArgs;
    std::vector<FuzzOperation> ops;
};

// Gives every seed a simulator of its own, so nothing one seed changes there reaches the next.
// What the operations achieve is not looked at, as failed exchanges are recorded too; only a
// simulator, port or file problem stops the run.
bool recordFrames(const std::string &exe, const std::string &dir)
{
    const std::vector<Seed> seeds = {
        {"probe", {}, {op(OpProbe)}},
        {"registers", {}, {op(OpGetByte, {0x62}), op(OpSetByte, {0x62, 0, 5}), op(OpGetReg62),
                           op(OpGetReg65), op(OpGetValue, {0x58, 0xF8, 0x10})}},
        {"f858-a2", {}, {op(OpReadF858), op(OpWriteA2, {1, 2, 3, 16, 0, 9}), op(OpReadA2, {1})}},
        {"structured", {}, {op(OpWrite6C, {1, 2, 3, 4, 5, 6, 7}), op(OpWrite7C, {1, 2, 3, 4, 5, 6, 7}),
                            op(OpTransact, {0x62, 0x80})}},
        {"erase-done-at-once", {"--erase-ms", "0"}, {op(OpErasePatternSlot, {3})}},
        {"erase-waited-for", {"--erase-ms", "20000"}, {op(OpErasePatternSlot, {4})}},
        {"picture-and-preview", {"--erase-ms", "0"},
         {op(OpConsoleCommand, {1, 7}), op(OpLoadImage, {0x01, 0x03, 5}),
          op(OpLoadLcdImage, {7, 0, 0x00, 0x02, 1}), op(OpWriteBlock, {0x30, 3, 0, 0x40, 2})}},
        {"bootloader-switch", {}, {op(OpEnterBootloader), op(OpProbe, {2})}},
        {"silent", {"--fault", "silent"}, {op(OpProbe), op(OpGetByte, {0x61})}},
        {"bad-checksum", {"--fault", "bad-checksum"}, {op(OpGetReg62)}},
    };
    for (const Seed &seed : seeds) {
        std::vector<std::string> args = seed.simArgs;
        Simulator sim(exe, args);
        auto port = std::make_unique<SIoWin>();
        if (sim.path().empty() || !port->open(sim.path().c_str(), 3, 8, 2, 1))
            return false;
        // The order of declaration matters: korvo uses line by pointer and so must go first, then
        // line releases the port, and sim ends the child last.
        RecordingIo line(std::move(port));
        KorvoIo korvo(&line);
        for (const FuzzOperation &o : seed.ops)
            runFrameOperation(korvo, o);
        if (!save(dir + "/" + seed.name + ".seed", seed.ops, line.encoded()))
            return false;
    }
    return true;
}

bool recordBoot(const std::string &exe, const std::string &dir)
{
    const std::vector<Seed> seeds = {
        {"identify", {}, {op(OpSync), op(OpGet), op(OpGetId)}},
        {"erase-write-go", {}, {op(OpSync), op(OpGlobalErase), op(OpWriteMemory, {0, 0, 0x58, 0x02, 1}),
                                op(OpGo, {0, 0, 0, 8})}},
        {"page-erase-read", {}, {op(OpSync), op(OpPageErase, {1, 0}), op(OpReadMemory, {0, 0, 15, 0})}},
        {"f1-erase-write-verify", {"--boot-part=f1"},
         {op(OpSync), op(OpGet), op(OpEraseAll), op(OpWriteMemory, {0, 0, 0x00, 0x02, 3}),
          op(OpVerifyMemory, {0, 0, 0x00, 0x02, 3}), op(OpGo, {0, 0, 0, 8})}},
        {"f4-extended-erase", {"--boot-part=f4", "--boot-erase-ms=50"},
         {op(OpSync), op(OpGet), op(OpGetId), op(OpWriteUnprotect), op(OpGlobalErase), op(OpEraseAll)}},
        {"verify-differs", {"--boot-corrupt-read=2"},
         {op(OpSync), op(OpGet), op(OpEraseAll), op(OpWriteMemory, {0, 0, 0x00, 0x03, 4}),
          op(OpVerifyMemory, {0, 0, 0x00, 0x03, 4})}},
        {"refused-write", {"--boot-nack-write=2"}, {op(OpSync), op(OpWriteMemory, {0, 0, 0x00, 0x03, 2})}},
    };
    for (const Seed &seed : seeds) {
        Simulator sim(exe, seed.simArgs);
        if (sim.path().empty())
            return false;
        {
            // This connection is not recorded, so the console line stays out of the seed. The
            // block's end destroys the port before the same terminal is opened again with other
            // settings.
            SIoWin generator;
            if (!generator.open(sim.path().c_str(), 3, 8, 2, 1))
                return false;
            generator.print("\r\nISP 32 1\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        auto port = std::make_unique<SIoWin>();
        if (!port->open(sim.path().c_str(), 3, 8, 0, 1))
            return false;
        FuzzLoader boot;
        auto *line = new RecordingIo(std::move(port));
        boot.io = line; // deleted by boot
        for (const FuzzOperation &o : seed.ops)
            runBootOperation(boot, o);
        // line is still valid here, since boot, which deletes it, lives to the end of the loop
        // body.
        if (!save(dir + "/" + seed.name + ".seed", seed.ops, line->encoded()))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: record_answers KORVO_SIM OUT_DIR\n");
        return 2;
    }
    const std::string exe = argv[1], out = argv[2];
    const std::string frames = out + "/frame_response", boots = out + "/boot_answers";
    // The parent directory comes first because mkdir() makes one level only. Its result is
    // ignored: the directories may exist already, and a missing one shows when save() fails.
    for (const std::string &d : {out, frames, boots})
        mkdir(d.c_str(), 0777);
    // The clients' diagnostic lines are not wanted here.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    const bool ok = recordFrames(exe, frames) && recordBoot(exe, boots);
    return ok ? 0 : 1;
}
