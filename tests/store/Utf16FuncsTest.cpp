/*
 * These tests check conversion between 8-bit charsets and QString in both directions, lookup and
 * normalisation of charset names, charset code page numbers and the charset list, and the system
 * code page setting. TSystemCodePageGuard sets the system code page for the block it lives in.
 * This matters because US-ASCII, csNone, empty or unknown names and the SystemCodePage functions
 * all read or write through that page. Most tests are tables checked row by row, printing the code
 * units or bytes of both sides when a row differs.
 */
#include "store/Utf16Funcs.h"

#include "CharsetTestSupport.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <vector>

namespace {

// One conversion case: the charset name, the input bytes and the UTF-16 text expected.
struct TToWideRow {
    const char *charset;
    QByteArray bytes;
    QString expected;
};

QString U(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Builds a one-unit string, so rows can name exact code points that would be hard to tell apart if
// typed.
QString Ch(char16_t code)
{
    return QString(QChar(code));
}

} // namespace

// One row per entry of the dispatch, 8-bit to UTF-16, with the system code page set to
// windows-1251 so that "read with the system code page" is visible.
TEST(Utf16Funcs, CharsetToWideDispatch)
{
    // With windows-1251 set, byte CF in the US-ASCII row comes out as П, which shows the fallback.
    // Rows expecting '?' feed bytes that charset leaves unassigned.
    TSystemCodePageGuard cp("windows-1251");
    const TToWideRow rows[] = {
        {"US-ASCII", "ab\xCF", U("abП")}, // 8-bit bytes in "ASCII" text are the system code page
        {"ISO-8859-1", "\xC0\x80\xFF", Ch(0xC0) + Ch(0x80) + Ch(0xFF)}, // Latin-1, not the system code page
        {"latin1", "\xE9", U("é")},
        {"ISO-8859-2", "\xA1\xFF", Ch(0x0104) + Ch(0x02D9)},
        {"ISO-8859-3", "\xA1\xA5", Ch(0x0126) + u'?'},
        {"ISO-8859-4", "\xA2", Ch(0x0138)},
        {"ISO-8859-5", "\xF0\xFD\xAD\xA1\xEF", Ch(0x2116) + Ch(0x00A7) + Ch(0x00AD) + Ch(0x0401) + Ch(0x044F)},
        {"ISO-8859-6", "\xC1\xA4\xA1\xAC", Ch(0x0621) + Ch(0x00A4) + u'?' + Ch(0x060C)},
        {"ISO-8859-6-I", "\xC1", Ch(0x0621)},
        {"ISO-8859-7", "\xA1\xD2\xC1\xFF\xA3", Ch(0x2018) + u'?' + Ch(0x0391) + u'?' + Ch(0x00A3)},
        {"ISO-8859-8", "\xE0\xAA\xDF\xBF", Ch(0x05D0) + Ch(0x00D7) + Ch(0x2017) + u'?'},
        {"ISO-8859-8-I", "\xE0", Ch(0x05D0)},
        {"ISO-8859-9", "\xD0\xFD\xE9", Ch(0x011E) + Ch(0x0131) + Ch(0x00E9)},
        {"ISO-8859-10", "\xA1", Ch(0x0104)},
        {"ISO-8859-13", "\xA1", Ch(0x201D)},
        {"ISO-8859-14", "\xA1", Ch(0x1E02)},
        {"ISO-8859-15", "\xA4\xBE\xE9", Ch(0x20AC) + Ch(0x0178) + Ch(0x00E9)},
        {"KOI8-R", "\xC1\xB3", U("аЁ")},
        {"KOI8-U", "\xA4\xA6\xC1", U("єіа")},
        {"UTF-7", "Hi +AKM-", U("Hi £")},
        {"UTF-16", QByteArray("\x04\x1F\x00\x41", 4), U("ПA")},        // no mark: big-endian
        {"UTF-16", QByteArray("\xFF\xFE\x1F\x04", 4), U("П")},         // little-endian mark
        {"UTF-16", QByteArray("\xFE\xFF\x04\x1F\x00", 5), U("П")},     // big-endian mark, odd byte dropped
        {"UTF-8", "\xD0\x9F\xF0\x9F\x98\x80", U("П😀")},
        {"windows-1251", "\xCF", U("П")},
        {"windows-1252", "\x80", U("€")},
        {"windows-1253", "\xC1", Ch(0x0391)},
        {"windows-1258", "ca\xE0", U("caà")}, // iconv holds the last letter back for a mark to come
        {"csShiftJIS", "\x82\xA0", U("あ")},
        {"Windows-31J", "\x82\xA0", U("あ")},
        {"EUC-JP", "\xA4\xA2", U("あ")},
        {"csISO2022JP", "\x1B$B$\"\x1B(B", U("あ")},
        {"csISO2022JP2", "\x1B$B$\"\x1B(B", U("あ")},
        {"csEUCKR", "\xB0\xA1", U("가")},
        {"korean", "\xB0\xA1\x81\x41", U("가갂")}, // what senders label ks_c_5601-1987 is 8-bit
        {"csISO2022KR", "\x1B$)C\x0E\x30\x21\x0F", U("가")},
        // Outside the code-page table: converted by name, not by the system code page.
        {"GB2312", "\xC4\xE3", U("你")},
        {"Big5", "\xA7\x41", U("你")},
        {"windows-874", "\xA1", Ch(0x0E01)},
        {"IBM866", "\x80", U("А")},
        {"ISO-8859-16", "\xA5", Ch(0x201E)},
        {"TIS-620", "\xA1", Ch(0x0E01)},
    };
    for (const TToWideRow &r : rows) {
        const QString got = CharsetToWide(r.bytes, Cs(r.charset));
        EXPECT_EQ(got, r.expected) << r.charset << ": got " << Codes(got) << "expected " << Codes(r.expected);
    }
}

// The Windows code pages read ASCII bytes (controls and NUL included) as iconv reads them, byte
// for byte, also where the text is read without a converter.
TEST(Utf16Funcs, WindowsCodePagesReadAsciiAsIconvDoes)
{
    // All 128 ASCII bytes, NUL and control characters included.
    QByteArray ascii;
    for (int b = 0; b < 0x80; ++b)
        ascii.append(char(b));
    for (int codePage = 1250; codePage <= 1258; ++codePage) {
        const QByteArray name = "CP" + QByteArray::number(codePage);
        const iconv_t cd = iconv_open("UTF-16LE", name.constData());
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << name.constData();
        // One UTF-16 unit per input byte; if iconv needed more room, the call would not return 0
        // and the assertion would fail.
        std::vector<char16_t> out(ascii.size());
        char *in = ascii.data();
        size_t inLeft = size_t(ascii.size());
        char *to = reinterpret_cast<char *>(out.data());
        size_t toLeft = out.size() * sizeof(char16_t);
        ASSERT_EQ(iconv(cd, &in, &inLeft, &to, &toLeft), size_t(0)) << name.constData();
        // The flush call with null input writes out whatever iconv held back, as windows-1258 does
        // with a final letter.
        ASSERT_EQ(iconv(cd, nullptr, nullptr, &to, &toLeft), size_t(0)) << name.constData(); // what it holds back
        iconv_close(cd);
        // The expected text is the units written: the buffer size minus what toLeft says is still
        // free.
        const QString expected = QString::fromUtf16(out.data(), qsizetype(out.size() - toLeft / sizeof(char16_t)));
        const QString charset = QStringLiteral("windows-%1").arg(codePage);
        EXPECT_EQ(CharsetToWide(ascii, Cs(charset.toLatin1().constData())), expected) << name.constData();
        // The same bytes must also read identically when the page is the system code page.
        TSystemCodePageGuard cp(charset.toLatin1().constData());
        EXPECT_EQ(SystemCodePageToWide(ascii), expected) << name.constData();
    }
}

// UTF-16 to 8-bit, one row per dispatch entry, with characters each charset cannot hold.
TEST(Utf16Funcs, WideToCharsetDispatch)
{
    // With windows-1251 as the system page, US-ASCII output writes П as CF. Each row ends with a
    // character the charset cannot hold, which becomes '?'.
    TSystemCodePageGuard cp("windows-1251");
    struct Row {
        const char *charset;
        QString text;
        QByteArray expected;
    } rows[] = {
        {"US-ASCII", U("aП"), "a\xCF"},
        {"ISO-8859-1", U("Àé€Ā"), "\xC0\xE9??"},
        {"ISO-8859-2", Ch(0x0104) + U("À"), "\xA1?"},
        {"ISO-8859-5", Ch(0x2116) + Ch(0x0401) + Ch(0x0450), "\xF0\xA1?"},
        {"ISO-8859-6", Ch(0x0621) + Ch(0x0660), "\xC1?"},
        {"ISO-8859-7", Ch(0x2018) + Ch(0x0391) + Ch(0x00B7) + Ch(0x0387), "\xA1\xC1\xB7?"},
        {"ISO-8859-8", Ch(0x05D0) + Ch(0x05F0), "\xE0?"},
        {"ISO-8859-9", Ch(0x011E) + Ch(0x00E9) + Ch(0x00D0), "\xD0\xE9?"},
        {"ISO-8859-15", U("€") + Ch(0x00A4), "\xA4?"},
        {"KOI8-R", U("аЁє"), "\xC1\xB3?"},
        {"KOI8-U", U("єа"), "\xA4\xC1"},
        {"UTF-7", U("Hi £"), "Hi +AKM-"},
        {"UTF-16", U("ПA"), QByteArray("\x04\x1F\x00\x41", 4)},
        {"UTF-8", U("П😀"), "\xD0\x9F\xF0\x9F\x98\x80"},
        {"windows-1251", U("ПΩ"), "\xCF?"},
        {"windows-1252", U("€П"), "\x80?"},
        {"csShiftJIS", U("あ"), "\x82\xA0"},
        // A "?" inside a stateful charset is written in its ASCII state.
        {"csISO2022JP", U("あ😀"), "\x1B$B$\"\x1B(B?"},
        {"csEUCKR", U("가"), "\xB0\xA1"},
        {"GB2312", U("你П"), "\xC4\xE3\xA7\xB1"},
        {"Big5", U("你"), "\xA7\x41"},
        {"IBM866", U("А😀"), "\x80?"},
    };
    for (const auto &r : rows) {
        const QByteArray got = WideToCharset(r.text, Cs(r.charset));
        EXPECT_EQ(got, r.expected) << r.charset << ": got " << Hex(got) << " expected " << Hex(r.expected);
    }
}

TEST(Utf16Funcs, EmptyTextOrNoCharsetUseTheSystemCodePage)
{
    TSystemCodePageGuard cp("windows-1251");
    // csNone reads and writes through the system page; empty input gives empty text whatever the
    // charset.
    EXPECT_EQ(CharsetToWide("\xCF", TIdCharSet::csNone), U("П"));
    EXPECT_EQ(WideToCharset(U("П"), TIdCharSet::csNone), QByteArray("\xCF"));
    EXPECT_EQ(CharsetToWide(QByteArray(), Cs("KOI8-R")), QString());
    EXPECT_EQ(CharsetStrToWide("\xCF", QString()), U("П"));
    // A name nobody knows: the system code page.
    EXPECT_EQ(CharsetStrToWide("\xCF", QStringLiteral("x-no-such-charset")), U("П"));
    // Names that could smuggle iconv options or paths are not handed to iconv.
    EXPECT_EQ(CharsetStrToWide("\xCF", QStringLiteral("UTF-8//IGNORE")), U("П"));
}

// Name lookup ignores case and surrounding spaces and quotes, and accepts vendor "x-" names that
// iconv knows.
TEST(Utf16Funcs, CharsetStrToWideLooksNamesUpWithoutCase)
{
    TSystemCodePageGuard cp("windows-1252");
    EXPECT_EQ(CharsetStrToWide("\xF0\xD2\xC9", QStringLiteral("koi8-R")), U("При"));
    EXPECT_EQ(CharsetStrToWide("\xF0\xD2\xC9", QStringLiteral(" \"KOI8-R\" ")), U("При"));
    EXPECT_EQ(CharsetStrToWide("\xCF", QStringLiteral("x-cp1251")), U("П"));       // vendor name: iconv knows it
    EXPECT_EQ(CharsetStrToWide("\x80", QStringLiteral("x-mac-cyrillic")), U("А"));
}

// Only ASCII letters are lowercased, and a leading "x-" is dropped only when something follows it,
// so "x-" itself stays.
TEST(Utf16Funcs, NormalizeCharsetName)
{
    const struct {
        const char *in;
        const char *out;
    } rows[] = {
        {"KOI8-R", "koi8-r"},
        {"X-Mac-Cyrillic", "mac-cyrillic"},
        {"x-mac-cyrillic", "mac-cyrillic"},
        {"x-", "x-"},
        {"x-a", "a"},
        {"", ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(NormalizeCharsetName(QString::fromLatin1(r.in)), QString::fromLatin1(r.out)) << r.in;
    EXPECT_EQ(NormalizeCharsetName(U("ÄB")), U("Äb")); // only ASCII letters change
}

// Each alias resolves to the preferred name of its charset; csNone has no preferred member and no
// name.
TEST(Utf16Funcs, MembersShareTheirCharsetsPreferredMember)
{
    EXPECT_GT(CharsetCount(), 800);
    EXPECT_EQ(CharsetName(PreferredCharset(Cs("latin1"))), QStringLiteral("ISO-8859-1"));
    EXPECT_EQ(CharsetName(PreferredCharset(Cs("ISO_8859-1:1987"))), QStringLiteral("ISO-8859-1"));
    EXPECT_EQ(CharsetName(PreferredCharset(Cs("csShiftJIS"))), QStringLiteral("Shift_JIS"));
    EXPECT_EQ(CharsetName(PreferredCharset(Cs("korean"))), QStringLiteral("KS_C_5601-1987"));
    EXPECT_EQ(CharsetName(Cs("KOI8-r")), QStringLiteral("KOI8-R"));
    EXPECT_EQ(CharsetFromName(QStringLiteral("no-such")), TIdCharSet::csNone);
    EXPECT_EQ(PreferredCharset(TIdCharSet::csNone), TIdCharSet::csNone);
    EXPECT_EQ(CharsetName(TIdCharSet::csNone), QString());
}

// Charsets with no Windows code page in the table give 0, as does csNone.
TEST(Utf16Funcs, CharsetCodePage)
{
    const struct {
        const char *name;
        int codePage;
    } rows[] = {
        {"KS_C_5601-1987", 949}, {"korean", 949}, {"csISO2022KR", 50225}, {"ISO-2022-KR", 50225},
        {"csEUCKR", 51949}, {"csISO2022JP", 50220}, {"csISO2022JP2", 50221}, {"JIS_X0201", 50222},
        {"JIS_C6220-1969-jp", 50930}, {"katakana", 50930}, {"JIS_C6226-1983", 20932},
        {"csShiftJIS", 932}, {"Windows-31J", 932}, {"EUC-JP", 51932}, {"windows-1250", 1250},
        {"windows-1255", 1255}, {"windows-1258", 1258}, {"UTF-8", 0}, {"KOI8-R", 0}, {"GB2312", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(CharsetCodePage(Cs(r.name)), r.codePage) << r.name;
    EXPECT_EQ(CharsetCodePage(TIdCharSet::csNone), 0);
}

// FillCharsetList replaces what the list held ("stale" is gone), gives 37 entries, and each entry
// maps back to its own index. A charset not in the list, such as GB2312, gives -1.
TEST(Utf16Funcs, CharsetListAndIndex)
{
    QStringList list{QStringLiteral("stale")};
    FillCharsetList(list);
    ASSERT_EQ(list.size(), 37);
    EXPECT_EQ(list.first(), QStringLiteral("US-ASCII"));
    EXPECT_EQ(list[15], QStringLiteral("windows-1251"));
    EXPECT_EQ(list.last(), QStringLiteral("csEUCKR"));
    for (int i = 0; i < list.size(); ++i)
        EXPECT_EQ(CharsetListIndex(CharsetFromName(list[i])), i) << list[i].toStdString();
    // Aliases find their charset's entry.
    EXPECT_EQ(CharsetListIndex(Cs("latin1")), 1);
    EXPECT_EQ(CharsetListIndex(Cs("Shift_JIS")), 27);
    EXPECT_EQ(CharsetListIndex(Cs("KS_C_5601-1987")), 34);
    EXPECT_EQ(CharsetListIndex(Cs("GB2312")), -1);
    EXPECT_EQ(CharsetListIndex(TIdCharSet::csNone), -1);
}

TEST(Utf16Funcs, SystemCodePageIsASetting)
{
    EXPECT_EQ(DefaultSystemCodePageFor(QLocale::Russian), QStringLiteral("windows-1251"));
    EXPECT_EQ(DefaultSystemCodePageFor(QLocale::English), QStringLiteral("windows-1252"));
    EXPECT_EQ(DefaultSystemCodePageFor(QLocale::Greek), QStringLiteral("windows-1252"));
    {
        TSystemCodePageGuard cp("windows-1251");
        EXPECT_EQ(SystemCodePageToWide("\xCF"), U("П"));
        EXPECT_EQ(WideToSystemCodePage(U("Пé")), QByteArray("\xCF?"));
        // A name that cannot be found returns false and leaves windows-1251 as the setting.
        EXPECT_FALSE(SetSystemCodePage(QStringLiteral("no-such-charset")));
        EXPECT_EQ(CharsetName(SystemCodePage()), QStringLiteral("windows-1251"));
    }
    TSystemCodePageGuard cp("windows-1252");
    EXPECT_EQ(SystemCodePageToWide("\xE9"), U("é"));
}

// For Arabic, Greek and Hebrew the default system charset is an ISO-8859 set, unlike the
// windows-1252 that DefaultSystemCodePageFor gives Greek.
TEST(Utf16Funcs, DefaultSystemCharsetFollowsTheLanguage)
{
    TSystemCodePageGuard cp("windows-1251");
    EXPECT_EQ(CharsetName(DefaultSystemCharsetFor(QLocale::Arabic)), QStringLiteral("ISO-8859-6"));
    EXPECT_EQ(CharsetName(DefaultSystemCharsetFor(QLocale::Greek)), QStringLiteral("ISO-8859-7"));
    EXPECT_EQ(CharsetName(DefaultSystemCharsetFor(QLocale::Hebrew)), QStringLiteral("ISO-8859-8"));
    EXPECT_EQ(CharsetName(DefaultSystemCharsetFor(QLocale::Russian)), QStringLiteral("windows-1251"));
}
