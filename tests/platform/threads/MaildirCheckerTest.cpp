// A large index's slow looks (every page checked, a large folder's rows counted) are no part of
// opening the store: the checker thread does them, the opener's calls and event loop are
// answered meanwhile, a large folder's counts are the index's kept ones at once and what the
// checker's count finds otherwise comes with fnUnreadChanged, and damage the check finds is
// mended as damage met in use is, nothing lost.
#include "../MaildirTestUtil.h"

#include "platform/maildir/MaildirEngine.h"
#include "support/ThreadGate.h"

#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <set>

#include <sqlite3.h>
#include <utime.h>

using namespace testenv;

namespace {

// For the guard's life the checker thread takes every index's page check and the counts of
// every folder of more than a few files (and, as always, the watch of a large folder the index
// vouches for); with Hold it waits at each step until the test opens the gate. It counts the
// times it ran out of work and the page checks it began.
class TCheckerWatch
{
public:
    explicit TCheckerWatch(bool Hold)
        : m_hold(Hold), m_countFiles(maildir::g_inlineCountFiles.exchange(100)),
          m_checkBytes(maildir::g_inlineCheckBytes.exchange(0))
    {
        maildir::setCheckerHookForTest([this](maildir::TCheckerStep Step) {
            if (Step == maildir::csIdle)
                ++m_idle;
            if (Step == maildir::csPages)
                ++m_pageChecks;
            if (Step != maildir::csIdle)
                ++m_work;
            if (Step != maildir::csIdle && m_hold)
                m_gate.Arrive(std::chrono::seconds(60));
        });
    }
    ~TCheckerWatch()
    {
        m_gate.Open();
        maildir::setCheckerHookForTest({});
        maildir::g_inlineCountFiles = m_countFiles;
        maildir::g_inlineCheckBytes = m_checkBytes;
    }
    bool waitHeld() { return m_gate.WaitArrived(1, std::chrono::seconds(30)); }
    void release() { m_gate.Open(); }
    int idleTimes() const { return m_idle.load(); }
    int pageChecks() const { return m_pageChecks.load(); }
    // The counts, page checks and watches it began.
    int workSteps() const { return m_work.load(); }

private:
    TThreadGate m_gate;
    const bool m_hold;
    std::atomic<int> m_idle{0};
    std::atomic<int> m_pageChecks{0};
    std::atomic<int> m_work{0};
    const int m_countFiles;
    const qint64 m_checkBytes;
};

class MaildirChecker : public MaildirFixture
{
protected:
    static constexpr int kMessages = 3000;
    static constexpr int kUnread = kMessages / 4;

    // kMessages in the Inbox under long names (so that its directory plainly holds many), every
    // fourth unread; the store is opened once, so that its index holds them all, and the
    // directories' times are an hour old, so that the next start takes the index as it is.
    void SetUp() override
    {
        MaildirFixture::SetUp();
        for (int i = 0; i < kMessages; ++i)
            deliver(QString(), QStringLiteral("cur"),
                    QStringLiteral("checker-message-%1.host.example.org:2,%2").arg(i, 5, 10, QChar('0')).arg(i % 4 ? "S" : ""),
                    testMessage("c" + QByteArray::number(i)));
        const time_t hourAgo = ::time(nullptr) - 3600;
        const utimbuf t{hourAgo, hourAgo};
        for (const char *sub : {"/cur", "/new"})
            ASSERT_EQ(::utime(QFile::encodeName(root + QLatin1String(sub)).constData(), &t), 0);
        auto ns = connect();
        auto in = open(*ns, special(*ns, sfInbox));
        ASSERT_EQ(ids(*in).size(), size_t(kMessages));
    }

    QString indexPath() const { return root + "/voxtrail-index.sqlite3"; }
    // The checker's work held (as while the first window is made) for the scope's length.
    struct TChecksHeld {
        TChecksHeld() { maildir::holdChecks(true); }
        ~TChecksHeld() { maildir::holdChecks(false); }
    };
    // Kept counts gone wrong (7 messages, 5 unread), written into the index by hand.
    void spoilKeptCounts() const
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(indexPath()).constData(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "UPDATE folder_counts SET total=7, unread=5", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    static FOLDERPROPS props(IStoreNamespace &Ns, TFolderId Id)
    {
        FOLDERPROPS p;
        EXPECT_EQ(Ns.GetFolderProperties(Id, 0, p), srOk);
        return p;
    }
};

// The checker held at its first step: the opener's calls and its event loop go on, the large
// Inbox's counts are exact from the start (never a 0 a screen reader would speak), a delivery
// meanwhile is listed and counted with a notice, and the watch is in place afterwards.
TEST_F(MaildirChecker, AHeldCheckerLeavesTheOpenerAnsweredWithExactCounts)
{
    TCheckerWatch checker(true);
    auto ns = connect();
    ASSERT_TRUE(checker.waitHeld()) << "the start left no work to the checker thread";
    // The checker is held at its first step: the opener's calls and its event loop go on.
    const TFolderId inbox = special(*ns, sfInbox);
    ASSERT_NE(inbox, FOLDERID_NONE);
    const FOLDERPROPS atOnce = props(*ns, inbox);
    EXPECT_EQ(atOnce.cMessage, std::uint32_t(kMessages));
    EXPECT_EQ(atOnce.cUnread, std::uint32_t(kUnread));
    auto in = open(*ns, inbox);
    ASSERT_TRUE(in);
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    EXPECT_TRUE(waitUntil([&] { return ticked; }));

    // A delivery before the checker has watched the large Inbox is not lost.
    deliver(QString(), QStringLiteral("new"), QStringLiteral("late.host"), testMessage("late"));

    TNoticeLog log;
    ASSERT_EQ(ns->RegisterNotification(0, &log), srOk);
    checker.release();
    ASSERT_TRUE(waitUntil([&] {
        for (const TNotice &n : log.of(WM_FOLDERNOTIFY, fnUnreadChanged))
            if (n.Folder == inbox)
                return true;
        return false;
    })) << "the Inbox's counts were never told";
    EXPECT_EQ(ids(*in).size(), size_t(kMessages + 1));
    ASSERT_TRUE(waitUntil([&] { return props(*ns, inbox).cMessage == std::uint32_t(kMessages + 1); }));
    EXPECT_EQ(props(*ns, inbox).cUnread, std::uint32_t(kUnread + 1));
    // Another delivery once the checker is done comes through the watch.
    ASSERT_TRUE(waitUntil([&] { return checker.idleTimes() > 0; }));
    TNoticeLog messages;
    ASSERT_EQ(in->RegisterNotification(0, &messages), srOk);
    deliver(QString(), QStringLiteral("new"), QStringLiteral("later.host"), testMessage("later"));
    EXPECT_TRUE(waitUntil([&] { return !messages.ids(WM_NEWMSGS).empty(); })) << "the watch did not tell the delivery";
    in->UnregisterNotification(0, &messages);
    ns->UnregisterNotification(0, &log);
}

// Kept counts gone wrong in the file (written by hand here) are what the checker's count puts
// right: the counts told and the file's both.
// The program holds the checker's work while its first window is made: the opener is answered
// meanwhile, and the check comes once it is let go.
TEST_F(MaildirChecker, AHeldPageCheckWaitsUntilLetGo)
{
    TCheckerWatch checker(false);
    const TChecksHeld held;
    auto ns = connect();
    ASSERT_TRUE(waitUntil([&] { return checker.idleTimes() > 0; })) << "the checker never ran out of other work";
    EXPECT_EQ(checker.pageChecks(), 0) << "the page check did not wait";
    const TFolderId inbox = special(*ns, sfInbox);
    EXPECT_EQ(props(*ns, inbox).cMessage, std::uint32_t(kMessages));
    maildir::holdChecks(false);
    EXPECT_TRUE(waitUntil([&] { return checker.pageChecks() == 1; })) << "the page check did not come once let go";
}

// While held the checker neither counts nor watches the large Inbox: the kept counts stand (wrong
// ones here, written by hand), and are put right once it is let go.
TEST_F(MaildirChecker, HeldChecksLeaveTheKeptCountsUntilLetGo)
{
    ASSERT_NO_FATAL_FAILURE(spoilKeptCounts());
    TCheckerWatch checker(false);
    const TChecksHeld held;
    auto ns = connect();
    const TFolderId inbox = special(*ns, sfInbox);
    const FOLDERPROPS before = props(*ns, inbox);
    EXPECT_EQ(before.cMessage, 7u);
    EXPECT_EQ(before.cUnread, 5u);
    ASSERT_TRUE(waitUntil([&] { return checker.idleTimes() > 0; })) << "the checker never waited";
    EXPECT_EQ(checker.workSteps(), 0) << "the checker worked while held";
    EXPECT_EQ(props(*ns, inbox).cMessage, 7u);
    maildir::holdChecks(false);
    EXPECT_TRUE(waitUntil([&] {
        const FOLDERPROPS p = props(*ns, inbox);
        return p.cMessage == std::uint32_t(kMessages) && p.cUnread == std::uint32_t(kUnread);
    })) << "the counts were not put right once let go";
    EXPECT_TRUE(waitUntil([&] { return checker.pageChecks() == 1; })) << "the page check did not come once let go";
}

TEST_F(MaildirChecker, KeptCountsGoneWrongArePutRightByTheChecker)
{
    ASSERT_NO_FATAL_FAILURE(spoilKeptCounts());
    TCheckerWatch checker(true);
    auto ns = connect();
    ASSERT_TRUE(checker.waitHeld()) << "the start left no work to the checker thread";
    const TFolderId inbox = special(*ns, sfInbox);
    TNoticeLog log;
    ASSERT_EQ(ns->RegisterNotification(0, &log), srOk);
    checker.release();
    EXPECT_TRUE(waitUntil([&] {
        const FOLDERPROPS p = props(*ns, inbox);
        return p.cMessage == std::uint32_t(kMessages) && p.cUnread == std::uint32_t(kUnread);
    })) << "the wrong counts stayed";
    EXPECT_TRUE(waitUntil([&] {
        for (const TNotice &n : log.of(WM_FOLDERNOTIFY, fnUnreadChanged))
            if (n.Folder == inbox)
                return true;
        return false;
    })) << "the corrected counts were not told";
    ns->UnregisterNotification(0, &log);
    ASSERT_TRUE(waitUntil([&] { return checker.idleTimes() > 0; }));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(indexPath()).constData(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT total, unread FROM folder_counts WHERE folder=?1", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int(st, 1, inbox);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), kMessages);
    EXPECT_EQ(sqlite3_column_int(st, 1), kUnread);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Damage anywhere in the file (64 KB of garbage from 10 % to 90 % of its length) that the start
// left to the checker: found after it, the index set aside and rebuilt, every message listed
// with the state its file's name gives, the counts right.
TEST_F(MaildirChecker, DamageFoundAfterTheStartIsRebuiltWithEveryMessage)
{
    QFile pristine(indexPath());
    ASSERT_TRUE(pristine.open(QIODevice::ReadOnly));
    const QByteArray whole = pristine.readAll();
    pristine.close();
    int foundByChecker = 0;
    for (int tenth = 1; tenth <= 9; ++tenth) {
        SCOPED_TRACE(tenth);
        QFile::remove(indexPath() + ".broken");
        {
            QFile f(indexPath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(whole);
            ASSERT_TRUE(f.seek(std::min(qint64(whole.size() * tenth / 10) / 4096 * 4096, whole.size() - 65536)));
            f.write(QByteArray(65536, '\x5a'));
        }
        TCheckerWatch checker(true);
        const std::uint64_t before = maildir::IndexRebuildCount(root);
        auto ns = connect();
        // Damage the start's own look met (the file's head, the tables' last pages) is mended
        // by the start; the rest waits for the checker, held until the start is over.
        if (maildir::IndexRebuildCount(root) == before) {
            ASSERT_TRUE(checker.waitHeld()) << "the start left no check to the checker thread";
            checker.release();
            ASSERT_TRUE(waitUntil([&] { return checker.idleTimes() > 0; })) << "the checker never ended its work";
            if (maildir::IndexRebuildCount(root) > before) {
                ++foundByChecker;
                EXPECT_TRUE(QFileInfo::exists(indexPath() + ".broken"));
            }
        }
        checker.release();
        const TFolderId inbox = special(*ns, sfInbox);
        auto in = open(*ns, inbox);
        const std::vector<MESSAGEPROPS> listed = list(*in);
        std::set<TMessageId> distinct;
        int unread = 0;
        for (const MESSAGEPROPS &p : listed) {
            distinct.insert(p.dwMessageId);
            unread += (p.dwState & stUnread) ? 1 : 0;
        }
        EXPECT_EQ(distinct.size(), size_t(kMessages));
        EXPECT_EQ(unread, kUnread);
        // The counts of the large Inbox come from the checker too.
        EXPECT_TRUE(waitUntil([&] {
            const FOLDERPROPS p = props(*ns, inbox);
            return p.cMessage == std::uint32_t(kMessages) && p.cUnread == std::uint32_t(kUnread);
        }));
    }
    EXPECT_GT(foundByChecker, 0) << "no damage was left for the checker to find";
}

} // namespace
