#include "TextFormat.h"

#include <cstdio>

std::string formatText(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = formatTextV(fmt, args);
    va_end(args);
    return text;
}

std::string formatTextV(const char *fmt, va_list args, bool *ok)
{
    if (ok)
        *ok = false;
    // Once to learn the length, once into the string; each pass on its own
    // copy of the arguments.
    va_list sizing;
    va_copy(sizing, args);
    const int len = std::vsnprintf(nullptr, 0, fmt, sizing);
    va_end(sizing);
    if (len < 0)
        return std::string();
    std::string text(static_cast<size_t>(len) + 1, '\0');
    va_list writing;
    va_copy(writing, args);
    const int written = std::vsnprintf(&text[0], text.size(), fmt, writing);
    va_end(writing);
    if (written < 0)
        return std::string();
    text.resize(static_cast<size_t>(len));
    if (ok)
        *ok = true;
    return text;
}
