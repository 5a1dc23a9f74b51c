/*
 * Defines the C library's clock and sleep functions anew, so that calls reaching these definitions
 * are answered from a per-thread nanosecond counter while a Scope is alive. Sleeps add to the
 * counter, monotonic reads return it, and wall-clock reads still go to the real function. Without
 * a Scope, a call is passed on to the next definition in the lookup order.
 */
#include "FakeClock.h"

#include <cerrno>
#include <ctime>

#include <dlfcn.h>
#include <unistd.h>

namespace {

thread_local bool active = false;
thread_local uint64_t nowNs = 0;

constexpr uint64_t nsPerSecond = 1000000000u;

using ClockGettime = int (*)(clockid_t, timespec *);
using Nanosleep = int (*)(const timespec *, timespec *);
using ClockNanosleep = int (*)(clockid_t, int, const timespec *, timespec *);
using Usleep = int (*)(useconds_t);

template <typename F>
F real(const char *name)
{
    // RTLD_NEXT searches after this object; a plain lookup could return the replacement itself and
    // recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool monotonic(clockid_t clock)
{
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

uint64_t toNs(const timespec &t)
{
    // A negative time counts as zero; cast to unsigned it would throw the clock far ahead.
    if (t.tv_sec < 0 || t.tv_nsec < 0)
        return 0;
    return uint64_t(t.tv_sec) * nsPerSecond + uint64_t(t.tv_nsec);
}

} // namespace

namespace FakeClock {

Scope::Scope()
{
    active = true;
    // Far from zero, so that "now minus a time-out" stays positive.
    nowNs = 1000 * nsPerSecond;
}

Scope::~Scope()
{
    active = false;
}

void advanceMs(uint64_t ms)
{
    if (active)
        nowNs += ms * 1000000u;
}

} // namespace FakeClock

extern "C" int clock_gettime(clockid_t clock, timespec *t)
{
    if (active && monotonic(clock)) {
        t->tv_sec = time_t(nowNs / nsPerSecond);
        t->tv_nsec = long(nowNs % nsPerSecond);
        return 0;
    }
    static const ClockGettime next = real<ClockGettime>("clock_gettime");
    return next(clock, t);
}

extern "C" int nanosleep(const timespec *request, timespec *remaining)
{
    if (active) {
        nowNs += toNs(*request);
        if (remaining)
            *remaining = timespec{0, 0};
        return 0;
    }
    static const Nanosleep next = real<Nanosleep>("nanosleep");
    return next(request, remaining);
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *remaining)
{
    if (active) {
        // With TIMER_ABSTIME this is a deadline, not a duration: at 1000 s, a monotonic deadline
        // of 1002 s sets 1002 s, while one of 999 s changes nothing.
        const uint64_t until = toNs(*request);
        if (!(flags & TIMER_ABSTIME))
            nowNs += until;
        else if (monotonic(clock) && until > nowNs)
            nowNs = until;
        return 0;
    }
    static const ClockNanosleep next = real<ClockNanosleep>("clock_nanosleep");
    return next(clock, flags, request, remaining);
}

extern "C" int usleep(useconds_t us)
{
    if (active) {
        nowNs += uint64_t(us) * 1000u;
        return 0;
    }
    static const Usleep next = real<Usleep>("usleep");
    return next(us);
}
