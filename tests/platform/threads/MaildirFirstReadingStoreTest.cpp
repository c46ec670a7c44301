// How a large never-seen folder's first reading stores its rows: in the order of the files'
// unique names, each with its record, and with the folder watched from then on although the
// start did not watch it.
#include "../MaildirTestUtil.h"

#include "platform/MaildirIndex.h"
#include "platform/MaildirNames.h"
#include "platform/maildir/MaildirEngine.h"
#include "platform/maildir/MaildirLayout.h"
#include "support/InlineIndexLimit.h"

#include <QFileInfo>

#include <algorithm>
#include <set>
#include <random>
#include <sys/stat.h>

using namespace testenv;

namespace {

// A record of the header block alone, so that the index keeps one for every file read.
class TTagRecorder : public IMessageRecorder
{
public:
    std::uint64_t Key() const override { return 0x5eed; }
    QByteArray Record(const QByteArray &Bytes, bool, bool &NeedMore, std::uint64_t &) const override
    {
        NeedMore = false;
        const qsizetype at = Bytes.indexOf("Message-ID: <");
        return at < 0 ? QByteArray() : "tag " + Bytes.mid(at + 13, Bytes.indexOf('@', at) - at - 13);
    }
};

class MaildirFirstReadingStore : public MaildirFixture
{
protected:
    static constexpr int kMessages = int(2 * maildir::kIndexBatchRows) + 300;

    void SetUp() override
    {
        MaildirFixture::SetUp();
        SetMessageRecorder(std::make_shared<TTagRecorder>());
        // The special folders are there already (as in any store used before), so the start
        // makes no folder whose events would have the tree read and watched again.
        for (const char *folder : {".Outbox", ".Sent", ".Trash", ".Drafts"})
            for (const char *sub : {"/cur", "/new", "/tmp"})
                ASSERT_TRUE(QDir().mkpath(root + QLatin1Char('/') + QLatin1String(folder) + QLatin1String(sub)));
        // Names as delivery agents make them (long enough for the directory to look large),
        // delivered in shuffled order so that the directory's order is not the names' order.
        std::vector<int> order(kMessages);
        for (int i = 0; i < kMessages; ++i)
            order[size_t(i)] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(14));
        for (int i : order)
            deliver(QString(), QStringLiteral("cur"), uniqOf(i) + QStringLiteral(".host.example.org:2,S"),
                    testMessage(tagOf(i)));
    }
    void TearDown() override
    {
        SetMessageRecorder(nullptr);
        MaildirFixture::TearDown();
    }
    static QString uniqOf(int I) { return QStringLiteral("1700000000.M%1P4242Q1").arg(I, 6, 10, QLatin1Char('0')); }
    static QByteArray tagOf(int I) { return "t" + QByteArray::number(I); }

    testenv::TInlineIndexLimit m_inlineLimit{100};
};

TEST_F(MaildirFirstReadingStore, StoresTheRowsInTheOrderOfTheNamesEachWithItsRecord)
{
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    ASSERT_EQ(int(list(*in).size()), kMessages); // waits for the first reading
    in.reset();
    ns.reset();

    TMaildirIndex index;
    bool rebuilt = false;
    ASSERT_TRUE(index.open(root + QLatin1Char('/') + QLatin1String(maildir::kIndexName), &rebuilt));
    ASSERT_FALSE(rebuilt);
    std::vector<TIndexRowCache> rows;
    for (const TIndexFolder &f : index.folders())
        if (f.Dir.isEmpty()) {
            ASSERT_TRUE(index.rowCaches(f.Id, rows));
        }
    ASSERT_EQ(int(rows.size()), kMessages);
    // In id order, the names rise (the name index and the table grow at their ends), and each
    // row holds the record made when its file was read.
    for (size_t i = 0; i < rows.size(); ++i) {
        const TIndexMessage &m = rows[i].Message;
        ASSERT_EQ(QString::fromLatin1(m.Uniq), uniqOf(int(i)) + QStringLiteral(".host.example.org")) << i;
        EXPECT_EQ(rows[i].Record, "tag " + tagOf(int(i))) << i;
        if (i > 0) {
            EXPECT_GT(m.Id, rows[i - 1].Message.Id);
        }
    }
}

// The reading leaves the index's log to grow while it stores its rows (copying it back at each
// commit would sync the index file each time); once it is over, the rows are copied back into
// the index file itself while the store stays open, not only when it closes.
TEST_F(MaildirFirstReadingStore, TheRowsReachTheIndexFileItselfOnceTheReadingIsOver)
{
    const QString indexFile = root + QLatin1Char('/') + QLatin1String(maildir::kIndexName);
    auto ns = connect();
    const qint64 before = QFileInfo(indexFile).size();
    auto in = open(*ns, special(*ns, sfInbox));
    ASSERT_EQ(int(list(*in).size()), kMessages);
    // Each row holds a name of some 40 bytes and a record; the log holds them all.
    const qint64 rowBytes = qint64(kMessages) * 40;
    EXPECT_GT(QFileInfo(indexFile + QStringLiteral("-wal")).size(), rowBytes);
    EXPECT_TRUE(waitUntil([&] { return QFileInfo(indexFile).size() > before + rowBytes; }))
        << "the index file stayed at " << QFileInfo(indexFile).size() << " bytes";
    // The store goes on as before: a later change is stored and seen.
    deliver(QString(), QStringLiteral("new"), QStringLiteral("late.host"), testMessage("late"));
    EXPECT_TRUE(waitUntil([&] { return int(list(*in).size()) == kMessages + 1; }));
}

// The start leaves a folder this large to its first reading, watch and all: changes by other
// programs after that reading come in as they do for any folder.
TEST_F(MaildirFirstReadingStore, TheFolderIsWatchedOnceItsFirstReadingHasListedIt)
{
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    TNoticeLog log;
    ASSERT_EQ(in->RegisterNotification(0, &log), srOk);
    ASSERT_EQ(int(list(*in).size()), kMessages);

    deliver(QString(), QStringLiteral("new"), QStringLiteral("late.host"), testMessage("late"));
    EXPECT_TRUE(waitUntil([&] { return log.ids(WM_NEWMSGS).size() == 1; })) << "the delivery was not told";
    ASSERT_TRUE(QFile::remove(root + QLatin1String("/cur/") + uniqOf(9) + QStringLiteral(".host.example.org:2,S")));
    EXPECT_TRUE(waitUntil([&] { return log.ids(WM_DELETEMSGS).size() == 1; })) << "the removal was not told";
    EXPECT_EQ(int(list(*in).size()), kMessages);
    in->UnregisterNotification(0, &log);
}

// Copies of a message made by hand keep its unique part: each copy still gets a row of its own
// (renamed to a unique part of its own), whether the start reads the folder or, for a large
// one, the first reading in batches does.
class MaildirCopies : public MaildirFixture, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        MaildirFixture::SetUp();
        for (int i = 0; i < others(); ++i)
            deliver(QString(), QStringLiteral("cur"), QStringLiteral("1700000001.M%1.host:2,S").arg(i),
                    testMessage("other" + QByteArray::number(i)));
        const QString uniq = QStringLiteral("1700000000.copy.host");
        deliver(QString(), QStringLiteral("cur"), uniq + QStringLiteral(":2,S"), testMessage("copy-cur"));
        deliver(QString(), QStringLiteral("cur"), uniq + QStringLiteral(":2,F"), testMessage("copy-flagged"));
        deliver(QString(), QStringLiteral("new"), uniq, testMessage("copy-new"));
    }
    void TearDown() override
    {
        MaildirFixture::TearDown();
    }
    static int others() { return GetParam(); }

    testenv::TInlineIndexLimit m_inlineLimit{100};
};

TEST_P(MaildirCopies, CopiesThatShareAUniquePartEachGetARow)
{
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    std::multiset<QByteArray> tags;
    for (TMessageId id : ids(*in)) {
        const QByteArray text = read(*in, id);
        const qsizetype at = text.indexOf("Message-ID: <");
        tags.insert(text.mid(at + 13, text.indexOf('@', at) - at - 13));
    }
    EXPECT_EQ(int(tags.size()), others() + 3);
    for (const char *copy : {"copy-cur", "copy-new", "copy-flagged"})
        EXPECT_EQ(tags.count(copy), 1u) << copy;
    std::set<QByteArray> uniqs;
    for (const char *sub : {"cur", "new"})
        for (const QString &name : files(QLatin1String(sub)))
            uniqs.insert(MaildirSplitFileName(name.toLatin1()).Uniq);
    EXPECT_EQ(int(uniqs.size()), others() + 3) << "two files still share a unique part";
}

// A few files (read by the start) and more than the start reads itself (the first reading's).
INSTANTIATE_TEST_SUITE_P(SmallAndLarge, MaildirCopies, ::testing::Values(1, 300));

// A start that meets only empty folders (the index rebuilt) gives out no message id, so it
// does not rewrite and sync the id file (a wait on the thread that opens the store).
TEST_F(MaildirFixture, AStartThatGivesOutNoIdLeavesTheIdFileAlone)
{
    connect().reset();
    const QString ids = root + QLatin1Char('/') + QLatin1String(maildir::kIdsName);
    const QString index = root + QLatin1Char('/') + QLatin1String(maildir::kIndexName);
    ASSERT_TRUE(QFileInfo::exists(ids));
    const auto inode = [&] {
        struct stat st{};
        return ::stat(QFile::encodeName(ids).constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t first = inode();
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(index + QLatin1String(suffix));
    connect().reset();
    EXPECT_EQ(inode(), first) << "the id file was written again (a new file renamed over it)";
}

} // namespace
