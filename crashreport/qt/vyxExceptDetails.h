#pragma once
// The expanded exception box's details: one tab per report section, each a table where the
// section has columns, else read-only text with a caret. The view follows the report while
// slow items are still being filled in.

#include "crashreport/vyxDetailsText.h"

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTabWidget>

#include <string>
#include <vector>

class QPlainTextEdit;
class QTableView;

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

private:
    void UpdateTabs();
    void FillPage();

    TUiReport FReport;
    int FPageTab = -1;
    std::string FPageText;
    bool FUpdating = false;
    QTableView *FTable = nullptr;
    QPlainTextEdit *FPlain = nullptr;
    TDetailsModel *FModel = nullptr;
};
