// The transport over one POSIX file descriptor: a device file opened by name,
// or a descriptor obtained elsewhere (adopt). It also reads text lines for an
// SIoSet: handleInput assembles a line and hands it, split into tokens, to
// handleLine.
#pragma once

#include "SerialIo.h"

#include <memory>

class SIoSet;

class SIoUnix : public SerialIo {
public:
    SIoUnix();
    // Closes the descriptor if one is open.
    ~SIoUnix() override;

    SIoUnix(const SIoUnix &) = delete;
    SIoUnix &operator=(const SIoUnix &) = delete;

    // Closes a held descriptor, keeps a copy of name and the four settings
    // (remembered only, never applied to the descriptor) and returns reopen().
    bool open(const char *name, int baudIndex, int dataBits, int parity, int stopBits) override;

    // Reads until len bytes are in, the input ends or an error occurs, and
    // returns the count (0 to len). On a blocking descriptor it waits as long
    // as the read does; on a non-blocking one (a socket of SIoClient) it
    // waits at most readGapMs for each missing piece.
    int read(void *buf, unsigned len) override;
    // Sends all len bytes (a short write is continued; on a non-blocking
    // descriptor it waits at most writeStallMs for room). Returns the count
    // sent, or -1 when nothing could be sent. Never raises SIGPIPE.
    int write(const void *buf, unsigned len) override;
    // The name given to open, "unknown" for an adopted descriptor that had
    // none, or null.
    const char *name() override;
    // select() on the descriptor: 1 readable, 0 after ms milliseconds (0
    // waits without a time-out), -1 when select() fails ("select: ..." on
    // standard error). Without a descriptor it only waits out the time-out.
    int waitReadable(int ms) override;

    // A device file (not a socket) whose read or write fails with EIO,
    // ENODEV or ENXIO, or a terminal whose input ends (hung up: a USB serial
    // adapter unplugged), has lost its device: one line on standard error,
    // the descriptor closed, and from then on read() returns 0, write() -1
    // and waitReadable() -1 at once, until open() or reopen().
    bool deviceGone() const override;
    const char *goneReason() const override;

    // Closes the descriptor and keeps the name, so reopen() can open it
    // again. Always true.
    virtual bool close();
    // Opens the name for reading and writing. On failure the name is
    // dropped (name() returns null) and the result is false.
    virtual bool reopen();
    // Called by SIoSet::poll when the descriptor is readable: reads what is
    // there of the current line, and when the line is complete hands it to
    // handleLine. Returns the length of a completed line or of the part
    // read so far; -1 when the input ended or failed (drop this transport).
    virtual int handleInput(SIoSet *set);
    // One complete line, split into at most 100 tokens (argv[argc] is null).
    // Returns -1 for "not handled", which prints the line as a dump on
    // standard output. A handler must not delete or remove its own
    // transport from the set.
    virtual int handleLine(int argc, char **argv);

    // Takes over fd (closing a different descriptor held so far); the name
    // becomes "unknown" unless one is set. False, with nothing changed, for a
    // negative fd.
    bool adopt(int fd);

    // The descriptor, -1 when closed.
    int descriptor() const;

    // Line buffer size, the terminating zero included: a line carries at most
    // lineCapacity - 1 bytes; a longer one is handed on in pieces of that size.
    static constexpr unsigned lineCapacity = 1024;
    // At most this many tokens of a line reach handleLine; the rest is ignored.
    static constexpr int maxTokens = 100;
    // How long read() waits for a missing piece on a non-blocking descriptor.
    static constexpr int readGapMs = 500;
    // How long write() waits for room on a non-blocking descriptor.
    static constexpr int writeStallMs = 2000;

protected:
    // Replaces the stored name by a copy of name (null clears it).
    void setPath(const char *name);
    // The stored name, or null.
    const char *path() const;
    // Set by SIoClient after its first connection attempt: later failures
    // are not reported again.
    bool quiet() const;
    void setQuiet();

private:
    void dispatchLine(unsigned length);
    void markGone(const char *call, int err);

    struct State;
    std::unique_ptr<State> d;
};
