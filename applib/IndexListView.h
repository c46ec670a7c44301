#pragma once
// The list view every list of the program stands on. It never stores rows: it knows a row count,
// and asks for each row's texts, images and check state by index when it paints, searches or is
// read by a screen reader. Descendants attach a data source (see VirtualListView.h).
//
// Threads: the view and its model live on the GUI thread. Other threads never call it; they post
// WM_LV_BEGINUPDATE / WM_LV_ENDUPDATE / WM_LV_FITCOLUMNS to it.

#include "applib/VirtualListView.h"  // the WM_LV_* events

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QEvent>
#include <QIcon>
#include <QList>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <functional>
#include <memory>
#include <vector>

// The fit step of the auto-width pass, kept free of widgets so it can be checked by itself.
// needed: each column's needed width (text width plus padding); previous: each column's fitted
// width before the pass (columns the pass does not reach keep it); clientWidth: the width to fill.
// Returns the fitted widths. With one column it is the client width.
std::vector<int> FitColumnWidths(const std::vector<int> &needed, const std::vector<int> &previous,
                                 int clientWidth);

// Padding added to a measured text width, and the smallest width the fit gives a later column.
constexpr int ColumnPadding = 16;

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TIndexListView;
class TListColumns;

class TListColumn {
public:
    TAlignment Alignment() const { return m_alignment; }
    void SetAlignment(TAlignment value);
    bool AutoSize() const { return m_autoSize; }
    void SetAutoSize(bool value) { m_autoSize = value; }
    QString Caption() const { return m_caption; }
    void SetCaption(const QString &value);
    int ImageIndex() const { return m_imageIndex; }
    void SetImageIndex(int value);
    int MaxWidth() const { return m_maxWidth; }
    void SetMaxWidth(int value);
    int MinWidth() const { return m_minWidth; }
    void SetMinWidth(int value);
    // Pixels; a negative width asks the view to size the column itself (-1 to its contents,
    // -2 to its contents or its caption, whichever is wider).
    int Width() const { return m_width; }
    void SetWidth(int value);

    int FittedWidth() const { return m_fittedWidth; }
    int NeededWidth() const { return m_neededWidth; }
    int Index() const;    // in the collection (the model's column)
    int Position() const; // shown position in the header

    // Width clamped to MinWidth and a positive MaxWidth (negative widths pass unchanged).
    int ClampWidth(int value) const;

private:
    friend class TListColumns;
    friend class TIndexListView;
    explicit TListColumn(TListColumns *owner) : m_owner(owner) {}

    TListColumns *m_owner;
    TAlignment m_alignment = taLeftJustify;
    bool m_autoSize = false;
    QString m_caption;
    int m_imageIndex = -1;
    int m_maxWidth = 0;
    int m_minWidth = 0;
    int m_width = 90;
    int m_savedWidth = 0; // a negative width kept while an update bracket is open
    int m_fittedWidth = 90;
    int m_neededWidth = 260;
};

class TListColumns {
public:
    explicit TListColumns(TIndexListView *view) : m_view(view) {}
    int Count() const { return int(m_items.size()); }
    TListColumn *Items(int index) const { return m_items.at(size_t(index)).get(); }
    TListColumn *operator[](int index) const { return Items(index); }
    TListColumn *Add();
    void Delete(int index);
    void Clear();
    int IndexOf(const TListColumn *column) const;
    TIndexListView *View() const { return m_view; }
    // Set when a column's limits change or the order is changed in the header; owners read and
    // clear it (to save the layout).
    bool Changed = false;

private:
    friend class TIndexListView;
    TIndexListView *m_view;
    std::vector<std::unique_ptr<TListColumn>> m_items;
};

// The view's model: rows by index, columns from the view's column collection. Its row count is
// changed only by the view, on the GUI thread.
class TIndexListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TIndexListModel(TIndexListView *view);
    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    friend class TIndexListView;
    friend class TListColumn;
    friend class TListColumns;
    void SetRowCount(int count);
    void InsertColumn(int column);
    void RemoveColumn(int column);
    void RowsRemoved(int first, int last);
    void HeaderChanged();

    TIndexListView *m_view;
    int m_rows = 0;
};

// Paints a row through the view's CustomDrawItem hook and keeps the row's own font and text
// colour on selected rows (so that an unread or flagged message still looks so when selected).
class TListItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TListItemDelegate(TIndexListView *view);
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    // The option a cell is painted with: the row's style from CustomDrawItem, selection hidden
    // when the view asks for it. painted is set when the hook painted the cell itself.
    QStyleOptionViewItem StyleOption(const QStyleOptionViewItem &option, const QModelIndex &index,
                                     QPainter *painter = nullptr, bool *painted = nullptr) const;

private:
    TIndexListView *m_view;
};

// Roles under which a row answers its state image index (drawn before the row's image) and its
// indent level (in steps of the view's indentation).
constexpr int StateImageRole = Qt::UserRole + 1;
constexpr int IndentRole = Qt::UserRole + 2;

class TIndexListView : public QTreeView {
    Q_OBJECT
public:
    explicit TIndexListView(QWidget *parent = nullptr);
    ~TIndexListView() override;

    TListColumns &Columns() { return m_columns; }
    const TListColumns &Columns() const { return m_columns; }

    // The number of rows; set on the GUI thread only.
    int ItemCount() const;
    void SetItemCount(int count);

    // Update bracket: nested calls switch redraw off once and on once.
    void BeginUpdate();
    void EndUpdate();
    int UpdateCounter() const { return m_updateCount; }

    void RebuildColumns();
    void AutoSizeColumns();

    // The focused row, else the first selected one, else -1.
    int GetItemIndex() const;
    // Deselects all, then focuses, selects and shows the row (-1 clears).
    void SetItemIndex(int index);
    int GetFocusedIndex() const;
    bool IsSelected(int index) const;
    // Removes one row from the view only (the data source is the caller's business).
    void DeleteItem(int index);
    void SelectAll();
    void ClearSelection();
    void MakeVisible(int index);
    // Repaints one row.
    void UpdateItem(int index);

    // Finds the first row from start on whose column-0 text begins with text (case-insensitive);
    // goes on at row 0 after the last row when wrap is set. Visits each row at most once.
    virtual int OwnerDataFind(const QString &text, int start, bool wrap);

    // The text a screen reader reads for a row: its shown columns' texts in shown order.
    virtual QString RowText(int index) const;
    // The columns on show (model columns), in shown order.
    QList<int> ShownColumns() const;

    // While the user drags a header divider the auto-width pass keeps its hands off.
    bool SizeMoving() const { return m_sizeMoving; }
    void SetSizeMoving(bool moving) { m_sizeMoving = moving; }

    // View options.
    bool ColumnClick() const { return m_columnClick; }
    void SetColumnClick(bool value);
    bool ShowColumnHeaders() const { return m_showColumnHeaders; }
    void SetShowColumnHeaders(bool value);
    bool HideSelection() const { return m_hideSelection; }
    void SetHideSelection(bool value);
    bool MultiSelect() const { return m_multiSelect; }
    void SetMultiSelect(bool value);
    bool Checkboxes() const { return m_checkboxes; }
    virtual void SetCheckboxes(bool value);
    bool GridLines() const { return m_gridLines; }
    void SetGridLines(bool value);
    bool RowSelect() const { return m_rowSelect; }
    void SetRowSelect(bool value);
    bool HeaderDragDrop() const { return m_headerDragDrop; }
    void SetHeaderDragDrop(bool value);

    const QList<QIcon> &SmallImages() const { return m_smallImages; }
    void SetSmallImages(const QList<QIcon> &images);
    const QList<QIcon> &StateImages() const { return m_stateImages; }
    void SetStateImages(const QList<QIcon> &images);

    // Events.
    std::function<void(TIndexListView *, TListColumn *)> OnColumnClick;
    std::function<void(TIndexListView *, int column, const QPoint &globalPos)> OnColumnRightClick;
    std::function<void(TIndexListView *)> OnColumnsReordered;
    std::function<void(TIndexListView *)> OnCreateColumns;
    // Answers a find request first; -1 lets the view search column 0 itself.
    std::function<int(TIndexListView *, const QString &text, int start, bool wrap)> OnDataFind;
    // May change the image a row shows in a column (-1: none).
    std::function<void(TIndexListView *, int index, int column, int &image)> OnGetImageIndex;
    std::function<void(TIndexListView *, int index, bool selected)> OnSelectItem;
    std::function<void(TIndexListView *, int index)> OnItemFocused;
    // May change the option's font and colours; returns true when it painted the cell itself.
    std::function<bool(TIndexListView *, QPainter *, int index, int column,
                       QStyleOptionViewItem &option)> OnCustomDrawItem;

    // The data the model answers for a cell; descendants override it to read their source.
    virtual QVariant GetDispInfo(int index, int column, int role) const;
    // A check box clicked or toggled by the view; returns true when the source took the change.
    virtual bool SetItemChecked(int index, bool checked);
    virtual bool CustomDrawItem(QPainter *painter, int index, int column,
                                QStyleOptionViewItem &option) const;

protected:
    virtual QString GetItemText(int index, int column) const;
    virtual int GetItemImage(int index, int column) const;
    virtual void SelectItem(int index, bool selected);
    virtual void ItemFocused(int index);
    // A range of rows changed selection at once (shift-click, select all).
    virtual void OwnerDataStateChange(int first, int last, bool wasSelected, bool selected);
    virtual void SetUpdateState(bool updating);
    virtual void CreateColumns();
    virtual void ColClick(TListColumn *column);
    virtual void ColumnRightClick(int column, const QPoint &globalPos);
    virtual void ColumnsReordered();

    // Bracket a pass that reads many rows (painting, measuring, searching), so that
    // a data source with a lock takes it once for the pass instead of once for every cell.
    // The number of rows went from none to some, or from some to none.
    virtual void EmptinessChanged(bool Empty) { (void)Empty; }
    virtual void BeginRowReads() const {}
    virtual void EndRowReads() const {}

    // Runs a handler called from the event loop: nothing it throws may cross the loop.
    static void Guarded(const char *what, const std::function<void()> &handler);

    // Adopts a new row count on the GUI thread inside the model's begin/end calls.
    void AdoptItemCount(int count);
    TIndexListModel *ListModel() const { return m_model; }

    bool event(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void doItemsLayout() override;
    void keyboardSearch(const QString &search) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void selectionChanged(const QItemSelection &selected,
                          const QItemSelection &deselected) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class TListColumn;
    friend class TListColumns;
    friend class TIndexListModel;

    class TRowReads {
    public:
        explicit TRowReads(const TIndexListView *view) : m_view(view) { m_view->BeginRowReads(); }
        ~TRowReads() { m_view->EndRowReads(); }
        TRowReads(const TRowReads &) = delete;
        TRowReads &operator=(const TRowReads &) = delete;

    private:
        const TIndexListView *m_view;
    };

    void PushColumn(int index);
    void PushAllColumns();
    void ColumnsAdded(int index);
    void ColumnRemoved(int index);
    void PostFitColumns();
    void HeaderSectionResized(int logical, int oldSize, int newSize);
    void HeaderSectionMoved();
    void AdoptHeaderOrder();

    TIndexListModel *m_model;
    TListItemDelegate *m_delegate;
    TListColumns m_columns;
    QList<QIcon> m_smallImages;
    QList<QIcon> m_stateImages;

    int m_updateCount = 0;
    bool m_sizeMoving = false;
    bool m_pushing = false;       // the view itself is resizing header sections
    bool m_fitPosted = false;     // a WM_LV_FITCOLUMNS of our own is on its way
    bool m_reorderPosted = false; // adopting a header drag is on its way

    bool m_columnClick = true;
    bool m_showColumnHeaders = true;
    bool m_hideSelection = true;
    bool m_multiSelect = false;
    bool m_checkboxes = false;
    bool m_gridLines = false;
    bool m_rowSelect = false;
    bool m_headerDragDrop = false;

    QPersistentModelIndex m_announcedCurrent; // the current row screen readers were told of
    QString m_typed; // type-ahead so far
    QElapsedTimer m_typedTimer;
};
