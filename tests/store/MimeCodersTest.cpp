/*
 * Checks the MIME decoding helpers table by table: strict base64, the text of quoted-printable
 * encoded words, attachment file names taken from Content-Type and Content-Disposition, rebuilding
 * a Content-Type line with a new charset, and decoding header values that mix encoded words with
 * unlabelled 8-bit text. Most tests first set the system code page through TSystemCodePageGuard,
 * because raw bytes outside encoded words and unknown charsets are read with it. Each guard is a
 * local object, so its setting holds until the end of that test. The Russian repair tests also
 * switch on TAutoRusGuard, and where it sits matters: results before it differ from results after
 * it.
 */
#include "store/MimeCoders.h"

#include "CharsetTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Builds expected QStrings from UTF-8 source literals, so expected text can be written as readable
// characters.
QString U(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

TEST(MimeCoders, StrictBase64)
{
    // Each row gives an input, whether strict decoding must accept it, and the bytes it must
    // produce; every rejected row expects an empty output.
    const struct {
        QByteArray in;
        bool ok;
        QByteArray out;
    } rows[] = {
        {"SGVsbG8=", true, "Hello"},
        {"SGVsbA==", true, "Hell"},
        {"SGVs", true, "Hel"},
        {"", true, ""},
        {"SGVsbG8", false, ""},       // length not a multiple of 4
        {"SGVs\xC3\xA9G8=", false, ""}, // byte above 127
        {"SGV*bG8=", false, ""},      // not a base64 character
        {"SG==SGVs", false, ""},      // padding in the middle
        {"SGVs bG8", false, ""},      // a blank
        {"S===", false, ""},
    };
    for (const auto &r : rows) {
        // Seeding the output with junk proves the decoder overwrites it on success and on failure
        // alike: the rejected rows expect empty bytes, so any leftover would show.
        QByteArray out("junk");
        EXPECT_EQ(DecodeBase64Strict(r.in, out), r.ok) << r.in.toStdString();
        EXPECT_EQ(out, r.out) << r.in.toStdString();
    }
}

TEST(MimeCoders, QuotedPrintableWord)
{
    // In the Q form an underscore becomes a blank and =XX becomes the one byte with that hex
    // value, so 3D gives '=' and e9 gives the byte E9.
    EXPECT_EQ(DecodeQuotedPrintableWord("a_b=3Dc"), QByteArray("a b=c"));
    EXPECT_EQ(DecodeQuotedPrintableWord("caf=e9"), QByteArray("caf\xE9"));
    // An equals sign with fewer than two characters after it, or with characters that are not hex
    // digits, is copied through as written rather than dropped.
    EXPECT_EQ(DecodeQuotedPrintableWord("=4"), QByteArray("=4"));    // cut off
    EXPECT_EQ(DecodeQuotedPrintableWord("=ZZok"), QByteArray("=ZZok")); // not hexadecimal
    EXPECT_EQ(DecodeQuotedPrintableWord("end="), QByteArray("end="));
}

TEST(MimeCoders, AttachmentFileName)
{
    // Each row names a case, gives the raw Content-Type and Content-Disposition values, and the
    // bare file name expected; an empty expected string means no name is found.
    const struct {
        const char *what;
        QByteArray type;
        QByteArray disposition;
        QString expected;
    } rows[] = {
        {"quoted name holding a semicolon", "application/pdf", "attachment; filename=\"report;v2.pdf\"", "report;v2.pdf"},
        {"FILENAME= wins over NAME=", "application/pdf; name=\"a.pdf\"", "attachment; filename=\"b.pdf\"", "b.pdf"},
        {"NAME= when there is no FILENAME=", "application/pdf; name=\"a.pdf\"", "attachment", "a.pdf"},
        {"NAME= when FILENAME= is empty", "application/pdf; name=a.pdf", "attachment; filename=  ", "a.pdf"},
        {"unquoted up to the semicolon", "text/plain", "attachment; FileName=c.txt ; size=3", "c.txt"},
        {"case of the name kept", "text/plain", "ATTACHMENT; FILENAME=MyFile.TXT", "MyFile.TXT"},
        {"a Windows path", "text/plain", "attachment; filename=\"C:\\\\Users\\\\x\\\\secret.doc\"", "secret.doc"},
        {"a relative path", "text/plain", "attachment; filename=\"../../etc/passwd\"", "passwd"},
        {"encoded words", "text/plain", "attachment; filename=\"=?utf-8?B?0J/RgNC40LLQtdGCLnR4dA==?=\"", QString::fromUtf8("Привет.txt")},
        {"characters a file name cannot hold", "text/plain", "attachment; filename=\"a:b*?c\x01.txt\"", "a_b_c.txt"},
        {"only dots", "text/plain", "attachment; filename=\"..\"", "_"},
        {"unclosed quote", "text/plain", "attachment; filename=\"abc", "abc"},
        {"no name at all", "text/plain; charset=us-ascii", "inline", ""},
        {"a name key in mixed case after 8-bit bytes", "application/pdf; x=\xE9\xFF; nAmE=d.pdf", "inline", "d.pdf"},
        {"a key cut short at the end", "application/pdf; nam", "attachment; filenam", ""},
        {"raw UTF-8 name", "application/msword", QString::fromUtf8("attachment; filename=\"管理.doc\"").toUtf8(),
         QString::fromUtf8("管理.doc")},
        {"raw UTF-8 name of the type", QString::fromUtf8("application/pdf; name=Grüße.pdf").toUtf8(), "attachment",
         QString::fromUtf8("Grüße.pdf")},
    };
    // The rows show the precedence and clean-up: a non-empty FILENAME= in the disposition wins,
    // NAME= in the type is used when that is absent or blank, keys match in any case, only the
    // last path segment is kept, characters a file name cannot hold become underscores, and a name
    // of only dots becomes one underscore.
    for (const auto &r : rows)
        EXPECT_EQ(AttachmentFileName(r.type, r.disposition), r.expected) << r.what;

    // A raw name that is no UTF-8 is read with the system code page.
    TSystemCodePageGuard cp("windows-1252");
    // These raw bytes are not valid UTF-8, so the name is read with the windows-1252 code page set
    // just above.
    EXPECT_EQ(AttachmentFileName("application/pdf", "attachment; filename=\"Gr\xFC\xDF" "e.pdf\""),
              QString::fromUtf8("Grüße.pdf"));
}

TEST(MimeCoders, ContentTypeLine)
{
    // Each row gives the original Content-Type value, the charset to put in, and the whole header
    // line expected back.
    const struct {
        const char *type;
        const char *charset;
        const char *expected;
    } rows[] = {
        {"text/plain; charset=us-ascii", "koi8-r", "Content-Type: text/plain ; charset=\"koi8-r\""},
        {"text/plain; format=flowed; charset=\"utf-8\"; delsp=yes", "utf-8",
         "Content-Type: text/plain; format=flowed; delsp=yes ; charset=\"utf-8\""},
        {"text/html", "", "Content-Type: text/html"},
        {"text/plain; CHARSET = x", "", "Content-Type: text/plain"},
        {"multipart/mixed; boundary=\"a;charset=b\"", "", "Content-Type: multipart/mixed; boundary=\"a;charset=b\""},
    };
    // The rows show that an existing charset parameter is removed wherever it sits and the new one
    // is appended after ' ; ' in quotes; an empty charset only strips the old one, a key with
    // blanks around '=' is still found, and 'charset=' inside a quoted boundary is left alone.
    for (const auto &r : rows)
        EXPECT_EQ(ContentTypeLine(QString::fromLatin1(r.type), QString::fromLatin1(r.charset)), QString::fromLatin1(r.expected))
            << r.type;
}

// ---- Header values with encoded words ----

TEST(MimeCoders, DecodeHeaderWide)
{
    // windows-1251 is the code page for 8-bit text outside encoded words and for unknown charsets,
    // which the rows marked 'system code page' rely on.
    TSystemCodePageGuard cp("windows-1251");
    // Each row gives a description, the raw header bytes, and the expected decoded text.
    const struct {
        const char *what;
        QByteArray raw;
        QString expected;
    } rows[] = {
        {"two KOI8-R B words across one blank are joined", "=?koi8-r?B?8NLJ18XU?= =?koi8-r?B?7cnS?=", U("ПриветМир")},
        {"words across a folded line are joined", "=?koi8-r?B?8NLJ18XU?=\r\n =?koi8-r?B?7cnS?=", U("ПриветМир")},
        {"words of different charsets", "=?koi8-r?B?8NLJ18XU?= =?utf-8?Q?=C3=A9?=", U("Приветé")},
        {"a blank inside a word leaves it as written", "=?utf-8?Q?a b?=", U("=?utf-8?Q?a b?=")},
        {"a blank inside the charset", "=?utf 8?Q?ab?=", U("=?utf 8?Q?ab?=")},
        {"underscore in Q is a blank", "=?iso-8859-1?Q?Caf=E9_au_lait?=", U("Café au lait")},
        {"lower-case letters", "=?ISO-8859-1?q?Caf=e9?= =?utf-8?b?0J8=?=", U("CaféП")},
        {"text around words is kept", "Re: =?utf-8?Q?caf=C3=A9?= now", U("Re: café now")},
        {"8-bit text outside words: system code page", "\xCF\xF0\xE8 =?utf-8?Q?x?=", U("При x")},
        {"unknown encoding letter", "=?utf-8?X?abc?=", U("=?utf-8?X?abc?=")},
        {"base64 of a wrong length", "=?utf-8?B?abc?=", U("=?utf-8?B?abc?=")},
        {"no end", "=?utf-8?Q?abc", U("=?utf-8?Q?abc")},
        {"empty charset", "=??Q?abc?=", U("=??Q?abc?=")},
        {"a malformed word keeps its blank to the next word", "=?a?B?x?= =?utf-8?Q?ok?=", U("=?a?B?x?= ok")},
        {"a character split across two words", "=?utf-8?B?0A==?= =?utf-8?B?nw==?=", U("П")},
        {"ISO-2022-JP", "=?ISO-2022-JP?B?GyRCJCIbKEI=?=", U("あ")},
        {"language after the charset", "=?utf-8*ru?Q?=D0=9F?=", U("П")},
        {"unknown charset: system code page", "=?x-no-such?Q?=CF?=", U("П")},
        {"empty word", "a =?utf-8?Q?" "?= b", U("a  b")},
        {"plain text", "Hello", U("Hello")},
        {"empty", "", QString()},
    };
    // The rows show that blanks between two adjacent encoded words, a folded CRLF included, are
    // dropped, while a malformed word is kept as written together with the blank after it; the
    // bytes of one character split across two words come out as that single character.
    for (const auto &r : rows) {
        const QString got = DecodeHeaderWide(r.raw);
        EXPECT_EQ(got, r.expected) << r.what << ": got " << got.toStdString();
    }
}

TEST(MimeCoders, DecodeHeaderValueUsesTheFallbackOnlyWithoutEncodedWords)
{
    // With windows-1252 as the system code page, the csNone case below reads E9 as é.
    TSystemCodePageGuard cp("windows-1252");
    const QByteArray koi8("\xF0\xD2\xC9\xD7\xC5\xD4");
    // With no encoded word in the value, the whole value is read with the fallback charset passed
    // in.
    EXPECT_EQ(DecodeHeaderValue(koi8, Cs("KOI8-R")), U("Привет"));
    // Once an encoded word is present, the raw E9 beside it is expected as é rather than as a
    // KOI8-R letter, so the fallback is not used for it.
    EXPECT_EQ(DecodeHeaderValue("=?utf-8?Q?=C3=A9?= \xE9", Cs("KOI8-R")), U("é é"));
    // csNone names no fallback, so the system code page decides.
    EXPECT_EQ(DecodeHeaderValue("\xE9", TIdCharSet::csNone), U("é"));
    // Raw UTF-8 holds bytes (0x81 in "с", 0x8F in "П"...) that windows-1252 leaves undefined:
    // reading it with the fallback directly loses none of them.
    const QString russian = U("Счастье, Подсказка, Ёлка, с");
    // The fallback here is UTF-8 itself, so the text must round-trip unchanged.
    EXPECT_EQ(DecodeHeaderValue(russian.toUtf8(), Cs("UTF-8")), russian);
}

// Raw 8-bit header values that name no charset: today's mailers write UTF-8 there, so text that
// is valid UTF-8 is read so; anything else (and plain ASCII) by the fallback charset as before.
TEST(MimeCoders, UnlabelledHeaderValuesAreUtf8FirstThenTheFallback)
{
    TSystemCodePageGuard cp("windows-1252");
    // Each row gives a description, the raw bytes, the fallback charset name or nullptr, and the
    // expected text.
    const struct {
        const char *what;
        QByteArray raw;
        const char *fallback; // nullptr: none
        QString expected;
    } rows[] = {
        {"UTF-8 subject, western fallback", U("Grüße aus Köln – 管理").toUtf8(), "windows-1252", U("Grüße aus Köln – 管理")},
        {"UTF-8 subject, no fallback", U("Привет, мир").toUtf8(), nullptr, U("Привет, мир")},
        {"UTF-8 subject, Cyrillic fallback", U("Привет").toUtf8(), "windows-1251", U("Привет")},
        {"UTF-8 name in a From value", U("\"Jürgen Groß\" <jg@example.de>").toUtf8(), "ISO-8859-1",
         U("\"Jürgen Groß\" <jg@example.de>")},
        {"windows-1252 is no valid UTF-8", "Gr\xFC\xDF" "e", "windows-1252", U("Grüße")},
        {"windows-1251 is no valid UTF-8", "\xCF\xF0\xE8\xE2\xE5\xF2", "windows-1251", U("Привет")},
        {"KOI8-R is no valid UTF-8", "\xF0\xD2\xC9\xD7\xC5\xD4", "KOI8-R", U("Привет")},
        {"an overlong form is no UTF-8", "\xC0\xAF", "windows-1252", U("À¯")},
        {"a surrogate is no UTF-8", "\xED\xA0\x80", "windows-1252", U("í\u00A0€")},
        {"a cut-off sequence is no UTF-8", "caf\xC3", "windows-1252", U("cafÃ")},
        {"ASCII", "Hello", "windows-1252", U("Hello")},
        {"mixed with an encoded word: raw UTF-8 beside it", U("Re: Grüße =?utf-8?Q?=C3=A9?=").toUtf8(), "KOI8-R",
         U("Re: Grüße é")},
    };
    for (const auto &r : rows) {
        // A null fallback name becomes csNone, leaving the windows-1252 system code page set
        // above.
        const TIdCharSet fallback = r.fallback ? Cs(r.fallback) : TIdCharSet::csNone;
        const QString got = DecodeHeaderValue(r.raw, fallback);
        EXPECT_EQ(got, r.expected) << r.what << ": " << Codes(got);
    }
    // Pure ASCII does not count as UTF-8 text here, which matches the rows where ASCII goes
    // through the fallback.
    EXPECT_FALSE(IsUtf8Text("plain ASCII"));
    EXPECT_TRUE(IsUtf8Text(U("é").toUtf8()));
    EXPECT_EQ(UnlabelledTextToWide("\xE9", TIdCharSet::csNone), U("é")); // the system code page
}

// UTF-8 needs no guessing: the Russian repair, which recodes between Cyrillic code pages, is
// for 8-bit values only.
TEST(MimeCoders, RussianRepairLeavesUtf8HeaderValuesAlone)
{
    // The system code page and the repair guard both stay set for the whole loop.
    TSystemCodePageGuard cp("windows-1251");
    TAutoRusGuard rus(false, true);
    // Each text is valid UTF-8, so it must come back unchanged even with the repair on and a
    // Cyrillic fallback.
    for (const char *text : {"Отчёт о собрании акционеров", "Сё", "Ёж"})
        EXPECT_EQ(DecodeHeaderValue(U(text).toUtf8(), Cs("windows-1251")), U(text)) << text;
}

TEST(MimeCoders, DecodeHeaderValueRepairsRussianWhenAsked)
{
    // windows-1252 is the system code page, so neither Cyrillic code page is the default.
    TSystemCodePageGuard cp("windows-1252");
    const QString subject = U("Отчёт о собрании акционеров и план работ на следующий год");
    // The subject is encoded in KOI8-R but is passed below with a windows-1251 fallback, a
    // deliberate mismatch.
    const QByteArray koi8 = WideToCharset(subject, Cs("KOI8-R"));
    // Without the repair, the wrong fallback gives different text.
    EXPECT_NE(DecodeHeaderValue(koi8, Cs("windows-1251")), subject);
    // From here the repair is on until the test ends.
    TAutoRusGuard rus(false, true);
    // With the repair on, the mismatched KOI8-R bytes come back as the original subject.
    EXPECT_EQ(DecodeHeaderValue(koi8, Cs("windows-1251")), subject);
    // Bytes that really are windows-1251 must pass through the repair unchanged.
    EXPECT_EQ(DecodeHeaderValue(WideToCharset(subject, Cs("windows-1251")), Cs("windows-1251")), subject);
}
