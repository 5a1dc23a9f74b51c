#include "PortTransport.h"

#include "SIoWin.h"
#ifdef KORVO_HAVE_SOCKET_TRANSPORTS
#include "SIoClient.h"
#endif

#include <cstdlib>
#include <cstring>

const char *const networkPortFirmwareRefusal =
    "Firmware can't be updated over a network port: the bootloader needs the port's line settings "
    "changed, which a raw TCP port cannot do.";

bool isNetworkPort(const char *portName)
{
    if (portName == nullptr)
        return false;
    const char *colon = std::strchr(portName, ':');
    if (colon == nullptr || colon == portName)
        return false;
    for (const char *c = portName; c != colon; ++c) {
        if (*c == '/' || *c == '\\')
            return false;
    }
    const char *port = colon + 1;
    const size_t digits = std::strlen(port);
    if (digits == 0 || digits > 5 || std::strspn(port, "0123456789") != digits)
        return false;
    const long number = std::strtol(port, nullptr, 10);
    return number >= 1 && number <= 65535;
}

std::unique_ptr<SerialIo> newPortTransport(const char *portName)
{
#ifdef KORVO_HAVE_SOCKET_TRANSPORTS
    if (isNetworkPort(portName))
        return std::make_unique<SIoClient>();
#else
    (void)portName;
#endif
    return std::make_unique<SIoWin>();
}
