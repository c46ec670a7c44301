#pragma once
// Names of the files that messages become when they leave the program (dragged out or copied).
#include <QString>
#include <QStringList>

// The file-name stem of a message with this subject: "re:" as "re ", made valid as a file name
// (no folder separators, not only dots); empty for an empty subject.
QString MesgFileStem(const QString &Subject);

// Every empty name becomes "no subject" (the language file's text); for each name in order,
// every later name equal to it without case becomes that name followed by a three-digit
// counter that starts at 2 for each first name ("A", "a" give "A", "A002"); then ".eml" is
// appended. The names come out unique without case, also where a counted name meets a subject
// that already read so, and each is one plain file name.
QStringList MakeUniqueMesgFileNames(const QStringList &Names);
