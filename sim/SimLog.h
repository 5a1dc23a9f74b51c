// Log lines of the simulator, on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Prints "korvo-sim: " and the formatted text, with a newline, to standard error.
void logLine(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Writes len bytes to path (replacing it); false with a log line on failure.
bool writeFile(const std::string &path, const uint8_t *data, size_t len);

} // namespace sim
