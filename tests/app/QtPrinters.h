// Readable gtest output for Qt strings.
#pragma once

#include <QString>
#include <QStringList>

#include <ostream>

// Prints Qt strings in gtest failures; gtest finds these overloads by argument-dependent lookup,
// so they share Qt's global namespace.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '{';
    // A space follows each item, the last too: a and b print as {"a" "b" }.
    for (const QString &s : list) {
        PrintTo(s, os);
        *os << ' ';
    }
    *os << '}';
}
