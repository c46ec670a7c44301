// Synchronised lists on one thread: ownership and freeing, the update bracket, sorting and
// searching. The cases with several threads are in threads/ListsThreadStressTest.cpp.
#include "applib/ListsThread.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <algorithm>
#include <functional>
#include <random>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int g_Alive = 0;

// An item with a sort key and a name, counting live instances.
class TKeyItem : public TSyncItem
{
public:
    explicit TKeyItem(TSyncItems *owner, int key = 0, std::string name = {})
        : TSyncItem(owner), Key(key), Name(std::move(name))
    {
        ++g_Alive;
    }
    ~TKeyItem() override { --g_Alive; }
    TSyncItem *NewInstance(TSyncItems *owner) const override { return new TKeyItem(owner); }
    void Assign(const TSyncItem *source) override
    {
        TSyncItem::Assign(source);
        if (auto key = dynamic_cast<const TKeyItem *>(source)) {
            Key = key->Key;
            Name = key->Name;
        }
    }
    int Key;
    std::string Name;
};

// Items ordered by Key; Find searches for SearchKey.
class TKeyItems : public TSyncItems
{
public:
    TKeyItem *Add(int key, const std::string &name = {})
    {
        auto item = new TKeyItem(this, key, name);
        TSyncItems::Add(item);
        return item;
    }
    TKeyItem *At(int index) const { return static_cast<TKeyItem *>(Items(index)); }
    int CompareItems(const TSyncItem *a, const TSyncItem *b) const override
    {
        return static_cast<const TKeyItem *>(a)->Key - static_cast<const TKeyItem *>(b)->Key;
    }
    int CompareKey(int index) const override { return At(index)->Key - SearchKey; }
    std::string Names() const
    {
        std::string names;
        for (int i = 0; i < Count(); ++i)
            names += At(i)->Name;
        return names;
    }
    int SearchKey = 0;
};

// TKeyItems with sort hints (their keys) when Hinted.
class THintedItems : public TKeyItems
{
public:
    bool SortHint(const TSyncItem *Item, TSortHint &Hint) const override
    {
        if (!Hinted)
            return false;
        Hint = TSortHint();
        Hint.Words[0] = std::uint64_t(static_cast<const TKeyItem *>(Item)->Key);
        Hint.Known = 1;
        return true;
    }
    bool Hinted = true;
};

class ListsThreadTest : public ::testing::Test
{
protected:
    void SetUp() override { g_Alive = 0; }
    void TearDown() override { EXPECT_EQ(g_Alive, 0) << "items leaked or freed twice"; }
};

} // namespace

TEST_F(ListsThreadTest, ItemWithoutOwnerRaisesTheNilOwnerText)
{
    try {
        TSyncItem item(nullptr);
        FAIL() << "no exception";
    } catch (const EVoxtrailError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("invalid create TSyncItem: Owner = nil"));
    }
    TKeyItems list;
    TKeyItem *item = list.Add(1);
    EXPECT_THROW(item->SetOwner(nullptr), EVoxtrailError);
    EXPECT_EQ(item->Owner(), &list);
    EXPECT_EQ(list.Count(), 1);
}

TEST_F(ListsThreadTest, DeletingAHeldItemDefersItsFreeingToTheLastRelease)
{
    TKeyItems list;
    list.Add(1, "a");
    list.Add(2, "b");
    TSyncItem *held = list.LockItem(0);
    ASSERT_NE(held, nullptr);
    held->AddRef(); // a second reference by the same reader
    EXPECT_EQ(held->RefCount(), 2);

    list.Delete(0);
    EXPECT_EQ(g_Alive, 2) << "a held item must live on";
    EXPECT_TRUE(held->PendingFree());
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.IndexOf(held), -1);
    EXPECT_EQ(static_cast<TKeyItem *>(held)->Name, "a");

    held->Release();
    EXPECT_EQ(g_Alive, 2);
    held->Release();
    EXPECT_EQ(g_Alive, 1) << "the last release frees it";

    // An item nobody holds is freed by the delete itself; a released one stays in the list.
    TSyncItem *b = list.LockItem(0);
    b->Release();
    EXPECT_EQ(g_Alive, 1);
    EXPECT_FALSE(b->PendingFree());
    list.Delete(0);
    EXPECT_EQ(g_Alive, 0);
}

TEST_F(ListsThreadTest, ItemHeldWhileItsListIsDestroyedLivesUntilReleased)
{
    auto list = std::make_unique<TKeyItems>();
    list->Add(7, "x");
    TSyncItemRef held(list->LockItem(0));
    ASSERT_TRUE(held);
    list.reset();
    EXPECT_EQ(g_Alive, 1);
    EXPECT_TRUE(held->PendingFree());
    EXPECT_EQ(held->Owner(), nullptr) << "the dead list is not reachable through the item";
    // The item's lock outlives the list.
    held->BeginRead();
    EXPECT_EQ(static_cast<TKeyItem *>(held.get())->Key, 7);
    held->EndRead();
    held.reset();
    EXPECT_EQ(g_Alive, 0);
}

TEST_F(ListsThreadTest, LockItemRefusesMissingAndMarkedItems)
{
    TKeyItems list;
    EXPECT_EQ(list.LockItem(0), nullptr);
    list.Add(1);
    EXPECT_EQ(list.LockItem(-1), nullptr);
    EXPECT_EQ(list.LockItem(1), nullptr);

    // A marked item that is put into a list again (SetOwner) is owned again, not freed by the
    // last release.
    TKeyItems other;
    TSyncItem *held = list.LockItem(0);
    list.Delete(0);
    ASSERT_TRUE(held->PendingFree());
    held->SetOwner(&other);
    EXPECT_FALSE(held->PendingFree());
    held->Release();
    EXPECT_EQ(g_Alive, 1);
    EXPECT_EQ(other.Count(), 1);
}

TEST_F(ListsThreadTest, UpdateBracketsFireOnChangeOnceAndDestroyingFiresNone)
{
    int changes = 0;
    {
        TKeyItems list;
        list.OnChange = [&](TSyncItems *sender) {
            EXPECT_EQ(sender, &list);
            ++changes;
        };
        list.BeginUpdate();
        list.BeginUpdate();
        list.BeginUpdate();
        list.Add(1);
        list.EndUpdate();
        list.EndUpdate();
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(list.UpdateCount(), 1);
        list.EndUpdate();
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(list.UpdateCount(), 0);

        { TUpdateLock bracket(list); }
        EXPECT_EQ(changes, 2);

        list.Add(2);
        list.Add(3);
        changes = 0;
    }
    EXPECT_EQ(changes, 0) << "freeing the list fires no OnChange";
}

TEST_F(ListsThreadTest, AnOnChangeThatRaisesReachesWhoeverClosedTheScopedBracket)
{
    // The change handler runs when the scope of a bracket ends. What it raises goes to the code
    // around the scope, as from a plain EndUpdate (never to std::terminate), and the bracket is
    // closed; while another exception leaves the scope, that one goes on.
    TKeyItems list;
    int changes = 0;
    list.OnChange = [&](TSyncItems *) {
        ++changes;
        throw EVoxtrailError(QStringLiteral("handler failed"));
    };
    EXPECT_THROW({ TUpdateLock bracket(list); }, EVoxtrailError);
    EXPECT_EQ(list.UpdateCount(), 0);
    EXPECT_THROW(
        {
            TUpdateLock bracket(list);
            throw std::runtime_error("work failed");
        },
        std::runtime_error);
    EXPECT_EQ(list.UpdateCount(), 0);
    EXPECT_EQ(changes, 2);
    list.OnChange = nullptr;
    list.Add(1);
    EXPECT_EQ(list.Count(), 1) << "the write lock was released";
}

TEST_F(ListsThreadTest, IndexErrorsAndSafeDelete)
{
    TKeyItems list;
    list.Add(1, "a");
    list.Add(2, "b");
    list.SafeDelete(-1);
    list.SafeDelete(list.Count());
    EXPECT_EQ(list.Names(), "ab");
    EXPECT_THROW(list.Delete(-1), EListError);
    EXPECT_THROW(list.Delete(2), EListError);
    EXPECT_THROW(list.Items(2), EListError);
    EXPECT_THROW(list.Move(0, 2), EListError);
    auto *stray = new TKeyItem(&list);
    EXPECT_THROW(list.Insert(3, stray), EListError);
    delete stray; // a rejected item stays the caller's
    try {
        list.Delete(5);
        ADD_FAILURE() << "no exception";
    } catch (const EListError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("List index out of bounds (5)"));
    }
    list.SafeDelete(1);
    EXPECT_EQ(list.Names(), "a");
}

TEST_F(ListsThreadTest, RemoveIndexOfAndIds)
{
    TKeyItems list;
    TKeyItem *a = list.Add(1, "a");
    TKeyItem *b = list.Add(2, "b");
    TKeyItem *c = list.Add(3, "c");
    TKeyItems other;
    TKeyItem *stranger = other.Add(9, "z");

    EXPECT_EQ(list.IndexOf(nullptr), -1);
    EXPECT_EQ(list.Remove(stranger), -1);
    EXPECT_EQ(list.Names(), "abc");
    EXPECT_EQ(list.InsertCount(), 3);

    // Two items of the same millisecond: the first in list order wins.
    b->SetId(42);
    c->SetId(42);
    EXPECT_EQ(list.FindById(42), b);
    EXPECT_EQ(list.IndexOfId(42), 1);
    EXPECT_EQ(list.FindById(a->Id() + 1000000), nullptr);
    EXPECT_EQ(list.IndexOfId(a->Id() + 1000000), -1);

    EXPECT_EQ(list.Remove(c), 2); // the last item
    EXPECT_EQ(list.Remove(a), 0);
    EXPECT_EQ(list.Names(), "b");
    EXPECT_EQ(g_Alive, 2);
}

TEST_F(ListsThreadTest, CreateItemUsesItemClass)
{
    TKeyItems list;
    EXPECT_EQ(list.CreateItem(), nullptr);
    list.ItemClass = [](TSyncItems *owner) { return new TKeyItem(owner, 5, "made"); };
    TSyncItem *item = list.CreateItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Owner(), &list);
    EXPECT_EQ(list.Count(), 0) << "a made item is not yet in the list";
    list.TSyncItems::Add(item);
    EXPECT_EQ(list.Names(), "made");
}

TEST_F(ListsThreadTest, SetOwnerMovesTheItemWithoutFreeingIt)
{
    TKeyItems first;
    TKeyItems second;
    TKeyItem *a = first.Add(1, "a");
    first.Add(2, "b");
    second.Add(3, "c");
    a->SetOwner(&second);
    EXPECT_EQ(g_Alive, 3);
    EXPECT_EQ(first.Names(), "b");
    EXPECT_EQ(second.Names(), "ca");
    EXPECT_EQ(a->Owner(), &second);
    a->SetOwner(&second); // no change
    EXPECT_EQ(second.Names(), "ca");
}

TEST_F(ListsThreadTest, AssignCopiesItemsSoNoItemHasTwoOwners)
{
    TKeyItems source;
    source.Add(1, "a");
    source.Add(2, "b");
    TKeyItems target;
    target.Add(9, "old");
    int changes = 0;
    target.OnChange = [&](TSyncItems *) { ++changes; };

    target.Assign(source);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(target.Names(), "ab");
    EXPECT_EQ(source.Names(), "ab");
    EXPECT_EQ(g_Alive, 4) << "the old item is freed, the source's two are copied";
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(target.At(i), source.At(i));
        EXPECT_EQ(target.At(i)->Owner(), &target);
        EXPECT_EQ(source.At(i)->Owner(), &source);
        EXPECT_EQ(target.At(i)->Id(), source.At(i)->Id());
        EXPECT_EQ(target.At(i)->Key, source.At(i)->Key);
    }
    // Freeing the source leaves the copies intact (ASan would see a shared object freed twice).
    source.Clear();
    EXPECT_EQ(target.Names(), "ab");
    target.Assign(target);
    EXPECT_EQ(target.Names(), "ab");
}

TEST_F(ListsThreadTest, SortIsStable)
{
    struct TCase
    {
        std::vector<int> keys;
        std::string names;
        std::string sorted;
    };
    const std::vector<TCase> cases = {
        {{}, "", ""},
        {{5}, "a", "a"},
        {{3, 1, 2}, "abc", "bca"},
        {{2, 1, 2, 1}, "abcd", "bdac"},
        // Equal items keep their order.
        {{0, 0, 0, 0}, "abcd", "abcd"},
        {{1, 0, 1, 0, 1}, "abcde", "bdace"},
    };
    for (const TCase &c : cases) {
        TKeyItems list;
        for (size_t i = 0; i < c.keys.size(); ++i)
            list.Add(c.keys[i], std::string(1, c.names[i]));
        list.SetModified(false);
        list.Sort();
        EXPECT_EQ(list.Names(), c.sorted) << c.names;
    }
}

// A hundred thousand rows (a large folder) sort by merging: n log n comparisons, equal keys in
// their old order. A comparison that is no order at all (subjects are not a strict weak order;
// here every answer is made up) gives some order of the same items: none lost, none twice.
TEST_F(ListsThreadTest, SortMergesLargeListsAndSurvivesAComparisonThatIsNoOrder)
{
    class TCountingItems : public TKeyItems
    {
    public:
        int CompareItems(const TSyncItem *a, const TSyncItem *b) const override
        {
            ++Comparisons;
            if (!Random)
                return TKeyItems::CompareItems(a, b);
            return int(Random() % 3) - 1;
        }
        mutable long long Comparisons = 0;
        mutable std::function<unsigned()> Random;
    };

    constexpr int N = 100000;
    TCountingItems list;
    std::mt19937 random(7);
    for (int i = 0; i < N; ++i)
        list.Add(int(random() % 1000), std::to_string(i));
    list.Sort();
    ASSERT_EQ(list.Count(), N);
    const long long log2n = 17; // 2^17 > 100,000
    EXPECT_LE(list.Comparisons, N * log2n);
    for (int i = 1; i < N; ++i) {
        const TKeyItem *a = list.At(i - 1);
        const TKeyItem *b = list.At(i);
        ASSERT_LE(a->Key, b->Key) << i;
        if (a->Key == b->Key) {
            ASSERT_LT(std::stoi(a->Name), std::stoi(b->Name)) << "equal keys keep their order, " << i;
        }
    }
    // Sorted already: one comparison per pair of runs.
    list.Comparisons = 0;
    list.Sort();
    EXPECT_LT(list.Comparisons, N);

    list.Random = [&random] { return unsigned(random()); };
    for (int round = 0; round < 3; ++round) {
        list.Sort();
        ASSERT_EQ(list.Count(), N);
        std::vector<int> seen(N, 0);
        for (int i = 0; i < N; ++i)
            ++seen[size_t(std::stoi(list.At(i)->Name))];
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), N) << "every item exactly once";
    }
}

// Batches inserted in their sorted places land in order, and in the same places whether the
// list merges them into new arrays or, having room reserved, moves its items up in place; with
// sort hints or without, and with the hints let go of between batches (made again with the
// room). Few keys, so that many items are equal: where one goes among its equals must not
// depend on the room either.
TEST_F(ListsThreadTest, InsertSortedPlacesBatchesAlikeWithRoomOrWithout)
{
    struct TCase
    {
        const char *name;
        int room; // reserved before the first batch (0: none)
        bool releaseHints; // between batches
    };
    const std::vector<TCase> cases = {
        {"no room", 0, false},
        {"room for all", 3000, false},
        {"room for all, hints let go of", 3000, true},
        {"room for some batches", 1200, false},
    };
    for (const bool hinted : {false, true}) {
        std::string expected; // the order of the first case
        for (const TCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (hinted ? ", hinted" : ""));
            THintedItems list;
            list.Hinted = hinted;
            list.Reserve(c.room);
            std::mt19937 random(7);
            int made = 0;
            for (int batch = 0; batch < 6; ++batch) {
                // The first batch into the empty list, then batches of mixed sizes.
                const int size = batch == 0 ? 400 : 50 + int(random() % 500);
                std::vector<TSyncItem *> items;
                for (int i = 0; i < size; ++i)
                    items.push_back(new TKeyItem(&list, int(random() % 60), std::to_string(made++) + ","));
                ASSERT_TRUE(list.InsertSorted(items));
                if (c.releaseHints)
                    list.ReleaseSortHints();
            }
            ASSERT_EQ(list.Count(), made);
            for (int i = 1; i < list.Count(); ++i)
                ASSERT_LE(list.At(i - 1)->Key, list.At(i)->Key) << "row " << i;
            if (expected.empty())
                expected = list.Names();
            else
                EXPECT_EQ(list.Names(), expected);
        }
    }
}

// Room a large folder's load reserved must not outlive the load in the sort hints: a few rows
// inserted later (into the emptied list, or after the load has let its hints go) make hints for
// those rows, not for all the room; a million rows' room would hold some fifty megabytes of
// them for a handful of rows.
TEST_F(ListsThreadTest, AFewRowsIntoAListWithLargeRoomMakeNoLargeHints)
{
    const auto inUse = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    constexpr int LargeFolderRows = 1 << 20;
    const struct
    {
        const char *Name;
        std::function<void(THintedItems &)> AfterTheLoad;
    } cases[] = {
        {"emptied", [](THintedItems &List) { List.Clear(); }},
        {"hints let go", [](THintedItems &List) { List.ReleaseSortHints(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        THintedItems list;
        list.Reserve(LargeFolderRows);
        c.AfterTheLoad(list);
        const size_t before = inUse();
        ASSERT_TRUE(list.InsertSorted({new TKeyItem(&list, 2, "b"), new TKeyItem(&list, 1, "a")}));
        const size_t after = inUse();
        const size_t grown = after - std::min(after, before);
        EXPECT_EQ(list.Names(), "ab");
        // Far below one hint (56 bytes) for each row of the room.
        EXPECT_LT(grown, size_t(LargeFolderRows) * sizeof(TSyncItems::TSortHint) / 8) << "bytes kept: " << grown;
    }
}

TEST_F(ListsThreadTest, ResortMovesOneItemToItsPlace)
{
    struct TCase
    {
        const char *what;
        std::vector<int> keys; // names are a, b, c, ... in this order
        int index;
        int newKey;
        int expectedIndex;
        std::string expected;
    };
    const std::vector<TCase> cases = {
        {"first to the middle", {1, 3, 5, 7}, 0, 6, 2, "bcad"},
        {"first among equals goes after the probed equal", {1, 2, 2, 2, 9}, 0, 2, 2, "bcade"},
        {"last among equals", {1, 4, 4, 8, 0}, 4, 4, 2, "abecd"},
        {"middle to the front", {1, 3, 5, 7, 9}, 2, 0, 0, "cabde"},
        {"middle to the end", {1, 3, 5, 7, 9}, 1, 10, 4, "acdeb"},
        {"unchanged key stays", {1, 3, 5, 7, 9}, 2, 5, 2, "abcde"},
        {"last to the front", {2, 3, 4, 1}, 3, 1, 0, "dabc"},
        {"single item", {4}, 0, 8, 0, "a"},
        {"two equal items swap", {2, 2}, 0, 2, 1, "ba"},
    };
    for (const TCase &c : cases) {
        TKeyItems list;
        for (size_t i = 0; i < c.keys.size(); ++i)
            list.Add(c.keys[i], std::string(1, static_cast<char>('a' + i)));
        list.At(c.index)->Key = c.newKey;
        list.SetModified(false);
        EXPECT_EQ(list.Resort(c.index), c.expectedIndex) << c.what;
        EXPECT_EQ(list.Names(), c.expected) << c.what;
        EXPECT_TRUE(list.Modified()) << c.what;
        EXPECT_EQ(list.ResortIndex(), -1) << c.what;
    }
    TKeyItems empty;
    EXPECT_THROW(empty.Resort(0), EListError);
}

TEST_F(ListsThreadTest, FindGivesTheMatchOrTheInsertionPoint)
{
    struct TCase
    {
        std::vector<int> keys;
        int key;
        bool found;
        int index;
    };
    const std::vector<TCase> cases = {
        {{}, 3, false, 0},     {{2, 4, 4, 6}, 4, true, 1}, {{2, 4, 4, 6}, 5, false, 3},
        {{2, 4, 4, 6}, 1, false, 0}, {{2, 4, 4, 6}, 7, false, 4}, {{2, 4, 4, 6}, 6, true, 3},
        {{2}, 2, true, 0},     {{2}, 3, false, 1},
    };
    for (const TCase &c : cases) {
        TKeyItems list;
        for (int key : c.keys)
            list.Add(key);
        list.SearchKey = c.key;
        int index = -7;
        EXPECT_EQ(list.Find(index), c.found) << c.key;
        EXPECT_EQ(index, c.index) << c.key;
    }
    EXPECT_EQ(TSyncItems::FindInsertPosition(0, [](int) { return 0; }), 0);
    EXPECT_EQ(TSyncItems::FindInsertPosition(-1, [](int) { return 0; }), -1);
}

TEST_F(ListsThreadTest, SyncListOwnsItsObjectsUnlessOnNotifyTakesOver)
{
    struct TCounted
    {
        TCounted() { ++g_Alive; }
        ~TCounted() { --g_Alive; }
    };
    {
        TSyncList<TCounted> list;
        auto *a = new TCounted;
        list.Add(a);
        list.Add(new TCounted);
        list.Add(new TCounted);
        EXPECT_EQ(list.Get(0), a);
        EXPECT_THROW(list.Get(3), EListError);
        list.Delete(1);
        EXPECT_EQ(g_Alive, 2);
        EXPECT_EQ(list.Remove(a), 0);
        EXPECT_EQ(g_Alive, 1);
        TCounted *kept = list.Get(0);
        EXPECT_EQ(list.Extract(kept), kept);
        EXPECT_EQ(g_Alive, 1) << "an extracted object is not freed";
        delete kept;
        list.Add(new TCounted);
    }
    EXPECT_EQ(g_Alive, 0) << "the list frees what it holds";

    auto *outside = new TCounted;
    std::vector<TListNotification> seen;
    {
        TSyncList<TCounted> list;
        list.OnNotify = [&](TCounted *, TListNotification action) { seen.push_back(action); };
        list.Add(outside);
        list.Delete(0);
        list.Add(outside);
        EXPECT_EQ(list.IndexOf(nullptr), -1);
    }
    EXPECT_EQ(seen, (std::vector<TListNotification>{lnAdded, lnDeleted, lnAdded, lnDeleted}));
    EXPECT_EQ(g_Alive, 1) << "with OnNotify assigned the list frees nothing";
    delete outside;
}
