// Port discovery in the Windows build under Wine, through the real registry:
// ports registered under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, as a virtual
// COM port driver registers them without a Ports device, are listed by
// enumerateSerialPorts, and a listed port opens.
#include "WineTestSupport.h"

#include "PortTransport.h"
#include "SIoTcp.h"
#include "SIoWin.h"
#include "SerialPorts.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Values written under SERIALCOMM for one test, deleted again after it.
class SerialCommValues {
public:
    SerialCommValues()
    {
        status_ = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                                  REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key_, nullptr);
    }
    ~SerialCommValues()
    {
        if (status_ != ERROR_SUCCESS)
            return;
        for (const std::string &name : names_)
            RegDeleteValueA(key_, name.c_str());
        RegCloseKey(key_);
    }
    SerialCommValues(const SerialCommValues &) = delete;
    SerialCommValues &operator=(const SerialCommValues &) = delete;

    LSTATUS opened() const { return status_; }

    // `size` bytes of `data`, as they are: a string's NUL only when counted.
    LSTATUS set(const std::string &name, DWORD type, const void *data, size_t size)
    {
        names_.push_back(name);
        return RegSetValueExA(key_, name.c_str(), 0, type, static_cast<const BYTE *>(data),
                              static_cast<DWORD>(size));
    }
    LSTATUS set(const std::string &name, const char *port)
    {
        return set(name, REG_SZ, port, std::strlen(port) + 1);
    }

private:
    HKEY key_ = nullptr;
    LSTATUS status_ = ERROR_INVALID_HANDLE;
    std::vector<std::string> names_;
};

// How often each port name is listed, and the friendly name it came with.
struct Listing {
    std::map<std::string, int> count;
    std::map<std::string, std::string> friendlyName;
};

Listing listPorts()
{
    Listing listing;
    SerialPortEntry *list = nullptr;
    int count = 0;
    EXPECT_TRUE(enumerateSerialPorts(&list, &count));
    for (int i = 0; i < count; ++i) {
        ++listing.count[list[i].portName];
        listing.friendlyName[list[i].portName] = list[i].friendlyName ? list[i].friendlyName : "<null>";
    }
    freeSerialPorts(list, count);
    return listing;
}

TEST(PortDiscovery, RegisteredPortsAreListedOnceUnderTheirPortNames)
{
    SerialCommValues values;
    ASSERT_EQ(values.opened(), ERROR_SUCCESS);
    const std::string longName = "\\Device\\KorvoWineTest" + std::string(300, 'L'); // past a first name buffer
    const char binary[] = "COM90";
    const DWORD number = 91;
    ASSERT_EQ(values.set("\\Device\\KorvoWineTest0", "COM87"), ERROR_SUCCESS);
    ASSERT_EQ(values.set("\\Device\\KorvoWineTest1", "com87"), ERROR_SUCCESS);
    ASSERT_EQ(values.set(longName, "COM88"), ERROR_SUCCESS);
    ASSERT_EQ(values.set("\\Device\\KorvoWineTest2", REG_SZ, "COM89", 5), ERROR_SUCCESS); // no NUL stored
    ASSERT_EQ(values.set("\\Device\\KorvoWineTest3", REG_BINARY, binary, sizeof binary), ERROR_SUCCESS);
    ASSERT_EQ(values.set("\\Device\\KorvoWineTest4", REG_DWORD, &number, sizeof number), ERROR_SUCCESS);
    ASSERT_EQ(values.set("\\Device\\KorvoWineTest5", "LPT7"), ERROR_SUCCESS);
    ASSERT_EQ(values.set("\\Device\\KorvoWineTest6", ""), ERROR_SUCCESS);

    Listing listing = listPorts();
    EXPECT_EQ(listing.count["COM87"] + listing.count["com87"], 1); // one port, whatever the case
    EXPECT_EQ(listing.count["COM88"], 1);
    EXPECT_EQ(listing.friendlyName["COM88"], "COM88");
    EXPECT_EQ(listing.count["COM89"], 1);
    EXPECT_EQ(listing.count["COM90"], 0);
    EXPECT_EQ(listing.count["LPT7"], 0);
    EXPECT_EQ(listing.count[""], 0);
    EXPECT_EQ(listing.count["["], 0); // 91 read as a string
}

TEST(PortDiscovery, ListedRegisteredPortOpens)
{
    WINE_PORT(port, "KORVO_WINE_LOOPBACK");
    SerialCommValues values;
    ASSERT_EQ(values.opened(), ERROR_SUCCESS);
    ASSERT_EQ(values.set("\\Device\\KorvoWineLoopback", port.c_str()), ERROR_SUCCESS);

    SerialPortEntry *list = nullptr;
    int count = 0;
    ASSERT_TRUE(enumerateSerialPorts(&list, &count));
    std::string listed;
    for (int i = 0; i < count; ++i) {
        if (port == list[i].portName)
            listed = list[i].portName;
    }
    freeSerialPorts(list, count);
    ASSERT_EQ(listed, port) << port << " is not listed";
    SIoWin io;
    ASSERT_TRUE(io.open(listed.c_str(), 3, 8, 2, 1));
    ASSERT_EQ(io.write("hi", 2), 2);
    std::string back;
    for (int tries = 0; tries < 10 && back.size() < 2; ++tries) {
        char buf[8];
        if (io.waitReadable(1000) == 1) {
            int n = io.read(buf, sizeof buf);
            if (n > 0)
                back.append(buf, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(back, "hi");
}

// Network ports (or any others) given in KORVO_VIRTUAL_PORTS are listed
// after the devices, as on Linux, and reach the network transports.
TEST(PortDiscovery, VirtualPortsAreListedWithTheirFriendlyNames)
{
    SerialCommValues values;
    ASSERT_EQ(values.opened(), ERROR_SUCCESS);
    ASSERT_EQ(values.set("\\Device\\KorvoWineTest7", "COM86"), ERROR_SUCCESS);
    ASSERT_EQ(_putenv_s("KORVO_VIRTUAL_PORTS", "192.168.1.20:4001=Korvo in rack 3;;=no port;"
                                               "rfc2217://10.0.0.5:2000;com86=COM86 again;COM85="),
              0);
    Listing listing = listPorts();
    _putenv_s("KORVO_VIRTUAL_PORTS", "");
    EXPECT_EQ(listing.count["192.168.1.20:4001"], 1);
    EXPECT_EQ(listing.friendlyName["192.168.1.20:4001"], "Korvo in rack 3");
    EXPECT_EQ(listing.count["rfc2217://10.0.0.5:2000"], 1);
    EXPECT_EQ(listing.friendlyName["rfc2217://10.0.0.5:2000"], "rfc2217://10.0.0.5:2000");
    EXPECT_EQ(listing.count["COM85"], 1);
    EXPECT_EQ(listing.friendlyName["COM85"], "COM85");
    // Listed once, under the name given first; no entry without a port name.
    EXPECT_EQ(listing.count["com86"] + listing.count["COM86"], 1);
    EXPECT_EQ(listing.friendlyName["com86"], "COM86 again");
    EXPECT_EQ(listing.count[""], 0);
    EXPECT_NE(dynamic_cast<SIoTcp *>(newPortTransport("192.168.1.20:4001").get()), nullptr);
}

} // namespace
