#pragma once
// The expanded exception box's details: one tab per report section, each a table where the
// section has columns, else read-only text with a caret. The view follows the report while
// slow items are still being filled in.

#include "crashreport/report/vyxDetailsText.h"

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTabWidget>

#include <string>
#include <vector>

class QPlainTextEdit;
class QTableView;

namespace vyx {

QColor ColourFromColorRef(uint32_t ColorRef);

class TDetailsModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit TDetailsModel(TDetailsPage Page, QObject *Parent = nullptr);
    const TDetailsPage &Page() const { return FPage; }

    int rowCount(const QModelIndex &Parent = {}) const override;
    int columnCount(const QModelIndex &Parent = {}) const override;
    QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &Index) const override;

    // The whole row as one text, cells in order (what a screen reader reads for the row).
    QString RowText(int Row) const;

private:
    bool IsCell(const QModelIndex &Index) const;
    TDetailsPage FPage;
};

// Draws the cells in the table's colours: note rows grey across the row, thread rows bold in a
// frame, paths shortened in the middle, other texts at their end.
class TDetailsDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *Painter, const QStyleOptionViewItem &Option, const QModelIndex &Index) const override;
    // How a cell's text is shortened: in the middle for a path.
    static Qt::TextElideMode ElideModeFor(const QString &Text);
};

// The details' row of tabs: a class of its own, so that the accessible object a program
// installs for tab rows (by class) is found for it.
class TDetailsTabBar : public QTabBar
{
    Q_OBJECT
public:
    using QTabBar::QTabBar;
};

// The tab row takes the focus in Tab order and is named; the shown page follows it in the Tab
// order. Ctrl+Tab and Ctrl+Shift+Tab show the next or the previous page and put the focus on
// its table or text (the arrows on the tab row only show it). In a table Ctrl+C copies the
// focused row, its cells separated by tabs, or every selected row (Ctrl+A selects them all); a
// text page copies its selection as text does. The copy goes to this process's clipboard,
// which the crash-UI helper hands to the desktop's clipboard manager when it ends.
class TDetailsView : public QTabWidget
{
    Q_OBJECT
public:
    explicit TDetailsView(QWidget *Parent = nullptr);
    // Brings the tabs and the shown page up to date; a page whose text did not change stays.
    void SetReport(const TUiReport &Report);
    QStringList TabNames() const;
    // The page shown now: a table or a text, null before the first report.
    QTableView *Table() const { return FTable; }
    QPlainTextEdit *PlainText() const { return FPlain; }
    TDetailsModel *Model() const { return FModel; }

protected:
    void keyPressEvent(QKeyEvent *Event) override;

private:
    void UpdateTabs();
    void FillPage();
    // The page's widget, or none before the first report.
    QWidget *Page() const;

    TUiReport FReport;
    int FPageTab = -1;
    std::string FPageText;
    bool FUpdating = false;
    bool FFocusNewPage = false; // a page switch by Ctrl+Tab: the new page takes the focus
    QTableView *FTable = nullptr;
    QPlainTextEdit *FPlain = nullptr;
    TDetailsModel *FModel = nullptr;
};

} // namespace vyx
