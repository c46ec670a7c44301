#pragma once
// Per-character converters between single-byte charsets and UTF-16, for the charsets whose
// mapping the program fixes itself (ISO-8859 parts and KOI8) rather than leaving to iconv.
// Each converter maps one byte to one UTF-16 code unit and back; a byte the charset leaves
// undefined, or a character it cannot represent, becomes "?".
#include <QByteArray>
#include <QString>

enum class TCharConvertor {
    ccLatin1,
    ccIso8859_2,
    ccIso8859_3,
    ccIso8859_4,
    ccIso8859_5,
    ccIso8859_6,
    ccIso8859_7,
    ccIso8859_8,
    ccIso8859_9,
    ccIso8859_10,
    ccIso8859_13,
    ccIso8859_14,
    ccIso8859_15,
    ccKoi8R,
    ccKoi8U,
};

// One byte to UTF-16 ("?" for an undefined byte).
char16_t CharToWide(TCharConvertor conv, unsigned char c);

// One UTF-16 code unit to a byte ("?" when the charset has no such character). The reverse
// direction is the exact inverse of CharToWide, so text written and read back is unchanged.
unsigned char WideToChar(TCharConvertor conv, char16_t ch);

// Whole strings, one character at a time.
QString BytesToWide(const QByteArray &text, TCharConvertor conv);
QByteArray WideToBytes(const QString &text, TCharConvertor conv);
