// korvo-cli's arguments: the command, its options and its file, and the
// help texts.
#pragma once

#include <QByteArray>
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
    // The port as given (a port name, a device path or a friendly name).
    QByteArray port;
    bool hasPort = false;
    int position = -1;
    QString file;
    // Why the arguments are not usable; empty when they are.
    QString error;
};

// Parses the arguments after the program's name.
CommandLine parseCommandLine(const QStringList &arguments);

// The --help text of a command, or of the program for None.
QString helpText(CommandLine::Command command);

// The name a command is typed as.
QString commandName(CommandLine::Command command);
