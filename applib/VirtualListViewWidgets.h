#pragma once
// The list view over a TVirtItems (see VirtualListView.h for how workers and the GUI thread
// meet): it observes the list, takes its count on the GUI thread and keeps the current item and
// the selection by item.
#include "applib/IndexListView.h"
#include "applib/VirtualListView.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class TVirtualListView : public TIndexListView, public IVirtItemsObserver {
    Q_OBJECT
public:
    // Makes its own TVirtItems.
    explicit TVirtualListView(QWidget *parent = nullptr);
    // Takes Items (may be null: attach a list later with SetItems).
    TVirtualListView(TVirtItems *Items, QWidget *parent);
    ~TVirtualListView() override;

    TVirtItems *Items() const { return m_items; }
    // Shows Items and observes it; Owned: the view frees it (when replaced or destroyed),
    // otherwise the list belongs to someone else and may be destroyed first. An old list the view
    // owned is freed. The view forgets its current item.
    void SetItems(TVirtItems *Items, bool Owned = true);

    // The items the user selected, each held by a reference: a row that a worker inserted or
    // removed above them before the view took the new count does not move the selection onto
    // another item. Items that left the list are left out; in list order.
    std::vector<TSyncItemRef> SelectedItems() const;
    std::vector<std::uint32_t> SelectedIds() const;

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
    // Takes the live count, then deletes the selected items (SelectedItems) from the list and
    // their rows from the view.
    void DeleteSelected();
    // Adds copies of the selected items to Destination's list.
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
    // The row's item is read once, under one lock, for all its columns (ItemRowText): a screen
    // reader asks for it at every move.
    QString RowText(int index) const override;

protected:
    virtual void ItemDblClick(int Index);
    virtual void BackspacePressed();
    virtual QString GetItemText(TVirtItem *Item, int Column) const;
    virtual int GetItemImage(TVirtItem *Item, int Column) const;
    // The row text of Item (read-locked by the caller) for the columns shown: their texts in
    // that order, the empty ones left out.
    virtual QString ItemRowText(TVirtItem *Item, const QList<int> &Columns) const;
    virtual void CurrentItemChanged(TVirtItem *Item);
    virtual void SetCurrentItem(int Index);

    QString GetItemText(int index, int column) const override;
    int GetItemImage(int index, int column) const override;
    void ItemFocused(int index) override;
    void SelectItem(int index, bool selected) override;
    void OwnerDataStateChange(int first, int last, bool wasSelected, bool selected) override;
    void SetUpdateState(bool updating) override;

    // The list's notices (IVirtItemsObserver).
    void ItemsCountChanged(TVirtItems *Items, bool Now) override;
    void ItemsRowsChanged(TVirtItems *Items, int Row) override;
    void ItemsBeginViewUpdate(TVirtItems *Items) override;
    void ItemsEndViewUpdate(TVirtItems *Items) override;
    void ItemsReselect(TVirtItems *Items) override;
    // Delivered to the view as an event of that type.
    void ItemsNotice(TVirtItems *Items, QEvent::Type Notice) override;
    void ItemsDestroyed(TVirtItems *Items) override;
    // One read lock on the list for a whole pass over the rows.
    void BeginRowReads() const override;
    void EndRowReads() const override;

    bool event(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    // Adopts the live count (GUI thread); deferred while the view's bracket is open.
    void SyncCount();
    // A count posted by a worker: taken now or after a pause (see m_nextSyncAt).
    void PostedCount();
    void AdoptLiveCount();
    void ForgetCurrent();
    // After the count changed: keep the current item where it is, or find it again.
    void KeepCurrent();
    void Reselect();
    void DetachItems();
    // Lets go of the list: stops observing it, frees it when owned.
    void ReleaseItems();
    bool CurrentInList() const;
    // The selection follows its items after the count changed: rows whose item moved are
    // selected where the item is now.
    void FollowSelection();
    // Rows selected or deselected by the user: the selection by item follows.
    void SelectionChanged(int first, int last, bool selected);
    // Remembers the items of the rows selected now (the view and the list agree on the rows).
    void RememberSelection();

    TVirtItems *m_items = nullptr;
    bool m_ownsItems = false;
    // The selected rows and the item each showed when it was selected.
    std::map<int, TSyncItemRef> m_selection;
    bool m_movingSelection = false; // the view itself changes the selection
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
