// korvo-cli's arguments: the command, its options and its file, and the
// help texts.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct CommandLine {
    enum Command { None, Ports, Probe, Firmware, Pattern };

    Command command = None;
    bool help = false;
    bool version = false;
    bool quiet = false;
    bool verbose = false;
    bool bootloader = false;
    bool noVerify = false;
    bool massErase = false;
    // ports --watch: after the list, the ports that come and go, until Ctrl-C.
    bool watch = false;
    // --start-wait: how long the started firmware may take to answer, in ms.
    unsigned startWaitMs = 5000;
    // The port as given (a port name, a device path or a friendly name);
    // the first one when firmware or pattern was given several.
    QByteArray port;
    bool hasPort = false;
    // Every --port, in the order given (firmware and pattern take several).
    QList<QByteArray> ports;
    // --all: every listed port whose generator (or bootloader) answers.
    bool all = false;
    // --station: updates every generator that appears, until Ctrl-C.
    bool station = false;
    // --report FILE: the JSON Lines record of each generator's run.
    QString report;
    int position = -1;
    QString file;
    // Why the arguments are not usable; empty when they are.
    QString error;
};

// Whether the command runs on several generators: --port given more than
// once, --all or --station.
bool severalGenerators(const CommandLine &line);

// Parses the arguments after the program's name.
CommandLine parseCommandLine(const QStringList &arguments);

// The --help text of a command, or of the program for None.
QString helpText(CommandLine::Command command);

// The name a command is typed as.
QString commandName(CommandLine::Command command);
