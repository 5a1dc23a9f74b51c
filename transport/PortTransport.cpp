/*
 * Sorts a port name by its form alone, without opening or looking up anything, and makes the
 * transport for that form; a name that fits neither network form falls through to SIoWin.
 */
#include "PortTransport.h"

#include "SIoRfc2217.h"
#include "SIoTcp.h"
#include "SIoWin.h"

#include <cstdlib>
#include <cstring>

bool isNetworkPort(const char *portName)
{
    if (portName == nullptr)
        return false;
    const char *colon = std::strchr(portName, ':');
    if (colon == nullptr || colon == portName)
        return false;
    // Refuses a path whose first colon comes after a slash, such as
    // /dev/serial/by-path/pci-0000:00:14.0.
    for (const char *c = portName; c != colon; ++c) {
        if (*c == '/' || *c == '\\')
            return false;
    }
    const char *port = colon + 1;
    const size_t digits = std::strlen(port);
    // At most five digits keep strtol() far from overflow; 99999 passes here and fails the range
    // below. A second colon is no digit, so a:b:1 is refused.
    if (digits == 0 || digits > 5 || std::strspn(port, "0123456789") != digits)
        return false;
    const long number = std::strtol(port, nullptr, 10);
    return number >= 1 && number <= 65535;
}

bool isRfc2217Port(const char *portName)
{
    static const char scheme[] = "rfc2217://";
    return portName != nullptr && std::strncmp(portName, scheme, sizeof scheme - 1) == 0 &&
           isNetworkPort(portName + sizeof scheme - 1);
}

std::unique_ptr<SerialIo> newPortTransport(const char *portName)
{
    if (isNetworkPort(portName))
        return std::make_unique<SIoTcp>();
    if (isRfc2217Port(portName))
        return std::make_unique<SIoRfc2217>();
    return std::make_unique<SIoWin>();
}

const char *transportOpenFailure(const SerialIo *io)
{
    if (const auto *serial = dynamic_cast<const SIoWin *>(io))
        return serial->openFailureReason();
    if (const auto *network = dynamic_cast<const SIoRfc2217 *>(io))
        return network->openFailureReason();
    if (const auto *network = dynamic_cast<const SIoTcp *>(io))
        return network->openFailureReason();
    return nullptr;
}
