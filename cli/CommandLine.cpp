/*
 * Turns korvo-cli's argument list into one CommandLine value and holds the command words and help
 * texts that go with it. The parser walks the arguments once, filling fields and noting the long
 * options by name; only after the walk, with the command known, does it check which options and
 * files that command may have. Nothing is printed and no file or port is touched here: a problem
 * is left as text in the error field. A caller therefore has to look at error first, then at help
 * and version, and only then at the other fields, which may be half filled until those are ruled
 * out.
 */
#include "CommandLine.h"

namespace {

// The match is exact and case-sensitive, so "Ports" gives None. None also comes back for "help",
// which is why the parser tests for that word itself before it calls a word unknown.
CommandLine::Command commandOf(const QString &word)
{
    if (word == QLatin1String("ports"))
        return CommandLine::Ports;
    if (word == QLatin1String("probe"))
        return CommandLine::Probe;
    if (word == QLatin1String("firmware"))
        return CommandLine::Firmware;
    if (word == QLatin1String("pattern"))
        return CommandLine::Pattern;
    return CommandLine::None;
}

// Whether command takes option (without its leading dashes).
bool takes(CommandLine::Command command, const QString &option)
{
    // Each option the parser adds to its list needs a line in this function: a name not found here
    // falls through to false and is then refused for all commands.
    if (option == QLatin1String("port"))
        return command == CommandLine::Probe || command == CommandLine::Firmware || command == CommandLine::Pattern;
    if (option == QLatin1String("position"))
        return command == CommandLine::Pattern;
    if (option == QLatin1String("all") || option == QLatin1String("station") || option == QLatin1String("report"))
        return command == CommandLine::Firmware || command == CommandLine::Pattern;
    if (option == QLatin1String("bootloader") || option == QLatin1String("no-verify") ||
        option == QLatin1String("mass-erase") || option == QLatin1String("start-wait"))
        return command == CommandLine::Firmware;
    if (option == QLatin1String("watch"))
        return command == CommandLine::Ports;
    return false;
}

} // namespace

// Counts the way the ports were asked for, not the devices found: --all and --station are several
// even if one generator turns up, while a single --port is not.
bool severalGenerators(const CommandLine &line)
{
    return line.ports.size() > 1 || line.all || line.station;
}

// The reverse of commandOf: the words in the two must stay the same, as error messages built from
// this one tell the user what to type. None gives a null string.
QString commandName(CommandLine::Command command)
{
    switch (command) {
    case CommandLine::Ports: return QStringLiteral("ports");
    case CommandLine::Probe: return QStringLiteral("probe");
    case CommandLine::Firmware: return QStringLiteral("firmware");
    case CommandLine::Pattern: return QStringLiteral("pattern");
    case CommandLine::None: break;
    }
    return QString();
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    // Fields whose option is absent keep the values CommandLine starts with. The check for a
    // missing --position below relies on that start value being negative.
    CommandLine line;
    QStringList files;
    // Holds the long options that take part in the command check, wherever they stand on the line,
    // and doubles as the record that finds one given twice. Help, version, quiet and verbose never
    // enter it.
    QStringList later; // options seen before the command, checked once it is known

    // The loop condition also tests error, so setting it and going on with continue is enough to
    // stop the walk, and the first faulty argument is the one reported.
    for (int i = 0; i < arguments.size() && line.error.isEmpty(); ++i) {
        const QString &arg = arguments[i];
        // All that follows "--" is a file name, even with a leading dash, so "pattern --port COM3
        // --position 2 -- -x.png" reads the file -x.png. A command word after it is not taken as
        // the command either.
        if (arg == QLatin1String("--")) {
            files += arguments.mid(i + 1);
            break;
        }
        // Help does not end the walk: a command named later is still picked up, as in "--help
        // firmware", and a bad option later on is still an error.
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            line.help = true;
        } else if (arg == QLatin1String("--version")) {
            line.version = true;
        } else if (arg == QLatin1String("-q") || arg == QLatin1String("--quiet")) {
            // Given twice, in either spelling, like any other option.
            if (line.quiet)
                line.error = QStringLiteral("--quiet given twice");
            // Quiet and verbose stay out of the list that takes() is asked about, so they go with
            // every command, and their own flags serve to notice a repeat.
            line.quiet = true;
        } else if (arg == QLatin1String("-v") || arg == QLatin1String("--verbose")) {
            if (line.verbose)
                line.error = QStringLiteral("--verbose given twice");
            line.verbose = true;
        } else if (arg.startsWith(QLatin1String("--"))) {
            QString name = arg.mid(2), value;
            bool hasValue = false;
            // Only the first equals sign splits: "--report=a=b.jsonl" gives the name report and
            // the value a=b.jsonl. For "--port=" hasValue is true with an empty value, so the next
            // argument is not swallowed and the empty name is refused further down.
            const int eq = name.indexOf(QLatin1Char('='));
            if (eq >= 0) {
                value = name.mid(eq + 1);
                name = name.left(eq);
                hasValue = true;
            }
            // A second value would silently win over the first: which one
            // was meant cannot be known.
            // --port may come again: firmware and pattern take several
            // (checked once the command is known).
            if (later.contains(name) && name != QLatin1String("port")) {
                line.error = QStringLiteral("--") + name + QStringLiteral(" given twice");
                continue;
            }
            // These options are plain switches. A name added to this list also needs its own
            // branch in the conditional chain below, whose last arm is massErase: without one, the
            // new switch would turn on the mass erase.
            if (name == QLatin1String("bootloader") || name == QLatin1String("no-verify") ||
                name == QLatin1String("mass-erase") || name == QLatin1String("watch") ||
                name == QLatin1String("all") || name == QLatin1String("station")) {
                // The conditional chain after this test picks one of the fields as an lvalue and
                // sets it. That also happens after "--all=yes", but the error then ends the parse
                // before the flag is used.
                if (hasValue)
                    line.error = QStringLiteral("--") + name + QStringLiteral(" takes no value");
                (name == QLatin1String("bootloader")   ? line.bootloader
                 : name == QLatin1String("no-verify") ? line.noVerify
                 : name == QLatin1String("watch")     ? line.watch
                 : name == QLatin1String("all")       ? line.all
                 : name == QLatin1String("station")   ? line.station
                                                       : line.massErase) = true;
                later << name;
                continue;
            }
            // What gets past this test needs a value. A name added here needs a branch below too,
            // since the final else treats whatever is left as --position.
            if (name != QLatin1String("port") && name != QLatin1String("position") &&
                name != QLatin1String("start-wait") && name != QLatin1String("report")) {
                line.error = QStringLiteral("unknown option --") + name;
                continue;
            }
            if (!hasValue) {
                if (i + 1 >= arguments.size()) {
                    line.error = QStringLiteral("--") + name + QStringLiteral(" needs a value");
                    continue;
                }
                // Takes the next argument whatever it looks like and steps over it. So "--position
                // -1" reaches the range check and gets its message, instead of being reported as
                // the unknown option -1.
                value = arguments[++i];
            }
            later << name;
            if (name == QLatin1String("port")) {
                if (value.isEmpty())
                    line.error = QStringLiteral("--port needs a port name");
                // The port field keeps the first name given, while ports collects all of them in
                // order. The test must come before hasPort is set, or port would stay empty.
                if (!line.hasPort)
                    line.port = value.toLocal8Bit();
                line.ports << value.toLocal8Bit();
                line.hasPort = true;
            } else if (name == QLatin1String("report")) {
                if (value.isEmpty())
                    line.error = QStringLiteral("--report needs a file name");
                line.report = value;
            } else if (name == QLatin1String("start-wait")) {
                bool ok = false;
                const double seconds = value.toDouble(&ok);
                // Written as !(seconds >= 0.0) so that NaN, which compares false with everything,
                // is refused as well. The upper limit keeps the conversion to unsigned in range:
                // 600 seconds become 600000 ms. Adding 0.5 rounds to the nearest millisecond, so
                // 0.0006 s is 0.6 + 0.5 = 1.1 and gives 1 ms.
                if (!ok || !(seconds >= 0.0) || seconds > 600.0)
                    line.error = QStringLiteral("--start-wait takes a number of seconds from 0 to 600, not ") + value;
                else
                    line.startWaitMs = static_cast<unsigned>(seconds * 1000.0 + 0.5);
            } else {
                bool ok = false;
                // A failed conversion returns 0, which is a valid position, so ok has to be tested
                // along with the range: "abc" must not end up meaning pattern 0.
                const int n = value.toInt(&ok);
                if (!ok || n < 0 || n > 9)
                    line.error = QStringLiteral("--position takes a pattern position from 0 to 9, not ") + value;
                line.position = n;
            }
        } else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            // Short options cannot be joined, so "-qv" ends here. A lone "-" does not: it counts
            // as an ordinary word, a file name once the command is known.
            line.error = QStringLiteral("unknown option ") + arg;
        } else if (line.command == CommandLine::None && files.isEmpty()) {
            // The first plain word is the command. After "help" the command is still None, so the
            // next word comes through here again: "help firmware" sets help and then Firmware, and
            // "help nonsense" is an unknown command.
            line.command = commandOf(arg);
            if (line.command == CommandLine::None && arg != QLatin1String("help"))
                line.error = QStringLiteral("unknown command ") + arg;
            if (arg == QLatin1String("help"))
                line.help = true;
        } else {
            files << arg;
        }
    }
    if (!line.error.isEmpty())
        return line;

    // "help COMMAND" asks for that command's help.
    if (line.help && line.command == CommandLine::None && files.size() == 1 && commandOf(files[0]) != CommandLine::None) {
        // Reached when the command word stands behind "--", as in "help -- firmware", because it
        // was then filed as a file name. Without "--" the loop has already set the command.
        line.command = commandOf(files[0]);
        files.clear();
    }
    // Returns before the checks on completeness, so "firmware --help" is not turned down for its
    // missing port and file.
    if (line.help || line.version)
        return line;

    if (line.quiet && line.verbose) {
        line.error = QStringLiteral("--quiet and --verbose cannot go together");
        return line;
    }
    if (line.command == CommandLine::None) {
        line.error = QStringLiteral("no command given");
        return line;
    }
    const QString command = commandName(line.command);
    // Goes through the options in the order they were given, so the first one that does not fit is
    // named: "ports --position 3" yields "ports takes no --position".
    for (const QString &option : later) {
        if (!takes(line.command, option)) {
            line.error = command + QStringLiteral(" takes no --") + option;
            return line;
        }
    }
    const bool wantsFile = line.command == CommandLine::Firmware || line.command == CommandLine::Pattern;
    // The first condition that holds decides the message, and the order matters. With --all and
    // --port together already caught, the --station branch meets only one of the two and can name
    // it. The file is set in the last branch alone, so it is filled only when everything before it
    // passed. Surplus words are an error, not ignored: "probe --port COM3 x" ends with "probe does
    // not take x".
    if (line.ports.size() > 1 && !wantsFile)
        line.error = QStringLiteral("--port given twice");
    else if (line.all && line.hasPort)
        line.error = QStringLiteral("--all and --port cannot go together");
    else if (line.station && (line.hasPort || line.all))
        line.error = QStringLiteral("--station and --") + (line.all ? QStringLiteral("all") : QStringLiteral("port")) +
                     QStringLiteral(" cannot go together");
    else if (line.command != CommandLine::Ports && !line.hasPort && !line.all && !line.station)
        line.error = command + QStringLiteral(" needs --port PORT");
    else if (line.command == CommandLine::Pattern && line.position < 0)
        line.error = QStringLiteral("pattern needs --position N (0 to 9)");
    else if (wantsFile && files.isEmpty())
        line.error = command + QStringLiteral(" needs a file");
    else if (files.size() > (wantsFile ? 1 : 0))
        line.error = command + QStringLiteral(" does not take ") + files.join(QLatin1Char(' '));
    else if (wantsFile)
        line.file = files[0];
    return line;
}

// The part of the firmware and pattern commands' help on several generators.
const char *const severalGeneratorsUsage =
    "\n"
    "Several generators at once, each on its own thread, the file read and\n"
    "checked once before any port is opened:\n"
    "  --port PORT    given more than once: each port (local, HOST:PORT or\n"
    "                 rfc2217://HOST:PORT); two names of one device are refused\n"
    "  --all          every listed port whose generator (or, for firmware, its\n"
    "                 bootloader) answers\n"
    "  --station      watches the ports and updates each generator that appears,\n"
    "                 once until it is unplugged, until Ctrl-C; the ports there\n"
    "                 at the start are left alone; a failed one is not tried\n"
    "                 again until it is plugged in again\n"
    "  --report FILE  appends one JSON Lines record per generator (also for one\n"
    "                 port)\n"
    "On a terminal one live line per generator; elsewhere timestamped lines\n"
    "prefixed by the port; at the end a table of each port's outcome, where\n"
    "it is left and its time. The exit status is 0 when every generator\n"
    "succeeded, else the most serious of theirs: 1, then 4, 3, 130.\n";

QString helpText(CommandLine::Command command)
{
    switch (command) {
    // None selects the general help, so the command field can be passed on as it is when help was
    // asked for without a command.
    case CommandLine::None:
        return QStringLiteral(
            "Usage: korvo-cli [--quiet | --verbose] COMMAND [OPTIONS] [FILE]\n"
            "\n"
            "Updates a Korvo video test-pattern generator over a serial port, as the\n"
            "Korvo Setup wizard does, for scripts and batches.\n"
            "\n"
            "Commands:\n"
            "  ports [--watch]                        lists the serial ports (and those\n"
            "                                         that come and go, until Ctrl-C)\n"
            "  probe --port PORT                      says whether a generator (or its\n"
            "                                         bootloader) answers on PORT\n"
            "  firmware --port PORT [--no-verify] [--bootloader] [--mass-erase]\n"
            "           [--start-wait SECONDS] FILE.hex\n"
            "                                         installs new firmware\n"
            "  pattern --port PORT --position N FILE  replaces pattern position N (0-9)\n"
            "                                         with a picture\n"
            "  firmware and pattern also take --port more than once, --all (every\n"
            "  port whose generator answers) or --station (each generator plugged in),\n"
            "  and --report FILE (a JSON Lines record of each generator's run)\n"
            "\n"
            "PORT is a port name as 'korvo-cli ports' lists it (COM3; ttyUSB0, a device\n"
            "path or a listed virtual port on Linux) or its friendly name; on Linux also\n"
            "a serial device server's port: HOST:PORT (raw TCP: no firmware updates) or\n"
            "rfc2217://HOST:PORT (RFC 2217, which sets the line: firmware updates too).\n"
            "\n"
            "Options:\n"
            "  -q, --quiet     prints errors only\n"
            "  -v, --verbose   also prints the diagnostic lines of the device libraries\n"
            "                  on standard error (they always go to the log file)\n"
            "  -h, --help      shows this text; 'korvo-cli COMMAND --help' for a command\n"
            "  --version       shows the version\n"
            "\n"
            "Progress: on a terminal one status line updated in place; otherwise one\n"
            "line per phase and per 10 %. Ctrl-C stops a run at the next block and says\n"
            "where the generator is left.\n"
            "\n"
            "Exit status: 0 done; 1 the device failed (no answer, refused command,\n"
            "verify difference, hang-up); 2 usage error; 3 the file was refused before\n"
            "anything was sent; 4 the port could not be opened; 130 stopped by Ctrl-C.\n"
            "On several generators: 0 when every one succeeded, else the most serious\n"
            "status of any, in the order 1, 4, 3, 130.\n");
    case CommandLine::Ports:
        return QStringLiteral(
            "Usage: korvo-cli ports [--watch]\n"
            "\n"
            "Lists the serial ports present, one a line: the port name, a tab, the\n"
            "friendly name (empty when the port has none), in the order of the wizard's\n"
            "port list.\n"
            "\n"
            "  --watch   then goes on and prints a line for each port that appears\n"
            "            (\"+ \", the port name, a tab, the friendly name) or goes\n"
            "            (\"- \" and the port name) as it happens, until Ctrl-C\n"
            "\n"
            "Exit status: 0, also when Ctrl-C ends --watch; 1 the ports cannot be\n"
            "watched on this system.\n");
    case CommandLine::Probe:
        return QStringLiteral(
            "Usage: korvo-cli probe --port PORT\n"
            "\n"
            "Opens PORT at 115200 baud 8N1 and reads a register of the generator, as\n"
            "the wizard's Verify does. When the generator does not answer, tries the\n"
            "synchronisation of its STM32 bootloader at 8E1 (a generator left waiting\n"
            "there by an interrupted firmware update).\n"
            "\n"
            "Exit status: 0 the generator answers; 1 it does not (the message says\n"
            "whether its bootloader does); 4 the port could not be opened.\n");
    // The limits and defaults in these texts are typed by hand. The 5 seconds for --start-wait are
    // not set by the parser, which leaves startWaitMs alone when the option is absent. The shared
    // part on several generators is appended at run time because QStringLiteral accepts only a
    // literal; read as Latin-1, it should stay plain ASCII.
    case CommandLine::Firmware:
        return QStringLiteral(
            "Usage: korvo-cli firmware --port PORT [--no-verify] [--bootloader]\n"
            "                          [--mass-erase] [--start-wait SECONDS] FILE.hex\n"
            "       korvo-cli firmware (--port PORT --port PORT ... | --all | --station)\n"
            "                          [--report FILE] [OPTIONS] FILE.hex\n"
            "\n"
            "Installs the firmware in the Intel HEX file FILE.hex: checks the file and\n"
            "its image, checks that the generator answers, switches it into its STM32\n"
            "system bootloader, reads the part's flash size and checks that the image\n"
            "fits, erases the pages or sectors the image covers, writes the image,\n"
            "reads it back, starts it and checks that the generator answers. When the\n"
            "generator does not answer, its bootloader is looked for: an update an\n"
            "earlier run left unfinished is finished.\n"
            "\n"
            "  --no-verify    does not read the flash back after writing (the wizard's\n"
            "                 \"Verify after writing\" unchecked)\n"
            "  --bootloader   the generator already waits in its bootloader (an update\n"
            "                 that was interrupted): begins with the bootloader work\n"
            "  --mass-erase   erases the whole flash, not only the pages or sectors the\n"
            "                 image covers (anything the firmware kept in flash is lost)\n"
            "  --start-wait SECONDS\n"
            "                 how long the new firmware may take to answer once it was\n"
            "                 started (default 5)\n"
            "\n"
            "Exit status: 0 installed and answering; 1 the device failed (no answer,\n"
            "refused command, read-back difference, hang-up, no answer from the new\n"
            "firmware); 3 the file was refused (nothing was erased), also when it is\n"
            "too large for the generator's flash; 4 the port could not be opened, or\n"
            "is a raw TCP port (HOST:PORT; use rfc2217://HOST:PORT); 130 stopped by\n"
            "Ctrl-C.\n"
            "After a failure past the switch the generator waits in its bootloader:\n"
            "run the command again (with --bootloader, or without: the bootloader is\n"
            "looked for) to finish the update.\n") +
               QLatin1String(severalGeneratorsUsage);
    // The range 0 to 9 stands here, in the general help and in two error messages of the parser,
    // and has to change together with the check on --position.
    case CommandLine::Pattern:
        return QStringLiteral(
            "Usage: korvo-cli pattern --port PORT --position N FILE\n"
            "       korvo-cli pattern (--port PORT --port PORT ... | --all | --station)\n"
            "                         --position N [--report FILE] FILE\n"
            "\n"
            "Replaces stored pattern N (0 to 9) with the picture in FILE (PNG, JPEG,\n"
            "BMP, or a raw 1920 x 1080 RGB .bin file) and its 192 x 128 LCD preview.\n"
            "A picture of another size is scaled to fit 1920 x 1080, its aspect ratio\n"
            "kept, centred on black. A picture larger than 16384 pixels a side or 256 MiB\n"
            "decoded is refused from its header, before it is decoded. At 115200 baud\n"
            "the upload takes about ten minutes.\n"
            "\n"
            "Exit status: 0 installed; 1 the device failed; 3 the picture was refused\n"
            "(nothing was sent); 4 the port could not be opened; 130 stopped by Ctrl-C\n"
            "(the position then holds an incomplete picture).\n") +
               QLatin1String(severalGeneratorsUsage);
    }
    // Each case above returns, so this is reached only with a value that has no case, and gives a
    // null string.
    return QString();
}
