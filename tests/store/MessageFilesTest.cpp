// Message files as other programs write them (tests/data/messages): each is read alike by every
// way the program parses a message (for reading in the list, whole for a window, header by
// header into a list row), and gives the row, the body and the attachments it holds.
#include "store/MimeMessage.h"

#include "applib/ExtStreams.h"
#include "store/MLists.h"
#include "store/MesgSummary.h"
#include "store/MesgUtils.h"
#include "store/Utf16Funcs.h"

#include "CharsetTestSupport.h"
#include "support/TestEnv.h"

#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// Decodes a UTF-8 literal, so the tables can write accented, Cyrillic and CJK expectations
// directly in the source.
QString U(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Reads one fixture from the messages folder of the test data. A file that fails to open is
// reported with its name through EXPECT, which does not stop the test, and the test goes on with
// whatever readAll returns.
QByteArray FileBytes(const char *name)
{
    QFile file(testenv::dataPath(QStringLiteral("messages/") + QString::fromLatin1(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// Turns an ISO 8601 text such as "2024-01-01T10:00:00Z" into milliseconds since the epoch. A null
// pointer marks a message with no date and maps to 0, the value DateSent is compared against for
// such files.
qint64 Utc(const char *iso)
{
    return iso ? QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch() : 0;
}

// Text with LF line breaks and no line breaks at its end, to compare bodies by.
QString Lines(const QString &text)
{
    QString s = text;
    // CRLF is turned into LF before trailing breaks are chopped, so "a\r\nb\r\n\r\n" becomes
    // "a\nb" and bodies compare the same whatever line ends the parser kept.
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    while (s.endsWith(u'\n'))
        s.chop(1);
    return s;
}

// GetMesgBodyText fills in both the bytes and their charset. Decoding them through
// CharsetStrToWide lets the expected bodies be written as UTF-8 whatever charset the file itself
// declares.
QString Body(const TMimeMessage &msg)
{
    QByteArray text;
    QString charset;
    GetMesgBodyText(msg, text, charset);
    return Lines(CharsetStrToWide(text, charset));
}

QString PlainText(const TMimeMessage &msg)
{
    QByteArray text;
    QString charset;
    if (!msg.TextPart("plain", text, charset))
        return QStringLiteral("<none>");
    return Lines(CharsetStrToWide(text, charset));
}

// Collects, in part order, the file name of each part that reports itself as an attachment. A
// nameless attachment adds an empty string, which is why the tables list QString() entries.
QStringList Attachments(const TMimeMessage &msg)
{
    QStringList names;
    for (const TMimePart &part : msg.Parts())
        if (part.IsAttachment())
            names << part.FileName();
    return names;
}

// The three ways a message is parsed: for reading (the list's parser workers), whole (a message
// window), and through a stream as a list row reads a dropped or imported file.
enum class TWay { ForReading, Whole, Loaded };

// ForReading and Whole return the parser's own result. Loaded breaks out of the switch and builds
// the message from a memory stream instead, the way a list row reads a file.
std::unique_ptr<TMimeMessage> ParseBy(TWay way, const QByteArray &bytes)
{
    switch (way) {
    case TWay::ForReading: return TMimeMessage::ParseForReading(bytes);
    case TWay::Whole: return TMimeMessage::Parse(bytes);
    case TWay::Loaded: break;
    }
    auto msg = std::make_unique<TMimeMessage>();
    TFastMemoryStream stream;
    stream.WriteBuffer(bytes.constData(), bytes.size());
    // The position is set back to 0 after writing, so LoadFromStream reads from the first byte.
    stream.SetPosition(0);
    msg->LoadFromStream(stream);
    return msg;
}

// Gives SCOPED_TRACE a label, so each failure names the way of parsing that produced it.
const char *WayName(TWay way)
{
    return way == TWay::ForReading ? "for reading" : way == TWay::Whole ? "whole" : "loaded";
}

struct TMessageFile {
    const char *file;
    const char *subject;
    const char *fromName;
    const char *fromEmail;
    const char *date; // ISO 8601 UTC; nullptr: none
    const char *body;
    QStringList attachments;
};

// png-only gives a single named attachment, while pdf-only gives a single nameless one, written as
// QString().
const TMessageFile kFiles[] = {
    {"mbox-from-line.eml", "Saved with its mbox line", "Alice Archer", "alice@example.org", "2024-01-01T10:00:00Z",
     "The first line of the file is the mailbox's separator.\nFrom here on it is the body.", {}},
    {"quoted-mbox-from-line.eml", "Saved with a quoted mbox line", "Alice Archer", "alice@example.org",
     "2024-01-01T11:00:00Z", "Quoted separator, then the headers.\nAlice", {}},
    {"png-only.eml", "Photo", "Camera", "camera@example.org", "2024-01-02T08:00:00Z", "", {QStringLiteral("pixel.png")}},
    {"pdf-only.eml", "Scan", "Scanner", "scanner@example.org", "2024-01-02T09:00:00Z", "", {QString()}},
    {"no-headers.eml", "", "", "", nullptr, "Dear Bob,\nthe meeting moves to Thursday: room 4, 10 o'clock.\nAlice", {}},
    {"headers-into-body.eml", "No empty line after the headers", "Alice Archer", "alice@example.org",
     "2024-01-03T12:00:00Z", "This line is the body.\nSecond line: still the body.", {}},
    {"type-without-subtype.eml", "Type without a subtype", "Old Mailer", "old@example.org", "2024-01-04T12:00:00Z",
     "Grüße aus Köln.\nAlice", {}},
    {"raw-utf8-headers.eml", "Grüße – 管理 report", "Zoë Müller", "zoe@example.de", "2024-01-05T12:00:00Z",
     "See the report.\nZoë", {U("管理.doc")}},
    {"list-footer.eml", "[project] Release on Friday", "Alice Archer", "alice@example.org", "2024-01-06T12:00:00Z",
     "The release goes out on Friday. Café afterwards.\n\n_______________________________________________\n"
     "project mailing list\nhttps://lists.example.org/project",
     {QStringLiteral("notes.txt")}},
};

} // namespace

TEST(MessageFiles, EveryWayOfParsingReadsWhatTheFileHolds)
{
    // The guard is held for the whole loop, so every file and every way is parsed under the
    // windows-1252 code page it names.
    TSystemCodePageGuard cp("windows-1252");
    for (const TMessageFile &f : kFiles) {
        const QByteArray bytes = FileBytes(f.file);
        // Each file is parsed all three ways and each result must match the same table row, so the
        // parsers cannot drift apart.
        for (TWay way : {TWay::ForReading, TWay::Whole, TWay::Loaded}) {
            SCOPED_TRACE(std::string(f.file) + ", " + WayName(way));
            const auto msg = ParseBy(way, bytes);
            ASSERT_TRUE(msg);
            TMesgHeaderFields fields;
            fields.Read(*msg);
            EXPECT_EQ(fields.Subject, U(f.subject));
            EXPECT_EQ(fields.FromRealName, U(f.fromName));
            EXPECT_EQ(fields.FromEmail, U(f.fromEmail));
            EXPECT_EQ(fields.DateSent, Utc(f.date));
            // The attachment flag must be true exactly when the row lists at least one attachment,
            // including a nameless one.
            EXPECT_EQ(fields.Attachments, !f.attachments.isEmpty());
            EXPECT_EQ(Body(*msg), U(f.body));
            EXPECT_EQ(PlainText(*msg), *f.body ? U(f.body) : QStringLiteral("<none>"));
            EXPECT_EQ(Attachments(*msg), f.attachments);
        }
    }
}

// A list row made from a dropped or imported file: its fields, and the bytes it keeps, which
// are the file's own (an mbox line included).
TEST(MessageFiles, ListRowsFromStreamsKeepTheBytesAndReadTheMessage)
{
    TSystemCodePageGuard cp("windows-1252");
    TMesgItems list;
    for (const TMessageFile &f : kFiles) {
        SCOPED_TRACE(f.file);
        const QByteArray bytes = FileBytes(f.file);
        TFastMemoryStream stream;
        stream.WriteBuffer(bytes.constData(), bytes.size());
        stream.SetPosition(0);
        // AddFromStream hands back the new row, and ASSERT ends this test if it gives none, so the
        // row is never dereferenced as null.
        TMesgItem *row = list.AddFromStream(stream);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Subject, U(f.subject));
        EXPECT_EQ(row->FromRealName, U(f.fromName));
        EXPECT_EQ(row->DateSent, Utc(f.date));
        // The raw bytes must come back unchanged, including a leading mbox line, and Size must
        // equal their count.
        EXPECT_EQ(row->ReadRawMessage(), bytes);
        EXPECT_EQ(row->Size, bytes.size());
    }
}

// A row's caption (the summary the list shows and a screen reader speaks) holds the body's
// lines, never the bytes of a picture or document sent as the message's only part.
TEST(MessageFiles, SummariesShowTextNeverRawBytes)
{
    TSystemCodePageGuard cp("windows-1252");
    for (const char *file : {"png-only.eml", "pdf-only.eml"}) {
        SCOPED_TRACE(file);
        const auto msg = TMimeMessage::ParseForReading(FileBytes(file));
        ASSERT_TRUE(msg);
        const QString caption = MesgSummaryText(*msg);
        // Exactly three CRLFs means the caption holds the header lines and nothing from the binary
        // part. The checks that follow exclude the part's raw and encoded bytes.
        EXPECT_EQ(caption.count(QStringLiteral("\r\n")), 3) << caption.toStdString(); // the header lines alone
        EXPECT_FALSE(caption.contains(QStringLiteral("PNG")));
        EXPECT_FALSE(caption.contains(QStringLiteral("PDF")));
        EXPECT_FALSE(caption.contains(QStringLiteral("iVBOR")));
    }
    const auto footer = TMimeMessage::ParseForReading(FileBytes("list-footer.eml"));
    const QString caption = MesgSummaryText(*footer);
    // For a text message the body's lines follow the headers, joined with CRLF, and the list
    // footer's underscore line is kept.
    EXPECT_TRUE(caption.contains(U("\r\nThe release goes out on Friday. Café afterwards.\r\n____"))) << caption.toStdString();
    EXPECT_TRUE(caption.contains(QStringLiteral("\r\nproject mailing list"))) << caption.toStdString();
    const auto headerless = TMimeMessage::ParseForReading(FileBytes("no-headers.eml"));
    EXPECT_TRUE(MesgSummaryText(*headerless).contains(QStringLiteral("\r\nDear Bob,\r\n")));
}

// Which parts of a multipart message make its plain-text body, and in which charset.
TEST(MessageFiles, PlainBodyOfMultipartMessages)
{
    TSystemCodePageGuard cp("windows-1252");
    // charset is the one the joined plain text is expected to report. It is only checked when a
    // plain text was found.
    const struct {
        const char *what;
        QByteArray message;
        const char *charset; // of the joined text
        QString body;        // "<none>": no plain text
        QStringList attachments;
    } rows[] = {
        {"footers in other charsets join as UTF-8",
         "Content-Type: multipart/mixed; boundary=b\n\n"
         "--b\nContent-Type: text/plain; charset=koi8-r\n\n\xF0\xD2\xC9\xD7\xC5\xD4\n"
         "--b\nContent-Type: text/plain; charset=iso-8859-1\n\nGr\xFC\xDF" "e\n"
         "--b\nContent-Type: text/plain\n\n-- \nlist\n--b--\n",
         "utf-8", U("Привет\n\nGrüße\n\n-- \nlist"), {}},
        {"an ASCII footer keeps the sender's charset",
         "Content-Type: multipart/mixed; boundary=b\n\n"
         "--b\nContent-Type: text/plain; charset=koi8-r\n\n\xF0\xD2\xC9\xD7\xC5\xD4\n\n\n"
         "--b\nContent-Type: text/plain; charset=us-ascii\n\nfooter\n--b--\n",
         "koi8-r", U("Привет\n\nfooter"), {}},
        {"one alternative only, nested mixed parts in order",
         "Content-Type: multipart/mixed; boundary=o\n\n"
         "--o\nContent-Type: multipart/mixed; boundary=i\n\n"
         "--i\nContent-Type: multipart/alternative; boundary=a\n\n"
         "--a\nContent-Type: text/plain\n\nfirst\n--a\nContent-Type: text/plain\n\nfirst again\n"
         "--a\nContent-Type: text/html\n\n<p>first</p>\n--a--\n"
         "--i\nContent-Type: text/plain\n\nsecond\n--i--\n"
         "--o\nContent-Type: text/html\n\n<p>html is no plain text</p>\n"
         "--o\nContent-Type: text/plain\n\nthird\n--o--\n",
         "", U("first\n\nsecond\n\nthird"), {}},
        {"attachments stay attachments",
         "Content-Type: multipart/mixed; boundary=b\n\n"
         "--b\nContent-Type: text/plain\n\nbody\n"
         "--b\nContent-Type: text/plain\nContent-Disposition: attachment\n\nattached\n"
         "--b\nContent-Type: text/plain; name=log.txt\n\nnamed\n"
         "--b\nContent-Type: image/png\nContent-Disposition: inline\n\nPNG\n"
         "--b\nContent-Type: message/rfc822\n\nSubject: inner\n\ninner text\n--b--\n",
         "", U("body"), {QString(), QStringLiteral("log.txt"), QString(), QString()}},
        {"related parts: the root only",
         "Content-Type: multipart/related; boundary=b\n\n"
         "--b\nContent-Type: text/plain\n\nroot\n--b\nContent-Type: text/plain\n\nresource\n--b--\n",
         "", U("root"), {}},
        {"signed: the content, not the signature",
         "Content-Type: multipart/signed; boundary=b; protocol=\"application/pgp-signature\"\n\n"
         "--b\nContent-Type: text/plain\n\nsigned text\n"
         "--b\nContent-Type: application/pgp-signature\n\nSIG\n--b--\n",
         "", U("signed text"), {QString()}},
        {"a type without a subtype in a part is text",
         "Content-Type: multipart/mixed; boundary=b\n\n"
         "--b\nContent-Type: text; charset=iso-8859-1\n\nGr\xFC\xDF" "e\n--b--\n",
         "iso-8859-1", U("Grüße"), {}},
        {"HTML alone has no plain text",
         "Content-Type: multipart/mixed; boundary=b\n\n"
         "--b\nContent-Type: text/html\n\n<p>x</p>\n--b\nContent-Type: image/png\n\nPNG\n--b--\n",
         "", QStringLiteral("<none>"), {QString()}},
    };
    // Each row is parsed only for reading, the parser the list's workers use.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const auto msg = TMimeMessage::ParseForReading(r.message);
        ASSERT_TRUE(msg);
        QByteArray text;
        QString charset;
        const bool plain = msg->TextPart("plain", text, charset);
        EXPECT_EQ(plain ? Lines(CharsetStrToWide(text, charset)) : QStringLiteral("<none>"), r.body);
        if (plain) {
            EXPECT_EQ(charset, QString::fromLatin1(r.charset));
        }
        EXPECT_EQ(Attachments(*msg), r.attachments);
    }
}

// Only the first text may be cut short for a summary: a short text comes whole, footers and
// all, and a long one as its beginning (at least the bytes asked for).
TEST(MessageFiles, BeginningOfAJoinedBody)
{
    // The first part is 5000 bytes, far above the smaller limit asked for below, so the cut is
    // exercised.
    const QByteArray longText(5000, 'x');
    const auto msg = TMimeMessage::ParseForReading("Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" + longText
                                                   + "\n--b\n\nfooter\n--b--\n");
    ASSERT_TRUE(msg);
    QByteArray text;
    QString charset;
    // With a limit of 100 the result may run past 100 bytes but must still be a prefix of the
    // first part, so the footer is never appended.
    ASSERT_TRUE(msg->TextPart("plain", text, charset, 100));
    EXPECT_GE(text.size(), 100);
    EXPECT_TRUE(longText.startsWith(text));
    // With a limit above the whole message, the first part and the footer come joined by a blank
    // line. trimmed drops the line breaks at either end.
    ASSERT_TRUE(msg->TextPart("plain", text, charset, 10000));
    EXPECT_EQ(text.trimmed(), longText + "\n\nfooter");
}

// A text that merely begins with "From " is no mbox line: with no header after it, it is text.
TEST(MessageFiles, AFirstLineFromWithoutHeadersAfterItIsText)
{
    // The first input is prose that starts with "From". The second is an mbox-style line followed
    // at once by an empty line. In both cases no header follows, so the whole input must come back
    // as body with no Subject.
    for (const QByteArray &bytes : {QByteArray("From the desk of Alice\nDear Bob,\n"),
                                    QByteArray("From a@b.c Mon Jan  1 00:00:00 2024\n\nno headers\n")}) {
        const auto msg = TMimeMessage::ParseForReading(bytes);
        ASSERT_TRUE(msg);
        EXPECT_EQ(Body(*msg), Lines(QString::fromLatin1(bytes)));
        EXPECT_TRUE(msg->RawHeader("Subject").isEmpty());
    }
}

// Where a header block ends when no empty line ends it where it should, for each way of parsing.
TEST(MessageFiles, HeaderBlocksOfEveryShape)
{
    // subject and from are the raw header values expected, with "" meaning absent. body is
    // compared after Lines.
    const struct {
        const char *what;
        QByteArray bytes;
        const char *subject;
        const char *from;
        const char *body;
    } rows[] = {
        {"an empty line ends the headers", "Subject: s\nFrom: f\n\nbody\n", "s", "f", "body"},
        {"headers run into the body", "Subject: s\r\nFrom: f\r\nThe body begins\r\nmore: no field\r\n", "s", "f",
         "The body begins\nmore: no field"},
        {"a body line that looks like a field after the first one", "Subject: s\nHello Bob\nNote: at 10\nBye\n\nx\n",
         "s", "", "Hello Bob\nNote: at 10\nBye\n\nx"},
        {"a folded line that lost its blank", "Subject: a long\nsubject rest\nFrom: f\n\nbody\n", "a long subject rest",
         "f", "body"},
        {"headers alone", "Subject: s\nFrom: f", "s", "f", ""},
        {"an empty header block", "\nbody\n", "", "", "body"},
        {"text alone", "body\n", "", "", "body"},
        {"an mbox line and headers alone", "From a@b.c Mon Jan  1 00:00:00 2024\nSubject: s\n", "s", "", ""},
    };
    // Every shape is parsed all three ways, so where a header block ends must be decided the same
    // by each parser.
    for (const auto &r : rows) {
        for (TWay way : {TWay::ForReading, TWay::Whole, TWay::Loaded}) {
            SCOPED_TRACE(std::string(r.what) + ", " + WayName(way));
            const auto msg = ParseBy(way, r.bytes);
            ASSERT_TRUE(msg);
            // A folded line that lost its leading blank still joins the Subject, as the "a long
            // subject rest" row expects.
            EXPECT_EQ(msg->RawHeader("Subject"), QByteArray(r.subject));
            EXPECT_EQ(msg->RawHeader("From"), QByteArray(r.from));
            EXPECT_EQ(Body(*msg), U(r.body));
        }
    }
}
