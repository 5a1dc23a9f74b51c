// Event objects and waiting for them: CreateEventA, SetEvent, ResetEvent,
// WaitForSingleObject.
#include "windows.h"

#include "Win32Objects.h"

using win32posix::Event;
using win32posix::objectOf;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    if (name != nullptr) { // named (shared) events are not needed here
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return new Event(manualReset != FALSE, initialState != FALSE);
}

BOOL SetEvent(HANDLE event)
{
    Event *e = objectOf<Event>(event);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    Event *e = objectOf<Event>(event);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(e->mutex);
    e->signaled = false;
    return TRUE;
}

// Only events can be waited for. An event that a pending receive-event wait
// will signal is waited for by waiting for the port's input.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    Event *e = objectOf<Event>(object);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto take = [e] {
        if (!e->signaled)
            return false;
        if (!e->manualReset)
            e->signaled = false;
        return true;
    };
    const bool forever = milliseconds == INFINITE;
    const auto wait = win32posix::timerDuration(forever ? 0 : milliseconds);

    HANDLE port;
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        if (take())
            return WAIT_OBJECT_0;
        port = e->pendingPort;
    }
    if (port != nullptr) {
        win32posix::pollPendingReceive(port, wait, forever);
        std::lock_guard<std::mutex> lock(e->mutex);
        return take() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    std::unique_lock<std::mutex> lock(e->mutex);
    if (forever)
        e->changed.wait(lock, [e] { return e->signaled; });
    else
        e->changed.wait_for(lock, wait, [e] { return e->signaled; });
    return take() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
