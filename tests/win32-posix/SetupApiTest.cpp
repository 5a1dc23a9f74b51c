// The SetupAPI and registry stand-in, called directly: the size protocol of
// its property and value reads, its device sets and what the SERIALCOMM key
// holds. Which devices it lists is tested through enumerateSerialPorts in the
// transport tests.
#include "FakeSysfs.h"
#include "PtyTestSupport.h"

#include <windows.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const GUID kPorts = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Differs from kPorts only in the first field, 0x4D36E96C against 0x4D36E978, so a class lookup
// that skipped that field would take one for the other.
const GUID kOther = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The surroundings the tests start from: a sysfs root that is not there, two virtual ports and a
// null for KORVO_SERIALCOMM. The tests pick devices and values by index, so another port here
// shifts what they expect. A test that needs other settings declares its own ScopedEnv objects,
// which are destroyed before these members.
class SetupApiTest : public ::testing::Test {
protected:
    // Ports are separated by semicolons, each a path with an optional "=friendly name". The second
    // is left without one on purpose: PropertyAndValueSizes needs a device whose friendly name is
    // missing.
    SetupApiTest()
        : root("KORVO_SYSFS_ROOT", "/nonexistent-korvo-sysfs"),
          ports("KORVO_VIRTUAL_PORTS", "/dev/pts/4=Simulated (pts/4);/dev/pts/5"),
          registered("KORVO_SERIALCOMM", nullptr)
    {
    }
    ScopedEnv root;
    ScopedEnv ports;
    ScopedEnv registered;
};

// Goes through device 0, then 1, then the index past the end. The two size protocols differ:
// asking for a size without a buffer is a failure for a device property but a success for a
// registry value.
TEST_F(SetupApiTest, PropertyAndValueSizes)
{
    HDEVINFO set = SetupDiGetClassDevsA(&kPorts, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA dev;
    std::memset(&dev, 0, sizeof dev);
    // Must be set before the enumeration, which refuses a record of another size (see DeviceSets).
    dev.cbSize = sizeof dev;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &dev));

    const std::string friendly = "Simulated (pts/4)";
    DWORD size = 0;
    // The call fails and yet delivers the size: 17 characters and the NUL make 18.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, friendly.size() + 1);
    // Too short for both the 18 bytes of the friendly name and the 11 of the port name, so it
    // serves both short-buffer checks.
    char small[4];
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME, nullptr,
                                                   reinterpret_cast<PBYTE>(small), sizeof small, &size));
    char text[64];
    DWORD type = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME, &type,
                                                  reinterpret_cast<PBYTE>(text), sizeof text, nullptr));
    EXPECT_EQ(std::string(text), friendly);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

    HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    ASSERT_NE(static_cast<void *>(key), INVALID_HANDLE_VALUE);
    size = 0;
    // Registry calls return their error instead of leaving it to GetLastError. With no buffer this
    // one succeeds and sets size to 11, which the short read below is compared with.
    EXPECT_EQ(RegQueryValueExA(key, "PortName", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, std::strlen("/dev/pts/4") + 1);
    DWORD smallSize = 3;
    // The size goes both ways: 3 goes in as the room available, 11 comes back as the room needed.
    EXPECT_EQ(RegQueryValueExA(key, "PortName", nullptr, nullptr, reinterpret_cast<LPBYTE>(small), &smallSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(smallSize, size);
    DWORD textSize = sizeof text;
    EXPECT_EQ(RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<LPBYTE>(text), &textSize),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(text), "/dev/pts/4");
    EXPECT_EQ(RegQueryValueExA(key, "PortNumber", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // The second device has no friendly name.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &dev));
    // Clears the size left by the PortName query, so that the zero expected below cannot be
    // confused with it. The error also tells a missing property from a buffer that is too short.
    size = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(size, 0u);

    // Two ports have the indexes 0 and 1. Index 2 gives the error by which an enumerating loop
    // knows it is done.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &dev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, DeviceSets)
{
    // A class with no serial devices: an empty set, not a failure.
    HDEVINFO other = SetupDiGetClassDevsA(&kOther, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA dev;
    std::memset(&dev, 0, sizeof dev);
    dev.cbSize = sizeof dev;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(other, 0, &dev));

    // A device record of the wrong size is refused.
    HDEVINFO set = SetupDiGetClassDevsA(&kPorts, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // One byte short, with a good set and a good index, so the size is the only reason left to
    // refuse.
    dev.cbSize = sizeof dev - 1;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &dev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));

    // Handles of one kind are no good as another.
    EXPECT_FALSE(CloseHandle(set));
    DCB dcb{};
    EXPECT_FALSE(GetCommState(set, &dcb));
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(set)), ERROR_INVALID_HANDLE);

    // Succeeds only because the refused CloseHandle and RegCloseKey above left the set alive.
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(other));
    // With neither a class nor DIGCF_ALLCLASSES the call itself fails, unlike the class without
    // devices above.
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
}

using Values = std::vector<std::pair<std::string, std::string>>;

// Every (name, data) of a key, read with room to spare, each read's sizes
// and type checked on the way.
Values valuesOf(HKEY key)
{
    Values values;
    // The loop has no bound of its own: it ends at ERROR_NO_MORE_ITEMS or at the first other
    // error.
    for (DWORD index = 0;; ++index) {
        char name[512];
        char data[512];
        // Both sizes are overwritten with the lengths found, so they start again from the full
        // buffers on each pass. Otherwise a short value would leave too little room for a longer
        // one after it.
        DWORD nameSize = sizeof name;
        DWORD dataSize = sizeof data;
        DWORD type = REG_NONE;
        LSTATUS status =
            RegEnumValueA(key, index, name, &nameSize, nullptr, &type, reinterpret_cast<LPBYTE>(data), &dataSize);
        if (status == ERROR_NO_MORE_ITEMS)
            return values;
        EXPECT_EQ(status, ERROR_SUCCESS);
        // EXPECT_EQ records the failure but does not stop, and a lasting error would keep the loop
        // running. A fatal ASSERT cannot be used in a function that returns a value.
        if (status != ERROR_SUCCESS)
            return values;
        // The name is counted without its NUL and the data with it: "\Device\COM9" gives 12, its
        // data "COM9" gives 5, and empty data gives 1.
        EXPECT_EQ(nameSize, std::strlen(name));
        EXPECT_EQ(dataSize, std::strlen(data) + 1);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        values.emplace_back(name, data);
    }
}

const char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The ports of every class, in class order, then those of KORVO_SERIALCOMM.
TEST_F(SetupApiTest, SerialCommHoldsTheClassPortsThenTheRegisteredOnes)
{
    FakeSysfs sys;
    sys.virtualTty("rfcomm0");
    sys.virtualTty("tnt0");
    ScopedEnv sysfs("KORVO_SYSFS_ROOT", sys.root().c_str());
    // Takes the parser through its cases. The empty entry is skipped; "COM9" alone serves as data
    // and gives the name \Device\COM9; "=/dev/pts/12" gets its name from the path;
    // "\Device\Empty=" keeps empty data. The last entry equals the first but for case, so it
    // replaces the data while the first one's place and spelling stay.
    ScopedEnv serialComm("KORVO_SERIALCOMM",
                         "\\Device\\VSerial0=/dev/pts/9;;COM9;=/dev/pts/12;\\Device\\Empty=;"
                         "\\DEVICE\\VSERIAL0=/dev/pts/10");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(valuesOf(key), (Values{
                                 {"\\Device\\pts/4", "/dev/pts/4"},
                                 {"\\Device\\pts/5", "/dev/pts/5"},
                                 {"\\Device\\rfcomm0", "rfcomm0"},
                                 {"\\Device\\tnt0", "tnt0"},
                                 {"\\Device\\VSerial0", "/dev/pts/10"}, // written twice
                                 {"\\Device\\COM9", "COM9"},
                                 {"\\Device\\pts/12", "/dev/pts/12"},
                                 {"\\Device\\Empty", ""},
                             }));
    char data[16];
    DWORD dataSize = sizeof data;
    // Value names are found whatever their case; the enumeration above shows this one as
    // \Device\rfcomm0.
    EXPECT_EQ(RegQueryValueExA(key, "\\device\\RFCOMM0", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &dataSize),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(data), "rfcomm0");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(SetupApiTest, EnumValueSizes)
{
    HKEY key = nullptr;
    // The key's path is matched without regard to case too: this is kSerialComm in lower case.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "hardware\\devicemap\\serialcomm", 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    const std::string name = "\\Device\\pts/4";
    const DWORD dataBytes = sizeof "/dev/pts/4";
    char nameBuf[32];
    char dataBuf[32];
    DWORD type = REG_NONE;

    // No room for the name's NUL: nothing written, the name size as it was.
    std::memset(nameBuf, 'x', sizeof nameBuf);
    // 13 characters, where 14 bytes are needed.
    DWORD nameSize = static_cast<DWORD>(name.size());
    DWORD dataSize = sizeof dataBuf;
    EXPECT_EQ(RegEnumValueA(key, 0, nameBuf, &nameSize, nullptr, &type, reinterpret_cast<LPBYTE>(dataBuf), &dataSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(nameSize, name.size());
    EXPECT_EQ(dataSize, dataBytes);
    EXPECT_EQ(nameBuf[0], 'x');

    // One byte short for the data: its size comes back.
    nameSize = sizeof nameBuf;
    dataSize = dataBytes - 1;
    EXPECT_EQ(RegEnumValueA(key, 0, nameBuf, &nameSize, nullptr, &type, reinterpret_cast<LPBYTE>(dataBuf), &dataSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, dataBytes);
    // The name would have fitted, but its size is still the 32 passed in: a read that fails does
    // not tell the name's length.
    EXPECT_EQ(nameSize, sizeof nameBuf);

    // Just enough room for both; the name's size without its NUL.
    nameSize = static_cast<DWORD>(name.size() + 1);
    // dataSize is not set again: it still holds the 11 that the failed read returned, which is
    // exactly enough.
    EXPECT_EQ(RegEnumValueA(key, 0, nameBuf, &nameSize, nullptr, &type, reinterpret_cast<LPBYTE>(dataBuf), &dataSize),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(nameBuf), name);
    EXPECT_EQ(nameSize, name.size());
    EXPECT_EQ(std::string(dataBuf), "/dev/pts/4");
    EXPECT_EQ(dataSize, dataBytes);

    // Without a data buffer, only the data's size.
    nameSize = sizeof nameBuf;
    dataSize = 0;
    EXPECT_EQ(RegEnumValueA(key, 1, nameBuf, &nameSize, nullptr, nullptr, nullptr, &dataSize), ERROR_SUCCESS);
    EXPECT_EQ(std::string(nameBuf), "\\Device\\pts/5");
    EXPECT_EQ(dataSize, sizeof "/dev/pts/5");

    nameSize = sizeof nameBuf;
    // The fixture's two ports are the only values, as KORVO_SERIALCOMM adds none here.
    EXPECT_EQ(RegEnumValueA(key, 2, nameBuf, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    nameSize = sizeof nameBuf;
    // Index 0 was readable before, so only the closed key can be the cause.
    EXPECT_EQ(RegEnumValueA(key, 0, nameBuf, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);

    // Other keys do not exist.
    key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\PARALLEL PORTS", 0, KEY_QUERY_VALUE, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", 0, KEY_QUERY_VALUE, &key),
              ERROR_FILE_NOT_FOUND);
    // Neither failed open wrote to the handle.
    EXPECT_EQ(key, nullptr);
}

} // namespace

namespace {

// A USB serial adapter's hardware id, and for an FTDI one the latency timer
// in its device key, as Windows' FTDI driver keeps it (from the port's
// latency_timer attribute here).
TEST_F(SetupApiTest, HardwareIdAndTheFtdiLatencyTimer)
{
    FakeSysfs sys;
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/";
    // Creates the file but not its directory, so the device must be made first. A failed ASSERT
    // leaves only this lambda, and the test goes on.
    auto write = [&](const std::string &relative, const std::string &text) {
        std::FILE *f = std::fopen((sys.root() + "/devices/" + relative).c_str(), "w");
        ASSERT_NE(f, nullptr) << relative;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    sys.usbDevice(usb + "1-1", "FT232R USB UART");
    write(usb + "1-1/idVendor", "0403\n");
    write(usb + "1-1/idProduct", "6001\n");
    sys.device(usb + "1-1/1-1:1.0", "usb", "ftdi_sio");
    sys.device(usb + "1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    write(usb + "1-1/1-1:1.0/ttyUSB0/latency_timer", "16\n");
    sys.tty("ttyUSB0", usb + "1-1/1-1:1.0/ttyUSB0");
    sys.usbDevice(usb + "1-2", "CP2102 USB to UART Bridge Controller");
    write(usb + "1-2/idVendor", "10c4\n");
    write(usb + "1-2/idProduct", "ea60\n");
    sys.device(usb + "1-2/1-2:1.0", "usb", "cp210x");
    sys.device(usb + "1-2/1-2:1.0/ttyUSB1", "usb-serial", "cp210x");
    sys.tty("ttyUSB1", usb + "1-2/1-2:1.0/ttyUSB1");
    ScopedEnv sysfs("KORVO_SYSFS_ROOT", sys.root().c_str());
    // Takes away the fixture's virtual ports, leaving just the two USB ones that the table below
    // expects.
    ScopedEnv noVirtual("KORVO_VIRTUAL_PORTS", nullptr);

    // In the order of enumeration, ttyUSB0 before ttyUSB1. The ids are written in upper case:
    // "10c4" in sysfs becomes VID_10C4.
    const struct {
        const char *hardwareId;
        bool hasLatency;
        DWORD latency;
    } expected[] = {
        {"FTDIBUS\\COMPORT&VID_0403&PID_6001", true, 16},
        {"USB\\VID_10C4&PID_EA60", false, 0},
    };
    HDEVINFO set = SetupDiGetClassDevsA(&kPorts, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA dev;
    dev.cbSize = sizeof dev;
    DWORD index = 0;
    for (; SetupDiEnumDeviceInfo(set, index, &dev); ++index) {
        // Stops before a surplus device would read past the end of the table; the check after the
        // loop catches a missing one.
        ASSERT_LT(index, 2u);
        SCOPED_TRACE(expected[index].hardwareId);
        DWORD type = 0, required = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        const std::string id = expected[index].hardwareId;
        EXPECT_EQ(required, id.size() + 2); // the string's NUL and the list's
        char ids[128];
        // Filled with a non-zero byte so that the list's closing NUL is seen to be written. For
        // the 21 characters of the second id, the NULs are at 21 and 22.
        std::memset(ids, 'x', sizeof ids);
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_HARDWAREID, &type,
                                                      reinterpret_cast<PBYTE>(ids), sizeof ids, nullptr));
        EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
        EXPECT_EQ(std::string(ids), id);
        EXPECT_EQ(ids[id.size() + 1], '\0');

        HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        ASSERT_NE(key, INVALID_HANDLE_VALUE);
        DWORD latency = 0, size = sizeof latency;
        // Kept for later, as success is right for one adapter and not for the other. The
        // lower-case name must still find LatencyTimer.
        const LSTATUS status =
            RegQueryValueExA(key, "latencytimer", nullptr, &type, reinterpret_cast<LPBYTE>(&latency), &size);
        if (expected[index].hasLatency) {
            EXPECT_EQ(status, ERROR_SUCCESS);
            EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
            EXPECT_EQ(size, 4u);
            EXPECT_EQ(latency, expected[index].latency);
            // Enumerated with its type and size as well, after PortName.
            char name[32];
            DWORD nameSize = sizeof name;
            DWORD enumSize = 0;
            EXPECT_EQ(RegEnumValueA(key, 1, name, &nameSize, nullptr, &type, nullptr, &enumSize), ERROR_SUCCESS);
            EXPECT_STREQ(name, "LatencyTimer");
            EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
            EXPECT_EQ(enumSize, 4u);
        } else {
            // The device key opens for this adapter as well; only the value is absent.
            EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
        }
        RegCloseKey(key);
    }
    EXPECT_EQ(index, 2u);
    SetupDiDestroyDeviceInfoList(set);
}

} // namespace
