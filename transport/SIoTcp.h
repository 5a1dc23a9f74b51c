// A raw TCP port of a serial device server as a transport: the port name is
// HOST:PORT (isNetworkPort), and the bytes pass as they are. The device
// server's port keeps the line settings it was given there.
#pragma once

#include "SerialIo.h"

#include <memory>

class SIoTcp : public SerialIo {
public:
    SIoTcp();
    // Closes the connection if one is open.
    ~SIoTcp() override;

    SIoTcp(const SIoTcp &) = delete;
    SIoTcp &operator=(const SIoTcp &) = delete;

    // Connects to HOST:PORT (an open connection is closed first); the four
    // settings are ignored. On failure "couldn't connect to '<name>': <why>"
    // on standard error and false; openFailureReason() then says why: "no
    // connection to the device server (Connection refused)", with the
    // system's cause in brackets; null after a stop. A stop request
    // (setStopCheck) ends the connecting early, as failed.
    bool open(const char *name, int baudIndex, int dataBits, int parity, int stopBits) override;

    // Why the last open failed; null after a good open or a stop.
    const char *openFailureReason() const;

    // Reads until len bytes are in, waiting at most readGapMs for each
    // missing piece; fewer when the connection ends, fails or stays silent.
    int read(void *buf, unsigned len) override;
    // Sends all len bytes, waiting at most writeStallMs for room each time.
    // Returns the count sent, or -1 when nothing could be sent.
    int write(const void *buf, unsigned len) override;
    // The name given to open(); null while closed.
    const char *name() override;
    // 1 when data is waiting (or the connection has ended: the next read
    // says so), 0 after ms milliseconds (at once for ms <= 0), -1 without
    // a connection.
    int waitReadable(int ms) override;

    // Closes the connection; the transport can be opened again.
    void close();

    // The longest HOST:PORT taken.
    static constexpr unsigned maxNameLength = 1023;
    static constexpr int readGapMs = 500;
    static constexpr int writeStallMs = 2000;

private:
    struct State;
    std::unique_ptr<State> d;
};
