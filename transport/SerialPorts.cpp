#include "SerialPorts.h"

#include <windows.h>
#include <setupapi.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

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

// A printer port, which the Ports class lists along with the COM ports.
bool isPrinterPort(const char *portName)
{
    return std::strncmp(portName, "LPT", 3) == 0;
}

// Port names compare as Windows compares them, without regard to case.
bool samePortName(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

bool isListed(const SerialPortEntry *list, int count, const char *portName)
{
    for (int i = 0; i < count; ++i) {
        if (samePortName(list[i].portName, portName))
            return true;
    }
    return false;
}

// Adds an entry that takes over both strings; when the array cannot grow,
// the strings are freed and the list stays as it was.
void appendEntry(SerialPortEntry **list, int *count, char *portName, char *friendlyName)
{
    auto *grown = static_cast<SerialPortEntry *>(
        std::realloc(*list, (static_cast<size_t>(*count) + 1) * sizeof(SerialPortEntry)));
    if (grown == nullptr) {
        std::free(friendlyName);
        std::free(portName);
        return;
    }
    *list = grown;
    grown[*count].portName = portName;
    grown[*count].friendlyName = friendlyName;
    ++*count;
}

// A malloc'ed copy of text, or null.
char *copyOf(const char *text)
{
    size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

// The serial ports the drivers have registered, whether or not a device of
// the classes above stands for them: one value per port, named after the
// device (\Device\Serial0), its REG_SZ data the port name (COM3).
const char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Value names are at most 16,383 characters.
const DWORD kMaxValueNameSize = 16384;

// Reads value `index` of the key: its type, and its data with a NUL after it
// (registry data need not end in one) in *data, malloc'ed. The name is read
// only because RegEnumValueA asks for a buffer for it. Returns ERROR_SUCCESS,
// ERROR_NO_MORE_ITEMS past the last value, or what kept the value from being
// read.
LSTATUS readValue(HKEY key, DWORD index, DWORD *type, char **data)
{
    *data = nullptr;
    DWORD nameCapacity = 256;
    DWORD dataCapacity = 64;
    char *name = nullptr;
    char *bytes = nullptr;
    LSTATUS status = ERROR_NOT_ENOUGH_MEMORY;
    for (;;) {
        auto *newName = static_cast<char *>(std::realloc(name, nameCapacity));
        if (newName == nullptr)
            break;
        name = newName;
        auto *newBytes = static_cast<char *>(std::realloc(bytes, static_cast<size_t>(dataCapacity) + 1));
        if (newBytes == nullptr)
            break;
        bytes = newBytes;

        DWORD nameSize = nameCapacity;
        DWORD dataSize = dataCapacity;
        status = RegEnumValueA(key, index, name, &nameSize, nullptr, type, reinterpret_cast<LPBYTE>(bytes),
                               &dataSize);
        if (status == ERROR_SUCCESS) {
            bytes[dataSize < dataCapacity ? dataSize : dataCapacity] = '\0';
            *data = bytes;
            bytes = nullptr;
            break;
        }
        if (status != ERROR_MORE_DATA)
            break;
        // The data size needed comes back; when the data would have fit, the
        // name did not (its size needed does not come back).
        if (dataSize > dataCapacity)
            dataCapacity = dataSize;
        else if (nameCapacity < kMaxValueNameSize)
            nameCapacity *= 2;
        else
            break;
    }
    std::free(name);
    std::free(bytes);
    return status;
}

// Appends the registered ports that are not listed yet, in the key's order,
// each with its port name for a friendly name. A value that cannot be read
// ends the walk: the next index might fail the same way.
void appendRegisteredPorts(SerialPortEntry **list, int *count)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        DWORD type = REG_NONE;
        char *portName = nullptr;
        if (readValue(key, index, &type, &portName) != ERROR_SUCCESS)
            break;
        if (type != REG_SZ || portName[0] == '\0' || isPrinterPort(portName) ||
            isListed(*list, *count, portName)) {
            std::free(portName);
            continue;
        }
        char *friendlyName = copyOf(portName);
        if (friendlyName == nullptr) {
            std::free(portName);
            continue;
        }
        appendEntry(list, count, portName, friendlyName);
    }
    RegCloseKey(key);
}

#ifdef _WIN32
// The ports of KORVO_VIRTUAL_PORTS, as the Linux build's device layer lists
// them in the Ports class: entries separated by ';', each PORT=FRIENDLY NAME
// (a network port such as 192.168.1.20:4001=Korvo in rack 3). A port
// without a friendly name is named by its port name, as a registered one is.
void appendVirtualPorts(SerialPortEntry **list, int *count)
{
    const char *variable = std::getenv("KORVO_VIRTUAL_PORTS");
    if (variable == nullptr)
        return;
    const std::string all(variable);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string entry = all.substr(start, end - start);
        start = end + 1;
        const size_t equals = entry.find('=');
        const std::string portName = entry.substr(0, equals);
        if (portName.empty() || isListed(*list, *count, portName.c_str()))
            continue;
        const std::string friendlyName =
            equals != std::string::npos && equals + 1 < entry.size() ? entry.substr(equals + 1) : portName;
        char *port = copyOf(portName.c_str());
        char *friendly = copyOf(friendlyName.c_str());
        if (port == nullptr || friendly == nullptr) {
            std::free(port);
            std::free(friendly);
            continue;
        }
        appendEntry(list, count, port, friendly);
    }
}
#endif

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
            if (portName == nullptr || isPrinterPort(portName)) {
                std::free(friendlyName);
                std::free(portName);
                continue;
            }
            appendEntry(list, count, portName, friendlyName);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
#ifdef _WIN32
    // On Linux the device layer lists them itself.
    appendVirtualPorts(list, count);
#endif
    appendRegisteredPorts(list, count);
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
