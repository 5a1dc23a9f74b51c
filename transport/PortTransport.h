// Which transport reaches the generator on a given port name: a serial device
// server on the network (HOST:PORT, a raw TCP port; rfc2217://HOST:PORT, a
// port whose line settings are set over the network by RFC 2217) or a serial
// port of this machine.
#pragma once

#include "SerialIo.h"

#include <memory>

// Whether portName names a port on the network: HOST:PORT, where HOST is not
// empty and has no '/', '\' or ':', and PORT is a number from 1 to 65535
// (for example 192.168.1.20:4001 or rack-7.example.com:2000). A device path
// such as /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 is not.
bool isNetworkPort(const char *portName);

// Whether portName is rfc2217://HOST:PORT, HOST:PORT as isNetworkPort takes
// it. Such a port is not a network port in isNetworkPort's sense: its line
// settings can be changed, as a serial port's can.
bool isRfc2217Port(const char *portName);

// A new, closed transport for portName, to be opened with that name: an
// SIoTcp (raw TCP) for a network port, an SIoRfc2217 for an RFC 2217 port,
// the COM-port transport SIoWin for any other name; alike on every system.
std::unique_ptr<SerialIo> newPortTransport(const char *portName);

// Why the last open() of io failed, when its transport knows more than the
// system's error code (an RFC 2217 server that refused a setting, a network
// port's connection refused, a COM port in use); null otherwise.
const char *transportOpenFailure(const SerialIo *io);
