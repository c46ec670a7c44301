#include "applib/ListsThread.h"

#include "applib/MillisecondClock.h"

#include <algorithm>
#include <cassert>

// ------------------------------------------------------------------------------------------
// TMultiReadExclusiveWriteSynchronizer

std::vector<TMultiReadExclusiveWriteSynchronizer::TReader>::iterator
TMultiReadExclusiveWriteSynchronizer::FindReader(std::thread::id thread)
{
    return std::find_if(m_Readers.begin(), m_Readers.end(),
                        [thread](const TReader &r) { return r.Thread == thread; });
}

void TMultiReadExclusiveWriteSynchronizer::WakeWaiters()
{
    if (m_Waiters > 0)
        m_Changed.notify_all();
}

void TMultiReadExclusiveWriteSynchronizer::BeginRead()
{
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(m_Mutex);
    auto reader = FindReader(self);
    if (reader != m_Readers.end()) {
        ++reader->Depth;
        return;
    }
    if (m_Writer != self) {
        ++m_Waiters;
        m_Changed.wait(lock, [this] {
            return m_Writer == std::thread::id() && (m_WaitingWriters == 0 || m_ReaderTurn > 0);
        });
        --m_Waiters;
        if (m_ReaderTurn > 0)
            --m_ReaderTurn;
    }
    m_Readers.push_back({self, 1});
}

void TMultiReadExclusiveWriteSynchronizer::EndRead()
{
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(m_Mutex);
    auto reader = FindReader(self);
    assert(reader != m_Readers.end() && "EndRead without BeginRead");
    if (reader == m_Readers.end())
        return;
    if (--reader->Depth == 0) {
        m_Readers.erase(reader);
        // The writer's own reads (a sort comparing items under the write lock) let nobody in:
        // waking every waiter for each of them only makes them sleep again.
        if (m_Writer != self)
            WakeWaiters();
    }
}

bool TMultiReadExclusiveWriteSynchronizer::BeginWrite()
{
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(m_Mutex);
    if (m_Writer == self) {
        ++m_WriteDepth;
        return true;
    }
    const unsigned serial = m_WriteSerial;
    // A reader that wants to write lets go of its reads while it waits, and gets them back.
    int ownReads = 0;
    auto reader = FindReader(self);
    if (reader != m_Readers.end()) {
        ownReads = reader->Depth;
        m_Readers.erase(reader);
        WakeWaiters();
    }
    ++m_WaitingWriters;
    ++m_Waiters;
    m_Changed.wait(lock, [this] {
        return m_Writer == std::thread::id() && m_Readers.empty() && m_ReaderTurn == 0;
    });
    --m_Waiters;
    --m_WaitingWriters;
    m_Writer = self;
    m_WriteDepth = 1;
    if (ownReads > 0)
        m_Readers.push_back({self, ownReads});
    const bool untouched = serial == m_WriteSerial;
    ++m_WriteSerial;
    return untouched;
}

void TMultiReadExclusiveWriteSynchronizer::EndWrite()
{
    std::lock_guard lock(m_Mutex);
    assert(m_Writer == std::this_thread::get_id() && "EndWrite without BeginWrite");
    if (m_Writer != std::this_thread::get_id())
        return;
    if (--m_WriteDepth == 0) {
        m_Writer = std::thread::id();
        // The readers that waited for this write go next: a writer that asks again at once (a
        // worker filling a list in brackets) would otherwise win again and again, and the GUI
        // thread would wait through many brackets to paint.
        m_ReaderTurn = m_Waiters - m_WaitingWriters;
        WakeWaiters();
    }
}

bool TMultiReadExclusiveWriteSynchronizer::IsWriter() const
{
    std::lock_guard lock(m_Mutex);
    return m_Writer == std::this_thread::get_id();
}

int TMultiReadExclusiveWriteSynchronizer::WaitingCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Waiters;
}

// ------------------------------------------------------------------------------------------
// TSyncItem

const char *const SyncItemNilOwnerText = "invalid create TSyncItem: Owner = nil";

TSyncItem::TSyncItem(TSyncItems *Owner)
{
    if (!Owner)
        throw EVoxtrailError(QString::fromLatin1(SyncItemNilOwnerText));
    m_Shared = Owner->m_Shared;
    m_Id = MillisecondClock();
}

TSyncItem::~TSyncItem() = default;

void TSyncItem::SetOwner(TSyncItems *List)
{
    if (!List)
        throw EVoxtrailError(QString::fromLatin1(SyncItemNilOwnerText));
    TSyncItems *old = Owner();
    if (List == old)
        return;
    if (old)
        old->Extract(this);
    List->Add(this);
}

TSyncItem *TSyncItem::NewInstance(TSyncItems *Owner) const
{
    return new TSyncItem(Owner);
}

void TSyncItem::Assign(const TSyncItem *Source)
{
    if (Source)
        m_Id = Source->m_Id;
}

TSyncItems *TSyncItem::Owner() const
{
    return m_Shared->List.load(std::memory_order_acquire);
}

int TSyncItem::RefCount() const
{
    return static_cast<int>(m_State.load(std::memory_order_acquire) & CountMask);
}

bool TSyncItem::PendingFree() const
{
    return (m_State.load(std::memory_order_acquire) & PendingBit) != 0;
}

void TSyncItem::BeginRead() const
{
    m_Shared->Lock.BeginRead();
}

void TSyncItem::EndRead() const
{
    m_Shared->Lock.EndRead();
}

void TSyncItem::BeginWrite() const
{
    m_Shared->Lock.BeginWrite();
}

void TSyncItem::EndWrite() const
{
    m_Shared->Lock.EndWrite();
}

void TSyncItem::AddRef()
{
    m_State.fetch_add(1, std::memory_order_acq_rel);
}

bool TSyncItem::TryAddRef()
{
    std::uint32_t state = m_State.load(std::memory_order_acquire);
    for (;;) {
        if (state & PendingBit)
            return false;
        if (m_State.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel))
            return true;
    }
}

void TSyncItem::Release()
{
    std::uint32_t state = m_State.load(std::memory_order_acquire);
    for (;;) {
        assert((state & CountMask) != 0 && "Release without a reference");
        if ((state & CountMask) == 0)
            return;
        if (m_State.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel))
            break;
    }
    if (state - 1 == PendingBit)
        delete this;
}

void TSyncItem::ReleaseOrMark()
{
    std::uint32_t state = m_State.load(std::memory_order_acquire);
    for (;;) {
        if (m_State.compare_exchange_weak(state, state | PendingBit, std::memory_order_acq_rel))
            break;
    }
    // Nobody held it when the mark went in: nobody can take it any more, so free it now.
    if ((state & CountMask) == 0)
        delete this;
}

void TSyncItem::Adopt(const std::shared_ptr<TSyncItemsShared> &shared)
{
    if (m_Shared != shared)
        m_Shared = shared;
    // An item that was marked in its old list is owned again: the last release must not free it.
    m_State.fetch_and(CountMask, std::memory_order_acq_rel);
}

// ------------------------------------------------------------------------------------------
// TSyncItemRef

TSyncItemRef &TSyncItemRef::operator=(TSyncItemRef &&other) noexcept
{
    if (this != &other) {
        reset();
        m_Item = other.m_Item;
        other.m_Item = nullptr;
    }
    return *this;
}

void TSyncItemRef::reset()
{
    if (m_Item) {
        TSyncItem *item = m_Item;
        m_Item = nullptr;
        item->Release();
    }
}

// ------------------------------------------------------------------------------------------
// TSyncItems

TSyncItems::TSyncItems()
    : m_Shared(std::make_shared<TSyncItemsShared>())
{
    m_Shared->List.store(this, std::memory_order_release);
}

TSyncItems::~TSyncItems()
{
    m_UpdateCount.store(1);
    Clear();
    m_Shared->List.store(nullptr, std::memory_order_release);
}

int TSyncItems::Count() const
{
    TReadLock lock(*this);
    return static_cast<int>(m_Items.size());
}

TSyncItem *TSyncItems::Items(int Index) const
{
    TReadLock lock(*this);
    if (Index < 0 || Index >= static_cast<int>(m_Items.size()))
        throw EListError::IndexError(Index);
    return m_Items[static_cast<size_t>(Index)];
}

TSyncItem *TSyncItems::LockItem(int Index) const
{
    // The read lock stays held until the reference is counted: a Delete (write lock) cannot
    // free the item in between.
    TReadLock lock(*this);
    if (Index < 0 || Index >= static_cast<int>(m_Items.size()))
        return nullptr;
    TSyncItem *item = m_Items[static_cast<size_t>(Index)];
    if (!item || !item->TryAddRef())
        return nullptr;
    return item;
}

void TSyncItems::BeginRead() const
{
    m_Shared->Lock.BeginRead();
}

void TSyncItems::EndRead() const
{
    m_Shared->Lock.EndRead();
}

void TSyncItems::BeginWrite() const
{
    m_Shared->Lock.BeginWrite();
}

void TSyncItems::EndWrite() const
{
    m_Shared->Lock.EndWrite();
}

void TSyncItems::BeginUpdate()
{
    BeginWrite();
    if (m_UpdateCount.load() == 0)
        SetUpdateState(true);
    m_UpdateCount.fetch_add(1);
}

void TSyncItems::EndUpdate()
{
    // The count is decided while the write lock is still held, so each outermost bracket fires
    // its own OnChange; the event itself runs after the lock is released.
    bool outermost = false;
    int count = m_UpdateCount.load();
    while (count > 0 && !m_UpdateCount.compare_exchange_weak(count, count - 1)) {
    }
    outermost = count == 1;
    EndWrite();
    if (outermost)
        SetUpdateState(false);
}

void TSyncItems::SetUpdateState(bool Updating)
{
    if (!Updating && OnChange)
        OnChange(this);
}

int TSyncItems::Add(TSyncItem *Item)
{
    TWriteLock lock(*this);
    const int index = static_cast<int>(m_Items.size());
    Insert(index, Item);
    return index;
}

void TSyncItems::Insert(int Index, TSyncItem *Item)
{
    if (!Item)
        throw EListError(QStringLiteral("Cannot insert a nil item"));
    TWriteLock lock(*this);
    if (Index < 0 || Index > static_cast<int>(m_Items.size()))
        throw EListError::IndexError(Index);
    m_Items.insert(m_Items.begin() + Index, Item);
    Item->Adopt(m_Shared);
    m_InsertCount.fetch_add(1);
    Changed();
    Notify(Item, lnAdded);
}

void TSyncItems::Delete(int Index)
{
    TWriteLock lock(*this);
    if (Index < 0 || Index >= static_cast<int>(m_Items.size()))
        throw EListError::IndexError(Index);
    TSyncItem *item = m_Items[static_cast<size_t>(Index)];
    m_Items.erase(m_Items.begin() + Index);
    Changed();
    Notify(item, lnDeleted);
}

void TSyncItems::SafeDelete(int Index)
{
    TWriteLock lock(*this);
    if (Index >= 0 && Index < static_cast<int>(m_Items.size()))
        Delete(Index);
}

int TSyncItems::Remove(const TSyncItem *Item)
{
    TWriteLock lock(*this);
    if (m_Items.empty())
        return -1;
    const int index = Item == m_Items.back() ? static_cast<int>(m_Items.size()) - 1 : IndexOf(Item);
    if (index >= 0)
        Delete(index);
    return index;
}

TSyncItem *TSyncItems::Extract(const TSyncItem *Item)
{
    TWriteLock lock(*this);
    const int index = IndexOf(Item);
    if (index < 0)
        return nullptr;
    TSyncItem *item = m_Items[static_cast<size_t>(index)];
    m_Items.erase(m_Items.begin() + index);
    Changed();
    Notify(item, lnExtracted);
    return item;
}

void TSyncItems::Clear()
{
    // An emptied list gives back its room too: a large folder's reserve would otherwise stay
    // with it for the folders shown after. Freed after the lock.
    std::vector<TSyncItem *> room;
    std::vector<TSortHint> hints;
    TWriteLock lock(*this);
    for (int i = static_cast<int>(m_Items.size()) - 1; i >= 0; --i)
        Delete(i);
    room.swap(m_Items);
    hints.swap(m_Hints);
    m_HintRoom = 0;
}

int TSyncItems::IndexOf(const TSyncItem *Item) const
{
    if (!Item)
        return -1;
    TReadLock lock(*this);
    const auto it = std::find(m_Items.begin(), m_Items.end(), Item);
    return it == m_Items.end() ? -1 : static_cast<int>(it - m_Items.begin());
}

void TSyncItems::Notify(TSyncItem *Item, TListNotification Action)
{
    if (Action == lnDeleted && Item && Item->Owner() == this)
        Item->ReleaseOrMark();
}

TSyncItem *TSyncItems::CreateItem()
{
    if (!ItemClass)
        return nullptr;
    return ItemClass(this);
}

void TSyncItems::Move(int CurIndex, int NewIndex)
{
    TWriteLock lock(*this);
    const int last = static_cast<int>(m_Items.size()) - 1;
    if (CurIndex < 0 || CurIndex > last)
        throw EListError::IndexError(CurIndex);
    if (NewIndex < 0 || NewIndex > last)
        throw EListError::IndexError(NewIndex);
    if (CurIndex < NewIndex)
        std::rotate(m_Items.begin() + CurIndex, m_Items.begin() + CurIndex + 1,
                    m_Items.begin() + NewIndex + 1);
    else if (CurIndex > NewIndex)
        std::rotate(m_Items.begin() + NewIndex, m_Items.begin() + CurIndex,
                    m_Items.begin() + CurIndex + 1);
    Changed();
}

// A stable bottom-up merge sort of Items by Compare, O(n log n) comparisons and moves. Compare
// is only ever called on two items of the array and every index stays in range, so a comparison
// that is no strict weak order (subjects are not) gives some order of the same items, never a
// crash or a lost or doubled item. Equal items keep their order: the left run wins ties.
template <class T, class TCompare>
static void MergeSortItems(std::vector<T> &Items, TCompare &&Compare)
{
    const size_t n = Items.size();
    if (n < 2)
        return;
    std::vector<T> buffer(n);
    std::vector<T> *from = &Items;
    std::vector<T> *to = &buffer;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n);
            const size_t hi = std::min(lo + 2 * width, n);
            T *src = from->data();
            T *dst = to->data();
            // Runs already in order (a list sorted before, a key changed here and there) cost
            // one comparison.
            if (mid == hi || Compare(src[mid - 1], src[mid]) <= 0) {
                std::copy(src + lo, src + hi, dst + lo);
                continue;
            }
            size_t i = lo;
            size_t j = mid;
            size_t k = lo;
            while (i < mid && j < hi)
                dst[k++] = Compare(src[j], src[i]) < 0 ? src[j++] : src[i++];
            std::copy(src + i, src + mid, dst + k);
            std::copy(src + j, src + hi, dst + k + (mid - i));
        }
        std::swap(from, to);
    }
    if (from != &Items)
        Items.swap(buffer);
}

void TSyncItems::Sort()
{
    const auto compare = [this](const TSyncItem *a, const TSyncItem *b) { return CompareItems(a, b); };
    // The items are sorted on a copy of the pointers under the read lock, so other threads go
    // on reading (painting) meanwhile; the write lock is taken only to put the result in place.
    // A change of the list in between (seen by its change counter) makes the copy stale: it is
    // sorted again, and after a second miss under the write lock, so that a busy worker cannot
    // keep the sort from ever finishing. A caller that already writes sorts under its lock.
    constexpr int UnlockedAttempts = 2;
    for (int attempt = 0;; ++attempt) {
        if (attempt >= UnlockedAttempts || m_Shared->Lock.IsWriter()) {
            TWriteLock lock(*this);
            std::vector<TSyncItem *> sorted = m_Items;
            MergeSortItems(sorted, compare);
            PlaceSorted(sorted);
            return;
        }
        std::vector<TSyncItem *> sorted;
        std::uint64_t changes = 0;
        {
            TReadLock lock(*this);
            changes = m_Changes.load();
            sorted = m_Items;
            MergeSortItems(sorted, compare);
        }
        TWriteLock lock(*this);
        if (m_Changes.load() == changes) {
            PlaceSorted(sorted);
            return;
        }
    }
}

void TSyncItems::PlaceSorted(std::vector<TSyncItem *> &Sorted)
{
    if (Sorted == m_Items)
        return;
    m_Items.swap(Sorted);
    Changed();
}

int TSyncItems::Resort(int Index)
{
    TWriteLock lock(*this);
    const int count = static_cast<int>(m_Items.size());
    if (Index < 0 || Index >= count)
        throw EListError::IndexError(Index);
    int p;
    if (Index < count - 1) {
        // Search the other items as if the moving one stood at the end.
        struct TResetResortIndex
        {
            std::atomic<int> &index;
            ~TResetResortIndex() { index.store(-1); }
        } reset{m_ResortIndex};
        m_ResortIndex.store(Index);
        const auto position = [count, Index](int pos) {
            if (pos == count - 1)
                return Index;
            return pos >= Index ? pos + 1 : pos;
        };
        p = FindInsertPosition(count - 1, [&](int mid) {
            return CompareIndexes(position(mid), position(count - 1));
        });
        Move(Index, p);
    } else {
        p = FindInsertPosition(Index, [this, Index](int mid) { return CompareIndexes(mid, Index); });
        Move(Index, p);
    }
    Changed();
    return p;
}

int TSyncItems::CompareHints(const TSortHint &A, const TSortHint &B)
{
    if (A.Group != 0 && A.Group == B.Group)
        return A.Tie == B.Tie ? 0 : (A.Tie < B.Tie ? -1 : 1);
    const bool near = A.Span - B.Span == 1 || B.Span - A.Span == 1; // unsigned: one apart either way
    const int known = near ? std::min(A.Known, B.Known)
                           : std::min(std::max(A.Known, A.FarKnown), std::max(B.Known, B.FarKnown));
    for (int i = 0; i < known; ++i)
        if (A.Words[i] != B.Words[i])
            return A.Words[i] < B.Words[i] ? -1 : 1;
    return 0;
}

void TSyncItems::ReleaseSortHints()
{
    std::vector<TSortHint> released;
    TWriteLock lock(*this);
    released.swap(m_Hints);
    m_HintsAt = ~std::uint64_t(0);
    m_HintRoom = 0;
}

bool TSyncItems::SortHint(const TSyncItem *, TSortHint &) const
{
    return false;
}

const std::vector<TSyncItems::TSortHint> *TSyncItems::HintsOfPresent(const std::vector<TSyncItem *> &Batch,
                                                                      std::vector<TSortHint> &Made) const
{
    TSortHint probe;
    if (!SortHint(Batch.front(), probe))
        return nullptr;
    if (m_HintsAt == m_Changes.load() && m_Hints.size() == m_Items.size())
        return &m_Hints;
    // Making them again reads every item, as many as a large batch's searches would anyway;
    // a small batch into a large list (a notice's row) searches without them.
    constexpr size_t RebuildItemsPerBatchItem = 32;
    if (m_Items.size() > Batch.size() * RebuildItemsPerBatchItem)
        return nullptr;
    // As much room as a load reserved for its rows, so that its later batches merge into them;
    // room the items have from before (a load ended, rows deleted) makes no hints.
    Made.reserve(std::max(m_HintRoom, m_Items.size() + Batch.size()));
    Made.resize(m_Items.size());
    for (size_t i = 0; i < m_Items.size(); ++i)
        if (!SortHint(m_Items[i], Made[i]))
            Made[i] = TSortHint();
    return &Made;
}

std::vector<int> TSyncItems::InsertPlaces(const std::vector<TSyncItem *> &Batch, const std::vector<TSortHint> *BatchHints,
                                          const std::vector<TSortHint> *Present) const
{
    // Each one's place among the present items, never before the place of the one before it:
    // the middle one of a run of the batch is searched for first, between the places of the
    // runs around it, so each search looks at a narrower part of a large list (fewer comparisons,
    // and those among rows near each other).
    const int count = static_cast<int>(m_Items.size());
    std::vector<int> places(Batch.size());
    struct TRun
    {
        size_t First, Last; // batch items [First, Last)
        int Low, High;      // their places lie in [Low, High]
    };
    std::vector<TRun> runs{{0, Batch.size(), 0, count}};
    while (!runs.empty()) {
        const TRun run = runs.back();
        runs.pop_back();
        const size_t middle = run.First + (run.Last - run.First) / 2;
        const int place = run.Low + FindInsertPosition(run.High - run.Low, [&](int mid) {
            const size_t at = size_t(run.Low + mid);
            if (BatchHints)
                if (const int r = CompareHints((*Present)[at], (*BatchHints)[middle]))
                    return r;
            return CompareItems(m_Items[at], Batch[middle]);
        });
        places[middle] = place;
        if (run.First < middle)
            runs.push_back({run.First, middle, run.Low, place});
        if (middle + 1 < run.Last)
            runs.push_back({middle + 1, run.Last, place, run.High});
    }
    return places;
}

TSyncItems::TInsertPlan TSyncItems::PlanInsert(const std::vector<TSyncItem *> &Items,
                                               const std::vector<TSortHint> *Present) const
{
    // With hints, most comparisons read two arrays instead of items spread through memory;
    // they answer only where CompareItems would say the same, so the places are the same.
    const bool hinted = Present != nullptr;
    // The batch in order: a stable merge sort of the items' numbers, safe with a comparison
    // that is no strict weak order, in O(n log n) also for the large batches of a large
    // folder's load (binary insertion would move the numbers O(n^2) times).
    std::vector<TSortHint> hints(hinted ? Items.size() : 0);
    std::vector<std::uint32_t> order(Items.size());
    for (size_t i = 0; i < Items.size(); ++i) {
        order[i] = std::uint32_t(i);
        if (hinted && !SortHint(Items[i], hints[i]))
            hints[i] = TSortHint();
    }
    MergeSortItems(order, [&](std::uint32_t a, std::uint32_t b) {
        if (hinted)
            if (const int r = CompareHints(hints[a], hints[b]))
                return r;
        return CompareItems(Items[a], Items[b]);
    });
    TInsertPlan plan;
    plan.Batch.resize(Items.size());
    plan.BatchHints.resize(hints.size());
    for (size_t k = 0; k < order.size(); ++k) {
        plan.Batch[k] = Items[order[k]];
        if (hinted)
            plan.BatchHints[k] = hints[order[k]];
    }
    plan.Places = InsertPlaces(plan.Batch, hinted ? &plan.BatchHints : nullptr, Present);
    return plan;
}

void TSyncItems::MergeInPlace(const TInsertPlan &Plan, bool Hinted)
{
    // Merged from the back: only the items behind the first new place move, each once, and the
    // list needs no second array.
    const std::vector<TSyncItem *> &batch = Plan.Batch;
    const std::ptrdiff_t count = std::ptrdiff_t(m_Items.size());
    m_Items.resize(m_Items.size() + batch.size());
    if (Hinted)
        m_Hints.resize(m_Items.size());
    std::ptrdiff_t from = count - 1;
    std::ptrdiff_t to = std::ptrdiff_t(m_Items.size()) - 1;
    for (std::ptrdiff_t j = std::ptrdiff_t(batch.size()) - 1; j >= 0; --j) {
        const std::ptrdiff_t place = Plan.Places[size_t(j)];
        if (from >= place) {
            std::move_backward(m_Items.begin() + place, m_Items.begin() + from + 1, m_Items.begin() + to + 1);
            if (Hinted)
                std::move_backward(m_Hints.begin() + place, m_Hints.begin() + from + 1, m_Hints.begin() + to + 1);
            to -= from + 1 - place;
            from = place - 1;
        }
        if (Hinted)
            m_Hints[size_t(to)] = Plan.BatchHints[size_t(j)];
        m_Items[size_t(to--)] = batch[size_t(j)];
    }
}

void TSyncItems::MergeInto(const TInsertPlan &Plan, const std::vector<TSortHint> *Present,
                           std::vector<TSyncItem *> &Items, std::vector<TSortHint> &Hints) const
{
    // Appended run by run: each element is written once (a sized array would be cleared first).
    // The room reserved for the list stays with the new arrays, so later batches merge in place.
    const size_t total = m_Items.size() + Plan.Batch.size();
    const size_t room = std::max(total, m_Items.capacity());
    Items.clear();
    Items.reserve(room);
    Hints.clear();
    if (Present)
        Hints.reserve(std::max(total, m_HintRoom));
    size_t from = 0;
    const auto copyPresent = [&](size_t until) {
        Items.insert(Items.end(), m_Items.begin() + std::ptrdiff_t(from), m_Items.begin() + std::ptrdiff_t(until));
        if (Present)
            Hints.insert(Hints.end(), Present->begin() + std::ptrdiff_t(from), Present->begin() + std::ptrdiff_t(until));
        from = until;
    };
    for (size_t j = 0; j < Plan.Batch.size(); ++j) {
        copyPresent(size_t(Plan.Places[j]));
        if (Present)
            Hints.push_back(Plan.BatchHints[j]);
        Items.push_back(Plan.Batch[j]);
    }
    copyPresent(m_Items.size());
}

void TSyncItems::AdoptInserted(const std::vector<TSyncItem *> &Batch, bool Hinted)
{
    Changed();
    if (Hinted)
        m_HintsAt = m_Changes.load();
    else {
        m_Hints.clear();
        m_HintsAt = ~std::uint64_t(0);
    }
    for (TSyncItem *item : Batch) {
        item->Adopt(m_Shared);
        m_InsertCount.fetch_add(1);
        Notify(item, lnAdded);
    }
}

void TSyncItems::Reserve(int Count)
{
    TWriteLock lock(*this);
    if (Count > 0) {
        m_Items.reserve(static_cast<size_t>(Count));
        m_HintRoom = std::max(m_HintRoom, static_cast<size_t>(Count));
    }
}

bool TSyncItems::InsertSorted(const std::vector<TSyncItem *> &Items, const std::function<bool()> &StillWanted)
{
    if (Items.empty())
        return true;
    for (const TSyncItem *item : Items)
        if (!item)
            throw EListError(QStringLiteral("Cannot insert a nil item"));
    // The places are found under the read lock, so other threads go on reading (painting)
    // meanwhile, however many comparisons they take. Where the arrays have room for the batch
    // (the list was reserved for the rows to come) the items are moved up in them under the write
    // lock: a move costs far less than the search, and a large list is not held twice. Otherwise
    // the longer list is made under the read lock too, and the write lock is held only to put
    // the new arrays in place. A change of the list in between (its change counter) makes the
    // plan stale: made again, and after a second miss in place under the write lock, so that a
    // busy writer cannot keep the batch out. A caller that already writes inserts under its lock.
    constexpr int UnlockedAttempts = 2;
    for (int attempt = 0; attempt < UnlockedAttempts && !m_Shared->Lock.IsWriter(); ++attempt) {
        std::vector<TSyncItem *> merged;
        std::vector<TSortHint> mergedHints;
        std::vector<TSortHint> made;
        TInsertPlan plan;
        const std::vector<TSortHint> *present = nullptr;
        bool inPlace = false;
        std::uint64_t changes = 0;
        {
            TReadLock lock(*this);
            changes = m_Changes.load();
            present = HintsOfPresent(Items, made);
            plan = PlanInsert(Items, present);
            const size_t total = m_Items.size() + Items.size();
            inPlace = m_Items.capacity() >= total && (!present || present->capacity() >= total);
            if (!inPlace)
                MergeInto(plan, present, merged, mergedHints);
        }
        const bool hinted = present != nullptr;
        TWriteLock lock(*this);
        if (m_Changes.load() != changes)
            continue;
        // Kept hints let go of meanwhile (ReleaseSortHints) leave the plan without the arrays
        // it was made to merge into.
        if (inPlace && present == &m_Hints && m_HintsAt != changes)
            continue;
        if (StillWanted && !StillWanted())
            return false;
        if (inPlace) {
            if (present == &made)
                m_Hints.swap(made);
            MergeInPlace(plan, hinted);
        } else {
            // The arrays let go of here are freed after the lock, with merged and mergedHints.
            m_Items.swap(merged);
            if (hinted)
                m_Hints.swap(mergedHints);
        }
        AdoptInserted(plan.Batch, hinted);
        return true;
    }
    TWriteLock lock(*this);
    if (StillWanted && !StillWanted())
        return false;
    std::vector<TSortHint> made;
    const std::vector<TSortHint> *present = HintsOfPresent(Items, made);
    if (present == &made) {
        m_Hints.swap(made);
        present = &m_Hints;
    }
    const TInsertPlan plan = PlanInsert(Items, present);
    MergeInPlace(plan, present != nullptr);
    AdoptInserted(plan.Batch, present != nullptr);
    return true;
}

void TSyncItems::Changed()
{
    m_Changes.fetch_add(1);
    m_Modified.store(true);
}

int TSyncItems::CompareIndexes(int I, int J) const
{
    TReadLock lock(*this);
    return CompareItems(Items(I), Items(J));
}

int TSyncItems::CompareItems(const TSyncItem *, const TSyncItem *) const
{
    return 0;
}

int TSyncItems::CompareKey(int) const
{
    return 0;
}

bool TSyncItems::Find(int &Index) const
{
    TReadLock lock(*this);
    const auto [found, index] =
        BinarySearch(static_cast<int>(m_Items.size()), [this](int mid) { return CompareKey(mid); });
    Index = index;
    return found;
}

TSyncItem *TSyncItems::FindById(std::uint32_t Id) const
{
    TReadLock lock(*this);
    const int index = IndexOfId(Id);
    return index < 0 ? nullptr : m_Items[static_cast<size_t>(index)];
}

int TSyncItems::IndexOfId(std::uint32_t Id) const
{
    TReadLock lock(*this);
    for (size_t i = 0; i < m_Items.size(); ++i)
        if (m_Items[i]->Id() == Id)
            return static_cast<int>(i);
    return -1;
}

void TSyncItems::Assign(const TSyncItems &Source)
{
    if (&Source == this)
        return;
    // Copy under the source's lock only, then fill this list under its own: never both locks at
    // once, so two lists assigned from each other on two threads cannot deadlock.
    std::vector<std::unique_ptr<TSyncItem>> copies;
    {
        TReadLock lock(Source);
        copies.reserve(Source.m_Items.size());
        for (const TSyncItem *item : Source.m_Items) {
            std::unique_ptr<TSyncItem> copy(item->NewInstance(this));
            copy->Assign(item);
            copies.push_back(std::move(copy));
        }
    }
    TUpdateLock update(*this);
    Clear();
    for (auto &copy : copies) {
        Add(copy.get());
        copy.release();
    }
}
