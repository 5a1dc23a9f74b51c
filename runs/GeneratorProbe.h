// Whether a generator answers on a port (the wizard's Verify, the command
// line's probe), and when it does not, whether its STM32 bootloader does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QString>

#include "RunTimings.h"

class KorvoIo;
class SerialIo;

// An open generator connection: the transport and the protocol object bound
// to it. Either may be null (no connection). The protocol object goes first,
// whenever the connection is closed or replaced. Its special members are out
// of line, where the connection's classes are complete: a user needs no
// transport or protocol header.
struct GeneratorConnection {
    GeneratorConnection();
    // Binds a new protocol object to serialIo, an open transport.
    explicit GeneratorConnection(std::unique_ptr<SerialIo> open);
    GeneratorConnection(GeneratorConnection &&other) noexcept;
    GeneratorConnection &operator=(GeneratorConnection &&other) noexcept;
    GeneratorConnection(const GeneratorConnection &) = delete;
    GeneratorConnection &operator=(const GeneratorConnection &) = delete;
    ~GeneratorConnection();

    // Closes the connection: the protocol object, then the transport.
    void close();

    // (Declared in this order so that the protocol object is destroyed first.)
    std::unique_ptr<SerialIo> serialIo;
    std::unique_ptr<KorvoIo> korvoIo;
};

struct GeneratorProbe : GeneratorConnection {
    // Out of line, where the connection's classes are complete: a user of the
    // probe needs no transport or protocol header.
    GeneratorProbe();
    ~GeneratorProbe();
    GeneratorProbe(GeneratorProbe &&) noexcept;
    GeneratorProbe &operator=(GeneratorProbe &&) noexcept;

    enum Answer {
        Generator,  // the generator answered a register read
        Bootloader, // the generator did not, its bootloader answered the synchronisation
        Nothing,    // neither answered
        PortFailed, // the port did not open
        NoisyLine,  // the generator did not answer, and the line never went
                    // quiet for the bootloader's synchronisation
    };
    Answer answer = Nothing;
    // In plain words, naming the port: why it did not open, or what answered.
    QString cause;
    // The connection (serialIo, korvoIo): when the generator answered, the
    // open connection (115200 baud 8N1) and the protocol object bound to it,
    // for the caller to keep. Else null.
};

// Opens portName at 115200 baud 8N1 and reads register 0x62 up to three
// times. When nothing answers and tryBootloader is set, the port is closed
// and opened again at 8E1 for the bootloader's synchronisation byte, and
// closed after it (not for a raw TCP network port, which cannot be set to
// 8E1; an RFC 2217 port is tried).
// Blocks for up to about 4 s; the bootloader try adds up to about 7 s when
// nothing answers (2 s of quiet, 2 s for a first 0x7F, the filler that ends
// a command the bootloader may have been left in, 2 s for a last 0x7F; on a
// line that never falls quiet, at most 2 s + SerialIo::flushGraceMs + 2 s
// for the quiet instead).
// timings sets the bootloader try's waits. A line that never falls quiet
// (SerialIo::flushInput) ends the bootloader try with answer NoisyLine and
// the cause "the line never went quiet: ...".
// stop (may be empty) ends the long waits early: the connection to a network
// port and the quiet line the bootloader try waits for; the bootloader is
// not tried once it has asked. The probe then says the generator does not
// answer (Nothing).
GeneratorProbe probeGenerator(const QByteArray &portName, bool tryBootloader,
                              const RunTimings &timings = RunTimings(), std::function<bool()> stop = {});

// What probeGenerator sends to a generator that does not answer before it
// tries the bootloader: its register reads, always the same bytes. A
// bootloader left in the middle of a command gets them first.
std::vector<uint8_t> unansweredProbeBytes();

// Opens portName at 115200 baud 8N1 and asks the generator until it answers
// or waitMs have passed (a firmware that was just started takes a moment to
// come up). A line end goes first, so that bytes the generator took as text
// do not hide the question. answer is Generator (with the open connection), Nothing or
// PortFailed; the bootloader is not tried. stop (may be empty) ends the wait
// early, within a question's time: the answer is then Nothing.
GeneratorProbe awaitGenerator(const QByteArray &portName, unsigned waitMs, std::function<bool()> stop = {});
