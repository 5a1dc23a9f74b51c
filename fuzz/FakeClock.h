// Time that passes only on paper, for the thread that runs a fuzz input.
//
// The device clients pause (1 ms after every block, 500 ms after an erase)
// and wait for answers with time-outs of up to two minutes. Against a
// transport that answers from memory those pauses would only slow the fuzzer
// down, so while a FakeClock::Scope is alive on a thread, sleeping on that
// thread (nanosleep, clock_nanosleep, usleep, and so Sleep and
// std::this_thread::sleep_for) returns at once and moves a clock forward
// instead, and the monotonic clock (clock_gettime, and so
// std::chrono::steady_clock) reads that clock. Code that measures a time-out
// by the clock therefore sees it pass as soon as it sleeps or waits. Other
// threads (the fuzzer's own) keep the real clock.
#pragma once

#include <cstdint>

namespace FakeClock {

class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
};

// Moves this thread's clock forward (only while a Scope is alive).
void advanceMs(uint64_t ms);

} // namespace FakeClock
