// The objects behind the handles of the Win32 stand-in. Every handle points
// to one of these; the tag at the start lets each call refuse a handle of the
// wrong kind (or a stale one) instead of misusing it.
#pragma once

#include "windows.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace win32posix {

enum class ObjectKind : uint32_t {
    Dead = 0,
    CommPort = 0x434f4d31,   // "COM1"
    DeviceSet = 0x44455631,  // "DEV1"
    RegistryKey = 0x52454731, // "REG1"
    Event = 0x45565431        // "EVT1"
};

struct ObjectHeader;

// The process's table of open handles, as the kernel keeps one: an object is
// in it from its construction to its destruction, so a handle that was closed
// is refused without reading the memory it pointed to.
void addOpenObject(const ObjectHeader *object);
void removeOpenObject(const ObjectHeader *object);
bool isOpenObject(const void *handle);

struct ObjectHeader {
    explicit ObjectHeader(ObjectKind k) : kind(k) { addOpenObject(this); }
    ~ObjectHeader()
    {
        removeOpenObject(this);
        kind = ObjectKind::Dead;
    }
    ObjectHeader(const ObjectHeader &) = delete;
    ObjectHeader &operator=(const ObjectHeader &) = delete;
    ObjectKind kind;
};

// The object a handle points to when it is of the given kind, else null.
template <typename T>
T *objectOf(const void *handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !isOpenObject(handle))
        return nullptr;
    auto *header = static_cast<const ObjectHeader *>(handle);
    if (header->kind != T::kKind)
        return nullptr;
    return static_cast<T *>(const_cast<ObjectHeader *>(header));
}

// An event object (CreateEventA). While a receive-event wait of a
// communications port is pending with this event in its OVERLAPPED, the port
// is noted here, so that waiting for the event waits for the port's input.
struct Event : ObjectHeader {
    static constexpr ObjectKind kKind = ObjectKind::Event;
    Event(bool manual, bool initial) : ObjectHeader(kKind), manualReset(manual), signaled(initial) {}

    void set()
    {
        std::lock_guard<std::mutex> lock(mutex);
        signaled = true;
        changed.notify_all();
    }

    const bool manualReset;
    bool signaled;
    HANDLE pendingPort = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
};

// Waits up to `wait` for input on the port whose receive-event wait is
// pending (forever when `forever`). True once the wait has completed (input
// arrived, or the line went away); false when the time passed first.
bool pollPendingReceive(HANDLE port, std::chrono::microseconds wait, bool forever);

// Called when an event handle is closed: the port's pending wait no longer
// has an event to signal.
void forgetPendingEvent(HANDLE port);

// How long a sleep or wait time-out of `ms` milliseconds lasts: as asked,
// or, under the Windows timer model (KORVO_WINDOWS_TIMER), rounded up to the
// timer resolution in force (15.625 ms unless timeBeginPeriod asked for less).
std::chrono::microseconds timerDuration(DWORD ms);

} // namespace win32posix
