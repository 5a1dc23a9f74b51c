#include "PortOpen.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "PortTransport.h"
#include "SerialPorts.h"

QByteArray resolvePortName(const QByteArray &given, const SerialPortEntry *ports, int count)
{
    for (int i = 0; ports && i < count; ++i) {
        if (ports[i].portName && given == ports[i].portName)
            return ports[i].portName;
    }
    for (int i = 0; ports && i < count; ++i) {
        if (ports[i].portName && ports[i].friendlyName && given == ports[i].friendlyName)
            return ports[i].portName;
    }
    for (int i = 0; ports && i < count; ++i) {
        if (!ports[i].portName)
            continue;
        const QByteArray name(ports[i].portName);
        if (given.compare(name, Qt::CaseInsensitive) == 0 || given == QByteArrayLiteral("/dev/") + name)
            return name;
    }
    return given;
}

std::unique_ptr<SerialIo> openGeneratorPort(const QByteArray &portName, QString *cause)
{
    // A network port (HOST:PORT) gets a TCP connection, any other name the
    // COM-port transport.
    std::unique_ptr<SerialIo> io = newPortTransport(portName.constData());
    SetLastError(ERROR_SUCCESS);
    if (!io->open(portName.constData(), 3, 8, 2, 1)) {
        if (cause)
            *cause = portOpenCause(portName);
        return nullptr;
    }
    return io;
}

QString portOpenCause(const QByteArray &portName)
{
    const QString name = QString::fromLocal8Bit(portName);
    if (isNetworkPort(portName.constData()))
        return name + QStringLiteral(": no connection to the device server");
    const DWORD error = GetLastError();
    switch (error) {
    case ERROR_SUCCESS:
        return name + QStringLiteral(": the port did not open");
    case ERROR_FILE_NOT_FOUND:
        return name + QStringLiteral(": no such port");
    case ERROR_ACCESS_DENIED: {
#ifdef _WIN32
        return name + QStringLiteral(": access denied (is another program using the port?)");
#else
        // The system says the same for a port held by another program: tell
        // the two apart by asking whether this user may open the device.
        const QByteArray path = portName.startsWith('/') ? portName : QByteArrayLiteral("/dev/") + portName;
        if (::access(path.constData(), R_OK | W_OK) == 0)
            return name + QStringLiteral(": in use by another program");
        QString group = QStringLiteral("dialout");
        struct stat st;
        if (::stat(path.constData(), &st) == 0) {
            struct group entry;
            struct group *found = nullptr;
            char buffer[1024];
            if (::getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
                group = QString::fromLocal8Bit(found->gr_name);
        }
        return name + QStringLiteral(": permission denied: the user needs to be in the %1 group").arg(group);
#endif
    }
    case ERROR_DEVICE_REMOVED:
        return name + QStringLiteral(": the device is gone");
    default:
        return name + QStringLiteral(": the port did not open (system error %1)").arg(error);
    }
}
