/*
 * Tests for TIniStrings, a table of sections and keys read from INI text. They cover how bytes are
 * decoded (a byte order mark, a ";CodePage=" first line, or the ANSI code page) and which lines
 * become keys. They also cover how keys are sorted and found without regard to case, the stack of
 * current sections, errors that leave the loaded table in place, writing text back, edits, and
 * snapshots that outlive a reload. Get, ValueOf and Put work on the current section, so every test
 * sets one first with SetCurrentSection or PushSection.
 */
#include "applib/IniWStrings.h"
#include "platform/CodePages.h"
#include "support/TestEnv.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <ctime>

namespace {

// The processor time this thread has used, in milliseconds: unlike the time on the clock, it
// does not grow while a loaded machine runs other programs.
qint64 ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Whole seconds become milliseconds and the nanoseconds are cut down by integer division: 2 s
    // and 345,678,901 ns give 2345.
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void loadText(TIniStrings &t, const QString &text)
{
    // The UTF-8 byte order mark fixes the decoding of the text, so neither the ANSI code page nor
    // a ";CodePage" line can change it.
    t.LoadFromData(text.toUtf8().prepend("\xEF\xBB\xBF"));
}

QStringList orderOf(const TIniStrings &t, const QString &section)
{
    const TIniSnapshot snap = t.Snapshot();
    // The section is assumed to exist; its index from IndexOf goes straight into Get.
    const TIniSection &s = snap->Sections.Get(snap->Sections.IndexOf(section));
    QStringList keys;
    // A section's entries are one run of the snapshot's Entries, from First for Count entries.
    for (int i = s.First; i < s.First + s.Count; ++i) {
        const TIniEntry &e = snap->Entries[size_t(i)];
        // An Id of -1 marks a named entry, so numbered keys print as their number and named ones
        // as their name.
        keys << (e.Id != -1 ? QString::number(e.Id) : e.Name);
    }
    return keys;
}

} // namespace

TEST(IniStrings, DecodesByByteOrderMarkOrCodePageLine)
{
    // With 1252 as the ANSI code page, the file without a mark decodes as Latin text. It is reset
    // to 0 at the end so later tests do not inherit it.
    SetAnsiCodePage(1252);
    struct Case {
        const char *file;
        int codePage;
        const char *one;
        const char *cancel;
    } cases[] = {
        {"ini/codepage-1251.ini", 1251, "Привет", "Отмена"},
        {"ini/codepage-65001-lower.ini", 65001, "Привет", "Отмена"},
        {"ini/bom-over-codepage.ini", 0, "Привет", "Отмена"},  // the mark wins over the line
        {"ini/utf16-bom.ini", 0, "Привет", "Отмена"},
        {"ini/no-mark-1252.ini", 0, "Café", "Annulé"},          // the ANSI code page
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        TIniStrings t;
        t.LoadFromFile(testenv::dataPath(QString::fromLatin1(c.file)));
        // CodePage() gives the number read from the ";CodePage" line, and 0 when a mark or the
        // ANSI code page chose the decoding.
        EXPECT_EQ(t.CodePage(), c.codePage);
        EXPECT_EQ(t.ReadString(QStringLiteral("Common"), QStringLiteral("1")), QString::fromUtf8(c.one));
        // The lowercase section name shows that section lookups ignore case too.
        EXPECT_EQ(t.ReadString(QStringLiteral("common"), QStringLiteral("Cancel")), QString::fromUtf8(c.cancel));
        EXPECT_EQ(t.SectionCount(), 1);  // the ";CodePage" line is a comment
    }
    SetAnsiCodePage(0);
}

TEST(IniStrings, DetectCodePageReadsOnlyAFirstLine)
{
    const struct {
        const char *text;
        int codePage;
    } cases[] = {
        {";CodePage=1251\r\n[A]", 1251},
        {";codepage=65001\n", 65001},
        {";CODEPAGE=866", 866},
        {";CodePage= 1251", 0},
        {";CodePage=x", 0},
        {"[A]\n;CodePage=1251", 0},
        {"; CodePage=1251", 0},
        {"no equals at all", 0},
    };
    // Only a first line that starts exactly with ";CodePage=", in any case, and has digits right
    // after "=" counts. A space on either side of "=", a non-number, or the line appearing later
    // all give 0.
    for (const auto &c : cases)
        EXPECT_EQ(TIniStrings::DetectCodePage(QByteArray(c.text)), c.codePage) << c.text;
}

TEST(IniStrings, LinesAndTheirKeys)
{
    TIniStrings t;
    loadText(t, QStringLiteral("[S]\n  12=twelve\n k = v \n;comment=1\nab\n-5=minus five\n-1=named minus one\n"
                               "  [  Spaced  ]  \n0x10=hex sixteen\n"));
    t.PushSectionByName(QStringLiteral("S"));
    // "  12" loses its leading blanks and becomes the number 12. " k = v " splits at "=" into the
    // name "k " and the value " v ".
    EXPECT_EQ(t.Get(12), QStringLiteral("twelve"));                  // leading blanks removed
    EXPECT_EQ(t.ValueOf(QStringLiteral("k ")), QStringLiteral(" v ")); // nothing trimmed around "="
    EXPECT_EQ(t.ValueOf(QStringLiteral("k")), QString());
    EXPECT_EQ(t.ValueOf(QStringLiteral(";comment")), QString());     // comments and short lines ignored
    // "-1" is kept as a name, because -1 is the Id that marks a named entry, so ValueOf finds it.
    EXPECT_EQ(t.ValueOf(QStringLiteral("-1")), QStringLiteral("named minus one"));
    // "-5" is stored, yet neither ValueOf nor Get reaches it: Get(-5) raises EListError.
    EXPECT_EQ(t.ValueOf(QStringLiteral("-5")), QString());             // stored, never found
    EXPECT_THROW(t.Get(-5), EListError);
    EXPECT_EQ(t.GetCount(), 5);
    t.PopSection();
    t.PushSectionByName(QStringLiteral("spaced"));                     // the header was trimmed
    // The key "0x10" is read as the number 16.
    EXPECT_EQ(t.Get(16), QStringLiteral("hex sixteen"));
    t.PopSection();
}

TEST(IniStrings, ShortEntriesAreKeysAndKeepTheirSpelling)
{
    // Empty texts are texts, and a key written "06" is written back so.
    const QString text = QStringLiteral("[S]\n7=\n06=\nx=\n05=five\nab\n[]\n");
    TIniStrings t;
    loadText(t, text);
    t.PushSectionByName(QStringLiteral("S"));
    // A key with an empty text still exists, so Get returns the empty string instead of raising.
    EXPECT_NO_THROW(EXPECT_EQ(t.Get(7), QString()));
    EXPECT_NO_THROW(EXPECT_EQ(t.Get(6), QString()));
    EXPECT_EQ(t.Get(5), QStringLiteral("five"));
    EXPECT_GE(t.IndexOfName(QStringLiteral("X")), 0);
    EXPECT_EQ(t.GetCount(), 4);  // "ab" and "[]" are still passed over
    t.PopSection();
    // Written back, numbered keys come first in ascending order and keep their spelling ("05",
    // "06"), then the named keys; a blank line ends each section.
    const QString written = QStringLiteral("[S]\n05=five\n06=\n7=\nx=\n\n");
    EXPECT_EQ(t.GetTextStr().toStdString(), written.toStdString());
    TIniStrings again;
    loadText(again, written);
    // Loading the written text and writing it again gives the same text.
    EXPECT_EQ(again.GetTextStr().toStdString(), written.toStdString());
}

TEST(IniStrings, ManySectionsAreFoundByIndex)
{
    // Finding a section by name while loading must not search all the sections before it.
    constexpr int kSections = 40000;
    QString text;
    text.reserve(kSections * 24);
    for (int i = 0; i < kSections; ++i)
        text += QStringLiteral("[Section%1]\n1=v%1\n").arg(i);
    // A repeated header in other letters joins the existing section, so the section count stays at
    // kSections.
    text += QStringLiteral("[section0]\n2=again\n");  // a header met again, in other letters
    TIniStrings t;
    // Only the load is timed, in this thread's processor time.
    const qint64 start = ThreadCpuMs();
    loadText(t, text);
    const qint64 elapsed = ThreadCpuMs() - start;
    EXPECT_EQ(t.SectionCount(), kSections);
    for (const int i : {0, 1, kSections / 2, kSections - 1})
        EXPECT_EQ(t.ReadString(QStringLiteral("SECTION%1").arg(i), QStringLiteral("1")), QStringLiteral("v%1").arg(i));
    EXPECT_EQ(t.ReadString(QStringLiteral("Section0"), QStringLiteral("2")), QStringLiteral("again"));
    // Well under a second of processor time here; the bound is only there to catch a search per
    // line (seconds to minutes), with room for sanitizer builds.
    EXPECT_LT(elapsed, 8000);
}

TEST(IniStrings, InvalidLineRaisesThePartsErrorAndKeepsTheOldTable)
{
    TIniStrings t;
    loadText(t, QStringLiteral("[Common]\n1=old\n"));
    // The message quotes the last line, the bad one. The third input shows that good lines read
    // before the error are not kept either.
    for (const char *bad : {"=starts with equals", "no equals sign", "[Common]\n1=x\nabc"}) {
        SCOPED_TRACE(bad);
        try {
            loadText(t, QString::fromUtf8(bad));
            ADD_FAILURE() << "no error";
        } catch (const EStringListError &e) {
            const QString line = QString::fromUtf8(bad).split(QLatin1Char('\n')).last();
            EXPECT_EQ(e.Message(), QStringLiteral("Invalid conversion WideString:\r\n") + line);
        }
        // After each failed load the previous table still answers.
        EXPECT_EQ(t.ReadString(QStringLiteral("Common"), QStringLiteral("1")), QStringLiteral("old"));
    }
    EXPECT_THROW(t.LoadFromFile(testenv::dataPath(QStringLiteral("ini/bad-line.ini"))), EStringListError);
    EXPECT_THROW(t.LoadFromFile(testenv::dataPath(QStringLiteral("ini/missing.ini"))), EIniFileError);
    EXPECT_EQ(t.ReadString(QStringLiteral("Common"), QStringLiteral("1")), QStringLiteral("old"));
}

TEST(IniStrings, SortsNumberedBeforeNamedAndFindsWithoutCase)
{
    TIniStrings t;
    t.LoadFromFile(testenv::dataPath(QStringLiteral("ini/sorting.ini")));
    // Numbered keys come first in ascending order, then named keys in order regardless of case:
    // "alpha" before "Zeta".
    EXPECT_EQ(orderOf(t, QStringLiteral("Sort")),
              (QStringList{"1", "2", "3", "alpha", "Zeta"}));
    const TIniSnapshot snap = t.Snapshot();
    const TIniSection &s = snap->Sections.Get(snap->Sections.IndexOf(QStringLiteral("Sort")));
    // NumCount is the length of the numbered run at the start of the section.
    EXPECT_EQ(s.NumCount, 3);
    EXPECT_EQ(s.Count, 5);

    t.PushSectionByName(QStringLiteral("SORT"));
    EXPECT_EQ(t.ValueOf(QStringLiteral("ZETA")), QStringLiteral("zeta"));
    EXPECT_EQ(t.ValueOf(QStringLiteral("Alpha")), QStringLiteral("alpha"));
    EXPECT_EQ(t.ValueOf(QStringLiteral("2")), QStringLiteral("two"));
    EXPECT_EQ(t.ValueOf(QStringLiteral("beta")), QString());
    // No key 4 exists, so Get raises EListError.
    EXPECT_THROW(t.Get(4), EListError);
    t.PopSection();
    EXPECT_EQ(t.ValueAt(t.IndexOfSection(QStringLiteral("Other")), 1), QStringLiteral("other one"));
    // IndexOf compares values regardless of case and returns the entry's position in the whole
    // table: here the first entry of section 1.
    EXPECT_EQ(t.IndexOf(QStringLiteral("OTHER ONE")), snap->Sections.Get(1).First);
}

TEST(IniStrings, NamesSortAndSearchWithOneComparison)
{
    // Names whose order depends on case and on letters outside ASCII must still be found.
    const QStringList names = {"Cancel", "cancel2", "Äpfel", "apfel", "Zebra", "ÿes", "_under", "Ok", "OK2", "ёлка", "Ель"};
    QString text = QStringLiteral("[N]\n");
    for (int i = 0; i < names.size(); ++i)
        text += names[i] + QStringLiteral("=%1\n").arg(i);
    TIniStrings t;
    loadText(t, text);
    t.PushSectionByName(QStringLiteral("N"));
    for (int i = 0; i < names.size(); ++i) {
        EXPECT_EQ(t.ValueOf(names[i]), QString::number(i)) << names[i].toStdString();
        // Uppercasing each name, including accented and Cyrillic ones, must still find the same
        // entry.
        EXPECT_EQ(t.ValueOf(names[i].toUpper()), QString::number(i)) << names[i].toStdString();
    }
    t.PopSection();
}

TEST(IniStrings, SectionStackPushPopAndBottom)
{
    TIniStrings t;
    loadText(t, QStringLiteral("[First]\n1=first\n[Second]\n1=second\n"));
    // SetCurrentSection sets the bottom of the stack without pushing, so the PopSection below
    // leaves depth 0 and section 0 as they are.
    t.SetCurrentSection(0);
    EXPECT_EQ(t.Get(1), QStringLiteral("first"));
    t.PopSection();  // at the bottom: nothing changes
    EXPECT_EQ(t.StackDepth(), 0);
    EXPECT_EQ(t.CurrentSection(), 0);
    t.PushSection(1);
    EXPECT_EQ(t.Get(1), QStringLiteral("second"));
    // An unknown name pushes -1, where every lookup finds nothing; popping it brings back section
    // 1.
    t.PushSectionByName(QStringLiteral("Missing"));
    EXPECT_EQ(t.CurrentSection(), -1);
    EXPECT_EQ(t.ValueOf(QStringLiteral("1")), QString());
    t.PopSection();
    EXPECT_EQ(t.Get(1), QStringLiteral("second"));
    t.PopSection();
    EXPECT_EQ(t.Get(1), QStringLiteral("first"));
}

TEST(IniStrings, SectionStackCannotOverflow)
{
    TIniStrings t;
    loadText(t, QStringLiteral("[First]\n1=first\n[Second]\n1=second\n"));
    int pushed = 0;
    try {
        // Pushing continues until EStringListError signals the limit. The test only bounds that
        // limit between 32 and 100000, then pops the same number of times back to depth 0.
        for (; pushed < 100000; ++pushed)
            t.PushSection(pushed % 2);
    } catch (const EStringListError &) {
    }
    EXPECT_GT(pushed, 31);  // deeper than the old fixed stack
    EXPECT_LT(pushed, 100000);
    for (int i = 0; i < pushed; ++i)
        t.PopSection();
    EXPECT_EQ(t.StackDepth(), 0);
    t.SetCurrentSection(1);
    EXPECT_EQ(t.Get(1), QStringLiteral("second"));
}

TEST(IniStrings, TextWritesSectionsInIndexOrder)
{
    TIniStrings t;
    loadText(t, QStringLiteral("[B]\nz=1\n2=two\n[A]\n1=one\n"));
    // Sections keep the order they were loaded in ([B] before [A]); only the keys inside each
    // section are sorted.
    EXPECT_EQ(t.GetTextStr(), QStringLiteral("[B]\n2=two\nz=1\n\n[A]\n1=one\n\n"));
}

TEST(IniStrings, KeysBeforeAnySectionStayReachable)
{
    TIniStrings t;
    loadText(t, QStringLiteral("1=no section\n"));
    // Keys before any header are reachable through section 0.
    t.SetCurrentSection(0);
    EXPECT_EQ(t.Get(1), QStringLiteral("no section"));
    loadText(t, QStringLiteral("1=before\n[Head]\n2=after\n"));
    t.SetCurrentSection(0);
    EXPECT_EQ(t.Get(1), QStringLiteral("before"));
    // When a header follows, this test expects both the leading key and [Head]'s key to answer
    // from section 0.
    EXPECT_EQ(t.Get(2), QStringLiteral("after"));
}

TEST(IniStrings, ChangesKeepTheTableSearchable)
{
    TIniStrings t;
    loadText(t, QStringLiteral("[S]\n5=five\n1=one\n"));
    t.SetCurrentSection(0);
    // Put adds a missing key and replaces an existing one; either way Get finds it at once.
    t.Put(3, QStringLiteral("three"));  // a new key is found at once
    t.Put(5, QStringLiteral("FIVE"));
    EXPECT_EQ(t.Get(3), QStringLiteral("three"));
    EXPECT_EQ(t.Get(5), QStringLiteral("FIVE"));
    t.Delete(1);
    EXPECT_THROW(t.Get(1), EListError);
    // Deleting a key already gone raises EListError like Get does.
    EXPECT_THROW(t.Delete(1), EListError);
    EXPECT_EQ(t.Get(3), QStringLiteral("three"));

    TIniStrings copy;
    copy.Assign(t);
    EXPECT_EQ(copy.ReadString(QStringLiteral("S"), QStringLiteral("5")), QStringLiteral("FIVE"));
    TIniStrings taker;
    // TakeOver moves the table and leaves the source empty, unlike Assign, which copies it.
    taker.TakeOver(copy);
    EXPECT_EQ(copy.GetCount(), 0);
    EXPECT_EQ(taker.ReadString(QStringLiteral("S"), QStringLiteral("3")), QStringLiteral("three"));
    taker.Clear();
    EXPECT_EQ(taker.GetCount(), 0);
    EXPECT_EQ(taker.SectionCount(), 0);
}

TEST(IniStrings, ReaderKeepsItsTableAcrossAReload)
{
    TIniStrings t;
    loadText(t, QStringLiteral("[S]\n1=old\n"));
    const TIniSnapshot held = t.Snapshot();
    loadText(t, QStringLiteral("[Other]\n1=x\n[S]\n1=new\n"));
    // The snapshot taken before the reload keeps the old table: section 0, key 1 still gives
    // "old".
    EXPECT_EQ(held->FindId(0, 1)->Value, QStringLiteral("old"));  // still alive and unchanged
    // A section pushed before the reload is found again by its name.
    TIniStrings u;
    loadText(u, QStringLiteral("[A]\n1=a\n[B]\n1=b\n"));
    // Section 1 is [B]. After the reload [B] is section 0, and the stack follows it by name rather
    // than by index.
    u.PushSection(1);
    loadText(u, QStringLiteral("[B]\n1=new b\n[A]\n1=new a\n"));
    EXPECT_EQ(u.Get(1), QStringLiteral("new b"));
    u.PopSection();
}
