/*
 * Shows a crash report's details as tabs, each holding one read-only page: a table or plain text.
 * SetReport keeps a copy of the report, lets UpdateTabs change the tab set only when the wanted
 * names differ, then has FillPage build the current tab's page from BuildDetailsPage. Switching
 * tabs calls FillPage too, except while UpdateTabs is inserting and removing tabs. Only one page
 * widget exists at a time (FTable or FPlain), deleted and rebuilt inside the current tab's holder
 * widget, and keyboard focus moves over to the new page. Tables show a TDetailsModel over the
 * page's rows, painted cell by cell by TDetailsDelegate.
 */
#include "crashreport/qt/vyxExceptDetails.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabBar>
#include <QTableView>
#include <QToolButton>

namespace vyx {

namespace {

// Pixels between a cell's edge and its text; note rows start further in on the left.
constexpr int kCellInsetX = 4;
constexpr int kCellInsetTop = 2;
constexpr int kNoteInsetX = 6;

// Left, and any value the switch does not name, fall through to left alignment.
Qt::Alignment AlignmentOf(TDetailsAlign Align)
{
    switch (Align) {
    case TDetailsAlign::Right: return Qt::AlignRight | Qt::AlignVCenter;
    case TDetailsAlign::Centre: return Qt::AlignHCenter | Qt::AlignVCenter;
    case TDetailsAlign::Left: break;
    }
    return Qt::AlignLeft | Qt::AlignVCenter;
}

// Builds from the pointer and the explicit size, so the whole byte string is converted, embedded
// NUL bytes included.
QString FromUtf8(const std::string &Text)
{
    return QString::fromUtf8(Text.data(), qsizetype(Text.size()));
}

// A row as text to paste: its cells separated by tabs; a note or thread line as it reads.
QString RowForClipboard(const TDetailsModel &Model, int Row)
{
    const TDetailsRow &row = Model.Page().Rows[size_t(Row)];
    // Note and thread rows paste the same text the model shows for them, not their cells.
    if (row.IsNote || row.IsThread)
        return Model.RowText(Row);
    QStringList cells;
    for (const std::string &cell : row.Cells)
        cells << FromUtf8(cell);
    // Empty cells are kept so pasted columns line up: cells "a", "", "c" give "a\t\tc", where
    // RowText would give "a, c".
    return cells.join(u'\t');
}

// A page's table: Ctrl+C copies the selected rows (the focused one when one or none is
// selected), Ctrl+A selects every row.
class TDetailsTable : public QTableView
{
public:
    using QTableView::QTableView;

protected:
    void keyPressEvent(QKeyEvent *Event) override
    {
        // With any other model the cast yields null, and Ctrl+C gets QTableView's own handling.
        const auto *model = qobject_cast<const TDetailsModel *>(this->model());
        if (model && Event->matches(QKeySequence::Copy)) {
            CopyRows(*model);
            return;
        }
        QTableView::keyPressEvent(Event);
    }

private:
    void CopyRows(const TDetailsModel &Model)
    {
        QList<int> rows;
        for (const QModelIndex &index : selectionModel()->selectedRows())
            rows << index.row();
        // With one or no selected rows, the focused row is copied on its own.
        if (rows.size() <= 1 && currentIndex().isValid())
            rows = {currentIndex().row()};
        // Sorted so the lines paste in page order, whatever order the rows were selected in.
        std::sort(rows.begin(), rows.end());
        QStringList lines;
        for (int row : rows)
            lines << RowForClipboard(Model, row);
        // With no selection and no current index nothing is copied and the clipboard keeps its
        // text.
        if (!lines.isEmpty())
            QGuiApplication::clipboard()->setText(lines.join(u'\n'));
    }
};

} // namespace

// Reads a Windows COLORREF: red in the low byte, then green, then blue; the top byte is ignored.
// 0x000080FF gives red 255, green 128, blue 0.
QColor ColourFromColorRef(uint32_t ColorRef)
{
    return QColor(int(ColorRef & 0xFF), int((ColorRef >> 8) & 0xFF), int((ColorRef >> 16) & 0xFF));
}

// ----- TDetailsModel

TDetailsModel::TDetailsModel(TDetailsPage Page, QObject *Parent) : QAbstractTableModel(Parent), FPage(std::move(Page))
{
}

int TDetailsModel::rowCount(const QModelIndex &Parent) const
{
    // A flat table: a valid parent has no child rows or columns.
    return Parent.isValid() ? 0 : int(FPage.Rows.size());
}

int TDetailsModel::columnCount(const QModelIndex &Parent) const
{
    return Parent.isValid() ? 0 : int(FPage.Columns.size());
}

QString TDetailsModel::RowText(int Row) const
{
    // Out-of-range rows give an empty string.
    if (Row < 0 || Row >= rowCount())
        return {};
    const TDetailsRow &row = FPage.Rows[size_t(Row)];
    // A note or thread line is its first cell; a note drops its first three characters, and a row
    // without cells gives an empty string.
    if (row.IsNote || row.IsThread)
        return FromUtf8(row.Cells.empty() ? std::string() : row.Cells.front()).mid(row.IsNote ? 3 : 0);
    QStringList cells;
    for (const std::string &cell : row.Cells)
        if (!cell.empty())
            cells << FromUtf8(cell);
    // Other rows join their non-empty cells with ", ", which serves as the row's accessible text.
    return cells.join(QStringLiteral(", "));
}

bool TDetailsModel::IsCell(const QModelIndex &Index) const
{
    // Rejects indexes of another model or past the counts, so data and flags never read outside
    // the page.
    return Index.isValid() && Index.model() == this && Index.row() < rowCount() && Index.column() < columnCount();
}

QVariant TDetailsModel::data(const QModelIndex &Index, int Role) const
{
    if (!IsCell(Index))
        return {};
    const TDetailsRow &row = FPage.Rows[size_t(Index.row())];
    const size_t column = size_t(Index.column());
    switch (Role) {
    case Qt::DisplayRole:
        // A note or thread line belongs to the whole row: it stands in the first cell.
        if (row.IsNote || row.IsThread)
            return column == 0 ? QVariant(RowText(Index.row())) : QVariant(QString());
        return column < row.Cells.size() ? FromUtf8(row.Cells[column]) : QString();
    case Qt::AccessibleTextRole:
        return RowText(Index.row());
    case Qt::TextAlignmentRole:
        // A column past the page's columns gets no alignment.
        return column < FPage.Columns.size() ? QVariant(int(AlignmentOf(FPage.Columns[column].Align))) : QVariant();
    case Qt::ForegroundRole:
        return row.IsNote ? QVariant(ColourFromColorRef(kDetailsNoteColour)) : QVariant();
    case Qt::BackgroundRole:
        // Always the unselected colour; the delegate paints the selected one itself.
        return ColourFromColorRef(DetailsCellColour(row, int(column), columnCount(), false));
    case Qt::FontRole:
        if (row.IsThread) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    default:
        return {};
    }
}

QVariant TDetailsModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    // Only horizontal sections have content; the table hides its vertical header.
    if (Orientation != Qt::Horizontal || Section < 0 || Section >= columnCount())
        return {};
    if (Role == Qt::DisplayRole || Role == Qt::AccessibleTextRole)
        return FromUtf8(FPage.Columns[size_t(Section)].Title);
    if (Role == Qt::TextAlignmentRole)
        return int(AlignmentOf(FPage.Columns[size_t(Section)].Align));
    return {};
}

Qt::ItemFlags TDetailsModel::flags(const QModelIndex &Index) const
{
    if (!IsCell(Index))
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// ----- TDetailsDelegate

Qt::TextElideMode TDetailsDelegate::ElideModeFor(const QString &Text)
{
    // Compiled once. Text starting with "/" or with a drive such as "C:\" is elided in the middle,
    // so the file name at its end stays visible; other text loses its end.
    static const QRegularExpression drivePath(QStringLiteral("^[A-Za-z]:\\\\"));
    return Text.startsWith(u'/') || drivePath.match(Text).hasMatch() ? Qt::ElideMiddle : Qt::ElideRight;
}

void TDetailsDelegate::paint(QPainter *Painter, const QStyleOptionViewItem &Option, const QModelIndex &Index) const
{
    // Indexes of any other model are painted the default way.
    const auto *model = qobject_cast<const TDetailsModel *>(Index.model());
    if (!model) {
        QStyledItemDelegate::paint(Painter, Option, Index);
        return;
    }
    const TDetailsRow &row = model->Page().Rows[size_t(Index.row())];
    const bool selected = Option.state & QStyle::State_Selected;
    const QRect rect = Option.rect;
    Painter->save();
    // The cell's whole background is painted here, selected or not, with the colour
    // DetailsCellColour chooses.
    Painter->fillRect(rect, ColourFromColorRef(DetailsCellColour(row, Index.column(), model->columnCount(), selected)));
    // Thread rows and selected rows get a frame; any other cell gets only a bottom line, since the
    // table shows no grid.
    if (row.IsThread) {
        Painter->setPen(ColourFromColorRef(selected ? kDetailsThreadFrameSelected : kDetailsThreadFrame));
        Painter->drawRect(rect.adjusted(0, 0, -1, -1));
    } else if (selected) {
        Painter->setPen(ColourFromColorRef(kDetailsSelectedFrame));
        Painter->drawRect(rect.adjusted(0, 0, -1, -1));
    } else {
        Painter->setPen(ColourFromColorRef(kDetailsGridColour));
        Painter->drawLine(rect.bottomLeft(), rect.bottomRight());
    }
    QString text = Index.data(Qt::DisplayRole).toString();
    QFont font = Option.font;
    QRect textRect = rect.adjusted(kCellInsetX, kCellInsetTop, -kCellInsetX, 0);
    Qt::Alignment align = Qt::Alignment(Index.data(Qt::TextAlignmentRole).toInt());
    // Notes are always left-aligned, further in, in the note colour, and elided at the right.
    if (row.IsNote) {
        Painter->setPen(ColourFromColorRef(kDetailsNoteColour));
        textRect = rect.adjusted(kNoteInsetX, kCellInsetTop, -kCellInsetX, 0);
        align = Qt::AlignLeft | Qt::AlignVCenter;
    } else {
        if (row.IsThread)
            font.setBold(true);
        Painter->setPen(Option.palette.color(QPalette::Text));
    }
    Painter->setFont(font);
    const QString shown = QFontMetrics(font).elidedText(text, row.IsNote ? Qt::ElideRight : ElideModeFor(text), textRect.width());
    Painter->drawText(textRect, int(align | Qt::TextSingleLine), shown);
    Painter->restore();
}

// ----- TDetailsView

TDetailsView::TDetailsView(QWidget *Parent) : QTabWidget(Parent)
{
    // The custom tab bar is put in before any tab exists.
    setTabBar(new TDetailsTabBar(this));
    setAccessibleName(QStringLiteral("bug report"));
    // The tab bar takes the focus: the container itself is no control a screen reader can name.
    setFocusPolicy(Qt::NoFocus);
    tabBar()->setFocusPolicy(Qt::StrongFocus);
    tabBar()->setAccessibleName(QStringLiteral("bug report"));
    // The row's scroll arrows are for the mouse: the keyboard moves along the tabs themselves.
    for (QToolButton *arrow : tabBar()->findChildren<QToolButton *>())
        arrow->setFocusPolicy(Qt::NoFocus);
    // Tab changes during UpdateTabs are ignored; SetReport calls FillPage itself once the tabs are
    // settled.
    connect(this, &QTabWidget::currentChanged, this, [this] {
        if (!FUpdating)
            FillPage();
    });
}

QWidget *TDetailsView::Page() const
{
    // Null when no page has been built yet.
    return FTable ? static_cast<QWidget *>(FTable) : FPlain;
}

void TDetailsView::keyPressEvent(QKeyEvent *Event)
{
    const bool pageKey = (Event->modifiers() & Qt::ControlModifier) &&
                         (Event->key() == Qt::Key_Tab || Event->key() == Qt::Key_Backtab);
    // FillPage runs from currentChanged inside the base handler and reads this flag, so it is set
    // only around that call.
    FFocusNewPage = pageKey;
    QTabWidget::keyPressEvent(Event);
    FFocusNewPage = false;
    // Also when the page stayed (one tab only): the keys go to the page's content.
    if (pageKey && Page())
        Page()->setFocus(Qt::TabFocusReason);
}

QStringList TDetailsView::TabNames() const
{
    QStringList names;
    for (int i = 0; i < count(); ++i)
        names << tabText(i);
    return names;
}

void TDetailsView::SetReport(const TUiReport &Report)
{
    // Kept so later tab switches can build their pages from it.
    FReport = Report;
    UpdateTabs();
    FillPage();
}

void TDetailsView::UpdateTabs()
{
    QStringList wanted;
    for (const std::string &name : DetailsTabNames(FReport))
        wanted << FromUtf8(name);
    // With the same names the holders stay, and FillPage alone decides whether the page text
    // changed.
    if (wanted == TabNames())
        return;
    FUpdating = true;
    // The page is built again for the changed tabs.
    delete FTable;
    delete FPlain;
    FTable = nullptr;
    FPlain = nullptr;
    FModel = nullptr;
    FPageTab = -1;
    // removeTab leaves the widget alive, so the holder is deleted here.
    auto drop = [this](int Index) {
        QWidget *page = widget(Index);
        removeTab(Index);
        delete page;
    };
    // Tabs still wanted stay; the others go from the last to the first; missing ones come in
    // at their place.
    for (int i = count() - 1; i >= 0; --i)
        if (!wanted.contains(tabText(i)))
            drop(i);
    // Tabs "A", "C" with "A", "B", "C" wanted: A matches, "B" is inserted at 1, and C then matches
    // at 2.
    for (int i = 0; i < wanted.size(); ++i) {
        if (i < count() && tabText(i) == wanted[i])
            continue;
        auto *page = new QWidget;
        auto *layout = new QHBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        insertTab(i, page, wanted[i]);
    }
    // Tabs left past the wanted count (for example, after a change of order) are dropped from the
    // end.
    while (count() > wanted.size())
        drop(count() - 1);
    FUpdating = false;
}

void TDetailsView::FillPage()
{
    const int tab = currentIndex();
    if (tab < 0)
        return;
    const std::string text = DetailsTabText(FReport, tab);
    // The same tab with the same text keeps its page, selection and scroll position.
    if (tab == FPageTab && text == FPageText && (FTable || FPlain))
        return;
    // The focus inside the old page (or on what holds it) moves on to the new page.
    QWidget *focus = QApplication::focusWidget();
    // Ctrl+Tab, or focus inside the old page or its holder, hands the focus to the new page; focus
    // on the tab bar stays there.
    const bool hadFocus = FFocusNewPage || (focus && focus != tabBar() && isAncestorOf(focus));
    delete FTable;
    delete FPlain;
    FTable = nullptr;
    FPlain = nullptr;
    FModel = nullptr;
    FPageTab = tab;
    FPageText = text;

    TDetailsPage page = BuildDetailsPage(FReport, tab);
    QWidget *holder = widget(tab);
    // Pages that ask for it use the system's fixed-width font.
    const QFont font = page.FixedFont ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : this->font();
    const QString name = tabText(tab);
    QWidget *shown;
    if (page.IsTable) {
        FTable = new TDetailsTable(holder);
        // The table owns the model, which goes when the table is deleted.
        FModel = new TDetailsModel(std::move(page), FTable);
        FTable->setModel(FModel);
        FTable->setItemDelegate(new TDetailsDelegate(FTable));
        FTable->setSelectionBehavior(QAbstractItemView::SelectRows);
        // One row follows the focus; Shift and Ctrl+A take more of them, for the copy.
        FTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
        FTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
        FTable->setShowGrid(false);
        FTable->setWordWrap(false);
        // Tab leaves the table instead of moving from cell to cell.
        FTable->setTabKeyNavigation(false);
        FTable->verticalHeader()->hide();
        FTable->horizontalHeader()->setSectionsClickable(false);
        FTable->setFont(font);
        // Note and thread lines run across the row.
        for (int r = 0; r < FModel->rowCount(); ++r) {
            const TDetailsRow &row = FModel->Page().Rows[size_t(r)];
            // Spans only when there is more than one column to span.
            if ((row.IsNote || row.IsThread) && FModel->columnCount() > 1)
                FTable->setSpan(r, 0, 1, FModel->columnCount());
        }
        FTable->resizeColumnsToContents();
        FTable->resizeRowsToContents();
        // A current first row gives the keyboard and Ctrl+C a row to start from.
        if (FModel->rowCount() > 0)
            FTable->setCurrentIndex(FModel->index(0, 0));
        shown = FTable;
    } else {
        FPlain = new QPlainTextEdit(holder);
        FPlain->setPlainText(FromUtf8(page.Text));
        FPlain->setReadOnly(true);
        // Read-only, yet with a caret: a screen reader user reads it line by line.
        FPlain->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
        FPlain->setLineWrapMode(QPlainTextEdit::NoWrap);
        // Tab moves the focus on instead of typing a tab character.
        FPlain->setTabChangesFocus(true);
        FPlain->setFont(font);
        shown = FPlain;
    }
    shown->setObjectName(QStringLiteral("DetailsPage"));
    shown->setAccessibleName(name);
    // Each holder got its layout in UpdateTabs.
    holder->layout()->addWidget(shown);
    // Shown at once (a layout shows a new child only later): a hidden widget takes no focus.
    shown->show();
    // Tab goes from the tab row to the page, then on as it went from the row before.
    QWidget::setTabOrder(tabBar(), shown);
    if (hadFocus)
        shown->setFocus(Qt::TabFocusReason);
}

} // namespace vyx
