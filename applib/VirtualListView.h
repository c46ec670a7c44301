#pragma once
// A list view over a synchronised item list that worker threads fill, clear and reorder while
// the GUI thread paints.
//
// How the two sides meet:
// - The list knows no view: views (and other window parts) observe it (IVirtItemsObserver).
//   Workers change TVirtItems under its locks and never touch a view. The calls a worker may
//   make that concern the observers are all on TVirtItems (UpdateViewCount, BeginViewUpdate,
//   EndViewUpdate, ItemsChanged, PostNotice) and on TVirtItem (Update); off the GUI thread they
//   post events that the GUI thread hands to every observer.
// - The view's row count is GUI-thread state: a posted WM_LV_SYNCCOUNT makes the GUI thread read
//   the live count and adopt it inside the model's begin/end calls.
// - A row is read with a reference on its item and under the list's read lock; a row whose item
//   has gone answers nothing and asks for the count again.
// - The current item is held by a counted reference (plus its Id and row), so it is recognised
//   by identity, never by an address that a new item could reuse, and only the GUI thread
//   changes it.

#include "applib/ListsThread.h"

#include <QEvent>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// Posted to a list view by any thread (the list and its workers know no view, only these).
constexpr QEvent::Type WM_LV_BEGINUPDATE = static_cast<QEvent::Type>(QEvent::User + 159);
constexpr QEvent::Type WM_LV_ENDUPDATE = static_cast<QEvent::Type>(QEvent::User + 160);
constexpr QEvent::Type WM_LV_FITCOLUMNS = static_cast<QEvent::Type>(QEvent::User + 164);
// Posted to a virtual list view by any thread.
constexpr QEvent::Type WM_LV_SYNCCOUNT = static_cast<QEvent::Type>(QEvent::User + 161);
constexpr QEvent::Type WM_LV_RESELECT = static_cast<QEvent::Type>(QEvent::User + 162);
constexpr QEvent::Type WM_LV_CHANGED = static_cast<QEvent::Type>(QEvent::User + 163);

class TVirtItems;
class TVirtItemsRelay;

// What a window part that shows a TVirtItems (a list view, a preview, a find window, the
// read-aloud window) hears from the list. Every call comes on the GUI thread: a list changed on
// another thread posts it there. Register with TVirtItems::AddObserver and leave with
// RemoveObserver, at the latest in the destructor; a list destroyed first says so by
// ItemsDestroyed, after which the observer must not touch it. Several observers may watch one
// list.
class IVirtItemsObserver {
public:
    // The list's count changed. Now: the list asked on the GUI thread, take the count at once;
    // otherwise (posted by a worker) take it at a pace of the observer's own.
    virtual void ItemsCountChanged(TVirtItems *Items, bool Now) = 0;
    // Items changed in place: repaint Row, or every row when Row is -1.
    virtual void ItemsRowsChanged(TVirtItems *Items, int Row) = 0;
    // A bracket around many changes (a worker's load): redraw stays off until its end.
    virtual void ItemsBeginViewUpdate(TVirtItems *Items) = 0;
    virtual void ItemsEndViewUpdate(TVirtItems *Items) = 0;
    // Select the remembered item (or row key) again.
    virtual void ItemsReselect(TVirtItems *Items) = 0;
    // Any other notice for the window (a status bar refresh, a column fit), by event type.
    virtual void ItemsNotice(TVirtItems *Items, QEvent::Type Notice)
    {
        (void)Items;
        (void)Notice;
    }
    // The list is being destroyed.
    virtual void ItemsDestroyed(TVirtItems *Items) = 0;

protected:
    ~IVirtItemsObserver() = default;
};

class TVirtItem : public TSyncItem {
public:
    explicit TVirtItem(TSyncItems *Owner);

    // The fields are read and written under the owner list's lock.
    QString Caption() const { return GetCaption(); }
    void SetCaption(const QString &value) { SetCaptionText(value); }
    int ImageIndex = -1;
    int Indent = 0;
    int StateIndex = -1;
    bool Checked() const { return m_checked; }
    // Changes the check inside the owner list's update bracket; a change marks the list modified.
    void SetChecked(bool value);
    void ToggleChecked();
    // Asks the list's observers to repaint this item's row.
    void Update();

    // The text of a column; the base has none.
    virtual QString GetText(int Column) const;
    // ImageIndex for column 0, -1 for the others.
    virtual int GetImageIndex(int Column) const;
    virtual QString GetCaption() const;
    virtual void SetCaptionText(const QString &value);

    TSyncItem *NewInstance(TSyncItems *Owner) const override;
    // From a TVirtItem: Caption, Indent, the state index and Checked (not ImageIndex); the Id
    // as for every item.
    void Assign(const TSyncItem *Source) override;

private:
    // The flag beside the indexes above, in the room they leave before the caption: a list of
    // a million rows holds a million of these.
    bool m_checked = false;
    QString m_caption;
};

class TVirtItems : public TSyncItems {
public:
    TVirtItems();
    // Tells its observers (ItemsDestroyed). A list that has had observers is freed on the GUI
    // thread.
    ~TVirtItems() override;

    // GUI thread. Adding sends the observer the count; an observer is registered once.
    void AddObserver(IVirtItemsObserver *Observer);
    void RemoveObserver(IVirtItemsObserver *Observer);
    bool HasObserver(const IVirtItemsObserver *Observer) const;
    int ObserverCount() const;

    // Add, then Resort of the new index; returns the item's index. Caption is not used.
    int AddItem(const QString &Caption, TVirtItem *Item);
    // The item at Index under the read lock; out of range asks the observers to take the count
    // again and gives null. The pointer is safe only under the list's lock or a reference.
    TVirtItem *GetVirtItem(int Index) const;
    void Clear() override;
    // The number of checked items when check boxes are shown (SetCountChecks), else 0;
    // descendants recount their own counters too. Called when an update bracket of the list ends.
    virtual int Recount();
    int CheckedCount() const { return m_checkedCount.load(); }
    void SetCountChecks(bool value) { m_countChecks = value; }
    // The index of the item called Name; the base knows no names.
    virtual int IndexOfName(const QString &Name) const;
    // Checks every item from From to To inside one update bracket.
    void CheckRange(int From, int To);

    // Any thread. On the GUI thread the observers hear at once, elsewhere by a posted event.
    // The observers take the list's count. Inside an update bracket of the list nothing happens:
    // its end does it.
    void UpdateViewCount();
    void BeginViewUpdate();
    void EndViewUpdate();
    // The observers repaint every row (coalesced from other threads).
    void ItemsChanged();
    // The observers select the remembered item again.
    void Reselect();
    // A coalesced count notice, handed to the observers from the event loop (never in the middle
    // of whatever asked); cleared when the GUI thread delivers it.
    void PostCountSync() const;
    // Posts a notice of this type to the observers (ItemsNotice); false when there are none.
    bool PostNotice(QEvent::Type type) const;
    // On the GUI thread delivers at once; elsewhere posts.
    bool SendNotice(QEvent::Type type) const;

protected:
    void SetUpdateState(bool Updating) override;
    // Tells the observers and lets them go (ItemsDestroyed). The destructor does; a derived
    // list calls it first in its own destructor, since an observer may still be reading the
    // list on a thread of its own (a view's sort) while the derived parts are freed.
    void ReleaseObservers();

private:
    friend class TVirtItem;
    friend class TVirtItemsRelay;
    bool PostEventToObservers(QEvent::Type type, int row) const;
    // GUI thread: a notice to every observer registered, in order of registration.
    void Deliver(QEvent::Type type, int row, bool now);
    std::vector<IVirtItemsObserver *> ObserversNow() const;

    mutable std::mutex m_observerMutex; // guards m_observers and m_relay for other threads
    std::vector<IVirtItemsObserver *> m_observers;
    TVirtItemsRelay *m_relay = nullptr; // receives the notices posted by other threads
    mutable std::atomic<bool> m_countPosted{false};
    mutable std::atomic<bool> m_changedPosted{false};
    std::atomic<bool> m_countChecks{false}; // an observer shows check boxes
    std::atomic<int> m_checkedCount{0};
};
