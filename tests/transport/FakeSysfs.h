// A fake sysfs tree in a temporary folder, for discovery tests: devices with
// drivers, USB devices with product strings, and class/tty entries linking
// to them, the way the kernel lays them out.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

class FakeSysfs {
public:
    FakeSysfs()
    {
        char path[] = "/tmp/korvo-sysfs-XXXXXX";
        if (::mkdtemp(path) != nullptr)
            root_ = path;
        makeDirs("class/tty");
        makeDirs("devices/virtual/tty");
    }
    ~FakeSysfs()
    {
        if (!root_.empty())
            ::nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    FakeSysfs(const FakeSysfs &) = delete;
    FakeSysfs &operator=(const FakeSysfs &) = delete;

    const std::string &root() const { return root_; }

    // devices/<devpath>, bound to the driver of that name on bus when given.
    void device(const std::string &devpath, const std::string &bus = "", const std::string &driver = "")
    {
        makeDirs("devices/" + devpath);
        if (!driver.empty()) {
            makeDirs("bus/" + bus + "/drivers/" + driver);
            link("devices/" + devpath + "/driver", "bus/" + bus + "/drivers/" + driver);
        }
    }

    // A USB device: the ancestor of its interfaces, with a vendor id and,
    // when not empty, a product string.
    void usbDevice(const std::string &devpath, const std::string &product)
    {
        device(devpath);
        file("devices/" + devpath + "/idVendor", "0483\n");
        if (!product.empty())
            file("devices/" + devpath + "/product", product + "\n");
    }

    // class/tty/<name> for a tty whose device is devices/<parent>; type is
    // the serial_core "type" attribute (none when empty).
    void tty(const std::string &name, const std::string &parent, const std::string &type = "")
    {
        std::string dir = "devices/" + parent + "/tty/" + name;
        makeDirs(dir);
        link(dir + "/device", "devices/" + parent);
        if (!type.empty())
            file(dir + "/type", type + "\n");
        file(dir + "/dev", "188:0\n");
        link("class/tty/" + name, dir);
    }

    // The port name of a USB serial adapter (the number-th USB device): its
    // vendor id, its driver, and the latency_timer attribute ftdi_sio gives
    // its port.
    void usbSerialAdapter(int number, const std::string &name, const std::string &vendor, const std::string &driver,
                          const std::string &latency)
    {
        const std::string dev = "pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(number);
        usbDevice(dev, "USB Serial");
        file("devices/" + dev + "/idVendor", vendor + "\n");
        file("devices/" + dev + "/idProduct", "6001\n");
        device(dev + "/1-1:1.0", "usb", driver);
        device(dev + "/1-1:1.0/" + name, "usb-serial", driver);
        file("devices/" + dev + "/1-1:1.0/" + name + "/latency_timer", latency + "\n");
        tty(name, dev + "/1-1:1.0/" + name);
    }

    // Four adapters: FTDI ones with latency timers of 16 (the driver's
    // default), 1 and 2 ms as ttyUSB0 to ttyUSB2, and a CP210x one with a
    // timer attribute of 16 as ttyUSB3.
    void latencyAdapters()
    {
        const struct {
            const char *name;
            const char *vendor, *driver, *latency;
        } adapters[] = {
            {"ttyUSB0", "0403", "ftdi_sio", "16"},
            {"ttyUSB1", "0403", "ftdi_sio", "1"},
            {"ttyUSB2", "0403", "ftdi_sio", "2"},
            {"ttyUSB3", "10c4", "cp210x", "16"}, // not an FTDI adapter, whatever it has
        };
        int n = 1;
        for (const auto &a : adapters)
            usbSerialAdapter(n++, a.name, a.vendor, a.driver, a.latency);
    }

    // A tty without a device behind it (console, pseudo-terminal, rfcomm).
    void virtualTty(const std::string &name)
    {
        std::string dir = "devices/virtual/tty/" + name;
        makeDirs(dir);
        file(dir + "/dev", "5:0\n");
        link("class/tty/" + name, dir);
    }

private:
    void makeDirs(const std::string &relative)
    {
        std::string path = root_;
        size_t start = 0;
        while (start <= relative.size()) {
            size_t slash = relative.find('/', start);
            if (slash == std::string::npos)
                slash = relative.size();
            path += "/" + relative.substr(start, slash - start);
            ::mkdir(path.c_str(), 0755);
            start = slash + 1;
        }
    }
    void file(const std::string &relative, const std::string &text)
    {
        std::ofstream(root_ + "/" + relative) << text;
    }
    void link(const std::string &relative, const std::string &targetRelative)
    {
        ASSERT_EQ(::symlink((root_ + "/" + targetRelative).c_str(), (root_ + "/" + relative).c_str()), 0)
            << relative;
    }
    static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        return std::remove(path);
    }

    std::string root_;
};
