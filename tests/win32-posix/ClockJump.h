// Makes this thread run late, as on a busy machine: while a ClockJump lives,
// the first reading of the monotonic clock is true and every later one is
// `by` ahead, as if the thread had been preempted for that long right after
// the first reading. Works by standing in for clock_gettime in this test
// program; other threads and other clocks are left alone.
#pragma once

#include <chrono>

class ClockJump {
public:
    explicit ClockJump(std::chrono::milliseconds by);
    ~ClockJump();
    ClockJump(const ClockJump &) = delete;
    ClockJump &operator=(const ClockJump &) = delete;
};
