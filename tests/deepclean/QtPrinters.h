#pragma once
#include <QString>

#include <ostream>

// Readable failure messages for Qt strings (and, through gtest's container printing, string lists).
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
