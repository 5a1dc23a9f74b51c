/*
 * Each function hands its printf-style arguments to vfprintf() on stderr; only fatal() then ends
 * the process, through exit(), so atexit handlers and static destructors still run.
 */
#include "Logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fatal(int status, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::exit(status);
}

void logError(int, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

void logWarning(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}
