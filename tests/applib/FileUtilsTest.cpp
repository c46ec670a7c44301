/*
 * Tests cover path string helpers, making names valid for files, choosing and reserving unique
 * names, backup renames, moving to the trash, INI and registry values, packed DOS timestamps,
 * version text and the private temporary folder. Tests that touch disk each work in their own
 * QTemporaryDir. WriteFile and ReadFile are small helpers, and ReadFile returns a marker string
 * for a missing file so that a content check fails visibly. The trash and temp-folder tests build
 * their expected paths from XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR. The temp-folder
 * test changes XDG_RUNTIME_DIR and puts it back at the end.
 */
#include "applib/FileUtils.h"

#include "applib/Streams.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

void WriteFile(const QString &Name, const QByteArray &Data)
{
    QFile F(Name);
    // ASSERT_TRUE in a void helper returns only from the helper. The calling test keeps running
    // and fails later on the content checks.
    ASSERT_TRUE(F.open(QIODevice::WriteOnly)) << Name.toStdString();
    F.write(Data);
}

QByteArray ReadFile(const QString &Name)
{
    QFile F(Name);
    // "<missing>" cannot equal any content the tests expect, so an absent file shows up as a
    // mismatch.
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray("<missing>");
}

// A temporary folder inside the test's private home (same file system as the trash).
QString HomeTemp(QTemporaryDir &Dir)
{
    return Dir.path();
}

} // namespace

TEST(FileUtils, PathHelpers)
{
    EXPECT_EQ(IncludeTrailingDelimiter(QStringLiteral("/a/b")), QStringLiteral("/a/b/"));
    EXPECT_EQ(IncludeTrailingDelimiter(QStringLiteral("/a/b/")), QStringLiteral("/a/b/"));
    EXPECT_EQ(ExcludeTrailingDelimiter(QStringLiteral("/a/b/")), QStringLiteral("/a/b"));
    // The root keeps its only slash.
    EXPECT_EQ(ExcludeTrailingDelimiter(QStringLiteral("/")), QStringLiteral("/"));

    const struct {
        const char *Path, *Parent;
    } Parents[] = {
        {"/home/user/", "/home/"}, {"/home/user", "/home/"}, {"/home", "/"}, {"/", "/"}, {"name", "name"},
        {"a/b", "a/"},
    };
    // The parent keeps a trailing slash, and a trailing slash on the input is ignored. The root's
    // parent is the root, and a bare name with no slash comes back unchanged.
    for (const auto &P : Parents)
        EXPECT_EQ(ExtractParentFolder(QString::fromUtf8(P.Path)), QString::fromUtf8(P.Parent)) << P.Path;

    // Only the file name part counts, and only its last dot. A dot in a folder name gives no
    // extension, and "a.tar.gz" gives ".gz".
    EXPECT_EQ(ExtractFileExt(QStringLiteral("/x.y/file")), QString());
    EXPECT_EQ(ExtractFileExt(QStringLiteral("a.tar.gz")), QStringLiteral(".gz"));
    // The comparison ignores case and needs the dot and a match with the last extension.
    EXPECT_TRUE(HasFileExt(QStringLiteral("/m/Message.EML"), QStringLiteral(".eml")));
    EXPECT_FALSE(HasFileExt(QStringLiteral("/m/Message.eml.txt"), QStringLiteral(".eml")));
    EXPECT_FALSE(HasFileExt(QStringLiteral("/m/eml"), QStringLiteral(".eml")));

    QString List = QStringLiteral("one;two;;three"), Item;
    QStringList Items;
    // Items are split at ';'. Empty items in the middle are kept, and false is returned only once
    // the list is empty.
    while (TakeFirstListItem(List, Item))
        Items << Item;
    EXPECT_EQ(Items, (QStringList{"one", "two", "", "three"}));
    List = QStringLiteral("whole");
    EXPECT_TRUE(TakeFirstListItem(List, Item));
    EXPECT_EQ(Item, QStringLiteral("whole"));
    EXPECT_TRUE(List.isEmpty());
    EXPECT_FALSE(TakeFirstListItem(List, Item));

    // An empty path, colons and spaces are allowed. Each of backslash, *, ?, ", <, > and | is
    // refused.
    EXPECT_TRUE(HasValidPathChars(QString()));
    EXPECT_TRUE(HasValidPathChars(QStringLiteral("/home/user/mail: 2024")));
    for (QChar C : QStringLiteral("\\*?\"<>|"))
        EXPECT_FALSE(HasValidPathChars(QStringLiteral("/a") + C + QStringLiteral("b"))) << QString(C).toStdString();
    EXPECT_EQ(InvalidPathCharsText(), QStringLiteral("\\ * ? \" < > |"));
}

TEST(FileUtils, MakeValidFileNameTable)
{
    const struct {
        QString In, Out;
    } Cases[] = {
        {QStringLiteral("a/b"), QStringLiteral("a_b")},
        {QStringLiteral("a/*?b"), QStringLiteral("a_b")},
        {QStringLiteral("***"), QStringLiteral("_")},
        {QStringLiteral("a_/b"), QStringLiteral("a_b")},
        {QStringLiteral("Re: Hello?"), QStringLiteral("Re_ Hello_")},
        {QStringLiteral("\x01tab\tx\x1f"), QStringLiteral("tabx")},
        {QStringLiteral("C:\\dir|x<y>\"z\""), QStringLiteral("C_dir_x_y_z_")},
        {QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442: \u043c\u0438\u0440"), QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442_ \u043c\u0438\u0440")},
        {QStringLiteral(".."), QStringLiteral("_")},
        {QStringLiteral("."), QStringLiteral("_")},
        {QStringLiteral(".hidden"), QStringLiteral(".hidden")},
        {QString(), QString()},
    };
    // A run of invalid characters, including an underscore next to them, collapses to one '_'.
    // Control characters, tab among them, are dropped. "." and ".." become '_', a leading dot is
    // kept, and an empty name stays empty.
    for (const auto &C : Cases)
        EXPECT_EQ(MakeValidFileName(C.In), C.Out) << C.In.toStdString();
}

TEST(FileUtils, LongNamesAreCutAtCharacterBoundaries)
{
    // 300 two-byte letters: 600 bytes, cut to 127 whole letters.
    const QString Cyrillic(300, QChar(0x0436));
    // Each letter takes 2 bytes in UTF-8. 127 letters make 254 bytes, and a 128th would make 256,
    // over the 255-byte limit.
    const QString Cut = MakeValidFileName(Cyrillic);
    EXPECT_EQ(Cut, QString(127, QChar(0x0436)));

    // e + combining acute (3 bytes each): never split between letter and accent.
    QString Accented;
    for (int I = 0; I < 200; ++I)
        Accented += QStringLiteral("e\u0301");
    const QString CutAccented = MakeValidFileName(Accented);
    EXPECT_LE(QFile::encodeName(CutAccented).size(), 255);
    // An even length means the cut fell between letter and accent pairs. Ending with the accent
    // confirms the last pair is complete.
    EXPECT_EQ(CutAccented.size() % 2, 0);
    EXPECT_TRUE(CutAccented.endsWith(QChar(0x0301)));

    // Characters beyond the first plane (4 bytes, two UTF-16 units) stay whole.
    QString Emoji;
    for (int I = 0; I < 100; ++I)
        Emoji += QStringLiteral("\U0001F600");
    const QString CutEmoji = MakeValidFileName(Emoji);
    // Each character takes 4 bytes. 63 of them make 252 bytes, and 64 would make 256. Each is two
    // UTF-16 units, so the length is 126.
    EXPECT_EQ(CutEmoji.size(), 2 * 63);
    EXPECT_FALSE(CutEmoji.back().isHighSurrogate());

    // The extension survives a cut of the base.
    EXPECT_EQ(FitFileName(QString(300, u'a') + QStringLiteral(".eml"), 255), QString(251, u'a') + QStringLiteral(".eml"));

    // Such a name can really be created.
    QTemporaryDir Dir;
    QString Path;
    // UniqueFileName creates the file, which is why exists() is true right after.
    ASSERT_TRUE(UniqueFileName(Dir.path(), Cyrillic + QStringLiteral(".eml"), Path));
    EXPECT_TRUE(QFileInfo::exists(Path));
    EXPECT_TRUE(Path.endsWith(QStringLiteral(".eml")));
}

TEST(FileUtils, UniqueFileNameTable)
{
    QTemporaryDir Dir;
    const QString D = Dir.path();
    const QString Slash = D + u'/';
    WriteFile(Slash + QStringLiteral("msg.eml"), "original");
    WriteFile(Slash + QStringLiteral("note"), "x");
    WriteFile(Slash + QStringLiteral("note01"), "x");

    // A taken name gets a two-digit counter before the extension. The second "msg.eml" gets 02
    // because the first call reserved 01. "note" skips to 02 because note01 already exists.
    const struct {
        const char *Name, *Expected;
    } Cases[] = {
        {"fresh.eml", "fresh.eml"},
        {"msg.eml", "msg01.eml"},
        {"msg.eml", "msg02.eml"},
        {"note", "note02"},
        {"\xd0\xbf\xd0\xb8\xd1\x81\xd1\x8c\xd0\xbc\xd0\xbe.eml", "\xd0\xbf\xd0\xb8\xd1\x81\xd1\x8c\xd0\xbc\xd0\xbe.eml"},
    };
    for (const auto &C : Cases) {
        QString Path;
        ASSERT_TRUE(UniqueFileName(D, QString::fromUtf8(C.Name), Path)) << C.Name;
        EXPECT_EQ(Path, Slash + QString::fromUtf8(C.Expected));
        EXPECT_TRUE(QFileInfo::exists(Path)) << "the chosen name is reserved at once";
    }
    EXPECT_EQ(ReadFile(Slash + QStringLiteral("msg.eml")), QByteArray("original"));

    QString Path;
    // An empty name and a folder that does not exist both give false.
    EXPECT_FALSE(UniqueFileName(D, QString(), Path));
    EXPECT_FALSE(UniqueFileName(D + QStringLiteral("/missing"), QStringLiteral("a.eml"), Path));

    // A name that comes from a message (an attachment's) may try to leave the folder: it gets
    // no file, neither beside the folder nor in a folder below it.
    const QString Inner = Slash + QStringLiteral("inner");
    ASSERT_TRUE(QDir().mkpath(Inner + QStringLiteral("/sub")));
    // Names that contain a folder part or are only dots are refused outright.
    for (const char *Name : {"../escaped.eml", "sub/below.eml", "..", ".", "sub/../../up.eml"}) {
        EXPECT_FALSE(UniqueFileName(Inner, QString::fromUtf8(Name), Path)) << Name;
    }
    EXPECT_FALSE(QFileInfo::exists(Slash + QStringLiteral("escaped.eml")));
    EXPECT_FALSE(QFileInfo::exists(Inner + QStringLiteral("/sub/below.eml")));
    EXPECT_FALSE(QFileInfo::exists(Dir.path() + QStringLiteral("/../up.eml")));
}

TEST(FileUtils, UniqueFileNameNeverHandsOutATakenName)
{
    QTemporaryDir Dir;
    const QString Slash = Dir.path() + u'/';
    WriteFile(Slash + QStringLiteral("full.txt"), "0");
    // full.txt and full01 to full999 all exist (%.2d gives three digits from 100 on). No free
    // counter is left, so the call must fail without overwriting full999.
    for (int I = 1; I <= 999; ++I)
        WriteFile(Slash + QString::asprintf("full%.2d.txt", I), QByteArray::number(I));
    QString Path;
    EXPECT_FALSE(UniqueFileName(Dir.path(), QStringLiteral("full.txt"), Path));
    EXPECT_EQ(ReadFile(Slash + QStringLiteral("full999.txt")), QByteArray("999"));

    // A dangling link in the way is a taken name: it is not followed and its target not made.
    const QString Target = Slash + QStringLiteral("elsewhere.txt");
    // The link's target does not exist, so QFileInfo::exists reports the link name as absent.
    // UniqueFileName must still treat it as taken and pick link01.
    ASSERT_TRUE(QFile::link(Target, Slash + QStringLiteral("link.txt")));
    ASSERT_TRUE(UniqueFileName(Dir.path(), QStringLiteral("link.txt"), Path));
    EXPECT_EQ(Path, Slash + QStringLiteral("link01.txt"));
    EXPECT_FALSE(QFileInfo::exists(Target));
}

TEST(FileUtils, RenameToBackup)
{
    QTemporaryDir Dir;
    const QString Slash = Dir.path() + u'/';
    // A missing file counts as success and creates nothing.
    EXPECT_TRUE(RenameToBackup(Slash + QStringLiteral("missing.txt")));
    EXPECT_TRUE(QDir(Dir.path()).entryList(QDir::Files).isEmpty());

    // A '~' is put before the extension, or ".~" is added when there is none. A dot in a folder
    // name is not an extension.
    EXPECT_EQ(BackupFileName(QStringLiteral("/d/a.txt")), QStringLiteral("/d/a.~txt"));
    EXPECT_EQ(BackupFileName(QStringLiteral("/d/a")), QStringLiteral("/d/a.~"));
    EXPECT_EQ(BackupFileName(QStringLiteral("/d.x/a")), QStringLiteral("/d.x/a.~"));

    WriteFile(Slash + QStringLiteral("a.txt"), "new");
    WriteFile(Slash + QStringLiteral("a.~txt"), "older backup");
    // An existing backup is replaced by the renamed file.
    EXPECT_TRUE(RenameToBackup(Slash + QStringLiteral("a.txt")));
    EXPECT_FALSE(QFileInfo::exists(Slash + QStringLiteral("a.txt")));
    EXPECT_EQ(ReadFile(Slash + QStringLiteral("a.~txt")), QByteArray("new"));

    WriteFile(Slash + QStringLiteral("b"), "b");
    EXPECT_TRUE(RenameToBackup(Slash + QStringLiteral("b")));
    EXPECT_EQ(ReadFile(Slash + QStringLiteral("b.~")), QByteArray("b"));

    // The backup name is taken by a folder that cannot be replaced: the file stays.
    WriteFile(Slash + QStringLiteral("c.txt"), "keep");
    // A non-empty folder holds the backup name, so the rename fails and the original file keeps
    // its content.
    ASSERT_TRUE(QDir().mkpath(Slash + QStringLiteral("c.~txt/inner")));
    EXPECT_FALSE(RenameToBackup(Slash + QStringLiteral("c.txt")));
    EXPECT_EQ(ReadFile(Slash + QStringLiteral("c.txt")), QByteArray("keep"));
}

TEST(FileUtils, RecycleFileUsesTheTrash)
{
    // The folder is created under the home directory.
    QTemporaryDir Dir(QDir::homePath() + QStringLiteral("/recycle-XXXXXX"));
    const QString File = HomeTemp(Dir) + QStringLiteral("/old message.eml");
    WriteFile(File, "bytes");
    ASSERT_TRUE(RecycleFile(File));
    EXPECT_FALSE(QFileInfo::exists(File));
    // The expected layout is Trash/files for the moved file and Trash/info for a .trashinfo record
    // named after it.
    const QString Trash = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash");
    EXPECT_EQ(ReadFile(Trash + QStringLiteral("/files/old message.eml")), QByteArray("bytes"));
    EXPECT_TRUE(QFileInfo::exists(Trash + QStringLiteral("/info/old message.eml.trashinfo")));

    const QString Folder = HomeTemp(Dir) + QStringLiteral("/folder");
    ASSERT_TRUE(QDir().mkpath(Folder + QStringLiteral("/sub")));
    // A folder with contents goes to the trash whole.
    EXPECT_TRUE(RecycleFile(Folder));
    EXPECT_FALSE(QFileInfo::exists(Folder));

    // A missing path and an empty path both give false.
    EXPECT_FALSE(RecycleFile(HomeTemp(Dir) + QStringLiteral("/missing")));
    EXPECT_FALSE(RecycleFile(QString()));
}

TEST(FileUtils, IniValues)
{
    QTemporaryDir Dir;
    const QString Ini = Dir.filePath(QStringLiteral("settings.ini"));
    // Reading from a file that does not exist returns the given default.
    EXPECT_EQ(ReadIniString(Ini, QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("def")), QStringLiteral("def"));

    WriteFile(Ini, "; comment\r\n[Main]\r\nName = First \r\nQuoted=\"  x  \"\r\n\r\n[Other]\r\nName=Second\r\n");
    // Section and key names match without regard to case. Spaces around an unquoted value are
    // trimmed, and quotes are removed while the spaces inside them are kept.
    EXPECT_EQ(ReadIniString(Ini, QStringLiteral("main"), QStringLiteral("NAME")), QStringLiteral("First"));
    EXPECT_EQ(ReadIniString(Ini, QStringLiteral("Main"), QStringLiteral("Quoted")), QStringLiteral("  x  "));
    EXPECT_EQ(ReadIniString(Ini, QStringLiteral("Other"), QStringLiteral("Name")), QStringLiteral("Second"));
    EXPECT_EQ(ReadIniString(Ini, QStringLiteral("Main"), QStringLiteral("Missing"), QStringLiteral("d")), QStringLiteral("d"));

    // The expected file afterwards shows these rules. An existing key is rewritten in place under
    // the key case passed in, with no spaces around '='. A new key goes after the section's last
    // key, before its blank line. A new section is appended at the end, and CR LF line ends are
    // kept.
    WriteIniString(Ini, QStringLiteral("MAIN"), QStringLiteral("name"), QStringLiteral("\u041d\u043e\u0432\u043e\u0435"));
    WriteIniString(Ini, QStringLiteral("Main"), QStringLiteral("Added"), QStringLiteral("1"));
    WriteIniString(Ini, QStringLiteral("New"), QStringLiteral("Key"), QStringLiteral("v"));
    EXPECT_EQ(ReadIniString(Ini, QStringLiteral("Main"), QStringLiteral("Name")), QStringLiteral("\u041d\u043e\u0432\u043e\u0435"));
    EXPECT_EQ(ReadIniString(Ini, QStringLiteral("Main"), QStringLiteral("Added")), QStringLiteral("1"));
    EXPECT_EQ(ReadIniString(Ini, QStringLiteral("New"), QStringLiteral("Key")), QStringLiteral("v"));
    EXPECT_EQ(ReadIniString(Ini, QStringLiteral("Other"), QStringLiteral("Name")), QStringLiteral("Second"));
    EXPECT_EQ(ReadFile(Ini),
              QByteArray("; comment\r\n[Main]\r\nname=\xd0\x9d\xd0\xbe\xd0\xb2\xd0\xbe\xd0\xb5\r\nQuoted=\"  x  \"\r\nAdded=1\r\n\r\n"
                         "[Other]\r\nName=Second\r\n\r\n[New]\r\nKey=v\r\n"));

    // A line break would smuggle in keys of its own.
    EXPECT_THROW(WriteIniString(Ini, QStringLiteral("Main"), QStringLiteral("K"), QStringLiteral("a\n[Evil]\nX=1")), EIniFileException);
    // A folder that does not exist makes the write throw EIniFileException instead of failing
    // silently.
    EXPECT_THROW(WriteIniString(Dir.filePath(QStringLiteral("no/such/folder.ini")), QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("v")),
                 EIniFileException);
}

TEST(FileUtils, RegistryValues)
{
    const QString Key = QStringLiteral("Software\\Voxtrail\\FileUtilsTest");
    EXPECT_EQ(ReadRegString(Key, QStringLiteral("Missing"), QStringLiteral("def")), QStringLiteral("def"));
    const QString Long(1000, QChar(0x0436));
    EXPECT_TRUE(WriteRegString(Key, QStringLiteral("Text"), Long));
    // Value names match without regard to case, and a 1000-character value comes back complete.
    EXPECT_EQ(ReadRegString(Key, QStringLiteral("TEXT")), Long) << "long values are read whole";
    // Reading a string value as a DWord gives the default, and the reverse does the same.
    EXPECT_EQ(ReadRegDWord(Key, QStringLiteral("Text"), 7u), 7u) << "a value of another type reads as absent";
    TRegistryFile::CurrentUser().WriteDWord(Key, QStringLiteral("Number"), 42);
    EXPECT_EQ(ReadRegDWord(Key, QStringLiteral("number"), 7u), 42u);
    EXPECT_EQ(ReadRegString(Key, QStringLiteral("Number"), QStringLiteral("d")), QStringLiteral("d"));
}

TEST(FileUtils, DosDates)
{
    const QDateTime Local(QDate(2023, 5, 17), QTime(13, 45, 31), Qt::LocalTime);
    // The high 16 bits hold (year - 1980) << 9, month << 5 and day. The low 16 bits hold hour <<
    // 11, minute << 5 and seconds / 2, so 31 seconds is stored as 15.
    const std::uint32_t Dos = FileTimeToDosDate(Local.toUTC());
    EXPECT_EQ(Dos >> 16, static_cast<std::uint32_t>(((2023 - 1980) << 9) | (5 << 5) | 17));
    EXPECT_EQ(Dos & 0xFFFF, static_cast<std::uint32_t>((13 << 11) | (45 << 5) | 15));
    // Converting back gives 13:45:30 local time, because the odd second is lost in the two-second
    // field.
    EXPECT_EQ(DosDateToFileTime(Dos), QDateTime(QDate(2023, 5, 17), QTime(13, 45, 30), Qt::LocalTime).toUTC());
    // A time before 1980 gives 0, and 0 converts back to an invalid time.
    EXPECT_EQ(FileTimeToDosDate(QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC)), 0u);
    EXPECT_FALSE(DosDateToFileTime(0).isValid());

    const QDateTime Earlier(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::LocalTime);
    // When the second time is valid, the result comes from it at two-second precision in local
    // time. When it is invalid, the first time is returned unchanged.
    EXPECT_EQ(FileTimesToDateTime(Earlier.toUTC(), Local.toUTC()), QDateTime(QDate(2023, 5, 17), QTime(13, 45, 30), Qt::LocalTime));
    EXPECT_EQ(FileTimesToDateTime(Earlier.toUTC(), QDateTime()), Earlier);
    EXPECT_EQ(DateTimeToFileTime(Local), QDateTime(QDate(2023, 5, 17), QTime(13, 45, 30), Qt::LocalTime).toUTC());
}

TEST(FileUtils, VersionText)
{
    // The version must be digits, then three dot-separated two-digit groups.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d\\d\\.\\d\\d\\.\\d\\d$")).match(GetProgramVersionText()).hasMatch())
        << GetProgramVersionText().toStdString();
    // The version read from the test's own executable file must equal the program version, and a
    // missing file gives an empty string.
    EXPECT_EQ(GetFileVersionText(QCoreApplication::applicationFilePath()), GetProgramVersionText());
    EXPECT_EQ(GetFileVersionText(QStringLiteral("/no/such/file")), QString());
}

TEST(FileUtils, PrivateTempFolder)
{
    // The saved value is put back at the end so that later tests see the original runtime
    // directory.
    const QByteArray SavedRuntime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir Runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Runtime.path()));

    const QString Folder = GetTempFolder();
    // The folder lies directly under the runtime directory and ends with a slash. It is created
    // with mode 0700.
    EXPECT_EQ(Folder, Runtime.path() + QStringLiteral("/voxtrail/"));
    struct stat St {};
    ASSERT_EQ(::stat(QFile::encodeName(Folder).constData(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0700u);

    // A folder someone opened up is closed again.
    ::chmod(QFile::encodeName(Folder).constData(), 0777);
    // Each call resets the folder mode, so opening it up to 0777 is undone by the next call.
    EXPECT_EQ(GetTempFolder(), Folder);
    ::stat(QFile::encodeName(Folder).constData(), &St);
    EXPECT_EQ(St.st_mode & 0777, 0700u);

    // A link planted in its place is not followed: the cache folder serves instead.
    QDir(Folder).removeRecursively();
    QTemporaryDir Elsewhere;
    // A symbolic link now sits where the folder was. GetTempFolder must not use it and falls back
    // to a folder under XDG_CACHE_HOME, not /tmp.
    ASSERT_TRUE(QFile::link(Elsewhere.path(), Runtime.path() + QStringLiteral("/voxtrail")));
    const QString Fallback = GetTempFolder();
    EXPECT_FALSE(Fallback.startsWith(Runtime.path()));
    EXPECT_NE(Fallback, QStringLiteral("/tmp/voxtrail/"));
    EXPECT_TRUE(Fallback.startsWith(qEnvironmentVariable("XDG_CACHE_HOME"))) << Fallback.toStdString();

    qputenv("XDG_RUNTIME_DIR", SavedRuntime);
}
