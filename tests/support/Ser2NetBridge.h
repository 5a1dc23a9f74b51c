// Debian's ser2net as a serial device server for a test: it bridges a
// terminal (the simulated generator's) to a TCP port on the loopback
// address, the way a device server in a rack bridges a real serial port:
// raw, or with RFC 2217 (Telnet COM-PORT-OPTION), whose clients set the
// terminal's line settings.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

class Ser2NetBridge {
public:
    enum class Accepter {
        Raw,     // tcp,127.0.0.1,PORT
        Rfc2217, // telnet(rfc2217),tcp,127.0.0.1,PORT
    };

    // Starts ser2net in the foreground on a free loopback port, bridging
    // device at 115200 baud 8N1 (in raw mode, or with RFC 2217), and waits
    // until it listens. options are extra lines for the connection's
    // "options:" block, e.g. "chardelay: false". ser2net is stopped with the
    // bridge, and also when the test process dies. With a termiosTrace file,
    // every line setting ser2net asks of the terminal is appended to it as a
    // line such as "baud=115200 bits=8 parity=even stop=1" (a preloaded
    // library records them: a pseudo-terminal keeps no parity, and no data
    // bits but 8).
    explicit Ser2NetBridge(const std::string &device, const std::vector<std::string> &options = {},
                           Accepter accepter = Accepter::Raw, const std::string &termiosTrace = std::string());
    // Stops ser2net (SIGTERM) and waits for it.
    ~Ser2NetBridge();

    Ser2NetBridge(const Ser2NetBridge &) = delete;
    Ser2NetBridge &operator=(const Ser2NetBridge &) = delete;

    // Whether ser2net listens.
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // The network port name, "127.0.0.1:PORT".
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The port name for the program: address() for a raw accepter,
    // "rfc2217://127.0.0.1:PORT" for an RFC 2217 one.
    std::string portName() const
    {
        return accepter_ == Accepter::Rfc2217 ? "rfc2217://" + address() : address();
    }
    // What ser2net printed.
    std::string log() const;
    // Stops it now; a second call does nothing.
    void stop();
    // Kills it (SIGKILL): its connections drop as when a device server
    // loses power. A second call does nothing.
    void kill();
    // Starts it again on the same port with the same settings, after stop()
    // or kill(); true when it listens.
    bool restart();

    // The ser2net program (KORVO_SER2NET overrides it).
    static std::string executable();

private:
    bool start(const std::string &device, const std::vector<std::string> &options, int port);

    std::string folder_;
    std::string device_;
    std::vector<std::string> options_;
    Accepter accepter_ = Accepter::Raw;
    std::string termiosTrace_;
    pid_t pid_ = -1;
    int port_ = 0;
};
