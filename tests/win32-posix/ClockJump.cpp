/*
 * The constructor and destructor set per-thread state, which the clock_gettime defined here
 * consults after calling the real function, looked up once through dlsym.
 */
#include "ClockJump.h"

#include <cstdint>
#include <ctime>

#include <dlfcn.h>

namespace {

thread_local bool armed = false;
thread_local bool firstReadingDone = false;
thread_local int64_t jumpNs = 0;

} // namespace

ClockJump::ClockJump(std::chrono::milliseconds by)
{
    armed = true;
    firstReadingDone = false;
    jumpNs = std::chrono::nanoseconds(by).count();
}

ClockJump::~ClockJump()
{
    armed = false;
}

extern "C" int clock_gettime(clockid_t clock, timespec *t)
{
    using Real = int (*)(clockid_t, timespec *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int result = real(clock, t);
    if (result != 0 || !armed || (clock != CLOCK_MONOTONIC && clock != CLOCK_MONOTONIC_RAW))
        return result;
    if (!firstReadingDone) {
        firstReadingDone = true;
        return result;
    }
    // Adding in whole nanoseconds carries into the seconds: 2 s 700000000 ns plus 1500 ms becomes
    // 4 s 200000000 ns, keeping tv_nsec below one billion.
    int64_t ns = int64_t(t->tv_sec) * 1000000000 + t->tv_nsec + jumpNs;
    t->tv_sec = time_t(ns / 1000000000);
    t->tv_nsec = long(ns % 1000000000);
    return result;
}
