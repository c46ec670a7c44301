#pragma once
// Names on disk in a Maildir++ tree: folder directory names and message file names.
//
// A folder below the root is the directory "." + its path of names joined by ".", each name in
// IMAP modified UTF-7 with ".", "/" and "\" (and a leading "~") escaped as "\" + two hex digits,
// so a name may hold any character. A message file is "<unique part>[:2,<flags>]"; the unique
// part never changes while the message lives in a folder, the flags after ":2," do.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

// One folder name as it appears between the dots of a directory name.
QByteArray MaildirEncodeName(const QString &Name);
// The folder name of one component; a component that is not valid modified UTF-7 is read as
// UTF-8, so folders made by tools that write UTF-8 still show a readable name.
QString MaildirDecodeName(const QByteArray &Component);
// The components of a folder directory name (".A.B" -> {"A", "B"}); empty when Dir is not a
// Maildir++ folder name (no leading ".", an empty component, or "." / "..").
QList<QByteArray> MaildirSplitDir(const QByteArray &Dir);

// A message file name split at the first ":".
struct TMaildirFileName {
    QByteArray Uniq;   // the unique part
    QByteArray Suffix; // ":2,FLAGS", some other info, or empty
};
TMaildirFileName MaildirSplitFileName(const QByteArray &FileName);

// The flag letters of a suffix (empty unless it begins with ":2,").
QByteArray MaildirFlags(const QByteArray &Suffix);
// Suffix with the flags Set added and Clear removed, letters kept sorted (other letters stay).
// A suffix that is not ":2,..." is replaced by ":2," + the flags.
QByteArray MaildirChangeFlags(const QByteArray &Suffix, const QByteArray &Set, const QByteArray &Clear);

// Store state bits that live in the file name: read ("S", the inverse of unread), replied ("R"),
// flagged ("F"), unsent ("D", a draft). They count in new/ as in cur/: delivery agents may
// write flags into new/ (a file there without "S" is unread).
std::uint32_t MaildirStateFromName(bool InNew, const QByteArray &Suffix);
// The suffix for State, keeping any other flag letters of Suffix.
QByteArray MaildirSuffixForState(const QByteArray &Suffix, std::uint32_t State);
// A file flagged "T" (trashed): other clients leave such files until they purge them. The store
// lists and counts them nowhere and leaves them alone.
bool MaildirIsTrashed(const QByteArray &Suffix);

// A new unique part: "<seconds>.M<microseconds>P<pid>Q<sequence>R<random>.<host>".
QByteArray MaildirNewUniq();
// Name begins with a unique part of MaildirNewUniq's making (so the file is this program's).
bool MaildirIsOwnUniq(const QByteArray &Name);
