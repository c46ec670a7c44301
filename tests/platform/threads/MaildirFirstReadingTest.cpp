// A large folder the index has never seen is read off the thread that opens the store, in
// batches that let the engine's lock go: the opener's calls are answered meanwhile, a listing
// waits for the whole folder (a listing in chunks takes each batch once it is stored), and what
// other programs do during the reading shows right after.
#include "../MaildirTestUtil.h"

#include "platform/maildir/MaildirEngine.h"
#include "support/InlineIndexLimit.h"
#include "support/ThreadGate.h"

#include <QDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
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
                m_gate.Arrive(std::chrono::seconds(60));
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
        for (int i = 0; i < kMessages; ++i)
            deliver(QString(), QStringLiteral("cur"), QStringLiteral("m%1.host:2,S").arg(i),
                    testMessage("m" + QByteArray::number(i)));
    }
    testenv::TInlineIndexLimit m_inlineLimit{100};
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

// The program holds the indexer while its first window is made: a listing meanwhile reads the
// folder it needs itself, and the folders left to the indexer are read once it is let go.
TEST_F(MaildirFirstReading, AHeldIndexerLeavesItsFoldersToAListingAndReadsTheRestOnceLetGo)
{
    for (const char *sub : {"/.Archive/cur", "/.Archive/new", "/.Archive/tmp"})
        ASSERT_TRUE(QDir().mkpath(root + QLatin1String(sub)));
    for (int i = 0; i < kMessages; ++i)
        deliver(QStringLiteral(".Archive"), QStringLiteral("cur"), QStringLiteral("a%1.host:2,S").arg(i),
                testMessage("a" + QByteArray::number(i)));
    struct THeld {
        THeld() { maildir::holdIndexing(true); }
        ~THeld() { maildir::holdIndexing(false); }
    } held;
    TPausedReading reading; // notes where the first batch was stored, and lets this thread go on
    auto ns = connect();
    auto in = open(*ns, special(*ns, sfInbox));
    ASSERT_TRUE(in);
    EXPECT_EQ(listedTags(*in, list(*in)).size(), size_t(kMessages));
    EXPECT_TRUE(reading.onOpenerThread()) << "the held indexer read the listed folder";

    const auto archived = [&] {
        const auto folders = children(*ns, FOLDERID_ROOT);
        const auto it = folders.find("Archive");
        return it == folders.end() ? 0 : int(it->second.cMessage);
    };
    EXPECT_LT(archived(), kMessages);
    maildir::holdIndexing(false);
    EXPECT_TRUE(waitUntil([&] { return archived() == kMessages; })) << "the indexer did not read its folder once let go";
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

// A listing in chunks: keeps the ids it takes, on which thread it ran, and wants no more rows
// after StopAfter chunks (-1: never stops).
class TChunkListing final : public IMessageRowSink
{
public:
    explicit TChunkListing(int StopAfter = -1) : m_stopAfter(StopAfter) {}

    bool TakeRows(std::vector<TMessageRow> &Rows) override
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(std::this_thread::get_id(), m_thread) << "rows handed over on another thread";
        for (const TMessageRow &r : Rows)
            m_ids.push_back(r.Props.dwMessageId);
        ++m_chunks;
        return !stopped();
    }
    bool StopWanted() override
    {
        std::lock_guard lock(m_mutex);
        return stopped();
    }
    TStoreResult run(IStoreFolder &F)
    {
        {
            std::lock_guard lock(m_mutex);
            m_thread = std::this_thread::get_id();
        }
        return F.StreamMessageRows(0, *this);
    }
    size_t taken()
    {
        std::lock_guard lock(m_mutex);
        return m_ids.size();
    }
    std::vector<TMessageId> ids()
    {
        std::lock_guard lock(m_mutex);
        return m_ids;
    }
    int chunks()
    {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }
    std::thread::id thread()
    {
        std::lock_guard lock(m_mutex);
        return m_thread;
    }

private:
    bool stopped() const { return m_stopAfter >= 0 && m_chunks >= m_stopAfter; }

    std::mutex m_mutex;
    const int m_stopAfter;
    int m_chunks = 0;
    std::vector<TMessageId> m_ids;
    std::thread::id m_thread;
};

// Two large folders the index has never seen: ".A" comes first, so the indexer thread reads it
// while ".B" waits in its queue (a listing of B then reads B itself).
class MaildirFirstReadingInChunks : public MaildirFixture
{
protected:
    static constexpr int kMessages = int(2 * maildir::kIndexBatchRows) + 300;

    void SetUp() override
    {
        MaildirFixture::SetUp();
        for (const char *name : {".A", ".B"}) {
            for (const char *sub : {"/cur", "/new", "/tmp"})
                ASSERT_TRUE(QDir().mkpath(root + QLatin1Char('/') + QLatin1String(name) + QLatin1String(sub)));
            for (int i = 0; i < kMessages; ++i)
                deliver(QLatin1String(name), QStringLiteral("cur"), QStringLiteral("m%1.host:2,S").arg(i),
                        testMessage(QByteArray(name + 1) + QByteArray::number(i)));
        }
    }
    void TearDown() override
    {
        maildir::setIndexBatchHookForTest({});
    }

    // Each folder's first batch stored (rows so far) and the thread that stored it.
    struct FirstBatch {
        size_t Stored = 0;
        std::thread::id Thread;
    };
    // Records each folder's first batch, then calls Held (on the reading thread) before the
    // reading goes on.
    void holdFirstBatches(std::function<void(TFolderId, size_t)> Held)
    {
        maildir::setIndexBatchHookForTest([this, Held](TFolderId Folder, size_t Stored) {
            {
                std::lock_guard lock(m_mutex);
                if (m_first.count(Folder))
                    return;
                m_first[Folder] = FirstBatch{Stored, std::this_thread::get_id()};
                m_changed.notify_all();
            }
            Held(Folder, Stored);
        });
    }
    FirstBatch waitFirstBatch(TFolderId Folder)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_first.count(Folder) != 0; });
        return m_first.count(Folder) ? m_first[Folder] : FirstBatch();
    }
    // Waits until Done holds (polling), at most 30 s.
    static bool waitFor(const std::function<bool()> &Done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // The ids the whole listing gives, in id order.
    static std::vector<TMessageId> wholeListing(IStoreFolder &F)
    {
        std::vector<TMessageRow> rows;
        EXPECT_EQ(F.ReadMessageRows(0, rows), srOk);
        std::vector<TMessageId> ids;
        for (const TMessageRow &r : rows)
            ids.push_back(r.Props.dwMessageId);
        return ids;
    }

    testenv::TInlineIndexLimit m_inlineLimit{100};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<TFolderId, FirstBatch> m_first;
};

// Two listings of a folder the indexer thread reads, and two of a folder a listing reads itself:
// each takes the first batch while the reading is held after it, and every row exactly once.
TEST_F(MaildirFirstReadingInChunks, ListingsTakeEachStoredBatchWhileTheFolderIsStillRead)
{
    auto ns = connect();
    const std::map<std::string, FOLDERPROPS> folders = children(*ns, FOLDERID_ROOT);
    ASSERT_TRUE(folders.count("A") && folders.count("B"));
    const TFolderId a = folders.at("A").dwFolderId, b = folders.at("B").dwFolderId;
    std::map<TFolderId, std::vector<std::shared_ptr<TChunkListing>>> listings;
    for (TFolderId f : {a, b})
        listings[f] = {std::make_shared<TChunkListing>(), std::make_shared<TChunkListing>()};
    std::map<TFolderId, bool> takenWhileHeld;
    std::promise<void> bListed;
    std::shared_future<void> bDone = bListed.get_future().share();
    holdFirstBatches([&](TFolderId Folder, size_t Stored) {
        const bool taken = waitFor([&] {
            return listings[Folder][0]->taken() >= Stored && listings[Folder][1]->taken() >= Stored;
        });
        {
            std::lock_guard lock(m_mutex);
            takenWhileHeld[Folder] = taken;
        }
        if (Folder == a) // the indexer stays away from B until B's listings are done
            bDone.wait_for(std::chrono::seconds(60));
    });
    const FirstBatch first = waitFirstBatch(a);
    ASSERT_GT(first.Stored, 0u) << "A's first reading never stored a batch";
    ASSERT_LT(first.Stored, size_t(kMessages));

    std::vector<std::unique_ptr<IStoreFolder>> opened;
    std::vector<std::future<TStoreResult>> runs;
    for (TFolderId f : {b, a})
        for (const std::shared_ptr<TChunkListing> &l : listings[f]) {
            opened.push_back(open(*connect(), f));
            IStoreFolder *folder = opened.back().get();
            runs.push_back(std::async(std::launch::async, [l, folder] { return l->run(*folder); }));
        }
    EXPECT_EQ(runs[0].get(), srOk);
    EXPECT_EQ(runs[1].get(), srOk);
    bListed.set_value();
    EXPECT_EQ(runs[2].get(), srOk);
    EXPECT_EQ(runs[3].get(), srOk);

    EXPECT_TRUE(takenWhileHeld[a]) << "A's listings did not have its first batch while the reading was held";
    EXPECT_TRUE(takenWhileHeld[b]) << "B's listings did not have its first batch while the reading was held";
    const std::thread::id bReader = waitFirstBatch(b).Thread;
    EXPECT_TRUE(bReader == listings[b][0]->thread() || bReader == listings[b][1]->thread())
        << "B was not read by one of its listings";
    EXPECT_NE(first.Thread, bReader);
    for (TFolderId f : {a, b}) {
        const std::vector<TMessageId> whole = wholeListing(*opened[f == b ? 0 : 2]);
        ASSERT_EQ(int(whole.size()), kMessages);
        for (const std::shared_ptr<TChunkListing> &l : listings[f]) {
            std::vector<TMessageId> ids = l->ids();
            EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
            EXPECT_EQ(ids, whole) << "a listing of folder " << f << " missed a row or took one twice";
        }
    }
}

// A listing whose taker wants no more rows ends while the folder's first reading still goes on:
// one waiting for the indexer thread at once, one reading the folder itself after the batch it
// has stored (the indexer thread reads the rest). A later listing has every row once, in pages.
TEST_F(MaildirFirstReadingInChunks, AListingThatWantsNoMoreRowsEndsWhileTheFolderIsStillRead)
{
    auto ns = connect();
    const std::map<std::string, FOLDERPROPS> folders = children(*ns, FOLDERID_ROOT);
    const TFolderId a = folders.at("A").dwFolderId, b = folders.at("B").dwFolderId;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    holdFirstBatches([&](TFolderId Folder, size_t) {
        if (Folder == a)
            released.wait_for(std::chrono::seconds(90)); // longer than a listing is waited for below
    });
    ASSERT_GT(waitFirstBatch(a).Stored, 0u);

    for (TFolderId f : {a, b}) {
        auto folder = open(*ns, f);
        TChunkListing oneChunk(1);
        std::future<TStoreResult> run = std::async(std::launch::async, [&] { return oneChunk.run(*folder); });
        ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the listing of folder " << f << " waited for the reading";
        EXPECT_EQ(run.get(), srOk);
        EXPECT_GT(oneChunk.taken(), 0u);
        EXPECT_LT(oneChunk.taken(), size_t(kMessages));
    }
    EXPECT_EQ(waitFirstBatch(b).Stored, maildir::kIndexBatchRows) << "B was not read in batches by its listing";
    release.set_value();

    for (TFolderId f : {a, b}) {
        auto folder = open(*connect(), f);
        TChunkListing whole;
        EXPECT_EQ(whole.run(*folder), srOk);
        std::vector<TMessageId> ids = whole.ids();
        EXPECT_EQ(int(ids.size()), kMessages);
        EXPECT_GT(whole.chunks(), 1) << "a later listing came in one piece rather than in pages";
        EXPECT_EQ(std::set<TMessageId>(ids.begin(), ids.end()).size(), ids.size());
        EXPECT_EQ(listedTags(*folder, list(*folder)).size(), size_t(kMessages));
    }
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
        // Held until the GUI thread has shown it runs meanwhile, or (should it wait for the
        // lock) for so long that the wait is plain.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

// A message saved into a folder between two batches of its first reading: a listing that takes
// the batches as they are stored gives it and every row around it once, in id order, whether it
// has the saved row before the next batch is stored (A, which the indexer thread reads: the
// batch then follows the rows given) or not (B, which its listing reads itself: the batch
// follows a row not given yet).
TEST_F(MaildirFirstReadingInChunks, AMessageSavedBetweenBatchesIsListedOnceAmongThem)
{
    auto ns = connect();
    const std::map<std::string, FOLDERPROPS> folders = children(*ns, FOLDERID_ROOT);
    struct TCase {
        bool TakenFirst;
        std::unique_ptr<IStoreFolder> Folder, Saver;
        TChunkListing Listing;
        TMessageId Saved = MESSAGEID_NONE;
        std::atomic<bool> SavedWhileListing{false};
    };
    std::map<TFolderId, TCase> cases;
    for (const auto &[name, takenFirst] : {std::pair{"A", true}, std::pair{"B", false}}) {
        TCase &c = cases[folders.at(name).dwFolderId];
        c.TakenFirst = takenFirst;
        c.Folder = open(*connect(), folders.at(name).dwFolderId);
        c.Saver = open(*connect(), folders.at(name).dwFolderId);
    }
    std::promise<void> started;
    std::shared_future<void> listingsStarted = started.get_future().share();
    holdFirstBatches([&](TFolderId Folder, size_t Stored) {
        TCase &c = cases.at(Folder);
        // The listing has the first batch before the message comes.
        listingsStarted.wait_for(std::chrono::seconds(60));
        if (!waitFor([&] { return c.Listing.taken() >= Stored; }))
            return;
        QBuffer b;
        b.setData(testMessage("saved"));
        b.open(QIODevice::ReadOnly);
        c.SavedWhileListing = c.Saver->SaveMessage(b, stUnread, c.Saved) == srOk;
        if (c.TakenFirst)
            waitFor([&] { return c.Listing.taken() > Stored; });
    });
    ASSERT_GT(waitFirstBatch(folders.at("A").dwFolderId).Stored, 0u);
    std::vector<std::future<TStoreResult>> runs;
    for (auto &[id, c] : cases)
        runs.push_back(std::async(std::launch::async, [&c] { return c.Listing.run(*c.Folder); }));
    started.set_value();
    for (std::future<TStoreResult> &run : runs)
        EXPECT_EQ(run.get(), srOk);

    for (auto &[id, c] : cases) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(c.SavedWhileListing);
        const std::vector<TMessageId> whole = wholeListing(*c.Folder);
        EXPECT_EQ(int(whole.size()), kMessages + 1);
        EXPECT_NE(std::find(whole.begin(), whole.end(), c.Saved), whole.end());
        EXPECT_EQ(c.Listing.ids(), whole) << "the listing missed a row or took one twice";
    }
}
