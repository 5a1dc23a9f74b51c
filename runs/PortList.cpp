/*
 * Puts port listing and port change notices behind Qt and standard types, so that callers need
 * neither PortWatch.h nor SerialPorts.h. Windows builds forward window messages and registrations,
 * while other platforms own a PortWatch object.
 */
#include "PortList.h"

#include "PortWatch.h"
#include "SerialPorts.h"

std::vector<ListedPort> listSerialPorts()
{
    SerialPortEntry *found = nullptr;
    int count = 0;
    enumerateSerialPorts(&found, &count);
    std::vector<ListedPort> ports;
    // A negative count would turn into a huge size_t, so it reserves nothing, and the loop then
    // adds nothing.
    ports.reserve(size_t(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        ListedPort port;
        port.portName = QByteArray(found[i].portName);
        if (found[i].friendlyName)
            port.friendlyName = QByteArray(found[i].friendlyName);
        ports.push_back(std::move(port));
    }
    // The entries can go now because QByteArray made its own copies of the strings.
    freeSerialPorts(found, count);
    return ports;
}

int portChangeQuietMs()
{
    return PortWatch::kQuietMs;
}

#ifdef _WIN32
bool isPortListMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    return isPortChangeMessage(message, wParam, lParam);
}

void *registerPortListChanges(void *window)
{
    return registerPortChanges(window);
}

void unregisterPortListChanges(void *notification)
{
    unregisterPortChanges(notification);
}
#else
PortListChanges::PortListChanges(std::function<void()> onChange)
    : watch_(std::make_unique<PortWatch>(std::move(onChange)))
{
}

// Defaulted here because destroying the unique_ptr needs the complete PortWatch type.
PortListChanges::~PortListChanges() = default;

bool PortListChanges::watching() const
{
    return watch_->watching();
}

QString PortListChanges::why() const
{
    return QString::fromStdString(watch_->why());
}

bool PortListChanges::relisting() const
{
    return watch_->relisting();
}
#endif
