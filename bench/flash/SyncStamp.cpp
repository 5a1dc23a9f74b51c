// Loaded into stm32flash with LD_PRELOAD by bench-flash, so that its update
// can be timed from its first synchronisation byte, as ours is, rather than
// from its process start. Notes, on the monotonic clock:
// - when the program first hands a write that starts with 0x7F to the
//   kernel: that descriptor is the line;
// - when its last read from the line returned (the acknowledgement of GO,
//   at the end of an update).
// The times go into a file bench-flash creates and names in
// KORVO_BENCH_STAMPS, mapped shared: noting them adds no system call to the
// program's traffic. Without that variable nothing is noted.
#undef _FORTIFY_SOURCE // read() below must be the real function, not an inline wrapper

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "SyncStamps.h"

namespace {

using WriteFn = ssize_t (*)(int, const void *, size_t);
using ReadFn = ssize_t (*)(int, void *, size_t);

WriteFn realWrite = nullptr;
ReadFn realRead = nullptr;
SyncStamps *stamps = nullptr;
int lineFd = -1;

int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

__attribute__((constructor)) void setUp()
{
    realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    realRead = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    const char *path = std::getenv("KORVO_BENCH_STAMPS");
    if (!path || !*path)
        return;
    const int fd = ::open(path, O_RDWR);
    if (fd < 0)
        return;
    void *map = mmap(nullptr, sizeof(SyncStamps), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map != MAP_FAILED)
        stamps = static_cast<SyncStamps *>(map);
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    if (stamps && lineFd < 0 && n > 0 && static_cast<const uint8_t *>(buf)[0] == 0x7F) {
        stamps->firstSyncNs = nowNs();
        lineFd = fd;
    }
    if (!realWrite)
        realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    const ssize_t r = realWrite(fd, buf, n);
    if (stamps && fd == lineFd && r > 0)
        stamps->bytesWritten += r;
    return r;
}

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    if (!realRead)
        realRead = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    const ssize_t r = realRead(fd, buf, n);
    if (stamps && fd == lineFd && r > 0) {
        stamps->lastReadNs = nowNs();
        stamps->bytesRead += r;
    }
    return r;
}
