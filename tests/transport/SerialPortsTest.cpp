// Port discovery over a fake sysfs tree (KORVO_SYSFS_ROOT), the virtual
// ports of KORVO_VIRTUAL_PORTS and the ports registered under SERIALCOMM
// without a device (KORVO_SERIALCOMM).
#include "FakeSysfs.h"
#include "PtyTestSupport.h"
#include "SIoWin.h"
#include "SerialPorts.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// (port name, friendly name or "<null>")
using Entries = std::vector<std::pair<std::string, std::string>>;

// Besides collecting the entries, this checks on each call that enumeration succeeds, that the
// list is null exactly when the count is 0, and that each entry has a port name. A null friendly
// name is allowed and becomes "<null>".
Entries enumerate()
{
    // Start values that no correct result has, so an output left unwritten shows up as a failure.
    SerialPortEntry *list = reinterpret_cast<SerialPortEntry *>(1);
    int count = -1;
    EXPECT_TRUE(enumerateSerialPorts(&list, &count));
    Entries entries;
    EXPECT_EQ(list == nullptr, count == 0);
    for (int i = 0; i < count; ++i) {
        EXPECT_NE(list[i].portName, nullptr);
        // EXPECT_NE does not stop the loop, and a std::string must not be built from a null
        // pointer, hence the fallback to "".
        entries.emplace_back(list[i].portName ? list[i].portName : "",
                             list[i].friendlyName ? list[i].friendlyName : "<null>");
    }
    // The entries hold their own copies of the text by now, so the list can go.
    freeSerialPorts(list, count);
    return entries;
}

// A machine with USB adapters, CDC ACM devices, UARTs (one real, phantom
// ones), a cellular modem, a Bluetooth port, a null-modem emulator port and
// the ttys that are no serial devices at all.
void buildMachine(FakeSysfs &sys)
{
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/";

    sys.usbDevice(usb + "1-1", "FT232R USB UART");
    sys.device(usb + "1-1/1-1:1.0", "usb", "ftdi_sio");
    sys.device(usb + "1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    // This tty hangs on a port device of its own below the USB interface, while ttyACM0 below
    // hangs on the interface itself. Both are expected to show the product string of the USB
    // device above them, so the search has to climb a different number of levels.
    sys.tty("ttyUSB0", usb + "1-1/1-1:1.0/ttyUSB0");

    sys.usbDevice(usb + "1-2", "Korvo Generator");
    sys.device(usb + "1-2/1-2:1.0", "usb", "cdc_acm");
    sys.tty("ttyACM0", usb + "1-2/1-2:1.0");

    // The expected friendly name falls back to "USB Serial Device (ttyACM1)".
    sys.usbDevice(usb + "1-3", ""); // no product string
    sys.device(usb + "1-3/1-3:1.0", "usb", "cdc_acm");
    sys.tty("ttyACM1", usb + "1-3/1-3:1.0");

    sys.usbDevice(usb + "1-4", "Mobile Broadband Modem");
    // Built like ttyUSB0 apart from the driver names, yet expected among the Modems, after the
    // whole Ports class.
    sys.device(usb + "1-4/1-4:1.2", "usb", "option");
    sys.device(usb + "1-4/1-4:1.2/ttyUSB1", "usb-serial", "option1");
    sys.tty("ttyUSB1", usb + "1-4/1-4:1.2/ttyUSB1");

    sys.usbDevice(usb + "1-5", "Unbound adapter");
    sys.device(usb + "1-5/1-5:1.0");
    // ttyUSB2 has a product string above it but is missing from the expected list, because a port
    // without a driver does not count as present.
    sys.device(usb + "1-5/1-5:1.0/ttyUSB2"); // no driver bound
    sys.tty("ttyUSB2", usb + "1-5/1-5:1.0/ttyUSB2");

    sys.device("pnp0/00:05", "pnp", "serial");
    sys.tty("ttyS0", "pnp0/00:05", "4");
    sys.device("platform/serial8250", "platform", "serial8250");
    // The last argument separates real UARTs from phantom ones: ttyS1 and ttyS3, given "0", are
    // not listed, while ttyS2 and ttyS10, given "4" on the same platform device, are.
    sys.tty("ttyS1", "platform/serial8250", "0");
    sys.tty("ttyS2", "platform/serial8250", "4");
    sys.tty("ttyS3", "platform/serial8250", "0");
    // Shows the natural name order: comparing character by character would put ttyS10 before
    // ttyS2.
    sys.tty("ttyS10", "platform/serial8250", "4");

    // These five are all created the same way, so only their names can tell them apart: rfcomm0
    // and tnt0 are listed, while console, ptmx and tty0 are not.
    sys.virtualTty("rfcomm0");
    sys.virtualTty("tnt0");
    sys.virtualTty("console");
    sys.virtualTty("ptmx");
    sys.virtualTty("tty0");
}

TEST(SerialPortsTest, HardwareInClassOrderWithFriendlyNames)
{
    FakeSysfs sys;
    buildMachine(sys);
    ScopedEnv root("KORVO_SYSFS_ROOT", sys.root().c_str());
    // Null for this variable and the next keeps ports configured in the caller's environment out
    // of the list.
    ScopedEnv virtualPorts("KORVO_VIRTUAL_PORTS", nullptr);
    ScopedEnv serialComm("KORVO_SERIALCOMM", nullptr);

    // The class decides first and the name second, which is why ttyUSB1, a modem, comes after
    // ttyUSB0, and rfcomm0 and tnt0 come last although their names sort earlier.
    EXPECT_EQ(enumerate(), (Entries{
                               // Ports, in natural name order
                               {"ttyACM0", "Korvo Generator (ttyACM0)"},
                               {"ttyACM1", "USB Serial Device (ttyACM1)"},
                               {"ttyS0", "Communications Port (ttyS0)"},
                               {"ttyS2", "Communications Port (ttyS2)"},
                               {"ttyS10", "Communications Port (ttyS10)"},
                               {"ttyUSB0", "FT232R USB UART (ttyUSB0)"},
                               // Modems
                               {"ttyUSB1", "Mobile Broadband Modem (ttyUSB1)"},
                               // Bluetooth
                               {"rfcomm0", "Standard Serial over Bluetooth link (rfcomm0)"},
                               // null-modem emulator
                               {"tnt0", "tty0tty null-modem emulator (tnt0)"},
                           }));
}

TEST(SerialPortsTest, VirtualPortsComeAfterTheHardwarePorts)
{
    FakeSysfs sys;
    buildMachine(sys);
    ScopedEnv root("KORVO_SYSFS_ROOT", sys.root().c_str());
    ScopedEnv virtualPorts("KORVO_VIRTUAL_PORTS", "/dev/pts/7=Korvo simulated generator (pts/7)");

    Entries entries = enumerate();
    // Nine hardware ports and one virtual port. This has to be an ASSERT because fixed indexes
    // follow.
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[5].first, "ttyUSB0");
    // The virtual port closes the Ports class, right after its last hardware port at index 5; it
    // does not go to the end of the whole list.
    EXPECT_EQ(entries[6], Entries::value_type("/dev/pts/7", "Korvo simulated generator (pts/7)"));
    EXPECT_EQ(entries[7].first, "ttyUSB1"); // the Modems class follows
}

// The printer-port test is case-sensitive; an entry without a friendly name
// is kept with a null one; empty entries are skipped.
TEST(SerialPortsTest, VirtualPortEntries)
{
    FakeSysfs sys;
    ScopedEnv root("KORVO_SYSFS_ROOT", sys.root().c_str());
    // Entries are separated by semicolons and split at their first '=', so "/tmp/a=b=c" gives the
    // port "/tmp/a" with the friendly name "b=c". "/dev/pts/11=" counts as having no friendly
    // name, and "=No path" is dropped for want of a port. LPT1 is filtered out, but lpt2 stays.
    ScopedEnv virtualPorts("KORVO_VIRTUAL_PORTS",
                           "/dev/pts/7=Korvo simulated generator (pts/7);LPT1=Printer Port (LPT1);"
                           "lpt2=Lower-case printer;;/dev/pts/9;/dev/pts/11=;=No path;"
                           "/tmp/a=b=c");
    ScopedEnv serialComm("KORVO_SERIALCOMM", nullptr);
    EXPECT_EQ(enumerate(), (Entries{
                               {"/dev/pts/7", "Korvo simulated generator (pts/7)"},
                               {"lpt2", "Lower-case printer"},
                               {"/dev/pts/9", "<null>"},
                               {"/dev/pts/11", "<null>"},
                               {"/tmp/a", "b=c"},
                           }));
}

TEST(SerialPortsTest, NothingPresentYieldsNullZeroAndTrue)
{
    FakeSysfs sys;
    ScopedEnv root("KORVO_SYSFS_ROOT", sys.root().c_str());
    ScopedEnv virtualPorts("KORVO_VIRTUAL_PORTS", nullptr);
    ScopedEnv serialComm("KORVO_SERIALCOMM", nullptr);
    // Calls enumerateSerialPorts directly instead of through enumerate(), because the raw outputs
    // are what is tested here.
    SerialPortEntry *list = reinterpret_cast<SerialPortEntry *>(1);
    int count = -1;
    EXPECT_TRUE(enumerateSerialPorts(&list, &count));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);

    // A root folder that does not exist is no error either: the result is the same success with an
    // empty list.
    ScopedEnv missingRoot("KORVO_SYSFS_ROOT", (sys.root() + "/no-such-folder").c_str());
    EXPECT_TRUE(enumerateSerialPorts(&list, &count));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    // An empty enumeration hands back null and 0, so freeing exactly that has to work.
    freeSerialPorts(nullptr, 0);
}

// SERIALCOMM besides the devices of the four classes: here a USB adapter and
// a virtual port (Ports) and a null-modem emulator port (the last class).
struct SerialCommCase {
    // Also becomes part of the generated test name, where GoogleTest accepts only letters, digits
    // and underscores.
    const char *name;
    std::string serialComm; // KORVO_SERIALCOMM
    // Empty when each registered port is already listed as a device or is left out.
    Entries appended;       // what comes after the devices
};

// GoogleTest finds this overload by argument type and shows the case name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const SerialCommCase &c, std::ostream *os)
{
    *os << c.name;
}

class SerialCommTest : public ::testing::TestWithParam<SerialCommCase> {};

TEST_P(SerialCommTest, RegisteredPortsMergeAfterTheDevices)
{
    const SerialCommCase &c = GetParam();
    FakeSysfs sys;
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/";
    sys.usbDevice(usb + "1-1", "FT232R USB UART");
    sys.device(usb + "1-1/1-1:1.0", "usb", "ftdi_sio");
    sys.device(usb + "1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    sys.tty("ttyUSB0", usb + "1-1/1-1:1.0/ttyUSB0");
    sys.virtualTty("tnt0");
    ScopedEnv root("KORVO_SYSFS_ROOT", sys.root().c_str());
    // The table registers this port again as "com7", to show that a difference in case does not
    // make it a second port.
    ScopedEnv virtualPorts("KORVO_VIRTUAL_PORTS", "COM7=Virtual port (COM7)");
    ScopedEnv serialComm("KORVO_SERIALCOMM", c.serialComm.c_str());

    Entries expected = {
        {"ttyUSB0", "FT232R USB UART (ttyUSB0)"},
        {"COM7", "Virtual port (COM7)"},
        {"tnt0", "tty0tty null-modem emulator (tnt0)"},
    };
    // The three devices stay in front whatever is registered; only the tail differs from case to
    // case.
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(enumerate(), expected);
}

// Longer than the first buffers the value reads start with.
const std::string kLongDevice = "\\Device\\" + std::string(300, 'D');
// The device name has 308 characters and the port 118; a fixed buffer that cut either short would
// lose the entry or change its text.
const std::string kLongPort = "/dev/serial/by-id/" + std::string(100, 'p');

// A port found only in the registry is listed with its port name as friendly name too. COM12
// before COM3 shows that registration order is kept and not sorted, and the later "com12" is
// dropped because the first spelling wins. Duplicates are matched without regard to case against
// the devices as well, so "TTYUSB0" adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialCommTest,
    ::testing::Values(
        SerialCommCase{"OnlyRegisteredIsAppendedUnderItsPortName", "\\Device\\VSerial0=/dev/pts/9",
                       {{"/dev/pts/9", "/dev/pts/9"}}},
        SerialCommCase{"DeviceAlsoRegisteredInAnyCaseIsListedOnce",
                       "\\Device\\VCP0=com7;\\Device\\Usb0=TTYUSB0;\\Device\\Tnt0=tnt0", {}},
        SerialCommCase{"KeyOrderAndEachPortOnce",
                       "\\Device\\B=COM12;\\Device\\A=COM3;\\Device\\C=com12",
                       {{"COM12", "COM12"}, {"COM3", "COM3"}}},
        SerialCommCase{"PrinterAndEmptyValuesAreLeftOut",
                       "\\Device\\Parallel0=LPT1;\\Device\\Empty=;\\Device\\Serial4=COM4",
                       {{"COM4", "COM4"}}},
        SerialCommCase{"LongNamesAndPorts", kLongDevice + "=" + kLongPort, {{kLongPort, kLongPort}}}),
    [](const ::testing::TestParamInfo<SerialCommCase> &info) { return std::string(info.param.name); });

// What discovery lists is what SIoWin opens, a device's port or one only
// registered under SERIALCOMM.
TEST(SerialPortsTest, ListedPortOpens)
{
    for (bool registeredOnly : {false, true}) {
        // Names the pass in failure messages, as both passes run the same lines.
        SCOPED_TRACE(registeredOnly ? "only registered" : "device");
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        FakeSysfs sys;
        ScopedEnv root("KORVO_SYSFS_ROOT", sys.root().c_str());
        std::string device = pty.slavePath() + "=Korvo simulated generator (" + pty.slaveDevName() + ")";
        std::string registered = "\\Device\\VSerial0=" + pty.slavePath();
        // Exactly one of the two variables is set in each pass and the sysfs tree is empty, so the
        // single entry can only come from the source being tested.
        ScopedEnv virtualPorts("KORVO_VIRTUAL_PORTS", registeredOnly ? nullptr : device.c_str());
        ScopedEnv serialComm("KORVO_SERIALCOMM", registeredOnly ? registered.c_str() : nullptr);

        SerialPortEntry *list = nullptr;
        int count = 0;
        ASSERT_TRUE(enumerateSerialPorts(&list, &count));
        // Has to stop the test on a mismatch, because list[0] is used next.
        ASSERT_EQ(count, 1);
        SIoWin io;
        // The listed name goes to open() unchanged, which is the point of the test. The list is
        // freed only after this use.
        EXPECT_TRUE(io.open(list[0].portName, 3, 8, 2, 1));
        EXPECT_EQ(io.write("hi", 2), 2);
        EXPECT_EQ(pty.receive(), "hi");
        freeSerialPorts(list, count);
    }
}

} // namespace
