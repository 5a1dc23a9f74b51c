#include "SerialPorts.h"

#include <windows.h>
#include <setupapi.h>

#include <cstdlib>
#include <cstring>

namespace {

// The device setup classes searched, in order. Spelled out here rather than
// taken from devguid.h, which not every tool chain has the same way.
const GUID kSerialClasses[] = {
    // Ports (COM and LPT), GUID_DEVCLASS_PORTS
    {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}},
    // Modems, GUID_DEVCLASS_MODEM
    {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}},
    // Bluetooth, GUID_DEVCLASS_BLUETOOTH
    {0xE0CBF06C, 0xCD8B, 0x4647, {0xBB, 0x8A, 0x26, 0x3B, 0x43, 0xF0, 0xF9, 0x74}},
    // CNCPorts, the class of the com0com null-modem emulator's ports
    {0xDF799E12, 0x3C56, 0x421B, {0xB2, 0x98, 0xB6, 0xD3, 0x64, 0x2B, 0xC8, 0x78}},
};

// The device's friendly name, malloc'ed, or null when it has none.
char *readFriendlyName(HDEVINFO set, SP_DEVINFO_DATA *device)
{
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size);
    if (size == 0)
        return nullptr;
    // One byte more than asked for: a registry string need not end in a NUL.
    auto *text = static_cast<char *>(std::calloc(size + 1, 1));
    if (text == nullptr)
        return nullptr;
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_FRIENDLYNAME, nullptr,
                                           reinterpret_cast<PBYTE>(text), size, nullptr)) {
        std::free(text);
        return nullptr;
    }
    return text;
}

// The "PortName" value of the device's hardware key, malloc'ed, or null.
char *readPortName(HDEVINFO set, SP_DEVINFO_DATA *device)
{
    HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == nullptr || key == INVALID_HANDLE_VALUE)
        return nullptr;
    char *text = nullptr;
    DWORD size = 0;
    if (RegQueryValueExA(key, "PortName", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size > 0) {
        text = static_cast<char *>(std::calloc(size + 1, 1));
        if (text != nullptr &&
            RegQueryValueExA(key, "PortName", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size) !=
                ERROR_SUCCESS) {
            std::free(text);
            text = nullptr;
        }
    }
    RegCloseKey(key);
    return text;
}

} // namespace

bool enumerateSerialPorts(SerialPortEntry **list, int *count)
{
    *list = nullptr;
    *count = 0;
    for (const GUID &deviceClass : kSerialClasses) {
        HDEVINFO set = SetupDiGetClassDevsA(&deviceClass, nullptr, nullptr, DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE)
            continue;
        SP_DEVINFO_DATA device;
        std::memset(&device, 0, sizeof device);
        device.cbSize = sizeof device;
        for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
            char *friendlyName = readFriendlyName(set, &device);
            char *portName = readPortName(set, &device);
            if (portName == nullptr || std::strncmp(portName, "LPT", 3) == 0) {
                std::free(friendlyName);
                std::free(portName);
                continue;
            }
            auto *grown = static_cast<SerialPortEntry *>(
                std::realloc(*list, (static_cast<size_t>(*count) + 1) * sizeof(SerialPortEntry)));
            if (grown == nullptr) {
                std::free(friendlyName);
                std::free(portName);
                continue;
            }
            *list = grown;
            grown[*count].portName = portName;
            grown[*count].friendlyName = friendlyName;
            ++*count;
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    return true;
}

void freeSerialPorts(SerialPortEntry *list, int count)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        std::free(list[i].portName);
        std::free(list[i].friendlyName);
    }
    std::free(list);
}
