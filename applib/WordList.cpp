/*
 * Orders words case-insensitively with a case-sensitive tie-break, and turns a newline-separated
 * raw list into a sorted, duplicate-free list in that order.
 */
#include "applib/WordList.h"

#include <algorithm>

int CompareDictWords(const QString &A, const QString &B)
{
    const int folded = QString::compare(A, B, Qt::CaseInsensitive);
    if (folded != 0)
        return folded;
    return QString::compare(A, B, Qt::CaseSensitive);
}

QChar DictWordLetter(const QString &Word)
{
    return Word.isEmpty() ? QChar() : Word.at(0).toUpper();
}

QStringList PrepareWordList(const QString &RawText)
{
    QStringList words;
    for (QStringView line : QStringView(RawText).split(u'\n')) {
        line = line.trimmed();
        // Both the ASCII apostrophe and U+2019 drop a line.
        if (line.isEmpty() || line.contains(u'\'') || line.contains(QChar(0x2019)))
            continue;
        words.append(line.toString());
    }
    std::sort(words.begin(), words.end(), DictWordLess);
    // Sorting in a total order puts equal words side by side, which std::unique needs.
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}
