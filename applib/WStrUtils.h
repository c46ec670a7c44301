#pragma once
// Wide-string tests and the trigram similarity used to compare message subjects.
#include <QByteArray>
#include <QChar>
#include <QString>

// The first / last Sub.length() characters of S equal Sub, case-insensitive.
bool WideStartsText(const QString &Sub, const QString &S);
bool WideEndsText(const QString &Sub, const QString &S);

// 1-based position of the first Ch in S at or after the 1-based Offset; 0 when there is none or
// Offset lies outside S.
int WideCharPosEx(QChar Ch, const QString &S, int Offset);

// S holds a byte of 128 or above.
bool HasNonAscii(const QByteArray &S);
// S holds a character above 127.
bool WideHasNonAscii(const QString &S);

// A character that separates words: a control character, a space, punctuation or a symbol.
// ASCII: codes 0..32, 33..47, 58..64, 91..96, 123..127. Beyond ASCII the character's Unicode
// class decides, so letters of every script (Cyrillic, Greek, ...) and digits are never
// delimiters, while no-break spaces, dashes and quotation marks are.
bool IsDelimiterChar(QChar C);

// The share (0..100, rounded) of S1's windows of 3 to N characters that also occur in S2
// (exact comparison). 0 when N is 0, either string is empty, or S1 has no full window.
int Similarity(int N, const QString &S1, const QString &S2);
// Similarity(3, S1, S2).
int WideSimilarity(const QString &S1, const QString &S2);

// S as a screen reader may speak it: each run of control characters, of characters that could
// not be decoded (U+FFFD), of non-characters and of lone surrogates becomes one blank, as does
// each run of blanks; the ends are trimmed. Empty when S is no text at all: when it holds two or
// more such characters (tabs and line breaks not counted) and they are more than a twentieth of
// it, as when binary bytes were read as text.
QString SpokenText(const QString &S);
