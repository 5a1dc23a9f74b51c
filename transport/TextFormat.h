// printf-style formatting into a std::string of whatever length the text
// takes.
#pragma once

#include <cstdarg>
#include <string>

// The text fmt and its arguments make, as printf would write it; empty when
// the format cannot be applied.
std::string formatText(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The same with the arguments as a va_list, which is left as it was (the
// caller still ends it). *ok (when given) says whether the format could be
// applied, which an empty text alone does not tell.
std::string formatTextV(const char *fmt, va_list args, bool *ok = nullptr);
