// The serial ports present on this machine, for the user to choose from.
#pragma once

// One present serial device. Both strings are malloc'ed and belong to the
// caller (see freeSerialPorts).
struct SerialPortEntry {
    char *portName;     // what SIoWin::open takes, e.g. COM3 (ttyUSB0 on Linux); never null
    char *friendlyName; // e.g. "USB Serial Device (COM3)"; null when the device has none
};

// Lists the present devices of the Ports, Modems, Bluetooth and com0com
// (null-modem emulator) setup classes, in that order, that have a port name
// other than a printer port ("LPT..."). Then come the ports registered under
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (where every serial
// driver, virtual ones too, registers its ports) that are not listed yet,
// port names compared without regard to case: in the key's order, each with
// its port name as friendly name, leaving out values that are not strings,
// empty ones and printer ports. On Windows the ports of KORVO_VIRTUAL_PORTS
// (PORT=FRIENDLY NAME entries separated by ';', network ports among them)
// come between the two, as the Linux device layer lists them in the Ports
// class; one without a friendly name is named by its port name. Sets *list
// to a malloc'ed array of *count
// entries, or to null with *count 0 when there are none. Always true.
bool enumerateSerialPorts(SerialPortEntry **list, int *count);

// Releases each entry's two strings and then the array (free()). Null is fine.
void freeSerialPorts(SerialPortEntry *list, int count);
