// The generator connection the wizard holds between its steps (Verify opens
// it, the pattern run uses it, a firmware run takes it and may hand a new one
// back): the port's transport and the protocol client bound to it, as two
// pointers the wizard owns. These functions do for it what needs the classes
// behind them.
#pragma once

#include <QByteArray>
#include <QString>

class KorvoIo;
class SerialIo;
struct GeneratorConnection;

// Deletes the connection, the protocol client before the port it uses (which
// closes the port), and sets both to null. Null pointers are fine.
void closeConnection(SerialIo *&serialIo, KorvoIo *&korvoIo);

// Whether the connection's port went away (a USB serial adapter unplugged).
// False for no connection.
bool connectionGone(const SerialIo *serialIo);

// Opens portName again as Verify did (openGeneratorPort) and binds a new
// protocol client to it. False when the port did not open; *cause then says
// why, naming the port, and both stay as they were.
bool reopenConnection(const QByteArray &portName, SerialIo *&serialIo, KorvoIo *&korvoIo, QString *cause);

// The held connection leaves for a run, which owns it until it ends: both
// pointers are null meanwhile.
GeneratorConnection handOverConnection(SerialIo *&serialIo, KorvoIo *&korvoIo);

// Once the run has ended: the connection it ended with (may be empty) is
// held, in place of whatever was held before.
void keepConnection(GeneratorConnection connection, SerialIo *&serialIo, KorvoIo *&korvoIo);
