/*
 * Moves a generator connection between two raw pointers and a GeneratorConnection that owns it, so
 * that one side holds it at a time. Where both objects are deleted, the protocol client goes
 * before the transport it was built on.
 */
#include "HeldConnection.h"

#include <memory>

#include "GeneratorProbe.h"
#include "KorvoIo.h"
#include "PortOpen.h"
#include "SerialIo.h"

void closeConnection(SerialIo *&serialIo, KorvoIo *&korvoIo)
{
    delete korvoIo;
    korvoIo = nullptr;
    delete serialIo; // closes the port
    serialIo = nullptr;
}

bool connectionGone(const SerialIo *serialIo)
{
    return serialIo != nullptr && serialIo->deviceGone();
}

bool reopenConnection(const QByteArray &portName, SerialIo *&serialIo, KorvoIo *&korvoIo, QString *cause)
{
    std::unique_ptr<SerialIo> io = openGeneratorPort(portName, cause);
    if (!io)
        return false;
    // Whatever the two pointers held is overwritten, not deleted, so a held connection has to be
    // closed first.
    serialIo = io.release();
    korvoIo = new KorvoIo(serialIo);
    return true;
}

GeneratorConnection handOverConnection(SerialIo *&serialIo, KorvoIo *&korvoIo)
{
    GeneratorConnection connection;
    connection.serialIo.reset(serialIo);
    connection.korvoIo.reset(korvoIo);
    serialIo = nullptr;
    korvoIo = nullptr;
    return connection;
}

void keepConnection(GeneratorConnection connection, SerialIo *&serialIo, KorvoIo *&korvoIo)
{
    closeConnection(serialIo, korvoIo);
    korvoIo = connection.korvoIo.release();
    serialIo = connection.serialIo.release();
}
