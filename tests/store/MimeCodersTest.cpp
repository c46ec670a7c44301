#include "store/MimeCoders.h"

#include "CharsetTestSupport.h"

#include <gtest/gtest.h>

TEST(MimeCoders, StrictBase64)
{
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
        QByteArray out("junk");
        EXPECT_EQ(DecodeBase64Strict(r.in, out), r.ok) << r.in.toStdString();
        EXPECT_EQ(out, r.out) << r.in.toStdString();
    }
}

TEST(MimeCoders, QuotedPrintableWord)
{
    EXPECT_EQ(DecodeQuotedPrintableWord("a_b=3Dc"), QByteArray("a b=c"));
    EXPECT_EQ(DecodeQuotedPrintableWord("caf=e9"), QByteArray("caf\xE9"));
    EXPECT_EQ(DecodeQuotedPrintableWord("=4"), QByteArray("=4"));    // cut off
    EXPECT_EQ(DecodeQuotedPrintableWord("=ZZok"), QByteArray("=ZZok")); // not hexadecimal
    EXPECT_EQ(DecodeQuotedPrintableWord("end="), QByteArray("end="));
}

TEST(MimeCoders, AttachmentFileName)
{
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
        {"raw UTF-8 name", "application/msword", QString::fromUtf8("attachment; filename=\"管理.doc\"").toUtf8(),
         QString::fromUtf8("管理.doc")},
        {"raw UTF-8 name of the type", QString::fromUtf8("application/pdf; name=Grüße.pdf").toUtf8(), "attachment",
         QString::fromUtf8("Grüße.pdf")},
    };
    for (const auto &r : rows)
        EXPECT_EQ(AttachmentFileName(r.type, r.disposition), r.expected) << r.what;

    // A raw name that is no UTF-8 is read with the system code page.
    TSystemCodePageGuard cp("windows-1252");
    EXPECT_EQ(AttachmentFileName("application/pdf", "attachment; filename=\"Gr\xFC\xDF" "e.pdf\""),
              QString::fromUtf8("Grüße.pdf"));
}

TEST(MimeCoders, ContentTypeLine)
{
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
    for (const auto &r : rows)
        EXPECT_EQ(ContentTypeLine(QString::fromLatin1(r.type), QString::fromLatin1(r.charset)), QString::fromLatin1(r.expected))
            << r.type;
}
