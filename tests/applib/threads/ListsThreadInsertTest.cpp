// A batch placed into a large list keeps the list readable while its places are found and the
// longer list is made: a reader (the GUI thread painting) gets in meanwhile and sees the list
// as it was, and afterwards sees it whole and in order; a batch no longer wanted when it would
// go in leaves the list as it was.
#include "applib/ListsThread.h"

#include "support/ThreadGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

class TKeyItem : public TSyncItem
{
public:
    TKeyItem(TSyncItems *Owner, int AKey) : TSyncItem(Owner), Key(AKey) {}
    TSyncItem *NewInstance(TSyncItems *Owner) const override { return new TKeyItem(Owner, 0); }
    int Key;
};

// Items ordered by Key, with sort hints (their keys) when Hinted.
class THintedItems : public TSyncItems
{
public:
    int CompareItems(const TSyncItem *A, const TSyncItem *B) const override
    {
        return static_cast<const TKeyItem *>(A)->Key - static_cast<const TKeyItem *>(B)->Key;
    }
    bool SortHint(const TSyncItem *Item, TSortHint &Hint) const override
    {
        if (!Hinted)
            return false;
        Hint = TSortHint();
        Hint.Words[0] = std::uint64_t(static_cast<const TKeyItem *>(Item)->Key);
        Hint.Known = 1;
        return true;
    }
    int KeyAt(int Index) const { return static_cast<TKeyItem *>(Items(Index))->Key; }

    bool Hinted = true;
};

// THintedItems whose thread other than the one that made the list is held at its first look
// at a hint until the test opens Gate.
class TGatedItems : public THintedItems
{
public:
    TGatedItems() { Hinted = false; }
    bool SortHint(const TSyncItem *Item, TSortHint &Hint) const override
    {
        if (std::this_thread::get_id() != m_Maker && !std::exchange(m_Held, true))
            Gate.Arrive(std::chrono::seconds(60));
        return THintedItems::SortHint(Item, Hint);
    }

    mutable testenv::TThreadGate Gate;

private:
    const std::thread::id m_Maker = std::this_thread::get_id();
    mutable bool m_Held = false; // only the held thread reads and writes it
};

} // namespace

TEST(ListsThreadInsert, AReaderGetsInWhileABatchIsPlacedAndSeesTheListWholeBeforeAndAfter)
{
    constexpr int Present = 40000, Batch = 10000;
    for (const bool hinted : {false, true}) {
        SCOPED_TRACE(hinted ? "with hints" : "without hints");
        TGatedItems list;
        list.Hinted = hinted;
        for (int i = 0; i < Present; ++i)
            list.Add(new TKeyItem(&list, 2 * i));
        std::mt19937 random(11);
        std::vector<TSyncItem *> batch;
        for (int i = 0; i < Batch; ++i)
            batch.push_back(new TKeyItem(&list, 2 * int(random() % Present) + 1));

        // Refused at the last moment: nothing goes in.
        EXPECT_FALSE(list.InsertSorted(batch, [] { return false; }));
        ASSERT_EQ(list.Count(), Present);

        bool inserted = false;
        std::thread placer([&] { inserted = list.InsertSorted(batch); });
        ASSERT_TRUE(list.Gate.WaitArrived(1, std::chrono::seconds(30))) << "the batch was never placed";
        // The placer is held in the middle of its work: a reader on a third thread gets in.
        auto reader = std::async(std::launch::async, [&] {
            TReadLock lock(list);
            return list.Count();
        });
        const bool readerIn = reader.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        list.Gate.Open();
        placer.join();
        ASSERT_TRUE(readerIn) << "the reader waited for the batch";
        EXPECT_EQ(reader.get(), Present);
        EXPECT_TRUE(inserted);

        ASSERT_EQ(list.Count(), Present + Batch);
        int odd = 0;
        for (int i = 0; i < list.Count(); ++i) {
            odd += list.KeyAt(i) % 2;
            if (i > 0) {
                ASSERT_LE(list.KeyAt(i - 1), list.KeyAt(i)) << i;
            }
        }
        EXPECT_EQ(odd, Batch);
    }
}

// A list reserved for a load's rows has its batches merged in place: batches placed from
// several threads at once, while another thread adds single items (so that plans go stale and
// are made again), all end up in the list, whole and in order, and the list takes batches as
// before once its hints have been let go of.
TEST(ListsThreadInsert, BatchesOfAReservedListAllGoInWhateverRunsBeside)
{
    constexpr int Placers = 4, Batches = 12, BatchItems = 500, Singles = 300;
    THintedItems list;
    list.Reserve(Placers * Batches * BatchItems + Singles);
    std::vector<std::thread> threads;
    for (int p = 0; p < Placers; ++p)
        threads.emplace_back([&, p] {
            std::mt19937 random{unsigned(p)};
            for (int b = 0; b < Batches; ++b) {
                std::vector<TSyncItem *> batch;
                for (int i = 0; i < BatchItems; ++i)
                    batch.push_back(new TKeyItem(&list, int(random() % 100000)));
                EXPECT_TRUE(list.InsertSorted(batch));
            }
        });
    threads.emplace_back([&] {
        std::mt19937 random(99);
        for (int i = 0; i < Singles; ++i)
            EXPECT_TRUE(list.InsertSorted({new TKeyItem(&list, int(random() % 100000))}));
    });
    for (std::thread &thread : threads)
        thread.join();
    const auto whole = [&](int Expected) {
        ASSERT_EQ(list.Count(), Expected);
        for (int i = 1; i < list.Count(); ++i)
            ASSERT_LE(list.KeyAt(i - 1), list.KeyAt(i)) << i;
    };
    whole(Placers * Batches * BatchItems + Singles);
    list.ReleaseSortHints();
    std::vector<TSyncItem *> after;
    for (int i = 0; i < BatchItems; ++i)
        after.push_back(new TKeyItem(&list, 7 * i));
    EXPECT_TRUE(list.InsertSorted(after));
    whole(Placers * Batches * BatchItems + Singles + BatchItems);
}
