#pragma once
// What screen readers see of the program's item views (the lists and the folder trees, all
// QTreeViews). Qt's own accessible objects for these get three things wrong
// for a screen-reader user:
// - the current item of a view says it has the focus even while the view does not: a screen reader that looks for the focused object (when it starts,
//   or when a window comes forward) lands on the folder tree or a page tab while the keys act on
//   the message list;
// - the cells of a list with several columns are table cells, which screen readers read along a
//   whole row: our lists name the focused cell with its whole row already (RowText), so the row
//   was heard once and its other cells a second time;
// - the view sends a focus event for its new current item whether it has the focus or not, so
//   a list that its folder load moves speaks up while the user walks the folder tree.
// Here a flat list's cells are list items (a screen reader reads the one it is on), a tree's
// are tree items, and only the focused view's current item has the focus. A view's children
// are numbered as Qt numbers them in its own events (a row of column headers first, then each
// shown row), so those events reach the right child.
//
// GUI thread only.
#include <QAccessibleWidget>
#include <QHash>
#include <QMetaObject>
#include <QPersistentModelIndex>
#include <QPointer>

#include <vector>

class QAbstractItemModel;
class QTreeView;

// Makes the objects below (and those of TabBarAccessible.h and LineEditAccessible.h) the
// accessible objects of every QTreeView, QTabBar and QLineEdit asked for from now on. Called
// once a QApplication exists (a factory installed later is asked before Qt's own); repeated calls
// do nothing.
void InstallItemViewAccessibles();

// Tells screen readers that Current is the focused item of View, but only while View has the
// focus: what a view does in the background (a folder load moving the list's current row) must
// not take the screen reader away from where the user is.
void NotifyCurrentItem(QTreeView *View, const QModelIndex &Current);

class TItemViewAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit TItemViewAccessible(QTreeView *View);
    ~TItemViewAccessible() override;

    QTreeView *View() const;
    // A list (one row per model row, no branches) rather than a tree.
    bool IsFlat() const;
    // The shown row of Index (-1 when it is not shown) and the index in a shown row.
    int RowOf(const QModelIndex &Index) const;
    QModelIndex IndexAt(int Row, int Column) const;
    // The child for an index of the view's model (null when it is not shown).
    QAccessibleInterface *CellFor(const QModelIndex &Index) const;

    // QAccessibleInterface
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    int childCount() const override;
    QAccessibleInterface *child(int Index) const override;
    int indexOfChild(const QAccessibleInterface *Child) const override;
    QAccessibleInterface *childAt(int X, int Y) const override;
    QAccessibleInterface *focusChild() const override;
    void *interface_cast(QAccessible::InterfaceType Type) override;

    // QAccessibleTableInterface
    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QAccessibleInterface *cellAt(int Row, int Column) const override;
    int selectedCellCount() const override;
    QList<QAccessibleInterface *> selectedCells() const override;
    QString columnDescription(int Column) const override;
    QString rowDescription(int Row) const override;
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override;
    int columnCount() const override;
    int rowCount() const override;
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override;
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int Row) const override;
    bool selectRow(int Row) override;
    bool selectColumn(int) override { return false; }
    bool unselectRow(int Row) override;
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent *Event) override;

private:
    QAbstractItemModel *Model() const;
    QAccessibleInterface *HeaderFor(int Column) const;
    // The model's rows moved or the shown branches changed: the cells kept find their rows again
    // (or go, when their item has gone) before the next answer.
    void Watch() const;
    void MarkMoved() const { m_moved = true; }
    void Rekey() const;
    void ForgetAll() const;
    // Tree views: the shown rows, top to bottom (rebuilt when they may have changed).
    const std::vector<QPersistentModelIndex> &ShownRows() const;

    mutable QHash<quint64, QAccessible::Id> m_cells; // (row << 32 | column) -> cell
    mutable QHash<int, QAccessible::Id> m_headers;   // column -> header cell
    mutable QPointer<QAbstractItemModel> m_watched;
    mutable std::vector<QMetaObject::Connection> m_connections;
    mutable bool m_moved = false;
    mutable std::vector<QPersistentModelIndex> m_shown;
    mutable bool m_shownValid = false;
};

// One cell of an item view: a list item in a flat list, a tree item in a tree.
class TItemCellAccessible : public QAccessibleInterface,
                            public QAccessibleTableCellInterface,
                            public QAccessibleActionInterface {
public:
    TItemCellAccessible(QTreeView *View, const QModelIndex &Index);

    QModelIndex Index() const { return m_index; }

    // QAccessibleInterface
    bool isValid() const override;
    QObject *object() const override { return nullptr; }
    QWindow *window() const override;
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text Type) const override;
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType Type) override;

    // QAccessibleTableCellInterface
    bool isSelected() const override;
    QList<QAccessibleInterface *> columnHeaderCells() const override;
    QList<QAccessibleInterface *> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return m_index.column(); }
    int rowIndex() const override;
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override;

    // QAccessibleActionInterface
    QStringList actionNames() const override;
    void doAction(const QString &Name) override;
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    TItemViewAccessible *Table() const;

    QPointer<QTreeView> m_view;
    QPersistentModelIndex m_index;
};

// A column header of an item view.
class TItemHeaderAccessible : public QAccessibleInterface {
public:
    TItemHeaderAccessible(QTreeView *View, int Column);

    bool isValid() const override;
    QObject *object() const override { return nullptr; }
    QWindow *window() const override;
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text Type) const override;
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::ColumnHeader; }
    QAccessible::State state() const override;

    int Column() const { return m_column; }

private:
    QPointer<QTreeView> m_view;
    int m_column;
};
