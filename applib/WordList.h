#pragma once
// The order of the spell checker's word lists, shared by the checker and by the build step that
// makes the program's word list, so that a list made at build time loads without sorting.
//
// Words are ordered without regard to case first (so every word of one first letter, "Paris"
// and "pan" alike, stands in one range), and words that differ only in case by their UTF-16
// code units ("Bill" before "bill"). The order is total: equal means the same word.
#include <QString>
#include <QStringList>

int CompareDictWords(const QString &A, const QString &B);
inline bool DictWordLess(const QString &A, const QString &B)
{
    return CompareDictWords(A, B) < 0;
}

// The letter a word's range is filed under: its first character in upper case.
QChar DictWordLetter(const QString &Word);

// A raw word list (one word a line, as a system word list holds it) made into the checker's
// list: surrounding white space trimmed, empty lines and words holding an apostrophe dropped,
// duplicates removed, sorted in the checker's order.
QStringList PrepareWordList(const QString &RawText);
