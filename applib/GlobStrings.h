#pragma once
// The language string table: the one process-wide TGlobStrings that every user-visible text
// comes from, the language switch, and the folder that holds the language files.
//
// Everyday use:
//   LangText("Error", 3)                       the text, empty when the file lacks it
//   LangFormat("Error", 3, {fileName})         the same, formatted, with "/n" as a line break
//   GlobStrings().GetCommonString("Cancel")
// Any thread may read; loading and switching happen on the main thread and replace the whole
// table at once, so a reader never sees a half-loaded table.
#include "applib/IniWStrings.h"
#include "applib/WideFormat.h"

#include <QString>

#include <functional>
#include <vector>

class TRegistryFile;

// Sections whose indexes every table keeps at hand.
enum TLangSection {
    lsCopyRight,
    lsCommon,
    lsError,
    lsShellError,
    lsOptions,
    lsDict,
    lsOutlookError,
    lsMenu,
    lsHint,
    lsParaCopier,
    lsSectionCount
};

class TGlobStrings : public TIniStrings {
public:
    // Loads, sorts and publishes the file in one step. On any error the table in force stays
    // and the error is raised (EStringListError for a bad line, EIniFileError for a file that
    // cannot be read).
    void LoadFile(const QString &FileName);
    // The same through a second table that this one takes over, then the menus are translated.
    void Reload(const QString &FileName);
    // The indexes of the TLangSection sections in the table in force (-1 when the file lacks
    // one). They are worked out whenever a table is published, so they always belong to the
    // table they are used with.
    int CachedSection(TLangSection Section) const;

    // Key Id of the section with index Section (< 0: the calling thread's current section).
    // An Id below 0 gives an empty text; an absent key raises EListError.
    QString GetSectionStringByIndex(int Id, int Section) const;
    // The same by section name; an empty name means the current section.
    QString GetSectionString(int Id, const QString &SectionName) const;
    // Named keys of "Common" and "Hint"; empty when absent.
    QString GetCommonString(const QString &Key) const;
    QString GetHintString(const QString &Key) const;
    QString GetOkString() const { return GetCommonString(QStringLiteral("Ok")); }
    QString GetCancelString() const { return GetCommonString(QStringLiteral("Cancel")); }
    QString GetNoneString() const { return GetCommonString(QStringLiteral("None")); }

    // Every "/n" (either case) becomes CR LF, then the text is formatted (WideFormat).
    static QString FormatGlobString(const QString &Fmt, const TFormatArgs &Args);
    QString FormatSectionString(int Id, int Section, const TFormatArgs &Args) const;
    QString FormatCurrentSectionString(int Id, const TFormatArgs &Args) const;

    // The "Dict" replacements, in stored order, without regard to case. Without a "Dict"
    // section the text comes back unchanged. The text grows to at most 16 times its length plus
    // 64 KB: the replacement that would pass that and all after it are left out.
    QString ApplyDictionary(const QString &Text) const;
    // The same, and for each character of the result the offset in Text it stands for (the
    // characters of a replacement all stand for the start of what they replaced), with one more
    // entry for the end of the result: so a position in the spoken text maps back to the text
    // shown.
    QString ApplyDictionary(const QString &Text, std::vector<qsizetype> &SourceOffsets) const;

    // Called on the main thread after each Reload: the windows translate their menus (the first
    // load comes before any menu exists).
    std::function<void()> OnReloaded;

protected:
    void BeforePublish(TIniData &Data) override;
};

// The process-wide language table (empty until a file is loaded).
TGlobStrings &GlobStrings();

// Makes a language section current for a scope: a dialog takes its texts from it while it is
// built and shown (a dialog opened from it pushes its own).
class TLangSectionScope {
public:
    explicit TLangSectionScope(const QString &Name) { GlobStrings().PushSectionByName(Name); }
    ~TLangSectionScope() { GlobStrings().PopSection(); }
    TLangSectionScope(const TLangSectionScope &) = delete;
    TLangSectionScope &operator=(const TLangSectionScope &) = delete;
};

QString LangText(const QString &Section, int Id);
// Numbered key Id of a cached section; empty when the language file lacks it.
QString LangText(TLangSection Section, int Id);
QString LangText(const QString &Section, const QString &Key);
QString LangFormat(const QString &Section, int Id, const TFormatArgs &Args);
QString LangFormat(const QString &Section, const QString &Key, const TFormatArgs &Args);

// The program's title: "Name" of section "Program" when the language file gives one.
QString ProgramTitle();
extern const QString kDefaultProgramTitle;

// The program's data folder (language files, word list, samples): <prefix>/share/voxtrail of an
// installed program, or share/voxtrail beside the program in the build tree. Empty when neither
// holds the language files.
QString ProgramShareFolder();
// The folder of the language files: "local" in ProgramShareFolder(). Empty without one.
QString LocalFolder();
// The folder that relative language-file folders are taken below (the parent of LocalFolder).
QString ProgramDataFolder();
extern const QString kDefaultLanguageFile;  // "english.ini"

// ----- the language switch

struct TLanguageSwitchHooks {
    // Asked when the file does not exist; returns the chosen file, empty when cancelled.
    std::function<QString(const QString &Missing)> ChooseFile;
    std::function<void(const QString &Text)> ShowError;
    // Called inside a catch block with the file concerned (the program's file-error hook).
    std::function<void(const QString &FileName)> FileError;
    std::function<void()> Terminate;
};

enum TLanguageSwitchResult { lsrUnchanged, lsrLoaded, lsrFailed, lsrTerminated, lsrFellBack };

// Switches the language to FileName (a bare name is taken from LocalFolder(), a relative path
// below ProgramDataFolder()). LanguageFile is the option holding the full path of the file in
// force; it and the settings value "LanguageFile" under ProgramKey change only when the new file
// loaded. A file that cannot be found and is not replaced by the user ends the program. A file
// that fails to load while no language is in force yet (LanguageFile empty: the start) gives way
// to the built-in english.ini, and ShowError says so once (lsrFellBack; the setting stays).
TLanguageSwitchResult SetLanguageFile(const QString &FileName, QString &LanguageFile, TRegistryFile &Registry,
                                      const QString &ProgramKey, const TLanguageSwitchHooks &Hooks);
