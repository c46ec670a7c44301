/*
 * File-name and path helpers, small settings readers and writers, DOS date conversions, version
 * text and a private temporary folder. Names are cleaned by MakeValidFileName and cut to byte
 * limits by FitFileName and CutAtCharBoundary, which count bytes in the file-name encoding and
 * keep whole characters. UniqueFileName claims a name by creating the file exclusively, so the
 * name it returns is already taken for the caller. The INI functions read a whole file into lines;
 * WriteIniString edits those lines and replaces the file in one commit. The DOS date functions
 * pack times into a 32-bit value, so each round trip keeps only two-second steps.
 */
#include "applib/FileUtils.h"

#include "applib/Streams.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VOXTRAIL_VERSION
// Used by GetProgramVersionText only when the application object has no version set.
#define VOXTRAIL_VERSION "0"
#endif

QString IncludeTrailingDelimiter(const QString &Path)
{
    // An empty path stays empty instead of becoming the root delimiter.
    if (Path.isEmpty() || Path.endsWith(PathDelimiter))
        return Path;
    return Path + PathDelimiter;
}

QString ExcludeTrailingDelimiter(const QString &Path)
{
    // The size check keeps a lone delimiter, the root, as it is.
    if (Path.size() > 1 && Path.endsWith(PathDelimiter))
        return Path.chopped(1);
    return Path;
}

QString ExtractParentFolder(const QString &Path)
{
    // Example: "a/b/" trims to "a/b", the last delimiter is at 1, giving "a/". A path without a
    // delimiter, or the root, comes back unchanged.
    const QString Trimmed = ExcludeTrailingDelimiter(Path);
    const qsizetype Last = Trimmed.lastIndexOf(PathDelimiter);
    if (Last < 0 || Trimmed == QStringLiteral("/"))
        return Path;
    return Trimmed.left(Last + 1);
}

QString ExtractFileExt(const QString &FileName)
{
    const qsizetype Dot = FileName.lastIndexOf(u'.');
    // A dot in a folder name is not an extension: "dir.d/file" has none. The result includes the
    // dot, and ".bashrc" is all extension.
    if (Dot < 0 || FileName.indexOf(PathDelimiter, Dot) >= 0)
        return QString();
    return FileName.mid(Dot);
}

// Splits at the first semicolon: "a;b" gives Item "a" and leaves "b"; "a;" gives "a" and leaves
// the list empty, so the next call returns false. An empty item between two semicolons comes back
// as an empty string.
bool TakeFirstListItem(QString &List, QString &Item)
{
    if (List.isEmpty())
        return false;
    const qsizetype Semicolon = List.indexOf(u';');
    if (Semicolon < 0) {
        Item = List;
        List.clear();
    } else {
        Item = List.left(Semicolon);
        List.remove(0, Semicolon + 1);
    }
    return true;
}

bool HasFileExt(const QString &FileName, const QString &Ext)
{
    return ExtractFileExt(FileName).compare(Ext, Qt::CaseInsensitive) == 0;
}

bool RecycleFile(const QString &Path)
{
    if (Path.isEmpty())
        return false;
    return QFile::moveToTrash(Path);
}

namespace {

// Characters refused anywhere in a path; IsInvalidNameChar also refuses the folder delimiter and
// ':' within a single name.
const QString InvalidPathChars = QStringLiteral("\\*?\"<>|");

bool IsInvalidNameChar(QChar C)
{
    return InvalidPathChars.contains(C) || C == u'/' || C == u':';
}

int EncodedSize(const QString &S)
{
    // Byte count in the file-name encoding, not a character count, because name limits such as
    // NAME_MAX are in bytes.
    return static_cast<int>(QFile::encodeName(S).size());
}

// The longest start of S at a character (grapheme) boundary that fits MaxBytes.
QString CutAtCharBoundary(const QString &S, int MaxBytes)
{
    if (EncodedSize(S) <= MaxBytes)
        return S;
    // Grapheme boundaries keep a base letter with its combining marks and never split a surrogate
    // pair. The loop stops at the first boundary that no longer fits; when even the first grapheme
    // is too long, Best stays 0 and the result is empty.
    QTextBoundaryFinder Finder(QTextBoundaryFinder::Grapheme, S);
    qsizetype Best = 0;
    for (qsizetype Pos = Finder.toNextBoundary(); Pos > 0; Pos = Finder.toNextBoundary()) {
        if (EncodedSize(S.left(Pos)) > MaxBytes)
            break;
        Best = Pos;
    }
    return S.left(Best);
}

} // namespace

bool HasValidPathChars(const QString &Path)
{
    for (QChar C : Path)
        if (InvalidPathChars.contains(C))
            return false;
    return true;
}

QString InvalidPathCharsText()
{
    QStringList Chars;
    for (QChar C : InvalidPathChars)
        Chars << QString(C);
    return Chars.join(u' ');
}

int MaxFileNameBytes(const QString &Folder)
{
    // An empty folder is asked about as the current directory.
    const long Max = ::pathconf(QFile::encodeName(Folder.isEmpty() ? QStringLiteral(".") : Folder).constData(), _PC_NAME_MAX);
    // pathconf returns -1 on error or when there is no limit; that, and any implausibly large
    // value, falls back to 255.
    return Max > 0 && Max < 65536 ? static_cast<int>(Max) : 255;
}

QString FitFileName(const QString &Name, int MaxBytes)
{
    if (EncodedSize(Name) <= MaxBytes)
        return Name;
    // The extension is kept whole and only the base is cut. Example: MaxBytes 10 and
    // "abcdefghijkl.txt" leave 6 bytes for the base, giving "abcdef.txt".
    const QString Ext = ExtractFileExt(Name);
    const QString Base = Name.left(Name.size() - Ext.size());
    const QString CutBase = CutAtCharBoundary(Base, MaxBytes - EncodedSize(Ext));
    if (!CutBase.isEmpty())
        return CutBase + Ext;
    // When the extension alone leaves no room for the base, the whole name is cut and the
    // extension may be lost.
    return CutAtCharBoundary(Name, MaxBytes);
}

QString MakeValidFileName(const QString &S)
{
    QString Result;
    Result.reserve(S.size());
    for (QChar C : S) {
        // Control characters are dropped, not replaced.
        if (C.unicode() < 32)
            continue;
        if (IsInvalidNameChar(C)) {
            // A run of invalid characters becomes one '_': "a<>b" gives "a_b". An '_' already in
            // the input also absorbs one that follows: "a_<" gives "a_".
            if (!Result.endsWith(u'_'))
                Result += u'_';
        } else {
            Result += C;
        }
    }
    // "." and ".." name the folder itself and its parent, never a file of their own.
    if (!Result.isEmpty() && Result.count(u'.') == Result.size())
        Result = QStringLiteral("_");
    // Fitted to 255 bytes without asking a folder, since no folder is known here.
    return FitFileName(Result, 255);
}

namespace {

enum TCreateResult { crCreated, crExists, crFailed };

// O_EXCL makes the existence check and the creation one step, so two callers cannot both get the
// same name. The empty file stays behind and holds the name; crExists means the name is taken and
// another should be tried.
TCreateResult CreateExclusive(const QString &Path)
{
    int Handle;
    do {
        Handle = ::open(QFile::encodeName(Path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (Handle < 0 && errno == EINTR);
    if (Handle >= 0) {
        ::close(Handle);
        return crCreated;
    }
    return errno == EEXIST ? crExists : crFailed;
}

} // namespace

bool UniqueFileName(const QString &Folder, const QString &Name, QString &Path)
{
    const QString Dir = IncludeTrailingDelimiter(Folder);
    // Path is set even when the call fails, to the last name tried.
    Path = Dir + Name;
    // A name, not a path: one that comes from a message must not lead out of Folder.
    if (Name.isEmpty() || Name.contains(PathDelimiter) || Name == QStringLiteral(".") || Name == QStringLiteral(".."))
        return false;
    const int MaxBytes = MaxFileNameBytes(Folder);
    Path = Dir + FitFileName(Name, MaxBytes);
    switch (CreateExclusive(Path)) {
    case crCreated: return true;
    case crFailed: return false;
    case crExists: break;
    }
    const QString Ext = ExtractFileExt(Name);
    const QString Base = Name.left(Name.size() - Ext.size());
    // Numbered names follow: "Name01.ext" up to "Name999.ext" ("%.2d" pads to two digits, so 100
    // is "100"). The base is cut so that number and extension fit, and the search gives up after
    // 999.
    for (int Counter = 1; Counter <= 999; ++Counter) {
        const QString Number = QString::asprintf("%.2d", Counter);
        const QString Tail = Number + Ext;
        QString Candidate = CutAtCharBoundary(Base, MaxBytes - EncodedSize(Tail)) + Tail;
        Path = Dir + Candidate;
        switch (CreateExclusive(Path)) {
        case crCreated: return true;
        case crFailed: return false;
        case crExists: break;
        }
    }
    return false;
}

QString BackupFileName(const QString &FileName)
{
    const QString Ext = ExtractFileExt(FileName);
    // Example: "notes.txt" gives "notes.~txt"; "notes", with no extension, gives "notes.~".
    return FileName.left(FileName.size() - Ext.size()) + QStringLiteral(".~") + Ext.mid(1);
}

bool RenameToBackup(const QString &FileName)
{
    struct stat St {};
    // A file that does not exist counts as backed up. lstat makes a symbolic link count as a file,
    // and rename then moves the link itself.
    if (FileName.isEmpty() || ::lstat(QFile::encodeName(FileName).constData(), &St) != 0)
        return true;
    // rename() replaces an older backup in the same step: at no moment is the file gone, and a
    // failure leaves it where it was.
    return ::rename(QFile::encodeName(FileName).constData(), QFile::encodeName(BackupFileName(FileName)).constData()) == 0;
}

std::uint32_t FileTimeToDosDate(const QDateTime &FileTime)
{
    if (!FileTime.isValid())
        return 0;
    const QDateTime Local = FileTime.toLocalTime();
    const QDate D = Local.date();
    const QTime T = Local.time();
    // Seven year bits cover 1980 to 2107; outside that, and for an invalid time, 0 stands for no
    // date.
    if (D.year() < 1980 || D.year() > 2107)
        return 0;
    // Example: 2000-03-15 12:30:45 packs its date as (20<<9)|(3<<5)|15 = 10351 and its time as
    // (12<<11)|(30<<5)|22 = 25558; the odd second is lost.
    const std::uint32_t Date = static_cast<std::uint32_t>(((D.year() - 1980) << 9) | (D.month() << 5) | D.day());
    const std::uint32_t Time = static_cast<std::uint32_t>((T.hour() << 11) | (T.minute() << 5) | (T.second() / 2));
    return (Date << 16) | Time;
}

QDateTime DosDateToFileTime(std::uint32_t DosDate)
{
    const std::uint32_t Date = DosDate >> 16;
    const std::uint32_t Time = DosDate & 0xFFFF;
    // A packed value with a zero month or day, such as 0, gives an invalid date and so an invalid
    // result.
    const QDate D(static_cast<int>((Date >> 9) + 1980), static_cast<int>((Date >> 5) & 15), static_cast<int>(Date & 31));
    const QTime T(static_cast<int>(Time >> 11), static_cast<int>((Time >> 5) & 63), static_cast<int>((Time & 31) * 2));
    if (!D.isValid() || !T.isValid())
        return QDateTime();
    // The packed value is local time; the result is converted to UTC.
    return QDateTime(D, T, Qt::LocalTime).toUTC();
}

QDateTime FileTimesToDateTime(const QDateTime &FT1, const QDateTime &FT2)
{
    // FT2 is used first; FT1 only when FT2 is invalid or outside the DOS years.
    std::uint32_t Dos = FileTimeToDosDate(FT2);
    if (Dos == 0)
        Dos = FileTimeToDosDate(FT1);
    if (Dos == 0)
        return QDateTime();
    return DosDateToFileTime(Dos).toLocalTime();
}

QDateTime DateTimeToFileTime(const QDateTime &DateTime)
{
    // Round trip through the DOS format: truncates to even seconds in local time and returns UTC,
    // or an invalid time out of range.
    return DosDateToFileTime(FileTimeToDosDate(DateTime));
}

QString GetProgramVersionText()
{
    QString Version = QCoreApplication::applicationVersion();
    if (Version.isEmpty())
        Version = QStringLiteral(VOXTRAIL_VERSION);
    const QStringList Parts = Version.split(u'.');
    int N[4] = {0, 0, 0, 0};
    for (int I = 0; I < 4 && I < Parts.size(); ++I)
        N[I] = Parts[I].toInt();
    return QString::asprintf("%d.%.2d.%.2d.%.2d", N[0], N[1], N[2], N[3]);
}

QString GetFileVersionText(const QString &FileName)
{
    const QString Program = QCoreApplication::applicationFilePath();
    // Only the running program's own file has a version here; canonical paths resolve symbolic
    // links, and a file that does not exist never matches.
    if (!FileName.isEmpty() && !Program.isEmpty() && QFileInfo(FileName).canonicalFilePath() == QFileInfo(Program).canonicalFilePath())
        return GetProgramVersionText();
    return QString();
}

QString ReadRegString(const QString &Key, const QString &Name, const QString &Default)
{
    try {
        // Any exception while reading reads as a missing value and gives Default.
        if (const auto Value = TRegistryFile::CurrentUser().ReadString(Key, Name))
            return *Value;
    } catch (...) {
        // An unreadable settings file reads as absent values.
    }
    return Default;
}

bool WriteRegString(const QString &Key, const QString &Name, const QString &Value)
{
    try {
        // Any exception makes the write report false.
        TRegistryFile::CurrentUser().WriteString(Key, Name, Value);
        return true;
    } catch (...) {
        return false;
    }
}

std::uint32_t ReadRegDWord(const QString &Key, const QString &Name, std::uint32_t Default)
{
    try {
        // As with ReadRegString, failures give Default.
        if (const auto Value = TRegistryFile::CurrentUser().ReadDWord(Key, Name))
            return *Value;
    } catch (...) {
    }
    return Default;
}

namespace {

struct TIniLines {
    QStringList Lines;
    // Set to CRLF when the file had any CRLF, so the rewrite keeps that style for every line.
    QString LineBreak = QStringLiteral("\n");
};

bool ReadIniLines(const QString &FileName, TIniLines &Ini)
{
    QFile File(FileName);
    if (!File.open(QIODevice::ReadOnly))
        return false;
    QString Text = QString::fromUtf8(File.readAll());
    // A leading byte-order mark is dropped so it does not become part of the first key.
    if (Text.startsWith(QChar(0xFEFF)))
        Text.remove(0, 1);
    if (Text.contains(QStringLiteral("\r\n")))
        Ini.LineBreak = QStringLiteral("\r\n");
    Text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    Ini.Lines = Text.split(u'\n');
    // Drops the empty piece after the last line break, so a rewrite does not add a blank line each
    // time.
    if (!Ini.Lines.isEmpty() && Ini.Lines.last().isEmpty())
        Ini.Lines.removeLast();
    return true;
}

bool IsSectionLine(const QString &Line, QString &Name)
{
    const QString T = Line.trimmed();
    if (!T.startsWith(u'[') || !T.endsWith(u']'))
        return false;
    // Example: "[ Main ]" gives "Main".
    Name = T.mid(1, T.size() - 2).trimmed();
    return true;
}

bool IsKeyLine(const QString &Line, const QString &Key, QString &Value)
{
    const qsizetype Eq = Line.indexOf(u'=');
    // Lines starting with ';' are comments. The split is at the first '=', so values may contain
    // '='.
    if (Eq < 0 || Line.trimmed().startsWith(u';'))
        return false;
    // Key names match case-insensitively and ignore surrounding spaces.
    if (Line.left(Eq).trimmed().compare(Key, Qt::CaseInsensitive) != 0)
        return false;
    Value = Line.mid(Eq + 1).trimmed();
    return true;
}

} // namespace

QString ReadIniString(const QString &FileName, const QString &Section, const QString &Key, const QString &Default)
{
    TIniLines Ini;
    if (!ReadIniLines(FileName, Ini))
        return Default;
    bool InSection = false;
    for (const QString &Line : std::as_const(Ini.Lines)) {
        QString Name;
        if (IsSectionLine(Line, Name)) {
            // Every section with this name is searched, and the first matching key in any of them
            // wins.
            InSection = Name.compare(Section, Qt::CaseInsensitive) == 0;
            continue;
        }
        QString Value;
        if (InSection && IsKeyLine(Line, Key, Value)) {
            // One pair of matching quotes around the value is removed: "'x'" gives x.
            if (Value.size() >= 2 && (Value.front() == u'"' || Value.front() == u'\'') && Value.back() == Value.front())
                Value = Value.mid(1, Value.size() - 2);
            return Value;
        }
    }
    return Default;
}

void WriteIniString(const QString &FileName, const QString &Section, const QString &Key, const QString &Value)
{
    const QString WriteError = QStringLiteral("Unable to write to %1").arg(FileName);
    // A line break in any part would end the line and start keys nobody wrote.
    for (const QString *Part : {&Section, &Key, &Value})
        if (Part->contains(u'\n') || Part->contains(u'\r'))
            throw EIniFileException(WriteError);
    TIniLines Ini;
    // A missing file is treated as empty; an existing file that cannot be read throws, so it is
    // not overwritten with only the new key.
    if (!ReadIniLines(FileName, Ini) && QFile::exists(FileName))
        throw EIniFileException(WriteError);
    const QString NewLine = Key + u'=' + Value;
    qsizetype SectionStart = -1;
    qsizetype InsertAt = -1;
    bool Done = false;
    for (qsizetype I = 0; I < Ini.Lines.size() && !Done; ++I) {
        QString Name;
        if (IsSectionLine(Ini.Lines[I], Name)) {
            // Only the first section with this name is edited; the next section header ends it.
            if (SectionStart >= 0)
                break;
            if (Name.compare(Section, Qt::CaseInsensitive) == 0)
                InsertAt = SectionStart = I;
            continue;
        }
        if (SectionStart < 0)
            continue;
        QString Old;
        if (IsKeyLine(Ini.Lines[I], Key, Old)) {
            Ini.Lines[I] = NewLine;
            Done = true;
        } else if (!Ini.Lines[I].trimmed().isEmpty()) {
            // InsertAt follows the section's last non-blank line, so a new key goes after it and
            // before the blank lines that separate sections.
            InsertAt = I;
        }
    }
    if (!Done) {
        if (SectionStart >= 0) {
            Ini.Lines.insert(InsertAt + 1, NewLine);
        } else {
            // A blank line separates the new section from the text before it.
            if (!Ini.Lines.isEmpty() && !Ini.Lines.last().trimmed().isEmpty())
                Ini.Lines << QString();
            Ini.Lines << u'[' + Section + u']' << NewLine;
        }
    }
    // QSaveFile writes a temporary file and replaces the target only on commit, so a failed write
    // leaves the old file intact.
    QSaveFile File(FileName);
    if (!File.open(QIODevice::WriteOnly))
        throw EIniFileException(WriteError);
    File.write((Ini.Lines.join(Ini.LineBreak) + Ini.LineBreak).toUtf8());
    if (!File.commit())
        throw EIniFileException(WriteError);
}

bool GetSpecialFolder(QStandardPaths::StandardLocation Location, QString &Path)
{
    Path = QStandardPaths::writableLocation(Location);
    return !Path.isEmpty();
}

QString GetPersonalFolder()
{
    QString Path;
    // The documents folder when Qt knows one, otherwise the home folder.
    if (GetSpecialFolder(QStandardPaths::DocumentsLocation, Path))
        return Path;
    return QDir::homePath();
}

namespace {

// Folder below Base that only this user can enter; empty when it cannot be had safely.
QString PrivateFolder(const QString &Base)
{
    if (Base.isEmpty())
        return QString();
    // The result is not checked; a failure shows up at the mkdir below.
    QDir().mkpath(Base);
    const QString Folder = IncludeTrailingDelimiter(Base) + QStringLiteral("voxtrail");
    const QByteArray Name = QFile::encodeName(Folder);
    // mkdir with mode 0700 creates the folder private from the start. A folder that already exists
    // is accepted here and checked below.
    if (::mkdir(Name.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    struct stat St {};
    // lstat: a symbolic link planted in place of the folder is refused, not followed.
    if (::lstat(Name.constData(), &St) != 0 || !S_ISDIR(St.st_mode) || St.st_uid != ::getuid())
        return QString();
    // Group and other permission bits are removed from a folder left with them.
    if ((St.st_mode & 077) != 0 && ::chmod(Name.constData(), 0700) != 0)
        return QString();
    return Folder;
}

} // namespace

QString GetTempFolder()
{
    // The per-user runtime folder comes first, then the cache location; with neither, the function
    // throws.
    QString Folder = PrivateFolder(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    if (Folder.isEmpty())
        Folder = PrivateFolder(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
    if (Folder.isEmpty())
        throw EFCreateError(QStringLiteral("Cannot create a private temporary folder"), QStringLiteral("voxtrail"), EACCES);
    return IncludeTrailingDelimiter(Folder);
}
