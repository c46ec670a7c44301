/*
 * Gives each QTreeView an accessible table whose children are a row of column headers followed by
 * the shown rows' cells, and tells screen readers about a view's current item only while that view
 * has the focus. TItemViewAccessible creates TItemCellAccessible and TItemHeaderAccessible objects
 * on demand, registers them with QAccessible and keeps their ids keyed by (row, column) or by
 * column. Model and expand/collapse signals only mark that state stale. Watch and then Rekey must
 * run before each answer so every kept cell is re-keyed to its item's current row, or dropped when
 * the item is gone. In a tree the shown rows come from a cached walk of indexBelow; in a flat
 * TIndexListView a row is the model row under the root. Cells and headers read their text,
 * rectangle and state live from the view and model through their own view pointer and persistent
 * index.
 */
#include "applib/ItemViewAccessible.h"

#include "applib/IndexListView.h"
#include "applib/LineEditAccessible.h"
#include "applib/TabBarAccessible.h"
#include "applib/WStrUtils.h"

#include <QHeaderView>
#include <QTreeView>

#include <mutex>

namespace {

// Cells a screen reader has asked for are kept (it knows them by their identity); beyond this
// many, all but those of the focused row are let go.
constexpr int kCellsKept = 1024;

// Packs the row into the high 32 bits and the column into the low 32 bits, so row 3, column 2
// gives 0x0000000300000002; cellAt gets the row back with key >> 32.
quint64 CellKey(int Row, int Column)
{
    return (quint64(quint32(Row)) << 32) | quint32(Column);
}

QAccessibleInterface *ItemViewAccessibleFactory(const QString &, QObject *Object)
{
    // Any QTreeView, list or tree, gets this object; returning null lets Qt ask the other
    // factories or use its own.
    if (auto *view = qobject_cast<QTreeView *>(Object))
        return new TItemViewAccessible(view);
    return nullptr;
}

} // namespace

void InstallItemViewAccessibles()
{
    // The call_once flag is function-static, so each factory is installed once per process however
    // often this runs.
    static std::once_flag installed;
    std::call_once(installed, [] {
        QAccessible::installFactory(ItemViewAccessibleFactory);
        QAccessible::installFactory(TabBarAccessibleFactory);
        QAccessible::installFactory(LineEditAccessibleFactory);
    });
}

void NotifyCurrentItem(QTreeView *View, const QModelIndex &Current)
{
    if (!View || !Current.isValid() || !View->hasFocus() || !QAccessible::isActive())
        return;
    // The dynamic_cast fails when the view's interface is not one of ours (factory not installed),
    // and then nothing is sent.
    auto *table = dynamic_cast<TItemViewAccessible *>(QAccessible::queryAccessibleInterface(View));
    QAccessibleInterface *cell = table ? table->CellFor(Current) : nullptr;
    // Uses the same child numbering as child(), headers first, so the event's child matches what a
    // screen reader gets back from child(child).
    const int child = cell ? table->indexOfChild(cell) : -1;
    if (child < 0)
        return;
    QAccessibleEvent event(View, QAccessible::Focus);
    event.setChild(child);
    QAccessible::updateAccessibility(&event);
}

// ---------------------------------------------------------------------------------------------
// TItemViewAccessible

TItemViewAccessible::TItemViewAccessible(QTreeView *View) : QAccessibleWidget(View, QAccessible::Tree) {}

TItemViewAccessible::~TItemViewAccessible()
{
    // Disconnects first: the connected lambdas capture this and must not run on a destroyed
    // object.
    for (const QMetaObject::Connection &c : m_connections)
        QObject::disconnect(c);
    // Deletes every registered cell and header interface this object created.
    ForgetAll();
}

QTreeView *TItemViewAccessible::View() const
{
    // The accessible object is only made for QTreeViews, so the static_cast holds; callers still
    // check for null once the widget is gone.
    return static_cast<QTreeView *>(object());
}

QAbstractItemModel *TItemViewAccessible::Model() const
{
    QTreeView *view = View();
    return view ? view->model() : nullptr;
}

bool TItemViewAccessible::IsFlat() const
{
    // TIndexListView is treated as a flat list: its rows are the model rows under the root, with
    // no branches to walk.
    return qobject_cast<const TIndexListView *>(View()) != nullptr;
}

void TItemViewAccessible::Watch() const
{
    QAbstractItemModel *model = Model();
    // Connects lazily, on the first question after the view's model changes; the same model leaves
    // the existing connections in place.
    if (model == m_watched)
        return;
    for (const QMetaObject::Connection &c : m_connections)
        QObject::disconnect(c);
    m_connections.clear();
    // Keys and persistent indexes belong to the previous model, so every kept cell and header is
    // dropped when the model changes.
    ForgetAll();
    m_watched = model;
    m_shownValid = false;
    if (!model)
        return;
    QTreeView *view = View();
    // The handlers only mark state stale; the actual re-keying waits until Rekey runs on the next
    // question, so a burst of signals costs one pass.
    auto moved = [this] {
        m_moved = true;
        m_shownValid = false;
    };
    // The view is the context object, so the connections also end when the view is destroyed;
    // expanded and collapsed matter because they change which rows are shown in a tree.
    m_connections = {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, view, moved),
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, view, moved),
        QObject::connect(model, &QAbstractItemModel::rowsMoved, view, moved),
        QObject::connect(model, &QAbstractItemModel::columnsInserted, view, moved),
        QObject::connect(model, &QAbstractItemModel::columnsRemoved, view, moved),
        QObject::connect(model, &QAbstractItemModel::columnsMoved, view, moved),
        QObject::connect(model, &QAbstractItemModel::layoutChanged, view, moved),
        QObject::connect(model, &QAbstractItemModel::modelReset, view, moved),
        QObject::connect(view, &QTreeView::expanded, view, moved),
        QObject::connect(view, &QTreeView::collapsed, view, moved),
    };
}

void TItemViewAccessible::ForgetAll() const
{
    for (QAccessible::Id id : std::as_const(m_cells))
        QAccessible::deleteAccessibleInterface(id);
    for (QAccessible::Id id : std::as_const(m_headers))
        QAccessible::deleteAccessibleInterface(id);
    m_cells.clear();
    m_headers.clear();
}

void TItemViewAccessible::Rekey() const
{
    // Returns at once unless a watched signal or modelChange has fired since the last pass.
    if (!m_moved)
        return;
    m_moved = false;
    // A cell follows its item: it answers for the row the item is in now, and goes with it.
    QHash<quint64, QAccessible::Id> cells;
    // Each cell's persistent index gives its item's shown row now; for example a cell kept as (5,
    // 1) whose item moved up after a removal above it is stored again as (3, 1).
    for (auto it = m_cells.cbegin(); it != m_cells.cend(); ++it) {
        auto *cell = static_cast<TItemCellAccessible *>(QAccessible::accessibleInterface(it.value()));
        const int row = cell && cell->isValid() ? RowOf(cell->Index()) : -1;
        // A cell is deleted when its item is gone or not shown (row -1), or when an earlier cell
        // already took the same key.
        if (row < 0 || cells.contains(CellKey(row, cell->Index().column())))
            QAccessible::deleteAccessibleInterface(it.value());
        else
            cells.insert(CellKey(row, cell->Index().column()), it.value());
    }
    // The rebuilt map replaces the old one as a whole, so no key from before the change survives
    // by accident.
    m_cells = cells;
    const int columns = columnCount();
    // Header interfaces for columns that no longer exist are deleted; the others stay, since a
    // header is known by its column alone.
    for (auto it = m_headers.begin(); it != m_headers.end();) {
        if (it.key() >= columns) {
            QAccessible::deleteAccessibleInterface(it.value());
            it = m_headers.erase(it);
        } else {
            ++it;
        }
    }
}

const std::vector<QPersistentModelIndex> &TItemViewAccessible::ShownRows() const
{
    if (m_shownValid)
        return m_shown;
    m_shown.clear();
    QTreeView *view = View();
    QAbstractItemModel *model = Model();
    // Starts at the first row under the root and follows indexBelow, which steps into expanded
    // branches and skips collapsed ones.
    if (view && model && model->rowCount(view->rootIndex()) > 0) {
        QModelIndex index = model->index(0, 0, view->rootIndex());
        // A hidden first row is skipped by starting from the row below it.
        if (view->isRowHidden(0, view->rootIndex()))
            index = view->indexBelow(index);
        for (; index.isValid(); index = view->indexBelow(index))
            m_shown.emplace_back(index);
    }
    // Cached until a watched signal or modelChange clears m_shownValid; RowOf and IndexAt in trees
    // rely on this list.
    m_shownValid = true;
    return m_shown;
}

int TItemViewAccessible::RowOf(const QModelIndex &Index) const
{
    QTreeView *view = View();
    // An index from another model than the view's current one has no row.
    if (!view || !Index.isValid() || Index.model() != Model())
        return -1;
    // Only direct children of the root have a row in a flat list; an index under another parent
    // gives -1.
    if (IsFlat())
        return Index.parent() == view->rootIndex() ? Index.row() : -1;
    // Rows are matched on column 0, so any column of a shown row maps to that row; the search is
    // linear in the number of shown rows.
    const QModelIndex first = Index.siblingAtColumn(0);
    const std::vector<QPersistentModelIndex> &rows = ShownRows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i] == first)
            return int(i);
    return -1;
}

QModelIndex TItemViewAccessible::IndexAt(int Row, int Column) const
{
    QTreeView *view = View();
    QAbstractItemModel *model = Model();
    // Bounds are checked first, so a column past columnCount or a negative row gives an invalid
    // index instead of reaching the model.
    if (!view || !model || Row < 0 || Column < 0 || Column >= columnCount())
        return {};
    if (IsFlat())
        return Row < model->rowCount(view->rootIndex()) ? model->index(Row, Column, view->rootIndex()) : QModelIndex();
    const std::vector<QPersistentModelIndex> &rows = ShownRows();
    if (Row >= int(rows.size()))
        return {};
    return QModelIndex(rows[size_t(Row)]).siblingAtColumn(Column);
}

QAccessibleInterface *TItemViewAccessible::CellFor(const QModelIndex &Index) const
{
    // Watch and Rekey run before RowOf so that the row found and the keys in m_cells refer to the
    // same layout.
    Watch();
    Rekey();
    const int row = RowOf(Index);
    return row < 0 ? nullptr : cellAt(row, Index.column());
}

QAccessibleInterface *TItemViewAccessible::HeaderFor(int Column) const
{
    if (Column < 0 || Column >= columnCount())
        return nullptr;
    // Reuses the header only while its registered interface still exists; a stale id is erased and
    // a new header is registered.
    if (auto it = m_headers.find(Column); it != m_headers.end()) {
        if (QAccessibleInterface *header = QAccessible::accessibleInterface(it.value()))
            return header;
        m_headers.erase(it);
    }
    auto *header = new TItemHeaderAccessible(View(), Column);
    m_headers.insert(Column, QAccessible::registerAccessibleInterface(header));
    return header;
}

QAccessible::Role TItemViewAccessible::role() const
{
    return QAccessible::Tree;
}

QAccessible::State TItemViewAccessible::state() const
{
    QAccessible::State st = QAccessibleWidget::state();
    if (QTreeView *view = View()) {
        // The two flags follow the view's selection mode; other modes leave both false.
        st.multiSelectable = view->selectionMode() == QAbstractItemView::MultiSelection;
        st.extSelectable = view->selectionMode() == QAbstractItemView::ExtendedSelection;
    }
    return st;
}

int TItemViewAccessible::columnCount() const
{
    QAbstractItemModel *model = Model();
    // Columns are those under the view's root index.
    return model ? model->columnCount(View()->rootIndex()) : 0;
}

int TItemViewAccessible::rowCount() const
{
    QAbstractItemModel *model = Model();
    if (!model)
        return 0;
    if (IsFlat())
        return model->rowCount(View()->rootIndex());
    // Watch runs first so the cached shown rows are invalidated by the current model's signals.
    Watch();
    return int(ShownRows().size());
}

int TItemViewAccessible::childCount() const
{
    // The row of column headers counts even when the header is hidden, as in Qt's events.
    const int columns = columnCount();
    // For example 10 shown rows and 3 columns give 33 children, of which 0 to 2 are the headers.
    return columns > 0 ? (rowCount() + 1) * columns : 0;
}

QAccessibleInterface *TItemViewAccessible::child(int Index) const
{
    Watch();
    Rekey();
    const int columns = columnCount();
    if (columns <= 0 || Index < 0)
        return nullptr;
    // Child 7 with 3 columns is row 1, column 1; child 2 gives row -1 and so the header of column
    // 2.
    const int row = Index / columns - 1;
    return row < 0 ? HeaderFor(Index % columns) : cellAt(row, Index % columns);
}

int TItemViewAccessible::indexOfChild(const QAccessibleInterface *Child) const
{
    const int columns = columnCount();
    if (!Child || columns <= 0)
        return -1;
    // Headers number 0 to columns-1; one whose column no longer exists gives -1.
    if (const auto *header = dynamic_cast<const TItemHeaderAccessible *>(Child))
        return header->Column() < columns ? header->Column() : -1;
    const auto *cell = dynamic_cast<const TItemCellAccessible *>(Child);
    if (!cell || !cell->isValid())
        return -1;
    Watch();
    const int row = RowOf(cell->Index());
    // Inverse of child(): a cell at shown row 1, column 1 with 3 columns gives (1 + 1) * 3 + 1 =
    // 7.
    return row < 0 ? -1 : (row + 1) * columns + cell->Index().column();
}

QAccessibleInterface *TItemViewAccessible::childAt(int X, int Y) const
{
    QTreeView *view = View();
    if (!view)
        return nullptr;
    // Screen coordinates are mapped into the viewport, so only cells are found here, never
    // headers.
    const QModelIndex index = view->indexAt(view->viewport()->mapFromGlobal(QPoint(X, Y)));
    return index.isValid() ? CellFor(index) : nullptr;
}

QAccessibleInterface *TItemViewAccessible::focusChild() const
{
    // The current item, as Qt answers; whether it has the focus is in its state.
    QTreeView *view = View();
    return view ? CellFor(view->currentIndex()) : nullptr;
}

void *TItemViewAccessible::interface_cast(QAccessible::InterfaceType Type)
{
    // Exposes the table interface so screen readers can ask for rows, columns and cells.
    if (Type == QAccessible::TableInterface)
        return static_cast<QAccessibleTableInterface *>(this);
    return QAccessibleWidget::interface_cast(Type);
}

QAccessibleInterface *TItemViewAccessible::cellAt(int Row, int Column) const
{
    Watch();
    Rekey();
    const quint64 key = CellKey(Row, Column);
    // A kept id may point to an interface Qt has already deleted; such an entry is erased and a
    // new cell is made.
    if (auto it = m_cells.find(key); it != m_cells.end()) {
        if (QAccessibleInterface *cell = QAccessible::accessibleInterface(it.value()))
            return cell;
        m_cells.erase(it);
    }
    const QModelIndex index = IndexAt(Row, Column);
    if (!index.isValid())
        return nullptr;
    // At 1024 kept cells, all but those of the current row are deleted; when the current item is
    // not shown (row -1) every kept cell goes.
    if (m_cells.size() >= kCellsKept) {
        const int current = RowOf(View()->currentIndex());
        for (auto it = m_cells.begin(); it != m_cells.end();) {
            if (int(it.key() >> 32) == current) {
                ++it;
                continue;
            }
            QAccessible::deleteAccessibleInterface(it.value());
            it = m_cells.erase(it);
        }
    }
    auto *cell = new TItemCellAccessible(View(), index);
    // The cell is registered so Qt owns its id; the key is the shown row and column asked for.
    m_cells.insert(key, QAccessible::registerAccessibleInterface(cell));
    return cell;
}

int TItemViewAccessible::selectedCellCount() const
{
    QTreeView *view = View();
    // Counts selected indexes, so a fully selected row of three columns counts three.
    return view && view->selectionModel() ? int(view->selectionModel()->selectedIndexes().size()) : 0;
}

QList<QAccessibleInterface *> TItemViewAccessible::selectedCells() const
{
    QList<QAccessibleInterface *> cells;
    QTreeView *view = View();
    if (!view || !view->selectionModel())
        return cells;
    // Selected items that are not shown, such as those in a collapsed branch, have no cell and are
    // left out.
    for (const QModelIndex &index : view->selectionModel()->selectedIndexes())
        if (QAccessibleInterface *cell = CellFor(index))
            cells << cell;
    return cells;
}

QString TItemViewAccessible::columnDescription(int Column) const
{
    QAbstractItemModel *model = Model();
    return model ? model->headerData(Column, Qt::Horizontal).toString() : QString();
}

// Rows have no description.
QString TItemViewAccessible::rowDescription(int) const
{
    return QString();
}

int TItemViewAccessible::selectedRowCount() const
{
    return int(selectedRows().size());
}

QList<int> TItemViewAccessible::selectedRows() const
{
    QList<int> rows;
    QTreeView *view = View();
    if (!view || !view->selectionModel())
        return rows;
    Watch();
    // selectedRows lists only rows whose every column is selected; those not shown are dropped.
    for (const QModelIndex &index : view->selectionModel()->selectedRows())
        if (const int row = RowOf(index); row >= 0)
            rows << row;
    return rows;
}

bool TItemViewAccessible::isRowSelected(int Row) const
{
    QTreeView *view = View();
    const QModelIndex index = IndexAt(Row, 0);
    // The shown row is turned back into the model row and parent that the selection model works
    // with.
    return view && index.isValid() && view->selectionModel() &&
           view->selectionModel()->isRowSelected(index.row(), index.parent());
}

bool TItemViewAccessible::selectRow(int Row)
{
    QTreeView *view = View();
    const QModelIndex index = IndexAt(Row, 0);
    if (!view || !index.isValid() || !view->selectionModel() || view->selectionMode() == QAbstractItemView::NoSelection)
        return false;
    // In single selection the row replaces the selection and becomes current; in the other modes
    // it is added to the selection; NoSelection refuses above.
    if (view->selectionMode() == QAbstractItemView::SingleSelection)
        view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    else
        view->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    return true;
}

bool TItemViewAccessible::unselectRow(int Row)
{
    QTreeView *view = View();
    const QModelIndex index = IndexAt(Row, 0);
    if (!view || !index.isValid() || !view->selectionModel())
        return false;
    // Only the row's own selection is removed; the current index stays.
    view->selectionModel()->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    return true;
}

void TItemViewAccessible::modelChange(QAccessibleTableModelChangeEvent *)
{
    // Qt's own table-change notifications mark the same state stale as the watched signals.
    m_moved = true;
    m_shownValid = false;
}

// ---------------------------------------------------------------------------------------------
// TItemCellAccessible

TItemCellAccessible::TItemCellAccessible(QTreeView *View, const QModelIndex &Index) : m_view(View), m_index(Index) {}

bool TItemCellAccessible::isValid() const
{
    // A cell is valid only while its view exists, its item exists, and the view still shows the
    // model the item belongs to.
    return m_view && m_index.isValid() && m_index.model() == m_view->model();
}

QWindow *TItemCellAccessible::window() const
{
    return m_view ? m_view->window()->windowHandle() : nullptr;
}

QAccessibleInterface *TItemCellAccessible::parent() const
{
    // Asks Qt for the view's interface, which is a TItemViewAccessible once the factory is
    // installed.
    return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
}

TItemViewAccessible *TItemCellAccessible::Table() const
{
    // Null when the parent is not one of ours; rowIndex and columnHeaderCells then give nothing.
    return dynamic_cast<TItemViewAccessible *>(parent());
}

QString TItemCellAccessible::text(QAccessible::Text Type) const
{
    if (!isValid())
        return QString();
    const QAbstractItemModel *model = m_index.model();
    switch (Type) {
    case QAccessible::Name: {
        // AccessibleTextRole wins; DisplayRole is the fallback when it is empty. Both go through
        // SpokenText.
        QString name = model->data(m_index, Qt::AccessibleTextRole).toString();
        if (name.isEmpty())
            name = model->data(m_index, Qt::DisplayRole).toString();
        return SpokenText(name);
    }
    case QAccessible::Description:
        return SpokenText(model->data(m_index, Qt::AccessibleDescriptionRole).toString());
    default:
        // Only Name and Description have text.
        return QString();
    }
}

QRect TItemCellAccessible::rect() const
{
    if (!isValid())
        return {};
    QRect r = m_view->visualRect(m_index);
    // visualRect is null for an item that is not laid out, such as one inside a collapsed branch;
    // that gives an empty rectangle.
    if (r.isNull())
        return {};
    // visualRect is in viewport coordinates; shifting by the viewport's global origin gives screen
    // coordinates.
    r.translate(m_view->viewport()->mapToGlobal(QPoint(0, 0)));
    return r;
}

QAccessible::Role TItemCellAccessible::role() const
{
    return qobject_cast<const TIndexListView *>(m_view.data()) ? QAccessible::ListItem : QAccessible::TreeItem;
}

QAccessible::State TItemCellAccessible::state() const
{
    QAccessible::State st;
    if (!isValid()) {
        st.invalid = true;
        return st;
    }
    const QRect shown = m_view->visualRect(m_index);
    // A hidden view, an item not laid out, or one scrolled out of the viewport counts as both
    // invisible and offscreen.
    if (!m_view->isVisible() || shown.isNull() || !m_view->viewport()->rect().intersects(shown)) {
        st.invisible = true;
        st.offscreen = true;
    }
    const Qt::ItemFlags flags = m_index.flags();
    if (flags & Qt::ItemIsSelectable) {
        st.selectable = true;
        // Only selectable items are reported focusable, and their multi-selection flags follow the
        // view's mode.
        st.focusable = true;
        st.multiSelectable = m_view->selectionMode() == QAbstractItemView::MultiSelection;
        st.extSelectable = m_view->selectionMode() == QAbstractItemView::ExtendedSelection;
    }
    st.disabled = !(flags & Qt::ItemIsEnabled);
    if (const QItemSelectionModel *selection = m_view->selectionModel()) {
        st.selected = selection->isSelected(m_index);
        // The current item has the focus only while its view has it.
        st.focused = m_view->hasFocus() && selection->currentIndex() == m_index;
    }
    if (flags & Qt::ItemIsUserCheckable) {
        st.checkable = true;
        // A PartiallyChecked item reports unchecked here.
        st.checked = m_index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    }
    // Only column 0 of a tree item with children can be expanded.
    if (role() == QAccessible::TreeItem && m_index.column() == 0 && m_index.model()->hasChildren(m_index)) {
        st.expandable = true;
        st.expanded = m_view->isExpanded(m_index);
        st.collapsed = !st.expanded;
    }
    return st;
}

void *TItemCellAccessible::interface_cast(QAccessible::InterfaceType Type)
{
    if (Type == QAccessible::TableCellInterface)
        return static_cast<QAccessibleTableCellInterface *>(this);
    if (Type == QAccessible::ActionInterface)
        return static_cast<QAccessibleActionInterface *>(this);
    // Any other interface type is refused, including those the base class would otherwise offer.
    return nullptr;
}

bool TItemCellAccessible::isSelected() const
{
    return isValid() && m_view->selectionModel() && m_view->selectionModel()->isSelected(m_index);
}

QList<QAccessibleInterface *> TItemCellAccessible::columnHeaderCells() const
{
    TItemViewAccessible *table = Table();
    // Children 0 to columns-1 of the table are the headers, so the cell's column picks its header.
    QAccessibleInterface *header = table && isValid() ? table->child(m_index.column()) : nullptr;
    return header ? QList<QAccessibleInterface *>{header} : QList<QAccessibleInterface *>{};
}

int TItemCellAccessible::rowIndex() const
{
    TItemViewAccessible *table = Table();
    // The row is the shown row, the same as the table uses for child numbers, not the model row.
    return table && isValid() ? table->RowOf(m_index) : -1;
}

QAccessibleInterface *TItemCellAccessible::table() const
{
    return parent();
}

QStringList TItemCellAccessible::actionNames() const
{
    QStringList names;
    if (!isValid())
        return names;
    // Every valid cell can take the focus; toggle is added only for checkable items.
    names << setFocusAction();
    if (m_index.flags() & Qt::ItemIsUserCheckable)
        names << toggleAction();
    return names;
}

void TItemCellAccessible::doAction(const QString &Name)
{
    if (!isValid())
        return;
    if (Name == setFocusAction()) {
        // The view takes the focus before the item becomes current, so the new current item is
        // reported as focused from the start.
        m_view->setFocus(Qt::OtherFocusReason);
        m_view->setCurrentIndex(m_index);
    } else if (Name == toggleAction() && (m_index.flags() & Qt::ItemIsUserCheckable)) {
        // The check state flips between Checked and Unchecked; a PartiallyChecked item becomes
        // Checked.
        const bool checked = m_index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        m_view->model()->setData(m_index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }
}

// ---------------------------------------------------------------------------------------------
// TItemHeaderAccessible

TItemHeaderAccessible::TItemHeaderAccessible(QTreeView *View, int Column) : m_view(View), m_column(Column) {}

bool TItemHeaderAccessible::isValid() const
{
    // A header stays valid only while its column still exists under the view's root.
    return m_view && m_view->model() && m_column < m_view->model()->columnCount(m_view->rootIndex());
}

QWindow *TItemHeaderAccessible::window() const
{
    return m_view ? m_view->window()->windowHandle() : nullptr;
}

QAccessibleInterface *TItemHeaderAccessible::parent() const
{
    return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
}

QString TItemHeaderAccessible::text(QAccessible::Text Type) const
{
    if (!isValid() || Type != QAccessible::Name)
        return QString();
    // Only the name is given: the model's horizontal header text for the column.
    return m_view->model()->headerData(m_column, Qt::Horizontal).toString();
}

QRect TItemHeaderAccessible::rect() const
{
    if (!isValid())
        return {};
    const QHeaderView *header = m_view->header();
    const QPoint origin = header->viewport()->mapToGlobal(QPoint(0, 0));
    // The section's left edge is added to the header viewport's global origin; the height is the
    // whole header's height.
    return QRect(origin.x() + header->sectionViewportPosition(m_column), origin.y(), header->sectionSize(m_column),
                 header->height());
}

QAccessible::State TItemHeaderAccessible::state() const
{
    QAccessible::State st;
    if (!isValid()) {
        st.invalid = true;
        return st;
    }
    const QHeaderView *header = m_view->header();
    // Hidden when the whole header is hidden or only this section is; offscreen follows the same
    // test.
    st.invisible = header->isHidden() || header->isSectionHidden(m_column);
    st.offscreen = st.invisible;
    return st;
}
