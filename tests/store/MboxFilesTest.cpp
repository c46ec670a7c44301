// Mailbox files: the From line date, mboxrd quoting on writing and reading, the layout other
// tools read, files other tools wrote, and refusing files that are no mailbox.
#include "store/MboxFiles.h"

#include "applib/GlobStrings.h"
#include "store/MLists.h"
#include "store/MesgUtils.h"
#include "store/MimeMessage.h"
#include "support/FailingStream.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstring>

namespace {

QByteArray ReadAll(TStream &S)
{
    QByteArray B(static_cast<qsizetype>(S.Size()), '\0');
    S.SetPosition(0);
    S.ReadBuffer(B.data(), B.size());
    return B;
}

QByteArray FileBytes(const QString &Path)
{
    QFile F(Path);
    EXPECT_TRUE(F.open(QIODevice::ReadOnly)) << Path.toStdString();
    return F.readAll();
}

// Writes each message with WriteChunk bytes per write (0: all at once).
QByteArray WriteMbox(const QList<QByteArray> &Messages, int WriteChunk = 0)
{
    TFastMemoryStream Out;
    {
        TMboxWriter W(Out);
        const QDateTime Date(QDate(2024, 2, 5), QTime(8, 15), QTimeZone::utc());
        for (const QByteArray &M : Messages) {
            W.BeginMessage(QStringLiteral("ann@example.org"), Date);
            const int Step = WriteChunk > 0 ? WriteChunk : std::max<int>(1, static_cast<int>(M.size()));
            for (qsizetype I = 0; I < M.size(); I += Step)
                W.Body().WriteBuffer(M.constData() + I, std::min<qsizetype>(Step, M.size() - I));
            W.EndMessage();
        }
        W.Flush();
    }
    return ReadAll(Out);
}

QList<QByteArray> ReadMbox(const QByteArray &Bytes)
{
    TFastMemoryStream In;
    In.WriteBuffer(Bytes.constData(), Bytes.size());
    In.SetPosition(0);
    TMboxReader R(In);
    QList<QByteArray> Result;
    QByteArray M;
    while (R.Next(M))
        Result.append(M);
    return Result;
}

QList<QByteArray> SourceMessages(const QStringList &Names)
{
    QList<QByteArray> Result;
    for (const QString &N : Names)
        Result.append(FileBytes(testenv::dataPath(QStringLiteral("mbox/src/") + N)));
    return Result;
}

const QStringList kPythonSources = {QStringLiteral("1-plain.eml"), QStringLiteral("2-utf8.eml"),
                                    QStringLiteral("3-crlf.eml"), QStringLiteral("4-multipart.eml")};

} // namespace

TEST(MboxDate, EnglishNamesInUtcWhateverTheLocale)
{
    const QLocale Saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const struct {
        QDateTime Date;
        const char *Expected;
    } Rows[] = {
        {QDateTime(QDate(2024, 1, 4), QTime(0, 0, 0), QTimeZone::utc()), "Thu Jan  4 00:00:00 2024"},
        {QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59), QTimeZone::utc()), "Sun Dec 31 23:59:59 2023"},
        // An hour east of UTC: the line gives the same moment in UTC, on the day before.
        {QDateTime(QDate(2024, 3, 1), QTime(0, 30, 5), QTimeZone(3600)), "Thu Feb 29 23:30:05 2024"},
        {QDateTime(QDate(999, 5, 17), QTime(7, 8, 9), QTimeZone::utc()), "Fri May 17 07:08:09  999"},
        {QDateTime(), "Thu Jan  1 00:00:00 1970"},
    };
    for (const auto &R : Rows)
        EXPECT_EQ(FormatMboxDate(R.Date).toStdString(), R.Expected);
    QLocale::setDefault(Saved);
}

TEST(MboxWrite, LayoutOfTwoMessages)
{
    TFastMemoryStream Out;
    TMboxWriter W(Out);
    const QDateTime Date(QDate(2024, 2, 5), QTime(8, 15), QTimeZone::utc());
    const QByteArray First = "Subject: a\n\nFrom me\n>From you\nFromage\n";
    const QByteArray Second = "Subject: b\n\nno final break";
    W.WriteMessage(QStringLiteral("ann@example.org"), Date, First.constData(), First.size());
    // An empty sender leaves the place empty; blanks and line breaks in it cannot break the line.
    W.WriteMessage(QString(), Date, Second.constData(), Second.size());
    W.WriteMessage(QStringLiteral("a b\nFrom x"), Date, "x\n", 2);
    W.Flush();
    EXPECT_EQ(W.MessageCount(), 3);
    EXPECT_EQ(ReadAll(Out).toStdString(),
              "From ann@example.org Mon Feb  5 08:15:00 2024\n"
              "Subject: a\n\n>From me\n>>From you\nFromage\n"
              "\n"
              "From  Mon Feb  5 08:15:00 2024\n"
              "Subject: b\n\nno final break\n"
              "\n"
              "From a_b_From_x Mon Feb  5 08:15:00 2024\n"
              "x\n"
              "\n");
}

TEST(MboxWrite, QuotingDoesNotDependOnWriteSizes)
{
    const QByteArray Body = "From start\n>From one\n>>>From three\n>>From\n>From_x\nFrom\n>\n>>\nFro\nFrom x\nFrom ";
    const QByteArray Quoted =
        ">From start\n>>From one\n>>>>From three\n>>From\n>From_x\nFrom\n>\n>>\nFro\n>From x\n>From ";
    const QByteArray Whole = WriteMbox({Body});
    for (int Chunk : {1, 2, 3, 5, 7, 64}) {
        EXPECT_EQ(WriteMbox({Body}, Chunk), Whole) << "chunk " << Chunk;
    }
    const QByteArray Head = "From ann@example.org Mon Feb  5 08:15:00 2024\n";
    EXPECT_EQ(Whole.toStdString(), (Head + Quoted + "\n\n").toStdString());
    // Reading takes exactly one ">" off again (and keeps the break the writer added).
    EXPECT_EQ(ReadMbox(Whole), QList<QByteArray>{Body + "\n"});
}

TEST(MboxRoundTrip, MessagesComeBackByteForByte)
{
    QByteArray Long = "Subject: long line\n\n";
    Long += QByteArray(200 * 1024, 'x') + "\nFrom inside\n";
    const QList<QByteArray> Messages = {
        "Subject: plain\n\nhello\n",
        "Subject: ends in empty lines\n\nbody\n\n\n",
        "Subject: crlf\r\n\r\nline\r\n\r\nFrom me\r\n\r\n",
        "From nobody Mon Feb  5 08:15:00 2024\nSubject: starts like a From line\n\nx\n",
        "Subject: quoted\n\n>From a\n>>From b\n\nFrom c\n",
        "Subject: looks like a separator\n\n\nFrom someone Thu Jan  4 00:00:00 2024\nstill the same\n",
        Long,
    };
    EXPECT_EQ(ReadMbox(WriteMbox(Messages)), Messages);
    EXPECT_EQ(ReadMbox(WriteMbox(Messages, 3)), Messages);
}

TEST(MboxRead, RefusesFilesThatAreNoMailboxBeforeGivingAnyMessage)
{
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
    const char *Rows[] = {
        "From: ann@example.org\nSubject: an .eml file\n\nFrom x Mon Feb  5 08:15:00 2024\n",
        "Return-Path: <ann@example.org>\n\nbody\n",
        "\n\nJust text after empty lines.\n",
        "\xef\xbb\xbf" "Subject: x\n\ny\n",
        "from ann Mon Feb  5 08:15:00 2024\n",
        "Just some text.",
        // A letter, not a mailbox: its first line merely begins with "From ".
        "From the desk of Ann Smith\nDear all,\n\nFrom ann Mon Feb  5 08:15:00 2024\n",
        "From a\nSubject: x\n\ny\n",
    };
    for (const char *Row : Rows) {
        TFastMemoryStream In;
        In.WriteBuffer(Row, static_cast<std::int64_t>(std::strlen(Row)));
        In.SetPosition(0);
        TMboxReader R(In);
        QByteArray M;
        try {
            R.Next(M);
            ADD_FAILURE() << "taken as a mailbox: " << Row;
        } catch (const EMboxFormatError &E) {
            EXPECT_EQ(E.Message(), LangText(QStringLiteral("Error"), QStringLiteral("NotMbox")));
            EXPECT_FALSE(E.Message().isEmpty());
        }
        EXPECT_TRUE(M.isEmpty());
    }
}

TEST(MboxRead, EdgesOfTheFormat)
{
    const struct {
        const char *Name;
        QByteArray File;
        QList<QByteArray> Messages;
    } Rows[] = {
        {"empty file", "", {}},
        {"From line only", "From ann Mon Feb  5 08:15:00 2024\n", {}},
        {"no empty line at the end", "From a Mon Feb  5 08:15:00 2024\nSubject: x\n\nlast", {"Subject: x\n\nlast"}},
        {"empty line at the end dropped", "From a Mon Feb  5 08:15:00 2024\nSubject: x\n\nbody\n\n",
         {"Subject: x\n\nbody\n"}},
        // The layout with CR LF between messages that Windows tools write.
        {"CR LF layout",
         "From a Mon Feb  5 08:15:00 2024\r\nSubject: 1\r\n\r\none\r\n\r\nFrom b Mon Feb  5 08:15:00 2024\r\n"
         "Subject: 2\r\n\r\ntwo\r\n",
         {"Subject: 1\r\n\r\none\r\n", "Subject: 2\r\n\r\ntwo\r\n"}},
        // Only a From line with a date starts a message, after an empty line or not.
        {"undated From after an empty line is text",
         "From a Mon Feb  5 08:15:00 2024\nSubject: 1\n\nbody\n\nFrom here on\nmore\n",
         {"Subject: 1\n\nbody\n\nFrom here on\nmore\n"}},
        {"plain From line stays", "From a Mon Feb  5 08:15:00 2024\nSubject: 1\n\nbody\nFrom here on\n",
         {"Subject: 1\n\nbody\nFrom here on\n"}},
        {"dated From line without empty line",
         "From a Mon Feb  5 08:15:00 2024\nSubject: 1\n\nbody\nFrom b Tue Feb  6 18:00:00 2024\nSubject: 2\n\ntwo\n",
         {"Subject: 1\n\nbody\n", "Subject: 2\n\ntwo\n"}},
        // What some tools put before the first message: empty lines, a byte-order mark.
        {"empty lines before the first From line", "\n\r\nFrom a Mon Feb  5 08:15:00 2024\nSubject: x\n\nbody\n",
         {"Subject: x\n\nbody\n"}},
        {"byte-order mark", "\xef\xbb\xbf" "From a Mon Feb  5 08:15:00 2024\nSubject: x\n\nbody\n", {"Subject: x\n\nbody\n"}},
        {"byte-order mark and an empty line", "\xef\xbb\xbf\nFrom a Mon Feb  5 08:15:00 2024\nSubject: x\n\nbody\n",
         {"Subject: x\n\nbody\n"}},
        {"nothing but empty lines", "\n\n", {}},
        // A sender with a blank in it still leaves a dated From line.
        {"sender with a blank",
         "From john doe@example.org Mon Feb  5 08:15:00 2024\nSubject: 1\n\none\n\n"
         "From john doe@example.org Tue Feb  6 18:00:00 2024\nSubject: 2\n\ntwo\n",
         {"Subject: 1\n\none\n", "Subject: 2\n\ntwo\n"}},
        {"empty messages skipped",
         "From a Mon Feb  5 08:15:00 2024\nFrom b Mon Feb  5 08:15:00 2024\n\nFrom c Mon Feb  5 08:15:00 2024\nx\n",
         {"x\n"}},
    };
    for (const auto &R : Rows)
        EXPECT_EQ(ReadMbox(R.File), R.Messages) << R.Name;
}

// Writers that do not quote body lines: their "From " lines stay text, and a Content-Length
// header that lands on the next message is honoured.
TEST(MboxRead, UnquotedBodiesAndContentLength)
{
    const QByteArray From1 = "From ann@example.org Mon Feb  5 08:15:00 2024\n";
    const QByteArray From2 = "From bob@example.org Tue Feb  6 18:00:00 2024\n";
    const QByteArray Next = "Subject: next\n\nsecond\n";
    const QByteArray Unquoted = "Subject: plans\n\nHello,\n\nFrom what I understand, we meet at 10.\n";
    // A body that looks like two messages: only the count tells it is one.
    const QByteArray Tricky = "\nFrom carl@example.org Wed Feb  7 09:00:00 2024\nSubject: quoted in full\n\n>From x\n";
    const QByteArray Counted = "Subject: counted\nContent-Length: " + QByteArray::number(Tricky.size()) + "\n\n" + Tricky;
    QByteArray Big = QByteArray(100 * 1024, 'x') + "\n\n" + From2 + QByteArray(100 * 1024, 'y') + "\n";
    const QByteArray BigCounted = "Subject: big\ncontent-length:  " + QByteArray::number(Big.size()) + " \n\n" + Big;
    const QByteArray CrLfBody = "line\r\n\r\nFrom dan Thu Feb  8 10:00:00 2024\r\nstill one\r\n";
    const QByteArray CrLf =
        "Subject: crlf\r\nContent-Length: " + QByteArray::number(CrLfBody.size()) + "\r\n\r\n" + CrLfBody;
    const auto WithLength = [&](int Delta) {
        return "Subject: wrong\nContent-Length: " + QByteArray::number(Tricky.size() + Delta) + "\n\n" + Tricky;
    };
    const struct {
        const char *Name;
        QByteArray File;
        QList<QByteArray> Messages;
    } Rows[] = {
        {"unquoted From after an empty line", From1 + Unquoted + "\n" + From2 + Next, {Unquoted, Next}},
        {"count lands on the separator", From1 + Counted + "\n" + From2 + Next, {Counted, Next}},
        {"count lands on the From line", From1 + Counted + From2 + Next, {Counted, Next}},
        {"count lands on the end", From1 + Counted, {Counted}},
        {"count lands on a final empty line", From1 + Counted + "\n", {Counted}},
        {"count far beyond the buffer", From1 + BigCounted + "\n" + From2 + Next, {BigCounted, Next}},
        {"count over CR LF", From1 + CrLf + "\r\n" + From2 + Next, {CrLf, Next}},
        // A count that lands elsewhere is not the writer's: the dated From line splits as usual.
        {"count one short", From1 + WithLength(-1) + "\n" + From2 + Next,
         {"Subject: wrong\nContent-Length: " + QByteArray::number(Tricky.size() - 1) + "\n\n",
          "Subject: quoted in full\n\nFrom x\n", Next}},
        {"count past the end", From1 + WithLength(1000),
         {"Subject: wrong\nContent-Length: " + QByteArray::number(Tricky.size() + 1000) + "\n\n",
          "Subject: quoted in full\n\nFrom x\n"}},
    };
    for (const auto &R : Rows)
        EXPECT_EQ(ReadMbox(R.File), R.Messages) << R.Name;

    // The same through a file, where the look-ahead seeks in the file.
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    const QString Path = Dir.filePath(QStringLiteral("counted.mbox"));
    {
        QFile F(Path);
        ASSERT_TRUE(F.open(QIODevice::WriteOnly));
        F.write(From1 + BigCounted + "\n" + From2 + Unquoted);
    }
    TFileStream File(Path, TFileStream::fmOpenRead);
    TMboxReader Reader(File);
    QList<QByteArray> Read;
    QByteArray M;
    while (Reader.Next(M))
        Read.append(M);
    EXPECT_EQ(Read, (QList<QByteArray>{BigCounted, Unquoted}));
}

TEST(MboxFromLine, WhatCountsAsADatedFromLine)
{
    const struct {
        const char *Line;
        bool Dated;
    } Rows[] = {
        {"From MAILER-DAEMON Sat Dec 12 14:05:40 2026", true},
        {"From nobody Mon Feb  5 08:15:00 2024\n", true},
        {"From  Mon Feb  5 08:15:00 2024\r\n", true},
        {"From ann@example.org Mon Feb 5 08:15 2024", true},
        {"From ann Mon Feb  5 08:15:00 +0000 2024", true},
        {"From here on", false},
        {"From ann yesterday", false},
        {"From ann Mon Foo  5 08:15:00 2024", false},
        {"From ann Mon Feb 123 08:15:00 2024", false},
        {"From ann Mon Feb  5 0815 2024", false},
        {"From: ann Mon Feb  5 08:15:00 2024", false},
        {"From ann Mon Feb  5 08:15:00 2024 remote from host", true},
        // Senders with blanks: the date is found after them.
        {"From john doe@example.org Mon Feb  5 08:15:00 2024", true},
        {"From \"John Q. Doe\" <jd@example.org> Tue Feb  6 18:00:00 +0100 2024\n", true},
        {"From  john doe Mon Feb  5 08:15:00 2024", true},
        {"From john doe said on Mon Feb 5 that", false},
        {"From what I understand, the meeting moved", false},
        {"From the desk of Ann Smith", false},
        // Body text: no sender before the day, or no year after the time.
        {"From Mon Feb  5 08:15:00 2024 on I am away", false},
        {"From ann Mon Feb 5 10:00 until noon", false},
    };
    for (const auto &R : Rows)
        EXPECT_EQ(IsMboxFromLine(R.Line, static_cast<qsizetype>(std::strlen(R.Line))), R.Dated) << R.Line;
}

// The From line is ASCII whatever the sender: readers of mailboxes (Python's mailbox module
// among them) take it as such.
TEST(MboxWrite, TheSenderIsWrittenInItsAsciiForm)
{
    const struct {
        QString Email;
        QByteArray Sender;
    } Rows[] = {
        {QStringLiteral("ann@example.org"), "ann@example.org"},
        {QStringLiteral("petr@пример.рф"), "petr@xn--e1afmkfd.xn--p1ai"},
        {QStringLiteral("пётр@пример.рф"), "MAILER-DAEMON"},
        {QStringLiteral("пётр"), "MAILER-DAEMON"},
        {QStringLiteral("john doe@example.org"), "john_doe@example.org"},
        {QString(), ""},
    };
    for (const auto &R : Rows)
        EXPECT_EQ(MboxSender(R.Email), R.Sender) << R.Email.toStdString();

    TFastMemoryStream Out;
    {
        TMboxWriter W(Out);
        const QDateTime Date(QDate(2024, 2, 5), QTime(8, 15), QTimeZone::utc());
        const QByteArray Text = "Subject: x\n\ny\n";
        W.WriteMessage(QStringLiteral("пётр@пример.рф"), Date, Text.constData(), Text.size());
        W.WriteMessage(QString(), Date, Text.constData(), Text.size());
        W.Flush();
    }
    EXPECT_EQ(ReadAll(Out), QByteArray("From MAILER-DAEMON Mon Feb  5 08:15:00 2024\nSubject: x\n\ny\n\n"
                                       "From  Mon Feb  5 08:15:00 2024\nSubject: x\n\ny\n\n"));
}

// A Content-Length the message brought along (stale or not) is not written: it counted the body
// before the quoting, and a reader would take that many bytes. Export and import give back
// every body byte for byte, the header without that field.
TEST(MboxRoundTrip, ContentLengthIsLeftOutAndBodiesComeBackByteForByte)
{
    const struct {
        QByteArray Message;
        QByteArray Back;
    } Rows[] = {
        {"Subject: a\nContent-Length: 16\n\nFrom the start\n", "Subject: a\n\nFrom the start\n"},
        {"Subject: b\nContent-Length: 6\n\nBody\n", "Subject: b\n\nBody\n"},
        {"content-length:\n  5\nSubject: c\r\n\r\nBody\r\n", "Subject: c\r\n\r\nBody\r\n"},
        // Only the header's field goes.
        {"Subject: d\n\nContent-Length: 3\n", "Subject: d\n\nContent-Length: 3\n"},
    };
    for (const auto &R : Rows) {
        EXPECT_EQ(ReadMbox(WriteMbox({R.Message, "Subject: next\n\nx\n"})), (QList<QByteArray>{R.Back, "Subject: next\n\nx\n"}))
            << R.Message.toStdString();
        EXPECT_EQ(ReadMbox(WriteMbox({R.Message}, 1)), QList<QByteArray>{R.Back}) << R.Message.toStdString();
    }

    // Random messages of lines that trouble mailboxes, under counts right, near and far.
    const QByteArray Pieces[] = {"From the start\n", "\n", ">From x\n", "Body\n", "From a Mon Feb  5 08:15:00 2024\n",
                                 "\r\n", ">>From y\r\n", "text\r\n", "From  Tue Feb  6 18:00:00 2024\n"};
    std::uint32_t Seed = 12345;
    const auto Next = [&Seed](std::uint32_t N) {
        Seed = Seed * 1103515245u + 12345u;
        return (Seed >> 16) % N;
    };
    QList<QByteArray> Messages, Expected;
    for (int I = 0; I < 400; ++I) {
        QByteArray Body;
        const std::uint32_t Lines = Next(8);
        for (std::uint32_t L = 0; L < Lines; ++L)
            Body += Pieces[Next(std::size(Pieces))];
        Body += "end\n";
        const QByteArray Header = "Subject: " + QByteArray::number(I) + "\n";
        const int Count = int(Body.size()) + int(Next(5)) - 2;
        Messages.append(Header + "Content-Length: " + QByteArray::number(Count) + "\n\n" + Body);
        Expected.append(Header + "\n" + Body);
    }
    EXPECT_EQ(ReadMbox(WriteMbox(Messages)), Expected);
    EXPECT_EQ(ReadMbox(WriteMbox(Messages, 7)), Expected);
}

TEST(MboxRead, FilesWrittenByOtherTools)
{
    // Python's mailbox module ends every message with an empty line.
    EXPECT_EQ(ReadMbox(FileBytes(testenv::dataPath(QStringLiteral("mbox/python.mbox")))),
              SourceMessages(kPythonSources));

    // mblaze's mexport puts no empty line between messages, so a message's own final empty line
    // cannot be told from a separator: that one message comes back without it.
    QList<QByteArray> Expected = SourceMessages(kPythonSources + QStringList{QStringLiteral("5-quoted.eml")});
    ASSERT_TRUE(Expected[1].endsWith("\n\n"));
    Expected[1].chop(1);
    EXPECT_EQ(ReadMbox(FileBytes(testenv::dataPath(QStringLiteral("mbox/mexport.mbox")))), Expected);

    // A tool that quotes nothing: a From line without a date stays text, and a Content-Length
    // keeps a dated From line in its body.
    EXPECT_EQ(ReadMbox(FileBytes(testenv::dataPath(QStringLiteral("mbox/unquoted.mbox")))),
              (QList<QByteArray>{FileBytes(testenv::dataPath(QStringLiteral("mbox/unquoted/1.eml"))),
                                 FileBytes(testenv::dataPath(QStringLiteral("mbox/unquoted/2.eml")))}));
}

TEST(MboxLoad, AListGetsEveryMessageOrNone)
{
    const QByteArray Bytes = FileBytes(testenv::dataPath(QStringLiteral("mbox/python.mbox")));
    TFastMemoryStream Source;
    Source.WriteBuffer(Bytes.constData(), Bytes.size());
    TMesgItems List;
    {
        TFastMemoryStream Kept;
        Kept.WriteBuffer("Subject: kept\n\nx\n", 17);
        Kept.SetPosition(0);
        List.AddFromStream(Kept);
    }

    // A read error at the last message: the list stays as it was, even when it was to be emptied.
    Source.SetPosition(0);
    testenv::TFailingStream Broken(Source, Bytes.size() - 10);
    int Read = -1;
    EXPECT_THROW(LoadMbox(List, Broken, true, &Read), EReadError);
    EXPECT_EQ(Read, 3);
    EXPECT_EQ(List.Count(), 1);
    EXPECT_FALSE(List.Loading());

    Source.SetPosition(0);
    EXPECT_EQ(LoadMbox(List, Source, false, &Read), 4);
    EXPECT_EQ(Read, 4);
    EXPECT_EQ(List.Count(), 5);
    Source.SetPosition(0);
    EXPECT_EQ(LoadMbox(List, Source, true), 4);
    EXPECT_EQ(List.Count(), 4);
}

TEST(MboxWrite, PythonReadsOurFiles)
{
    const QString Python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (Python.isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    const QString Path = Dir.filePath(QStringLiteral("out.mbox"));
    {
        QFile F(Path);
        ASSERT_TRUE(F.open(QIODevice::WriteOnly));
        F.write(WriteMbox(SourceMessages(kPythonSources + QStringList{QStringLiteral("5-quoted.eml")})));
    }
    QProcess P;
    P.start(Python, {QStringLiteral("-c"),
                     QStringLiteral("import mailbox, sys\n"
                                    "for m in mailbox.mbox(sys.argv[1]):\n"
                                    "    print(m['Message-ID'], '|', m.get_from())\n"),
                     Path});
    ASSERT_TRUE(P.waitForFinished(60000));
    EXPECT_EQ(P.exitCode(), 0) << P.readAllStandardError().toStdString();
    EXPECT_EQ(P.readAllStandardOutput().toStdString(),
              "<lunch-1@example.org> | ann@example.org Mon Feb  5 08:15:00 2024\n"
              "<gruesse@example.de> | ann@example.org Mon Feb  5 08:15:00 2024\n"
              "<crlf@example.com> | ann@example.org Mon Feb  5 08:15:00 2024\n"
              "<report@example.com> | ann@example.org Mon Feb  5 08:15:00 2024\n"
              "<quoting@example.com> | ann@example.org Mon Feb  5 08:15:00 2024\n");
}

TEST(MesgFile, SavedMessageParsesToTheSameMessage)
{
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    const QByteArray Source = FileBytes(testenv::dataPath(QStringLiteral("mbox/src/4-multipart.eml")));
    const auto Msg = TMimeMessage::Parse(Source);
    ASSERT_TRUE(Msg);

    const QString Path = Dir.filePath(QStringLiteral("saved.eml"));
    SaveMesgToFile(Msg.get(), Path);
    const auto Again = TMimeMessage::Parse(FileBytes(Path));
    ASSERT_TRUE(Again);
    EXPECT_EQ(Again->RawHeader("Subject"), "Report attached");
    EXPECT_EQ(Again->ToBytes(), Msg->ToBytes());

    // Into a stream at its position; the stream stays open for more.
    TFastMemoryStream S;
    S.WriteBuffer("x", 1);
    SaveMesgToStream(*Msg, S);
    EXPECT_EQ(ReadAll(S), "x" + Msg->ToBytes());

    // No message or no name: nothing is created.
    SaveMesgToFile(nullptr, Dir.filePath(QStringLiteral("none.eml")));
    SaveMesgToFile(Msg.get(), QString());
    EXPECT_FALSE(QFile::exists(Dir.filePath(QStringLiteral("none.eml"))));
    // A file that cannot be created is an error, not a silent nothing.
    EXPECT_THROW(SaveMesgToFile(Msg.get(), Dir.filePath(QStringLiteral("no/such/folder.eml"))), EFCreateError);
}
