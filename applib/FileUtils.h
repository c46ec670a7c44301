#pragma once
// File names, file times, version text, backups, settings and INI values, special folders.
// Paths use "/" as their delimiter.
#include "platform/Exceptions.h"

#include <QDateTime>
#include <QStandardPaths>
#include <QString>

#include <cstdint>

constexpr QChar PathDelimiter = u'/';

// An INI file that cannot be written.
class EIniFileException : public EVoxtrailError
{
public:
    using EVoxtrailError::EVoxtrailError;
};

// Path with / without one trailing delimiter. The root "/" keeps its delimiter.
QString IncludeTrailingDelimiter(const QString &Path);
QString ExcludeTrailingDelimiter(const QString &Path);

// After removing a trailing delimiter, everything up to and including the last delimiter
// ("/home/user/" gives "/home/"); a path without a parent (the root, a bare name) unchanged.
QString ExtractParentFolder(const QString &Path);

// The extension of FileName with its dot ("" when none): the text from the last "." of the
// last path element on.
QString ExtractFileExt(const QString &FileName);

// False when List is empty; otherwise Item := the text before the first ";" (all of List when
// there is none), and that text and the ";" leave List.
bool TakeFirstListItem(QString &List, QString &Item);

// The extension of FileName (with its dot) equals Ext, case-insensitive.
bool HasFileExt(const QString &FileName, const QString &Ext);

// Moves a file or folder to the desktop's trash; true on success.
bool RecycleFile(const QString &Path);

// None of backslash, asterisk, question mark, double quote, less-than, greater-than or vertical
// bar occurs ("/" separates folders and is allowed); an empty path is valid.
bool HasValidPathChars(const QString &Path);
// The characters HasValidPathChars refuses, for messages: "\ * ? \" < > |".
QString InvalidPathCharsText();

// Characters below 32 are dropped; each of \ / : * ? " < > | becomes "_" (none is added right
// after an "_"); a name of only dots becomes "_". A result longer than a file name may be is cut
// at a character boundary.
QString MakeValidFileName(const QString &S);

// The longest file name (in bytes of the file system's encoding) in Folder; 255 when unknown.
int MaxFileNameBytes(const QString &Folder);
// Name cut at a character boundary so that it fits MaxBytes bytes, keeping its extension when
// the base can give way (the base is shortened, never below one character).
QString FitFileName(const QString &Name, int MaxBytes);

// Reserves a file name in Folder: Path := Folder + "/" + Name, or, when that exists, base +
// 01 .. 999 + extension. The chosen file is created empty and exclusively (no other process can
// take the same name), and Path names it. False when Name is empty or not a plain name (it holds
// a "/", or is "." or ".."), when every number up to 999 is taken, or when the folder refuses the
// file; Path then holds the name last tried.
bool UniqueFileName(const QString &Folder, const QString &Name, QString &Path);

// Moves FileName (when it exists) to its backup name: the extension becomes ".~" + the old
// extension without its dot (".txt" gives ".~txt", none gives ".~"). An older backup is
// replaced in the same step. True when there was nothing to do or the move succeeded; when the
// move fails the file stays where it is and the result is false.
bool RenameToBackup(const QString &FileName);
QString BackupFileName(const QString &FileName);

// DOS date and time (date in the high word, 2-second precision) of a UTC file time in local
// time; 0 for an invalid time or one outside 1980..2107.
std::uint32_t FileTimeToDosDate(const QDateTime &FileTime);
// The UTC file time of a local DOS date and time; an invalid QDateTime for an invalid value.
QDateTime DosDateToFileTime(std::uint32_t DosDate);
// The local date-time (DOS precision) of FT2, or of FT1 when FT2 converts to 0.
QDateTime FileTimesToDateTime(const QDateTime &FT1, const QDateTime &FT2);
// A local date-time through a DOS date and time to a UTC file time.
QDateTime DateTimeToFileTime(const QDateTime &DateTime);

// "%d.%.2d.%.2d.%.2d" of the program's version; empty for any other file (programs here carry
// no version resource).
QString GetFileVersionText(const QString &FileName);
QString GetProgramVersionText();

// Settings values under the user's settings root (key paths with backslashes). A missing,
// mistyped or unreadable value reads as Default.
QString ReadRegString(const QString &Key, const QString &Name, const QString &Default = QString());
// True when the value was saved.
bool WriteRegString(const QString &Key, const QString &Name, const QString &Value);
std::uint32_t ReadRegDWord(const QString &Key, const QString &Name, std::uint32_t Default);

// A key of an INI file (UTF-8; section and key names without regard to case); Default when the
// file, the section or the key is missing.
QString ReadIniString(const QString &FileName, const QString &Section, const QString &Key,
                      const QString &Default = QString());
// Sets the key, adding the section and the key when missing; the file is replaced atomically.
// EIniFileException when it cannot be written.
void WriteIniString(const QString &FileName, const QString &Section, const QString &Key, const QString &Value);

// The path of a standard folder; false when the desktop has none.
bool GetSpecialFolder(QStandardPaths::StandardLocation Location, QString &Path);
// The user's documents folder (the home folder when there is none).
QString GetPersonalFolder();
// The program's private temporary folder, with a trailing delimiter: a folder only this user
// can enter (mode 0700) in $XDG_RUNTIME_DIR, or in the cache folder when that is not usable.
// Never the shared /tmp. EFCreateError when it cannot be made safe.
QString GetTempFolder();
