/*
 * Implements a list view whose model holds nothing but a row count: every cell's text, image,
 * alignment and check state is asked of the view (GetItemText, GetItemImage, GetDispInfo and the
 * On… handlers) whenever Qt paints or a screen reader reads. TListColumns owns the TListColumn
 * objects; adding or removing one opens the model's column change, changes the collection, then
 * lets the view close the change and push every width to the header, with m_pushing set so that
 * HeaderSectionResized takes only the user's own drags. The auto-width pass measures only the rows
 * on show and shares the viewport's width out through FitColumnWidths; show, width changes and
 * rebuilds post it as WM_LV_FITCOLUMNS, and one pending post absorbs the rest. BeginUpdate and
 * EndUpdate nest, may also arrive as posted events, and the outermost end restores auto-size codes
 * and reruns the fit.
 */
#include "applib/IndexListView.h"

#include "applib/ItemViewAccessible.h"
#include "applib/MessageBeep.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPersistentModelIndex>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QThread>
#include <QtDebug>

#include <algorithm>
#include <exception>

// ---------------------------------------------------------------------------------------------
// The fit step of the auto-width pass.

std::vector<int> FitColumnWidths(const std::vector<int> &needed, const std::vector<int> &previous,
                                 int clientWidth)
{
    // fitted starts as the previous widths, so columns the squeezed loop never reaches (once the
    // width is used up) keep their last fitted width. Example with enough room: needed {100, 50,
    // 60} and width 300 give rest {110, 60, 0}; 100 + 110 ≤ 300, so the result is {190, 50, 60}.
    const int n = int(needed.size());
    std::vector<int> fitted = previous;
    fitted.resize(size_t(n), 0);
    if (n == 0)
        return fitted;
    // A single column always takes the whole client width, whatever it needs.
    if (n == 1) {
        fitted[0] = clientWidth;
        return fitted;
    }

    // rest[i]: what the columns after i need.
    std::vector<long long> rest(size_t(n), 0);
    // Built from the right: rest[n-1] is 0 and each earlier entry adds the next column's need. The
    // sums are long long so many wide columns cannot overflow an int.
    for (int i = n - 2; i >= 0; --i)
        rest[size_t(i)] = rest[size_t(i) + 1] + needed[size_t(i) + 1];

    long long w = clientWidth;
    if (needed[0] + rest[0] <= w) {
        // Everything fits: later columns get what they need, the first one takes the rest.
        for (int i = 1; i < n; ++i)
            fitted[size_t(i)] = needed[size_t(i)];
        fitted[0] = int(w - rest[0]);
        return fitted;
    }

    // Squeezed: share the width out from the left, giving the first column a little more.
    for (int i = 0; i < n && w >= 1; ++i) {
        const long long left = n - i;
        // Each column gets an even share of what is left plus the remainder; a width at or below
        // the padding goes whole to this column. Example, for a padding under 80: needed {200,
        // 150, 100}, width 300, rest {250, 100, 0}. Column 0: 100 + 20 = 120, w becomes 180.
        // Column 1: 90, below its need, w becomes 90. Column 2: 90 with rest 0, so it takes all
        // 90. Result {120, 90, 90}.
        long long share = w <= ColumnPadding ? w : w / left + w % left;
        if (i == 0) {
            share += 20;
            // The first column's bonus: when its need is within the padding of the share, it gets
            // exactly its need instead.
            if (needed[0] <= share + ColumnPadding)
                share = needed[0];
        }
        // When what remains after this share still covers every later column's need, this column
        // takes all the surplus, so the later ones get exactly their needs.
        if (w - share >= rest[size_t(i)])
            share = w - rest[size_t(i)];
        // Later columns never get more than they need nor less than the padding; the first column
        // is not capped here.
        if (i > 0) {
            share = std::min<long long>(share, needed[size_t(i)]);
            share = std::max<long long>(share, ColumnPadding);
        }
        fitted[size_t(i)] = int(share);
        w -= share;
    }
    return fitted;
}

// ---------------------------------------------------------------------------------------------
// TListColumn

int TListColumn::ClampWidth(int value) const
{
    // Negative values pass through untouched, so the auto-size codes -1 and -2 survive; a maximum
    // of 0 or less means no upper limit. Example with min 40 and max 0: 30 becomes 40, -1 stays
    // -1, 500 stays 500.
    if (value >= 0 && value < m_minWidth)
        value = m_minWidth;
    if (m_maxWidth > 0 && value > m_maxWidth)
        value = m_maxWidth;
    return value;
}

void TListColumn::SetWidth(int value)
{
    // The header gets the width at once; PushColumn turns the auto-size codes into pixels.
    m_width = ClampWidth(value);
    m_owner->View()->PushColumn(Index());
}

void TListColumn::SetMinWidth(int value)
{
    // Only marks the collection changed; the current width is not clamped again until the next
    // SetWidth or drag.
    m_minWidth = value;
    m_owner->Changed = true;
}

void TListColumn::SetMaxWidth(int value)
{
    m_maxWidth = value;
    m_owner->Changed = true;
}

void TListColumn::SetAlignment(TAlignment value)
{
    m_alignment = value;
    // Header alignment is read again through headerData; the cells take the new alignment at the
    // next paint.
    m_owner->View()->m_model->HeaderChanged();
    m_owner->View()->viewport()->update();
}

void TListColumn::SetCaption(const QString &value)
{
    m_caption = value;
    m_owner->View()->m_model->HeaderChanged();
}

void TListColumn::SetImageIndex(int value)
{
    m_imageIndex = value;
    m_owner->View()->m_model->HeaderChanged();
}

int TListColumn::Index() const
{
    // A linear search through the owner's list; -1 for a column not in it.
    return m_owner->IndexOf(this);
}

int TListColumn::Position() const
{
    // The shown position, which differs from Index after a header drag until AdoptHeaderOrder has
    // run.
    return m_owner->View()->header()->visualIndex(Index());
}

// ---------------------------------------------------------------------------------------------
// TListColumns

TListColumn *TListColumns::Add()
{
    // Order matters: the model's begin call comes while the collection still has the old count,
    // the push follows, and ColumnsAdded makes the end call, so Qt sees columnCount grow only
    // inside the bracket.
    std::unique_ptr<TListColumn> column(new TListColumn(this));
    TListColumn *result = column.get();
    const int index = Count();
    m_view->m_model->InsertColumn(index);
    m_items.push_back(std::move(column));
    m_view->ColumnsAdded(index);
    return result;
}

void TListColumns::Delete(int index)
{
    // Out-of-range indexes do nothing; removal follows the same begin, change, end order as Add.
    if (index < 0 || index >= Count())
        return;
    m_view->m_model->RemoveColumn(index);
    m_items.erase(m_items.begin() + index);
    m_view->ColumnRemoved(index);
}

void TListColumns::Clear()
{
    // From the last down, so every removal is at the end and the remaining indexes stay valid.
    for (int i = Count() - 1; i >= 0; --i)
        Delete(i);
}

int TListColumns::IndexOf(const TListColumn *column) const
{
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].get() == column)
            return int(i);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// TIndexListModel
//
// Column changes are made in two halves: begin here, the collection changes, end in the view.

TIndexListModel::TIndexListModel(TIndexListView *view) : QAbstractTableModel(view), m_view(view) {}

int TIndexListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: no row has children.
    return parent.isValid() ? 0 : m_rows;
}

int TIndexListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_view->m_columns.Count();
}

QVariant TIndexListModel::data(const QModelIndex &index, int role) const
{
    // Checked against the current counts, since an index may outlive a row or column change.
    if (!index.isValid() || index.row() >= m_rows || index.column() >= columnCount())
        return {};
    // Qt asks from painting and from screen readers: what a row's handlers raise must not reach
    // it. Such a row answers nothing.
    try {
        // Rows other than the current one give no accessible text, so only the focused row is
        // spoken as a whole.
        if (role == Qt::AccessibleTextRole) {
            // The cell that carries the focus speaks for its whole row; the others read as they are.
            if (index == m_view->currentIndex())
                return m_view->RowText(index.row());
            return {};
        }
        return m_view->GetDispInfo(index.row(), index.column(), role);
    } catch (const std::exception &e) {
        qWarning("row data: %s", e.what());
    } catch (...) {
        qWarning("row data: unknown exception");
    }
    return {};
}

bool TIndexListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Only check-box changes are taken; the base SetItemChecked refuses them, so check boxes stay
    // fixed unless a descendant overrides it.
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= m_rows)
        return false;
    if (!m_view->SetItemChecked(index.row(), value.toInt() == Qt::Checked))
        return false;
    // Emitted only once the view has accepted the change.
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

QVariant TIndexListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return {};
    const TListColumn *column = m_view->m_columns[section];
    switch (role) {
    case Qt::DisplayRole:
        return column->Caption();
    case Qt::TextAlignmentRole:
        // Row -1 stands for the header; GetDispInfo's alignment branch reads only the column.
        return m_view->GetDispInfo(-1, section, Qt::TextAlignmentRole);
    case Qt::DecorationRole:
        // An image index outside the small-image list shows no icon.
        if (column->ImageIndex() >= 0 && column->ImageIndex() < m_view->m_smallImages.size())
            return m_view->m_smallImages.at(column->ImageIndex());
        return {};
    default:
        return {};
    }
}

QModelIndex TIndexListModel::index(int row, int column, const QModelIndex &parent) const
{
    // The view's layout asks for every row's index on each count change: the range is checked
    // here without the calls through rowCount and columnCount.
    if (parent.isValid() || row < 0 || row >= m_rows || column < 0 || column >= m_view->m_columns.Count())
        return {};
    return createIndex(row, column);
}

Qt::ItemFlags TIndexListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    // Only the first column can carry a check box.
    if (m_view->m_checkboxes && index.column() == 0)
        result |= Qt::ItemIsUserCheckable;
    return result;
}

void TIndexListModel::SetRowCount(int count)
{
    // Negative counts become 0. Example: going from 10 rows to 4 removes rows 4..9 in one bracket;
    // 4 to 10 inserts rows 4..9.
    count = std::max(count, 0);
    if (count > m_rows) {
        beginInsertRows(QModelIndex(), m_rows, count - 1);
        m_rows = count;
        endInsertRows();
    } else if (count < m_rows) {
        beginRemoveRows(QModelIndex(), count, m_rows - 1);
        m_rows = count;
        endRemoveRows();
    }
}

void TIndexListModel::RowsRemoved(int first, int last)
{
    beginRemoveRows(QModelIndex(), first, last);
    // The caller keeps first..last within the current rows; DeleteItem checks that for its single
    // row.
    m_rows -= last - first + 1;
    endRemoveRows();
}

// The collection changes between the begin and end calls: TListColumns::Add pushes the column
// after InsertColumn returns, so the end call is made from TIndexListView::ColumnsAdded.
void TIndexListModel::InsertColumn(int column)
{
    beginInsertColumns(QModelIndex(), column, column);
}

void TIndexListModel::RemoveColumn(int column)
{
    beginRemoveColumns(QModelIndex(), column, column);
}

void TIndexListModel::HeaderChanged()
{
    const int n = columnCount();
    // With no columns nothing is emitted, since the range 0..-1 is empty.
    if (n > 0)
        emit headerDataChanged(Qt::Horizontal, 0, n - 1);
}

// ---------------------------------------------------------------------------------------------
// TListItemDelegate

TListItemDelegate::TListItemDelegate(TIndexListView *view) : QStyledItemDelegate(view), m_view(view)
{
}

QStyleOptionViewItem TListItemDelegate::StyleOption(const QStyleOptionViewItem &option,
                                                    const QModelIndex &index, QPainter *painter,
                                                    bool *painted) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // With HideSelection the selection disappears while the list has no focus.
    if (m_view->HideSelection() && !m_view->hasFocus())
        opt.state &= ~QStyle::State_Selected;
    // Without row select, only the first column is drawn selected.
    if (!m_view->RowSelect() && index.column() != 0)
        opt.state &= ~QStyle::State_Selected;

    // The custom-draw hook either paints the cell itself (painted true) or changes the option's
    // colours and font for the default drawing.
    const bool done = m_view->CustomDrawItem(painter, index.row(), index.column(), opt);
    if (painted)
        *painted = done;

    // A row with a text colour of its own keeps it when selected; the font is kept anyway.
    const QColor own = opt.palette.color(QPalette::Text);
    // Compared with the view's palette in the same colour group, so only a colour set by the hook
    // counts as the row's own.
    if (own != m_view->palette().color(opt.palette.currentColorGroup(), QPalette::Text))
        opt.palette.setColor(QPalette::HighlightedText, own);
    return opt;
}

void TListItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const
{
    bool painted = false;
    QStyleOptionViewItem opt = StyleOption(option, index, painter, &painted);
    if (painted)
        return;

    if (index.column() == 0) {
        // The indent is counted in levels, each the view's indentation wide.
        const int indent = index.data(IndentRole).toInt();
        if (indent > 0)
            opt.rect.setLeft(opt.rect.left() + indent * m_view->indentation());
        const QVariant state = index.data(StateImageRole);
        const QList<QIcon> &images = m_view->StateImages();
        if (state.isValid() && state.toInt() >= 0 && state.toInt() < images.size()) {
            // Without a valid icon size, state images are drawn 16 by 16, centred vertically at
            // the cell's left.
            const QSize size = m_view->iconSize().isValid() ? m_view->iconSize() : QSize(16, 16);
            const QRect target(opt.rect.left(), opt.rect.top() + (opt.rect.height() - size.height()) / 2,
                               size.width(), size.height());
            images.at(state.toInt()).paint(painter, target);
            // The text and icon start 2 pixels after the state image.
            opt.rect.setLeft(opt.rect.left() + size.width() + 2);
        }
    }

    const QWidget *widget = opt.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    if (m_view->GridLines()) {
        painter->save();
        painter->setPen(opt.palette.color(QPalette::Mid));
        // The grid uses the unchanged cell rectangle, so lines stay aligned whatever indent or
        // image moved the content.
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
        painter->restore();
    }
}

// ---------------------------------------------------------------------------------------------
// TIndexListView

void TIndexListView::Guarded(const char *what, const std::function<void()> &handler)
{
    // Handlers run from signals and events; an exception is logged and stops here instead of going
    // through Qt's event loop.
    try {
        handler();
    } catch (const std::exception &e) {
        qWarning("%s: %s", what, e.what());
    } catch (...) {
        qWarning("%s: unknown exception", what);
    }
}

TIndexListView::TIndexListView(QWidget *parent)
    : QTreeView(parent), m_model(new TIndexListModel(this)), m_delegate(new TListItemDelegate(this)),
      m_columns(this)
{
    // Done before the model is set, so Qt finds the accessible interfaces when it first looks.
    InstallItemViewAccessibles();
    resize(250, 150);
    setFocusPolicy(Qt::StrongFocus);
    // A flat list: no root decoration, no expanding.
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setUniformRowHeights(true); // rows by index: the view must never measure every row
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);
    setModel(m_model);
    setItemDelegate(m_delegate);

    QHeaderView *head = header();
    head->setStretchLastSection(false);
    head->setSectionsClickable(m_columnClick);
    head->setSectionsMovable(m_headerDragDrop);
    head->setContextMenuPolicy(Qt::CustomContextMenu);
    // The header's own viewport is watched so that a mouse button held on it holds back the
    // auto-width pass (eventFilter).
    head->viewport()->installEventFilter(this);
    connect(head, &QHeaderView::sectionClicked, this, [this](int logical) {
        // A click beyond the known columns, during a column change, calls no handler.
        if (logical >= 0 && logical < m_columns.Count())
            Guarded("column click", [&] { ColClick(m_columns[logical]); });
    });
    connect(head, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        const int logical = header()->logicalIndexAt(pos);
        Guarded("column right click",
                [&] { ColumnRightClick(logical, header()->viewport()->mapToGlobal(pos)); });
    });
    connect(head, &QHeaderView::sectionResized, this, &TIndexListView::HeaderSectionResized);
    connect(head, &QHeaderView::sectionMoved, this, &TIndexListView::HeaderSectionMoved);
}

TIndexListView::~TIndexListView()
{
    // The filter goes first so no header event reaches a view that is being destroyed.
    header()->viewport()->removeEventFilter(this);
    // The model answers from the columns, which go before the model (a child object) does.
    setModel(nullptr);
}

int TIndexListView::ItemCount() const
{
    return m_model->m_rows;
}

void TIndexListView::SetItemCount(int count)
{
    AdoptItemCount(count);
}

void TIndexListView::AdoptItemCount(int count)
{
    // Only the GUI thread may change the count; workers post their changes.
    Q_ASSERT(QThread::currentThread() == thread());
    const bool wasEmpty = m_model->m_rows == 0;
    m_model->SetRowCount(count);
    // EmptinessChanged fires only when the count crosses zero, not on every change.
    if (wasEmpty != (count == 0))
        EmptinessChanged(count == 0);
    // Inside an update bracket the repaint waits for the outermost EndUpdate.
    if (m_updateCount == 0)
        viewport()->update();
}

// ---- update bracket

void TIndexListView::BeginUpdate()
{
    // Only the outermost call switches redraw off; inner calls just count.
    if (m_updateCount++ == 0)
        SetUpdateState(true);
}

void TIndexListView::EndUpdate()
{
    // A stray end (a worker's message for a bracket it never opened) must not drive the
    // counter negative and so leave redraw off after the next real bracket.
    if (m_updateCount <= 0)
        return;
    if (--m_updateCount == 0)
        SetUpdateState(false);
}

void TIndexListView::SetUpdateState(bool updating)
{
    if (updating) {
        for (int i = 0; i < m_columns.Count(); ++i) {
            TListColumn *column = m_columns[i];
            // An auto-size column is frozen at its current section size for the bracket so the
            // header does not measure again at every change; the code is kept in m_savedWidth.
            if (column->m_width < 0) {
                column->m_savedWidth = column->m_width;
                column->m_width = header()->sectionSize(i);
            }
        }
        viewport()->setUpdatesEnabled(false);
        header()->setUpdatesEnabled(false);
    } else {
        for (int i = 0; i < m_columns.Count(); ++i) {
            TListColumn *column = m_columns[i];
            // A negative saved width marks a frozen column; the code goes back, and PushColumn
            // measures it once.
            if (column->m_savedWidth < 0) {
                column->m_width = column->m_savedWidth;
                column->m_savedWidth = 0;
                PushColumn(i);
            }
        }
        // The fit runs before redraw is switched back on, so the restored widths and the fitted
        // ones show in one paint.
        AutoSizeColumns();
        header()->setUpdatesEnabled(true);
        viewport()->setUpdatesEnabled(true);
        viewport()->update();
        header()->viewport()->update();
    }
}

bool TIndexListView::event(QEvent *event)
{
    switch (int(event->type())) {
    case WM_LV_BEGINUPDATE:
        Guarded("begin update", [this] { BeginUpdate(); });
        return true;
    case WM_LV_ENDUPDATE:
        Guarded("end update", [this] { EndUpdate(); });
        return true;
    case WM_LV_FITCOLUMNS:
        // Cleared before the pass, so a change during it can post a new one.
        m_fitPosted = false;
        Guarded("fit columns", [this] { AutoSizeColumns(); });
        return true;
    default:
        return QTreeView::event(event);
    }
}

// ---- columns

void TIndexListView::RebuildColumns()
{
    // The bracket keeps the removal and re-creation of every column to one repaint; the posted fit
    // runs after the header has laid out.
    BeginUpdate();
    m_columns.Clear();
    CreateColumns();
    EndUpdate();
    PostFitColumns();
}

void TIndexListView::CreateColumns()
{
    if (OnCreateColumns)
        OnCreateColumns(this);
}

void TIndexListView::ColumnsAdded(int index)
{
    // The header answers the new section with resize signals; m_pushing keeps them from being
    // taken as the user's drags.
    m_pushing = true;
    m_model->endInsertColumns();
    m_pushing = false;
    (void)index;
    // Every column is pushed, since the indexes after the new or removed one have shifted.
    PushAllColumns();
    m_model->HeaderChanged();
    AutoSizeColumns();
}

void TIndexListView::ColumnRemoved(int index)
{
    m_pushing = true;
    m_model->endRemoveColumns();
    m_pushing = false;
    (void)index;
    PushAllColumns();
    m_model->HeaderChanged();
    AutoSizeColumns();
}

void TIndexListView::PushAllColumns()
{
    for (int i = 0; i < m_columns.Count(); ++i)
        PushColumn(i);
}

void TIndexListView::PushColumn(int index)
{
    // The header may not yet have the section while a column change is open.
    if (index < 0 || index >= m_columns.Count() || index >= header()->count())
        return;
    const TListColumn *column = m_columns[index];
    int width = column->m_width;
    if (width < 0) {
        // The auto-size codes: -1 fits the contents, -2 the contents or the caption.
        width = sizeHintForColumn(index);
        if (column->m_width == -2)
            width = std::max(width, header()->sectionSizeHint(index));
        width = std::max(width, 0);
    }
    // Marks this resize as the code's own so HeaderSectionResized ignores it.
    m_pushing = true;
    header()->resizeSection(index, width);
    m_pushing = false;
}

void TIndexListView::HeaderSectionResized(int logical, int oldSize, int newSize)
{
    (void)oldSize;
    // Ignores the code's own pushes and sections the collection does not know.
    if (m_pushing || logical < 0 || logical >= m_columns.Count())
        return;
    // The user dragged a divider or double-clicked it: the column takes the width, within its
    // limits.
    TListColumn *column = m_columns[logical];
    const int clamped = column->ClampWidth(newSize);
    // A drag beyond the limits is put back to the clamped width at once, again marked as the
    // code's own.
    if (clamped != newSize) {
        m_pushing = true;
        header()->resizeSection(logical, clamped);
        m_pushing = false;
    }
    column->m_width = clamped;
}

void TIndexListView::HeaderSectionMoved()
{
    // Adopted once the header has finished its own move.
    if (m_pushing || m_reorderPosted)
        return;
    // Several moves from one drag make one queued adoption, run after the header has finished
    // moving.
    m_reorderPosted = true;
    QMetaObject::invokeMethod(
        this, [this] { Guarded("column move", [this] { AdoptHeaderOrder(); }); },
        Qt::QueuedConnection);
}

void TIndexListView::AdoptHeaderOrder()
{
    m_reorderPosted = false;
    QHeaderView *head = header();
    // Only columns that both the collection and the header know are reordered.
    const int n = std::min(m_columns.Count(), head->count());
    std::vector<std::unique_ptr<TListColumn>> ordered;
    bool moved = false;
    for (int visual = 0; visual < n; ++visual) {
        const int logical = head->logicalIndex(visual);
        moved = moved || logical != visual;
        // The collection is rebuilt in shown order. Example: the header shows logical 2, 0, 1, so
        // the collection becomes [c2, c0, c1].
        ordered.push_back(std::move(m_columns.m_items[size_t(logical)]));
    }
    // Nothing was moved: each column goes back to its place.
    if (!moved) {
        for (int visual = 0; visual < n; ++visual)
            m_columns.m_items[size_t(visual)] = std::move(ordered[size_t(visual)]);
        return;
    }
    // The collection now runs in the shown order; the header goes back to showing the model's
    // columns in their own order, which is now the same order.
    m_columns.m_items.resize(size_t(n));
    for (int i = 0; i < n; ++i)
        m_columns.m_items[size_t(i)] = std::move(ordered[size_t(i)]);
    m_pushing = true;
    // The header goes back to showing section i at position i; m_pushing keeps these moves from
    // being adopted again.
    for (int visual = 0; visual < n; ++visual)
        if (head->logicalIndex(visual) != visual)
            head->moveSection(head->visualIndex(visual), visual);
    m_pushing = false;
    // Widths follow the new indexes, so each column keeps its own width.
    PushAllColumns();
    m_model->HeaderChanged();
    viewport()->update();
    m_columns.Changed = true;
    ColumnsReordered();
}

void TIndexListView::ColClick(TListColumn *column)
{
    if (OnColumnClick)
        OnColumnClick(this, column);
}

void TIndexListView::ColumnRightClick(int column, const QPoint &globalPos)
{
    if (OnColumnRightClick)
        OnColumnRightClick(this, column, globalPos);
}

void TIndexListView::ColumnsReordered()
{
    if (OnColumnsReordered)
        OnColumnsReordered(this);
}

// ---- the auto-width pass

void TIndexListView::PostFitColumns()
{
    // One pending pass at a time; later requests join it.
    if (m_fitPosted)
        return;
    m_fitPosted = true;
    QCoreApplication::postEvent(this, new QEvent(WM_LV_FITCOLUMNS));
}

void TIndexListView::AutoSizeColumns()
{
    const int n = m_columns.Count();
    // Waits while a mouse button is down on the header, while the list is hidden, and when there
    // are no columns.
    if (m_sizeMoving || !isVisible() || n == 0)
        return;

    const TRowReads reads(this);
    const int clientWidth = viewport()->width();
    std::vector<int> needed(size_t(n), ColumnPadding);
    std::vector<int> previous(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        previous[size_t(i)] = m_columns[i]->m_fittedWidth;

    // One column: its need is the whole client width.
    if (n == 1) {
        needed[0] = clientWidth;
    } else if (ItemCount() > 0) {
        // Measure the rows on show only: the list may be a million rows long.
        const QModelIndex topIndex = indexAt(QPoint(0, 0));
        // Example: a viewport 200 pixels high with rows of 20 gives 11 rows per page, so rows
        // top..top+11 are measured, the half-shown one included, and never past the last row.
        const int top = topIndex.isValid() ? topIndex.row() : 0;
        const int rowHeight = std::max(1, sizeHintForRow(top));
        const int perPage = viewport()->height() / rowHeight + 1;
        const int last = std::min(ItemCount() - 1, top + perPage);
        const QFontMetrics metrics(font());
        const int iconWidth = iconSize().isValid() ? iconSize().width() : 16;
        for (int row = top; row <= last; ++row) {
            for (int i = 0; i < n; ++i) {
                int width = metrics.horizontalAdvance(GetItemText(row, i)) + ColumnPadding;
                // A cell with an image needs the icon's width and 4 pixels more.
                if (!m_smallImages.isEmpty() && GetItemImage(row, i) >= 0)
                    width += iconWidth + 4;
                needed[size_t(i)] = std::max(needed[size_t(i)], width);
            }
        }
    }

    const std::vector<int> fitted = FitColumnWidths(needed, previous, clientWidth);
    const QFontMetrics headerMetrics(header()->font());
    for (int i = 0; i < n; ++i) {
        TListColumn *column = m_columns[i];
        column->m_neededWidth = needed[size_t(i)];
        column->m_fittedWidth = fitted[size_t(i)];
        // The caption sets the minimum; the maximum is 10000 for the first column and at least the
        // minimum for the others, so a drag cannot widen a later column far past its contents.
        column->m_minWidth = headerMetrics.horizontalAdvance(column->Caption()) + ColumnPadding;
        column->m_maxWidth = i == 0 ? 10000 : std::max(needed[size_t(i)] + ColumnPadding,
                                                      column->m_minWidth);
        // SetWidth clamps the fitted width to these limits and pushes it to the header.
        column->SetWidth(fitted[size_t(i)]);
    }
    // The focused row is repainted, since its focus frame spans the new widths.
    UpdateItem(GetFocusedIndex());
}

void TIndexListView::UpdateItem(int index)
{
    if (index < 0 || index >= ItemCount())
        return;
    const QModelIndex first = m_model->index(index, 0);
    // The rectangle from the first to the last column covers the whole row.
    viewport()->update(visualRect(first).united(
        visualRect(m_model->index(index, std::max(0, m_columns.Count() - 1)))));
}

// ---- rows, selection and focus

int TIndexListView::GetItemIndex() const
{
    // The current row comes first; without one, the lowest selected row; -1 when there is neither.
    const QModelIndex current = currentIndex();
    if (current.isValid())
        return current.row();
    const QModelIndexList rows = selectionModel()->selectedRows();
    int first = -1;
    for (const QModelIndex &row : rows)
        if (first < 0 || row.row() < first)
            first = row.row();
    return first;
}

void TIndexListView::SetItemIndex(int index)
{
    // An index out of range, or no columns to make an index from, clears both the selection and
    // the current row.
    if (index < 0 || index >= ItemCount() || m_columns.Count() == 0) {
        selectionModel()->clearSelection();
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        return;
    }
    const QModelIndex target = m_model->index(index, 0);
    // The row becomes current and the only selection, then is scrolled into view.
    selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect |
                                                  QItemSelectionModel::Rows);
    scrollTo(target);
}

int TIndexListView::GetFocusedIndex() const
{
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() : -1;
}

bool TIndexListView::IsSelected(int index) const
{
    if (index < 0 || index >= ItemCount())
        return false;
    return selectionModel()->isSelected(m_model->index(index, 0));
}

void TIndexListView::DeleteItem(int index)
{
    if (index < 0 || index >= ItemCount())
        return;
    // The model's row count shrinks by one; what the rows show is the source's business.
    m_model->RowsRemoved(index, index);
}

void TIndexListView::SelectAll()
{
    selectAll();
}

void TIndexListView::ClearSelection()
{
    clearSelection();
}

void TIndexListView::MakeVisible(int index)
{
    if (index >= 0 && index < ItemCount() && m_columns.Count() > 0)
        scrollTo(m_model->index(index, 0));
}

void TIndexListView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    // QTreeView's own does this too, but tells screen readers of the new current row whether the
    // view has the focus or not: a list that a folder load moves would speak up while the user
    // is in the folder tree.
    QAbstractItemView::currentChanged(current, previous);
    // Both rows are repainted across the whole viewport, since the focus frame spans every column.
    for (const QModelIndex &row : {previous, current}) {
        const QRect cell = row.isValid() ? visualRect(row) : QRect();
        if (!cell.isNull())
            viewport()->update(QRect(0, cell.top(), viewport()->width(), cell.height()));
    }
    // Remembered so selectionChanged tells screen readers only of the row they have already heard
    // about.
    m_announcedCurrent = current;
    NotifyCurrentItem(this, current);
    if (current.isValid())
        Guarded("item focused", [&] { ItemFocused(current.row()); });
}

void TIndexListView::selectionChanged(const QItemSelection &selected,
                                      const QItemSelection &deselected)
{
    // Not QTreeView's own, which tells screen readers of the first row selected and the first
    // deselected at every move: the focus event of the row moved to says it all, and each event
    // more is one more the screen reader works through before it speaks. Only a change of the
    // focused row's own selection (Ctrl+Space) is told.
    QAbstractItemView::selectionChanged(selected, deselected);
    const QModelIndex current = currentIndex();
    // Told only while the list has the focus and an accessibility client is active.
    if (current.isValid() && current == m_announcedCurrent && hasFocus() && QAccessible::isActive()) {
        const bool added = selected.contains(current);
        if (added || deselected.contains(current)) {
            QAccessibleInterface *view = QAccessible::queryAccessibleInterface(this);
            QAccessibleInterface *cell = view && view->tableInterface()
                                             ? view->tableInterface()->cellAt(current.row(), current.column())
                                             : nullptr;
            // The event needs the cell's child number in the view's accessible interface; without
            // one nothing is sent.
            if (const int child = cell ? view->indexOfChild(cell) : -1; child >= 0) {
                QAccessibleEvent event(this, added ? QAccessible::SelectionAdd : QAccessible::SelectionRemove);
                event.setChild(child);
                QAccessible::updateAccessibility(&event);
            }
        }
    }
    Guarded("selection change", [&] {
        // With row selection every range covers all columns; taking only those starting at column
        // 0 reports each row range once. Deselections go out before selections.
        for (const QItemSelectionRange &range : deselected) {
            if (range.left() != 0)
                continue;
            // One row goes to SelectItem, a run of rows to OwnerDataStateChange in one call.
            if (range.top() == range.bottom())
                SelectItem(range.top(), false);
            else
                OwnerDataStateChange(range.top(), range.bottom(), true, false);
        }
        for (const QItemSelectionRange &range : selected) {
            if (range.left() != 0)
                continue;
            if (range.top() == range.bottom())
                SelectItem(range.top(), true);
            else
                OwnerDataStateChange(range.top(), range.bottom(), false, true);
        }
    });
}

void TIndexListView::SelectItem(int index, bool selected)
{
    if (OnSelectItem)
        OnSelectItem(this, index, selected);
}

void TIndexListView::ItemFocused(int index)
{
    if (OnItemFocused)
        OnItemFocused(this, index);
}

// The base ignores range changes; a descendant that keeps its own selection overrides it.
void TIndexListView::OwnerDataStateChange(int first, int last, bool wasSelected, bool selected)
{
    (void)first;
    (void)last;
    (void)wasSelected;
    (void)selected;
}

// ---- data

QString TIndexListView::GetItemText(int index, int column) const
{
    (void)index;
    (void)column;
    // The base has no texts; a descendant supplies them by row and column.
    return QString();
}

int TIndexListView::GetItemImage(int index, int column) const
{
    // -1 means no image; OnGetImageIndex may set it for known columns.
    int image = -1;
    if (OnGetImageIndex && column >= 0 && column < m_columns.Count())
        OnGetImageIndex(const_cast<TIndexListView *>(this), index, column, image);
    return image;
}

QVariant TIndexListView::GetDispInfo(int index, int column, int role) const
{
    switch (role) {
    case Qt::DisplayRole:
        return GetItemText(index, column);
    case Qt::DecorationRole: {
        const int image = GetItemImage(index, column);
        if (image >= 0 && image < m_smallImages.size())
            return m_smallImages.at(image);
        return {};
    }
    case Qt::TextAlignmentRole: {
        if (column < 0 || column >= m_columns.Count())
            return {};
        switch (m_columns[column]->Alignment()) {
        case taRightJustify:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        case taCenter:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignHCenter | Qt::AlignVCenter));
        default:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        }
    }
    // The base always reports unchecked; SetItemChecked decides whether a change is kept.
    case Qt::CheckStateRole:
        if (m_checkboxes && column == 0)
            return Qt::Unchecked;
        return {};
    default:
        return {};
    }
}

bool TIndexListView::SetItemChecked(int index, bool checked)
{
    (void)index;
    (void)checked;
    return false;
}

bool TIndexListView::CustomDrawItem(QPainter *painter, int index, int column,
                                    QStyleOptionViewItem &option) const
{
    // Without a hook, the delegate paints the cell itself.
    if (OnCustomDrawItem)
        return OnCustomDrawItem(const_cast<TIndexListView *>(this), painter, index, column, option);
    return false;
}

QList<int> TIndexListView::ShownColumns() const
{
    const QHeaderView *head = header();
    QList<int> shown;
    shown.reserve(head->count());
    // In shown order, skipping hidden sections and any the collection does not know.
    for (int visual = 0; visual < head->count(); ++visual) {
        const int logical = head->logicalIndex(visual);
        if (logical >= 0 && logical < m_columns.Count() && !head->isSectionHidden(logical))
            shown << logical;
    }
    return shown;
}

QString TIndexListView::RowText(int index) const
{
    if (index < 0 || index >= ItemCount())
        return QString();
    const TRowReads reads(this);
    // Empty cells are left out. Example: "a.txt", "", "12 KB" give "a.txt, 12 KB".
    QStringList parts;
    for (int column : ShownColumns()) {
        const QString text = GetDispInfo(index, column, Qt::DisplayRole).toString();
        if (!text.isEmpty())
            parts << text;
    }
    return parts.join(QStringLiteral(", "));
}

// ---- find and type-ahead

int TIndexListView::OwnerDataFind(const QString &text, int start, bool wrap)
{
    // The handler answers first; a negative result falls back to the search below.
    if (OnDataFind) {
        const int found = OnDataFind(this, text, start, wrap);
        if (found >= 0)
            return found;
    }
    const int count = ItemCount();
    if (count <= 0 || m_columns.Count() == 0)
        return -1;
    // Without wrapping, a start outside the rows finds nothing; with it, the search starts at row
    // 0.
    if (start < 0 || start >= count) {
        if (!wrap)
            return -1;
        start = 0;
    }
    // Matches the start of the first column's text, without regard to case.
    const QString key = text.toUpper();
    const TRowReads reads(this);
    // Each row once: an empty list, a start past the end or a text nobody has must all end.
    int row = start;
    // At most count steps. Example: 5 rows, start 3, wrapping: rows 3, 4, 0, 1, 2 are tried.
    for (int step = 0; step < count; ++step) {
        if (GetItemText(row, 0).toUpper().startsWith(key))
            return row;
        if (++row >= count) {
            if (!wrap)
                return -1;
            row = 0;
        }
    }
    return -1;
}

void TIndexListView::keyboardSearch(const QString &search)
{
    if (search.isEmpty())
        return;
    // Keys typed within the platform's keyboard interval of the last one extend the run; a longer
    // pause starts a new one.
    const bool sameRun = m_typedTimer.isValid() &&
                         m_typedTimer.elapsed() < QApplication::keyboardInputInterval();
    m_typedTimer.start();
    m_typed = sameRun ? m_typed + search : search;

    // Typing one letter again and again steps through the rows that begin with it; a longer
    // run narrows the search from the current row on.
    const bool repeated = std::all_of(m_typed.begin(), m_typed.end(),
                                      [this](QChar c) { return c == m_typed.front(); });
    // Example: "aaa" searches "a" from the row after the current, stepping through rows starting
    // with a; "ab" searches "ab" from the current row, so that row matches again if it fits.
    const QString prefix = repeated ? m_typed.left(1) : m_typed;
    const int current = GetFocusedIndex();
    const int start = repeated ? current + 1 : std::max(current, 0);
    // A start past the last row wraps to row 0.
    const int found = OwnerDataFind(prefix, start >= ItemCount() ? 0 : start, true);
    if (found < 0)
        MessageBeep();
    else
        SetItemIndex(found);
}

// ---- widget events

bool TIndexListView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Paint) {
        // The reads object lives through the whole paint.
        const TRowReads reads(this);
        return QTreeView::viewportEvent(event);
    }
    return QTreeView::viewportEvent(event);
}

void TIndexListView::doItemsLayout()
{
    // Rows have uniform heights: the layout measures one row, which takes the source's lock by
    // itself, and walks every row index without reading rows. Holding the source's lock over a
    // walk of a million rows would only keep its writers (and so the next paint) waiting.
    QTreeView::doItemsLayout();
}

void TIndexListView::showEvent(QShowEvent *event)
{
    QTreeView::showEvent(event);
    PostFitColumns();
}

void TIndexListView::resizeEvent(QResizeEvent *event)
{
    QTreeView::resizeEvent(event);
    // Only a width change posts a pass; a height-only change does not.
    if (event->size().width() != event->oldSize().width())
        PostFitColumns();
}

void TIndexListView::focusInEvent(QFocusEvent *event)
{
    const QModelIndex before = currentIndex();
    QTreeView::focusInEvent(event);
    // With HideSelection the selection reappears once focus comes back.
    if (m_hideSelection)
        viewport()->update();
    // A row made current while the list had no focus was told to nobody: tell it now, after the
    // list's own focus, or a screen reader names the list alone (it looks for the focused row
    // itself, and on a busy machine it may look too early). A row the focus-in just made current
    // was told already. A window becoming active tells its focused row itself, after the window
    // (a screen reader passes over a focus in a window not yet told active).
    // Queued, so that it comes after the list's own focus event.
    if (event->reason() != Qt::ActiveWindowFocusReason && before.isValid() && currentIndex() == before)
        QMetaObject::invokeMethod(this, [this, row = QPersistentModelIndex(before)] {
            // Checked again when the call runs, since the focus or current row may have changed
            // since; the persistent index follows row changes.
            if (hasFocus() && row.isValid() && currentIndex() == row)
                NotifyCurrentItem(this, row);
        }, Qt::QueuedConnection);
}

void TIndexListView::focusOutEvent(QFocusEvent *event)
{
    QTreeView::focusOutEvent(event);
    if (m_hideSelection)
        viewport()->update();
}

bool TIndexListView::eventFilter(QObject *watched, QEvent *event)
{
    // While a mouse button is down on the header the user is sizing or moving columns; the
    // auto-width pass waits.
    if (watched == header()->viewport()) {
        // The press and release bracket a sizing or moving drag; AutoSizeColumns checks
        // m_sizeMoving.
        if (event->type() == QEvent::MouseButtonPress)
            m_sizeMoving = true;
        else if (event->type() == QEvent::MouseButtonRelease)
            m_sizeMoving = false;
    }
    return QTreeView::eventFilter(watched, event);
}

// ---- options

void TIndexListView::SetColumnClick(bool value)
{
    m_columnClick = value;
    // Kept and applied to the header at once, as the constructor does with the initial value.
    header()->setSectionsClickable(value);
}

void TIndexListView::SetShowColumnHeaders(bool value)
{
    m_showColumnHeaders = value;
    setHeaderHidden(!value);
}

void TIndexListView::SetHideSelection(bool value)
{
    m_hideSelection = value;
    viewport()->update();
}

void TIndexListView::SetMultiSelect(bool value)
{
    m_multiSelect = value;
    // Multi-select means extended selection with Shift and Ctrl; otherwise one row at a time.
    setSelectionMode(value ? QAbstractItemView::ExtendedSelection
                           : QAbstractItemView::SingleSelection);
}

void TIndexListView::SetCheckboxes(bool value)
{
    m_checkboxes = value;
    // The check state of every row's first column is read again.
    if (ItemCount() > 0 && m_columns.Count() > 0)
        emit m_model->dataChanged(m_model->index(0, 0), m_model->index(ItemCount() - 1, 0));
    viewport()->update();
}

void TIndexListView::SetGridLines(bool value)
{
    m_gridLines = value;
    viewport()->update();
}

void TIndexListView::SetRowSelect(bool value)
{
    m_rowSelect = value;
    viewport()->update();
}

void TIndexListView::SetHeaderDragDrop(bool value)
{
    m_headerDragDrop = value;
    header()->setSectionsMovable(value);
}

void TIndexListView::SetSmallImages(const QList<QIcon> &images)
{
    m_smallImages = images;
    m_model->HeaderChanged();
    viewport()->update();
}

void TIndexListView::SetStateImages(const QList<QIcon> &images)
{
    m_stateImages = images;
    viewport()->update();
}
