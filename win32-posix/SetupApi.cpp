// Device discovery: the SetupAPI and registry calls that list serial devices,
// over the Linux sysfs device tree.
//
// Every entry of <sysfs>/class/tty is a candidate. It is listed when it
// stands for a serial device that really exists:
//   - rfcomm<N> (a bound Bluetooth RFCOMM port)           -> Bluetooth class
//   - tnt<N> (tty0tty null-modem emulator, what com0com is
//     on Windows)                                          -> com0com class
//   - otherwise the tty must have a device with a driver bound, and when it
//     is a serial_core UART its "type" must not be 0 (PORT_UNKNOWN: the
//     ttyS entries the 8250 driver creates without hardware behind them).
//     Ports of the USB cellular-modem drivers (option, qcserial, sierra)
//                                                          -> Modems class
//     USB serial adapters (ttyUSB), CDC ACM devices (ttyACM; Windows puts
//     these in Ports through usbser.sys too) and UARTs      -> Ports class
// Consoles, virtual terminals and pseudo-terminals have no device behind them
// and are never listed.
//
// Friendly names follow what Windows shows, "<model> (<port>)": the USB
// product string for USB devices (else "USB Serial Device" for CDC ACM and
// "USB Serial Port" for other USB adapters), "Communications Port" for a UART.
// The port name ("PortName") is the tty name, e.g. ttyUSB0, which
// CreateFileA opens as /dev/ttyUSB0.
//
// A USB serial adapter's hardware id (SPDRP_HARDWAREID) is
// USB\VID_xxxx&PID_yyyy from the USB device's idVendor and idProduct, or
// FTDIBUS\COMPORT&VID_xxxx&PID_yyyy for a port of the ftdi_sio driver, as
// FTDI's Windows driver names it. Such a port's device key also holds
// LatencyTimer (REG_DWORD, ms), from the port's latency_timer attribute, as
// FTDI's driver keeps it in the key's Device Parameters on Windows.
//
// Within a class, devices come in natural name order (ttyS2 before ttyS10).
//
// The registry key HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM lists
// the serial ports the drivers registered, as it does on Windows: one REG_SZ
// value per port, its name the device's, its data the port name. It holds
// every port the four classes list (KORVO_VIRTUAL_PORTS too), in class order,
// each as \Device\<tty name> (the port name without a leading /dev/, e.g.
// \Device\ttyUSB0 = ttyUSB0), then the KORVO_SERIALCOMM entries. Its
// content is taken when the key is opened.
//
// Environment:
//   KORVO_SYSFS_ROOT     the sysfs root to read instead of /sys (for tests)
//   KORVO_VIRTUAL_PORTS  extra ports, listed in the Ports class after the
//                        hardware ones: entries separated by ';', each
//                        PATH=FRIENDLY NAME, e.g.
//                        /dev/pts/7=Korvo simulated generator (pts/7)
//                        The PATH is the port name (opened as it stands); an
//                        entry without '=' (or with nothing after it) is a
//                        port without a friendly name. Empty entries are skipped.
//   KORVO_PORT_DIR       a folder of links to serial devices, as a virtual-port
//                        driver provides them (in tests, links to
//                        pseudo-terminals): each entry that leads to a
//                        character device is a port of the Ports class,
//                        listed after the KORVO_VIRTUAL_PORTS ones in natural
//                        name order, its port name the entry's path and its
//                        friendly name "Virtual Serial Port (<entry name>)".
//                        Read each time the ports are listed, so that links
//                        made and removed there come and go as devices do.
//   KORVO_SERIALCOMM     ports registered under SERIALCOMM without a device of
//                        any class, as a virtual-port driver may register
//                        them: entries separated by ';', each DEVICE=PORT,
//                        e.g. \Device\VSerial0=/dev/pts/9. An entry without
//                        a device name (no '=', or nothing before it) is
//                        registered as \Device\<PORT without /dev/>; one with
//                        nothing after the '=' is a value holding an empty
//                        string. A device name given twice keeps the later
//                        port, as a second write to a value does. Empty
//                        entries are skipped.
#include "setupapi.h"
#include "windows.h"

#include "Win32Objects.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace win32posix {

struct DeviceRecord {
    std::string portName;
    bool hasFriendlyName = false;
    std::string friendlyName;
    std::string hardwareId; // empty: none known
    bool hasLatencyTimer = false;
    DWORD latencyTimer = 0;
};

struct DeviceSet : ObjectHeader {
    static constexpr ObjectKind kKind = ObjectKind::DeviceSet;
    DeviceSet() : ObjectHeader(kKind) {}
    GUID classGuid{};
    std::vector<DeviceRecord> devices;
};

// REG_SZ strings (`data` leaves out the NUL their size counts) and REG_DWORD
// numbers (`data` holds the four bytes, little-endian).
struct RegistryValue {
    std::string name;
    std::string data;
    DWORD type = REG_SZ;

    DWORD size() const { return static_cast<DWORD>(data.size() + (type == REG_SZ ? 1 : 0)); }
};

struct RegistryKey : ObjectHeader {
    static constexpr ObjectKind kKind = ObjectKind::RegistryKey;
    RegistryKey() : ObjectHeader(kKind) {}
    std::vector<RegistryValue> values; // in enumeration order, names unique
};

} // namespace win32posix

struct HKEY__ : win32posix::RegistryKey {};

using win32posix::DeviceRecord;
using win32posix::DeviceSet;
using win32posix::RegistryValue;
using win32posix::objectOf;

namespace {

enum class SetupClass { Ports, Modems, Bluetooth, NullModem, Other };

const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kModemClass = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kBluetoothClass = {0xE0CBF06C, 0xCD8B, 0x4647, {0xBB, 0x8A, 0x26, 0x3B, 0x43, 0xF0, 0xF9, 0x74}};
const GUID kNullModemClass = {0xDF799E12, 0x3C56, 0x421B, {0xB2, 0x98, 0xB6, 0xD3, 0x64, 0x2B, 0xC8, 0x78}};

bool sameGuid(const GUID &a, const GUID &b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

SetupClass classOfGuid(const GUID &guid)
{
    if (sameGuid(guid, kPortsClass))
        return SetupClass::Ports;
    if (sameGuid(guid, kModemClass))
        return SetupClass::Modems;
    if (sameGuid(guid, kBluetoothClass))
        return SetupClass::Bluetooth;
    if (sameGuid(guid, kNullModemClass))
        return SetupClass::NullModem;
    return SetupClass::Other;
}

std::string sysfsRoot()
{
    const char *root = std::getenv("KORVO_SYSFS_ROOT");
    std::string path = root != nullptr && root[0] != '\0' ? root : "/sys";
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A sysfs attribute's text without its trailing newline; empty when absent.
std::string readAttribute(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return {};
    std::string text;
    std::getline(in, text, '\0');
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// The path a link (or a path with links in it) resolves to; empty when it
// does not exist.
std::string resolved(const std::string &path)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

std::string baseName(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool fileExists(const std::string &path)
{
    std::ifstream in(path);
    return static_cast<bool>(in);
}

// "rfcomm" + digits and the like.
bool hasNumberedName(const std::string &name, const char *prefix)
{
    size_t len = std::strlen(prefix);
    if (name.size() <= len || name.compare(0, len, prefix) != 0)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(len), name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Natural order: ttyS2 before ttyS10, ttyACM0 before ttyS0.
bool naturalLess(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

bool isModemDriver(const std::string &driver)
{
    static const char *const kModemDrivers[] = {"option", "option1", "qcserial", "sierra"};
    for (const char *modem : kModemDrivers) {
        if (driver == modem)
            return true;
    }
    return false;
}

struct TtyDevice {
    SetupClass setupClass = SetupClass::Other;
    std::string model;
    std::string hardwareId;
    bool hasLatencyTimer = false;
    DWORD latencyTimer = 0;
};

std::string upper(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// What the tty <name> is, from its sysfs entry; Other when it is not a
// serial device that exists.
TtyDevice inspectTty(const std::string &root, const std::string &name)
{
    TtyDevice tty;
    if (hasNumberedName(name, "rfcomm")) {
        tty.setupClass = SetupClass::Bluetooth;
        tty.model = "Standard Serial over Bluetooth link";
        return tty;
    }
    if (hasNumberedName(name, "tnt")) {
        tty.setupClass = SetupClass::NullModem;
        tty.model = "tty0tty null-modem emulator";
        return tty;
    }

    const std::string entry = root + "/class/tty/" + name;
    const std::string device = resolved(entry + "/device");
    if (device.empty())
        return tty; // console, virtual terminal, pseudo-terminal
    const std::string driver = baseName(resolved(device + "/driver"));
    if (driver.empty())
        return tty;
    std::string type = readAttribute(entry + "/type");
    if (type == "0")
        return tty; // an 8250 port without a UART behind it

    // The USB device the port belongs to, if any: the nearest ancestor with
    // a vendor id (port -> interface -> device).
    const std::string devicesRoot = resolved(root + "/devices");
    std::string usbDevice;
    std::string interfaceDriver;
    for (std::string dir = device; dir.size() > 1; dir = parentOf(dir)) {
        if (!devicesRoot.empty() && dir.compare(0, devicesRoot.size(), devicesRoot) != 0)
            break;
        if (fileExists(dir + "/idVendor")) {
            usbDevice = dir;
            break;
        }
        if (dir != device && interfaceDriver.empty())
            interfaceDriver = baseName(resolved(dir + "/driver"));
    }

    if (!usbDevice.empty()) {
        tty.setupClass =
            isModemDriver(driver) || isModemDriver(interfaceDriver) ? SetupClass::Modems : SetupClass::Ports;
        tty.model = readAttribute(usbDevice + "/product");
        if (tty.model.empty())
            tty.model = driver == "cdc_acm" ? "USB Serial Device" : "USB Serial Port";
        // The first hardware id Windows gives the port: FTDI's own bus
        // driver names its ports FTDIBUS\COMPORT&VID_0403&PID_xxxx, the
        // others are the USB device's USB\VID_xxxx&PID_xxxx.
        const std::string vid = upper(readAttribute(usbDevice + "/idVendor"));
        const std::string pid = upper(readAttribute(usbDevice + "/idProduct"));
        if (!vid.empty()) {
            tty.hardwareId = (driver == "ftdi_sio" ? "FTDIBUS\\COMPORT&VID_" : "USB\\VID_") + vid;
            if (!pid.empty())
                tty.hardwareId += "&PID_" + pid;
        }
        // The FTDI driver's latency timer, which Windows keeps in the
        // device's key as LatencyTimer and ftdi_sio shows as an attribute
        // of the port.
        const std::string latency = readAttribute(device + "/latency_timer");
        char *end = nullptr;
        const unsigned long ms = latency.empty() ? 0 : std::strtoul(latency.c_str(), &end, 10);
        if (!latency.empty() && end != nullptr && *end == '\0' && ms <= 255) {
            tty.hasLatencyTimer = true;
            tty.latencyTimer = static_cast<DWORD>(ms);
        }
    } else {
        tty.setupClass = SetupClass::Ports;
        tty.model = "Communications Port";
    }
    return tty;
}

// The names in folder but "." entries, in natural order; none when it
// cannot be read.
std::vector<std::string> folderNames(const std::string &folder)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir)
        return names;
    while (dirent *e = ::readdir(dir.get())) {
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

std::vector<DeviceRecord> hardwarePorts(SetupClass wanted)
{
    std::vector<DeviceRecord> found;
    const std::string root = sysfsRoot();
    for (const std::string &name : folderNames(root + "/class/tty")) {
        TtyDevice tty = inspectTty(root, name);
        if (tty.setupClass != wanted)
            continue;
        DeviceRecord record;
        record.portName = name;
        record.hasFriendlyName = true;
        record.friendlyName = tty.model + " (" + name + ")";
        record.hardwareId = tty.hardwareId;
        record.hasLatencyTimer = tty.hasLatencyTimer;
        record.latencyTimer = tty.latencyTimer;
        found.push_back(record);
    }
    return found;
}

// The ';'-separated entries of an environment variable, empty ones left out.
std::vector<std::string> entriesOf(const char *variable)
{
    std::vector<std::string> entries;
    const char *list = std::getenv(variable);
    if (list == nullptr)
        return entries;
    std::string all(list);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        if (end > start)
            entries.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

std::vector<DeviceRecord> virtualPorts()
{
    std::vector<DeviceRecord> found;
    for (const std::string &entry : entriesOf("KORVO_VIRTUAL_PORTS")) {
        size_t equals = entry.find('=');
        DeviceRecord record;
        record.portName = entry.substr(0, equals);
        if (record.portName.empty())
            continue;
        if (equals != std::string::npos && equals + 1 < entry.size()) {
            record.hasFriendlyName = true;
            record.friendlyName = entry.substr(equals + 1);
        }
        found.push_back(record);
    }
    return found;
}

std::vector<DeviceRecord> folderPorts()
{
    std::vector<DeviceRecord> found;
    const char *folder = std::getenv("KORVO_PORT_DIR");
    if (folder == nullptr || folder[0] == '\0')
        return found;
    for (const std::string &name : folderNames(folder)) {
        const std::string path = std::string(folder) + "/" + name;
        struct stat target;
        if (::stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
            continue; // a link whose device is gone, or no device at all
        DeviceRecord record;
        record.portName = path;
        record.hasFriendlyName = true;
        record.friendlyName = "Virtual Serial Port (" + name + ")";
        found.push_back(record);
    }
    return found;
}

// The devices of a setup class, as a device set lists them.
std::vector<DeviceRecord> devicesOf(SetupClass setupClass)
{
    std::vector<DeviceRecord> devices;
    if (setupClass != SetupClass::Other)
        devices = hardwarePorts(setupClass);
    if (setupClass == SetupClass::Ports) {
        std::vector<DeviceRecord> extra = virtualPorts();
        devices.insert(devices.end(), extra.begin(), extra.end());
        std::vector<DeviceRecord> linked = folderPorts();
        devices.insert(devices.end(), linked.begin(), linked.end());
    }
    return devices;
}

// Registry names (keys, values) are compared without regard to case.
bool sameName(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Writes a value: a new name is added at the end, a known one gets the data.
void setValue(std::vector<RegistryValue> &values, const std::string &name, const std::string &data)
{
    for (RegistryValue &value : values) {
        if (sameName(value.name, name)) {
            value.data = data;
            return;
        }
    }
    values.push_back({name, data});
}

// The device name a port is registered under when none is given:
// \Device\ and the port name without /dev/.
std::string deviceNameOf(const std::string &portName)
{
    const std::string dev = "/dev/";
    bool underDev = portName.compare(0, dev.size(), dev) == 0;
    return "\\Device\\" + (underDev ? portName.substr(dev.size()) : portName);
}

// What SERIALCOMM holds: the ports of the four serial classes, then
// KORVO_SERIALCOMM.
std::vector<RegistryValue> serialCommValues()
{
    std::vector<RegistryValue> values;
    for (SetupClass setupClass :
         {SetupClass::Ports, SetupClass::Modems, SetupClass::Bluetooth, SetupClass::NullModem}) {
        for (const DeviceRecord &device : devicesOf(setupClass))
            setValue(values, deviceNameOf(device.portName), device.portName);
    }
    for (const std::string &entry : entriesOf("KORVO_SERIALCOMM")) {
        size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::string portName = entry.substr(equals == 0 ? 1 : 0);
            setValue(values, deviceNameOf(portName), portName);
        } else {
            setValue(values, entry.substr(0, equals), entry.substr(equals + 1));
        }
    }
    return values;
}

const DeviceRecord *recordOf(DeviceSet *set, PSP_DEVINFO_DATA data)
{
    if (set == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) ||
        data->DevInst >= set->devices.size())
        return nullptr;
    return &set->devices[data->DevInst];
}

BOOL failWith(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

} // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID *classGuid, PCSTR, HWND, DWORD)
{
    if (classGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<DeviceSet>();
    set->classGuid = *classGuid;
    set->devices = devicesOf(classOfGuid(*classGuid));
    SetLastError(ERROR_SUCCESS);
    return set.release();
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data)
{
    DeviceSet *set = objectOf<DeviceSet>(handle);
    if (set == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA))
        return failWith(ERROR_INVALID_USER_BUFFER);
    if (index >= set->devices.size())
        return failWith(ERROR_NO_MORE_ITEMS);
    data->ClassGuid = set->classGuid;
    data->DevInst = index;
    data->Reserved = 0;
    return TRUE;
}

// SPDRP_FRIENDLYNAME (REG_SZ; the required size counts the NUL) and, for a
// USB serial adapter, SPDRP_HARDWAREID (REG_MULTI_SZ: the one id, its NUL and
// the list's closing NUL).
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD property,
                                       PDWORD regDataType, PBYTE buffer, DWORD bufferSize,
                                       PDWORD requiredSize)
{
    DeviceSet *set = objectOf<DeviceSet>(handle);
    if (set == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    const DeviceRecord *record = recordOf(set, data);
    if (record == nullptr)
        return failWith(ERROR_INVALID_PARAMETER);
    if (property == SPDRP_HARDWAREID && !record->hardwareId.empty()) {
        const std::string list = record->hardwareId + std::string(2, '\0');
        const DWORD listSize = static_cast<DWORD>(list.size());
        if (requiredSize)
            *requiredSize = listSize;
        if (regDataType)
            *regDataType = REG_MULTI_SZ;
        if (buffer == nullptr || bufferSize < listSize)
            return failWith(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(buffer, list.data(), listSize);
        return TRUE;
    }
    if (property != SPDRP_FRIENDLYNAME || !record->hasFriendlyName)
        return failWith(ERROR_INVALID_DATA);
    DWORD size = static_cast<DWORD>(record->friendlyName.size() + 1);
    if (requiredSize)
        *requiredSize = size;
    if (regDataType)
        *regDataType = REG_SZ;
    if (buffer == nullptr || bufferSize < size)
        return failWith(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, record->friendlyName.c_str(), size);
    return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD, DWORD, DWORD keyType, REGSAM)
{
    DeviceSet *set = objectOf<DeviceSet>(handle);
    const DeviceRecord *record = recordOf(set, data);
    if (record == nullptr || keyType != DIREG_DEV) {
        SetLastError(set == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    auto *key = new HKEY__;
    key->values.push_back({"PortName", record->portName});
    if (record->hasLatencyTimer) {
        const DWORD ms = record->latencyTimer;
        const char bytes[4] = {char(ms & 0xFF), char(ms >> 8 & 0xFF), char(ms >> 16 & 0xFF), char(ms >> 24 & 0xFF)};
        key->values.push_back({"LatencyTimer", std::string(bytes, 4), REG_DWORD});
    }
    return key;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle)
{
    DeviceSet *set = objectOf<DeviceSet>(handle);
    if (set == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    delete set;
    return TRUE;
}

LSTATUS RegOpenKeyExA(HKEY parent, LPCSTR subKey, DWORD, REGSAM, PHKEY result)
{
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (parent != HKEY_LOCAL_MACHINE)
        return objectOf<HKEY__>(parent) == nullptr ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND;
    if (subKey == nullptr || !sameName(subKey, "HARDWARE\\DEVICEMAP\\SERIALCOMM"))
        return ERROR_FILE_NOT_FOUND;
    auto *key = new HKEY__;
    key->values = serialCommValues();
    *result = key;
    return ERROR_SUCCESS;
}

// Sizes count the NUL that ends a REG_SZ string.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize)
{
    HKEY__ *object = objectOf<HKEY__>(key);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    if (data != nullptr && dataSize == nullptr)
        return ERROR_INVALID_PARAMETER;
    auto value = std::find_if(object->values.begin(), object->values.end(), [valueName](const RegistryValue &v) {
        return valueName != nullptr && sameName(v.name, valueName);
    });
    if (value == object->values.end())
        return ERROR_FILE_NOT_FOUND;
    DWORD size = value->size();
    if (type)
        *type = value->type;
    if (data == nullptr) {
        if (dataSize)
            *dataSize = size;
        return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, value->data.c_str(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize)
{
    HKEY__ *object = objectOf<HKEY__>(key);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    if (valueName == nullptr || valueNameSize == nullptr || (data != nullptr && dataSize == nullptr))
        return ERROR_INVALID_PARAMETER;
    if (index >= object->values.size())
        return ERROR_NO_MORE_ITEMS;
    const RegistryValue &value = object->values[index];
    DWORD size = value.size();
    bool dataFits = data == nullptr || *dataSize >= size;
    if (type)
        *type = value.type;
    if (dataSize)
        *dataSize = size;
    if (*valueNameSize <= value.name.size() || !dataFits)
        return ERROR_MORE_DATA;
    std::memcpy(valueName, value.name.c_str(), value.name.size() + 1);
    *valueNameSize = static_cast<DWORD>(value.name.size());
    if (data != nullptr)
        std::memcpy(data, value.data.c_str(), size);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key)
{
    if (objectOf<HKEY__>(key) == nullptr)
        return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}
