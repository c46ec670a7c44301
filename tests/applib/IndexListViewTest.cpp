/*
 * Exercises TIndexListView, a list view that asks a subclass for each cell's text by row index and
 * column, through a test subclass over a table of strings. TTextListView maps each column to a
 * field by its caption, so texts follow a column when the header moves it, and it counts
 * SetUpdateState calls to observe the BeginUpdate/EndUpdate bracket. BeepCounter swaps in a beep
 * hook for its lifetime. The tests cover the FitColumnWidths step as a table, width limits and
 * auto-size codes, the update bracket, find and type-ahead, header drags, clicks and reorders,
 * selection styling and what the accessibility interfaces report; widgets that need real geometry
 * are shown and settled first.
 */
#include "applib/IndexListView.h"
#include "applib/MessageBeep.h"
#include "support/EventWaits.h"

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// A list view over a plain table of texts, counting its redraw switches. A column shows the
// field its caption was first added for, wherever the user moves it.
class TTextListView : public TIndexListView {
public:
    // Row texts indexed by item index; SetRows replaces them together with the item count.
    std::vector<QStringList> rows;
    // Captions in the order first added; a column's field is its caption's first position here, so
    // two columns with one caption would both read the first field.
    QStringList fields;
    // Counts SetUpdateState(true) calls, which switch redraw off; updatesOn counts the false
    // calls.
    int updatesOff = 0;
    int updatesOn = 0;

    void SetRows(std::vector<QStringList> texts)
    {
        rows = std::move(texts);
        // The rows are stored before SetItemCount, so any text request for the new count finds
        // them.
        SetItemCount(int(rows.size()));
    }
    void AddColumns(const QStringList &captions)
    {
        for (const QString &caption : captions) {
            fields << caption;
            // The caption is the only link from a column back to its field.
            Columns().Add()->SetCaption(caption);
        }
    }

protected:
    QString GetItemText(int index, int column) const override
    {
        // An out-of-range row or column yields an empty string.
        if (index < 0 || index >= int(rows.size()) || column < 0 || column >= Columns().Count())
            return QString();
        // The lookup goes by caption, not by position, so a moved column keeps its field; an
        // unknown caption gives -1, and value(-1) returns an empty string.
        const int field = fields.indexOf(Columns()[column]->Caption());
        return rows[size_t(index)].value(field);
    }
    void SetUpdateState(bool updating) override
    {
        ++(updating ? updatesOff : updatesOn);
        // Forwards to the base so the real switching still happens.
        TIndexListView::SetUpdateState(updating);
    }
};

// Counts beeps for the life of the object.
struct BeepCounter {
    int count = 0;
    BeepCounter()
    {
        // Every beep raised while the counter lives increments count, whatever its kind.
        SetBeepHook([this](TBeepKind) { ++count; });
    }
    // Clears the hook on destruction, so later beeps do not reach a destroyed counter.
    ~BeepCounter() { SetBeepHook({}); }
};

std::vector<QStringList> Mail()
{
    // Only "Bob" and "bert", in rows 1 and 2, start with b; the find and type-ahead cases rely on
    // this.
    return {{"Ann", "Hello", "12:00"},
            {"Bob", "Budget", "12:05"},
            {"bert", "Re: Budget", "12:10"},
            {"Carol", "Party", "13:00"},
            {"Dave", "Minutes", "14:00"}};
}

void ShowAndSettle(QWidget &widget)
{
    widget.show();
    // Fails the test if the window is not exposed within the shared wait; processEvents then runs
    // the events that showing queued.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, testenv::kWaitMs));
    QCoreApplication::processEvents();
}

} // namespace

// ---- the fit step as a table

struct FitCase {
    const char *name;
    // Needed widths, one per column; previous holds the widths before fitting, and the last case
    // shows them kept for a column the fit does not reach.
    std::vector<int> needed;
    std::vector<int> previous;
    int client;
    std::vector<int> expected;
};

TEST(FitColumnWidths, Table)
{
    // When the needs fit, later columns get their need and the first gets the rest: 400 − 50 − 60
    // = 290. When they do not, each case name states the rule it pins. With a client of 40, the
    // second column gets the floor of 16 and the third keeps its previous 77.
    const std::vector<FitCase> cases = {
        {"one column fills the width", {300}, {90}, 500, {500}},
        {"one column even when it needs more", {900}, {90}, 500, {500}},
        {"fits: first column takes the rest", {100, 50, 60}, {90, 90, 90}, 400, {290, 50, 60}},
        {"fits exactly", {100, 50, 60}, {90, 90, 90}, 210, {100, 50, 60}},
        {"squeezed: shared from the left", {400, 200, 200}, {90, 90, 90}, 300, {120, 90, 90}},
        {"squeezed: a narrow column keeps its need", {500, 30, 300}, {90, 90, 90}, 400,
         {154, 30, 216}},
        {"squeezed: first column near its need gets it", {150, 200, 200}, {90, 90, 90}, 450,
         {150, 150, 150}},
        {"squeezed: later columns at least 16, the rest untouched", {300, 100, 100},
         {90, 90, 77}, 40, {34, 16, 77}},
    };
    for (const FitCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FitColumnWidths(c.needed, c.previous, c.client), c.expected);
    }
}

TEST(FitColumnWidths, FilledWidthsAddUpToTheClientWidth)
{
    // Whenever every column is reached, the columns fill the width exactly.
    for (int client : {100, 333, 640, 1000}) {
        // These needs sum to 660, so a client of 1000 takes the fitting path and 100, 333 and 640
        // the squeezed one; the sum must match either way.
        const std::vector<int> fitted =
            FitColumnWidths({400, 120, 80, 60}, {90, 90, 90, 90}, client);
        int sum = 0;
        for (int w : fitted)
            sum += w;
        EXPECT_EQ(sum, client) << client;
    }
}

// ---- columns

TEST(IndexListView, ColumnWidthLimitsAndAutoSizeCodes)
{
    TTextListView view;
    view.AddColumns({"Name", "A caption much wider than any text in it"});
    view.SetRows(Mail());
    TListColumn *name = view.Columns()[0];
    TListColumn *wide = view.Columns()[1];

    name->SetMinWidth(30);
    // A width below the minimum is raised to it, in the column and in the header section alike.
    name->SetWidth(5);
    EXPECT_EQ(name->Width(), 30);
    EXPECT_EQ(view.header()->sectionSize(0), 30);
    name->SetMaxWidth(70);
    // Above the maximum, 200 is cut to 70.
    name->SetWidth(200);
    EXPECT_EQ(name->Width(), 70);
    EXPECT_EQ(view.header()->sectionSize(0), 70);

    // Negative widths stay codes and reach the view as "size yourself".
    wide->SetWidth(-2);
    EXPECT_EQ(wide->Width(), -2);
    // With -2 the section is at least the header's size hint for the long caption, and Width still
    // reports the code.
    EXPECT_GE(view.header()->sectionSize(1), view.header()->sectionSizeHint(1));
    wide->SetWidth(-1);
    EXPECT_EQ(wide->Width(), -1);
    // With -1 the section comes out narrower than the caption's hint.
    EXPECT_LT(view.header()->sectionSize(1), view.header()->sectionSizeHint(1));
}

TEST(IndexListView, AutoWidthPassFillsTheClientWidth)
{
    TTextListView view;
    // The size is set before showing, so the viewport width is known when AutoSizeColumns runs.
    view.resize(400, 300);
    view.AddColumns({"From"});
    view.SetRows(Mail());
    ShowAndSettle(view);
    view.AutoSizeColumns();
    // A single column takes the full viewport width, matching the one-column rows of the fit
    // table.
    EXPECT_EQ(view.Columns()[0]->Width(), view.viewport()->width());
    EXPECT_EQ(view.header()->sectionSize(0), view.viewport()->width());

    view.AddColumns({"Subject", "Date"});
    // A second pass after adding columns refits all three, so their sections sum to the viewport
    // width.
    view.AutoSizeColumns();
    int sum = 0;
    for (int i = 0; i < 3; ++i)
        sum += view.header()->sectionSize(i);
    EXPECT_EQ(sum, view.viewport()->width());
    // Later columns take what their longest visible text needs; the first one the rest.
    const QFontMetrics fm(view.font());
    // The expected width is the text's advance in the view font plus ColumnPadding.
    EXPECT_EQ(view.Columns()[2]->Width(), fm.horizontalAdvance("12:00") + ColumnPadding);
}

TEST(IndexListView, AutoWidthPassKeepsCaptionsReadable)
{
    TTextListView view;
    view.resize(300, 200);
    view.AddColumns({"From", "Received at the mail server"});
    view.SetRows(Mail());
    ShowAndSettle(view);
    view.AutoSizeColumns();
    // The texts of column 1 need far less than its caption: the caption sets the minimum.
    const QFontMetrics fm(view.header()->font());
    // The caption is measured in the header's font, not the view's, plus the same padding.
    const int captionWidth = fm.horizontalAdvance("Received at the mail server") + ColumnPadding;
    EXPECT_EQ(view.Columns()[1]->MinWidth(), captionWidth);
    EXPECT_EQ(view.Columns()[1]->Width(), captionWidth);
    // After the pass, the first column's maximum reads 10000.
    EXPECT_EQ(view.Columns()[0]->MaxWidth(), 10000);
}

TEST(IndexListView, FitColumnsWaitsWhileTheHeaderIsDragged)
{
    TTextListView view;
    view.resize(400, 300);
    view.AddColumns({"From", "Subject"});
    view.SetRows(Mail());
    ShowAndSettle(view);
    view.AutoSizeColumns();
    const int before0 = view.header()->sectionSize(0);
    const int before1 = view.header()->sectionSize(1);

    // A press at (5,5) in the header viewport makes SizeMoving true. While it holds, a posted
    // WM_LV_FITCOLUMNS leaves both sections alone, although the view has grown to 600.
    QTest::mousePress(view.header()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(view.SizeMoving());
    view.resize(600, 300);
    QCoreApplication::postEvent(&view, new QEvent(WM_LV_FITCOLUMNS));
    QCoreApplication::processEvents();
    EXPECT_EQ(view.header()->sectionSize(0), before0);
    EXPECT_EQ(view.header()->sectionSize(1), before1);

    QTest::mouseRelease(view.header()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(view.SizeMoving());
    // After release, the same posted event refits the sections to the new viewport width.
    QCoreApplication::postEvent(&view, new QEvent(WM_LV_FITCOLUMNS));
    QCoreApplication::processEvents();
    EXPECT_EQ(view.header()->sectionSize(0) + view.header()->sectionSize(1),
              view.viewport()->width());
}

// ---- update bracket

TEST(IndexListView, NestedBracketsSwitchRedrawOffAndOnOnce)
{
    TTextListView view;
    view.AddColumns({"From", "Subject"});
    view.SetRows(Mail());
    ShowAndSettle(view);

    // Three nested BeginUpdate calls switch redraw off on both the viewport and the header.
    for (int i = 0; i < 3; ++i)
        view.BeginUpdate();
    EXPECT_FALSE(view.viewport()->updatesEnabled());
    EXPECT_FALSE(view.header()->updatesEnabled());
    for (int i = 0; i < 3; ++i)
        view.EndUpdate();
    // Only the outermost Begin and End reach SetUpdateState, so each counter is 1.
    EXPECT_EQ(view.updatesOff, 1);
    EXPECT_EQ(view.updatesOn, 1);
    EXPECT_TRUE(view.viewport()->updatesEnabled());
    EXPECT_TRUE(view.header()->updatesEnabled());

    // Posted brackets nest with direct calls, and a stray end changes nothing.
    view.BeginUpdate();
    QCoreApplication::postEvent(&view, new QEvent(WM_LV_BEGINUPDATE));
    QCoreApplication::postEvent(&view, new QEvent(WM_LV_ENDUPDATE));
    QCoreApplication::processEvents();
    // The posted begin and end cancel out, leaving the count of 1 from the direct call.
    EXPECT_EQ(view.UpdateCounter(), 1);
    EXPECT_FALSE(view.viewport()->updatesEnabled());
    view.EndUpdate();
    // The second EndUpdate is the stray one. The counter stays 0, so the next pair still switches
    // redraw off and on, taking both counters to 3.
    view.EndUpdate();
    EXPECT_EQ(view.UpdateCounter(), 0);
    view.BeginUpdate();
    view.EndUpdate();
    EXPECT_TRUE(view.viewport()->updatesEnabled());
    EXPECT_EQ(view.updatesOff, 3);
    EXPECT_EQ(view.updatesOn, 3);
}

TEST(IndexListView, NegativeWidthsSurviveABracketAsCodes)
{
    TTextListView view;
    view.AddColumns({"From", "Subject"});
    view.SetRows(Mail());
    view.Columns()[1]->SetWidth(-1);
    view.BeginUpdate();
    // Inside a bracket, Width reports the section's pixel size in place of the -1 code.
    EXPECT_EQ(view.Columns()[1]->Width(), view.header()->sectionSize(1));
    view.EndUpdate(); // hidden: the auto-width pass does not run
    // Once the bracket ends, the -1 code is reported again.
    EXPECT_EQ(view.Columns()[1]->Width(), -1);
}

// ---- find and type-ahead

TEST(IndexListView, FindVisitsEachRowAtMostOnce)
{
    TTextListView view;
    view.AddColumns({"From"});
    struct Case {
        const char *name;
        std::vector<QStringList> rows;
        QString text;
        int start;
        bool wrap;
        int expected;
    };
    // Find ignores case and counts the start row. A start past the end reaches row 0 ("Ann") only
    // with wrap, and a negative start is tolerated. When no row matches, the answer is -1 rather
    // than an endless loop.
    const std::vector<Case> cases = {
        {"empty list with wrap", {}, "a", 0, true, -1},
        {"empty list without wrap", {}, "a", 0, false, -1},
        {"start past the end with wrap", Mail(), "a", 99, true, 0},
        {"start past the end without wrap", Mail(), "a", 99, false, -1},
        {"negative start", Mail(), "c", -5, true, 3},
        {"from the last row, wrapping", Mail(), "ann", 4, true, 0},
        {"from the last row, not wrapping", Mail(), "ann", 4, false, -1},
        {"nobody matches", Mail(), "zed", 2, true, -1},
        {"case does not matter", Mail(), "BER", 0, false, 2},
        {"the start row itself counts", Mail(), "b", 2, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same view is reused; SetRows resets the item count for each case.
        view.SetRows(c.rows);
        EXPECT_EQ(view.OwnerDataFind(c.text, c.start, c.wrap), c.expected);
    }

    // The data-find event answers first; -1 from it falls back to the view's own search.
    view.SetRows(Mail());
    // OnDataFind is asked first, and its answer is used unless it is -1.
    view.OnDataFind = [](TIndexListView *, const QString &text, int, bool) {
        return text == QStringLiteral("x") ? 4 : -1;
    };
    EXPECT_EQ(view.OwnerDataFind("x", 0, true), 4);
    // The event returns -1 for "car", so the view's own search finds Carol at row 3.
    EXPECT_EQ(view.OwnerDataFind("car", 0, true), 3);
}

TEST(IndexListView, TypeAheadStepsWrapsAndBeeps)
{
    TTextListView view;
    view.AddColumns({"From", "Subject"});
    view.SetRows(Mail());
    ShowAndSettle(view);
    view.setFocus();
    BeepCounter beeps;

    // From row 3, B finds no B row after it and wraps to Bob at row 1.
    view.SetItemIndex(3);
    QTest::keyClick(&view, Qt::Key_B);
    EXPECT_EQ(view.GetItemIndex(), 1) << "wraps round to the first B";
    QTest::keyClick(&view, Qt::Key_B);
    EXPECT_EQ(view.GetItemIndex(), 2) << "the same letter again steps on";
    // A third B wraps back to Bob, and none of the three keys beeps.
    QTest::keyClick(&view, Qt::Key_B);
    EXPECT_EQ(view.GetItemIndex(), 1);
    EXPECT_EQ(beeps.count, 0);

    // A run of keys ends once the keyboard's input interval has passed since the last key. The
    // interval is set for each step rather than waited for, so that a slow machine can neither
    // end a run early nor continue one.
    const int interval = QApplication::keyboardInputInterval();
    QApplication::setKeyboardInputInterval(0);  // the B run has ended
    // With the interval at 0, this B starts a new run.
    QTest::keyClick(&view, Qt::Key_B);
    QApplication::setKeyboardInputInterval(testenv::kWaitMs);
    QTest::keyClick(&view, Qt::Key_E); // a quick run narrows the search
    // "be" matches only "bert", at row 2.
    EXPECT_EQ(view.GetItemIndex(), 2);

    QApplication::setKeyboardInputInterval(0);
    // With the interval at 0 again, Z starts a fresh search; no row matches, so it beeps once.
    QTest::keyClick(&view, Qt::Key_Z);
    // Restores the saved interval so later tests see the usual value.
    QApplication::setKeyboardInputInterval(interval);
    EXPECT_EQ(beeps.count, 1);
    EXPECT_EQ(view.GetItemIndex(), 2) << "no match leaves the current row";
}

// ---- header

TEST(IndexListView, HeaderDragsAreClampedAndStored)
{
    TTextListView view;
    view.AddColumns({"From", "Subject"});
    view.SetRows(Mail());
    TListColumn *subject = view.Columns()[1];
    subject->SetMinWidth(40);
    subject->SetMaxWidth(120);

    view.header()->resizeSection(1, 300); // as a divider drag does
    // resizeSection acts as a drag would: the column clamps 300 to its maximum of 120 and sets the
    // section to that width.
    EXPECT_EQ(subject->Width(), 120);
    EXPECT_EQ(view.header()->sectionSize(1), 120);
    view.header()->resizeSection(1, 10);
    // 10 is raised to the minimum of 40, and 77, inside the range, is stored as it is.
    EXPECT_EQ(subject->Width(), 40);
    view.header()->resizeSection(1, 77);
    EXPECT_EQ(subject->Width(), 77);
}

TEST(IndexListView, HeaderReorderIsMirroredIntoTheColumns)
{
    TTextListView view;
    view.SetHeaderDragDrop(true);
    view.AddColumns({"From", "Subject", "Date"});
    view.SetRows(Mail());
    TListColumn *from = view.Columns()[0];
    TListColumn *date = view.Columns()[2];
    int reordered = 0;
    view.OnColumnsReordered = [&](TIndexListView *) { ++reordered; };

    view.header()->moveSection(2, 0); // the user drags "Date" to the front
    QCoreApplication::processEvents();
    EXPECT_EQ(reordered, 1);
    // After the move, the Columns collection itself is reordered, so index 0 holds the Date column
    // object.
    EXPECT_EQ(view.Columns()[0], date);
    EXPECT_EQ(view.Columns()[1], from);
    EXPECT_EQ(view.Columns()[0]->Caption(), "Date");
    EXPECT_EQ(view.model()->headerData(0, Qt::Horizontal).toString(), "Date");
    // The header's logical indexes are back to identity, so shown position and model column agree;
    // the move lives in the column order instead.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(view.header()->logicalIndex(i), i);
    EXPECT_EQ(date->Position(), 0);
    // The reorder also sets the collection's Changed flag.
    EXPECT_TRUE(view.Columns().Changed);
}

TEST(IndexListView, HeaderClicksReportTheirColumn)
{
    TTextListView view;
    view.AddColumns({"From", "Subject"});
    view.SetRows(Mail());
    ShowAndSettle(view);
    // With both columns 100 wide, x 150 falls in column 1 and x 50 in column 0.
    view.Columns()[0]->SetWidth(100);
    view.Columns()[1]->SetWidth(100);
    TListColumn *clicked = nullptr;
    int rightClicked = -1;
    view.OnColumnClick = [&](TIndexListView *, TListColumn *column) { clicked = column; };
    view.OnColumnRightClick = [&](TIndexListView *, int column, const QPoint &) {
        rightClicked = column;
    };

    QWidget *header = view.header()->viewport();
    const int y = view.header()->height() / 2;
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(150, y));
    EXPECT_EQ(clicked, view.Columns()[1]);
    // The context menu event at x 50 is sent to the header viewport, which reports column 0
    // through OnColumnRightClick.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(50, y), header->mapToGlobal(QPoint(50, y)));
    QApplication::sendEvent(header, &menu);
    EXPECT_EQ(rightClicked, 0);
}

// ---- rows, selection, drawing

TEST(IndexListView, ItemIndexFollowsFocusAndSelection)
{
    TTextListView view;
    view.AddColumns({"From"});
    view.SetRows(Mail());
    // No row is current after SetRows.
    EXPECT_EQ(view.GetItemIndex(), -1);
    std::vector<int> focused;
    view.OnItemFocused = [&](TIndexListView *, int index) { focused.push_back(index); };

    // SetItemIndex makes the row current and selected, and OnItemFocused reports each change.
    view.SetItemIndex(3);
    EXPECT_EQ(view.GetItemIndex(), 3);
    EXPECT_TRUE(view.IsSelected(3));
    view.SetItemIndex(1);
    EXPECT_FALSE(view.IsSelected(3));
    EXPECT_EQ(focused, (std::vector<int>{3, 1}));
    // -1 clears the current row and its selection.
    view.SetItemIndex(-1);
    EXPECT_EQ(view.GetItemIndex(), -1);
    EXPECT_FALSE(view.IsSelected(1));

    view.DeleteItem(4);
    EXPECT_EQ(view.ItemCount(), 4);
    // Index 7 is past the four remaining rows and leaves no current row.
    view.SetItemIndex(7);
    EXPECT_EQ(view.GetItemIndex(), -1);
}

TEST(IndexListView, SelectedRowsKeepTheirOwnStyle)
{
    TTextListView view;
    view.AddColumns({"From", "Subject"});
    view.SetRows(Mail());
    // Changes the style option for row 1 only, then returns false.
    view.OnCustomDrawItem = [](TIndexListView *, QPainter *, int index, int,
                               QStyleOptionViewItem &option) {
        if (index == 1) { // say, an unread flagged message
            option.font.setBold(true);
            option.palette.setColor(QPalette::Text, Qt::red);
        }
        return false;
    };
    view.SetHideSelection(false);
    view.SetRowSelect(true);
    view.SetItemIndex(1);
    auto *delegate = qobject_cast<TListItemDelegate *>(view.itemDelegate());
    ASSERT_NE(delegate, nullptr);

    QStyleOptionViewItem base;
    base.initFrom(&view);
    base.state |= QStyle::State_Selected;
    // The handler's style reaches a selected cell. The red text colour also becomes
    // HighlightedText, so the row keeps its colour while selected.
    const QStyleOptionViewItem styled = delegate->StyleOption(base, view.model()->index(1, 1));
    EXPECT_TRUE(styled.state & QStyle::State_Selected);
    EXPECT_TRUE(styled.font.bold());
    EXPECT_EQ(styled.palette.color(QPalette::HighlightedText), QColor(Qt::red));

    // Row 2 is untouched and keeps the palette's own highlighted-text colour.
    const QStyleOptionViewItem plain = delegate->StyleOption(base, view.model()->index(2, 1));
    EXPECT_FALSE(plain.font.bold());
    EXPECT_EQ(plain.palette.color(QPalette::HighlightedText),
              view.palette().color(QPalette::HighlightedText));

    // Without row select only the first column shows the selection; hidden selection when
    // the view has no focus.
    view.SetRowSelect(false);
    view.SetHideSelection(false);
    EXPECT_FALSE(delegate->StyleOption(base, view.model()->index(1, 1)).state & QStyle::State_Selected);
    EXPECT_TRUE(delegate->StyleOption(base, view.model()->index(1, 0)).state & QStyle::State_Selected);
    // This view was never shown or focused, so with hide selection on, even column 0 loses the
    // selected state.
    view.SetHideSelection(true);
    EXPECT_FALSE(delegate->StyleOption(base, view.model()->index(1, 0)).state & QStyle::State_Selected);
}

// ---- accessibility

TEST(IndexListView, FocusedRowReadsAsItsShownColumns)
{
    // The offscreen platform has no accessibility bridge, so Qt sends no focus events here;
    // what a screen reader asks for is the focused child and its name.
    TTextListView view;
    view.SetRowSelect(true);
    view.AddColumns({"From", "Subject", "Date"});
    view.SetRows(Mail());
    ShowAndSettle(view);
    // Activation and focus are set and checked, because the focused-child query below follows the
    // view's focus.
    QApplication::setActiveWindow(&view);
    view.setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(view.hasFocus());

    view.SetItemIndex(1);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    QAccessibleInterface *focused = list->focusChild();
    ASSERT_NE(focused, nullptr);
    // The focused child's name joins the row's shown cells with ", ".
    EXPECT_EQ(focused->text(QAccessible::Name), "Bob, Budget, 12:05");

    // The other cells read as themselves.
    QAccessibleTableInterface *table = list->tableInterface();
    ASSERT_NE(table, nullptr);
    // Cells other than the focused one name only their own text.
    EXPECT_EQ(table->cellAt(2, 1)->text(QAccessible::Name), "Re: Budget");

    // Shown order, hidden columns left out; the focus follows the keyboard.
    view.header()->moveSection(2, 0);
    QCoreApplication::processEvents();
    view.header()->hideSection(2); // "Subject", after the move
    QTest::keyClick(&view, Qt::Key_Down);
    focused = list->focusChild();
    ASSERT_NE(focused, nullptr);
    // Date now comes first and Subject is hidden. Down moves from row 1 to row 2, which reads
    // "12:10, bert".
    EXPECT_EQ(focused->text(QAccessible::Name), "12:10, bert");
}

TEST(IndexListView, EachRowIsOneItemToAScreenReaderAndOnlyAFocusedListHasAFocusedRow)
{
    // Screen readers read a table cell along its whole row (Orca speaks every showing cell of
    // it): the focused cell, whose name is the whole row already, would be followed by the row's
    // other cells. A list's cells are list items, each read by itself.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *view = new TTextListView;
    auto *other = new QLineEdit;
    layout->addWidget(view);
    layout->addWidget(other);
    view->SetRowSelect(true);
    view->AddColumns({"From", "Subject", "Date"});
    view->SetRows(Mail());
    ShowAndSettle(window);
    QApplication::setActiveWindow(&window);
    view->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(view->hasFocus());
    view->SetItemIndex(1);

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(list, nullptr);
    QAccessibleTableInterface *table = list->tableInterface();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 5);
    ASSERT_EQ(table->columnCount(), 3);
    // Column 0's cell names the whole row; the other cells name their own text.
    const QStringList names{"Bob, Budget, 12:05", "Budget", "12:05"};
    for (int column = 0; column < 3; ++column) {
        QAccessibleInterface *cell = table->cellAt(1, column);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->role(), QAccessible::ListItem) << column;
        EXPECT_EQ(cell->text(QAccessible::Name), names[column]);
        // Only column 0's cell is focused, while row select marks all three as selected.
        EXPECT_EQ(cell->state().focused, column == 0) << column;
        EXPECT_TRUE(cell->state().selected) << column;
        // Where the cell sits: the numbering of Qt's own events (a row of headers first).
        EXPECT_EQ(list->indexOfChild(cell), 2 * 3 + column);
        // Child 0 is the table itself, 1 to 3 the header row, and data row 1 starts at 2 × 3.
        EXPECT_EQ(list->child(2 * 3 + column), cell);
        EXPECT_EQ(cell->tableCellInterface()->rowIndex(), 1);
    }
    EXPECT_EQ(list->focusChild(), table->cellAt(1, 0));
    // Child 1 is the header of column 1.
    EXPECT_EQ(list->child(1)->role(), QAccessible::ColumnHeader);
    EXPECT_EQ(list->child(1)->text(QAccessible::Name), "Subject");

    // The keys elsewhere: the list's current row stays current, but not focused.
    other->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(other->hasFocus());
    for (int column = 0; column < 3; ++column)
        EXPECT_FALSE(table->cellAt(1, column)->state().focused) << column;
    view->SetItemIndex(3);
    // Moving the current row while the list lacks focus still yields no focused cell, and the list
    // reports no focus.
    EXPECT_FALSE(table->cellAt(3, 0)->state().focused);
    EXPECT_FALSE(list->state().focused);

    // A cell keeps its identity while its row moves, and goes with its row.
    QAccessibleInterface *party = table->cellAt(3, 1);
    ASSERT_EQ(party->text(QAccessible::Name), "Party");
    // The backing rows and the item count shrink together, so texts stay in line with indexes.
    view->rows.erase(view->rows.begin());
    view->DeleteItem(0);
    // The same interface object is returned for the Party cell at its new row, 2.
    EXPECT_EQ(table->cellAt(2, 1), party);
    EXPECT_EQ(party->tableCellInterface()->rowIndex(), 2);
}
