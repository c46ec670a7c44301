// The lock and the item lists under real threads (also run under ThreadSanitizer).
#include "applib/ListsThread.h"
#include "support/PollUntil.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <random>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_Alive{0};

class TCountedItem : public TSyncItem
{
public:
    TCountedItem(TSyncItems *owner, int key) : TSyncItem(owner), Key(key) { ++g_Alive; }
    ~TCountedItem() override { --g_Alive; }
    int Key; // written under the list's write lock only
};

class TCountedItems : public TSyncItems
{
public:
    int CompareItems(const TSyncItem *a, const TSyncItem *b) const override
    {
        return static_cast<const TCountedItem *>(a)->Key - static_cast<const TCountedItem *>(b)->Key;
    }
    int CompareKey(int index) const override
    {
        return static_cast<const TCountedItem *>(Items(index))->Key - SearchKey;
    }
    int SearchKey = 0; // used under the write lock
};

class ListsThreadStressTest : public ::testing::Test
{
protected:
    void SetUp() override { g_Alive = 0; }
    void TearDown() override { EXPECT_EQ(g_Alive.load(), 0) << "items leaked or freed twice"; }
};

} // namespace

TEST_F(ListsThreadStressTest, WriterReentersAndReadsAndReadersShare)
{
    TMultiReadExclusiveWriteSynchronizer lock;
    EXPECT_TRUE(lock.BeginWrite());
    EXPECT_TRUE(lock.BeginWrite());
    lock.BeginRead();
    EXPECT_TRUE(lock.IsWriter());
    lock.EndRead();
    lock.EndWrite();
    lock.EndWrite();
    EXPECT_FALSE(lock.IsWriter());

    // Two readers hold the lock at once (each waits for the other inside its read).
    std::latch bothReading(2);
    auto reader = [&] {
        lock.BeginRead();
        bothReading.arrive_and_wait();
        lock.EndRead();
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();

    // Another thread can write afterwards: nothing was left locked.
    std::thread writer([&] {
        lock.BeginWrite();
        lock.EndWrite();
    });
    writer.join();
}

TEST_F(ListsThreadStressTest, WriteExcludesReadersAndNestedReadPassesAWaitingWriter)
{
    TMultiReadExclusiveWriteSynchronizer lock;
    std::atomic<bool> writing{false};
    lock.BeginRead();
    std::thread writer([&] {
        lock.BeginWrite();
        writing = true;
        lock.EndWrite();
    });
    // Until the writer waits; the nested read must not wait behind it.
    while (lock.WaitingCount() == 0)
        std::this_thread::yield();
    lock.BeginRead();
    EXPECT_FALSE(writing.load());
    lock.EndRead();
    EXPECT_FALSE(writing.load());
    lock.EndRead();
    writer.join();
    EXPECT_TRUE(writing.load());
}

TEST_F(ListsThreadStressTest, TwoReadersAskingToWriteDoNotDeadlock)
{
    TMultiReadExclusiveWriteSynchronizer lock;
    std::latch reading(2);
    std::atomic<int> untouched{0};
    int shared = 0;
    auto upgrader = [&] {
        lock.BeginRead();
        reading.arrive_and_wait();
        if (lock.BeginWrite())
            ++untouched;
        ++shared;
        lock.EndWrite();
        lock.EndRead();
    };
    std::thread a(upgrader), b(upgrader);
    a.join();
    b.join();
    EXPECT_EQ(shared, 2);
    EXPECT_EQ(untouched.load(), 1) << "the second writer learns that another wrote in between";
}

TEST_F(ListsThreadStressTest, ReleaseRacingWithDeleteFreesEachItemExactlyOnce)
{
    TCountedItems list;
    for (int round = 0; round < 2000; ++round) {
        list.Add(new TCountedItem(&list, round));
        TSyncItem *held = list.LockItem(0);
        ASSERT_NE(held, nullptr);
        std::latch go(2);
        std::thread reader([&] {
            go.arrive_and_wait();
            held->Release();
        });
        go.arrive_and_wait();
        list.Delete(0);
        reader.join();
        ASSERT_EQ(g_Alive.load(), 0) << "round " << round;
    }
}

TEST_F(ListsThreadStressTest, OnChangeRunsAfterTheWriteLockIsReleased)
{
    TCountedItems list;
    int changes = 0;
    list.OnChange = [&](TSyncItems *) {
        ++changes;
        // Another thread can write now; were the lock still held this would never finish.
        std::thread other([&] {
            list.BeginWrite();
            list.EndWrite();
        });
        other.join();
    };
    {
        TUpdateLock outer(list);
        TUpdateLock inner(list);
        list.Add(new TCountedItem(&list, 1));
    }
    EXPECT_EQ(changes, 1);
}

TEST_F(ListsThreadStressTest, InsertFindLockAndReleaseWhileAnotherThreadDeletesAndSorts)
{
    TCountedItems list;
    constexpr int Workers = 4;
    constexpr int Rounds = 500;
    std::atomic<bool> stop{false};
    std::atomic<int> heldReads{0};
    std::latch start(Workers + 1);

    std::vector<std::thread> workers;
    for (int w = 0; w < Workers; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w + 1));
            start.arrive_and_wait();
            for (int i = 0; i < Rounds; ++i) {
                list.Add(new TCountedItem(&list, static_cast<int>(random() % 1000)));
                {
                    // Searches read several items: one read bracket around them.
                    TReadLock lock(list);
                    const int count = list.Count();
                    if (count > 0)
                        (void)list.CompareIndexes(0, count - 1);
                    (void)list.FindById(static_cast<std::uint32_t>(random()));
                }
                const int count = list.Count();
                if (count > 0) {
                    TSyncItemRef held(list.LockItem(static_cast<int>(random() % static_cast<unsigned>(count))));
                    if (held) {
                        held->BeginRead();
                        const int key = static_cast<TCountedItem *>(held.get())->Key;
                        held->EndRead();
                        EXPECT_GE(key, 0);
                        ++heldReads;
                    }
                }
            }
        });
    }
    std::thread changer([&] {
        std::mt19937 random(99);
        start.arrive_and_wait();
        int pass = 0;
        while (!stop.load()) {
            const int count = list.Count();
            list.SafeDelete(static_cast<int>(random() % static_cast<unsigned>(count + 2)) - 1);
            if (++pass % 50 == 0) {
                list.Sort();
            } else {
                TWriteLock lock(list);
                const int n = list.Count();
                if (n > 0) {
                    const int index = static_cast<int>(random() % static_cast<unsigned>(n));
                    static_cast<TCountedItem *>(list.Items(index))->Key = static_cast<int>(random() % 1000);
                    list.Resort(index);
                    list.SearchKey = 500;
                    int at = 0;
                    list.Find(at);
                    EXPECT_LE(at, n);
                }
            }
        }
    });
    for (auto &worker : workers)
        worker.join();
    stop = true;
    changer.join();

    EXPECT_GT(heldReads.load(), 0);
    list.Sort();
    for (int i = 1; i < list.Count(); ++i)
        EXPECT_LE(list.CompareIndexes(i - 1, i), 0);
    list.Clear();
}

// A sort compares under the read lock only: another thread reads the list (the GUI thread
// painting) while it runs. A writer that comes in meanwhile changes the list before the sorted
// copy is put in place: the sort sees it and sorts again, so no item it took away comes back.
TEST_F(ListsThreadStressTest, SortLetsOthersReadWhileItComparesAndSeesChangesMadeMeanwhile)
{
    class THookedItems : public TCountedItems
    {
    public:
        int CompareItems(const TSyncItem *a, const TSyncItem *b) const override
        {
            if (Hook) {
                const std::function<void()> hook = std::move(Hook);
                Hook = nullptr;
                hook();
            }
            return TCountedItems::CompareItems(a, b);
        }
        mutable std::function<void()> Hook; // called once, by the sorting thread
    };
    constexpr int N = 1000;
    THookedItems list;
    std::mt19937 random(3);
    for (int i = 0; i < N; ++i)
        list.Add(new TCountedItem(&list, int(random() % 100)));

    std::atomic<bool> read{false};
    bool readWhileSorting = false;
    std::thread reader;
    list.Hook = [&] {
        reader = std::thread([&] {
            (void)list.Count();
            read = true;
        });
        readWhileSorting = testenv::PollUntil([&] { return read.load(); });
    };
    list.Sort();
    reader.join();
    EXPECT_TRUE(readWhileSorting) << "the sort kept readers out while it compared";
    for (int i = 1; i < N; ++i)
        ASSERT_LE(list.CompareIndexes(i - 1, i), 0);

    // The writer deletes an item: a sorted copy put in place after that would bring the freed
    // item back (AddressSanitizer, and the count of live items, would see it).
    std::thread writer;
    list.Hook = [&] {
        std::atomic<pid_t> writerId{0};
        writer = std::thread([&] {
            writerId = gettid();
            list.Delete(0);
        });
        // The sort goes on once the writer waits for the lock (its only wait).
        ASSERT_TRUE(testenv::PollUntil([&] { return writerId.load() != 0; }));
        ASSERT_TRUE(testenv::WaitUntilAsleep(writerId));
    };
    for (int i = 0; i < N; ++i) // new keys, so the sort has work to do
        static_cast<TCountedItem *>(list.Items(i))->Key = int(random() % 100);
    list.Sort();
    writer.join();
    ASSERT_EQ(list.Count(), N - 1);
    EXPECT_EQ(g_Alive.load(), N - 1);
    for (int i = 1; i < N - 1; ++i)
        ASSERT_LE(list.CompareIndexes(i - 1, i), 0);
    list.Clear();
}
