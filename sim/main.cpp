// korvo-sim: a simulated Korvo generator on a pseudo-terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "BootloaderSim.h"
#include "GeneratorSim.h"
#include "SimLoop.h"

namespace {

// Turns the command line into three sets of options, for the generator, the bootloader and the
// main loop, then builds a SimLoop around the two devices and lets it run until it stops.
// Arguments are taken from left to right, and the first bad one ends the program before a terminal
// is opened. Once they are read the order matters: the dump folder is made, SIGUSR1 is blocked,
// the terminal is opened, its path is printed, and only then does the loop start. Standard output
// carries the help text or the path, while errors go to standard error, so a script can read the
// path as the first line.
const char usage[] =
    "Usage: korvo-sim [options]\n"
    "\n"
    "Simulates a Korvo video test-pattern generator on a pseudo-terminal: the\n"
    "framed register protocol and the text console at 115200 baud 8N1, and after\n"
    "\"ISP 32 1\" the STM32 system bootloader. Prints the path of the terminal on\n"
    "its first line, logs to standard error, and runs until SIGTERM or SIGINT.\n"
    "\n"
    "Options:\n"
    "  --pace BAUD           every byte takes as long as on a line at BAUD, both\n"
    "                        ways (10 bits a byte for the generator, 11 for the\n"
    "                        bootloader); without it bytes pass at once\n"
    "  --erase-ms N          erasing a pattern position takes N ms (default 3000);\n"
    "                        picture blocks sent meanwhile are lost: no answer,\n"
    "                        and the picture keeps a hole where they belonged\n"
    "  --app-start-ms N      after the bootloader's GO starts the firmware, the\n"
    "                        generator hears nothing for N ms while it comes up\n"
    "                        (default 300; not at the simulator's own start)\n"
    "  --late MS             the generator sends every answer MS ms late\n"
    "  --latency-ms N        a USB serial adapter's latency timer between the\n"
    "                        device and the host, as an FTDI chip has it: what\n"
    "                        the device sends is held until N ms after the\n"
    "                        first byte held, or until --latency-bytes have\n"
    "                        gathered (16 is FTDI's default, 1 a driver in\n"
    "                        low-latency mode; default 0: no adapter)\n"
    "  --latency-bytes N     the bytes that fill the adapter's USB packet and\n"
    "                        go at once (default 62)\n"
    "  --fault FAULT         injects a fault; may be given more than once:\n"
    "      silent              the generator never answers\n"
    "      bad-checksum        frame answers carry a wrong checksum\n"
    "      wrong-identity      frame answers echo a wrong first identity byte\n"
    "      stop-at-block=K     the generator falls silent at picture block K\n"
    "      hangup-at-block=K   the line is hung up at picture block K and the\n"
    "                          simulator exits\n"
    "      slow-preview=MS     every LCD preview block is answered MS ms late\n"
    "  --dump DIR            writes into DIR every picture received for a pattern\n"
    "                        position (pattern-NN.rgb, and pattern-NN.png when it\n"
    "                        holds a full 1920x1080 picture), every LCD preview\n"
    "                        (preview-INDEX.rgb565 and .png, INDEX its first block),\n"
    "                        one line per transfer in transfers.log, and the\n"
    "                        register state in registers.txt (after each transfer\n"
    "                        and at exit), and the bootloader's flash in\n"
    "                        flash.bin from the moment the bootloader first\n"
    "                        runs (what the part held at start until it changes),\n"
    "                        kept up to date with every write and erase\n"
    "  SIGUSR1               pulls the cable now: the line is hung up as by\n"
    "                        hangup-at-block (with --link the device is back\n"
    "                        later, without it the simulator stops)\n"
    "  --link PATH           makes PATH a symbolic link to the terminal and prints\n"
    "                        PATH instead; a hang-up then is a cable pulled and\n"
    "                        plugged in again: the device is back behind PATH\n"
    "                        on a new terminal 500 ms later, in the state it was\n"
    "                        in (without --link the simulator stops)\n"
    "  --exit-on-stdin-eof   also stops when standard input reaches its end\n"
    "  --verbose             logs every frame\n"
    "  --help                shows this text\n"
    "\n"
    "Bootloader options:\n"
    "  --boot-part=PART      the STM32 (bootloader version in brackets):\n"
    "      f1                  STM32F103 medium density (default): product id\n"
    "                          0x0410 [2.2], 128 KiB of flash in 1 KiB pages,\n"
    "                          20 KiB of SRAM, ERASE (0x43) only\n"
    "      f1-64               STM32F103x8: as f1 with 64 KiB of flash\n"
    "      f1-hd               STM32F103 high density: 0x0414 [2.1], 512 KiB\n"
    "                          in 2 KiB pages (0-255), 64 KiB of SRAM, ERASE only\n"
    "      f4                  STM32F407: 0x0413 [3.1], 1 MiB in sectors of 16,\n"
    "                          64 and 128 KiB (0-11), 128 KiB of SRAM, EXTENDED\n"
    "                          ERASE (0x44) only; no bank 2 (0xFFFD is refused)\n"
    "      f4-512              STM32F407VE: as f4 with 512 KiB (sectors 0-7)\n"
    "      f4-2m               STM32F429/439: 0x0419 [7.0], 2 MiB in two banks\n"
    "                          of the f4 layout (sectors 0-11 from 0x08000000,\n"
    "                          12-23 from 0x08100000), 192 KiB of SRAM; EXTENDED\n"
    "                          ERASE 0xFFFF mass, 0xFFFE bank 1, 0xFFFD bank 2\n"
    "      f4-1m               STM32F429xG: 0x0419 [7.0] with 1 MiB, its DB1M\n"
    "                          option bit clear: one bank, sectors 0-11\n"
    "      f4-1m-db1m          the same with DB1M set: two banks of 512 KiB,\n"
    "                          sectors 0-7 from 0x08000000, 12-19 from 0x08080000\n"
    "                        READ MEMORY also reads the flash-size register (the\n"
    "                        size in KiB, 16 bits little-endian: f1 parts at\n"
    "                        0x1FFFF7E0, f4 parts at 0x1FFF7A22) and the unique\n"
    "                        id beside it (0x1FFFF7E0-0x1FFFF7EF,\n"
    "                        0x1FFF7A10-0x1FFF7A23) and on the f4 parts the\n"
    "                        option bytes of bank 1 (0x1FFFC000-0x1FFFC00F, DB1M\n"
    "                        bit 14 of the half-word at 0x1FFFC008); nothing\n"
    "                        there is writable\n"
    "  --boot-flash=old|empty\n"
    "                        what the flash holds at start: old (default) an old\n"
    "                        firmware of 24 KiB from 0x08000000 that GO starts,\n"
    "                        and 64 bytes of settings at the start of the last\n"
    "                        page or sector, 0xFF elsewhere; empty all 0xFF\n"
    "  --boot-no-flash-size  READ MEMORY of the flash-size register and the\n"
    "                        unique id is refused (NACK)\n"
    "  --boot-no-option-bytes\n"
    "                        READ MEMORY of the option bytes is refused (NACK)\n"
    "  --boot-erase-ms=N     an erase of the whole flash takes N ms, a partial\n"
    "                        one its share by size; without it the part's own\n"
    "                        times: f1 parts 20 ms a page (a global erase too),\n"
    "                        f4 parts 500 ms a 16 KiB sector, 1000 ms a 64 KiB\n"
    "                        one, 2000 ms a 128 KiB one, a mass or bank erase\n"
    "                        8000 ms a MiB; bytes sent during an erase are lost\n"
    "  --boot-no-sync        never answers the synchronisation byte\n"
    "  --boot-nack-write=K   NACKs the data of the K-th WRITE MEMORY\n"
    "  --boot-hangup-write=K hangs up once the K-th WRITE MEMORY's data is in\n"
    "  --boot-hangup-address=K:B\n"
    "                        hangs up in the middle of the K-th WRITE MEMORY,\n"
    "                        B (0-4) of its 5 address bytes in\n"
    "  --boot-hangup-data=K:B\n"
    "                        hangs up in the middle of the K-th WRITE MEMORY,\n"
    "                        B bytes of its data block (length, data, checksum;\n"
    "                        0-257) in\n"
    "  --boot-hangup-erase=B hangs up in the middle of the first erase, B of its\n"
    "                        parameter bytes in\n"
    "  --boot-hangup-go=B    hangs up in the middle of the first GO, B (0-4) of\n"
    "                        its 5 address bytes in; with --link the bootloader\n"
    "                        is back still collecting that command\n"
    "  --boot-erase-hang     the first erase never acknowledges\n"
    "  --boot-hangup-erasing hangs up once the first erase has begun; the erase\n"
    "                        goes on, its acknowledgement is lost\n"
    "  --boot-hangup-read=K  hangs up instead of answering the K-th READ MEMORY\n"
    "                        (the flash-size register's read is the first)\n"
    "  --boot-corrupt-read=K flips a bit in the answer to the K-th READ MEMORY\n"
    "  --boot-nack-go        NACKs the address of the first GO\n"
    "  --boot-start-ms=N     hears nothing for N ms after it starts\n"
    "\n"
    "Console: lines end with CR LF. \"DBG 1\"/\"DBG 0\" switch debugging on and off,\n"
    "\"fpw 7c NN\" starts erasing pattern position NN, \"cnd 12\" is answered with\n"
    "\"cnd 12 done\" once the erase is over (at once when none is under way),\n"
    "\"ISP 32 1\" restarts into the bootloader. A frame (0xAA ...) is recognised\n"
    "only at the start of a line. Picture blocks (0x7878, target 0x30) that come\n"
    "while a pattern position is being erased get no answer at all, as from a\n"
    "generator busy erasing: a client waits for \"cnd 12 done\" first.\n";

// Parses a plain decimal number from 0 to max. The result is good only when this returns true: out
// is also written when trailing text or the range check makes it fail, so callers must not use it
// then.
bool number(const char *text, unsigned long long max, unsigned long long &out)
{
    // strtoull itself would skip leading blanks and take a sign, and it turns "-1" into the
    // largest unsigned value. Asking for a digit first refuses these, and the empty string as
    // well, whose first character is the terminating zero.
    if (!text || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    // Base 10 is fixed, so "010" is 10 and not octal 8, and "0x10" stops at the x and is refused
    // below.
    out = std::strtoull(text, &end, 10);
    // The whole text must be used up: "300ms" leaves end at the m and fails. A number too big for
    // the type comes back as the largest value, which the limits used in this file all lie below,
    // so overflow is refused by the range check without looking at errno.
    return *end == '\0' && out <= max;
}

// Reports a usage error and returns the exit status for it, so that main can write "return
// bad(...)". Status 2 keeps these errors apart from the 1 returned when the terminal cannot be
// opened.
int bad(const char *what, const char *arg)
{
    std::fprintf(stderr, "korvo-sim: %s: %s\nTry korvo-sim --help.\n", what, arg);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // The defaults are the member initialisers of these structs, and an option that is not given
    // leaves its member alone. The help text repeats some of them as plain text (3000 and 300 ms,
    // 62 bytes), so a default changed there has to be changed in the usage text too.
    sim::GeneratorOptions generator;
    sim::BootloaderOptions bootloader;
    sim::LoopOptions loop;

    // The index is also moved inside the body, when an option takes the next argument as its
    // value. When a numeric option is repeated, the last one wins.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Help is acted on when its turn comes: a bad argument before it is reported instead, and
        // a "--help" right after an option that wants a value is taken as that value.
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        // The whole argument goes to the bootloader's own parser, and the next argument is not
        // taken as its value here, hence the "--boot-part=PART" form in the help. This has to come
        // before the split at '=' below, where these names are not known and would be refused.
        if (arg.compare(0, 7, "--boot-") == 0) {
            if (!sim::parseBootloaderOption(argv[i], bootloader))
                return bad("unknown or malformed bootloader option", argv[i]);
            continue;
        }
        // The switches without a value are compared whole and handled before the split, or they
        // would swallow the argument after them. "--verbose=1" does not match here and ends as an
        // unknown option.
        if (arg == "--exit-on-stdin-eof") {
            loop.exitOnStdinEof = true;
            continue;
        }
        if (arg == "--verbose") {
            generator.verbose = true;
            continue;
        }

        // Options with a value, as "--name VALUE" or "--name=VALUE".
        std::string name = arg, value;
        // The split is at the first '=', so a value may contain more of them:
        // "--fault=stop-at-block=5" gives the name "--fault" and the value "stop-at-block=5".
        // Written as "--fault stop-at-block=5", the first argument has no '=' and the value is the
        // whole next argument.
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (arg.compare(0, 2, "--") == 0 && i + 1 < argc) {
            // The next argument is taken whatever it looks like: "--pace --verbose" makes
            // "--verbose" the baud rate, which number() then refuses.
            value = argv[++i];
        } else {
            // Reached by a word without leading dashes and by an option that ends the command line
            // without its value.
            return bad("unknown option or missing value", argv[i]);
        }
        unsigned long long n = 0;
        if (name == "--pace") {
            // Zero is refused because paceBaud 0 means no pacing; leaving the option out is the
            // way to ask for that. The upper limit also keeps the cast to long below exact where
            // long has 32 bits.
            if (!number(value.c_str(), 10000000, n) || n == 0)
                return bad("bad baud rate", value.c_str());
            loop.paceBaud = long(n);
        } else if (name == "--erase-ms") {
            // The limit is one hour in milliseconds. Zero is accepted here, as for the other
            // times.
            if (!number(value.c_str(), 3600000, n))
                return bad("bad erase time", value.c_str());
            generator.eraseMs = n;
        } else if (name == "--app-start-ms") {
            if (!number(value.c_str(), 3600000, n))
                return bad("bad start time", value.c_str());
            generator.appStartMs = n;
        } else if (name == "--late") {
            if (!number(value.c_str(), 3600000, n))
                return bad("bad delay", value.c_str());
            generator.lateMs = n;
        } else if (name == "--latency-ms") {
            // Zero is a valid value and the same as the default: no adapter between the device and
            // the host.
            if (!number(value.c_str(), 60000, n))
                return bad("bad latency timer", value.c_str());
            loop.latencyMs = unsigned(n);
        } else if (name == "--latency-bytes") {
            // At least one byte must fill the packet, so zero is refused. The count matters only
            // together with a latency time, since without one there is no adapter to hold bytes.
            if (!number(value.c_str(), 4096, n) || n == 0)
                return bad("bad latency byte count", value.c_str());
            loop.latencyBytes = unsigned(n);
        } else if (name == "--fault") {
            // Each fault is written into the same options object, so several --fault options add
            // up.
            if (!sim::parseGeneratorFault(value, generator))
                return bad("unknown fault", value.c_str());
        } else if (name == "--link") {
            // An empty linkPath means that no link is wanted, so "--link=" would otherwise be
            // dropped silently. The message shows the argument as typed, because the value has
            // nothing to show.
            if (value.empty())
                return bad("missing link path", arg.c_str());
            loop.linkPath = value;
        } else if (name == "--dump") {
            // As with the link, an empty dumpDir stands for "off" and must not come from an option
            // that asks for dumps.
            if (value.empty())
                return bad("missing folder", arg.c_str());
            loop.dumpDir = value;
        } else {
            // An unknown "--name" without '=' has already taken the next argument as its value by
            // now, so the message names the option itself and not argv[i].
            return bad("unknown option", arg.c_str());
        }
    }

    if (!loop.dumpDir.empty()) {
        struct stat st;
        // mkdir is tried only when stat finds nothing at the path. It makes the last folder alone:
        // for "a/b" the folder a must already exist. The process's umask narrows the mode 0777.
        if (stat(loop.dumpDir.c_str(), &st) != 0 && mkdir(loop.dumpDir.c_str(), 0777) != 0)
            return bad("cannot create the dump folder", loop.dumpDir.c_str());
    }

    // A cable pulled (SIGUSR1) as soon as the path is out must not end the
    // simulator: the loop takes the signal from its start on.
    sigset_t pull;
    // The set must be emptied before a signal is added, as a sigset_t on the stack starts with
    // undefined contents.
    sigemptyset(&pull);
    sigaddset(&pull, SIGUSR1);
    // SIGUSR1 ends a process by default. While blocked it stays pending instead, and several that
    // arrive in that time count as one. SIG_BLOCK adds to the current mask, so other signals keep
    // their state. This must stay ahead of the printing of the path, since a client may send the
    // signal as soon as it has read it.
    sigprocmask(SIG_BLOCK, &pull, nullptr);

    // The loop takes ownership of both devices through the unique_ptrs. The options are complete
    // by now; changing these structs afterwards would not reach the loop, which keeps its own
    // copy.
    sim::SimLoop sim(loop, std::make_unique<sim::GeneratorSim>(generator),
                     sim::makeBootloader(bootloader));
    std::string path = sim.openTerminal();
    // openTerminal() has already logged the reason, so only the exit status is left to give.
    if (path.empty())
        return 1;
    std::printf("%s\n", path.c_str());
    // Into a pipe or a file, standard output is buffered in full, and run() does not return until
    // the simulator stops. Without the flush, a script waiting for the path would wait all that
    // time.
    std::fflush(stdout);
    // Blocks until a stop signal, a hang-up without a link or, when asked for, the end of standard
    // input; its status becomes the program's.
    return sim.run();
}
