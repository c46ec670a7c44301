#include "applib/VirtualListViewWidgets.h"

#include "applib/MessageBeep.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QThread>
#include <QTimerEvent>
#include <QToolTip>

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_set>

namespace {

bool IsGuiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Runs its function when the scope ends, however it ends. What the function raises goes to the
// code around the scope, unless another exception is already leaving it.
template <typename F>
class TScopeExit {
public:
    explicit TScopeExit(F f) : m_f(std::move(f)), m_unwinding(std::uncaught_exceptions()) {}
    ~TScopeExit() noexcept(false)
    {
        if (std::uncaught_exceptions() <= m_unwinding) {
            m_f();
            return;
        }
        try {
            m_f();
        } catch (...) {
        }
    }
    TScopeExit(const TScopeExit &) = delete;
    TScopeExit &operator=(const TScopeExit &) = delete;

private:
    F m_f;
    const int m_unwinding;
};

std::vector<int> SelectedRows(const QItemSelectionModel *selection)
{
    std::vector<int> rows;
    for (const QModelIndex &index : selection->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TVirtualListView

TVirtualListView::TVirtualListView(QWidget *parent) : TVirtualListView(new TVirtItems, parent) {}

TVirtualListView::TVirtualListView(TVirtItems *Items, QWidget *parent) : TIndexListView(parent)
{
    m_clock.start();
    SetItems(Items);
}

TVirtualListView::~TVirtualListView()
{
    ForgetCurrent();
    m_selection.clear();
    ReleaseItems();
}

void TVirtualListView::SetItems(TVirtItems *Items, bool Owned)
{
    if (Items == m_items) {
        m_ownsItems = Items && Owned;
        return;
    }
    AdoptItemCount(0);
    ForgetCurrent();
    m_selection.clear();
    ReleaseItems();
    m_items = Items;
    m_ownsItems = Items && Owned;
    if (m_items) {
        m_items->SetCountChecks(Checkboxes());
        m_items->AddObserver(this);
    }
}

void TVirtualListView::ReleaseItems()
{
    TVirtItems *items = m_items;
    const bool owned = m_ownsItems;
    m_items = nullptr;
    m_ownsItems = false;
    if (!items)
        return;
    items->RemoveObserver(this);
    if (owned)
        delete items;
}

void TVirtualListView::DetachItems()
{
    m_items = nullptr;
    m_ownsItems = false;
    ForgetCurrent();
    m_selection.clear();
    AdoptItemCount(0);
}

TVirtItem *TVirtualListView::CurrentItem() const
{
    return dynamic_cast<TVirtItem *>(m_current.get());
}

void TVirtualListView::ForgetCurrent()
{
    m_current.reset();
    m_currentIndex = -1;
    m_currentId = 0;
}

bool TVirtualListView::CurrentInList() const
{
    return m_current && m_items && !m_current->PendingFree() && m_current->Owner() == m_items;
}

void TVirtualListView::SetCurrentItem(int Index)
{
    m_currentIndex = Index;
    TSyncItemRef item(m_items ? m_items->LockItem(Index) : nullptr);
    // No item there (yet): keep what is remembered, so that it can still be found again.
    if (!item)
        return;
    // Comparing addresses is safe here: the reference held on the remembered item keeps its
    // address from being reused.
    if (item.get() == m_current.get())
        return;
    m_current = std::move(item);
    m_currentId = m_current->Id();
    MakeVisible(Index);
    // The handler may make the view let go of the item (it may empty the list or move the
    // focus): a reference of its own keeps the item alive until its lock is released.
    m_current->AddRef();
    const TSyncItemRef held(m_current.get());
    TReadLock lock(*held.get());
    CurrentItemChanged(CurrentItem());
}

void TVirtualListView::CurrentItemChanged(TVirtItem *Item)
{
    if (OnCurrentItemChanged)
        OnCurrentItemChanged(this, Item);
}

void TVirtualListView::ItemFocused(int index)
{
    if (index >= 0 && !m_reselecting)
        SetCurrentItem(index);
    TIndexListView::ItemFocused(index);
}

// ---- count and current item

void TVirtualListView::SyncCount()
{
    if (UpdateCounter() > 0)
        return; // the end of the view's bracket takes the count
    const qint64 start = m_clock.elapsed();
    m_syncTimer.stop();
    AdoptLiveCount();
    // Laid out now, so that the cost lands here (and is measured) rather than in the next paint.
    executeDelayedItemsLayout();
    KeepCurrent();
    FollowSelection();
    const qint64 now = m_clock.elapsed();
    m_nextSyncAt = now + 3 * (now - start);
}

void TVirtualListView::AdoptLiveCount()
{
    const int count = m_items ? m_items->Count() : 0;
    if (count == 0)
        ForgetCurrent();
    const int shown = ItemCount();
    if (count < shown && m_current && !CurrentInList() && m_currentIndex >= 0 && m_currentIndex < shown &&
        GetFocusedIndex() == m_currentIndex) {
        // The focused item has left the list: its own row goes rather than one at the end, so
        // that the row taking the focus after it (ReselectCurrent chooses it) is a new row to a
        // screen reader, which reads a focus that moves and not one that seems to stay.
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        DeleteItem(m_currentIndex);
    }
    AdoptItemCount(count);
}

void TVirtualListView::KeepCurrent()
{
    const int row = GetItemIndex();
    if (!m_current) {
        if (row >= 0)
            SetCurrentItem(row);
        return;
    }
    if (CurrentInList() && row >= 0) {
        const TSyncItemRef shown(m_items->LockItem(row));
        if (shown.get() == m_current.get()) {
            m_currentIndex = row;
            return;
        }
    }
    // Rows moved under the current item, or it has gone.
    ReselectCurrent();
}

void TVirtualListView::ReselectCurrent()
{
    if (!m_items)
        return;
    const int live = m_items->Count();
    const int count = std::min(live, ItemCount());
    if (count <= 0)
        return;
    int index = 0;
    bool itself = false;
    if (live > 1) {
        index = -1;
        if (CurrentInList()) {
            const TSyncItemRef shown(m_items->LockItem(m_currentIndex));
            index = shown.get() == m_current.get() ? m_currentIndex : m_items->IndexOf(m_current.get());
            itself = index >= 0;
        }
        if (index < 0 && m_currentId != 0)
            index = m_items->IndexOfId(m_currentId);
        if (index >= count) {
            // Found in a row the view does not show yet (a worker added rows above it and the
            // count is still on its way): clamping would put its neighbour in its place. The
            // remembered item stays, and the count to come finds its row.
            m_items->PostCountSync();
            return;
        }
        if (index < 0)
            index = m_currentIndex;
    }
    index = std::clamp(index, 0, count - 1);
    if (itself) {
        // The item was found itself: it stays current even if a worker shifts the rows again
        // before the focus lands (the next count catches up with the row).
        m_reselecting = true;
        SetItemIndex(index);
        m_reselecting = false;
        m_currentIndex = index;
        return;
    }
    SetItemIndex(index);
    SetCurrentItem(index); // also when the row number stayed and the item under it changed
}

void TVirtualListView::Reselect()
{
    const QString key = m_reselectKey;
    m_reselectKey.clear();
    const int index = key.isEmpty() || !m_items ? -1 : m_items->IndexOfName(key);
    if (index < 0 || index >= ItemCount()) {
        ReselectCurrent();
        return;
    }
    SetItemIndex(index);
    SetCurrentItem(index);
}

void TVirtualListView::ItemsChanged()
{
    Q_ASSERT(IsGuiThread());
    if (UpdateCounter() != 0)
        return;
    viewport()->update();
    if (OnItemsChanged)
        OnItemsChanged(this);
}

void TVirtualListView::SetUpdateState(bool updating)
{
    if (updating) {
        TIndexListView::SetUpdateState(true);
        // The remembered item is kept up to date by every focus change; it is taken from the
        // row only when there is none (a worker may already have moved rows under the view).
        if (!m_current)
            SetCurrentItem(GetItemIndex());
        return;
    }
    AdoptLiveCount();
    if (m_items)
        m_items->Recount();
    ReselectCurrent();
    FollowSelection();
    TIndexListView::SetUpdateState(false);
    ItemsChanged();
}

// ---- the list's notices

void TVirtualListView::ItemsCountChanged(TVirtItems *, bool Now)
{
    if (Now)
        SyncCount();
    else
        Guarded("count", [this] { PostedCount(); });
}

void TVirtualListView::PostedCount()
{
    if (m_syncTimer.isActive())
        return; // the timer takes the count
    const qint64 wait = m_nextSyncAt - m_clock.elapsed();
    if (wait > 0 && UpdateCounter() == 0) {
        m_syncTimer.start(int(std::min<qint64>(wait, 1000)), this);
        return;
    }
    SyncCount();
}

void TVirtualListView::ItemsRowsChanged(TVirtItems *, int Row)
{
    if (Row < 0)
        Guarded("items changed", [this] { ItemsChanged(); });
    else
        UpdateItem(Row);
}

void TVirtualListView::ItemsBeginViewUpdate(TVirtItems *)
{
    BeginUpdate();
}

void TVirtualListView::ItemsEndViewUpdate(TVirtItems *)
{
    Guarded("end update", [this] { EndUpdate(); });
}

void TVirtualListView::ItemsReselect(TVirtItems *)
{
    Guarded("reselect", [this] { Reselect(); });
}

void TVirtualListView::ItemsNotice(TVirtItems *, QEvent::Type Notice)
{
    QEvent event(Notice);
    QCoreApplication::sendEvent(this, &event);
}

void TVirtualListView::ItemsDestroyed(TVirtItems *Items)
{
    if (Items == m_items)
        DetachItems();
}

bool TVirtualListView::event(QEvent *event)
{
    // The list's notices come through its observer calls; these are the same requests sent to
    // the view itself.
    switch (int(event->type())) {
    case WM_LV_SYNCCOUNT:
        Guarded("count", [this] { PostedCount(); });
        return true;
    case WM_LV_RESELECT:
        Guarded("reselect", [this] { Reselect(); });
        return true;
    case WM_LV_CHANGED:
        Guarded("items changed", [this] { ItemsChanged(); });
        return true;
    default:
        return TIndexListView::event(event);
    }
}

void TVirtualListView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_syncTimer.timerId()) {
        TIndexListView::timerEvent(event);
        return;
    }
    m_syncTimer.stop();
    Guarded("count", [this] { SyncCount(); });
}

// ---- rows

void TVirtualListView::BeginRowReads() const
{
    // The list locked is remembered: the pass ends on the same list even if it were replaced.
    if (m_items)
        m_items->BeginRead();
    m_readLocks.push_back(m_items);
}

void TVirtualListView::EndRowReads() const
{
    if (m_readLocks.empty())
        return;
    TVirtItems *items = m_readLocks.back();
    m_readLocks.pop_back();
    if (items)
        items->EndRead();
}

QVariant TVirtualListView::GetDispInfo(int index, int column, int role) const
{
    switch (role) {
    case Qt::DisplayRole:
    case Qt::DecorationRole:
        break;
    case Qt::CheckStateRole:
    case StateImageRole:
    case IndentRole:
        if (column != 0 || (role == Qt::CheckStateRole && !Checkboxes()))
            return {};
        break;
    default:
        return TIndexListView::GetDispInfo(index, column, role);
    }

    // A reference keeps the item alive, the lock keeps it still, while the row is read.
    const TSyncItemRef ref(m_items ? m_items->LockItem(index) : nullptr);
    auto *item = dynamic_cast<TVirtItem *>(ref.get());
    if (!item) {
        // The row is gone: answer nothing and take the count again.
        if (m_items)
            m_items->PostCountSync();
        return {};
    }
    TReadLock lock(*item);
    switch (role) {
    case Qt::DisplayRole:
        return GetItemText(item, column);
    case Qt::DecorationRole: {
        const int image = GetItemImage(item, column);
        if (image >= 0 && image < SmallImages().size())
            return SmallImages().at(image);
        return {};
    }
    case Qt::CheckStateRole:
        return item->Checked() ? Qt::Checked : Qt::Unchecked;
    case StateImageRole:
        if (StateImages().isEmpty() || item->StateIndex < 0)
            return {};
        return item->StateIndex;
    case IndentRole:
        return item->Indent;
    default:
        return {};
    }
}

QString TVirtualListView::RowText(int index) const
{
    if (index < 0 || index >= ItemCount())
        return QString();
    const TSyncItemRef ref(m_items ? m_items->LockItem(index) : nullptr);
    auto *item = dynamic_cast<TVirtItem *>(ref.get());
    if (!item)
        return QString();
    TReadLock lock(*item);
    return ItemRowText(item, ShownColumns());
}

QString TVirtualListView::ItemRowText(TVirtItem *Item, const QList<int> &Columns) const
{
    QStringList parts;
    for (int column : Columns) {
        const QString text = GetItemText(Item, column);
        if (!text.isEmpty())
            parts << text;
    }
    return parts.join(QStringLiteral(", "));
}

QString TVirtualListView::GetItemText(TVirtItem *Item, int Column) const
{
    if (OnGetItemText) {
        QString text;
        OnGetItemText(const_cast<TVirtualListView *>(this), Item, Column, text);
        return text;
    }
    return Item->GetText(Column);
}

int TVirtualListView::GetItemImage(TVirtItem *Item, int Column) const
{
    return Item->GetImageIndex(Column);
}

QString TVirtualListView::GetItemText(int index, int column) const
{
    const TSyncItemRef ref(m_items ? m_items->LockItem(index) : nullptr);
    auto *item = dynamic_cast<TVirtItem *>(ref.get());
    if (!item)
        return QString();
    TReadLock lock(*item);
    return GetItemText(item, column);
}

int TVirtualListView::GetItemImage(int index, int column) const
{
    int image = -1;
    {
        const TSyncItemRef ref(m_items ? m_items->LockItem(index) : nullptr);
        auto *item = dynamic_cast<TVirtItem *>(ref.get());
        if (item) {
            TReadLock lock(*item);
            image = GetItemImage(item, column);
        }
    }
    if (OnGetImageIndex && column >= 0 && column < Columns().Count())
        OnGetImageIndex(const_cast<TVirtualListView *>(this), index, column, image);
    return image;
}

bool TVirtualListView::SetItemChecked(int index, bool checked)
{
    const TSyncItemRef ref(m_items ? m_items->LockItem(index) : nullptr);
    auto *item = dynamic_cast<TVirtItem *>(ref.get());
    if (!item)
        return false;
    // Called from Qt's event loop: the handlers the change runs must not raise into it.
    Guarded("check", [&] { item->SetChecked(checked); });
    return true;
}

void TVirtualListView::SetCheckboxes(bool value)
{
    TIndexListView::SetCheckboxes(value);
    if (m_items)
        m_items->SetCountChecks(value);
}

// ---- the selection, by item

void TVirtualListView::SelectItem(int index, bool selected)
{
    SelectionChanged(index, index, selected);
    TIndexListView::SelectItem(index, selected);
}

void TVirtualListView::SelectionChanged(int first, int last, bool selected)
{
    if (m_movingSelection || !m_items)
        return;
    // Each row keeps the item it shows now, the one the user selected.
    TReadLock lock(*m_items);
    for (int row = first; row <= last; ++row) {
        if (!selected)
            m_selection.erase(row);
        else if (TSyncItemRef item{m_items->LockItem(row)})
            m_selection.insert_or_assign(row, std::move(item));
    }
}

void TVirtualListView::RememberSelection()
{
    m_selection.clear();
    if (!m_items)
        return;
    TReadLock lock(*m_items);
    for (int row : SelectedRows(selectionModel()))
        if (TSyncItemRef item{m_items->LockItem(row)})
            m_selection.emplace(row, std::move(item));
}

void TVirtualListView::FollowSelection()
{
    if (!m_items || m_selection.empty())
        return;
    bool moved = false;
    {
        TReadLock lock(*m_items);
        for (const auto &[row, item] : m_selection) {
            const TSyncItemRef shown(m_items->LockItem(row));
            if (shown.get() != item.get()) {
                moved = true;
                break;
            }
        }
    }
    if (!moved)
        return;
    // Where each selected item is now: one pass over the list. Items that left it are dropped.
    std::unordered_map<const TSyncItem *, TSyncItemRef> wanted;
    for (auto &[row, item] : m_selection)
        wanted.emplace(item.get(), std::move(item));
    m_selection.clear();
    {
        TReadLock lock(*m_items);
        const int count = m_items->Count();
        for (int i = 0; i < count && !wanted.empty(); ++i) {
            const auto it = wanted.find(m_items->Items(i));
            if (it == wanted.end())
                continue;
            m_selection.emplace(i, std::move(it->second));
            wanted.erase(it);
        }
    }
    // The highlight goes with them (rows the view does not show yet get it with the count).
    QItemSelection rows;
    const int shown = ItemCount();
    const int lastColumn = std::max(0, model()->columnCount() - 1);
    // Every selected item left the list (deleted, moved, cut): the row that has the focus is
    // selected in their place, so that the commands on the selection go on with it.
    const int focused = GetFocusedIndex();
    if (m_selection.empty() && focused >= 0 && focused < shown)
        if (TSyncItemRef item{m_items->LockItem(focused)})
            m_selection.emplace(focused, std::move(item));
    for (const auto &entry : m_selection)
        if (entry.first < shown)
            rows.select(model()->index(entry.first, 0), model()->index(entry.first, lastColumn));
    m_movingSelection = true;
    TScopeExit done([this] { m_movingSelection = false; });
    selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::vector<TSyncItemRef> TVirtualListView::SelectedItems() const
{
    std::vector<std::pair<int, TSyncItem *>> listed;
    if (m_items) {
        TReadLock lock(*m_items);
        for (const auto &entry : m_selection) {
            TSyncItem *item = entry.second.get();
            if (item->PendingFree() || item->Owner() != m_items)
                continue;
            // Most often still in its row; otherwise found where it went.
            const TSyncItemRef shown(m_items->LockItem(entry.first));
            listed.emplace_back(shown.get() == item ? entry.first : m_items->IndexOf(item), item);
        }
    }
    std::sort(listed.begin(), listed.end());
    std::vector<TSyncItemRef> items;
    for (const auto &[index, item] : listed) {
        if (index < 0)
            continue;
        item->AddRef();
        items.emplace_back(item);
    }
    return items;
}

std::vector<std::uint32_t> TVirtualListView::SelectedIds() const
{
    std::vector<std::uint32_t> ids;
    for (const TSyncItemRef &item : SelectedItems())
        ids.push_back(item->Id());
    return ids;
}

void TVirtualListView::OwnerDataStateChange(int first, int last, bool wasSelected, bool selected)
{
    SelectionChanged(first, last, selected);
    TIndexListView::OwnerDataStateChange(first, last, wasSelected, selected);
    if (selected && !wasSelected && m_items)
        m_items->CheckRange(first, last);
}

// ---- keys, mouse, hints

void TVirtualListView::ItemDblClick(int Index)
{
    if (OnItemDblClick)
        OnItemDblClick(this, Index);
}

void TVirtualListView::BackspacePressed() {}

void TVirtualListView::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier |
                              Qt::MetaModifier);
    const int current = GetFocusedIndex();
    if (modifiers == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Backspace:
            Guarded("backspace", [this] { BackspacePressed(); });
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (current >= 0)
                Guarded("double click", [&] { ItemDblClick(current); });
            event->accept();
            return;
        case Qt::Key_Space:
            Guarded("toggle check", [&] {
                // The ".." row (the way up) has no check to toggle.
                if (current >= 0 && GetItemText(current, 0) == QStringLiteral("..")) {
                    MessageBeep();
                } else if (current >= 0) {
                    const TSyncItemRef ref(m_items ? m_items->LockItem(current) : nullptr);
                    if (auto *item = dynamic_cast<TVirtItem *>(ref.get()))
                        item->ToggleChecked();
                    UpdateItem(current);
                }
            });
            event->accept();
            return;
        default:
            break;
        }
    }
    if (modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier) {
        const int last = ItemCount() - 1;
        switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_PageUp:
        case Qt::Key_Home:
            if (current <= 0)
                MessageBeep();
            break;
        case Qt::Key_Down:
        case Qt::Key_PageDown:
        case Qt::Key_End:
            if (current >= last)
                MessageBeep();
            break;
        default:
            break;
        }
    }
    TIndexListView::keyPressEvent(event);
}

void TVirtualListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    TIndexListView::mouseDoubleClickEvent(event);
    const int current = GetFocusedIndex();
    if (current >= 0 && indexAt(event->position().toPoint()).isValid())
        Guarded("double click", [&] { ItemDblClick(current); });
}

bool TVirtualListView::viewportEvent(QEvent *event)
{
    if (event->type() != QEvent::ToolTip)
        return TIndexListView::viewportEvent(event);
    auto *help = static_cast<QHelpEvent *>(event);
    const QModelIndex at = indexAt(help->pos());
    if (!at.isValid())
        return TIndexListView::viewportEvent(event);
    QString hint;
    bool show = false;
    const TSyncItemRef ref(m_items ? m_items->LockItem(at.row()) : nullptr);
    if (auto *item = dynamic_cast<TVirtItem *>(ref.get()); item && OnRowHint) {
        TReadLock lock(*item);
        Guarded("row hint", [&] { show = OnRowHint(this, item, hint); });
    }
    if (show && !hint.isEmpty())
        QToolTip::showText(help->globalPos(), hint, viewport());
    else
        QToolTip::hideText();
    return true;
}

// ---- list-control operations

int TVirtualListView::AddItem(const QString &Caption, TVirtItem *Item)
{
    if (!m_items) {
        delete Item;
        return -1;
    }
    return m_items->AddItem(Caption, Item);
}

void TVirtualListView::DeleteSelected()
{
    if (!m_items)
        return;
    std::vector<TSyncItemRef> selected = SelectedItems();
    if (selected.empty())
        return;
    BeginUpdate();
    TScopeExit endUpdate([this] { EndUpdate(); });
    QApplication::setOverrideCursor(Qt::WaitCursor);
    TScopeExit restoreCursor([] { QApplication::restoreOverrideCursor(); });
    TUpdateLock bracket(*m_items);
    // Under the list's bracket nothing moves: the view takes the live count, so that its rows
    // are the list's indexes, and each selected item goes with its own row.
    AdoptLiveCount();
    std::unordered_set<const TSyncItem *> gone;
    for (const TSyncItemRef &item : selected)
        gone.insert(item.get());
    m_movingSelection = true;
    TScopeExit selectionDone([this] {
        m_movingSelection = false;
        RememberSelection();
    });
    for (int index = m_items->Count() - 1; index >= 0 && !gone.empty(); --index) {
        if (gone.erase(m_items->Items(index)) == 0)
            continue;
        m_items->Delete(index);
        DeleteItem(index);
    }
}

void TVirtualListView::CopySelection(TIndexListView *Destination)
{
    auto *destination = dynamic_cast<TVirtualListView *>(Destination);
    if (!destination || !destination->Items() || !m_items)
        return;
    TVirtItems *target = destination->Items();
    // Copies, not the items themselves: an item belongs to one list, which alone frees it.
    // They are made under this list's lock and added after it is released, so the two locks
    // are never held together.
    std::vector<std::unique_ptr<TSyncItem>> copies;
    for (const TSyncItemRef &ref : SelectedItems()) {
        TReadLock lock(*ref.get());
        std::unique_ptr<TSyncItem> copy(ref->NewInstance(target));
        copy->Assign(ref.get());
        copies.push_back(std::move(copy));
    }
    if (copies.empty())
        return;
    TUpdateLock bracket(*target);
    for (auto &copy : copies) {
        target->Add(copy.get());
        copy.release();
    }
}
