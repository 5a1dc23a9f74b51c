// Which transport reaches the generator on a given port name: a serial device
// server on the network (HOST:PORT, a raw TCP port) or a serial port of this
// machine.
#pragma once

#include "SerialIo.h"

#include <memory>

// Whether portName names a port on the network: HOST:PORT, where HOST is not
// empty and has no '/', '\' or ':', and PORT is a number from 1 to 65535
// (for example 192.168.1.20:4001 or rack-7.example.com:2000). A device path
// such as /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 is not.
bool isNetworkPort(const char *portName);

// A new, closed transport for portName, to be opened with that name: an
// SIoClient (TCP) for a network port, the COM-port transport SIoWin for any
// other name. Builds without the descriptor transports (Windows) always give
// an SIoWin.
std::unique_ptr<SerialIo> newPortTransport(const char *portName);

// Why a firmware update over a network port is refused before anything is
// sent: the bootloader needs other line settings, and a raw TCP port cannot
// change them.
extern const char *const networkPortFirmwareRefusal;
