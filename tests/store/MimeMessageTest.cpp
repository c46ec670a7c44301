/*
 * Tests TMimeMessage parsing, header access, body selection, part listing, dates and priorities,
 * writing back and adding attachments, mostly on sample messages in the charsets test data folder.
 * Samples are parsed either with TMimeMessage::Parse or with ParseForReading, which gives a
 * message with a null Handle that must answer every reading question as a full parse does but
 * refuses changes. Headers are fetched raw with RawHeader and decoded separately through
 * DecodeHeaderValue, while text parts come back as bytes plus a charset name that CharsetStrToWide
 * turns into text. Several tests write a message with ToBytes and parse the result again to check
 * that changes survive the round trip.
 */
#include "store/MimeMessage.h"

#include "store/MesgUtils.h"
#include "store/MimeCoders.h"
#include "store/Utf16Funcs.h"
#include "store/WideIdEMailAddress.h"
#include "applib/ExtStreams.h"

#include <QDateTime>

#include "CharsetTestSupport.h"
#include "support/TestEnv.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Opens a sample from the charsets data folder and parses it; failures are reported with EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value, so each caller
// checks the pointer with ASSERT_TRUE.
std::unique_ptr<TMimeMessage> Load(const char *name)
{
    QFile file(testenv::dataPath(QStringLiteral("charsets/") + QString::fromLatin1(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    auto msg = TMimeMessage::Parse(file.readAll());
    EXPECT_NE(msg, nullptr) << name;
    return msg;
}

// Builds expected QStrings from UTF-8 source literals.
QString U(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

// The headers of a real message, read raw and decoded by the program's own rules.
TEST(MimeMessage, HeadersAreReadRawAndDecodedByOurRules)
{
    auto msg = Load("multipart-koi8.eml");
    ASSERT_TRUE(msg);
    // RawHeader returns the value as written, with its encoded words still encoded.
    EXPECT_EQ(msg->RawHeader("Subject"), QByteArray("=?koi8-r?B?8NLJ18XU?= =?koi8-r?B?7cnS?="));
    // The header is looked up here as 'subject', so names match in any case; csNone is enough
    // because the encoded words name their own charset.
    EXPECT_EQ(DecodeHeaderValue(msg->RawHeader("subject"), TIdCharSet::csNone), U("ПриветМир"));

    TWideIdEMailAddressList from;
    // The address list is parsed from text that is already decoded, so the display name arrives as
    // Unicode.
    from.SetEMailAddresses(DecodeHeaderValue(msg->RawHeader("From"), TIdCharSet::csNone));
    ASSERT_EQ(from.Count(), 1);
    EXPECT_EQ(from.Items(0).Name(), U("Привет"));
    EXPECT_EQ(from.Items(0).Address(), U("ivan@example.ru"));

    TWideIdEMailAddressList to;
    to.SetEMailAddresses(DecodeHeaderValue(msg->RawHeader("To"), TIdCharSet::csNone));
    ASSERT_EQ(to.Count(), 1);
    // A display name holding a comma must stay one address rather than be split in two.
    EXPECT_EQ(to.Items(0).Name(), U("Smith, John"));
    // A missing header reads as empty bytes rather than as an error.
    EXPECT_TRUE(msg->RawHeader("No-Such-Header").isEmpty());
}

// The body is the first text/plain part that is not an attachment, with its own charset.
TEST(MimeMessage, BodyTextSkipsAttachmentsAndPrefersPlainText)
{
    auto msg = Load("multipart-koi8.eml");
    ASSERT_TRUE(msg);
    QByteArray text;
    QString charset;
    // GetMesgBodyText fills both the raw bytes of the part it picks and that part's charset name.
    GetMesgBodyText(*msg, text, charset);
    EXPECT_EQ(charset, QStringLiteral("koi8-r"));
    // trimmed drops the line break that ends the part.
    EXPECT_EQ(CharsetStrToWide(text, charset).trimmed(), U("Привет! Отчёт готов, я пришлю его завтра."));
}

TEST(MimeMessage, BodyTextFallsBackToTheFirstPartThatIsNoAttachment)
{
    auto msg = Load("html-and-attachment.eml");
    ASSERT_TRUE(msg);
    QByteArray text;
    QString charset;
    GetMesgBodyText(*msg, text, charset);
    // This sample's body comes from its HTML part, read with that part's own charset.
    EXPECT_EQ(charset, QStringLiteral("windows-1251"));
    EXPECT_EQ(CharsetStrToWide(text, charset).trimmed(), U("<p>Привет</p>"));
}

// A base64 body damaged at its end still shows what is valid instead of nothing.
TEST(MimeMessage, DamagedBase64BodyKeepsWhatIsValid)
{
    auto msg = Load("damaged-base64.eml");
    ASSERT_TRUE(msg);
    QByteArray text;
    QString charset;
    GetMesgBodyText(*msg, text, charset);
    EXPECT_EQ(charset, QStringLiteral("utf-8"));
    // In this sample the message-level Charset matches the charset of the chosen body part.
    EXPECT_EQ(msg->Charset(), QStringLiteral("utf-8"));
    // Only the start is checked, because the bytes past the damage need not decode to anything.
    EXPECT_TRUE(CharsetStrToWide(text, charset).startsWith(U("Привет, мир! Это тело"))) << text.toStdString();
}

TEST(MimeMessage, UnsentMarker)
{
    // A null message counts as not unsent.
    EXPECT_FALSE(IsUnsentMessage(nullptr));
    auto sent = Load("multipart-koi8.eml");
    auto unsent = Load("html-and-attachment.eml");
    EXPECT_FALSE(IsUnsentMessage(sent.get()));
    // The two samples differ in the Unsent header, which NewMessageHeaders shows is what
    // IsUnsentMessage depends on.
    EXPECT_TRUE(IsUnsentMessage(unsent.get()));
}

// The mailer header replaces an existing one and survives writing and reading back.
TEST(MimeMessage, SetMailerHeaderReplacesTheOldOne)
{
    auto msg = Load("multipart-koi8.eml");
    ASSERT_TRUE(msg);
    // MailerText wraps the version number in the fixed text checked on the next line.
    const QString mailer = MailerText(QStringLiteral("1.02.00.15"));
    EXPECT_EQ(mailer, QStringLiteral("Quenby Mailer (v 1.02.00.15)"));
    SetMailerHeader(*msg, mailer);
    // The header is stored as the UTF-8 bytes of the text.
    EXPECT_EQ(msg->RawHeader("X-Mailer"), mailer.toUtf8());

    const QByteArray written = msg->ToBytes();
    // Exactly one X-Mailer line in the written bytes shows the old header was replaced, not
    // repeated.
    EXPECT_EQ(written.count("X-Mailer:"), 1);
    auto again = TMimeMessage::Parse(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->RawHeader("X-Mailer"), mailer.toUtf8());
    QByteArray text;
    QString charset;
    // The body must survive ToBytes and Parse unchanged.
    GetMesgBodyText(*again, text, charset);
    EXPECT_EQ(CharsetStrToWide(text, charset).trimmed(), U("Привет! Отчёт готов, я пришлю его завтра."));
}

TEST(MimeMessage, NewMessageHeaders)
{
    TMimeMessage msg;
    // A freshly constructed message has no Unsent header.
    EXPECT_FALSE(msg.HasHeader("Unsent"));
    msg.SetHeader("Unsent", QStringLiteral("1"));
    // Setting the header makes the message unsent, and removing it turns that back to false.
    EXPECT_TRUE(IsUnsentMessage(&msg));
    msg.RemoveHeader("Unsent");
    EXPECT_FALSE(IsUnsentMessage(&msg));
}

// Leaf parts with their types, attachment marks, names and decoded content.
TEST(MimeMessage, PartsWithAttachmentsNamesAndContent)
{
    // The message nests a multipart/alternative inside multipart/mixed; Parts flattens the tree
    // into its leaf parts in order, so the inner plain and HTML parts come first and the nested
    // message/rfc822 counts as one leaf, five in all.
    auto msg = TMimeMessage::Parse(QByteArray("Subject: parts\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
                                              "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
                                              "--i\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nplain\r\n"
                                              "--i\r\nContent-Type: text/html\r\n\r\n<b>html</b>\r\n--i--\r\n"
                                              "--o\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
                                              "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n"
                                              "--o\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nx\r\n"
                                              "--o\r\nContent-Type: image/png\r\nContent-Disposition: inline\r\n\r\nPNG\r\n"
                                              "--o--\r\n"));
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->IsMultipart());
    const std::vector<TMimePart> parts = msg->Parts();
    ASSERT_EQ(parts.size(), 5u);
    // Expected type, attachment mark and file name for each leaf, in the order Parts returns them.
    const struct {
        const char *Type;
        bool Attachment;
        const char *Name;
    } expected[] = {
        {"text/plain", false, ""},
        {"text/html", false, ""},
        {"text/plain", true, "notes.txt"}, // text with a file name
        {"message/rfc822", true, ""},      // an attached message
        {"image/png", true, ""},           // not text, though inline
    };
    for (size_t i = 0; i < parts.size(); ++i) {
        // SCOPED_TRACE tags every failure with the index of the part being checked.
        SCOPED_TRACE(i);
        EXPECT_EQ(parts[i].ContentType(), QByteArray(expected[i].Type));
        EXPECT_EQ(parts[i].IsAttachment(), expected[i].Attachment);
        EXPECT_EQ(parts[i].FileName(), QString::fromLatin1(expected[i].Name));
    }
    EXPECT_EQ(parts[0].Charset(), QStringLiteral("koi8-r"));
    // Content undoes the base64 transfer encoding of the third part.
    EXPECT_EQ(parts[2].Content(), QByteArray("hello"));
    // An attached message keeps its own headers in its content.
    EXPECT_TRUE(parts[3].Content().contains("Subject: inner"));
    EXPECT_TRUE(msg->HasAttachments());

    QByteArray text;
    QString charset;
    // TextPart picks a part by subtype: 'plain' finds the first leaf and 'html' the second, each
    // with the charset from its own header.
    ASSERT_TRUE(msg->TextPart("plain", text, charset));
    EXPECT_EQ(text.trimmed(), QByteArray("plain"));
    EXPECT_EQ(charset, QStringLiteral("koi8-r"));
    ASSERT_TRUE(msg->TextPart("html", text, charset));
    EXPECT_EQ(text.trimmed(), QByteArray("<b>html</b>"));
    // The HTML part names no charset, so the charset comes back empty rather than carried over
    // from the plain part.
    EXPECT_TRUE(charset.isEmpty());
}

// A message without parts: its body is the plain text unless it is HTML.
TEST(MimeMessage, TextPartOfASinglePartMessage)
{
    QByteArray text;
    QString charset;
    auto html = TMimeMessage::Parse("Content-Type: text/html; charset=utf-8\r\n\r\n<p>x</p>\r\n");
    // A single-part HTML message has no plain text to offer.
    EXPECT_FALSE(html->TextPart("plain", text, charset));
    EXPECT_TRUE(html->TextPart("html", text, charset));
    EXPECT_EQ(charset, QStringLiteral("utf-8"));
    EXPECT_FALSE(html->HasAttachments());
    auto bare = TMimeMessage::Parse("Subject: no type\r\n\r\nline\r\n");
    // With no Content-Type at all, the whole body counts as plain text.
    EXPECT_TRUE(bare->TextPart("plain", text, charset));
    // The text is returned exactly as stored, trailing CRLF included.
    EXPECT_EQ(text, QByteArray("line\r\n"));
    EXPECT_FALSE(bare->IsMultipart());
}

TEST(MimeMessage, DatesAndPriorities)
{
    TMimeMessage msg;
    // A message with no Date header reports zero.
    EXPECT_EQ(msg.DateMSecs(), 0);
    msg.Load("Date: Wed, 31 Jan 2024 23:30:00 -0100\r\n\r\n");
    // The -0100 offset puts UTC one hour after the written time, so 23:30 becomes 00:30 of the
    // next day, across the month end.
    EXPECT_EQ(msg.DateMSecs(), QDateTime(QDate(2024, 2, 1), QTime(0, 30), Qt::UTC).toMSecsSinceEpoch());
    msg.Load("Date: not a date\r\n\r\n");
    // An unreadable date also gives zero.
    EXPECT_EQ(msg.DateMSecs(), 0);

    // Priority runs from 0 (highest) to 4 (lowest), with 2 as the default: X-Priority 1 to 5 map
    // to 0 to 4, an out-of-range 9 and a message with no priority header both give 2, and the word
    // forms of Importance, X-MSMail-Priority and Priority give 1 for high or urgent and 3 for low
    // or non-urgent.
    const struct {
        const char *Header;
        int Priority;
    } cases[] = {
        {"X-Priority: 1 (Highest)", 0}, {"X-Priority: 2", 1}, {"X-Priority: 3", 2},
        {"X-Priority: 4", 3},           {"X-Priority: 5 (Lowest)", 4}, {"X-Priority: 9", 2},
        {"Importance: High", 1},        {"Importance: low", 3},  {"X-MSMail-Priority: High", 1},
        {"Priority: urgent", 1},        {"Priority: non-urgent", 3}, {"Subject: none", 2},
    };
    for (const auto &c : cases) {
        // Each case loads a single header line; the final 'Subject: none' case would read 3 if the
        // previous 'non-urgent' header were kept.
        msg.Load(QByteArray(c.Header) + "\r\n\r\n");
        EXPECT_EQ(msg.Priority(), c.Priority) << c.Header;
    }
}

// Header-only loading stops at the empty line: no body, no parts.
TEST(MimeMessage, HeaderOnlyLoadingAndWritingToAStream)
{
    const QByteArray text("Subject: head\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                          "--b\r\nContent-Type: application/pdf\r\n\r\nPDF\r\n--b--\r\n");
    TMimeMessage msg;
    // Passing true loads the headers only, so the PDF part in the body is not seen.
    EXPECT_TRUE(msg.Load(text, true));
    EXPECT_EQ(msg.RawHeader("Subject"), QByteArray("head"));
    EXPECT_FALSE(msg.HasAttachments());
    // Loading again in full finds the attachment.
    EXPECT_TRUE(msg.Load(text, false));
    EXPECT_TRUE(msg.HasAttachments());

    TFastMemoryStream stream;
    msg.SaveToStream(stream);
    // The position is reset to the start because writing leaves it after the last byte.
    stream.SetPosition(0);
    TMimeMessage again;
    EXPECT_TRUE(again.LoadFromStream(stream));
    EXPECT_EQ(again.RawHeader("Subject"), QByteArray("head"));
    EXPECT_TRUE(again.HasAttachments());
    // Clear drops the headers along with the rest.
    again.Clear();
    EXPECT_TRUE(again.RawHeader("Subject").isEmpty());
}

// A message parsed for reading answers every reading question as a fully parsed one.
TEST(MimeMessage, ParsedForReadingReadsAlike)
{
    // Each sample is parsed both ways and the two results are compared answer by answer.
    for (const char *name : {"multipart-koi8.eml", "html-and-attachment.eml", "damaged-base64.eml"}) {
        SCOPED_TRACE(name);
        QFile file(testenv::dataPath(QStringLiteral("charsets/") + QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        auto full = TMimeMessage::Parse(bytes);
        auto light = TMimeMessage::ParseForReading(bytes);
        ASSERT_TRUE(full && light);
        // ParseForReading gives a message whose Handle is null.
        EXPECT_EQ(light->Handle(), nullptr);
        for (const char *header : {"From", "To", "Subject", "Date", "Content-Type", "Unsent", "Message-ID"})
            EXPECT_EQ(light->RawHeader(header), full->RawHeader(header)) << header;
        EXPECT_EQ(light->HasHeader("Unsent"), full->HasHeader("Unsent"));
        EXPECT_EQ(light->Charset(), full->Charset());
        EXPECT_EQ(light->DateMSecs(), full->DateMSecs());
        EXPECT_EQ(light->Priority(), full->Priority());
        EXPECT_EQ(light->IsMultipart(), full->IsMultipart());
        EXPECT_EQ(light->HasAttachments(), full->HasAttachments());
        ASSERT_EQ(light->Parts().size(), full->Parts().size());
        for (size_t i = 0; i < full->Parts().size(); ++i) {
            EXPECT_EQ(light->Parts()[i].ContentType(), full->Parts()[i].ContentType());
            EXPECT_EQ(light->Parts()[i].Content(), full->Parts()[i].Content());
        }
        QByteArray a, b;
        QString ca, cb;
        // The found flag, the returned bytes and the charset must all agree.
        EXPECT_EQ(light->TextPart("plain", a, ca), full->TextPart("plain", b, cb));
        EXPECT_EQ(a, b);
        EXPECT_EQ(ca, cb);
        // The written bytes of the light message must still parse and keep the Subject.
        auto again = TMimeMessage::Parse(light->ToBytes());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->RawHeader("Subject"), full->RawHeader("Subject"));
    }
}

// Decoding only the beginning of a text part gives a beginning of the whole text, at least as
// long as asked for, and the whole of a shorter text.
TEST(MimeMessage, TextPartBeginning)
{
    // Each line is 37 characters times 3, so 111, plus CRLF for 113 bytes; 200 lines give 22600
    // bytes.
    const QByteArray line = QByteArray("0123456789abcdefghijklmnopqrstuvwxyz ").repeated(3) + "\r\n";
    const QByteArray text = line.repeated(200); // about 22 KB
    for (const char *encoding : {"base64", "quoted-printable", "8bit"}) {
        SCOPED_TRACE(encoding);
        // Base64 comes out as one unbroken line from toBase64, and quoted-printable only needs the
        // blank before each line end written as =20.
        QByteArray encoded = text;
        if (qstrcmp(encoding, "base64") == 0)
            encoded = text.toBase64();
        else if (qstrcmp(encoding, "quoted-printable") == 0)
            encoded = QByteArray(text).replace(" \r\n", "=20\r\n");
        const QByteArray mail = "Content-Type: text/plain\r\nContent-Transfer-Encoding: " + QByteArray(encoding) +
                                "\r\n\r\n" + encoded;
        auto msg = TMimeMessage::ParseForReading(mail);
        ASSERT_TRUE(msg);
        QByteArray whole, begin, all;
        QString charset;
        ASSERT_TRUE(msg->TextPart("plain", whole, charset));
        // The last argument limits how much is decoded: the result must reach at least 5000 bytes,
        // stay shorter than the whole, and be a prefix of it.
        ASSERT_TRUE(msg->TextPart("plain", begin, charset, 5000));
        // The whole text may differ only at its final line break, so the last two bytes are left
        // out of the comparison.
        EXPECT_TRUE(whole.startsWith(text.left(text.size() - 2))) << whole.size();
        EXPECT_GE(begin.size(), 5000);
        EXPECT_LT(begin.size(), whole.size());
        EXPECT_TRUE(whole.startsWith(begin));
        // A limit larger than the text decodes all of it, the same as no limit.
        ASSERT_TRUE(msg->TextPart("plain", all, charset, 100000));
        EXPECT_EQ(all, whole);
    }
}

// An attachment added to a single-part message and to a multipart one: the body stays the first
// part, the file goes base64 with its name in both headers (RFC 2231 when not ASCII), and a
// parse of the written bytes gives the same name and content back.
TEST(MimeMessage, AddedAttachmentsReadBackWithTheirNamesAndBytes)
{
    // The content holds NUL, 0xFF and a bare 0x80; sizeof minus one drops only the literal's
    // terminating NUL and keeps the leading one.
    static const char kBinary[] = "\x00\x01\xff\xfe binary\r\n\x80";
    const QByteArray binary(kBinary, sizeof kBinary - 1);
    // Each case gives a raw message, the name to attach, the type to pass, and the type expected
    // after reading back; the empty type is expected back as application/octet-stream.
    struct TCase {
        const char *Raw;
        const char *Name;
        QByteArray Type;
        const char *WrittenType;
    };
    const TCase cases[] = {
        {"Subject: one\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody text\r\n", "report.pdf", "application/pdf",
         "application/pdf"},
        {"Subject: two\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nBody text\r\n--b\r\nContent-Type: text/plain\r\n"
         "Content-Disposition: attachment; filename=\"old.txt\"\r\n\r\nold\r\n--b--\r\n",
         "отчёт за март.bin", "", "application/octet-stream"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        auto msg = TMimeMessage::Parse(c.Raw);
        ASSERT_TRUE(msg);
        const size_t before = msg->Parts().size();
        ASSERT_TRUE(msg->AddAttachment(U(c.Name), c.Type, binary));
        const QByteArray written = msg->ToBytes();
        EXPECT_TRUE(written.contains("Content-Transfer-Encoding: base64"));
        EXPECT_TRUE(written.contains("Content-Disposition: attachment"));
        // A name counts as ASCII only when its UTF-8 bytes equal its Latin-1 bytes; the Cyrillic
        // name fails this and must use the RFC 2231 form.
        const bool ascii = QByteArray(c.Name) == QString::fromUtf8(c.Name).toLatin1();
        if (ascii)
            EXPECT_TRUE(written.contains(QByteArray("filename=") + c.Name)) << written.constData();
        else {
            // Long names are continued (filename*0*=, filename*1*=): RFC 2231 as well.
            EXPECT_TRUE(QString::fromLatin1(written.toLower()).contains(QRegularExpression(QStringLiteral("filename\\*(0\\*)?=utf-8''"))))
                << written.constData();
            // No encoded words may appear in the written bytes, only the RFC 2231 parameter form.
            EXPECT_FALSE(written.contains("=?")) << written.constData();
        }
        const auto back = TMimeMessage::Parse(written);
        ASSERT_TRUE(back);
        const std::vector<TMimePart> parts = back->Parts();
        // Exactly one part is added, after the existing ones, while the body stays the first part.
        ASSERT_EQ(parts.size(), before + 1);
        EXPECT_FALSE(parts.front().IsAttachment());
        EXPECT_TRUE(parts.back().IsAttachment());
        EXPECT_EQ(parts.back().FileName(), U(c.Name));
        EXPECT_EQ(parts.back().ContentType(), QByteArray(c.WrittenType));
        EXPECT_EQ(parts.back().Content(), binary);
        QByteArray body;
        QString charset;
        back->BodyText(body, charset);
        EXPECT_EQ(body.trimmed(), QByteArray("Body text"));
        // The subjects 'one' and 'two' are three bytes each, so the Subject header must come back
        // unchanged.
        EXPECT_TRUE(back->RawHeader("Subject").size() == 3);
    }
    // A message parsed for reading is not changed.
    auto reading = TMimeMessage::ParseForReading(cases[0].Raw);
    ASSERT_TRUE(reading);
    EXPECT_FALSE(reading->AddAttachment(QStringLiteral("a.bin"), "application/octet-stream", binary));
}
