/*
 * Gives the simulator its log lines on standard error and a whole-file write that reports its own
 * failures there.
 */
#include "SimLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "TextFormat.h"

namespace sim {

void logLine(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string text = formatTextV(fmt, args);
    va_end(args);
    std::fprintf(stderr, "korvo-sim: %s\n", text.c_str());
}

bool writeFile(const std::string &path, const uint8_t *data, size_t len)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        logLine("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = len == 0 || std::fwrite(data, 1, len, f) == len;
    // Buffered bytes may reach the disk only in fclose, so its result counts as much as that of
    // fwrite.
    if (std::fclose(f) != 0)
        ok = false;
    if (!ok)
        logLine("cannot write %s", path.c_str());
    return ok;
}

} // namespace sim
