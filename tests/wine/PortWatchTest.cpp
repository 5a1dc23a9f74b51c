// The port watch's Windows side: which WM_DEVICECHANGE messages tell of a COM
// port that came or went, and the watch's message-only window, which hears
// them and reports. No device arrives under Wine, so the messages are made
// here as Windows would send them and sent to the watch's window.
#include "WineTestSupport.h"

#include "PortWatch.h"

#include <dbt.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

// GUID_DEVINTERFACE_COMPORT
const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// GUID_DEVINTERFACE_VOLUME: another interface class
const GUID kVolume = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

DEV_BROADCAST_DEVICEINTERFACE_W interfaceOf(const GUID &guid)
{
    DEV_BROADCAST_DEVICEINTERFACE_W iface;
    std::memset(&iface, 0, sizeof iface);
    iface.dbcc_size = sizeof iface;
    iface.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    iface.dbcc_classguid = guid;
    return iface;
}

DEV_BROADCAST_PORT_W portOf(const wchar_t *name)
{
    DEV_BROADCAST_PORT_W port;
    std::memset(&port, 0, sizeof port);
    port.dbcp_size = sizeof port;
    port.dbcp_devicetype = DBT_DEVTYP_PORT;
    wcsncpy(port.dbcp_name, name, 1);
    return port;
}

TEST(PortWatch, MessagesThatTellOfAComPort)
{
    DEV_BROADCAST_DEVICEINTERFACE_W comPort = interfaceOf(kComPort);
    DEV_BROADCAST_DEVICEINTERFACE_W volume = interfaceOf(kVolume);
    DEV_BROADCAST_PORT_W port = portOf(L"C");
    DEV_BROADCAST_HDR volumeHeader;
    std::memset(&volumeHeader, 0, sizeof volumeHeader);
    volumeHeader.dbch_size = sizeof volumeHeader;
    volumeHeader.dbch_devicetype = DBT_DEVTYP_VOLUME;
    DEV_BROADCAST_DEVICEINTERFACE_W shortHeader = interfaceOf(kComPort);
    shortHeader.dbcc_size = sizeof(DEV_BROADCAST_HDR); // too short to hold a class

    const struct {
        const char *what;
        UINT message;
        WPARAM event;
        const void *data;
        bool portChange;
    } cases[] = {
        {"COM-port interface arrived", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &comPort, true},
        {"COM-port interface removed", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, &comPort, true},
        {"port arrived", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &port, true},
        {"port removed", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, &port, true},
        {"removal asked, not done", WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, &comPort, false},
        {"removal pending", WM_DEVICECHANGE, DBT_DEVICEREMOVEPENDING, &comPort, false},
        {"another interface class", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &volume, false},
        {"a volume", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &volumeHeader, false},
        {"an interface header too short", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, &shortHeader, false},
        {"no data", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, nullptr, false},
        {"the device tree changed", WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, nullptr, false},
        {"another message", WM_SETTINGCHANGE, DBT_DEVICEARRIVAL, &comPort, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isPortChangeMessage(c.message, c.event, reinterpret_cast<LPARAM>(c.data)), c.portChange)
            << c.what;
    }
}

// Counts the watch's reports.
class Reports {
public:
    void add()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitPast(int seen, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ > seen; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// The watch registers its message-only window for the COM-port class and
// reports what the window hears: an arrival, then a removal.
TEST(PortWatch, WindowReportsArrivalsAndRemovals)
{
    Reports reports;
    {
        PortWatch watch([&] { reports.add(); });
        ASSERT_TRUE(watch.watching()) << watch.why();
        HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"KorvoPortWatch", nullptr);
        ASSERT_NE(window, nullptr);

        DEV_BROADCAST_DEVICEINTERFACE_W comPort = interfaceOf(kComPort);
        EXPECT_EQ(SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&comPort)),
                  TRUE);
        ASSERT_TRUE(reports.waitPast(0)) << "no report after an arrival";
        const int afterArrival = reports.count();
        EXPECT_EQ(SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&comPort)),
                  TRUE);
        ASSERT_TRUE(reports.waitPast(afterArrival)) << "no report after a removal";
    }
    // The window went with the watch.
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, L"KorvoPortWatch", nullptr), nullptr);
}

} // namespace
