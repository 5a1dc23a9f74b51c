// A serial port of a device server reached over the network with the Telnet
// COM-PORT-OPTION (RFC 2217): the line settings given to open() are set on
// the server's port and checked against its answers, input purges go to the
// server, and data passes with IAC (0xFF) doubled both ways. The port name
// is rfc2217://HOST:PORT.
#pragma once

#include "SerialIo.h"

#include <cstddef>
#include <memory>
#include <string>

class SIoRfc2217 : public SerialIo {
public:
    static constexpr const char *scheme = "rfc2217://";

    SIoRfc2217();
    // Closes the connection if one is open.
    ~SIoRfc2217() override;

    SIoRfc2217(const SIoRfc2217 &) = delete;
    SIoRfc2217 &operator=(const SIoRfc2217 &) = delete;

    // Connects to HOST:PORT of name (rfc2217://HOST:PORT), negotiates
    // BINARY both ways, SUPPRESS-GO-AHEAD and COM-PORT-OPTION, then sets the
    // baud rate, data bits, parity (unless it is to stay as it is), stop bits
    // and no flow control, and checks each answer: the server answers with
    // the value it set. False, with the reason in openFailureReason() and on
    // standard error, when the connection, the negotiation or a setting
    // fails, or a stop is asked for (setStopCheck) while it waits; the
    // connection is closed then. An open transport is closed first.
    bool open(const char *name, int baudIndex, int dataBits, int parity, int stopBits) override;

    // Why the last open failed, in plain words; null after a good open.
    const char *openFailureReason() const;

    // Reads until len data bytes are in, waiting at most readGapMs for each
    // missing piece; fewer when the connection ends or stays silent. Telnet
    // commands and COM-PORT-OPTION notifications in the stream are handled
    // on the way.
    int read(void *buf, unsigned len) override;
    // Sends len data bytes (IAC doubled). First takes in what the server has
    // sent (at most inputCap bytes of it, and only while the input buffer
    // has room), for a FLOWCONTROL-SUSPEND among it. Waits at most
    // writeStallMs for room, and as long while the server has suspended the
    // data with FLOWCONTROL-SUSPEND. Returns the count of data bytes sent,
    // or -1 when none could be sent.
    int write(const void *buf, unsigned len) override;
    // Asks the server to purge its receive buffer (PURGE-DATA), waits for
    // its answer (dropping data that fills the input buffer meanwhile), then
    // discards input as SerialIo::flushInput does.
    bool flushInput(int ms) override;
    // The name given to open(); null while closed.
    const char *name() override;
    // 1 as soon as a data byte is waiting, 0 once ms milliseconds have passed
    // without one (at once for ms <= 0), -1 when the connection has ended
    // or failed and no data is left.
    int waitReadable(int ms) override;

    // Closes the connection; the transport can be opened again.
    void close();

    // How long read() waits for a missing piece, and write() for room.
    static constexpr int readGapMs = 500;
    static constexpr int writeStallMs = 2000;
    // How long the server gets to answer a negotiation, a setting or a purge.
    static constexpr int answerTimeoutMs = 3000;

    // The most data received and not yet read that is held: once the input
    // buffer holds this much, nothing more is read from the connection
    // until the reader has taken some (the server then waits, as TCP
    // makes it). Read data leaves the buffer as it is taken.
    static constexpr size_t inputCap = 65536;
    // The bytes the input buffer holds now (read ones not yet dropped
    // included): never more than inputCap.
    size_t inputBuffered() const;

private:
    struct State;
    std::unique_ptr<State> d;
};
