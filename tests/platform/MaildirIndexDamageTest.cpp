// A damaged index never hides messages: damage found when the index is opened, or while it is in
// use, sets it aside and rebuilds it from the files in the same session, the state bits that
// the files' names hold coming back with the rows.
#include "MaildirTestUtil.h"

#include "platform/mailstore.h"
#include "platform/maildir/MaildirEngine.h"

#include <QFileInfo>

#include <set>

using namespace testenv;

namespace {

class MaildirIndexDamage : public MaildirFixture
{
protected:
    static constexpr int kInbox = 3000;
    static constexpr int kWork = 40;

    // kInbox messages in the Inbox (every third read, every fifth flagged, by their names) and
    // kWork in the folder Work; the store is opened once, so that its index holds them all.
    void fill()
    {
        for (int i = 0; i < kInbox; ++i)
            deliver(QString(), QStringLiteral("cur"), QStringLiteral("d%1.host:2,%2%3").arg(i).arg(i % 5 ? "" : "F").arg(i % 3 ? "" : "S"),
                    testMessage("d" + QByteArray::number(i)));
        auto ns = connect();
        ASSERT_EQ(ns->CreateFolder(FOLDERID_ROOT, "Work", 0, work), srOk);
        auto w = open(*ns, work);
        for (int i = 0; i < kWork; ++i)
            save(*w, testMessage("w" + QByteArray::number(i)), i % 2 ? std::uint32_t(stUnread) : 0u);
        auto in = open(*ns, special(*ns, sfInbox));
        ASSERT_EQ(ids(*in).size(), size_t(kInbox));
    }

    QString indexPath() const { return root + "/voxtrail-index.sqlite3"; }

    // Overwrites Bytes bytes of the index from Fraction of its length on.
    void damage(double Fraction, int Bytes = 64 * 1024) const
    {
        QFile index(indexPath());
        ASSERT_TRUE(index.open(QIODevice::ReadWrite));
        const qint64 size = index.size();
        ASSERT_GT(size, 4 * Bytes);
        index.seek(std::min(qint64(size * Fraction) / 4096 * 4096, size - Bytes));
        index.write(QByteArray(Bytes, '\x5a'));
    }

    // What the Inbox's state bits must be, by message tag number.
    static std::uint32_t stateOf(int I) { return (I % 3 ? std::uint32_t(stUnread) : 0u) | (I % 5 ? 0u : std::uint32_t(stFlagged)); }

    // Every message of the Inbox listed, each with the state its file's name gives.
    void expectWholeInbox(IStoreNamespace &Ns)
    {
        auto in = open(Ns, special(Ns, sfInbox));
        const std::vector<MESSAGEPROPS> listed = list(*in);
        ASSERT_EQ(listed.size(), size_t(kInbox));
        std::set<QByteArray> seen;
        int wrongState = 0;
        for (const MESSAGEPROPS &p : listed) {
            const QByteArray text = read(*in, p.dwMessageId);
            const qsizetype at = text.indexOf("Message-ID: <d") + 14;
            const int i = text.mid(at, text.indexOf('@', at) - at).toInt();
            seen.insert(text);
            if ((p.dwState & (stUnread | stFlagged)) != stateOf(i))
                ++wrongState;
        }
        EXPECT_EQ(seen.size(), size_t(kInbox));
        EXPECT_EQ(wrongState, 0);
        FOLDERPROPS props;
        ASSERT_EQ(in->GetFolderProperties(props), srOk);
        EXPECT_EQ(props.cMessage, std::uint32_t(kInbox));
        EXPECT_EQ(props.cUnread, std::uint32_t(kInbox - (kInbox + 2) / 3));
        auto w = open(Ns, work);
        EXPECT_EQ(ids(*w).size(), size_t(kWork));
    }

    TFolderId work = FOLDERID_NONE;
};

// Rows handed over by StreamMessageRows, less those whose leaving the folder was told.
struct TRowCollector : IMessageRowSink {
    std::vector<TMessageId> Ids;
    bool TakeRows(std::vector<TMessageRow> &Rows) override
    {
        for (const TMessageRow &r : Rows)
            Ids.push_back(r.Props.dwMessageId);
        return true;
    }
    bool StopWanted() override { return false; }
};

// Damage anywhere in the file (64 KB of garbage from 10 % to 90 % of its length) is found when
// the store opens: the same session lists every message, with the folders' ids and counts, and
// the damaged file is kept aside.
TEST_F(MaildirIndexDamage, DamageAnywhereIsRebuiltAtOpenWithEveryMessageListed)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    QFile pristine(indexPath());
    ASSERT_TRUE(pristine.open(QIODevice::ReadOnly));
    const QByteArray whole = pristine.readAll();
    pristine.close();
    for (int tenth = 1; tenth <= 9; ++tenth) {
        SCOPED_TRACE(tenth);
        QFile::remove(indexPath() + ".broken");
        {
            QFile f(indexPath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(whole);
        }
        ASSERT_NO_FATAL_FAILURE(damage(tenth / 10.0));
        const std::uint64_t rebuildsBefore = maildir::IndexRebuildCount();
        auto ns = connect();
        EXPECT_EQ(children(*ns, FOLDERID_ROOT).at("Work").dwFolderId, work);
        ASSERT_NO_FATAL_FAILURE(expectWholeInbox(*ns));
        // Damage in pages the index does not use (its free list) needs no rebuild.
        if (maildir::IndexRebuildCount() != rebuildsBefore) {
            EXPECT_TRUE(QFileInfo::exists(indexPath() + ".broken"));
        }
    }
}

// Damage that the opening did not meet (the file damaged while the store is in use) is found by
// the listing that reads it: the index is rebuilt at once and the same listing gives the whole
// folder; the rows it gave before the damage was found are told gone.
TEST_F(MaildirIndexDamage, DamageMetInUseIsRebuiltAndTheListingCompleted)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    TNoticeLog log;
    ASSERT_EQ(in->RegisterNotification(0, &log), srOk);
    ASSERT_NO_FATAL_FAILURE(damage(0.3));
    const std::uint64_t rebuildsBefore = maildir::IndexRebuildCount();
    TRowCollector rows;
    ASSERT_EQ(in->StreamMessageRows(1, rows), srOk);
    EXPECT_GT(maildir::IndexRebuildCount(), rebuildsBefore);
    const size_t given = rows.Ids.size();
    ASSERT_TRUE(waitUntil([&] { return log.ids(WM_DELETEMSGS).size() + kInbox >= given; }, 30000));
    std::set<TMessageId> live(rows.Ids.begin(), rows.Ids.end());
    for (TMessageId gone : log.ids(WM_DELETEMSGS))
        live.erase(gone);
    EXPECT_EQ(live.size(), size_t(kInbox));
    EXPECT_EQ(std::vector<TMessageId>(live.begin(), live.end()), ids(*in));
    ASSERT_NO_FATAL_FAILURE(expectWholeInbox(*ns));
}

} // namespace
