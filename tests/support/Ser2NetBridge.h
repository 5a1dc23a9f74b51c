// Debian's ser2net as a serial device server for a test: it bridges a
// terminal (the simulated generator's) to a raw TCP port on the loopback
// address, the way a device server in a rack bridges a real serial port.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

class Ser2NetBridge {
public:
    // Starts ser2net in the foreground on a free loopback port, bridging
    // device at 115200 baud 8N1 in raw mode, and waits until it listens.
    // options are extra lines for the connection's "options:" block, e.g.
    // "chardelay: false". ser2net is stopped with the bridge, and also when
    // the test process dies.
    explicit Ser2NetBridge(const std::string &device, const std::vector<std::string> &options = {});
    // Stops ser2net (SIGTERM) and waits for it.
    ~Ser2NetBridge();

    Ser2NetBridge(const Ser2NetBridge &) = delete;
    Ser2NetBridge &operator=(const Ser2NetBridge &) = delete;

    // Whether ser2net listens.
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // The network port name, "127.0.0.1:PORT".
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // What ser2net printed.
    std::string log() const;
    // Stops it now; a second call does nothing.
    void stop();

    // The ser2net program (KORVO_SER2NET overrides it).
    static std::string executable();

private:
    bool start(const std::string &device, const std::vector<std::string> &options, int port);

    std::string folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};
