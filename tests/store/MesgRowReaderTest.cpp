// The light row reader against the full MIME parse: the same row for every message of a corpus
// written by the benchmarks' corpus maker and for the odd message files of tests/data; what the
// light reader declines is read by the full parse.
#include "store/MesgRowReader.h"

#include "applib/GlobStrings.h"
#include "store/MesgSummary.h"
#include "store/MesgUtils.h"
#include "store/MimeMessage.h"
#include "platform/MessageHeaderScan.h"
#include "platform/mailstore.h"

#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

int g_LightCaptions = 0;
int g_RecordsFromHead = 0;
qsizetype g_LargestRead = 0; // the most bytes of the last message the store's record was made from

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Every column the row shows and sorts by, the attachment bit included.
void expectSameRow(const TMesgHeaderFields &light, const TMesgHeaderFields &full)
{
    EXPECT_EQ(light.Subject, full.Subject);
    EXPECT_EQ(light.FromRealName, full.FromRealName);
    EXPECT_EQ(light.FromEmail, full.FromEmail);
    EXPECT_EQ(light.ToRealName, full.ToRealName);
    EXPECT_EQ(light.ToEmail, full.ToEmail);
    EXPECT_EQ(light.MessageId, full.MessageId);
    EXPECT_EQ(light.InReplyTo, full.InReplyTo);
    EXPECT_EQ(light.References, full.References);
    EXPECT_EQ(light.ThreadRoot, full.ThreadRoot);
    EXPECT_EQ(light.DateSent, full.DateSent);
    EXPECT_EQ(int(light.Priority), int(full.Priority));
    EXPECT_EQ(light.Attachments, full.Attachments);
    EXPECT_EQ(light.QuotedPrintable, full.QuotedPrintable);
}

// The store's recorder asked with the start of the message, cut at every few hundred bytes as
// the store's reads may cut it: wherever it makes a record from what it was given rather than ask
// for more, the record holds the full parse's row.
void expectRecordsFromStartsAreTheFullParses(const QByteArray &bytes, const TMesgHeaderFields &full)
{
    const std::shared_ptr<const IMessageRecorder> recorder = MesgRowRecorder();
    std::uint64_t progress = 0; // carried on from each shorter start, as the store does
    for (qsizetype cut = 1; cut < bytes.size(); cut += cut < 64 ? 7 : 173) {
        SCOPED_TRACE(cut);
        bool needMore = false;
        std::uint64_t fresh = 0;
        const QByteArray fromScratch = recorder->Record(bytes.left(cut), false, needMore, fresh);
        const bool scratchNeedsMore = needMore;
        const QByteArray record = recorder->Record(bytes.left(cut), false, needMore, progress);
        // Going on from the last start gives what reading this start afresh gives.
        EXPECT_EQ(needMore, scratchNeedsMore);
        EXPECT_EQ(record, fromScratch);
        if (needMore)
            continue;
        progress = 0;
        TMesgHeaderFields recorded;
        QString caption;
        EXPECT_TRUE(DecodeMesgRowRecord(record, recorded, caption));
        expectSameRow(recorded, full);
    }
}

// Reads one message both ways; true when the light reader took it.
bool compareBothWays(const QString &path)
{
    SCOPED_TRACE(path.toStdString());
    const QByteArray bytes = fileBytes(path);
    TMesgHeaderFields full;
    ReadMesgRowFull(bytes, full);
    TMesgHeaderFields light;
    const bool taken = ReadMesgRowLight(bytes, light);
    if (taken)
        expectSameRow(light, full);
    // Whichever way the list reads it, the row is the full parse's row.
    TMesgHeaderFields either;
    EXPECT_EQ(ReadMesgRow(bytes, either), taken);
    expectSameRow(either, full);
    // The record the store makes when it first reads the file (from the header block alone
    // where that is enough, else from the whole file) holds the same row.
    const std::shared_ptr<const IMessageRecorder> recorder = MesgRowRecorder();
    bool fromHead = true;
    g_LargestRead = 0;
    const TMessageRecordMaker maker = [&](const QByteArray &Bytes, bool Whole, bool &NeedMore, std::uint64_t &Progress) {
        fromHead = fromHead && !Whole;
        g_LargestRead = std::max(g_LargestRead, Bytes.size());
        return recorder->Record(Bytes, Whole, NeedMore, Progress);
    };
    const TMessageFileInfo info = ReadMessageFileInfo(path.toStdString(), maker);
    EXPECT_TRUE(info.Ok);
    expectRecordsFromStartsAreTheFullParses(bytes, full);
    if (bytes.isEmpty()) {
        EXPECT_TRUE(info.Record.isEmpty()); // read again when the file is filled
    } else {
        TMesgHeaderFields recorded;
        QString recordedCaption;
        EXPECT_TRUE(DecodeMesgRowRecord(info.Record, recorded, recordedCaption));
        expectSameRow(recorded, full);
        EXPECT_TRUE(recordedCaption.isNull());
        if (fromHead) {
            ++g_RecordsFromHead;
            // Only a single part's header block or an attachment's part headers say all before
            // the end of the file.
            EXPECT_TRUE(full.Attachments || !bytes.contains("multipart/"));
        }
    }
    // The caption lines, where the light reader sums the message up itself.
    QString caption;
    if (MesgSummaryLight(bytes, MesgListSummaryLineChars, caption)) {
        ++g_LightCaptions;
        std::unique_ptr<TMimeMessage> msg = TMimeMessage::ParseForReading(bytes);
        EXPECT_EQ(caption.split(QStringLiteral("\r\n")),
                  MesgSummaryText(*msg, {}, MesgListSummaryLineChars).split(QStringLiteral("\r\n")));
    }
    return taken;
}

class MesgRowReader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
    }
};

TEST_F(MesgRowReader, GivesTheFullParsesRowForEveryCorpusMessage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("Maildir"));
    QProcess maker;
    maker.start(QStringLiteral(VOXTRAIL_CORPUS_MAKER), {root, QStringLiteral("600"), QStringLiteral("-"),
                                                         QStringLiteral("11")});
    ASSERT_TRUE(maker.waitForFinished(120000));
    ASSERT_EQ(maker.exitCode(), 0) << maker.readAllStandardError().toStdString();

    int files = 0;
    int taken = 0;
    g_LightCaptions = 0;
    g_RecordsFromHead = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.contains(QLatin1String("/cur/")) && !path.contains(QLatin1String("/new/")))
            continue;
        ++files;
        taken += compareBothWays(path) ? 1 : 0;
    }
    EXPECT_EQ(files, 600);
    EXPECT_GT(g_LightCaptions, 100); // the corpus's plain single-part messages
    EXPECT_GT(g_RecordsFromHead, 100); // their records need no more than the header block
    // The corpus is ordinary mail: the light reader reads all of it.
    EXPECT_EQ(taken, files);
}

TEST_F(MesgRowReader, GivesTheFullParsesRowForOddMessageFiles)
{
    // Whether the light reader takes each; the rest must come from the full parse.
    const struct
    {
        const char *File;
        bool Light;
    } cases[] = {
        {"encoded-words.eml", true},        {"raw-utf8-headers.eml", true}, {"mbox-from-line.eml", true},
        {"quoted-mbox-from-line.eml", true}, {"png-only.eml", true},         {"pdf-only.eml", true},
        {"list-footer.eml", true},          {"alternative.eml", true},      {"attachments-only.eml", true},
        {"no-body.eml", true},              {"empty.eml", false},           {"no-headers.eml", false},
        {"headers-into-body.eml", false},   {"type-without-subtype.eml", false},
    };
    const QString dir = QStringLiteral(VOXTRAIL_SOURCE_DIR "/tests/data/messages/");
    int listed = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(compareBothWays(dir + QLatin1String(c.File)), c.Light) << c.File;
        ++listed;
    }
    // No fixture is left out.
    EXPECT_EQ(QDir(dir).entryList({QStringLiteral("*.eml")}, QDir::Files).size(), listed);
}

// Malformed headers: the list's row and the opened message read them alike, whichever reader
// made the row (one reading of a Date, the first of repeated fields, a leading continuation
// line dropped).
TEST_F(MesgRowReader, BothReadersAndTheOpenedMessageAgreeOnMalformedHeaders)
{
    const qint64 jul11 = QDateTime(QDate(2004, 7, 11), QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch();
    const qint64 unset = -1; // not checked beyond the agreement
    const struct {
        QByteArray Header;
        qint64 Date;
        QString Subject;
    } cases[] = {
        {"Date: Sun, 11 Jul 2004 16:09:2h\n", 0, {}},
        {"Date: 11 Jul 2004\n", jul11, {}},
        {"Date: Sun, 11 Jul 2004\n", jul11, {}},
        {"Date: 16.09.27\n", 0, {}},
        {"Date: 31 Feb 2004 10:00:00 +0000\n", 0, {}},
        {"Date: 29 Feb 2003 10:00:00 +0000\n", 0, {}},
        {"Date: 29 Feb 2004 10:00:00 +0000\n", QDateTime(QDate(2004, 2, 29), QTime(10, 0), QTimeZone::utc()).toMSecsSinceEpoch(), {}},
        {"Date: Sun, 11 Jul 2004 16:09:27 +0200 (CEST)\n", jul11 + (14 * 3600 + 9 * 60 + 27) * 1000LL, {}},
        {"Date: 11-Jul-04 16:09 PDT\n", jul11 + (23 * 3600 + 9 * 60) * 1000LL, {}},
        {"Date: Sun, 11 Jul 2004 24:00:00 +0000\n", 0, {}},
        {"Date: Sun, 11 Jul 2004 16:09:27 +0299\n", 0, {}},
        {"Date: \n", 0, {}},
        {"Date: 11 Jul 2004\nDate: 12 Jul 2004\n", jul11, {}},
        {"Date: yesterday\nDate: 12 Jul 2004\n", 0, {}},
        // The first Content-Type gives the charset of raw 8-bit text, as Python reads it.
        {"Content-Type: text/plain; charset=koi8-r\nContent-Type: text/plain; charset=utf-8\n"
         "Subject: \xf0\xd2\xc9\xd7\xc5\xd4\n",
         unset, QStringLiteral("Привет")},
        {"Content-Type: text/plain;\n charset=utf-8\ncontent-type : text/plain; charset=koi8-r\n"
         "Subject: \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n",
         unset, QStringLiteral("Привет")},
        {"Content-Transfer-Encoding: quoted-printable\nContent-Transfer-Encoding: 7bit\n", unset, {}},
        // Charset labels the program does not know, in the row and in the caption.
        {"Content-Type: text/plain; charset=x-no-such-charset\nSubject: caf\xe9\n", unset, {}},
        {"Content-Type: text/plain; charset=\"utf8\"\nSubject: caf\xc3\xa9\n", unset, {}},
        {"Content-Type: text/plain; charset=latin1\nSubject: caf\xe9\n", unset, {}},
        {"Content-Type: text/plain; charset=\"\"\nSubject: caf\xe9\n", unset, {}},
        // A continuation line with nothing to continue goes; the fields after it stay.
        {" folded away\nSubject: kept\n", unset, QStringLiteral("kept")},
        {"\t\n  two lines\nSubject: kept\n", unset, QStringLiteral("kept")},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Header.toStdString());
        QByteArray bytes = c.Header;
        if (!bytes.contains("Subject:"))
            bytes += "Subject: malformed\n";
        bytes += "From: Ann <ann@example.org>\nTo: bob@example.org\nMessage-ID: <m@example.org>\n\nbody\n";
        const QString path = dir.filePath(QString::number(++n) + QStringLiteral(".eml"));
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        compareBothWays(path);
        TMesgHeaderFields row;
        ReadMesgRow(bytes, row);
        std::unique_ptr<TMimeMessage> opened = TMimeMessage::Parse(bytes);
        ASSERT_TRUE(opened);
        EXPECT_EQ(row.DateSent, opened->DateMSecs());
        if (c.Date != unset) {
            EXPECT_EQ(row.DateSent, c.Date);
        }
        if (!c.Subject.isNull()) {
            EXPECT_EQ(row.Subject, c.Subject);
        }
        EXPECT_EQ(row.FromEmail, QStringLiteral("ann@example.org"));
        QByteArray text;
        QString charset;
        opened->BodyText(text, charset);
        EXPECT_EQ(text, "body\n");
    }
}

// The store reads a file's first few KB and more only as needed: header blocks longer than
// that first read, single part or multipart, a body right at the read's edge.
TEST_F(MesgRowReader, TheStoresRecordIsTheFullParsesRowWhateverTheHeaderLength)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray received;
    for (int i = 0; i < 120; ++i)
        received += "Received: from relay" + QByteArray::number(i) + ".example.org by mx.example.org; Tue, 1 Jul 2003\n";
    const QByteArray head = "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: =?utf-8?q?gr=C3=BC=C3=9Fe?=\n"
                            "Date: Tue, 1 Jul 2003 10:52:37 +0200\nMIME-Version: 1.0\n";
    const QByteArray multipart = "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\n\n"
                                 "text\n--b1\nContent-Type: application/pdf\nContent-Disposition: attachment; "
                                 "filename=\"a.pdf\"\n\nJVBERi0=\n--b1--\n";
    const QByteArray edge(4096 - head.size() - 1, 'x');
    const QByteArray body = QByteArray(40000, 'y') + "\n"; // longer than the header reads
    const QList<QByteArray> messages = {
        received + head + "\n" + body,
        received + head + multipart + body,
        head + multipart,
        head.left(head.size() - 1) + "\nX-Pad: " + edge + "\n\n" + body,
        head + "X-Priority: 1\n\n" + body,
    };
    g_RecordsFromHead = 0;
    for (int i = 0; i < messages.size(); ++i) {
        const QString path = dir.filePath(QStringLiteral("m%1.eml").arg(i));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(messages[i]);
        out.close();
        EXPECT_TRUE(compareBothWays(path)) << i;
    }
    // The single-part ones and the multipart one whose attachment's part headers come before its
    // long rest (a short file is read whole at once).
    EXPECT_EQ(g_RecordsFromHead, 4);
}

// A multipart message is read only as far as its parts decide the attachment mark, in steps
// whose edges may fall anywhere: an attachment's part headers after a long text part or a whole
// nested alternative decide it early; text parts alone only at the closing boundary; what the
// light reader declines (a line that only looks like a boundary) is read whole by the full parse.
TEST_F(MesgRowReader, TheStoresRecordReadsAMultipartMessageAsFarAsItsPartsDecide)
{
    const QByteArray head = "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: parts\n"
                            "Date: Tue, 1 Jul 2003 10:52:37 +0200\nMIME-Version: 1.0\n";
    const auto text = [](int lines) {
        QByteArray t;
        for (int i = 0; i < lines; ++i)
            t += "a line of text that is long enough to fill the part " + QByteArray::number(i) + "\n";
        return t;
    };
    const QByteArray pdf = "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"a.pdf\"\n"
                           "Content-Transfer-Encoding: base64\n\n" + QByteArray(30000, 'J') + "\n";
    const QByteArray mixed = "Content-Type: multipart/mixed; boundary=\"b1\"\n\n";
    const struct
    {
        const char *Name;
        QByteArray Bytes;
        bool Attachments;
        bool Early; // the record is made before the end of the file
    } cases[] = {
        {"attachment after a long text", head + mixed + "--b1\nContent-Type: text/plain\n\n" + text(300) + "--b1\n" + pdf
                                             + "--b1--\n",
         true, true},
        {"attachment headers across the first read's edge",
         head + mixed + "--b1\nContent-Type: text/plain\n\n" + text(4096 / 58 - 2) + "--b1\n" + pdf + "--b1--\n", true,
         true},
        {"text parts only", head + "Content-Type: multipart/alternative; boundary=\"b2\"\n\n--b2\nContent-Type: text/plain\n\n"
                                + text(300) + "--b2\nContent-Type: text/html\n\n<p>" + text(300) + "--b2--\n",
         false, false},
        {"attachment after a nested alternative",
         head + mixed + "--b1\nContent-Type: multipart/alternative; boundary=\"b2\"\n\n--b2\nContent-Type: text/plain\n\n"
             + text(100) + "--b2\nContent-Type: text/html\n\n" + text(100) + "--b2--\n\n--b1\n" + pdf + "--b1--\n",
         true, true},
        {"a boundary look-alike in the text", head + mixed + "--b1\nContent-Type: text/plain\n\n" + text(100)
                                                  + "--b1 and more\n" + text(100) + "--b1\n" + pdf + "--b1--\n",
         true, false},
        {"a boundary look-alike in the attachment",
         head + mixed + "--b1\nContent-Type: text/plain\n\n" + text(100) + "--b1\n" + pdf + "--b1 and more\n"
             + QByteArray(20000, 'J') + "\n--b1--\n",
         true, true},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const QString path = dir.filePath(QString::fromUtf8(c.Name) + QStringLiteral(".eml"));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.Bytes);
        out.close();
        compareBothWays(path);
        TMesgHeaderFields full;
        ReadMesgRowFull(c.Bytes, full);
        EXPECT_EQ(full.Attachments, c.Attachments);
        if (c.Early)
            EXPECT_LT(g_LargestRead, c.Bytes.size() - 10000);
        else
            EXPECT_EQ(g_LargestRead, c.Bytes.size());
    }
}

// Rows of a store carry what the store gave; the reader's date, priority and attachment bit
// for the odd cases are spelled out here, so that both ways cannot agree on a wrong value.
TEST_F(MesgRowReader, ReadsTheOddCasesRight)
{
    const QString dir = QStringLiteral(VOXTRAIL_SOURCE_DIR "/tests/data/messages/");
    TMesgHeaderFields f;
    ASSERT_TRUE(ReadMesgRowLight(fileBytes(dir + QStringLiteral("encoded-words.eml")), f));
    EXPECT_EQ(f.FromRealName, QString::fromUtf8("Jörg Müller"));
    EXPECT_EQ(f.ToRealName, QString::fromUtf8("Привет"));
    EXPECT_EQ(f.ToEmail, QStringLiteral("ivan@example.ru"));
    EXPECT_EQ(f.Subject, QString::fromUtf8("Привет会田При"));
    EXPECT_EQ(f.MessageId, QByteArray("<encoded@example.org>"));
    EXPECT_EQ(f.ThreadRoot, QByteArray("<a@example.org>"));
    EXPECT_EQ(f.InReplyTo, QByteArray("<b@example.org>"));
    EXPECT_EQ(f.DateSent, Q_INT64_C(1057049557000));
    EXPECT_EQ(f.Priority, mpHigh);
    EXPECT_TRUE(f.QuotedPrintable);
    EXPECT_FALSE(f.Attachments);

    f = TMesgHeaderFields();
    ASSERT_TRUE(ReadMesgRowLight(fileBytes(dir + QStringLiteral("attachments-only.eml")), f));
    EXPECT_TRUE(f.Attachments);
    f = TMesgHeaderFields();
    ASSERT_TRUE(ReadMesgRowLight(fileBytes(dir + QStringLiteral("alternative.eml")), f));
    EXPECT_FALSE(f.Attachments);
    EXPECT_EQ(f.InReplyTo, QByteArray("<agenda@example.org>"));
}

// A list loads its rows from the cache's records without their captions, read straight from the
// record's bytes: the fields are those the stream decode gives (null and empty texts and ids
// told apart, texts beyond the basic plane, long ones), the caption is only reported, and a
// record cut short anywhere or with more after its caption is refused both ways.
TEST_F(MesgRowReader, DecodesARecordsFieldsWithoutItsCaption)
{
    TMesgHeaderFields parsed;
    ReadMesgRowFull(fileBytes(QStringLiteral(VOXTRAIL_SOURCE_DIR "/tests/data/messages/encoded-words.eml")), parsed);
    TMesgHeaderFields odd;
    odd.Subject = QString::fromUtf8("Re: 😀 Grüße [3] ") + QString(300, QChar(u'\u00e9'));
    odd.FromRealName = QStringLiteral("");
    odd.ToEmail = QString::fromUtf8("𐐀@example.org");
    odd.MessageId = QByteArray("", 0);
    odd.References = QByteArray(70000, 'r');
    odd.DateSent = -1;
    odd.Priority = mpHighest;
    odd.Attachments = true;
    const struct
    {
        const char *Name;
        const TMesgHeaderFields &Fields;
    } rows[] = {{"parsed", parsed}, {"odd", odd}, {"empty", TMesgHeaderFields()}};
    const QString captions[] = {QString(), QStringLiteral(""), QString::fromUtf8("From: Jörg\r\nSubject: Привет\r\n\r\nline")};
    const auto sameNulls = [](const TMesgHeaderFields &a, const TMesgHeaderFields &b) {
        for (auto text : {&TMesgHeaderFields::Subject, &TMesgHeaderFields::FromRealName, &TMesgHeaderFields::FromEmail,
                          &TMesgHeaderFields::ToRealName, &TMesgHeaderFields::ToEmail})
            EXPECT_EQ((a.*text).isNull(), (b.*text).isNull());
        for (auto id : {&TMesgHeaderFields::MessageId, &TMesgHeaderFields::InReplyTo, &TMesgHeaderFields::References,
                        &TMesgHeaderFields::ThreadRoot})
            EXPECT_EQ((a.*id).isNull(), (b.*id).isNull());
    };
    for (const auto &row : rows)
        for (const QString &expectedCaption : captions) {
            SCOPED_TRACE(testing::Message() << row.Name << ", caption of " << expectedCaption.size());
            const QByteArray record = EncodeMesgRowRecord(row.Fields, expectedCaption);
            {
                // Byte for byte what the data stream writes, as the records already stored hold.
                QByteArray streamed;
                QDataStream out(&streamed, QIODevice::WriteOnly);
                out.setVersion(QDataStream::Qt_6_0);
                const TMesgHeaderFields &f = row.Fields;
                out << quint8(record.isEmpty() ? 0 : record.at(0)) << f.Subject << f.FromRealName << f.FromEmail
                    << f.ToRealName << f.ToEmail << f.MessageId << f.InReplyTo << f.References << f.ThreadRoot
                    << qint64(f.DateSent) << quint8(f.Priority) << f.Attachments << f.QuotedPrintable << expectedCaption;
                EXPECT_EQ(record, streamed);
            }
            TMesgHeaderFields whole, light;
            QString caption;
            ASSERT_TRUE(DecodeMesgRowRecord(record, whole, caption));
            bool hasCaption = expectedCaption.isEmpty(); // the opposite, so the decode must set it
            ASSERT_TRUE(DecodeMesgRowFields(record, light, hasCaption));
            EXPECT_EQ(hasCaption, !expectedCaption.isEmpty());
            EXPECT_EQ(caption, expectedCaption);
            expectSameRow(light, whole);
            expectSameRow(light, row.Fields);
            sameNulls(light, whole);
            EXPECT_EQ(CompareMesgSubjectKeys(light.Subject, light.SubjectKey, whole.Subject, whole.SubjectKey), 0);

            TMesgHeaderFields refused;
            for (qsizetype cut = 0; cut < record.size(); cut += cut < 64 ? 1 : 97) {
                EXPECT_FALSE(DecodeMesgRowRecord(record.left(cut), refused, caption)) << cut;
                EXPECT_FALSE(DecodeMesgRowFields(record.left(cut), refused, hasCaption)) << cut;
            }
            const QByteArray longer = record + QByteArray(1, '\0');
            EXPECT_FALSE(DecodeMesgRowRecord(longer, refused, caption));
            EXPECT_FALSE(DecodeMesgRowFields(longer, refused, hasCaption));
        }
}

// A large folder's rows repeat a few names and addresses (and the subjects of a thread): every
// road a row's fields take (the light reader, the full parse, a cached record) shares such a
// text with the rows before it instead of keeping a copy per row.
TEST_F(MesgRowReader, RowsShareTheTextsTheyRepeat)
{
    const auto message = [](int n) {
        return QByteArray("From: Anna Berg <anna.berg@example.org>\r\n"
                          "To: Boris Petrov <boris.petrov@example.net>\r\n"
                          "Subject: Re: budget review for next week\r\n"
                          "Message-ID: <share.")
               + QByteArray::number(n) + "@example.org>\r\n\r\nbody " + QByteArray::number(n) + "\r\n";
    };
    TMesgHeaderFields first, light, full, cached;
    ASSERT_TRUE(ReadMesgRow(message(1), first));
    ASSERT_TRUE(ReadMesgRowLight(message(2), light));
    ReadMesgRowFull(message(3), full);
    bool hasCaption = false;
    ASSERT_TRUE(DecodeMesgRowFields(EncodeMesgRowRecord(light, QString()), cached, hasCaption));
    for (const TMesgHeaderFields *other : {&light, &full, &cached}) {
        EXPECT_TRUE(other->Subject.isSharedWith(first.Subject));
        EXPECT_TRUE(other->FromRealName.isSharedWith(first.FromRealName));
        EXPECT_TRUE(other->FromEmail.isSharedWith(first.FromEmail));
        EXPECT_TRUE(other->ToRealName.isSharedWith(first.ToRealName));
        EXPECT_TRUE(other->ToEmail.isSharedWith(first.ToEmail));
        EXPECT_NE(other->MessageId, first.MessageId);
    }
    EXPECT_EQ(first.ToEmail, QStringLiteral("boris.petrov@example.net"));
    // The texts are shared, not made equal by mistake: another sender is another text.
    TMesgHeaderFields stranger;
    ASSERT_TRUE(ReadMesgRow(QByteArray("From: Chen Wei <chen.wei@example.org>\r\nSubject: x\r\n\r\n"), stranger));
    EXPECT_EQ(stranger.FromEmail, QStringLiteral("chen.wei@example.org"));
    EXPECT_FALSE(stranger.FromEmail.isSharedWith(first.FromEmail));
}

} // namespace
