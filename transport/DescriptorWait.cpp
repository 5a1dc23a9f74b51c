/*
 * Puts a deadline around poll(), so that a wait cut short by signals goes on without growing
 * longer.
 */
#include "DescriptorWait.h"

#include <cerrno>
#include <chrono>

#include <poll.h>

int waitForDescriptor(int fd, bool forWriting, int timeoutMs)
{
    if (fd < 0)
        return 0;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd entry{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    for (;;) {
        int wait = timeoutMs;
        // Worked out afresh on each turn: of 100 ms interrupted after 30, about 70 are left. Zero
        // and negative times pass through unchanged.
        if (timeoutMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int result = poll(&entry, 1, wait);
        if (result >= 0)
            return result > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}
