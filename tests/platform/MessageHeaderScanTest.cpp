#include "platform/MessageHeaderScan.h"
#include "support/PollUntil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

qint64 utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toMSecsSinceEpoch();
}

TEST(MessageHeaderScan, ParsesMailDates)
{
    struct Case {
        const char *text;
        qint64 expected;
    };
    const Case cases[] = {
        {"Tue, 1 Jul 2003 10:52:37 +0200", utc(2003, 7, 1, 8, 52, 37)},
        {"1 Jul 2003 10:52:37 +0200", utc(2003, 7, 1, 8, 52, 37)},
        {"Mon, 31 Dec 2018 23:59:59 -0130", utc(2019, 1, 1, 1, 29, 59)},
        {" Sat, 12 Dec 2026 13:05 GMT", utc(2026, 12, 12, 13, 5, 0)},
        {"Fri, 21 Nov 97 09:55:06 PST", utc(1997, 11, 21, 17, 55, 6)},
        {"Thu, 13 Feb 69 23:32:54 -0330", utc(1969, 2, 14, 3, 2, 54)},
        {"Wed, 5 Mar 08 01:02:03 +0000 (UTC)", utc(2008, 3, 5, 1, 2, 3)},
        {"Wed (comment), 5 Mar 2008 01:02:03 +0000", utc(2008, 3, 5, 1, 2, 3)}, // comments may stand anywhere
        {"5-Mar-2008 01:02:03 EDT", utc(2008, 3, 5, 5, 2, 3)},
        {"29 Feb 2024 12:00:00 +0000", utc(2024, 2, 29, 12, 0, 0)},
        {"2003-07-01 10:52:37", 0},
        {"", 0},
        {"Tue, 1 Jux 2003 10:52:37 +0200", 0},
        {"Tue, 1 Jul 2003 25:52:37 +0200", 0},
        {"Tue, 1 Jul 2003 10:52:37 +02", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseMailDate(c.text), c.expected) << c.text;
}

TEST(MessageHeaderScan, ReadsDateAndPriorityFromTheHeaderBlockOnly)
{
    const char *msg = "From: a@b\r\n"
                      "Date: Tue, 1 Jul 2003\r\n"
                      "\t10:52:37 +0200\r\n"
                      "X-Priority: 1 (Highest)\r\n"
                      "Subject: hi\r\n"
                      "\r\n"
                      "Date: Wed, 2 Jul 2003 10:52:37 +0200\r\n"
                      "X-Priority: 5\r\n";
    const TMessageHeaderInfo info = ScanMessageHeader(msg);
    EXPECT_EQ(info.Sent, utc(2003, 7, 1, 8, 52, 37)); // folded, and the body is not read
    EXPECT_EQ(info.Priority, prHigh);

    struct Prio {
        const char *header;
        int priority;
    };
    const Prio prios[] = {
        {"X-Priority: 2\n", prHigh},          {"X-Priority: 3 (Normal)\n", prNormal},
        {"X-Priority: 4\n", prLow},           {"Importance: high\n", prHigh},
        {"Importance: Low\n", prLow},         {"X-MSMail-Priority: High\n", prHigh},
        {"Priority: urgent\n", prHigh},       {"Priority: non-urgent\n", prLow},
        {"X-Priority: none\n", prNormal},     {"Subject: X-Priority: 1\n", prNormal},
    };
    for (const Prio &p : prios)
        EXPECT_EQ(ScanMessageHeader(p.header).Priority, p.priority) << p.header;
    EXPECT_EQ(ScanMessageHeader("Subject: no date\n\nbody").Sent, 0);
}

// Runs ReadMessageFileInfo on a thread of its own, so that a read that never ends fails the
// test instead of stopping the whole run.
std::optional<TMessageFileInfo> readWithin(const std::string &Path, std::chrono::seconds Limit)
{
    auto promise = std::make_shared<std::promise<TMessageFileInfo>>();
    std::future<TMessageFileInfo> result = promise->get_future();
    std::thread([promise, Path] { promise->set_value(ReadMessageFileInfo(Path)); }).detach();
    if (result.wait_for(Limit) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

TEST(MessageHeaderScan, EveryFileSizeEndsTheRead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray header = "Date: Tue, 1 Jul 2003 10:52:37 +0200\nX-Priority: 1\n";
    // Empty, tiny, around the first read and its doublings, and a header block without an end
    // that runs past the longest block read.
    const int sizes[] = {0, 1, 2, 80, 4095, 4096, 4097, 8192, 300 * 1024};
    for (int size : sizes) {
        QByteArray data = size >= header.size() ? header : QByteArray();
        while (data.size() < size)
            data += "X-Filler: " + QByteArray(std::min<qsizetype>(60, size - data.size()), 'x') + "\n";
        data.truncate(size);
        const QString path = dir.filePath(QStringLiteral("m%1").arg(size));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.close();
        const std::optional<TMessageFileInfo> info = readWithin(QFile::encodeName(path).toStdString(),
                                                                std::chrono::seconds(30));
        ASSERT_TRUE(info.has_value()) << "the read of a " << size << "-byte file never ended";
        EXPECT_TRUE(info->Ok) << size;
        EXPECT_EQ(info->Size, quint32(size));
        if (size >= header.size()) {
            EXPECT_EQ(info->Header.Sent, utc(2003, 7, 1, 8, 52, 37)) << size;
            EXPECT_EQ(info->Header.Priority, prHigh) << size;
        } else {
            EXPECT_EQ(info->Header.Sent, 0) << size;
        }
    }
}

// A header block longer than the first read is read on to its empty line, whichever line breaks
// it uses; a line that merely begins with a carriage return does not end it.
TEST(MessageHeaderScan, AHeaderBlockLongerThanTheFirstReadIsReadToItsEnd)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct TCase {
        const char *Name;
        QByteArray Break;
        QByteArray Odd; // a line among the first ones
    };
    const TCase cases[] = {{"lf", "\n", "X-Odd: a\n"},
                           {"crlf", "\r\n", "X-Odd: a\r\n"},
                           {"bare cr opening a line", "\n", "X-Odd: a\n\rnot an end\n"},
                           {"crlf, bare cr opening a line", "\r\n", "X-Odd: a\r\n\rnot an end\r\n"}};
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        QByteArray data = "Subject: long" + c.Break + c.Odd;
        while (data.size() < 9000)
            data += "X-Filler: " + QByteArray(60, 'x') + c.Break;
        data += "Date: Tue, 1 Jul 2003 10:52:37 +0200" + c.Break + c.Break + "Date: Wed, 2 Jul 2003 10:52:37 +0200"
                + c.Break;
        const QString path = dir.filePath(QString::fromLatin1(c.Name));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.close();
        const TMessageFileInfo info = ReadMessageFileInfo(QFile::encodeName(path).toStdString());
        ASSERT_TRUE(info.Ok);
        EXPECT_EQ(info.Header.Sent, utc(2003, 7, 1, 8, 52, 37));
    }
}

TEST(MessageHeaderScan, AnMboxFromLineBeforeTheHeaderIsSkipped)
{
    // As many tools save a single message: the mbox separator line first, then the header.
    // A separator whose time holds colons must not be taken for a header line either.
    const char *firsts[] = {"From sender@example.org Tue Jul  1 10:52:37 2003\n",
                            ">From sender@example.org Tue Jul  1 10:52:37 2003\r\n",
                            "From MAILER-DAEMON Date: Mon Jan  1 00:00:00 1990\n",
                            "From X-Priority: 5 Mon Jan  1 00:00:00 1990\n"};
    for (const char *first : firsts) {
        const std::string msg = std::string(first)
                                + "From: a@b\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\nImportance: high\r\n\r\nbody\r\n";
        const TMessageHeaderInfo info = ScanMessageHeader(msg);
        EXPECT_EQ(info.Sent, utc(2003, 7, 1, 8, 52, 37)) << first;
        EXPECT_EQ(info.Priority, prHigh) << first;
        EXPECT_EQ(SkipMboxFromLine(msg).substr(0, 8), "From: a@") << first;
    }
    // Only the first line, and only a separator: a header named "From" stays.
    EXPECT_EQ(SkipMboxFromLine("From: a@b\n\n"), "From: a@b\n\n");
    EXPECT_EQ(SkipMboxFromLine("Fromage: x\n"), "Fromage: x\n");
    EXPECT_EQ(SkipMboxFromLine("From x"), "");
}

// Many files read at once, spread over more folders than a reader keeps open and mixed with
// files that cannot be read: each gets its own file's header, or the reason it has none.
TEST(MessageHeaderScan, ManyFilesInSeveralFoldersEachGiveTheirOwnHeaderOrError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QStringList folders = {QStringLiteral("a/cur"), QStringLiteral("a/new"), QStringLiteral("b/cur")};
    for (const QString &folder : folders)
        ASSERT_TRUE(QDir(dir.path()).mkpath(folder));
    const QByteArray root = QFile::encodeName(dir.path());
    const QByteArray fifo = root + "/a/cur/fifo";
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    const QByteArray link = root + "/b/cur/link";
    ASSERT_EQ(::symlink((root + "/a/cur/m0").constData(), link.constData()), 0);
    std::vector<std::string> paths;
    std::vector<int> expected; // the day of July of each file's date; -errno when it has none
    for (int i = 0; i < 600; ++i) {
        const int day = 1 + i % 28;
        const QByteArray path = root + "/" + QFile::encodeName(folders[i % 3]) + "/m" + QByteArray::number(i);
        QFile f(QFile::decodeName(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Date: " + QByteArray::number(day) + " Jul 2003 10:52:37 +0000\n\nbody\n");
        f.close();
        paths.push_back(path.toStdString());
        expected.push_back(day);
        // Now and then one that cannot be read, so that the readers meet them amid the others.
        if (i % 150 == 7) {
            const std::pair<QByteArray, int> odd[] = {{fifo, EINVAL},
                                                      {link, ELOOP},
                                                      {root + "/a/cur/gone", ENOENT},
                                                      {root + "/c/cur/m1", ENOENT}};
            paths.push_back(odd[i / 150].first.toStdString());
            expected.push_back(-odd[i / 150].second);
        }
    }
    const std::vector<TMessageFileInfo> infos = ReadMessageFileInfos(paths);
    ASSERT_EQ(infos.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        if (expected[i] < 0) {
            EXPECT_FALSE(infos[i].Ok);
            EXPECT_EQ(infos[i].Error, -expected[i]);
        } else {
            EXPECT_TRUE(infos[i].Ok);
            EXPECT_EQ(infos[i].Header.Sent, utc(2003, 7, expected[i], 10, 52, 37));
        }
    }
}

// A caller that takes the infos slowly holds the readers back: however long it dwells on a file,
// the readers read no more than their bound beyond it, and every file still comes, in order.
TEST(MessageHeaderScan, ReadersStayWithinTheirBoundOfASlowCaller)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SetMessageFilesReadAheadForTest(1);
    struct TRestore {
        ~TRestore() { SetMessageFilesReadAheadForTest(0); }
    } restore;
    std::vector<std::string> paths;
    for (int i = 0; i < 4000; ++i) {
        const QString path = dir.filePath(QStringLiteral("m%1").arg(i));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Subject: " + QByteArray::number(i) + "\n\nbody\n");
        f.close();
        paths.push_back(QFile::encodeName(path).toStdString());
    }
    const size_t bound = MessageFilesReadAhead(paths.size());
    ASSERT_LT(bound + 500, paths.size()) << "too few files to show the bound";
    std::atomic<size_t> read{0};
    const TMessageRecordMaker maker = [&](const QByteArray &, bool, bool &NeedMore, std::uint64_t &) {
        NeedMore = false;
        ++read;
        return QByteArray("record");
    };
    size_t taken = 0;
    bool beyond = false;
    ReadMessageFileInfos(paths, maker, [&](size_t Index, TMessageFileInfo &Info) {
        EXPECT_EQ(Index, taken++);
        EXPECT_EQ(Info.Record, "record");
        if (Index == 0) {
            // The readers go on up to their bound while the caller dwells here...
            EXPECT_TRUE(testenv::PollUntil([&] { return read.load() >= bound; })) << read.load();
            // ...and not past it (an unbounded reading would soon have read them all).
            beyond = testenv::PollUntil([&] { return read.load() > bound; }, std::chrono::milliseconds(1000));
        }
        EXPECT_LE(read.load(), Index + bound);
        return true;
    });
    EXPECT_FALSE(beyond) << "read " << read.load() << " files beyond the first; bound " << bound;
    EXPECT_EQ(taken, paths.size());
}

} // namespace
