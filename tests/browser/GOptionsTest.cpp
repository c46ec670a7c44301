// The options object through the real settings file, the options folder and its advertisement
// samples, and the favourites it saves, over a real Maildir.
#include "browser/GOptions.h"

#include "applib/Dialogs.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "platform/CodePages.h"
#include "platform/Registry.h"
#include "store/AdvertismentFilters.h"
#include "store/OEItems.h"
#include "store/Utf16Funcs.h"

#include "store/MaildirFixture.h"
#include "support/BoxAnswers.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaProperty>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>

// A loader cannot switch the advertisement filter off: only the settings and the options
// dialog write it, through the property.
template <class T>
concept CanSetAdvertismentFilter = requires(T &Options) { Options.SetAdvertismentFilter(false); };
// The build fails if TOptions offers a SetAdvertismentFilter that can be called with a bool.
static_assert(!CanSetAdvertismentFilter<TOptions>);

using testenv::TBoxAnswers;

namespace {

// Functions, not constants: the program key is a constant of another unit.
QString OptionsKey()
{
    // Option values are read and written under this subkey of the program key.
    return kProgramKey + QStringLiteral("\\Options");
}

QString FavoritesKey()
{
    // The favourites list has its own subkey, so deleting it leaves the option values in place.
    return kProgramKey + QStringLiteral("\\Favorites");
}

TRegistryFile &Reg()
{
    // Every test goes through the current user's settings file. SetUp and TearDown delete the
    // program key, so each test starts from an empty key.
    return TRegistryFile::CurrentUser();
}

// Counts WM_SHOWHEADER_CHANGED.
class THeaderWatcher : public QWidget {
public:
    int Received = 0;

protected:
    // Accepts and counts only WM_SHOWHEADER_CHANGED; every other event goes on to QWidget.
    bool event(QEvent *Event) override
    {
        if (Event->type() == WM_SHOWHEADER_CHANGED) {
            ++Received;
            return true;
        }
        return QWidget::event(Event);
    }
};

QStringList FileLines(const QString &FileName)
{
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no file>")};
    // Empty lines are dropped, so a trailing newline adds no empty sample. A missing file gives
    // the single line "<no file>".
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

void WriteFile(const QString &FileName, const QByteArray &Bytes)
{
    QFile file(FileName);
    // A failed ASSERT here returns from this helper only, not from the calling test.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(Bytes);
}

class OptionsObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No options object may exist yet; each test makes its own through Create.
        ASSERT_EQ(Options(), nullptr);
        ASSERT_TRUE(Dir.isValid());
        // The ANSI code page is process-wide and the options change it, so it is saved here and
        // restored in TearDown.
        FCodePage = AnsiCodePage();
        Reg().DeleteKey(kProgramKey);
        // Unless a test says otherwise, the options folder is a fresh one.
        Folder = Dir.filePath(QStringLiteral("options"));
        // A path under the temporary folder that does not exist yet, so loading the options has to
        // create it.
        Reg().WriteString(kProgramKey, QStringLiteral("OptionsPath"), Folder);
    }
    void TearDown() override
    {
        // Frees the options object so that the next SetUp finds none. SeedAtcDict is cleared
        // because a test may point it at another file.
        FreeGlobalObjects();
        EXPECT_EQ(Options(), nullptr);
        TOptions::SeedAtcDict.clear();
        SetAnsiCodePage(FCodePage);
        Reg().DeleteKey(kProgramKey);
    }

    static TOptions *Create()
    {
        // Makes the object from the meta-object. The checks require that it has the TOptions type
        // and that ProgramOptions returns the same pointer.
        TOptions *options = qobject_cast<TOptions *>(CreateOptions(&TOptions::staticMetaObject));
        EXPECT_NE(options, nullptr);
        EXPECT_EQ(ProgramOptions(), options);
        return options;
    }
    static QString Stored(const QString &Name)
    {
        // Gives the raw stored text, or "<missing>" when the name has no value.
        return Reg().ReadString(OptionsKey(), Name).value_or(QStringLiteral("<missing>"));
    }

    QTemporaryDir Dir;
    QString Folder;

private:
    int FCodePage = 0;
};

} // namespace

// ----- values

TEST_F(OptionsObject, DefaultsRoundTripThroughTheSettingsFile)
{
    TOptions *options = Create();
    const std::map<const char *, QVariant> defaults = {
        {"WholeWord", false},        {"MatchCase", false},         {"FindDown", true},
        {"ShowHeader", false},       {"AutoRus", false},           {"AutoRusHeader", false},
        {"MessageExt", "eml;msg"},   {"DeleteDoubleReturn", true}, {"MarkQuote", true},
        {"AdvertismentFilter", true}, {"AdvertismentLevel", 90},   {"GreetingFilter", true},
        {"ShowPreview", true},       {"MarkPreviewAsRead", 10},    {"OpenWithAssociatedProgram", false},
        {"SystemCodePage", DefaultSystemCodePageFor(QLocale::system().language())},
    };
    // Each option starts at its default; the SystemCodePage default depends on the system
    // language.
    for (const auto &[name, value] : defaults)
        EXPECT_EQ(options->property(name), value) << name;
    EXPECT_EQ(FindOptionsObject(), options);

    const std::map<const char *, QVariant> changed = {
        {"WholeWord", true},          {"MatchCase", true},           {"FindDown", false},
        {"ShowHeader", true},         {"AutoRus", true},             {"AutoRusHeader", true},
        {"MessageExt", "eml;mbx"},    {"DeleteDoubleReturn", false}, {"MarkQuote", false},
        {"AdvertismentFilter", false}, {"AdvertismentLevel", 55},    {"GreetingFilter", false},
        {"ShowPreview", false},       {"MarkPreviewAsRead", 0},      {"OpenWithAssociatedProgram", true},
        {"SystemCodePage", "windows-1251"},
    };
    // setProperty returns false for an unknown name, so the ASSERT catches a misspelled or absent
    // property.
    for (const auto &[name, value] : changed)
        ASSERT_TRUE(options->setProperty(name, value)) << name;
    options->SaveObject(options);
    // Booleans by identifier, numbers in decimal, all in "Options".
    EXPECT_EQ(Stored(QStringLiteral("WholeWord")), QStringLiteral("True"));
    EXPECT_EQ(Stored(QStringLiteral("FindDown")), QStringLiteral("False"));
    EXPECT_EQ(Stored(QStringLiteral("OpenWithAssociatedProgram")), QStringLiteral("True"));
    EXPECT_EQ(Stored(QStringLiteral("AdvertismentLevel")), QStringLiteral("55"));
    EXPECT_EQ(Stored(QStringLiteral("MarkPreviewAsRead")), QStringLiteral("0"));
    // OptionsPath lives under the program key itself, so saving the options writes nothing by that
    // name under Options.
    EXPECT_EQ(Stored(QStringLiteral("OptionsPath")), QStringLiteral("<missing>"));

    // Freed and made again from the same file; the process-wide switches start off again
    // before the file sets them.
    FreeGlobalObjects();
    SetAutoRus(false);
    SetAutoRusHeader(false);
    options = Create();
    for (const auto &[name, value] : changed)
        EXPECT_EQ(options->property(name), value) << name;
    EXPECT_TRUE(AutoRus());
    EXPECT_TRUE(AutoRusHeader());
    // The stored code-page name is turned into a charset and becomes the process-wide system code
    // page.
    EXPECT_EQ(SystemCodePage(), PreferredCharset(CharsetFromName(QStringLiteral("windows-1251"))));
    // The stored advertisement level reaches the shared sample list as well.
    EXPECT_EQ(AdSamples().Level(), 55);
}

TEST_F(OptionsObject, AValueThatCannotBeReadGivesTheDefault)
{
    // Each stored text is malformed for its option: "1" or "Yes" for a boolean, an empty text,
    // digits followed by letters, a word for a number, and an unknown charset name.
    for (const auto &[name, text] : std::map<QString, QString>{{QStringLiteral("WholeWord"), QStringLiteral("1")},
                                                               {QStringLiteral("FindDown"), QStringLiteral("Yes")},
                                                               {QStringLiteral("MarkQuote"), QString()},
                                                               {QStringLiteral("AdvertismentLevel"), QStringLiteral("50x")},
                                                               {QStringLiteral("MarkPreviewAsRead"), QStringLiteral("ten")},
                                                               {QStringLiteral("SystemCodePage"), QStringLiteral("no-such-charset")}})
        Reg().WriteString(OptionsKey(), name, text);
    TOptions *options = Create();
    // Every option keeps its default, so bad text is ignored rather than partly read; "50x" does
    // not give 50.
    EXPECT_FALSE(options->WholeWord());
    EXPECT_TRUE(options->FindDown());
    EXPECT_TRUE(options->MarkQuote());
    EXPECT_EQ(options->AdvertismentLevel(), 90);
    EXPECT_EQ(options->MarkPreviewAsRead(), 10);
    EXPECT_EQ(options->SystemCodePage(), DefaultSystemCodePageFor(QLocale::system().language()));

    // A bad value read later gives the default too, not the value the option had.
    options->SetWholeWord(true);
    options->SetMarkPreviewAsRead(30);
    // Reading the same bad values again resets the options to their defaults instead of keeping
    // the true and 30 just set.
    options->LoadObject(options);
    EXPECT_FALSE(options->WholeWord());
    EXPECT_EQ(options->MarkPreviewAsRead(), 10);
}

TEST_F(OptionsObject, RangesAndEmptyValuesFromTheFileAndFromTheSetters)
{
    struct TCase {
        const char *Name;
        QString Stored;     // empty with Missing: no value at all
        bool Missing;
        QVariant Expected;  // after reading the file, and after setting Stored on the default
    };
    // From these cases, AdvertismentLevel accepts 11 to 100 and falls back to 90.
    // MarkPreviewAsRead accepts 0 to 3600 and gives 10 for 3601, -1 or no value. An empty
    // MessageExt gives the default, while "eml" is kept.
    const TCase cases[] = {
        {"AdvertismentLevel", QStringLiteral("10"), false, 90},
        {"AdvertismentLevel", QStringLiteral("11"), false, 11},
        {"AdvertismentLevel", QStringLiteral("100"), false, 100},
        {"AdvertismentLevel", QStringLiteral("101"), false, 90},
        {"MessageExt", QString(), false, QStringLiteral("eml;msg")},
        {"MessageExt", QStringLiteral("eml"), false, QStringLiteral("eml")},
        {"MarkPreviewAsRead", QString(), true, 10},
        {"MarkPreviewAsRead", QStringLiteral("0"), false, 0},
        {"MarkPreviewAsRead", QStringLiteral("3600"), false, 3600},
        {"MarkPreviewAsRead", QStringLiteral("3601"), false, 10},
        {"MarkPreviewAsRead", QStringLiteral("-1"), false, 10},
    };
    // Each case runs twice: once from the file, and once through the property on a fresh default
    // object. Both runs must give Expected.
    for (const TCase &c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " = " + c.Stored.toStdString());
        Reg().DeleteKey(OptionsKey());
        if (!c.Missing)
            Reg().WriteString(OptionsKey(), QString::fromLatin1(c.Name), c.Stored);
        TOptions *options = Create();
        EXPECT_EQ(options->property(c.Name), c.Expected);
        FreeGlobalObjects();

        Reg().DeleteKey(OptionsKey());
        options = Create();
        if (!c.Missing) {
            // Converts the text to the property's type and writes it through the property, so the
            // setter's own range check is tested. For example, "101" becomes 101 and the level
            // stays at 90.
            const QMetaProperty prop = options->metaObject()->property(options->metaObject()->indexOfProperty(c.Name));
            QVariant value = c.Stored;
            ASSERT_TRUE(value.convert(prop.metaType()));
            prop.write(options, value);
        }
        EXPECT_EQ(options->property(c.Name), c.Expected);
        FreeGlobalObjects();
    }
}

TEST_F(OptionsObject, ShowHeaderReachesEveryTopLevelWindowHiddenOnesToo)
{
    TOptions *options = Create();
    // Neither widget has a parent, so both are top-level windows, but only shown is visible.
    THeaderWatcher shown, hidden;
    shown.show();
    ASSERT_FALSE(hidden.isVisible());
    options->SetShowHeader(true);
    // The notification arrives as an event, so pending events are processed before counting.
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.Received, 1);
    EXPECT_EQ(hidden.Received, 1);
    options->SetShowHeader(true); // no change, no message
    options->SetShowHeader(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.Received, 2);
    EXPECT_EQ(hidden.Received, 2);
}

TEST_F(OptionsObject, AnUnfilteredLoadLeavesTheAdvertismentOptionAlone)
{
    TOptions *options = Create();
    // Gives a copy of the filter settings with the advertisement filter off and the greeting
    // filter on, while the option itself stays true.
    const TBodyFilterOptions unfiltered = options->BodyFilters(afuUnfiltered);
    EXPECT_FALSE(unfiltered.AdvertismentFilter);
    EXPECT_TRUE(unfiltered.GreetingFilter);
    EXPECT_TRUE(options->AdvertismentFilter());
    EXPECT_TRUE(options->BodyFilters().AdvertismentFilter);
    // Writing the property changes what the default BodyFilters gives.
    options->setProperty("AdvertismentFilter", false);
    EXPECT_FALSE(options->BodyFilters().AdvertismentFilter);
}

// ----- the program's name

TEST(ProgramName, IsVoxtrailAndNoTextNamesAnotherMailClient)
{
    // The English strings file from the source tree.
    const QString file = QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini");
    GlobStrings().LoadFile(file);
    EXPECT_EQ(ProgramTitle(), QStringLiteral("Voxtrail"));
    EXPECT_EQ(kDefaultProgramTitle, QStringLiteral("Voxtrail"));
    QFile ini(file);
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // Comment and section lines are skipped. Other lines are checked after their first '=', or
    // whole when they have none, because indexOf then gives -1.
    for (const QString &line : QString::fromUtf8(ini.readAll()).split(u'\n')) {
        if (line.startsWith(u';') || line.startsWith(u'['))
            continue;
        const QString text = line.mid(line.indexOf(u'=') + 1);
        // The check ignores case, so no text may name another mail client in any spelling.
        EXPECT_FALSE(text.contains(QStringLiteral("Outlook"), Qt::CaseInsensitive)) << line.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("Windows Mail"), Qt::CaseInsensitive)) << line.toStdString();
    }
}

// ----- the options folder

TEST_F(OptionsObject, OptionsPathEmptyTakesTheDataFolderAndKeepsIt)
{
    // An empty stored path counts as no folder chosen.
    Reg().WriteString(kProgramKey, QStringLiteral("OptionsPath"), QString());
    TOptions *options = Create();
    QString data;
    ASSERT_TRUE(GetDataFolder(data));
    // The data folder serves, with a trailing slash, and is written back to the settings.
    EXPECT_EQ(options->OptionsPath(), data + QStringLiteral("/"));
    EXPECT_EQ(Reg().ReadString(kProgramKey, QStringLiteral("OptionsPath")), options->OptionsPath());
    EXPECT_EQ(options->GetAtcDictFileName(), data + QStringLiteral("/atcdict.txt"));
    // Loading creates the advertisement sample file in the options folder.
    EXPECT_TRUE(QFileInfo::exists(options->GetAtcDictFileName()));
}

TEST_F(OptionsObject, OptionsPathIsCreatedWithItsParents)
{
    // None of these three levels exists yet; loading must create all of them.
    const QString nested = Dir.filePath(QStringLiteral("a/b/c"));
    Reg().WriteString(kProgramKey, QStringLiteral("OptionsPath"), nested);
    TOptions *options = Create();
    EXPECT_TRUE(QFileInfo(nested).isDir());
    EXPECT_EQ(options->OptionsPath(), nested + QStringLiteral("/"));
    EXPECT_TRUE(QFileInfo::exists(nested + QStringLiteral("/atcdict.txt")));
}

TEST_F(OptionsObject, AnOptionsPathThatCannotBeMadeGivesTheDataFolderForThisRun)
{
    // A plain file in the way stops any folder from being made at its path.
    const QString file = Dir.filePath(QStringLiteral("a-file"));
    WriteFile(file, "in the way");
    QString data;
    ASSERT_TRUE(GetDataFolder(data));
    const QString oldCurrent = QDir::currentPath();
    const QString current = Dir.filePath(QStringLiteral("current"));
    ASSERT_TRUE(QDir().mkpath(current));
    ASSERT_TRUE(QDir::setCurrent(current));
    // Three paths that cannot serve: the file itself, a folder below the file, and a relative
    // path.
    for (const QString &stored : {file, file + QStringLiteral("/sub"), QStringLiteral("relative/folder")}) {
        SCOPED_TRACE(stored.toStdString());
        Reg().WriteString(kProgramKey, QStringLiteral("OptionsPath"), stored);
        TOptions *options = Create();
        // The data folder serves for this run.
        EXPECT_EQ(options->OptionsPath(), data + QStringLiteral("/"));
        // The user's choice stays for the next start (a disk that is not mounted now).
        EXPECT_EQ(Reg().ReadString(kProgramKey, QStringLiteral("OptionsPath")), stored);
        FreeGlobalObjects();
    }
    QDir::setCurrent(oldCurrent);
    // The relative path was not created under the current folder.
    EXPECT_TRUE(QDir(current).isEmpty());
}

TEST_F(OptionsObject, WithoutAnyFolderTheSamplesStayInMemoryAndOneErrorShows)
{
    const QString file = Dir.filePath(QStringLiteral("a-file"));
    WriteFile(file, "in the way");
    Reg().WriteString(kProgramKey, QStringLiteral("OptionsPath"), file);
    // Pointing XDG_DATA_HOME at the file makes the data folder impossible to create too, so no
    // folder can be made at all.
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(file));
    const QString oldCurrent = QDir::currentPath();
    const QString current = Dir.filePath(QStringLiteral("current"));
    ASSERT_TRUE(QDir().mkpath(current));
    ASSERT_TRUE(QDir::setCurrent(current));

    // Records every message box shown; exactly one error must appear.
    TBoxAnswers boxes;
    TOptions *options = Create();
    // Restored right after Create, before any assertion can end the test.
    qputenv("XDG_DATA_HOME", oldData);
    QDir::setCurrent(oldCurrent);

    ASSERT_EQ(boxes.Texts.size(), 1);
    EXPECT_TRUE(boxes.Texts[0].startsWith(QStringLiteral("The folder for the program's data files cannot be made (") + file))
        << boxes.Texts[0].toStdString();
    // Both paths stay empty when no folder exists.
    EXPECT_TRUE(options->OptionsPath().isEmpty());
    EXPECT_TRUE(options->GetAtcDictFileName().isEmpty());
    EXPECT_EQ(Reg().ReadString(kProgramKey, QStringLiteral("OptionsPath")), file);
    // The program's samples are there, and a sample added is kept for the run.
    EXPECT_EQ(AdSamples().Samples(), FileLines(ProgramAdSamplesFile()));
    // Add accepts the sample and returns 1, and no file appears in the current folder.
    EXPECT_EQ(AdSamples().Add(QStringLiteral("Sent from my phone")), 1);
    EXPECT_TRUE(QDir(current).isEmpty());
}

// ----- the advertisement samples

TEST_F(OptionsObject, ANewOptionsFolderIsSeededWithTheProgramsSamples)
{
    // The program's own sample file must have lines, or the seeding checks below would prove
    // nothing.
    const QStringList seed = FileLines(ProgramAdSamplesFile());
    ASSERT_FALSE(seed.isEmpty());
    TOptions *options = Create();
    // The lines are copied into the new folder's atcdict.txt and loaded.
    EXPECT_EQ(FileLines(options->GetAtcDictFileName()), seed);
    EXPECT_EQ(AdSamples().Samples(), seed);
}

TEST_F(OptionsObject, TheUsersOwnSamplesAreLoadedAndNotReplaced)
{
    ASSERT_TRUE(QDir().mkpath(Folder));
    // The options folder exists beforehand with a file of the user's own.
    WriteFile(Folder + QStringLiteral("/atcdict.txt"), "My Own Footer\n");
    Create();
    // The sample is loaded in lower case, while the file keeps the user's spelling and is not
    // replaced by the program's samples.
    EXPECT_EQ(AdSamples().Samples(), QStringList{QStringLiteral("my own footer")});
    EXPECT_EQ(FileLines(Folder + QStringLiteral("/atcdict.txt")), QStringList{QStringLiteral("My Own Footer")});
}

TEST_F(OptionsObject, SamplesMissingInBothPlacesGiveAnEmptyList)
{
    // The seed now names a file that does not exist.
    TOptions::SeedAtcDict = Dir.filePath(QStringLiteral("no-such-atcdict.txt"));
    TOptions *options = Create();
    EXPECT_TRUE(AdSamples().Samples().isEmpty());
    // An empty atcdict.txt is still created in the options folder.
    EXPECT_TRUE(QFileInfo::exists(options->GetAtcDictFileName()));
    EXPECT_EQ(QFileInfo(options->GetAtcDictFileName()).size(), 0);
}

// ----- favourites

namespace {

// Runs on a temporary Maildir with the folders Work, Archive and Work/Lists. The options folder
// sits beside the Maildir root.
class OptionsFavorites : public TTempMaildirTest {
protected:
    void SetUp() override
    {
        TTempMaildirTest::SetUp();
        ASSERT_EQ(Options(), nullptr);
        Reg().DeleteKey(kProgramKey);
        Reg().WriteString(kProgramKey, QStringLiteral("OptionsPath"), root + QStringLiteral("-options"));
        TOEFolders folders;
        work = folders.CreateFolder(FOLDERID_ROOT, QStringLiteral("Work"));
        archive = folders.CreateFolder(FOLDERID_ROOT, QStringLiteral("Archive"));
        lists = folders.CreateFolder(work, QStringLiteral("Lists"));
        // The ids start at -1, so a positive value shows that CreateFolder succeeded.
        ASSERT_GT(work, 0);
        ASSERT_GT(archive, 0);
        ASSERT_GT(lists, 0);
    }
    void TearDown() override
    {
        FreeGlobalObjects();
        Reg().DeleteKey(kProgramKey);
        TTempMaildirTest::TearDown();
    }

    static TOptions *Create() { return qobject_cast<TOptions *>(CreateOptions(&TOptions::staticMetaObject)); }
    static QString Stored(const QString &Name)
    {
        return Reg().ReadString(FavoritesKey(), Name).value_or(QStringLiteral("<missing>"));
    }
    // Folder ids in list order.
    static std::vector<TFolderId> Ids(TOEFavorites &F)
    {
        std::vector<TFolderId> result;
        for (int i = 0; i < F.Count(); ++i)
            result.push_back(F.FolderIds(i));
        return result;
    }
    // The folder held by each hot-key slot, from 0 to HotKeyCount-1.
    static std::vector<TFolderId> Slots(TOEFavorites &F)
    {
        std::vector<TFolderId> result;
        for (int slot = 0; slot < TOEFavorites::HotKeyCount; ++slot)
            result.push_back(F.HotKeys(slot));
        return result;
    }

    TFolderId work = -1, archive = -1, lists = -1;
};

} // namespace

TEST_F(OptionsFavorites, FavouritesWithHotKeysSurviveRecreatingTheOptions)
{
    std::vector<TFolderId> ids, hotKeys;
    {
        TOptions *options = Create();
        TOEFavorites favorites;
        options->SetFavorites(&favorites);
        EXPECT_EQ(options->Favorites(), &favorites);
        // The second argument is a hot-key slot. SetHotKey then gives lists slot 9 after it was
        // added without one.
        favorites.Add(work, 3);
        favorites.Add(lists);
        favorites.Add(archive, 0);
        favorites.SetHotKey(9, lists);
        ids = Ids(favorites);
        hotKeys = Slots(favorites);
        // Frees the options while the list is still alive; the next object must read the saved
        // list back.
        FreeGlobalObjects();
    }
    TOptions *options = Create();
    TOEFavorites favorites;
    options->SetFavorites(&favorites);
    EXPECT_EQ(Ids(favorites), ids);
    EXPECT_EQ(Slots(favorites), hotKeys);
    // HotKeyOf takes a list position: work at 0 has slot 3, lists at 1 has slot 9, and archive at
    // 2 has 0.
    EXPECT_EQ(favorites.HotKeyOf(0), 3);
    EXPECT_EQ(favorites.HotKeyOf(1), 9);
    EXPECT_EQ(favorites.HotKeyOf(2), 0);
}

TEST_F(OptionsFavorites, EveryChangeOfTheListIsSaved)
{
    TOptions *options = Create();
    TOEFavorites favorites;
    // Whoever else listens to the list (the menus) does not take the saving away.
    int menuRebuilds = 0;
    // This handler is set before SetFavorites, and the options object must still save every
    // change.
    favorites.OnChange = [&](TOEFavorites *) { ++menuRebuilds; };
    options->SetFavorites(&favorites);
    favorites.Add(work, 1);
    // After one Add, Count is 1 and slot 1 holds work's id.
    EXPECT_EQ(Stored(QStringLiteral("Count")), QStringLiteral("1"));
    EXPECT_EQ(Stored(QStringLiteral("hotkey1")), QString::number(work));
    favorites.Add(archive, 2);
    // Archive is now the only entry, at position 0. Slot 1 is cleared to "0" and slot 2 holds
    // archive.
    favorites.Remove(work);
    EXPECT_EQ(Stored(QStringLiteral("Count")), QStringLiteral("1"));
    EXPECT_EQ(Stored(QStringLiteral("0")), QString::number(archive));
    EXPECT_EQ(Stored(QStringLiteral("hotkey1")), QStringLiteral("0"));
    EXPECT_EQ(Stored(QStringLiteral("hotkey2")), QString::number(archive));
    // Each of the three changes also reached the handler set here.
    EXPECT_GE(menuRebuilds, 3);
}

TEST_F(OptionsFavorites, TheFavouritesAreWrittenAndReadWithTheOptions)
{
    TOptions *options = Create();
    TOEFavorites favorites;
    options->SetFavorites(&favorites);
    favorites.Add(lists, 5);
    // The section lost (another copy of the program wrote its own): saving the options writes
    // the list again.
    Reg().DeleteKey(FavoritesKey());
    // Saving the options also writes the favourites section again.
    options->SaveObject(options);
    EXPECT_EQ(Stored(QStringLiteral("Count")), QStringLiteral("1"));
    EXPECT_EQ(Stored(QStringLiteral("hotkey5")), QString::number(lists));

    // Reading the options reads the list, and writes nothing back meanwhile.
    Reg().WriteString(FavoritesKey(), QStringLiteral("Count"), QStringLiteral("2"));
    Reg().WriteString(FavoritesKey(), QStringLiteral("1"), QString::number(work));
    Reg().WriteString(FavoritesKey(), QStringLiteral("2"), QStringLiteral("not read"));
    options->LoadObject(options);
    EXPECT_EQ(Ids(favorites), (std::vector<TFolderId>{lists, work}));
    EXPECT_EQ(favorites.HotKeyOf(0), 5);
    // Position 2 lies beyond Count and is left as written, because loading saves nothing back.
    EXPECT_EQ(Stored(QStringLiteral("2")), QStringLiteral("not read"));
}

TEST_F(OptionsFavorites, FavouritesFreedBeforeTheOptionsAreForgotten)
{
    TOptions *options = Create();
    {
        TOEFavorites favorites;
        options->SetFavorites(&favorites);
        // The list is destroyed at the end of this block, while the options live on.
        favorites.Add(work);
    }
    EXPECT_EQ(options->Favorites(), nullptr);
    options->SaveObject(options);
    // SaveObject runs with no list and leaves the section as last saved, so Count stays 1.
    EXPECT_EQ(Stored(QStringLiteral("Count")), QStringLiteral("1"));
}
