/*
 * Exercises TRegistryFile, a settings store kept as a REGEDIT4 text file with keys under
 * HKEY_CURRENT_USER. The tests check that strings, DWORDs, binary data and values of unknown types
 * round-trip exactly, that key and value names match regardless of letter case, and that crafted,
 * corrupt, oversized or non-regular files are refused, with corrupt ones set aside under a name
 * that the error reports. They also cover TRegistryUpdate, which groups changes into one save, and
 * the merging of saves by several objects or processes that share one file. Each test writes below
 * its own temporary directory, and a fresh TRegistryFile on the same path is how a test sees what
 * actually reached the disk.
 */
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// An unreadable or missing file gives an empty array, the same as an empty file.
QByteArray readFile(const QString &name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// The parent folder is made first. Truncate makes shorter content replace longer. The ASSERT
// leaves only this helper, not the calling test.
void writeFile(const QString &name, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(name).absolutePath());
    QFile f(name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Each test gets its own temporary directory, so no file is shared between tests.
class RegistryTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The tests never create this subfolder themselves; the store's first save has to make it.
    QString file() const { return dir.path() + QStringLiteral("/voxtrail/registry.reg"); }
};

// Key paths are given without a hive; in the file they appear below HKEY_CURRENT_USER, as the
// hand-written file in a later test shows.
const QString kKey = QStringLiteral("software\\QuenbySoft\\VoxtrailOE");

} // namespace

TEST_F(RegistryTest, EveryTypeRoundTripsThroughTheFile)
{
    // Each part is something the text format must escape or encode: non-ASCII letters, quotes, a
    // backslash, line breaks, a tab and a control character.
    const QString tricky = QStringLiteral("Привет \"quoted\" back\\slash\nline two\r\ttab \x01 end");
    // The length is passed explicitly because the literal starts with a NUL byte.
    const QByteArray bytes("\x00\x01\xfe\xff", 4);
    {
        TRegistryFile reg(file());
        reg.WriteString(kKey, QStringLiteral("Text"), tricky);
        reg.WriteString(kKey, QStringLiteral("Empty"), QString());
        // An empty name addresses the key's default value, written as @ in the file.
        reg.WriteString(kKey, QString(), QStringLiteral("default value"));
        reg.WriteString(kKey, QStringLiteral("Name \"with\" quotes"), QStringLiteral("x"));
        reg.WriteDWord(kKey + QStringLiteral("\\Sub"), QStringLiteral("Count"), 0xfffffffeu);
        reg.WriteBinary(kKey + QStringLiteral("\\Sub"), QStringLiteral("Blob"), bytes);
        reg.WriteBinary(kKey + QStringLiteral("\\Sub"), QStringLiteral("NoBytes"), QByteArray());
        // A key with no values must still reach the file.
        reg.CreateKey(kKey + QStringLiteral("\\Empty key"));
        // The key name begins with a blank, which must survive as part of the name.
        reg.WriteString(kKey + QStringLiteral("\\TaskForm\\ 0"), QStringLiteral("ClassName"), QStringLiteral("TTriForm"));
    }
    EXPECT_TRUE(readFile(file()).startsWith("REGEDIT4\n"));

    TRegistryFile again(file());  // a fresh object parses the file
    EXPECT_EQ(again.ReadString(kKey, QStringLiteral("Text")), tricky);
    EXPECT_EQ(again.ReadString(kKey, QStringLiteral("Empty")), QString());
    EXPECT_EQ(again.ReadString(kKey, QString()), QStringLiteral("default value"));
    // Value names match regardless of case: the name was written with other capitals.
    EXPECT_EQ(again.ReadString(kKey, QStringLiteral("name \"WITH\" quotes")), QStringLiteral("x"));
    EXPECT_EQ(again.ReadDWord(kKey + QStringLiteral("\\Sub"), QStringLiteral("count")), 0xfffffffeu);
    EXPECT_EQ(again.ReadBinary(kKey + QStringLiteral("\\SUB"), QStringLiteral("Blob")), bytes);
    EXPECT_EQ(again.ReadBinary(kKey + QStringLiteral("\\Sub"), QStringLiteral("NoBytes")), QByteArray());
    // Whole key paths, hive part included, match regardless of case.
    EXPECT_TRUE(again.KeyExists(QStringLiteral("SOFTWARE\\quenbysoft\\voxtrailoe\\empty KEY")));
    EXPECT_EQ(again.ReadString(kKey + QStringLiteral("\\TaskForm\\ 0"), QStringLiteral("ClassName")),
              QStringLiteral("TTriForm"));
    EXPECT_FALSE(again.KeyExists(kKey + QStringLiteral("\\TaskForm\\0")));  // the blank is part of the name
    // Names keep the spelling they were created with.
    EXPECT_EQ(again.SubKeyNames(kKey),
              (QStringList{QStringLiteral("Empty key"), QStringLiteral("Sub"), QStringLiteral("TaskForm")}));
    // Subkeys come back in name order ("Sub" was created before "Empty key"), while values keep
    // the order they were written in: "Text" comes first although "Empty" and the default would
    // sort before it.
    EXPECT_EQ(again.ValueNames(kKey).first(), QStringLiteral("Text"));
}

TEST_F(RegistryTest, AnyTextRoundTripsExactly)
{
    // Texts a program may hold that are not well-formed Unicode or that look like the file's own
    // syntax; each must come back as it went in, as a value, a value name and a key name.
    QString longText;
    // 20000 rounds of six characters give a 120000-character text full of the file's quoting and
    // bracket characters.
    for (int i = 0; i < 20000; ++i)
        longText += QStringLiteral("\\\"=[]") + QChar(char16_t(0x400 + i % 64));
    // Key names stand in the file without escapes: those that cannot are refused, never changed.
    const struct {
        QString text;
        bool keyName;
    } cases[] = {
        {QString(QChar(char16_t(0xD800))), false},                                  // a high surrogate alone
        {QStringLiteral("a") + QChar(char16_t(0xDC00)) + QStringLiteral("b"), false},  // a low one alone
        {QString(QChar(char16_t(0xDC00))) + QChar(char16_t(0xD800)), false},        // a pair the wrong way round
        {QStringLiteral("x") + QChar(char16_t(0xD83D)), false},                     // a pair cut at the end
        {QStringLiteral("\U0001F600 pair \U00010400"), true},                       // proper pairs
        {QString(QChar(char16_t(0))) + QStringLiteral("nul\x7f\u0085\u2028\uFEFF\uFFFF"), false},
        {QStringLiteral("\x7f\u0085\u2028\uFEFF\uFFFF"), true},
        {QStringLiteral(" ] [x] ; \"@\" = "), true},
        {longText, true},
    };
    for (const auto &[text, keyName] : cases) {
        SCOPED_TRACE(text.left(40).toStdString());
        QTemporaryDir local;
        const QString name = local.path() + QStringLiteral("/registry.reg");
        // Only the first 200 characters go into the key path.
        const QString key = kKey + QStringLiteral("\\") + text.left(200);
        {
            TRegistryFile reg(name);
            reg.WriteString(kKey, QStringLiteral("Value"), text);
            // The same text as a value name, which must round-trip too.
            reg.WriteString(kKey, text, QStringLiteral("named"));
            // Texts with lone or misordered surrogates or a NUL must make the key write throw, not
            // be altered.
            if (keyName)
                reg.WriteDWord(key, QStringLiteral("InKey"), 1);
            else
                EXPECT_THROW(reg.WriteDWord(key, QStringLiteral("InKey"), 1), ERegistryError);
        }
        TRegistryFile again(name);
        EXPECT_EQ(again.ReadString(kKey, QStringLiteral("Value")), text);
        EXPECT_EQ(again.ReadString(kKey, text), QStringLiteral("named"));
        EXPECT_TRUE(again.ValueNames(kKey).contains(text));
        if (keyName)
            EXPECT_EQ(again.ReadDWord(key, QStringLiteral("InKey")), 1u);
        else
            EXPECT_EQ(again.SubKeyNames(kKey), QStringList());
    }
}

TEST_F(RegistryTest, CraftedFilesNeitherCrashNorHang)
{
    // Keys nested far deeper than any program nests them: refused as corrupt, not recursed into
    // until the stack runs out.
    QByteArray deep = "REGEDIT4\n\n[HKEY_CURRENT_USER";
    // 100000 nested levels, which must be refused rather than recursed into.
    for (int i = 0; i < 100000; ++i)
        deep += "\\a";
    deep += "]\n\"x\"=\"y\"\n";
    // Very many values in one key: read in one pass, not one search of the key per value.
    QByteArray wide = "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n";
    for (int i = 0; i < 100000; ++i)
        wide += "\"v" + QByteArray::number(i) + "\"=dword:" + QByteArray::number(i % 10) + "\n";
    // "V17" matches "v17" regardless of case and comes last, so reading v17 gives 0x2a = 42 rather
    // than 17 % 10 = 7.
    wide += "\"V17\"=dword:0000002a\n";  // the same name again, in other letters: the last wins
    {
        QTemporaryDir local;
        const QString name = local.path() + QStringLiteral("/registry.reg");
        writeFile(name, deep);
        TRegistryFile reg(name);
        // The over-deep file counts as corrupt on the first read; after that the store starts
        // empty, so the write below succeeds.
        EXPECT_THROW(reg.ReadString(QStringLiteral("a"), QStringLiteral("x")), ERegistryCorrupt);
        reg.WriteString(QStringLiteral("a"), QStringLiteral("x"), QStringLiteral("fresh"));
        EXPECT_EQ(TRegistryFile(name).ReadString(QStringLiteral("a"), QStringLiteral("x")), QStringLiteral("fresh"));
        // Nor does the program make such keys itself.
        QString path = QStringLiteral("a");
        // 1001 levels are refused on write, and nothing of the path reaches the file.
        for (int i = 0; i < 1000; ++i)
            path += QStringLiteral("\\a");
        EXPECT_THROW(reg.WriteString(path, QStringLiteral("x"), QStringLiteral("y")), ERegistryError);
        EXPECT_FALSE(readFile(name).contains("a\\a\\a"));
    }
    {
        QTemporaryDir local;
        const QString name = local.path() + QStringLiteral("/registry.reg");
        writeFile(name, wide);
        TRegistryFile reg(name);
        // v99999 holds 99999 % 10 = 9.
        EXPECT_EQ(reg.ReadDWord(QStringLiteral("a"), QStringLiteral("v99999")), 9u);
        EXPECT_EQ(reg.ReadDWord(QStringLiteral("a"), QStringLiteral("v17")), 42u);
        EXPECT_EQ(reg.ValueNames(QStringLiteral("a")).size(), 100000);
        // A change and a delete in the wide key must keep the other values, such as v6, when the
        // file is rewritten.
        reg.WriteDWord(QStringLiteral("a"), QStringLiteral("v5"), 5);
        reg.DeleteValue(QStringLiteral("a"), QStringLiteral("v4"));
        TRegistryFile again(name);
        EXPECT_EQ(again.ReadDWord(QStringLiteral("a"), QStringLiteral("V5")), 5u);
        EXPECT_FALSE(again.ValueExists(QStringLiteral("a"), QStringLiteral("v4")));
        EXPECT_EQ(again.ReadDWord(QStringLiteral("a"), QStringLiteral("v6")), 6u);
    }
}

TEST_F(RegistryTest, ValuesOfAnotherTypeOrMissingReadAsAbsent)
{
    TRegistryFile reg(file());
    reg.WriteDWord(kKey, QStringLiteral("Number"), 7);
    reg.WriteString(kKey, QStringLiteral("Text"), QStringLiteral("7"));
    // A value is absent to a reader for another type; it is never converted, so "7" is not read as
    // the number 7.
    EXPECT_FALSE(reg.ReadString(kKey, QStringLiteral("Number")).has_value());
    EXPECT_FALSE(reg.ReadDWord(kKey, QStringLiteral("Text")).has_value());
    EXPECT_FALSE(reg.ReadBinary(kKey, QStringLiteral("Text")).has_value());
    EXPECT_FALSE(reg.ReadString(kKey, QStringLiteral("Missing")).has_value());
    EXPECT_FALSE(reg.ReadString(QStringLiteral("no\\such\\key"), QStringLiteral("Text")).has_value());
    // A write replaces the value whatever its type was.
    reg.WriteString(kKey, QStringLiteral("NUMBER"), QStringLiteral("now text"));
    EXPECT_EQ(reg.ReadString(kKey, QStringLiteral("Number")), QStringLiteral("now text"));
}

TEST_F(RegistryTest, DeletingKeysAndValues)
{
    TRegistryFile reg(file());
    reg.WriteString(kKey + QStringLiteral("\\History"), QStringLiteral("Find0"), QStringLiteral("a"));
    reg.WriteString(kKey + QStringLiteral("\\History\\Deeper"), QStringLiteral("x"), QStringLiteral("b"));
    reg.WriteString(kKey, QStringLiteral("Keep"), QStringLiteral("c"));
    // A delete reports whether something was removed, so the second delete of the same value gives
    // false.
    EXPECT_TRUE(reg.DeleteValue(kKey, QStringLiteral("KEEP")));
    EXPECT_FALSE(reg.DeleteValue(kKey, QStringLiteral("Keep")));
    // Deleting a key removes its subkeys too, as the check on "Deeper" below shows; the parent key
    // stays.
    EXPECT_TRUE(reg.DeleteKey(kKey + QStringLiteral("\\history")));
    EXPECT_FALSE(reg.DeleteKey(kKey + QStringLiteral("\\History")));
    EXPECT_TRUE(reg.KeyExists(kKey));

    TRegistryFile again(file());
    EXPECT_FALSE(again.KeyExists(kKey + QStringLiteral("\\History\\Deeper")));
    EXPECT_FALSE(again.ValueExists(kKey, QStringLiteral("Keep")));
    // A write after the delete creates the key again.
    again.WriteString(kKey + QStringLiteral("\\History"), QStringLiteral("Find0"), QStringLiteral("new"));
    EXPECT_EQ(TRegistryFile(file()).ReadString(kKey + QStringLiteral("\\History"), QStringLiteral("Find0")),
              QStringLiteral("new"));
}

TEST_F(RegistryTest, UpdateBracketSavesOnceAtTheEnd)
{
    TRegistryFile reg(file());
    reg.WriteString(kKey, QStringLiteral("Before"), QStringLiteral("1"));
    {
        // While the bracket is open, writes and deletes are visible to reads on the same object
        // but are not yet saved.
        TRegistryUpdate update(reg);
        reg.WriteString(kKey, QStringLiteral("A"), QStringLiteral("2"));
        reg.DeleteValue(kKey, QStringLiteral("Before"));
        EXPECT_EQ(reg.ReadString(kKey, QStringLiteral("A")), QStringLiteral("2"));  // seen inside
        EXPECT_FALSE(reg.ValueExists(kKey, QStringLiteral("Before")));
        // Not yet on disk.
        EXPECT_FALSE(readFile(file()).contains("\"A\""));
        EXPECT_TRUE(readFile(file()).contains("\"Before\""));
        // After Commit and the end of the bracket, both changes are on disk together.
        update.Commit();
    }
    TRegistryFile again(file());
    EXPECT_EQ(again.ReadString(kKey, QStringLiteral("A")), QStringLiteral("2"));
    EXPECT_FALSE(again.ValueExists(kKey, QStringLiteral("Before")));
    // Saving leaves no temporary files behind.
    const QStringList left = QDir(QFileInfo(file()).absolutePath()).entryList(QDir::Files);
    // The lock file stays next to the settings file after a save; any other file would be a
    // leftover temporary.
    EXPECT_EQ(left, (QStringList{QStringLiteral("registry.reg"), QStringLiteral("registry.reg.lock")}));
}

TEST_F(RegistryTest, AcceptsHandWrittenFiles)
{
    // Features of a hand-written file: a blank line and a comment before the header, CRLF line
    // breaks, hex bytes continued over two lines with a backslash, an indented line, capital hex
    // digits in a dword, and @ for the default value.
    writeFile(file(), "\r\n; a comment\r\nREGEDIT4\r\n\r\n"
                      "[HKEY_CURRENT_USER\\software\\QuenbySoft\\VoxtrailOE]\r\n"
                      "\"Bytes\"=hex:01,02,\\\r\n  03,04\r\n"
                      "\"Expand\"=hex(2):41,00\r\n"
                      "  \"Num\"=dword:0000002A\r\n"
                      "@=\"root default\"\r\n");
    TRegistryFile reg(file());
    EXPECT_EQ(reg.ReadBinary(kKey, QStringLiteral("Bytes")), QByteArray("\x01\x02\x03\x04"));
    EXPECT_EQ(reg.ReadDWord(kKey, QStringLiteral("Num")), 42u);
    EXPECT_EQ(reg.ReadString(kKey, QString()), QStringLiteral("root default"));
    ASSERT_TRUE(reg.ReadValue(kKey, QStringLiteral("Expand")).has_value());
    // The hex(2) type number is kept as rdExpandString, even though the program never writes that
    // type.
    EXPECT_EQ(reg.ReadValue(kKey, QStringLiteral("Expand"))->Type, quint32(rdExpandString));
    // A value of a type the program never writes survives a save.
    reg.WriteString(kKey, QStringLiteral("Other"), QStringLiteral("x"));
    // Rewriting the file for another value keeps the expand string's raw bytes.
    EXPECT_EQ(TRegistryFile(file()).ReadValue(kKey, QStringLiteral("Expand"))->Data, QByteArray("A\0", 2));
}

TEST_F(RegistryTest, ValuesTheProgramDoesNotUnderstandAreWrittenBackAsRead)
{
    // Another program's values: type numbers with the top bit set, DWORDs that are not four bytes
    // long, strings written as bytes (one of them not UTF-8). A change of another value must
    // leave every one of them as it stands.
    const QByteArray before = "REGEDIT4\n\n"
                              "[HKEY_CURRENT_USER\\software]\n\n"
                              "[HKEY_CURRENT_USER\\software\\QuenbySoft]\n\n"
                              "[HKEY_CURRENT_USER\\software\\QuenbySoft\\VoxtrailOE]\n"
                              "\"High\"=hex(80000000):01,02\n"
                              "\"Top\"=hex(ffffffff):\n"
                              "\"ShortDword\"=hex(4):01,02\n"
                              "\"LongDword\"=hex(4):01,02,03,04,05\n"
                              "\"EmptyDword\"=hex(4):\n"
                              "\"Dword\"=hex(4):2a,00,00,00\n"
                              "\"Text\"=hex(1):41,00\n"
                              "\"NotUtf8\"=hex(1):ff,fe\n"
                              "\"Plain\"=\"x\"\n"
                              "\n";
    writeFile(file(), before);
    {
        TRegistryFile reg(file());
        reg.WriteString(kKey, QStringLiteral("Plain"), QStringLiteral("changed"));
        // Type numbers are kept as full 32-bit values, top bit included.
        EXPECT_EQ(reg.ReadValue(kKey, QStringLiteral("Top"))->Type, 0xffffffffu);
        EXPECT_EQ(reg.ReadValue(kKey, QStringLiteral("High"))->Type, 0x80000000u);
        // Read as what they are where they are that, else as absent.
        EXPECT_EQ(reg.ReadDWord(kKey, QStringLiteral("Dword")), 42u);
        EXPECT_EQ(reg.ReadString(kKey, QStringLiteral("Text")), QString::fromUtf8("A\0", 2));
        // A type-4 value is read as a DWORD only when it holds exactly four bytes.
        for (const char *name : {"ShortDword", "LongDword", "EmptyDword"})
            EXPECT_FALSE(reg.ReadDWord(kKey, QString::fromLatin1(name)).has_value()) << name;
        // Bytes that are not valid UTF-8 make the string absent rather than altered.
        EXPECT_FALSE(reg.ReadString(kKey, QStringLiteral("NotUtf8")).has_value());
    }
    QByteArray expected = before;
    expected.replace("\"Plain\"=\"x\"", "\"Plain\"=\"changed\"");
    // Compared as std::string so that gtest prints any difference readably.
    EXPECT_EQ(readFile(file()).toStdString(), expected.toStdString());
    // And the file written that way reads again.
    TRegistryFile again(file());
    EXPECT_EQ(again.ReadValue(kKey, QStringLiteral("LongDword"))->Data, QByteArray("\x01\x02\x03\x04\x05"));
    EXPECT_EQ(again.ReadString(kKey, QStringLiteral("Plain")), QStringLiteral("changed"));
}

TEST_F(RegistryTest, ASettingsFileThatIsNoRegularFileIsRefusedWithoutBlocking)
{
    // A FIFO or a device in the file's place is never read (a FIFO would block in open, a
    // device may never end): the store cannot be used, as when the file cannot be opened, and
    // what stands there is left alone.
    enum TKind { kFifo, kLinkToDevice, kLinkToFifo };
    for (const TKind kind : {kFifo, kLinkToDevice, kLinkToFifo}) {
        SCOPED_TRACE(int(kind));
        QTemporaryDir local;
        const QString name = local.path() + QStringLiteral("/registry.reg");
        const QByteArray path = QFile::encodeName(name);
        const QByteArray fifo = QFile::encodeName(local.path() + QStringLiteral("/fifo"));
        switch (kind) {
        case kFifo:
            ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
            break;
        case kLinkToDevice:
            // A link to /dev/zero stands for a device that never reaches end of file.
            ASSERT_EQ(::symlink("/dev/zero", path.constData()), 0);
            break;
        case kLinkToFifo:
            ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
            ASSERT_EQ(::symlink(fifo.constData(), path.constData()), 0);
            break;
        }
        // Should opening block on a FIFO, a writer opened after a long while releases it, so
        // that the test fails instead of hanging; the while is far longer than the refusals take
        // on a loaded machine, so only a blocked open meets the writer. (/dev/zero would fill
        // memory instead: it is not tried before a FIFO has been refused.)
        std::atomic<bool> done{false};
        std::atomic<bool> released{false};
        // For 60 seconds the guard only waits. After that, a write-open with O_NONBLOCK on a FIFO
        // succeeds only while a reader is inside its open, so released becomes true only if the
        // store's open is still blocked.
        std::thread guard([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            while (!done) {
                const int fd = ::open(kind == kLinkToFifo ? fifo.constData() : path.constData(),
                                      O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    released = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // Both reading and writing must fail with ERegistryError rather than touch the FIFO or
        // device.
        TRegistryFile reg(name);
        EXPECT_THROW(reg.ReadString(QStringLiteral("a"), QStringLiteral("x")), ERegistryError);
        EXPECT_THROW(reg.WriteString(QStringLiteral("a"), QStringLiteral("x"), QStringLiteral("y")), ERegistryError);
        done = true;
        guard.join();
        ASSERT_FALSE(released) << "opening the settings file blocked";
        // lstat inspects the link itself, so the checks show that neither the FIFO nor the links
        // were replaced by a saved file.
        struct stat st {};
        ASSERT_EQ(::lstat(path.constData(), &st), 0);
        EXPECT_EQ(S_ISFIFO(st.st_mode), kind == kFifo);
        EXPECT_EQ(S_ISLNK(st.st_mode), kind != kFifo);
    }
}

TEST_F(RegistryTest, ASettingsFileOver16MegabytesIsSetAsideAsCorrupt)
{
    const QByteArray head = "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"x\"=\"old\"\n";
    for (const bool sparse : {true, false}) {
        SCOPED_TRACE(sparse ? "sparse" : "well-formed");
        QTemporaryDir local;
        const QString name = local.path() + QStringLiteral("/registry.reg");
        // Resizing to 64 << 20 = 67108864 bytes appends zeros, so the file is far over the limit
        // while holding only a few real bytes.
        if (sparse) {  // 64 MB, nearly all of it a hole: never read into memory
            writeFile(name, head);
            QFile f(name);
            ASSERT_TRUE(f.resize(qint64(64) << 20));
        } else {  // a file the parser would take, only too large
            // 17 << 20 = 17825792 characters, more than 16 << 20 = 16777216.
            writeFile(name, head + "\"big\"=\"" + QByteArray(17 << 20, 'a') + "\"\n");
        }
        TRegistryFile reg(name);
        QString keptAs;
        try {
            reg.ReadString(QStringLiteral("a"), QStringLiteral("x"));
            ADD_FAILURE() << "the file was read";
        } catch (const ERegistryCorrupt &e) {
            // KeptAs names the set-aside copy; its size shows the whole oversized file was kept
            // there.
            keptAs = e.KeptAs();
        }
        ASSERT_FALSE(keptAs.isEmpty());
        EXPECT_GT(QFileInfo(keptAs).size(), 16 << 20);
        // After the refusal the store starts empty, and a write creates a fresh file at the
        // original name.
        reg.WriteString(QStringLiteral("a"), QStringLiteral("x"), QStringLiteral("fresh"));
        EXPECT_EQ(TRegistryFile(name).ReadString(QStringLiteral("a"), QStringLiteral("x")), QStringLiteral("fresh"));
    }
}

TEST_F(RegistryTest, CorruptFileIsKeptAsideAndReported)
{
    // Each case is malformed in one way: no REGEDIT4 header, a value before any key, a bad dword,
    // an unterminated string, another hive, invalid UTF-8, text after a value, an unclosed key
    // bracket, and four malformed hex type numbers.
    const QByteArray cases[] = {
        "this is not a settings file\n",
        "REGEDIT4\n\n\"Value\"=\"before any key\"\n",
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"x\"=dword:zz\n",
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"x\"=\"unterminated\n",
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\a]\n",
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"x\"=\"bad\xff\xfeutf8\"\n",
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"x\"=\"ok\" trailing\n",
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\a\n",
        // Type numbers beyond 32 bits, or spelled so that they could be read as something else.
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"x\"=hex(100000000):00\n",
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"x\"=hex(-1):00\n",
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"x\"=hex(0x4):00\n",
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"x\"=hex():00\n",
    };
    for (const QByteArray &bad : cases) {
        SCOPED_TRACE(bad.toStdString());
        QTemporaryDir local;
        const QString name = local.path() + QStringLiteral("/registry.reg");
        writeFile(name, bad);
        TRegistryFile reg(name);
        QString keptAs;
        try {
            reg.ReadString(QStringLiteral("a"), QStringLiteral("x"));
            ADD_FAILURE() << "no error for a corrupt file";
        } catch (const ERegistryCorrupt &e) {
            keptAs = e.KeptAs();
            // The error names the original file, and its message names both that file and the
            // set-aside copy.
            EXPECT_EQ(e.FileName(), name);
            EXPECT_TRUE(e.Message().contains(name));
            EXPECT_TRUE(e.Message().contains(keptAs));
        }
        ASSERT_FALSE(keptAs.isEmpty());
        EXPECT_EQ(readFile(keptAs), bad);  // the bad file is kept, unchanged
        // The store goes on empty, and saving does not touch the kept file.
        EXPECT_FALSE(reg.KeyExists(QStringLiteral("a")));
        reg.WriteString(QStringLiteral("a"), QStringLiteral("x"), QStringLiteral("fresh"));
        EXPECT_EQ(TRegistryFile(name).ReadString(QStringLiteral("a"), QStringLiteral("x")), QStringLiteral("fresh"));
        EXPECT_EQ(readFile(keptAs), bad);
    }
}

TEST_F(RegistryTest, CorruptFileFoundWhileSavingKeepsTheNewValue)
{
    TRegistryFile reg(file());
    reg.WriteString(kKey, QStringLiteral("Old"), QStringLiteral("1"));
    // The file is replaced behind reg's back after its first save.
    writeFile(file(), "garbage");  // another program spoils the file
    // The save finds the spoiled file, reports it, and still saves the new value into an empty
    // store; Old lived only in the spoiled file, so it is gone.
    EXPECT_THROW(reg.WriteString(kKey, QStringLiteral("New"), QStringLiteral("2")), ERegistryCorrupt);
    TRegistryFile again(file());
    EXPECT_EQ(again.ReadString(kKey, QStringLiteral("New")), QStringLiteral("2"));
    EXPECT_FALSE(again.ValueExists(kKey, QStringLiteral("Old")));
}

TEST_F(RegistryTest, TwoObjectsOnOneFileKeepEachOthersValues)
{
    TRegistryFile a(file());
    TRegistryFile b(file());
    a.WriteString(kKey, QStringLiteral("FromA"), QStringLiteral("1"));
    // b's read picks up a's save, so b now holds its own copy of the data.
    EXPECT_EQ(b.ReadString(kKey, QStringLiteral("FromA")), QStringLiteral("1"));  // b now holds a copy
    a.WriteString(kKey, QStringLiteral("FromA2"), QStringLiteral("2"));
    // b's save merges with the file instead of writing back its older copy, so FromA2 survives.
    b.WriteString(kKey, QStringLiteral("FromB"), QStringLiteral("3"));  // must not drop FromA2
    {
        // No Commit is called, yet FromA3 reaches the file, and a's save at the bracket's end does
        // not restore FromA, which b deleted in the meantime.
        TRegistryUpdate update(a);
        a.WriteString(kKey, QStringLiteral("FromA3"), QStringLiteral("4"));
        b.DeleteValue(kKey, QStringLiteral("FromA"));  // saved while a's bracket is open
    }
    TRegistryFile c(file());
    EXPECT_EQ(c.ValueNames(kKey), (QStringList{QStringLiteral("FromA2"), QStringLiteral("FromB"),
                                               QStringLiteral("FromA3")}));
}

// The child side of the two-process test: runs only when started by it.
TEST(RegistryChild, WritesItsValues)
{
    // Set only by the parent test below; when they are empty the test skips.
    const QString name = qEnvironmentVariable("VOXTRAIL_REGISTRY_CHILD_FILE");
    const QString tag = qEnvironmentVariable("VOXTRAIL_REGISTRY_CHILD_TAG");
    if (name.isEmpty())
        GTEST_SKIP() << "started only by RegistryTest.TwoProcessesKeepEachOthersValues";
    TRegistryFile reg(name);
    // 100 string values named after the tag, and one DWORD under a subkey named after the tag that
    // is rewritten 100 times and ends at 99.
    for (int i = 0; i < 100; ++i) {
        reg.WriteString(kKey, QStringLiteral("%1-%2").arg(tag).arg(i), tag);
        reg.WriteDWord(kKey + QStringLiteral("\\") + tag, QStringLiteral("Last"), quint32(i));
    }
}

TEST_F(RegistryTest, TwoProcessesKeepEachOthersValues)
{
    TRegistryFile reg(file());
    reg.WriteString(kKey, QStringLiteral("Parent"), QStringLiteral("before"));
    std::vector<std::unique_ptr<QProcess>> children;
    for (const char *tag : {"one", "two"}) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VOXTRAIL_REGISTRY_CHILD_FILE"), file());
        env.insert(QStringLiteral("VOXTRAIL_REGISTRY_CHILD_TAG"), QString::fromLatin1(tag));
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        // Starts this same test binary again, running only the child test.
        p->start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=RegistryChild.WritesItsValues")});
        children.push_back(std::move(p));
    }
    // The parent writes while both children write, so the three processes' saves interleave.
    for (int i = 0; i < 50; ++i)
        reg.WriteString(kKey, QStringLiteral("parent-%1").arg(i), QStringLiteral("p"));
    for (auto &p : children) {
        // A child may take up to 120 s; any crash or failed expectation shows up as an abnormal
        // exit or a nonzero exit code.
        ASSERT_TRUE(p->waitForFinished(120000));
        ASSERT_EQ(p->exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(p->exitCode(), 0);
    }
    TRegistryFile result(file());
    const QStringList names = result.ValueNames(kKey);
    // 1 "Parent" + 50 parent values + 2 × 100 child values = 251; the children's DWORDs lie in
    // subkeys and are not counted.
    EXPECT_EQ(names.size(), 1 + 50 + 200);
    for (const char *tag : {"one", "two"}) {
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(result.ReadString(kKey, QStringLiteral("%1-%2").arg(QLatin1String(tag)).arg(i)),
                      QString::fromLatin1(tag));
        EXPECT_EQ(result.ReadDWord(kKey + QStringLiteral("\\") + QLatin1String(tag), QStringLiteral("Last")), 99u);
    }
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(result.ValueExists(kKey, QStringLiteral("parent-%1").arg(i)));
}

TEST(RegistryDefault, LivesUnderXdgConfigHome)
{
    // The default path is the voxtrail folder below XDG_CONFIG_HOME, and the CurrentUser() object
    // uses that same file.
    EXPECT_EQ(TRegistryFile::DefaultFileName(),
              qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/voxtrail/registry.reg"));
    EXPECT_EQ(TRegistryFile::CurrentUser().FileName(), TRegistryFile::DefaultFileName());
}
