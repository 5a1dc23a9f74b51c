/*
 * Runs a thread that hears from the system when serial ports come or go and calls onChange on that
 * thread once the events have been quiet for kQuietMs. On Windows the events reach a hidden window
 * as device messages; on Linux they come from a udev monitor or, without one, from inotify on
 * /dev, and also from the folder KORVO_PORT_DIR names. When waiting fails or events were lost,
 * onChange is called every kRelistMs instead. The constructor sets up the sources and starts the
 * thread; the destructor tells it to stop and joins it, so onChange must not destroy the watch.
 */
#include "PortWatch.h"
#include "Logging.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#ifdef _WIN32

#include <windows.h>
#include <dbt.h>

#include <cstring>

namespace {

// GUID_DEVINTERFACE_COMPORT, spelled out as usbiodef.h and ntddser.h have
// it, which not every tool chain offers alike.
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

const wchar_t kWindowClass[] = L"KorvoPortWatch";
// Messages from WM_APP up are left to applications, so the stop cannot be mistaken for a message
// of the system.
const UINT kStopMessage = WM_APP + 1;

} // namespace

bool isPortChangeMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    // lParam is the address of the device's description; events that carry none have 0 there and
    // must not be followed.
    if (message != WM_DEVICECHANGE || (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE) ||
        lParam == 0)
        return false;
    const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(lParam);
    if (header->dbch_devicetype == DBT_DEVTYP_PORT)
        return true;
    // Makes sure the block reaches to the end of dbcc_classguid, the field just before dbcc_name,
    // before the class is compared.
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name))
        return false;
    const auto *iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(lParam);
    return std::memcmp(&iface->dbcc_classguid, &kComPortInterface, sizeof(GUID)) == 0;
}

// Asks for arrivals and removals of the COM-port interface class to be sent to window. The result
// is null on failure, with the cause in GetLastError(); otherwise it goes to
// unregisterPortChanges() while the window still exists.
void *registerPortChanges(void *window)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter;
    std::memset(&filter, 0, sizeof filter);
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kComPortInterface;
    return RegisterDeviceNotificationW(static_cast<HANDLE>(window), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void unregisterPortChanges(void *notification)
{
    if (notification != nullptr)
        UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(notification));
}

// What the thread and its owner share. The thread writes threadId, watching and the first why
// before it sets ready, and the constructor waits for ready, so those need no lock. pending
// belongs to the thread alone, as windowProc runs on it too.
struct PortWatch::State {
    std::function<void()> onChange;
    std::thread thread;
    DWORD threadId = 0;
    HANDLE ready = nullptr;
    bool watching = false;
    // Set while the thread runs.
    std::atomic<bool> running{false};
    mutable std::mutex mutex; // guards why and relisting once the thread runs
    std::string why;
    bool relisting = false;
    bool pending = false;

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto *state = reinterpret_cast<State *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // state is still null for the messages sent while CreateWindowExW runs; they go to the
        // default handling.
        if (state != nullptr && isPortChangeMessage(message, wParam, lParam)) {
            // Only notes the change. run() reports it after the quiet time, so a burst of messages
            // leads to one onChange().
            state->pending = true;
            return TRUE;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    void run()
    {
        threadId = GetCurrentThreadId();
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass;
        std::memset(&windowClass, 0, sizeof windowClass);
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &State::windowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kWindowClass;
        // A second watch in the process finds the class registered already.
        const bool registered = RegisterClassExW(&windowClass) != 0;
        if (!registered && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            why = "no window class for the port watch (error " + std::to_string(GetLastError()) + ")";
            SetEvent(ready);
            return;
        }
        // HWND_MESSAGE makes a window that only receives messages and is never shown. Broadcasts
        // do not reach such a window, so it depends on the registration below.
        HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
        if (window == nullptr) {
            why = "no window for the port watch (error " + std::to_string(GetLastError()) + ")";
            SetEvent(ready);
            return;
        }
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        void *notification = registerPortChanges(window);
        // Without the registration the thread still enters its loop and waits for the stop, while
        // watching() answers false.
        watching = notification != nullptr;
        why = watching ? "WM_DEVICECHANGE for the COM-port interface class"
                       : "RegisterDeviceNotification failed (error " + std::to_string(GetLastError()) + ")";
        // The thread's message queue exists now: stop requests can be posted.
        SetEvent(ready);

        bool stop = false;
        bool failed = false;
        auto relistDue = std::chrono::steady_clock::now();
        while (!stop) {
            if (!failed) {
                // While a change waits to be reported, wake when it has been
                // quiet long enough.
                const DWORD wait = pending ? static_cast<DWORD>(kQuietMs) : INFINITE;
                // Waits for messages only, with no handles. It wakes for input that is new since
                // the queue was last looked at, so the PeekMessageW loop below has to empty the
                // queue each time.
                const DWORD woke = MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
                if (woke == WAIT_TIMEOUT) {
                    pending = false;
                    onChange();
                    continue;
                }
                if (woke == WAIT_FAILED) {
                    failed = true;
                    const std::string what = "waiting for window messages failed (error " +
                                             std::to_string(GetLastError()) + "); listing the ports again every " +
                                             std::to_string(kRelistMs / 1000) + " s";
                    diagnosticf(stderr, "PortWatch: %s\n", what.c_str());
                    // The constructor has long returned by now, so other threads may be in why()
                    // or relisting().
                    std::lock_guard<std::mutex> lock(mutex);
                    relisting = true;
                    why += "; " + what;
                }
            }
            if (failed) {
                // Nothing to wait on: a look for the stop every 50 ms, a
                // change reported every kRelistMs.
                const auto now = std::chrono::steady_clock::now();
                // relistDue starts as the time the loop was entered, so the first change is
                // reported at once after the failure.
                if (now >= relistDue) {
                    onChange();
                    relistDue = now + std::chrono::milliseconds(kRelistMs);
                }
                // Also bounds the delay of the destructor: a stop posted during the sleep is found
                // by the PeekMessageW loop right after it.
                Sleep(50);
            }
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == kStopMessage || message.message == WM_QUIT) {
                    stop = true;
                    break;
                }
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        // The notification names the window and so goes first. Both are undone here because only
        // the thread that created a window can destroy it.
        unregisterPortChanges(notification);
        DestroyWindow(window);
    }
};

PortWatch::PortWatch(std::function<void()> onChange)
    : state_(new State)
{
    state_->onChange = std::move(onChange);
    // A manual-reset event, not set at first: once set it stays so, and it does not matter whether
    // the thread or the wait for it comes first.
    state_->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state_->ready == nullptr) {
        state_->why = "no event for the port watch";
        return;
    }
    State *state = state_.get();
    // Set before the thread starts; set afterwards, it could overwrite the false of a thread that
    // had already ended.
    state_->running = true;
    state_->thread = std::thread([state] {
        state->run();
        state->running = false;
    });
    // run() sets ready on both of its early returns as well as before its loop, so this wait ends
    // when the setup fails too.
    WaitForSingleObject(state_->ready, INFINITE);
}

PortWatch::~PortWatch()
{
    if (state_->thread.joinable()) {
        // The thread's queue exists once ready was set; a thread that gave
        // up before its loop has ended or is ending by itself.
        PostThreadMessageW(state_->threadId, kStopMessage, 0, 0);
        state_->thread.join();
    }
    if (state_->ready != nullptr)
        CloseHandle(state_->ready);
}

#else // Linux

#include <libudev.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// udevd makes this socket while it runs; without udevd a monitor of udev
// events never hears anything.
bool udevdRuns()
{
    return ::access("/run/udev/control", F_OK) == 0;
}

// Names in /dev that serial devices get: ttyUSB0, ttyACM0, ttyS0, ttyAMA0,
// rfcomm0 and the like.
bool isSerialNodeName(const char *name)
{
    // The prefix also lets through names that are no serial port, such as tty1; they cost one more
    // call of onChange().
    return std::strncmp(name, "tty", 3) == 0 || std::strncmp(name, "rfcomm", 6) == 0;
}

} // namespace

// Owns the descriptors and the udev objects. The constructor fills in the sources before the
// thread starts and they stay unchanged while it runs, so both sides read them without the lock.
struct PortWatch::State {
    std::function<void()> onChange;
    std::thread thread;
    int stopFd = -1;
    int inotifyFd = -1;
    int devWatch = -1;  // /dev, when udevd does not run
    int dirWatch = -1;  // KORVO_PORT_DIR
    udev *context = nullptr;
    udev_monitor *monitor = nullptr;
    // Set while the thread runs; the destructor sets stopping.
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex; // guards why and relisting, which the thread changes
    std::string why;
    bool relisting = false;

    // Runs after the body of ~PortWatch(), which has joined the thread, so nothing polls these
    // descriptors any more when they are closed.
    ~State()
    {
        if (monitor != nullptr)
            udev_monitor_unref(monitor);
        if (context != nullptr)
            udev_unref(context);
        if (inotifyFd >= 0)
            ::close(inotifyFd);
        if (stopFd >= 0)
            ::close(stopFd);
    }

    void note(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Collects the notes in one line, for example "udev monitor (tty); inotify on /srv/ports".
        why += (why.empty() ? "" : "; ") + what;
    }

    bool hasSources() const { return monitor != nullptr || devWatch >= 0 || dirWatch >= 0; }

    void startUdev()
    {
        context = udev_new();
        // "udev" picks the events udevd sends after its rules have run, when the device node is in
        // place; the kernel's own events come earlier.
        if (context != nullptr)
            monitor = udev_monitor_new_from_netlink(context, "udev");
        if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor != nullptr)
                udev_monitor_unref(monitor);
            // A null monitor makes the constructor watch /dev instead. The context stays until
            // ~State() releases it.
            monitor = nullptr;
            note("the udev monitor did not start");
            return;
        }
        note("udev monitor (tty)");
    }

    int watchFolder(const char *path)
    {
        // Both folders share one inotify descriptor, made at first need; drainInotify() tells them
        // apart by their watch numbers.
        if (inotifyFd < 0)
            inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0) {
            note(std::string("no inotify: ") + std::strerror(errno));
            return -1;
        }
        // The two move events catch names that appear or vanish by renaming. With IN_ONLYDIR a
        // path that is no directory fails here.
        const int watch = ::inotify_add_watch(inotifyFd, path,
                                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
        note(watch >= 0 ? std::string("inotify on ") + path
                        : std::string("cannot watch ") + path + ": " + std::strerror(errno));
        return watch;
    }

    // Reads what inotify has; returns whether any of it concerns a port.
    // *overflowed is set when the kernel's queue overflowed: events were lost.
    bool drainInotify(bool *overflowed)
    {
        bool relevant = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(inotifyFd, buffer, sizeof buffer);
            // The descriptor is non-blocking, so an empty queue ends the loop with -1 instead of
            // holding up the thread.
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // Has to be tested before the watch numbers: an overflow event carries wd -1,
                // which is also the value of a dirWatch that is not in use.
                if ((event->mask & IN_Q_OVERFLOW) != 0)
                    *overflowed = true;
                else if (event->wd == dirWatch ||
                         (event->wd == devWatch && event->len > 0 && isSerialNodeName(event->name)))
                    relevant = true;
                // Records vary in length, as len counts the name with its padding: a header of 16
                // bytes and a len of 16 put the next record 32 bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return relevant;
    }

    bool drainUdev()
    {
        bool any = false;
        while (udev_device *device = udev_monitor_receive_device(monitor)) {
            const char *action = udev_device_get_action(device);
            // Other actions, such as "change", leave the set of ports as it was and are read
            // without being reported.
            if (action != nullptr && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
                any = true;
            udev_device_unref(device);
        }
        return any;
    }

    // Waits for events until stopped. Returns at once when told to stop.
    void run()
    {
        std::vector<pollfd> fds;
        // The stop descriptor must stay first: the code below takes fds[0] for the stop and the
        // rest for sources.
        fds.push_back({stopFd, POLLIN, 0});
        if (monitor != nullptr)
            fds.push_back({udev_monitor_get_fd(monitor), POLLIN, 0});
        if (inotifyFd >= 0)
            fds.push_back({inotifyFd, POLLIN, 0});

        bool pending = false;
        for (;;) {
            for (pollfd &p : fds)
                p.revents = 0;
            // Without a pending change it waits with no limit. With one, every wake-up starts the
            // quiet time anew, so several nodes that appear less than kQuietMs apart give one
            // onChange().
            const int ready = ::poll(fds.data(), fds.size(), pending ? kQuietMs : -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return relist(std::string("waiting for port events failed (poll: ") + std::strerror(errno) + ")");
            }
            if (ready == 0) {
                pending = false;
                onChange();
                continue;
            }
            // Looked at before the sources, so a change still pending at the stop is dropped and
            // not reported.
            if (fds[0].revents != 0)
                return;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                const bool udev = monitor != nullptr && fds[i].fd == udev_monitor_get_fd(monitor);
                // A descriptor in this state would make poll() return at once each time, and the
                // loop would spin; hence the change to relisting.
                if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0)
                    return relist(std::string(udev ? "the udev monitor" : "inotify") + " failed");
                bool overflowed = false;
                if (udev)
                    pending = drainUdev() || pending;
                else
                    pending = drainInotify(&overflowed) || pending;
                if (overflowed)
                    return relist("the inotify queue overflowed: port events were lost");
            }
        }
    }

    // The events can no longer be trusted or waited for: from now on the
    // ports are reported as changed every kRelistMs (the caller lists them
    // again and compares), at once the first time, until stopped.
    void relist(const std::string &reason)
    {
        const std::string what = reason + "; listing the ports again every " + std::to_string(kRelistMs / 1000) + " s";
        diagnosticf(stderr, "PortWatch: %s\n", what.c_str());
        {
            // The lock ends with this block, before onChange() is called, so the callback can call
            // why() or relisting() without a deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            relisting = true;
            why += "; " + what;
        }
        for (;;) {
            onChange();
            if (!sleepUnlessStopped(kRelistMs))
                return;
        }
    }

    // Sleeps ms, or less when told to stop; false when told to stop.
    bool sleepUnlessStopped(int ms)
    {
        pollfd stop{stopFd, POLLIN, 0};
        const int ready = ::poll(&stop, 1, ms);
        if (ready < 0) {
            // Not even the stop can be waited for: sleep in short pieces.
            for (int slept = 0; slept < ms && !stopping.load(); slept += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ready == 0 && !stopping.load();
    }
};

PortWatch::PortWatch(std::function<void()> onChange)
    : state_(new State)
{
    State &s = *state_;
    s.onChange = std::move(onChange);
    // The eventfd is written once, by the destructor, and never read. It thus stays readable, and
    // a stop that comes during onChange() is seen by the next poll().
    s.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.stopFd < 0) {
        s.note(std::string("no eventfd: ") + std::strerror(errno));
        return;
    }
    if (udevdRuns())
        s.startUdev();
    // Reached both when udevd does not run and when its monitor did not start.
    if (s.monitor == nullptr)
        s.devWatch = s.watchFolder("/dev");
    // This folder is watched in addition to the other source, and any name in it counts, not only
    // serial ones.
    const char *folder = std::getenv("KORVO_PORT_DIR");
    if (folder != nullptr && folder[0] != '\0')
        s.dirWatch = s.watchFolder(folder);
    // With nothing to listen to, no thread is started: watching() stays false and why() holds the
    // notes on what failed.
    if (!s.hasSources())
        return;
    State *state = state_.get();
    s.running = true;
    s.thread = std::thread([state] {
        state->run();
        state->running = false;
    });
}

PortWatch::~PortWatch()
{
    // Set before the eventfd is written, so that the thread finds it true when that write wakes
    // it.
    state_->stopping = true;
    if (state_->thread.joinable()) {
        const uint64_t one = 1;
        if (::write(state_->stopFd, &one, sizeof one) < 0) {
            // An eventfd write fails only when its counter would overflow.
        }
        state_->thread.join();
    }
}

#endif

bool PortWatch::watching() const
{
#ifdef _WIN32
    // running turns false when the thread ends, so a watch whose thread gave up is not reported as
    // watching.
    return state_->watching && state_->running.load();
#else
    return state_->hasSources() && state_->running.load();
#endif
}

bool PortWatch::relisting() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->relisting;
}

std::string PortWatch::why() const
{
    // The lock is held while the string is copied, as the thread may be adding to it; the caller
    // gets a copy of its own.
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->why;
}
