#pragma once
// A list view over a synchronised item list that worker threads fill, clear and reorder while
// the GUI thread paints.
//
// How the two sides meet:
// - Workers change TVirtItems under its locks and never touch the view. The calls a worker may
//   make that concern the view are all on TVirtItems (UpdateViewCount, BeginViewUpdate,
//   EndViewUpdate, ItemsChanged, PostToView) and on TVirtItem (Update); off the GUI thread they
//   post events to the view.
// - The view's row count is GUI-thread state: a posted WM_LV_SYNCCOUNT makes the GUI thread read
//   the live count and adopt it inside the model's begin/end calls.
// - A row is read with a reference on its item and under the list's read lock; a row whose item
//   has gone answers nothing and asks for the count again.
// - The current item is held by a counted reference (plus its Id and row), so it is recognised
//   by identity, never by an address that a new item could reuse, and only the GUI thread
//   changes it.

#include "applib/IndexListView.h"
#include "applib/ListsThread.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// Posted to a virtual list view by any thread.
constexpr QEvent::Type WM_LV_SYNCCOUNT = static_cast<QEvent::Type>(QEvent::User + 161);
constexpr QEvent::Type WM_LV_RESELECT = static_cast<QEvent::Type>(QEvent::User + 162);
constexpr QEvent::Type WM_LV_CHANGED = static_cast<QEvent::Type>(QEvent::User + 163);

class TVirtItems;
class TVirtualListView;

class TVirtItem : public TSyncItem {
public:
    explicit TVirtItem(TSyncItems *Owner);

    // The fields are read and written under the owner list's lock.
    QString Caption() const { return GetCaption(); }
    void SetCaption(const QString &value) { SetCaptionText(value); }
    int ImageIndex = -1;
    int Indent = 0;
    int OverlayIndex = -1; // a second image index; the view does not read it
    int StateIndex = -1;
    bool Checked() const { return m_checked; }
    // Changes the check inside the owner list's update bracket; a change marks the list modified.
    void SetChecked(bool value);
    void ToggleChecked();
    // Asks the view to repaint this item's row.
    void Update();
    TVirtualListView *GetListView() const;

    // The text of a column; the base has none.
    virtual QString GetText(int Column) const;
    // ImageIndex for column 0, -1 for the others.
    virtual int GetImageIndex(int Column) const;
    virtual QString GetCaption() const;
    virtual void SetCaptionText(const QString &value);

    TSyncItem *NewInstance(TSyncItems *Owner) const override;
    // From a TVirtItem: Caption, Indent, the overlay and state indexes and Checked (not
    // ImageIndex); the Id as for every item.
    void Assign(const TSyncItem *Source) override;

private:
    QString m_caption;
    bool m_checked = false;
};

class TVirtItems : public TSyncItems {
public:
    TVirtItems();
    ~TVirtItems() override;

    // The attached view; GUI thread only.
    TVirtualListView *ListView() const { return m_view; }
    // Attaches the view (GUI thread) and sends it the count.
    void SetListView(TVirtualListView *ListView);

    // Add, then Resort of the new index; returns the item's index. Caption is not used.
    int AddItem(const QString &Caption, TVirtItem *Item);
    // The item at Index under the read lock; out of range asks the view for the count again and
    // gives null. The pointer is safe only under the list's lock or a reference.
    TVirtItem *GetVirtItem(int Index) const;
    void Clear() override;
    // The number of checked items when the view shows check boxes, else 0; descendants recount
    // their own counters too. Called when an update bracket of the list ends.
    virtual int Recount();
    int CheckedCount() const { return m_checkedCount.load(); }
    // The index of the item called Name; the base knows no names.
    virtual int IndexOfName(const QString &Name) const;
    // Checks every item from From to To inside one update bracket.
    void CheckRange(int From, int To);

    // Any thread.
    // The view adopts the list's count: at once on the GUI thread, else by a posted
    // WM_LV_SYNCCOUNT. Inside an update bracket of the list nothing happens: its end does it.
    void UpdateViewCount();
    void BeginViewUpdate();
    void EndViewUpdate();
    // The view redraws its rows and fires its items-changed event (posted from other threads).
    void ItemsChanged();
    // Posts an event of this type to the view, when there is one; returns whether it did.
    bool PostToView(QEvent::Type type) const;
    // On the GUI thread delivers at once; elsewhere posts.
    bool SendToView(QEvent::Type type) const;

protected:
    void SetUpdateState(bool Updating) override;

private:
    friend class TVirtualListView;
    friend class TVirtItem;
    bool PostEventToView(QEvent::Type type, int row) const;
    // A coalesced WM_LV_SYNCCOUNT; the view clears the flag when it takes the count.
    void PostCountSync() const;

    mutable std::mutex m_viewMutex; // guards m_view for other threads
    TVirtualListView *m_view = nullptr;
    mutable std::atomic<bool> m_countPosted{false};
    mutable std::atomic<bool> m_changedPosted{false};
    std::atomic<bool> m_countChecks{false}; // the view shows check boxes
    std::atomic<int> m_checkedCount{0};
};

class TVirtualListView : public TIndexListView {
    Q_OBJECT
public:
    // Makes its own TVirtItems.
    explicit TVirtualListView(QWidget *parent = nullptr);
    // Takes Items (may be null: attach a list later with SetItems).
    TVirtualListView(TVirtItems *Items, QWidget *parent);
    ~TVirtualListView() override;

    TVirtItems *Items() const { return m_items; }
    // Takes ownership of Items; the old list is freed. The view forgets its current item.
    void SetItems(TVirtItems *Items);

    // The current item: held by a reference, so it may be one that has left the list meanwhile.
    TVirtItem *CurrentItem() const;
    int CurrentItemIndex() const { return m_currentIndex; }
    std::uint32_t CurrentItemId() const { return m_currentId; }
    // A row key (the name of an item) that the next WM_LV_RESELECT selects.
    QString ReselectKey() const { return m_reselectKey; }
    void SetReselectKey(const QString &key) { m_reselectKey = key; }

    // Selects the remembered current item again after the list changed: the item itself, else
    // the first item with its Id, else the remembered row (clamped to the list). An item found
    // in a row beyond the count the view has taken is selected when the next count arrives.
    void ReselectCurrent();
    // Redraws the rows and fires OnItemsChanged; nothing while an update bracket is open.
    // GUI thread; other threads call TVirtItems::ItemsChanged.
    void ItemsChanged();

    int AddItem(const QString &Caption, TVirtItem *Item);
    // Deletes the selected rows' items from the list and their rows from the view.
    void DeleteSelected();
    // Adds copies of the selected rows' items to Destination's list.
    void CopySelection(TIndexListView *Destination);

    void SetCheckboxes(bool value) override;

    // Events.
    std::function<void(TVirtualListView *, TVirtItem *, int column, QString &text)> OnGetItemText;
    std::function<void(TVirtualListView *, int index)> OnItemDblClick;
    std::function<void(TVirtualListView *, TVirtItem *)> OnCurrentItemChanged;
    std::function<void(TVirtualListView *)> OnItemsChanged;
    // The hint for the row under the mouse; true shows it.
    std::function<bool(TVirtualListView *, TVirtItem *, QString &hint)> OnRowHint;

    QVariant GetDispInfo(int index, int column, int role) const override;
    bool SetItemChecked(int index, bool checked) override;

protected:
    virtual void ItemDblClick(int Index);
    virtual void BackspacePressed();
    virtual QString GetItemText(TVirtItem *Item, int Column) const;
    virtual int GetItemImage(TVirtItem *Item, int Column) const;
    virtual void CurrentItemChanged(TVirtItem *Item);
    virtual void SetCurrentItem(int Index);

    QString GetItemText(int index, int column) const override;
    int GetItemImage(int index, int column) const override;
    void ItemFocused(int index) override;
    void OwnerDataStateChange(int first, int last, bool wasSelected, bool selected) override;
    void SetUpdateState(bool updating) override;
    // One read lock on the list for a whole pass over the rows.
    void BeginRowReads() const override;
    void EndRowReads() const override;

    bool event(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    friend class TVirtItems;
    // Adopts the live count (GUI thread); deferred while the view's bracket is open.
    void SyncCount();
    void AdoptLiveCount();
    void ForgetCurrent();
    // After the count changed: keep the current item where it is, or find it again.
    void KeepCurrent();
    void Reselect();
    void DetachItems();
    bool CurrentInList() const;

    TVirtItems *m_items = nullptr;
    mutable std::vector<TVirtItems *> m_readLocks; // the lists locked by open row-read passes
    TSyncItemRef m_current;
    int m_currentIndex = -1;
    std::uint32_t m_currentId = 0;
    QString m_reselectKey;
    bool m_reselecting = false;  // moving the focus to the remembered item itself
    // Counts posted by workers are taken at a pace that leaves the GUI thread free most of the
    // time: after an adoption that cost C, the next posted one waits until 3 C have passed.
    QBasicTimer m_syncTimer;
    QElapsedTimer m_clock;
    qint64 m_nextSyncAt = 0;
};
