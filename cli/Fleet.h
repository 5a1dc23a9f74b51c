// korvo-cli's firmware and pattern commands on several generators at once:
// the ports given with --port more than once, every listed port whose
// generator (or bootloader) answers (--all), or each generator that appears
// while the command watches the ports (--station). The file is read and
// checked once, before any port is opened; each port then gets its own run
// on a thread of its own, and a summary at the end.
#pragma once

#include <functional>
#include <string>

#include <QString>

#include "CommandLine.h"
#include "RunTimings.h"

class Console;
class ConsoleControl;
class RunRecordFile;

// Where the libraries' diagnostic lines go (the log file and, with
// --verbose, standard error); each generator's come prefixed by its port.
using DiagnosticLines = std::function<void(const std::string &line)>;

// The exit status that says most about several runs: 0 when every one
// succeeded, else the most serious of theirs, in the order 1 (a device
// failed), 4 (a port failed), 3 (the file was refused for a generator),
// 130 (stopped by Ctrl-C).
int mostSerious(int a, int b);

// firmware or pattern with --port given more than once, or --all.
int runSeveral(Console &console, ConsoleControl &control, const CommandLine &line, const RunTimings &timings,
               const DiagnosticLines &diagnostics, RunRecordFile *records);

// firmware or pattern with --station.
int runStation(Console &console, ConsoleControl &control, const CommandLine &line, const RunTimings &timings,
               const DiagnosticLines &diagnostics, RunRecordFile *records);
