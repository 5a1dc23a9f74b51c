// Tells when serial ports may have come or gone, so that the port list can be
// read again (enumerateSerialPorts) without the user asking for it.
//
// Linux: where udevd runs, a udev monitor on the "tty" subsystem; otherwise
// inotify on /dev (the nodes the kernel makes for ttyUSB, ttyACM, ttyS,
// rfcomm and the like). Besides, when KORVO_PORT_DIR names a folder (the
// folder of virtual-port links that port discovery lists), inotify on it.
// Windows: a message-only window registered for WM_DEVICECHANGE of the
// COM-port device interface class.
//
// The watch reports that something may have changed, never what: the caller
// lists the ports again and compares. A burst of system events (an adapter
// brings several) is reported once, after a short quiet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PortWatch {
public:
    // Starts watching on a thread of its own; onChange is called on that
    // thread, never after the destructor has returned.
    explicit PortWatch(std::function<void()> onChange);
    ~PortWatch();

    PortWatch(const PortWatch &) = delete;
    PortWatch &operator=(const PortWatch &) = delete;

    // Whether anything is watched: false when every source failed to start
    // (why() says what happened), and once the watch's thread has ended.
    bool watching() const;
    // What is watched, e.g. "udev monitor (tty)" or "inotify on /dev", or
    // why nothing is; after a fall-back to listing (relisting), why that.
    // Any thread.
    std::string why() const;

    // Whether the watch has fallen back to listing: its events were lost
    // (the inotify queue overflowed) or can no longer be waited for (a
    // failed poll, a source that reports an error, on Windows a failed
    // message wait). It then reports a change at once and every kRelistMs
    // after, so that the caller lists the ports again and compares; it says
    // so on standard error ("PortWatch: the inotify queue overflowed: port
    // events were lost; listing the ports again every 2 s") and in why().
    // Any thread.
    bool relisting() const;

    // How long the watch waits for a burst of events to end before it
    // reports, in milliseconds.
    static constexpr int kQuietMs = 150;
    // How often a watch that has fallen back to listing reports.
    static constexpr int kRelistMs = 2000;

private:
    struct State;
    std::unique_ptr<State> state_;
};

#ifdef _WIN32
// WM_DEVICECHANGE handling shared by the watch's window and the wizard's
// native event filter. Declared with plain types so that this header needs
// no <windows.h>.

// Whether a window message tells of a serial port that arrived or was
// removed: WM_DEVICECHANGE with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
// for a device interface of the COM-port class (GUID_DEVINTERFACE_COMPORT),
// or for a port (DBT_DEVTYP_PORT, which Windows sends to every top-level
// window when a COM port comes or goes).
bool isPortChangeMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

// Registers window (an HWND) for the arrivals and removals of the COM-port
// interface class. Returns the notification handle (HDEVNOTIFY) to pass to
// unregisterPortChanges, or null when Windows refused.
void *registerPortChanges(void *window);
void unregisterPortChanges(void *notification);
#endif
