// The serial ports as the wizard's port page lists them, and what tells it
// that they may have changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QString>

class PortWatch;

// One present serial port (enumerateSerialPorts): its port name, which is
// what a run opens, and its friendly name in the platform's 8-bit encoding
// (the ANSI code page on Windows), a null QByteArray when it has none.
struct ListedPort {
    QByteArray portName;
    QByteArray friendlyName;

    bool operator==(const ListedPort &other) const
    {
        return portName == other.portName && friendlyName.isNull() == other.friendlyName.isNull() &&
               friendlyName == other.friendlyName;
    }
    bool operator!=(const ListedPort &other) const { return !(*this == other); }
};

// The serial ports present now, in the order enumerateSerialPorts gives them.
std::vector<ListedPort> listSerialPorts();

// How long a burst of port changes must be quiet before it is told, in ms.
int portChangeQuietMs();

#ifdef _WIN32
// A window's WM_DEVICECHANGE for a serial port that arrived or was removed
// (isPortChangeMessage).
bool isPortListMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
// Registers window (an HWND) for the arrivals and removals of COM ports; the
// handle to pass to unregisterPortListChanges, null when Windows refused.
void *registerPortListChanges(void *window);
void unregisterPortListChanges(void *notification);
#else
// Hears, on a thread of its own, when serial ports may have come or gone
// (PortWatch): onChange is called on that thread after a quiet of
// portChangeQuietMs(), never after the destructor has returned.
class PortListChanges {
public:
    explicit PortListChanges(std::function<void()> onChange);
    ~PortListChanges();

    PortListChanges(const PortListChanges &) = delete;
    PortListChanges &operator=(const PortListChanges &) = delete;

    // Whether anything is watched; why() says what, or why nothing is.
    bool watching() const;
    QString why() const;
    // Whether the watch has fallen back to listing (PortWatch::relisting).
    bool relisting() const;

private:
    std::unique_ptr<PortWatch> watch_;
};
#endif
