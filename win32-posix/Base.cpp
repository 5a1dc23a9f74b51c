// Last-error code, sleeping and the timer resolution.
#include "mmsystem.h"
#include "windows.h"

#include "Win32Objects.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_set>

namespace {
// One code per thread, so a failing call in one thread does not overwrite the error that another
// is about to read.
thread_local DWORD lastError = ERROR_SUCCESS;

// Windows' default timer interrupt: 64 ticks a second.
constexpr long long kDefaultTickUs = 15625;

// The resolutions asked for with timeBeginPeriod and not yet given back,
// process-wide as on Windows.
std::mutex periodsMutex;
// A multiset, because several callers may ask for the same period and each gives back one entry;
// the first element is the finest resolution in force.
std::multiset<UINT> periods;

bool windowsTimerModel()
{
    const char *model = std::getenv("KORVO_WINDOWS_TIMER");
    return model != nullptr && *model != '\0' && std::strcmp(model, "0") != 0;
}

void sleepFor(std::chrono::microseconds duration)
{
    timespec left{static_cast<time_t>(duration.count() / 1000000),
                  static_cast<long>(duration.count() % 1000000) * 1000L};
    // When a signal interrupts it, nanosleep writes the remaining time back into left, so the loop
    // sleeps only for the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The objects behind the handles that are open. Never destroyed: a handle
// may still be closed while the process exits.
struct OpenObjects {
    std::mutex mutex;
    std::unordered_set<const void *> objects;
};
OpenObjects &openObjects()
{
    static auto *table = new OpenObjects;
    return *table;
}

} // namespace

namespace win32posix {

void addOpenObject(const ObjectHeader *object)
{
    OpenObjects &table = openObjects();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.objects.insert(object);
}

void removeOpenObject(const ObjectHeader *object)
{
    OpenObjects &table = openObjects();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.objects.erase(object);
}

// Looks up the address without dereferencing it, so a handle that is already closed can be asked
// about. The answer holds only until another thread opens or closes an object.
bool isOpenObject(const void *handle)
{
    OpenObjects &table = openObjects();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.objects.count(handle) != 0;
}

} // namespace win32posix

namespace win32posix {

std::chrono::microseconds timerDuration(DWORD ms)
{
    const long long asked = static_cast<long long>(ms) * 1000;
    if (ms == 0 || !windowsTimerModel())
        return std::chrono::microseconds(asked);
    long long tick = kDefaultTickUs;
    {
        std::lock_guard<std::mutex> lock(periodsMutex);
        // A requested period can only make the tick finer: one of 20 ms leaves the default of
        // 15625 us.
        if (!periods.empty())
            tick = std::min<long long>(tick, static_cast<long long>(*periods.begin()) * 1000);
    }
    // Rounds up to whole ticks. At the default tick, 20 ms gives (20000 + 15624) / 15625 = 2
    // ticks, or 31250 us; after timeBeginPeriod(1) it stays 20000 us.
    return std::chrono::microseconds((asked + tick - 1) / tick * tick);
}

} // namespace win32posix

DWORD GetLastError(void)
{
    return lastError;
}

void SetLastError(DWORD code)
{
    lastError = code;
}

void Sleep(DWORD milliseconds)
{
    sleepFor(win32posix::timerDuration(milliseconds));
}

DWORD SleepEx(DWORD milliseconds, BOOL)
{
    Sleep(milliseconds);
    return 0;
}

MMRESULT timeBeginPeriod(UINT period)
{
    if (period < 1 || period > 1000000)
        return TIMERR_NOCANDO;
    std::lock_guard<std::mutex> lock(periodsMutex);
    periods.insert(period);
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT period)
{
    std::lock_guard<std::mutex> lock(periodsMutex);
    auto it = periods.find(period);
    if (it == periods.end())
        return TIMERR_NOCANDO;
    // Erasing by iterator removes a single entry; erasing by value would also drop equal periods
    // that other callers still hold.
    periods.erase(it);
    return TIMERR_NOERROR;
}
