// A large folder the index has never seen is read off the thread that opens the store, in
// batches that let the engine's lock go: the opener's calls are answered meanwhile, a listing
// waits for the whole folder, and what other programs do during the reading shows right after.
#include "../MaildirTestUtil.h"

#include "platform/maildir/MaildirEngine.h"
#include "support/ThreadGate.h"

#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

using namespace testenv;

namespace {

// Holds the first reading after its first batch until the test lets it go (or 20 s passed),
// and tells on which thread it ran.
class TPausedReading
{
public:
    TPausedReading()
    {
        maildir::setIndexBatchHookForTest([this](TFolderId, size_t Stored) {
            if (m_paused.exchange(true))
                return;
            m_pausedAt = Stored;
            m_onOpenerThread = std::this_thread::get_id() == m_opener;
            if (m_onOpenerThread) // the opener cannot let itself go
                m_gate.PassThrough();
            else
                m_gate.Arrive(std::chrono::seconds(20));
        });
    }
    ~TPausedReading()
    {
        release();
        maildir::setIndexBatchHookForTest({});
    }
    // Rows stored when the reading paused (0: not yet, within the wait).
    size_t waitPaused() { return m_gate.WaitArrived(1, std::chrono::seconds(30)) ? m_pausedAt.load() : 0; }
    bool onOpenerThread() const { return m_onOpenerThread; }
    void release() { m_gate.Open(); }

private:
    TThreadGate m_gate;
    std::atomic<bool> m_paused{false};
    std::atomic<size_t> m_pausedAt{0};
    std::atomic<bool> m_onOpenerThread{false};
    const std::thread::id m_opener = std::this_thread::get_id();
};

class MaildirFirstReading : public MaildirFixture
{
protected:
    static constexpr int kMessages = int(2 * maildir::kIndexBatchRows) + 300;

    void SetUp() override
    {
        MaildirFixture::SetUp();
        m_oldLimit = maildir::g_inlineIndexFiles.exchange(100);
        for (int i = 0; i < kMessages; ++i)
            deliver(QString(), QStringLiteral("cur"), QStringLiteral("m%1.host:2,S").arg(i),
                    testMessage("m" + QByteArray::number(i)));
    }
    void TearDown() override { maildir::g_inlineIndexFiles = m_oldLimit; }

    int m_oldLimit = 0;
};

// Tags of the listed messages' Message-IDs, each once (a doubled row fails the test).
std::set<QByteArray> listedTags(IStoreFolder &F, const std::vector<MESSAGEPROPS> &Listed)
{
    std::set<QByteArray> tags;
    for (const MESSAGEPROPS &p : Listed) {
        std::unique_ptr<QIODevice> s;
        EXPECT_EQ(F.OpenMessage(p.dwMessageId, s), srOk);
        const QByteArray text = s ? s->readAll() : QByteArray();
        const qsizetype at = text.indexOf("Message-ID: <");
        const QByteArray tag = text.mid(at + 13, text.indexOf('@', at) - at - 13);
        EXPECT_TRUE(tags.insert(tag).second) << "listed twice: " << tag.constData();
    }
    return tags;
}

TEST_F(MaildirFirstReading, OpeningTheStoreLeavesTheReadingToAnotherThreadAndAnswersMeanwhile)
{
    TPausedReading reading;
    auto ns = connect(); // returns before the Inbox is read
    const size_t stored = reading.waitPaused();
    ASSERT_GT(stored, 0u) << "the first reading never stored a batch";
    EXPECT_FALSE(reading.onOpenerThread()) << "the store's first reading ran on the thread opening it";
    ASSERT_LT(stored, size_t(kMessages));

    // While the reading pauses between batches, the engine answers: the folder opens and its
    // counts are those stored so far (no call here waits for the rest).
    const TFolderId inbox = special(*ns, sfInbox);
    ASSERT_NE(inbox, FOLDERID_NONE);
    FOLDERPROPS props;
    ASSERT_EQ(ns->GetFolderProperties(inbox, 0, props), srOk);
    EXPECT_EQ(props.cMessage, stored);
    EXPECT_EQ(props.cUnread, 0u);
    auto in = open(*ns, inbox);
    ASSERT_TRUE(in);
    TNoticeLog log;
    ASSERT_EQ(in->RegisterNotification(0, &log), srOk);

    // Another program meanwhile: a delivery, a removal and a flag change.
    deliver(QString(), QStringLiteral("new"), QStringLiteral("late.host"), testMessage("late"));
    ASSERT_TRUE(QFile::remove(root + QStringLiteral("/cur/m5.host:2,S")));
    ASSERT_TRUE(QFile::rename(root + QStringLiteral("/cur/m7.host:2,S"), root + QStringLiteral("/cur/m7.host:2,")));
    reading.release();

    // A listing waits for the whole folder, and shows the disk as it is now.
    std::vector<MESSAGEPROPS> listed = list(*in);
    EXPECT_EQ(int(listed.size()), kMessages); // less one removed, plus one delivered
    const std::set<QByteArray> tags = listedTags(*in, listed);
    EXPECT_TRUE(tags.count("late"));
    EXPECT_FALSE(tags.count("m5"));
    EXPECT_TRUE(tags.count("m7"));
    int unread = 0;
    for (const MESSAGEPROPS &p : listed)
        unread += (p.dwState & stUnread) ? 1 : 0;
    EXPECT_EQ(unread, 2) << "the delivered message and the one marked unread";
    ASSERT_EQ(ns->GetFolderProperties(inbox, 0, props), srOk);
    EXPECT_EQ(int(props.cMessage), kMessages);
    EXPECT_EQ(props.cUnread, 2u);

    // The reading's own rows come without message notices (no list can hold them yet); the
    // delivery made meanwhile is told.
    ASSERT_TRUE(waitUntil([&] { return !log.ids(WM_NEWMSGS).empty(); }));
    QCoreApplication::processEvents();
    EXPECT_LE(log.ids(WM_NEWMSGS).size(), 2u);
    in->UnregisterNotification(0, &log);
}

// A listing that comes before the indexer thread got to the folder reads it itself, and a
// second connection's listing at the same time waits for that reading rather than making rows
// twice.
TEST_F(MaildirFirstReading, TwoListingsAtOnceReadTheFolderOnce)
{
    auto ns = connect();
    const TFolderId inbox = special(*ns, sfInbox);
    auto a = open(*ns, inbox);
    auto b = open(*connect(), inbox);
    std::future<std::vector<MESSAGEPROPS>> first = std::async(std::launch::async, [&] { return list(*a); });
    std::future<std::vector<MESSAGEPROPS>> second = std::async(std::launch::async, [&] { return list(*b); });
    const std::vector<MESSAGEPROPS> x = first.get(), y = second.get();
    ASSERT_EQ(int(x.size()), kMessages);
    ASSERT_EQ(int(y.size()), kMessages);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(x[i].dwMessageId, y[i].dwMessageId);
    EXPECT_EQ(listedTags(*a, x).size(), size_t(kMessages));
}

// The watch's events reach the GUI thread while another thread holds the engine's lock for long
// (a large folder's first reading): the GUI thread's event loop goes on rather than wait for the
// lock, and the delivery is told once the lock is free.
TEST_F(MaildirFixture, TheWatchDoesNotHoldUpTheEventLoopWhileTheEngineIsBusy)
{
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    TNoticeLog log;
    ASSERT_EQ(in->RegisterNotification(0, &log), srOk);
    TStoreResult r = srFail;
    std::shared_ptr<maildir::TMaildirEngine> engine = maildir::TMaildirEngine::acquire(root, r);
    ASSERT_TRUE(engine);

    std::promise<void> held;
    std::atomic<bool> release{false}, timedOut{false};
    std::thread holder([&] {
        auto busy = engine->holdLockForTest();
        held.set_value();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!release && !(timedOut = std::chrono::steady_clock::now() > deadline))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    held.get_future().wait();
    deliver(QString(), QStringLiteral("new"), QStringLiteral("busy.host"), testMessage("busy"));
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start();
    waitUntil([&] { return ticks >= 40 || timedOut; });
    const bool ranWhileHeld = !timedOut;
    release = true;
    holder.join();
    EXPECT_TRUE(ranWhileHeld) << "the GUI thread waited for the engine's lock";
    EXPECT_TRUE(waitUntil([&] { return log.ids(WM_NEWMSGS).size() == 1; })) << "the delivery was not told";
    in->UnregisterNotification(0, &log);
}

} // namespace
