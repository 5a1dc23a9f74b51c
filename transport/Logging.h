// Diagnostic messages of the device libraries, printf style. Nothing is
// added to a message: a caller who wants a line break writes it.
//
// Each thread may have a sink of its own for them: a DiagnosticScope, made
// at the start of a run's thread, takes every message that thread prints
// while it lives, split into lines, so that runs going on at the same time
// on threads of their own each keep their own lines. A thread without a
// scope prints to the stream the call names (standard output or standard
// error), as a plain printf or fprintf would.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#if defined(__MINGW32__)
// The C++ runtime's printf family there is MinGW's own, which takes the C99
// formats (%zu) as glibc does.
#define KORVO_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define KORVO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KORVO_PRINTF(fmt, args)
#endif

// Takes the diagnostic lines of the thread that made it, for as long as it
// lives. A scope made while another one is in place takes over until it
// ends; the other one then takes the lines again.
class DiagnosticScope {
public:
    // Called with each line, without its line end (a CR before the LF is
    // dropped too), on the thread that printed it.
    using LineHandler = std::function<void(const std::string &line)>;

    explicit DiagnosticScope(LineHandler handler);
    // Hands on a last line that was not ended, then gives the thread back
    // to the scope before it (or to the streams).
    ~DiagnosticScope();

    DiagnosticScope(const DiagnosticScope &) = delete;
    DiagnosticScope &operator=(const DiagnosticScope &) = delete;

    // The scope of the calling thread; null when it has none.
    static DiagnosticScope *current();

    // Text as printed: whole lines are handed on, the rest kept for later.
    void take(const char *text, size_t length);
    // Hands on the text taken since the last line end as a line, if any.
    void endLine();

private:
    LineHandler handler_;
    std::string pending_;
    DiagnosticScope *outer_;
};

// Prints text to the calling thread's scope, or to fallback (stdout or
// stderr) when the thread has none.
void diagnosticText(std::FILE *fallback, const std::string &text);
void diagnosticf(std::FILE *fallback, const char *fmt, ...) KORVO_PRINTF(2, 3);
void vdiagnosticf(std::FILE *fallback, const char *fmt, va_list args);

// Prints the message (to standard error without a scope) and ends the
// process with status as its exit code.
[[noreturn]] void fatal(int status, const char *fmt, ...) KORVO_PRINTF(2, 3);

// Prints the message (to standard error without a scope); status is
// accepted and ignored, the process goes on.
void logError(int status, const char *fmt, ...) KORVO_PRINTF(2, 3);

// Prints the message (to standard error without a scope).
void logWarning(const char *fmt, ...) KORVO_PRINTF(1, 2);
