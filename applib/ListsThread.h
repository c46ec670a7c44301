#pragma once
// Thread-safe containers shared by worker threads and the main thread.
//
// - TMultiReadExclusiveWriteSynchronizer: any number of readers or one writer; the writing
//   thread may take the write lock again and may read while it writes.
// - TSynchronizerList<T> / TSyncList<T>: a pointer list whose every operation runs under that
//   lock; TSyncList owns (deletes) the objects it holds.
// - TSyncItem / TSyncItems: reference-counted items in a list with an update bracket, a change
//   event, sorted insertion by binary search and deferred freeing of items a reader still holds.
#include "platform/Exceptions.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// ------------------------------------------------------------------------------------------
// The lock

// Multi-read / exclusive-write lock on std primitives (so ThreadSanitizer understands it).
// Both locks are re-entrant per thread. The thread holding the write lock may also read. Waiting
// writers take precedence over new readers, except over a thread that already reads (so a nested
// read never deadlocks). A reader that asks for the write lock gives up its reads while it waits
// (two readers upgrading at once would otherwise block each other for ever) and gets them back
// with the write lock; BeginWrite then returns false when another writer came in between.
class TMultiReadExclusiveWriteSynchronizer
{
public:
    TMultiReadExclusiveWriteSynchronizer() = default;
    TMultiReadExclusiveWriteSynchronizer(const TMultiReadExclusiveWriteSynchronizer &) = delete;
    TMultiReadExclusiveWriteSynchronizer &operator=(const TMultiReadExclusiveWriteSynchronizer &) = delete;

    void BeginRead();
    void EndRead();
    // True when no other thread held the write lock since this thread asked for it.
    bool BeginWrite();
    void EndWrite();

    // Whether the calling thread holds the write lock.
    bool IsWriter() const;
    // How many threads wait for the lock (diagnostics and tests).
    int WaitingCount() const;

private:
    struct TReader
    {
        std::thread::id Thread;
        int Depth;
    };
    std::vector<TReader>::iterator FindReader(std::thread::id thread);
    void WakeWaiters();

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<TReader> m_Readers;
    std::thread::id m_Writer;
    int m_WriteDepth = 0;
    int m_WaitingWriters = 0;
    int m_Waiters = 0;
    int m_ReaderTurn = 0; // readers that waited for the last write and enter before the next
    unsigned m_WriteSerial = 0;
};

// Scoped read and write locks for anything with BeginRead/EndRead and BeginWrite/EndWrite.
template <class TLockable>
class TReadLock
{
public:
    explicit TReadLock(TLockable &lockable) : m_Lockable(lockable) { m_Lockable.BeginRead(); }
    ~TReadLock() { m_Lockable.EndRead(); }
    TReadLock(const TReadLock &) = delete;
    TReadLock &operator=(const TReadLock &) = delete;

private:
    TLockable &m_Lockable;
};

template <class TLockable>
class TWriteLock
{
public:
    explicit TWriteLock(TLockable &lockable) : m_Lockable(lockable) { m_Lockable.BeginWrite(); }
    ~TWriteLock() { m_Lockable.EndWrite(); }
    TWriteLock(const TWriteLock &) = delete;
    TWriteLock &operator=(const TWriteLock &) = delete;

private:
    TLockable &m_Lockable;
};

// ------------------------------------------------------------------------------------------
// Pointer lists

// What happened to a pointer of a list.
enum TListNotification { lnAdded = 0, lnExtracted = 1, lnDeleted = 2 };

// A list of pointers; every operation takes the lock and releases it before it returns. Callers
// that need several operations to be one step bracket them with BeginRead/EndRead or
// BeginWrite/EndWrite (or TReadLock/TWriteLock).
template <class T>
class TSynchronizerList
{
public:
    using TNotifyEvent = std::function<void(T *Ptr, TListNotification Action)>;

    TSynchronizerList() = default;
    // Clears the list; this base does not own the pointers.
    virtual ~TSynchronizerList() { Clear(); }
    TSynchronizerList(const TSynchronizerList &) = delete;
    TSynchronizerList &operator=(const TSynchronizerList &) = delete;

    int Count() const
    {
        TReadLock lock(*this);
        return static_cast<int>(m_List.size());
    }
    // The pointer at Index; an index outside 0..Count-1 raises EListError.
    T *Get(int Index) const
    {
        TReadLock lock(*this);
        CheckIndex(Index, static_cast<int>(m_List.size()) - 1);
        return m_List[static_cast<size_t>(Index)];
    }
    // Appends Item and returns its index.
    int Add(T *Item)
    {
        TWriteLock lock(*this);
        const int index = static_cast<int>(m_List.size());
        Insert(index, Item);
        return index;
    }
    void Insert(int Index, T *Item)
    {
        TWriteLock lock(*this);
        CheckIndex(Index, static_cast<int>(m_List.size()));
        m_List.insert(m_List.begin() + Index, Item);
        Notify(Item, lnAdded);
    }
    virtual void Delete(int Index)
    {
        TWriteLock lock(*this);
        CheckIndex(Index, static_cast<int>(m_List.size()) - 1);
        T *item = m_List[static_cast<size_t>(Index)];
        m_List.erase(m_List.begin() + Index);
        Notify(item, lnDeleted);
    }
    // Deletes every pointer, last first, each with its notification.
    virtual void Clear()
    {
        TWriteLock lock(*this);
        for (int i = static_cast<int>(m_List.size()) - 1; i >= 0; --i)
            Delete(i);
    }
    // The index of Item, -1 when absent; a null Item gives -1 without locking.
    int IndexOf(const T *Item) const
    {
        if (!Item)
            return -1;
        TReadLock lock(*this);
        for (size_t i = 0; i < m_List.size(); ++i)
            if (m_List[i] == Item)
                return static_cast<int>(i);
        return -1;
    }
    // Deletes Item (with its notification); returns its former index or -1.
    int Remove(const T *Item)
    {
        TWriteLock lock(*this);
        const int index = IndexOf(Item);
        if (index >= 0)
            Delete(index);
        return index;
    }
    // Takes Item out without the deletion notification (an owning list does not free it).
    T *Extract(const T *Item)
    {
        TWriteLock lock(*this);
        const int index = IndexOf(Item);
        if (index < 0)
            return nullptr;
        T *item = m_List[static_cast<size_t>(index)];
        m_List.erase(m_List.begin() + index);
        Notify(item, lnExtracted);
        return item;
    }

    void BeginRead() const { m_Lock.BeginRead(); }
    void EndRead() const { m_Lock.EndRead(); }
    void BeginWrite() const { m_Lock.BeginWrite(); }
    void EndWrite() const { m_Lock.EndWrite(); }

    // The pointers themselves, for callers that hold the lock.
    const std::vector<T *> &List() const { return m_List; }

    TNotifyEvent OnNotify;

protected:
    virtual void Notify(T *Ptr, TListNotification Action)
    {
        if (OnNotify)
            OnNotify(Ptr, Action);
    }

    static void CheckIndex(int index, int last)
    {
        if (index < 0 || index > last)
            throw EListError::IndexError(index);
    }

    std::vector<T *> m_List;

private:
    mutable TMultiReadExclusiveWriteSynchronizer m_Lock;
};

// A TSynchronizerList that owns its objects: a deleted object is freed (inside the write lock, on
// the deleting thread) unless OnNotify is assigned, which then takes over.
template <class T>
class TSyncList : public TSynchronizerList<T>
{
public:
    TSyncList() = default;
    ~TSyncList() override { this->Clear(); }

protected:
    void Notify(T *Ptr, TListNotification Action) override
    {
        if (this->OnNotify)
            this->OnNotify(Ptr, Action);
        else if (Action == lnDeleted && Ptr)
            delete Ptr;
    }
};

// ------------------------------------------------------------------------------------------
// Reference-counted items

class TSyncItems;

// The part of a list that its items keep alive: the lock, and which list it is while that list
// exists. An item that left its list while a reader held it keeps this after the list is gone,
// so its Owner() reads null and its BeginRead/EndRead still work.
struct TSyncItemsShared
{
    TMultiReadExclusiveWriteSynchronizer Lock;
    std::atomic<TSyncItems *> List{nullptr};
};

// The text raised when an item is made without an owner list.
extern const char *const SyncItemNilOwnerText;

class TSyncItem
{
public:
    // Owner: the list that will hold the item; null raises EVoxtrailError. The item is not added:
    // the list's Insert or Add does that. Id takes the millisecond clock.
    explicit TSyncItem(TSyncItems *Owner);
    virtual ~TSyncItem();
    TSyncItem(const TSyncItem &) = delete;
    TSyncItem &operator=(const TSyncItem &) = delete;

    // Moves the item to List without freeing it (it leaves its old list without the deletion
    // notification and is appended to List). A null List raises EVoxtrailError. The item's lock
    // becomes List's: move an item only while no other thread holds a reference to it, since
    // such a holder would lock the old list and unlock the new one.
    virtual void SetOwner(TSyncItems *List);
    // The virtual constructor: a new item of the same class as this one, owned by Owner (not yet
    // in it). Descendants override it so that copying a list keeps each item's class.
    virtual TSyncItem *NewInstance(TSyncItems *Owner) const;
    // Copies the item's data from Source (the base copies Id); nothing when Source is null.
    virtual void Assign(const TSyncItem *Source);

    // The list that inserted the item last; null once that list was destroyed.
    TSyncItems *Owner() const;
    std::uint32_t Id() const { return m_Id; }
    void SetId(std::uint32_t id) { m_Id = id; }
    int RefCount() const;
    // Set when the item left its list while a reader held it: the last Release frees it.
    bool PendingFree() const;

    // The owner list's lock.
    void BeginRead() const;
    void EndRead() const;
    void BeginWrite() const;
    void EndWrite() const;

    // One more reference by a reader that already holds the item.
    void AddRef();
    // Gives up a reference; the release that brings the count to 0 frees an item that left its
    // list meanwhile.
    void Release();
    // Called when the owner list lets go of the item (or by the owner of an item that is in no
    // list, such as a queue of items waiting to be inserted): frees it now when nobody holds it,
    // otherwise marks it for the last Release. The count and the mark are one atomic word, so a
    // release on another thread either happens before (and the item is freed here) or after (and
    // it frees the item): never both, never neither.
    void ReleaseOrMark();

private:
    friend class TSyncItems;

    static constexpr std::uint32_t PendingBit = 0x80000000u;
    static constexpr std::uint32_t CountMask = 0x7fffffffu;

    // A reference for LockItem: refused (false) for an item marked for freeing.
    bool TryAddRef();
    // Becomes an item of the list that shares Shared (Insert calls it).
    void Adopt(const std::shared_ptr<TSyncItemsShared> &shared);

    std::shared_ptr<TSyncItemsShared> m_Shared;
    std::atomic<std::uint32_t> m_State{0};
    std::uint32_t m_Id = 0;
};

// Scoped reference on an item (LockItem's result); releases on leaving the scope.
class TSyncItemRef
{
public:
    TSyncItemRef() = default;
    explicit TSyncItemRef(TSyncItem *item) : m_Item(item) {}
    ~TSyncItemRef() { reset(); }
    TSyncItemRef(TSyncItemRef &&other) noexcept : m_Item(other.m_Item) { other.m_Item = nullptr; }
    TSyncItemRef &operator=(TSyncItemRef &&other) noexcept;
    TSyncItemRef(const TSyncItemRef &) = delete;
    TSyncItemRef &operator=(const TSyncItemRef &) = delete;

    TSyncItem *get() const { return m_Item; }
    TSyncItem *operator->() const { return m_Item; }
    explicit operator bool() const { return m_Item != nullptr; }
    void reset();

private:
    TSyncItem *m_Item = nullptr;
};

class TSyncItems
{
public:
    // The class of the items CreateItem makes: a factory called with the list as owner.
    using TItemClass = std::function<TSyncItem *(TSyncItems *Owner)>;
    using TChangeEvent = std::function<void(TSyncItems *Sender)>;

    TSyncItems();
    // Fires no OnChange; clears the list. Items that readers still hold live on until their last
    // Release. Descendants that override Notify call Clear in their own destructor, as the base
    // destructor only sees the base Notify.
    virtual ~TSyncItems();
    TSyncItems(const TSyncItems &) = delete;
    TSyncItems &operator=(const TSyncItems &) = delete;

    int Count() const;
    // The item at Index (read lock); an index outside 0..Count-1 raises EListError. The pointer is
    // safe to use only under the list's lock; LockItem gives one that outlives it.
    TSyncItem *Items(int Index) const;
    // The item at Index with a reference taken (the caller calls Release), or null when Index is
    // out of range or the item is marked for freeing.
    TSyncItem *LockItem(int Index) const;

    void BeginRead() const;
    void EndRead() const;
    void BeginWrite() const;
    void EndWrite() const;

    // The update bracket: holds the write lock until the matching EndUpdate; brackets nest, and
    // OnChange fires once, after the outermost EndUpdate released the lock.
    void BeginUpdate();
    void EndUpdate();

    int Add(TSyncItem *Item);
    virtual void Insert(int Index, TSyncItem *Item);
    // Index outside 0..Count-1 raises EListError.
    virtual void Delete(int Index);
    // Delete only when 0 <= Index < Count.
    virtual void SafeDelete(int Index);
    int Remove(const TSyncItem *Item);
    virtual void Clear();
    virtual int IndexOf(const TSyncItem *Item) const;
    // A new item of ItemClass owned by this list (not yet in it); null without ItemClass.
    virtual TSyncItem *CreateItem();
    void Move(int CurIndex, int NewIndex);

    // Stable merge sort by CompareItems (equal items keep their order; a comparison that is no
    // strict weak order gives some order, never a lost item). Sorts a copy under the read lock
    // and holds the write lock only to put it in place.
    virtual void Sort();
    // Moves the item at Index, whose key changed, to its sorted place; returns the new index.
    virtual int Resort(int Index);
    // Inserts Items (none of them in the list) each in its sorted place, in one pass: where
    // Add and Resort would put them one after the other (after equal items), but the list's
    // items move once for the whole batch instead of once per item. A list that gives sort
    // hints keeps them beside its items meanwhile, so the searches read one array. The work is
    // done under the read lock, the write lock held only to swap the longer list in (unless the
    // caller holds it already). StillWanted, when given, is asked under that write lock just
    // before the items go in: false leaves the list as it was and returns false.
    bool InsertSorted(const std::vector<TSyncItem *> &Items, const std::function<bool()> &StillWanted = {});
    // Room for Count items without growing (never less than there is): InsertSorted then moves
    // the items up in place rather than making the longer list beside the present one, so a
    // large load does not hold its list twice. The sort hints get as much room when made, until
    // ReleaseSortHints or Clear (which also gives the items' room back).
    void Reserve(int Count);
    // A compact stand-in for an item's place in the order: up to four words, compared as
    // unsigned numbers, first word first, as far as both items know them (Known words). A
    // difference there must say what CompareItems says: A's word below B's means
    // CompareItems(A, B) < 0, above means > 0; equal words leave it to CompareItems. Items of
    // one non-zero Group (equal by the order's first key) compare as their Tie words do, the
    // same way. So a search that asks the hints first compares exactly as one that does not.
    // An order may know more words of an item against most others than against a few: against
    // an item whose Span differs from its own by other than exactly one, FarKnown words count
    // (when more than Known).
    struct TSortHint
    {
        std::uint64_t Words[4]{};
        std::uint64_t Group = 0;
        std::uint64_t Tie = 0;
        std::uint32_t Span = 0;
        std::uint8_t Known = 0;
        std::uint8_t FarKnown = 0;
    };
    // Lets go of the hints InsertSorted keeps beside the items (a large list's are tens of
    // megabytes) once no large batch is to come; a later batch makes them again when it is
    // worth it. Freed on the calling thread, after the write lock.
    void ReleaseSortHints();
    // The hint of Item (read lock at least); false when this list's order gives none.
    virtual bool SortHint(const TSyncItem *Item, TSortHint &Hint) const;
    // -1 or 1 when the hints decide, 0 when CompareItems must.
    static int CompareHints(const TSortHint &A, const TSortHint &B);
    // CompareItems of the items at I and J (read lock).
    virtual int CompareIndexes(int I, int J) const;
    // Negative when A sorts before B, 0 when equal, positive after; the base says 0.
    virtual int CompareItems(const TSyncItem *A, const TSyncItem *B) const;
    // Negative when the item at Index sorts before the key that descendants keep; the base says 0.
    virtual int CompareKey(int Index) const;
    // Binary search by CompareKey: true with the index of a match; otherwise false with the index
    // where the key would be inserted.
    bool Find(int &Index) const;

    // The first item in list order with this Id (linear), null when none; and its index or -1.
    TSyncItem *FindById(std::uint32_t Id) const;
    int IndexOfId(std::uint32_t Id) const;

    // Makes this list a copy of Source: each item is a new object of the source item's class,
    // filled by its Assign. The items stay Source's own, so no item ever has two owning lists.
    virtual void Assign(const TSyncItems &Source);

    // The insertion point among N positions (0..N-1) given a comparison of the position Mid
    // with the item being placed: after an equal item, else where the order puts it.
    template <class TCompare>
    static int FindInsertPosition(int N, TCompare &&Compare);

    int InsertCount() const { return m_InsertCount.load(); }
    int ResortIndex() const { return m_ResortIndex.load(); }
    bool Modified() const { return m_Modified.load(); }
    void SetModified(bool value) { m_Modified.store(value); }
    int UpdateCount() const { return m_UpdateCount.load(); }

    TItemClass ItemClass;
    TChangeEvent OnChange;

protected:
    // Binary search over positions 0..N-1: {true, position} of a match, else {false, the
    // position where the compared item belongs}.
    template <class TCompare>
    static std::pair<bool, int> BinarySearch(int N, TCompare &&Compare);

    // Action lnDeleted of an item this list owns frees it, or marks it when a reader holds it.
    virtual void Notify(TSyncItem *Item, TListNotification Action);
    // Updating false (the outermost bracket closed) fires OnChange.
    virtual void SetUpdateState(bool Updating);
    // The items or their order changed (under the write lock): counted, and Modified set. A
    // descendant whose comparison changes calls it too, so that a sort running meanwhile on the
    // old order does not put its result in place.
    void Changed();

private:
    friend class TSyncItem;

    // Takes Item out without the deletion notification; null when it is not in the list.
    TSyncItem *Extract(const TSyncItem *Item);
    // Puts a sorted copy of the items in place (under the write lock).
    void PlaceSorted(std::vector<TSyncItem *> &Sorted);
    // A batch for InsertSorted in order, with its hints (empty without) and its places among
    // the present items.
    struct TInsertPlan
    {
        std::vector<TSyncItem *> Batch;
        std::vector<TSortHint> BatchHints;
        std::vector<int> Places;
    };
    // The hints of the present items (read lock): the kept ones while the list has not changed
    // otherwise since InsertSorted kept them, else made into Made; null when they are not worth
    // it or the order has none.
    const std::vector<TSortHint> *HintsOfPresent(const std::vector<TSyncItem *> &Batch,
                                                 std::vector<TSortHint> &Made) const;
    // The insertion places of Batch (in order; BatchHints beside it and Present beside the
    // present items, both null without hints).
    std::vector<int> InsertPlaces(const std::vector<TSyncItem *> &Batch, const std::vector<TSortHint> *BatchHints,
                                  const std::vector<TSortHint> *Present) const;
    TInsertPlan PlanInsert(const std::vector<TSyncItem *> &Items, const std::vector<TSortHint> *Present) const;
    // The list with the plan's items in their places: in place (write lock), or into new arrays
    // (read lock).
    void MergeInPlace(const TInsertPlan &Plan, bool Hinted);
    void MergeInto(const TInsertPlan &Plan, const std::vector<TSortHint> *Present, std::vector<TSyncItem *> &Items,
                   std::vector<TSortHint> &Hints) const;
    // The inserted items taken in (write lock): counted, told, and the hints kept or dropped.
    void AdoptInserted(const std::vector<TSyncItem *> &Batch, bool Hinted);

    std::shared_ptr<TSyncItemsShared> m_Shared;
    std::vector<TSyncItem *> m_Items;
    std::atomic<int> m_InsertCount{0};
    std::atomic<int> m_ResortIndex{-1};
    std::atomic<bool> m_Modified{false};
    std::atomic<int> m_UpdateCount{0};
    std::atomic<std::uint64_t> m_Changes{0}; // every insert, delete and move of an item
    // The sort hints of m_Items, position by position, while m_Changes is m_HintsAt.
    std::vector<TSortHint> m_Hints;
    std::uint64_t m_HintsAt = ~std::uint64_t(0);
    // The room Reserve made for a load's rows, given to the hints too until they are let go of.
    size_t m_HintRoom = 0;
};

// Scoped update bracket. Closing it runs the change handlers (OnChange, a view's count and
// change notices): what they raise goes to the code around the scope, as from a plain
// EndUpdate, except while another exception leaves the scope, which then goes on. The bracket
// and its lock are closed in every case.
class TUpdateLock
{
public:
    explicit TUpdateLock(TSyncItems &list) : m_List(list), m_Unwinding(std::uncaught_exceptions())
    {
        m_List.BeginUpdate();
    }
    ~TUpdateLock() noexcept(false)
    {
        if (std::uncaught_exceptions() <= m_Unwinding) {
            m_List.EndUpdate();
            return;
        }
        try {
            m_List.EndUpdate();
        } catch (...) {
        }
    }
    TUpdateLock(const TUpdateLock &) = delete;
    TUpdateLock &operator=(const TUpdateLock &) = delete;

private:
    TSyncItems &m_List;
    const int m_Unwinding;
};

template <class TCompare>
std::pair<bool, int> TSyncItems::BinarySearch(int N, TCompare &&Compare)
{
    int lo = 0;
    int hi = N - 1;
    int mid = 0;
    int r = 0;
    while (lo <= hi) {
        mid = static_cast<int>((static_cast<unsigned>(lo) + static_cast<unsigned>(hi)) >> 1);
        r = Compare(mid);
        if (r == 0)
            return {true, mid};
        if (r < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return {false, r >= 0 ? mid : lo};
}

template <class TCompare>
int TSyncItems::FindInsertPosition(int N, TCompare &&Compare)
{
    if (N < 1)
        return N;
    const auto [found, index] = BinarySearch(N, Compare);
    return found ? index + 1 : index;
}
