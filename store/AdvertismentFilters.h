#pragma once
// Filters that cut what a listener does not want to hear from a message body, which is handled
// as a list of lines. So far: decoration ("junk") lines at the top or bottom of a body.
#include <QString>
#include <QStringList>

// Trimmed and lower-cased, shorter than 2 characters or one character repeated (a row of
// dashes or stars).
bool IsJunkLine(const QString &Line);
// Deletes junk lines from the start, until the first line is not junk or none is left.
void TrimJunkTop(QStringList &Lines);
// The same from the end.
void TrimJunkBottom(QStringList &Lines);
