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

// Items ordered by Key, with sort hints when Hinted; a thread other than the one that made the
// list is held at its first look at a hint until the test opens Gate.
class TGatedItems : public TSyncItems
{
public:
    int CompareItems(const TSyncItem *A, const TSyncItem *B) const override
    {
        return static_cast<const TKeyItem *>(A)->Key - static_cast<const TKeyItem *>(B)->Key;
    }
    bool SortHint(const TSyncItem *Item, TSortHint &Hint) const override
    {
        if (std::this_thread::get_id() != m_Maker && !std::exchange(m_Held, true))
            Gate.Arrive(std::chrono::seconds(60));
        if (!Hinted)
            return false;
        Hint = TSortHint();
        Hint.Words[0] = std::uint64_t(static_cast<const TKeyItem *>(Item)->Key);
        Hint.Known = 1;
        return true;
    }
    int KeyAt(int Index) const { return static_cast<TKeyItem *>(Items(Index))->Key; }

    bool Hinted = false;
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
