#include "PortOpen.h"
#include "Logging.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#ifndef _WIN32
#include <cerrno>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QFileInfo>
#endif

#include "NetSocket.h"
#include "PortTransport.h"
#include "SIoWin.h"
#include "SerialPorts.h"
#include "TextFormat.h"

#ifndef _WIN32
namespace {

// The device a port name opens: the name itself when it is a path, else the
// name under /dev, as the Win32 layer opens "\\.\NAME".
QByteArray devicePathOf(const QByteArray &portName)
{
    return portName.startsWith('/') ? portName : QByteArrayLiteral("/dev/") + portName;
}

// Why what is at path cannot be a serial port at all: nothing, a folder, a
// FIFO, a regular file, a device that is not a terminal. Empty for a
// terminal device, which a serial port is, or when it cannot be told. What the path is says more than the
// system's error code: opening a folder reads as "access denied", a file or
// a FIFO opens and only its line settings fail.
QString pathKindCause(const QString &name, const QByteArray &path)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? name + QStringLiteral(": no such port") : QString();
    const char *kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISREG(st.st_mode)  ? "a regular file"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : nullptr;
    if (!kind && S_ISCHR(st.st_mode)) {
        // The kernel files every terminal, serial ports included, under the
        // tty subsystem; a pseudo-terminal is not listed at all.
        const QString subsystem =
            QFileInfo(QStringLiteral("/sys/dev/char/%1:%2/subsystem").arg(major(st.st_rdev)).arg(minor(st.st_rdev)))
                .canonicalFilePath();
        if (!subsystem.isEmpty() && QFileInfo(subsystem).fileName() != QLatin1String("tty"))
            kind = "a device that is not a terminal";
    }
    return kind ? name + QStringLiteral(": not a serial port (%1)").arg(QLatin1String(kind)) : QString();
}

// Why the device at path refused this user, who was denied access to it.
QString accessCause(const QString &name, const QByteArray &path)
{
    // Root may open any device: a refusal is no matter of groups then.
    if (::geteuid() == 0)
        return name + QStringLiteral(": the system refused access to the port");
    // The system says the same for a port held by another program: tell
    // the two apart by asking whether this user may open the device.
    if (::access(path.constData(), R_OK | W_OK) == 0)
        return name + QStringLiteral(": the port is in use by another program");
    if (errno != EACCES && errno != EPERM)
        return name + QStringLiteral(": the system refused access to the port");
    QString group = QStringLiteral("dialout");
    struct stat st;
    if (::stat(path.constData(), &st) == 0) {
        struct group entry;
        struct group *found = nullptr;
        char buffer[1024];
        if (::getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
            group = QString::fromLocal8Bit(found->gr_name);
    }
    return name + QStringLiteral(": permission denied: add your user to the %1 group (sudo adduser $USER %1) and "
                                 "log in again")
                      .arg(group);
}

} // namespace
#endif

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

std::unique_ptr<SerialIo> openGeneratorPort(const QByteArray &portName, QString *cause, std::function<bool()> stop)
{
    // A network port (HOST:PORT) gets a TCP connection, an RFC 2217 port
    // (rfc2217://HOST:PORT) a Telnet one, any other name the COM-port
    // transport.
    std::unique_ptr<SerialIo> io = newPortTransport(portName.constData());
    io->setStopCheck(std::move(stop));
    SetLastError(ERROR_SUCCESS);
    if (!io->open(portName.constData(), 3, 8, 2, 1)) {
        if (cause)
            *cause = portOpenCause(portName, io.get());
        return nullptr;
    }
    reportLatency(io.get(), portName.constData());
    return io;
}

bool isRawNetworkPort(const QByteArray &portName)
{
    return isNetworkPort(portName.constData());
}

const char *const networkPortFirmwareRefusal =
    "Firmware can't be updated over a raw TCP port: the bootloader needs the port's line settings "
    "changed, which a raw TCP port cannot do. Set the device server's port to RFC 2217 and use "
    "rfc2217://HOST:PORT.";

namespace {

// Above this an FTDI adapter's latency timer is worth a word: every answer
// of the generator may wait that long in the adapter.
constexpr unsigned long latencyWorthSaying = 2;
// Answers to wait for: one per picture block of a pattern upload.
constexpr double pictureAnswers = 24300;

} // namespace

std::string latencyAdvice(const char *portName)
{
    unsigned long ms = 0;
    if (!SIoWin::ftdiLatencyTimer(portName, &ms) || ms <= latencyWorthSaying)
        return std::string();
    return formatText("%s: the FTDI adapter's latency timer is %lu ms: every answer of the generator can wait that "
                      "long in the adapter, up to %.1f minutes more for a picture upload and up to %lu ms more for "
                      "every 256 bytes of a firmware write. Set it to 1 ms: Device Manager, the port's Properties, "
                      "Port Settings, Advanced, Latency Timer (msec).",
                      portName, ms, pictureAnswers * double(ms) / 60000.0, 3 * ms);
}

void reportLatency(const SerialIo *io, const char *portName)
{
    if (dynamic_cast<const SIoWin *>(io) == nullptr)
        return;
    const std::string advice = latencyAdvice(portName);
    if (!advice.empty())
        diagnosticf(stderr, "%s\n", advice.c_str());
}

std::unique_ptr<SerialIo> newBootloaderTransport(const QByteArray &portName)
{
    // An RFC 2217 port sets 8E1 on its device server; any other name is a COM port.
    if (isRfc2217Port(portName.constData()))
        return newPortTransport(portName.constData());
    return std::make_unique<SIoWin>();
}

QString portOpenCause(const QByteArray &portName, const SerialIo *failed)
{
#ifndef _WIN32
    // What the path is and who may open it tell more than the COM-port
    // transport can from the error code alone.
    if (!isRfc2217Port(portName.constData()) && !isNetworkPort(portName.constData()))
        return portOpenCause(portName);
#endif
    // The COM-port transport knows best why it failed (in use, not allowed),
    // a network port why its connection was not made and an RFC 2217 port
    // which setting its device server refused; otherwise the cause comes
    // from the system's error code.
    const char *reason = transportOpenFailure(failed);
    return reason ? QString::fromLocal8Bit(portName) + QStringLiteral(": ") + QString::fromUtf8(reason)
                  : portOpenCause(portName);
}

QString portOpenCause(const QByteArray &portName)
{
    const QString name = QString::fromLocal8Bit(portName);
    if (isNetworkPort(portName.constData()) || isRfc2217Port(portName.constData()))
        return name + QStringLiteral(": no connection to the device server");
    const DWORD error = GetLastError();
#ifndef _WIN32
    const QByteArray path = devicePathOf(portName);
    const QString kind = pathKindCause(name, path);
    if (!kind.isEmpty())
        return kind;
#endif
    switch (error) {
    case ERROR_SUCCESS:
        return name + QStringLiteral(": the port did not open");
    case ERROR_FILE_NOT_FOUND:
        return name + QStringLiteral(": no such port");
    case ERROR_ACCESS_DENIED:
#ifdef _WIN32
        return name + QStringLiteral(": access denied (is another program using the port?)");
#else
        return accessCause(name, path);
#endif
    case ERROR_SHARING_VIOLATION:
        return name + QStringLiteral(": the port is in use by another program");
    case ERROR_DEVICE_REMOVED:
        return name + QStringLiteral(": the device is gone");
    default:
        return name + QStringLiteral(": the port did not open (system error %1)").arg(error);
    }
}

std::vector<QByteArray> portIdentities(const QByteArray &portName)
{
    QByteArray network = portName;
    if (isRfc2217Port(portName.constData()))
        network = portName.mid(portName.indexOf("://") + 3);
    if (isNetworkPort(network.constData())) {
        const int colon = network.lastIndexOf(':');
        std::vector<QByteArray> identities;
        const QByteArray host = network.left(colon), port = network.mid(colon + 1);
        for (const std::string &address : netAddresses(host.constData(), port.constData()))
            identities.push_back(QByteArrayLiteral("tcp:") + QByteArray::fromStdString(address));
        if (identities.empty())
            identities.push_back(QByteArrayLiteral("tcp:") + network.toLower());
        return identities;
    }
#ifdef _WIN32
    QByteArray name = portName.toUpper();
    if (name.startsWith("\\\\.\\"))
        name.remove(0, 4);
    return {QByteArrayLiteral("com:") + name};
#else
    const QByteArray path = devicePathOf(portName);
    struct stat st;
    if (::stat(path.constData(), &st) == 0 && S_ISCHR(st.st_mode))
        return {QByteArrayLiteral("dev:") + QByteArray::number(qulonglong(st.st_rdev))};
    char *real = ::realpath(path.constData(), nullptr);
    if (!real)
        return {QByteArrayLiteral("name:") + portName};
    const QByteArray canonical(real);
    std::free(real);
    return {QByteArrayLiteral("path:") + canonical};
#endif
}
