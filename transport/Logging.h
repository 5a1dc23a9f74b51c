// Diagnostic messages on standard error, printf style. Nothing is added to
// the message: a caller who wants a line break writes it.
#pragma once

#if defined(__GNUC__)
#define KORVO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KORVO_PRINTF(fmt, args)
#endif

// Prints the message and ends the process with status as its exit code.
[[noreturn]] void fatal(int status, const char *fmt, ...) KORVO_PRINTF(2, 3);

// Prints the message; status is accepted and ignored, the process goes on.
void logError(int status, const char *fmt, ...) KORVO_PRINTF(2, 3);

// Prints the message.
void logWarning(const char *fmt, ...) KORVO_PRINTF(1, 2);
