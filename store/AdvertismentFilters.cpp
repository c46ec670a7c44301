#include "store/AdvertismentFilters.h"

bool IsJunkLine(const QString &Line)
{
    const QString s = Line.trimmed().toLower();
    if (s.size() < 2)
        return true;
    for (QChar c : s)
        if (c != s[0])
            return false;
    return true;
}

void TrimJunkTop(QStringList &Lines)
{
    while (!Lines.isEmpty() && IsJunkLine(Lines.first()))
        Lines.removeFirst();
}

void TrimJunkBottom(QStringList &Lines)
{
    while (!Lines.isEmpty() && IsJunkLine(Lines.last()))
        Lines.removeLast();
}
