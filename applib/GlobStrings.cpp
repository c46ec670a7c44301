#include "applib/GlobStrings.h"

#include "platform/Registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <exception>

const QString kDefaultProgramTitle = QStringLiteral("Voxtrail");
const QString kDefaultLanguageFile = QStringLiteral("english.ini");

namespace {

const char *const kCachedNames[lsSectionCount] = {
    "CopyRight", "Common", "Error", "ShellError", "Options", "Dict", "OutlookError", "Menu", "Hint", "ParaCopier",
};

int cachedIn(const TIniData &data, TLangSection section)
{
    if (section < 0 || section >= lsSectionCount || data.Cached.size() != size_t(lsSectionCount))
        return -1;
    return data.Cached[size_t(section)];
}

// Every occurrence of Name in S (without case, left to right, as QString::replace finds them)
// becomes Value, unless the result would be longer than Bound: then S stays as it is and the
// answer is false.
bool replaceWithin(QString &S, const QString &Name, const QString &Value, qsizetype Bound)
{
    qsizetype count = 0;
    for (qsizetype at = S.indexOf(Name, 0, Qt::CaseInsensitive); at >= 0;
         at = S.indexOf(Name, at + Name.size(), Qt::CaseInsensitive))
        ++count;
    if (count == 0)
        return true;
    if (S.size() + count * (Value.size() - Name.size()) > Bound)
        return false;
    S.replace(Name, Value, Qt::CaseInsensitive);
    return true;
}

// The same replacement keeping Map (one source offset per character of S, plus the end's): the
// characters of each Value stand for the start of the Name they replaced.
bool replaceWithinMapped(QString &S, std::vector<qsizetype> &Map, const QString &Name, const QString &Value,
                         qsizetype Bound)
{
    std::vector<qsizetype> hits;
    for (qsizetype at = S.indexOf(Name, 0, Qt::CaseInsensitive); at >= 0;
         at = S.indexOf(Name, at + Name.size(), Qt::CaseInsensitive))
        hits.push_back(at);
    if (hits.empty())
        return true;
    const auto count = static_cast<qsizetype>(hits.size());
    if (S.size() + count * (Value.size() - Name.size()) > Bound)
        return false;
    QString out;
    std::vector<qsizetype> outMap;
    out.reserve(S.size() + count * (Value.size() - Name.size()));
    outMap.reserve(static_cast<size_t>(out.capacity()) + 1);
    qsizetype from = 0;
    for (const qsizetype at : hits) {
        out += QStringView(S).mid(from, at - from);
        outMap.insert(outMap.end(), Map.begin() + from, Map.begin() + at);
        out += Value;
        outMap.insert(outMap.end(), static_cast<size_t>(Value.size()), Map[static_cast<size_t>(at)]);
        from = at + Name.size();
    }
    out += QStringView(S).mid(from);
    outMap.insert(outMap.end(), Map.begin() + from, Map.end());  // the rest and the end's entry
    S = std::move(out);
    Map = std::move(outMap);
    return true;
}

QString existingFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() ? QDir::cleanPath(info.absoluteFilePath()) : QString();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TGlobStrings

void TGlobStrings::BeforePublish(TIniData &Data)
{
    Data.Cached.assign(size_t(lsSectionCount), -1);
    for (int s = 0; s < lsSectionCount; ++s)
        Data.Cached[size_t(s)] = Data.Sections.IndexOf(QString::fromLatin1(kCachedNames[s]));
}

int TGlobStrings::CachedSection(TLangSection Section) const
{
    return cachedIn(*Snapshot(), Section);
}

void TGlobStrings::LoadFile(const QString &FileName)
{
    BeginUpdate();
    try {
        LoadFromFile(FileName);
        SetFileName(FileName);
        Sort();
    } catch (...) {
        // LoadFromFile left the table as it was; nothing of this bracket is published.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TGlobStrings::Reload(const QString &FileName)
{
    TGlobStrings fresh;
    fresh.LoadFile(FileName);
    BeginUpdate();
    TakeOver(fresh);
    Sort();
    EndUpdate();
    if (OnReloaded)
        OnReloaded();
}

QString TGlobStrings::GetSectionStringByIndex(int Id, int Section) const
{
    if (Id < 0)
        return QString();
    const TIniSnapshot snap = Snapshot();
    const int section = Section >= 0 ? Section : ResolveCurrent(*snap);
    const TIniEntry *e = snap->FindId(section, Id);
    if (!e)
        throw EListError::IndexError(Id);
    return e->Value;
}

QString TGlobStrings::GetSectionString(int Id, const QString &SectionName) const
{
    if (Id < 0)
        return QString();
    const TIniSnapshot snap = Snapshot();
    const int section = SectionName.isEmpty() ? ResolveCurrent(*snap) : snap->Sections.IndexOf(SectionName);
    const TIniEntry *e = snap->FindId(section, Id);
    if (!e)
        throw EListError::IndexError(Id);
    return e->Value;
}

QString TGlobStrings::GetCommonString(const QString &Key) const
{
    const TIniSnapshot snap = Snapshot();
    const TIniEntry *e = snap->FindName(cachedIn(*snap, lsCommon), Key);
    return e ? e->Value : QString();
}

QString TGlobStrings::GetHintString(const QString &Key) const
{
    const TIniSnapshot snap = Snapshot();
    const TIniEntry *e = snap->FindName(cachedIn(*snap, lsHint), Key);
    return e ? e->Value : QString();
}

QString TGlobStrings::FormatGlobString(const QString &Fmt, const TFormatArgs &Args)
{
    QString text = Fmt;
    text.replace(QLatin1String("/n"), QLatin1String("\r\n"), Qt::CaseInsensitive);
    return WideFormat(text, Args);
}

QString TGlobStrings::FormatSectionString(int Id, int Section, const TFormatArgs &Args) const
{
    return FormatGlobString(GetSectionStringByIndex(Id, Section), Args);
}

QString TGlobStrings::FormatCurrentSectionString(int Id, const TFormatArgs &Args) const
{
    return FormatGlobString(GetSectionStringByIndex(Id, -1), Args);
}

QString TGlobStrings::ApplyDictionary(const QString &Text) const
{
    QString s = Text;
    if (s.isEmpty())
        return s;
    const TIniSnapshot snap = Snapshot();
    const int dict = cachedIn(*snap, lsDict);
    if (dict < 0)
        return s;
    // Each replacement works on the result of the ones before, so a few entries could make one
    // letter into millions: the text may grow to this much and no further.
    const qsizetype bound = 16 * Text.size() + 64 * 1024;
    const TIniSection &sec = snap->Sections.Get(dict);
    for (int i = sec.First; i < sec.First + sec.Count; ++i) {
        const TIniEntry &e = snap->Entries[size_t(i)];
        // Numbered keys have no name to look for; replacing an empty text would insert the
        // value between every two characters.
        if (e.Name.isEmpty())
            continue;
        if (!replaceWithin(s, e.Name, e.Value, bound))
            break;  // past the bound: the text reached so far stands
    }
    return s;
}

QString TGlobStrings::ApplyDictionary(const QString &Text, std::vector<qsizetype> &SourceOffsets) const
{
    QString s = Text;
    SourceOffsets.resize(static_cast<size_t>(Text.size()) + 1);
    for (qsizetype i = 0; i <= Text.size(); ++i)
        SourceOffsets[static_cast<size_t>(i)] = i;
    if (s.isEmpty())
        return s;
    const TIniSnapshot snap = Snapshot();
    const int dict = cachedIn(*snap, lsDict);
    if (dict < 0)
        return s;
    const qsizetype bound = 16 * Text.size() + 64 * 1024;  // as ApplyDictionary above
    const TIniSection &sec = snap->Sections.Get(dict);
    for (int i = sec.First; i < sec.First + sec.Count; ++i) {
        const TIniEntry &e = snap->Entries[size_t(i)];
        if (e.Name.isEmpty())
            continue;
        if (!replaceWithinMapped(s, SourceOffsets, e.Name, e.Value, bound))
            break;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Globals

TGlobStrings &GlobStrings()
{
    static TGlobStrings table;
    return table;
}

QString LangText(const QString &Section, int Id)
{
    const TIniSnapshot snap = GlobStrings().Snapshot();
    const TIniEntry *e = snap->FindId(snap->Sections.IndexOf(Section), Id);
    return e ? e->Value : QString();
}

QString LangText(TLangSection Section, int Id)
{
    const TIniSnapshot snap = GlobStrings().Snapshot();
    const TIniEntry *e = snap->FindId(cachedIn(*snap, Section), Id);
    return e ? e->Value : QString();
}

QString LangText(const QString &Section, const QString &Key)
{
    const TIniSnapshot snap = GlobStrings().Snapshot();
    const TIniEntry *e = snap->FindName(snap->Sections.IndexOf(Section), Key);
    return e ? e->Value : QString();
}

QString LangFormat(const QString &Section, int Id, const TFormatArgs &Args)
{
    return TGlobStrings::FormatGlobString(LangText(Section, Id), Args);
}

QString LangFormat(const QString &Section, const QString &Key, const TFormatArgs &Args)
{
    return TGlobStrings::FormatGlobString(LangText(Section, Key), Args);
}

QString ProgramTitle()
{
    const QString title = LangText(QStringLiteral("Program"), QStringLiteral("Name"));
    return title.isEmpty() ? kDefaultProgramTitle : title;
}

QString ProgramShareFolder()
{
    if (!QCoreApplication::instance())
        return QString();
    // Installed, the program is <prefix>/bin/voxtrail beside <prefix>/share/voxtrail; in the
    // build tree the data folder stands beside the program itself. Never a folder fixed at build
    // time: an installed program must not reach back into the tree it was built in.
    const QString programFolder = QCoreApplication::applicationDirPath();
    for (const QString &c : {programFolder + QStringLiteral("/../share/voxtrail"), programFolder + QStringLiteral("/share/voxtrail")}) {
        const QString local = existingFolder(c + QStringLiteral("/local"));
        if (!local.isEmpty())
            return QFileInfo(local).path();
    }
    return QString();
}

QString LocalFolder()
{
    const QString share = ProgramShareFolder();
    return share.isEmpty() ? QString() : share + QStringLiteral("/local");
}

QString ProgramDataFolder()
{
    return ProgramShareFolder();
}

// ---------------------------------------------------------------------------------------------
// The language switch

namespace {

// The first load of the process-wide table, or a switch of the loaded one.
void loadLanguage(TGlobStrings &table, const QString &file)
{
    if (table.FileName().isEmpty()) {
        table.LoadFile(file);
    } else {
        table.Reload(file);
    }
}

// Why a language file did not load, in the words of the language in force.
QString loadFailureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const EStringListError &e) {
        const QString text = LangFormat(QStringLiteral("Language"), QStringLiteral("InvalidLine"), {e.Line()});
        return text.isEmpty() ? e.Message() : text;
    } catch (...) {
        return LangText(QStringLiteral("Error"), 3);  // the file could not be read
    }
}

void reportLoadFailure(const QString &file, std::exception_ptr failure, const TLanguageSwitchHooks &Hooks)
{
    try {
        std::rethrow_exception(failure);
    } catch (const EStringListError &) {
        // Before any language is loaded the text is the error's own.
        if (Hooks.ShowError)
            Hooks.ShowError(loadFailureText(failure));
    } catch (...) {
        if (Hooks.FileError)
            Hooks.FileError(file);
    }
}

// Loads the built-in english.ini in place of the file that failed and says so, once, in its
// words. False when there is no other file to load or it fails too.
bool fallBackToBuiltIn(TGlobStrings &table, const QString &failed, std::exception_ptr failure,
                       const TLanguageSwitchHooks &Hooks)
{
    const QString local = LocalFolder();
    if (local.isEmpty())
        return false;
    const QString builtIn = QDir::cleanPath(local + QLatin1Char('/') + kDefaultLanguageFile);
    if (builtIn == failed || !QFileInfo(builtIn).isFile())
        return false;
    try {
        loadLanguage(table, builtIn);
    } catch (...) {
        return false;
    }
    if (Hooks.ShowError)
        Hooks.ShowError(LangFormat(QStringLiteral("Language"), QStringLiteral("FallBack"), {failed, loadFailureText(failure)}));
    return true;
}

} // namespace

TLanguageSwitchResult SetLanguageFile(const QString &FileName, QString &LanguageFile, TRegistryFile &Registry,
                                      const QString &ProgramKey, const TLanguageSwitchHooks &Hooks)
{
    const QString name = FileName.trimmed();
    if (name.isEmpty() || name == LanguageFile)
        return lsrUnchanged;

    const QString local = LocalFolder();
    QString full;
    if (name.contains(QLatin1Char('/'))) {
        const QFileInfo info(name);
        QString folder = info.path();
        if (QDir::isRelativePath(folder))
            folder = ProgramDataFolder() + QLatin1Char('/') + folder;
        full = QDir::cleanPath(folder + QLatin1Char('/') + info.fileName());
    } else {
        full = QDir::cleanPath(local + QLatin1Char('/') + name);
    }

    auto terminate = [&] {
        if (Hooks.Terminate)
            Hooks.Terminate();
        return lsrTerminated;
    };
    if (!QFileInfo(full).isFile()) {
        const QString chosen = Hooks.ChooseFile ? Hooks.ChooseFile(full).trimmed() : QString();
        if (chosen.isEmpty())
            return terminate();
        if (!QFileInfo(chosen).isFile()) {
            if (Hooks.ShowError) {
                QString notFound = LangText(QStringLiteral("Language"), QStringLiteral("FileNotFound"));
                if (notFound.isEmpty())
                    notFound = QStringLiteral("File not found");  // no language file is loaded yet
                Hooks.ShowError(TGlobStrings::FormatGlobString(QStringLiteral("%s:/n%s"), {notFound, chosen}));
            }
            return terminate();
        }
        full = QDir::cleanPath(QFileInfo(chosen).absoluteFilePath());
    }

    TGlobStrings &table = GlobStrings();
    if (table.FileName() != full) {
        std::exception_ptr failure;
        try {
            loadLanguage(table, full);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // No language in force yet (the start): the built-in English file stands in, so that
            // the program never runs without texts. The stored choice stays for the next start.
            if (LanguageFile.isEmpty() && fallBackToBuiltIn(table, full, failure, Hooks)) {
                LanguageFile = QDir::cleanPath(local + QLatin1Char('/') + kDefaultLanguageFile);
                return lsrFellBack;
            }
            reportLoadFailure(full, failure, Hooks);
            return lsrFailed;  // the table in force stays, and so does the setting
        }
    }

    // Only a file that loaded becomes the setting: a file of the program's own folder by its
    // name alone, any other by its full path.
    const QString stored = QFileInfo(full).path() == local ? QFileInfo(full).fileName() : full;
    try {
        Registry.WriteString(ProgramKey, QStringLiteral("LanguageFile"), stored);
    } catch (const ERegistryError &) {
        if (Hooks.FileError)
            Hooks.FileError(Registry.FileName());
    }
    LanguageFile = full;
    return lsrLoaded;
}
