#include "AllocationPeak.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

// The counters are process-wide because operator new is; the test program is
// the only user, and every update is atomic.
namespace {

std::atomic<size_t> held{0};
std::atomic<size_t> peak{0};

void *allocate(size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    const size_t now = held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}

void release(void *p) noexcept
{
    if (!p)
        return;
    held.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

void *allocateOrThrow(size_t size)
{
    void *p = allocate(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

AllocationPeak::AllocationPeak() : before_(held.load())
{
    peak.store(before_);
}

AllocationPeak::~AllocationPeak() = default;

size_t AllocationPeak::bytes() const
{
    const size_t most = peak.load();
    return most > before_ ? most - before_ : 0;
}

void *operator new(size_t size) { return allocateOrThrow(size); }
void *operator new[](size_t size) { return allocateOrThrow(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, size_t) noexcept { release(p); }
void operator delete[](void *p, size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
