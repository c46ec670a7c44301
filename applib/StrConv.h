#pragma once
// Number <-> text conversions for stored settings and language-file keys. They never depend on
// the user's locale: a setting written on one machine reads back the same on any other.
#include <QString>

#include <optional>

// An integer written in decimal ("-12", "+7") or hexadecimal ("$1F", "0x1F"), optionally
// preceded by blanks; nothing may follow it. Default when the text is not such a number or does
// not fit 32 bits.
int StrToIntDef(const QString &text, int def);
long long StrToInt64Def(const QString &text, long long def);
// The same without a default: nullopt when the text is not a number of that size.
std::optional<long long> StrToInt64(const QString &text);
std::optional<unsigned long long> StrToUInt64(const QString &text);

// Floating-point numbers in the C locale ("3.5", "1E-5"): the shortest text that reads back the
// same value, and its reverse (nullopt for anything that is not a whole number text).
QString FloatToStr(double value);
std::optional<double> StrToFloat(const QString &text);
