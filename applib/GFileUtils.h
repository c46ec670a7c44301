#pragma once
// Opening a file with its associated program (and the "open with" fallback), localised shell and
// file error texts, the file-error hook, and the open/save dialog filter from the language file.
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>

// Results of opening a file, numbered as the shell numbers them: 32 and above is success.
enum : int {
    seOutOfResources = 0,
    seFileNotFound = 2,
    sePathNotFound = 3,
    seAccessDenied = 5,
    seOutOfMemory = 8,
    seBadFormat = 11,
    seShare = 26,
    seAssocIncomplete = 27,
    seDdeTimeout = 28,
    seDdeFail = 29,
    seDdeBusy = 30,
    seNoAssoc = 31,
    seDllNotFound = 32,
    seSuccess = 33,
};

// What opens files for the program. The desktop one asks the desktop (xdg-open); "open with"
// goes to the desktop portal's chooser over D-Bus where a portal runs. Tests put in their own.
class TShellOpener
{
public:
    virtual ~TShellOpener() = default;
    // Opens FileName with the program associated with its type; a result as above.
    virtual int Open(const QString &FileName) = 0;
    // Lets the user choose the program; a result as above (seNoAssoc when no chooser exists).
    virtual int OpenWith(const QString &FileName) = 0;
};

// The desktop's opener.
class TDesktopOpener : public TShellOpener
{
public:
    int Open(const QString &FileName) override;
    int OpenWith(const QString &FileName) override;
};

// Replaces the opener (nullptr restores the desktop's); returns the previous one.
std::unique_ptr<TShellOpener> SetShellOpener(std::unique_ptr<TShellOpener> Opener);
TShellOpener &ShellOpener();

// Opens FileName with its associated program. No associated program: ShellOpenWith. Any other
// failure: an error box with the file name and the reason. Returns the opener's result.
int ShellOpenFile(const QString &FileName);
// Lets the user choose a program for FileName; a failure shows the error box.
int ShellOpenWith(const QString &FileName);

// The text of an opening result: numbered key of section "ShellError" (empty for codes without
// one).
QString ShellErrorIndex(int Code);
// The "ShellError" key of a result code; -1 when it has none.
int ShellErrorKey(int Code);

// The message number of a file exception: open error 1, create error 2, read error 3, write
// error 4, another stream error 0, an INI file error 5; -1 for anything else.
int FileErrorIndex(std::exception_ptr Error);
// The same for the exception being handled (call inside a catch block); -1 outside one.
int CurrentFileErrorIndex();

// Call inside a catch block: when the exception is a file exception, shows its "Error" text with
// FileName on the next line and returns true; false otherwise.
bool FileExceptionHook(const QString &FileName);
// The program's file-error hook: called inside catch blocks with the file (or settings key)
// concerned. Starts as FileExceptionHook.
extern std::function<bool(const QString &FileName)> FileErrorHook;

// Runs Method(FileName): true when it returns normally; false when it raised a file exception
// (which is shown); any other exception passes on.
bool TryFileOperation(const QString &FileName, const std::function<void(const QString &FileName)> &Method);

// An empty name shows key 23 of section "Error", a name with characters a path may not hold the
// bad-name error; both give false.
bool CheckFileName(const QString &Name);

// A file-dialog filter ("Messages (*.eml);;Text (*.txt)") from the keys of section "FileExt",
// in the given order. Each value holds a description and its patterns ("Messages|*.eml;*.msg").
QString BuildFileExtFilter(const QStringList &Keys);
