// Finding and opening the port a generator hangs on, and saying in plain
// words why a port did not open.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

class SerialIo;
struct SerialPortEntry;

// The port name to open for what a user gave: a listed port name (COM3,
// ttyUSB0, a listed virtual port's path), the friendly name of a listed port,
// or a listed port's device path (/dev/ttyUSB0 for ttyUSB0). A port name is
// matched exactly first, then regardless of case. When nothing listed
// matches, the text itself is the name to open.
QByteArray resolvePortName(const QByteArray &given, const SerialPortEntry *ports, int count);

// Opens the generator's port at 115200 baud 8N1: a TCP connection for a
// network port (HOST:PORT), a Telnet connection whose line settings the
// device server applies for an RFC 2217 port (rfc2217://HOST:PORT), else a
// serial port. Null when it did not open;
// *cause (when given) then says why, naming the port. Every generator
// connection the probe and the command line open goes through here. stop
// (may be empty) becomes the transport's stop check (SerialIo::setStopCheck)
// while it opens and after.
std::unique_ptr<SerialIo> openGeneratorPort(const QByteArray &portName, QString *cause,
                                            std::function<bool()> stop = {});

// A new, closed transport for the generator's STM32 bootloader on portName,
// to be opened at the bootloader's line settings (8E1): an SIoRfc2217 for an
// RFC 2217 port, whose device server takes the settings; the COM-port
// transport SIoWin for any other name.
std::unique_ptr<SerialIo> newBootloaderTransport(const QByteArray &portName);

// Why the last open of portName on this thread failed, from the system's
// error code (clear it with SetLastError(0) before the open, so that a
// refusal before the system was asked reads as such) and, outside Windows,
// from what is at the port's path: "/tmp: not a serial port (a folder)",
// "ttyUSB0: no such port", or "ttyUSB0: permission denied: add your user to
// the dialout group (sudo adduser $USER dialout) and log in again" when the
// device's permissions refused this user (the device's own group named;
// never as root).
QString portOpenCause(const QByteArray &portName);

// Why io, a transport for portName, did not open: for an RFC 2217 port (and
// a COM port on Windows) the transport's own reason, such as the setting its
// device server refused; else portOpenCause(portName).
QString portOpenCause(const QByteArray &portName, const SerialIo *failed);

// What device portName reaches, for telling whether two names reach the
// same one (they do when their lists share an entry): a serial device's
// number (a link and its target, two links to one device); a device
// server's addresses with its port, whether raw or RFC 2217 and whatever
// name reaches them (localhost:4001 and 127.0.0.1:4001), or its host in
// lower case and port when the name does not resolve; on Windows a COM
// port's name in capitals without the "\\.\" before it. A name that names
// nothing known is itself.
std::vector<QByteArray> portIdentities(const QByteArray &portName);

// Whether portName is a raw TCP port of a device server (HOST:PORT): its line
// settings cannot be changed, so it has no bootloader to try and carries no
// firmware update. An rfc2217:// port is not one.
bool isRawNetworkPort(const QByteArray &portName);

// Why a firmware update over a raw TCP port is refused before anything is
// sent: the bootloader needs other line settings, and a raw TCP port cannot
// change them; an rfc2217:// port can.
extern const char *const networkPortFirmwareRefusal;

// When the port is an FTDI adapter's whose latency timer is above 2 ms: a
// line for the Details that says what the timer costs a picture upload and a
// firmware write, and how to set it to 1 ms. Empty otherwise.
std::string latencyAdvice(const char *portName);

// Writes latencyAdvice(portName) on standard error, when there is any, for a
// COM port that io has just opened (network ports have no adapter of ours).
void reportLatency(const SerialIo *io, const char *portName);
