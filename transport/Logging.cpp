#include "Logging.h"

#include "TextFormat.h"

#include <cstdlib>
#include <utility>

namespace {

// The scope of each thread: set and put back by DiagnosticScope only.
thread_local DiagnosticScope *threadScope = nullptr;

} // namespace

DiagnosticScope::DiagnosticScope(LineHandler handler)
    : handler_(std::move(handler))
    , outer_(threadScope)
{
    threadScope = this;
}

DiagnosticScope::~DiagnosticScope()
{
    threadScope = outer_;
    endLine();
}

void DiagnosticScope::endLine()
{
    if (pending_.empty())
        return;
    std::string line;
    line.swap(pending_);
    if (line.back() == '\r')
        line.pop_back();
    if (handler_)
        handler_(line);
}

DiagnosticScope *DiagnosticScope::current()
{
    return threadScope;
}

void DiagnosticScope::take(const char *text, size_t length)
{
    pending_.append(text, length);
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = pending_.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (handler_)
            handler_(line);
    }
    pending_.erase(0, start);
}

void diagnosticText(std::FILE *fallback, const std::string &text)
{
    if (DiagnosticScope *scope = DiagnosticScope::current()) {
        scope->take(text.data(), text.size());
        return;
    }
    std::fwrite(text.data(), 1, text.size(), fallback);
    // Standard error is unbuffered; standard output keeps its buffering,
    // as with printf.
    if (fallback == stderr)
        std::fflush(stderr);
}

void vdiagnosticf(std::FILE *fallback, const char *fmt, va_list args)
{
    bool ok = false;
    const std::string text = formatTextV(fmt, args, &ok);
    if (ok)
        diagnosticText(fallback, text);
}

void diagnosticf(std::FILE *fallback, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vdiagnosticf(fallback, fmt, args);
    va_end(args);
}

void fatal(int status, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vdiagnosticf(stderr, fmt, args);
    va_end(args);
    // The process ends here, scope and all: a message without its line end
    // is handed on as a line of its own.
    if (DiagnosticScope *scope = DiagnosticScope::current())
        scope->endLine();
    std::exit(status);
}

void logError(int, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vdiagnosticf(stderr, fmt, args);
    va_end(args);
}

void logWarning(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vdiagnosticf(stderr, fmt, args);
    va_end(args);
}
