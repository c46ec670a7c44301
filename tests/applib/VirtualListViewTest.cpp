/*
 * Tests TVirtualListView, a Qt item view whose rows are read on demand from a TVirtItems list that
 * worker threads may change. Items change inside TUpdateLock brackets on the list and
 * BeginUpdate/EndUpdate brackets on the view. As these tests show, the view's row count can lag
 * behind the list until a bracket closes or a resent count is delivered. The tests follow the
 * current item and the selection by reference and Id across inserts, deletes and refills. They
 * also check that handler exceptions are contained, how keys, checks, hints and accessibility read
 * rows, and that observers attach and detach in any order.
 */
#include "applib/VirtualListViewWidgets.h"
#include "applib/MessageBeep.h"
#include "support/EventWaits.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>
#include <memory>
#include <thread>

namespace {

// An item with one text per column; column 0 is its name.
class TTextItem : public TVirtItem {
public:
    using TVirtItem::TVirtItem;
    // Column texts, in column order.
    QStringList Fields;

    // QStringList::value yields an empty string for a column the item has no text for.
    QString GetText(int Column) const override { return Fields.value(Column); }
    // Makes an empty item of the same type owned by Owner. Together with Assign, this lets an item
    // be duplicated as a TTextItem into another list.
    TSyncItem *NewInstance(TSyncItems *Owner) const override { return new TTextItem(Owner); }
    // The base class copies the shared item state first. The copy tests show the Id and checked
    // state carried over. Fields are copied only when the source is also a TTextItem.
    void Assign(const TSyncItem *Source) override
    {
        TVirtItem::Assign(Source);
        if (const auto *source = dynamic_cast<const TTextItem *>(Source))
            Fields = source->Fields;
    }
};

class TTextItems : public TVirtItems {
public:
    // Compares column 0 exactly and returns -1 when nothing matches. The read lock keeps Count and
    // Items consistent while workers may be changing the list.
    int IndexOfName(const QString &Name) const override
    {
        TReadLock lock(*this);
        for (int i = 0; i < Count(); ++i)
            if (static_cast<TTextItem *>(Items(i))->Fields.value(0) == Name)
                return i;
        return -1;
    }
};

// An id of 0 leaves the item's own Id as it is. The item is only created, and the caller must
// still add or insert it.
TTextItem *MakeItem(TSyncItems &list, const QStringList &fields, std::uint32_t id = 0)
{
    auto *item = new TTextItem(&list);
    item->Fields = fields;
    if (id != 0)
        item->SetId(id);
    return item;
}

// A view of text items with From/Subject columns, filled with names "m0".."m<n-1>", Ids 1..n.
class TestView : public TVirtualListView {
public:
    // Two captioned columns, matching the two fields that Fill gives each item.
    explicit TestView(int rows = 0) : TVirtualListView(new TTextItems, nullptr)
    {
        Columns().Add()->SetCaption("From");
        Columns().Add()->SetCaption("Subject");
        Fill(rows);
    }
    // One bracket around all the adds, so the list's change is announced once for the batch.
    // firstId lets later fills use Ids that do not collide, such as 50, 77 or 100.
    void Fill(int rows, std::uint32_t firstId = 1)
    {
        TUpdateLock bracket(*Items());
        for (int i = 0; i < rows; ++i)
            Items()->Add(MakeItem(*Items(), {QString("m%1").arg(i), QString("s%1").arg(i)},
                                  firstId + std::uint32_t(i)));
    }
    // Reads through the model as Qt does, so handlers, gone rows and caught exceptions show up
    // just as they would on screen.
    QString Text(int row, int column = 0) const
    {
        return model()->data(model()->index(row, column)).toString();
    }
    // Empty when there is no current item or it is not a TTextItem.
    QString CurrentName() const
    {
        auto *item = dynamic_cast<TTextItem *>(CurrentItem());
        return item ? item->Fields.value(0) : QString();
    }
};

// Counts beeps from the moment it is built. The destructor clears the hook so that nothing calls
// into the counter after it is destroyed.
struct BeepCounter {
    int count = 0;
    BeepCounter()
    {
        SetBeepHook([this](TBeepKind) { ++count; });
    }
    ~BeepCounter() { SetBeepHook({}); }
};

} // namespace

TEST(VirtualListView, RowsComeFromTheItems)
{
    TestView view(3);
    EXPECT_EQ(view.ItemCount(), 3);
    EXPECT_EQ(view.Text(1, 0), "m1");
    EXPECT_EQ(view.Text(2, 1), "s2");
    // RowText joins the row's column texts with a comma and a space.
    EXPECT_EQ(view.RowText(2), "m2, s2");

    // The get-item-text event answers in place of the item.
    view.OnGetItemText = [](TVirtualListView *, TVirtItem *item, int column, QString &text) {
        // Once set, the handler's text is used instead of the item's own text.
        text = static_cast<TTextItem *>(item)->Fields.value(column).toUpper();
    };
    EXPECT_EQ(view.Text(1, 1), "S1");
    view.OnGetItemText = nullptr;

    // The count follows the end of a bracket of the list.
    view.Fill(2, 100);
    EXPECT_EQ(view.ItemCount(), 5);
    EXPECT_EQ(view.Text(4), "m1");
}

TEST(VirtualListView, AGoneRowAnswersNothingAndTheCountIsSentAgain)
{
    TestView view(4);
    // Items leave without the view hearing of it (as when a worker deletes them).
    view.Items()->Delete(3);
    view.Items()->Delete(2);
    EXPECT_EQ(view.ItemCount(), 4);
    EXPECT_TRUE(view.Text(3).isEmpty());
    EXPECT_FALSE(view.model()->data(view.model()->index(3, 0), Qt::CheckStateRole).isValid());
    // Waits up to 120000 ms for the delayed count to reach the view.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.ItemCount() == 2; }, 120000));
    EXPECT_EQ(view.Text(1), "m1");
}

TEST(VirtualListView, CurrentItemIsKeptWhileRowsAreInsertedAboveIt)
{
    TestView view(5);
    view.SetItemIndex(2);
    EXPECT_EQ(view.CurrentName(), "m2");
    std::vector<QString> changes;
    // Records every change of the current item. The test expects none, because the same item stays
    // current even though its row moves.
    view.OnCurrentItemChanged = [&](TVirtualListView *, TVirtItem *item) {
        changes.push_back(static_cast<TTextItem *>(item)->Fields.value(0));
    };

    // Inside the view's bracket...
    view.BeginUpdate();
    {
        TUpdateLock bracket(*view.Items());
        view.Items()->Insert(0, MakeItem(*view.Items(), {"new0"}));
        view.Items()->Insert(0, MakeItem(*view.Items(), {"new1"}));
    }
    view.EndUpdate();
    // Two rows inserted above row 2 move the current item to row 4.
    EXPECT_EQ(view.GetItemIndex(), 4);
    EXPECT_EQ(view.CurrentName(), "m2");
    EXPECT_EQ(view.Text(4), "m2");

    // ...and with the list's bracket alone.
    {
        TUpdateLock bracket(*view.Items());
        view.Items()->Insert(1, MakeItem(*view.Items(), {"new2"}));
    }
    // One more insert above it, now with the list's bracket alone, moves it from 4 to 5.
    EXPECT_EQ(view.GetItemIndex(), 5);
    EXPECT_EQ(view.CurrentName(), "m2");
    EXPECT_TRUE(changes.empty()) << "the current item never changed";
}

// After Clear and a refill, the view finds the old current item again by Id. Id 4 now sits at row
// 1 of the order 5,4,3,2,1.
TEST(VirtualListView, ClearedAndRefilledListFindsTheCurrentItemById)
{
    TestView view(5);
    view.SetItemIndex(3);
    const std::uint32_t id = view.CurrentItemId();
    // Ids start at 1, so row 3 holds Id 4.
    EXPECT_EQ(id, 4u);

    view.BeginUpdate();
    view.Items()->Clear();
    // The same messages, read again in another order.
    {
        TUpdateLock bracket(*view.Items());
        for (std::uint32_t i : {5u, 4u, 3u, 2u, 1u})
            view.Items()->Add(MakeItem(*view.Items(), {QString("again%1").arg(i)}, i));
    }
    view.EndUpdate();
    EXPECT_EQ(view.GetItemIndex(), 1);
    EXPECT_EQ(view.CurrentName(), "again4");
    EXPECT_EQ(view.CurrentItemId(), id);

    // With a single item, row 0.
    view.BeginUpdate();
    view.Items()->Clear();
    view.Fill(1, 77);
    view.EndUpdate();
    EXPECT_EQ(view.GetItemIndex(), 0);
    EXPECT_EQ(view.CurrentItemId(), 77u);
}

TEST(VirtualListView, CurrentItemIsHeldNotMatchedByAddress)
{
    TestView view(3);
    view.SetItemIndex(1);
    TVirtItem *old = view.CurrentItem();
    std::vector<TVirtItem *> changes;
    view.OnCurrentItemChanged = [&](TVirtualListView *, TVirtItem *item) { changes.push_back(item); };

    // The current item leaves the list, and a new item comes in at its row. The view's reference
    // keeps the old item alive, so the new one cannot take its address and pass for it.
    view.Items()->Delete(1);
    EXPECT_EQ(view.CurrentItem(), old);
    // The list has let go of the item, but the view still holds it, so it is marked for freeing
    // rather than freed.
    EXPECT_TRUE(old->PendingFree());
    auto *fresh = MakeItem(*view.Items(), {"fresh"}, 900);
    view.Items()->Insert(1, fresh);
    EXPECT_NE(static_cast<TVirtItem *>(fresh), old);

    {
        TUpdateLock bracket(*view.Items()); // any change of the list: the view looks again
    }
    // The view now takes the item at its row as current, and the change handler runs exactly once,
    // with the new item.
    EXPECT_EQ(view.CurrentItem(), fresh);
    EXPECT_EQ(view.GetItemIndex(), 1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], fresh);
}

TEST(VirtualListView, AnEmptiedListForgetsTheCurrentItem)
{
    TestView view(3);
    view.SetItemIndex(2);
    // Unlike the single deletes that leave the count pending, Clear reaches the view at once. The
    // count becomes 0, there is no current item, the index is -1 and the Id is 0.
    view.Items()->Clear();
    EXPECT_EQ(view.ItemCount(), 0);
    EXPECT_EQ(view.CurrentItem(), nullptr);
    EXPECT_EQ(view.CurrentItemIndex(), -1);
    EXPECT_EQ(view.CurrentItemId(), 0u);
    view.Fill(3, 50);
    EXPECT_EQ(view.ItemCount(), 3);
}

TEST(VirtualListView, TheCurrentItemChangedHandlerMayEmptyTheList)
{
    // The handler runs while the view reads the new current item under the item's lock. A
    // handler that empties the list makes the view let go of that item: it must live until the
    // view has released the lock through it.
    TestView view(3);
    view.SetItemIndex(0);
    int calls = 0;
    view.OnCurrentItemChanged = [&](TVirtualListView *sender, TVirtItem *) {
        // Only the first call empties the list. The expected single call shows that the emptying
        // does not start another change.
        if (++calls == 1)
            sender->Items()->Clear();
    };
    view.SetItemIndex(2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(view.ItemCount(), 0);
    EXPECT_EQ(view.CurrentItem(), nullptr);
    view.Fill(2);
    // Fill takes the list's bracket again, and it only succeeds if the handler left the lock state
    // unchanged.
    EXPECT_EQ(view.Text(1), "m1") << "the list's lock was left as it was";
}

TEST(VirtualListView, HandlersThatRaiseNeverReachQt)
{
    // Qt asks for rows, keys and check changes from its event loop: what a handler raises there
    // stays in the view (the row answers nothing; the check still changes).
    TestView view(3);
    view.SetCheckboxes(true);
    view.SetItemIndex(1);
    view.OnGetItemText = [](TVirtualListView *, TVirtItem *, int, QString &) {
        throw EVoxtrailError(QStringLiteral("text failed"));
    };
    QVariant text = QStringLiteral("unset");
    // A row whose text handler throws reads as an invalid QVariant.
    EXPECT_NO_THROW(text = view.model()->data(view.model()->index(0, 0)));
    EXPECT_FALSE(text.isValid());
    EXPECT_NO_THROW(text = view.model()->data(view.model()->index(1, 0), Qt::AccessibleTextRole));
    view.OnGetItemText = nullptr;

    // The space key still checks the current item even though the change handler throws
    // afterwards.
    view.OnItemsChanged = [](TVirtualListView *) { throw std::runtime_error("handler failed"); };
    EXPECT_NO_THROW(QTest::keyClick(&view, Qt::Key_Space));
    ASSERT_NE(view.CurrentItem(), nullptr);
    EXPECT_TRUE(view.CurrentItem()->Checked());
    EXPECT_NO_THROW(view.model()->setData(view.model()->index(0, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(view.model()->data(view.model()->index(0, 0), Qt::CheckStateRole).toInt(), int(Qt::Checked));

    // Called by the program, DeleteSelected closes its brackets and passes the error on.
    view.selectionModel()->select(view.model()->index(2, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // OnItemsChanged is still the throwing handler. Both update counters go back to 0, and the
    // selected item is gone, leaving 2.
    EXPECT_THROW(view.DeleteSelected(), std::runtime_error);
    EXPECT_EQ(view.UpdateCounter(), 0);
    EXPECT_EQ(view.Items()->UpdateCount(), 0);
    EXPECT_EQ(view.ItemCount(), 2);
}

TEST(VirtualListView, ReselectByKey)
{
    TestView view(5);
    view.SetItemIndex(1);
    // The key is matched against column 0 by the list's IndexOfName. Posting WM_LV_RESELECT lets
    // the event loop apply it.
    view.SetReselectKey("m3");
    QCoreApplication::postEvent(&view, new QEvent(WM_LV_RESELECT));
    QCoreApplication::processEvents();
    EXPECT_EQ(view.GetItemIndex(), 3);
    EXPECT_EQ(view.CurrentName(), "m3");
    // A key is used once and then cleared.
    EXPECT_TRUE(view.ReselectKey().isEmpty());

    // An unknown key falls back to the current item.
    view.SetReselectKey("nobody");
    QCoreApplication::postEvent(&view, new QEvent(WM_LV_RESELECT));
    QCoreApplication::processEvents();
    EXPECT_EQ(view.GetItemIndex(), 3);
}

TEST(VirtualListView, KeysAtTheEndsBeep)
{
    TestView view(3);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testenv::kWaitMs));
    view.setFocus();
    BeepCounter beeps;
    struct Case {
        int row;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int beeps;
    };
    // A beep is expected when a move key cannot go further: Down, End or PageDown on the last row
    // (with or without Shift for Down), and Up, Home or PageUp on the first. Ctrl+Down on the last
    // row and moves away from an end stay silent.
    const std::vector<Case> cases = {
        {2, Qt::Key_Down, Qt::NoModifier, 1},      {2, Qt::Key_Down, Qt::ShiftModifier, 1},
        {2, Qt::Key_Down, Qt::ControlModifier, 0}, {2, Qt::Key_End, Qt::NoModifier, 1},
        {2, Qt::Key_PageDown, Qt::NoModifier, 1},  {1, Qt::Key_Down, Qt::NoModifier, 0},
        {0, Qt::Key_Up, Qt::NoModifier, 1},        {0, Qt::Key_Home, Qt::ShiftModifier, 1},
        {0, Qt::Key_PageUp, Qt::NoModifier, 1},    {1, Qt::Key_Up, Qt::NoModifier, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " key " << c.key << " mods "
                                        << int(c.modifiers));
        view.SetItemIndex(c.row);
        // Reset for each case, so every expectation counts only the beeps of its own key press.
        beeps.count = 0;
        QTest::keyClick(&view, c.key, c.modifiers);
        EXPECT_EQ(beeps.count, c.beeps);
    }
}

TEST(VirtualListView, SpaceTogglesChecksExceptOnTheWayUp)
{
    TestView view(0);
    view.SetCheckboxes(true);
    {
        TUpdateLock bracket(*view.Items());
        // The ".." row cannot be checked: space there beeps and leaves the box clear.
        view.Items()->Add(MakeItem(*view.Items(), {".."}));
        view.Items()->Add(MakeItem(*view.Items(), {"a"}));
        view.Items()->Add(MakeItem(*view.Items(), {"b"}));
    }
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testenv::kWaitMs));
    view.setFocus();
    BeepCounter beeps;
    auto checked = [&](int row) {
        return view.model()->data(view.model()->index(row, 0), Qt::CheckStateRole).toInt() ==
               Qt::Checked;
    };

    view.SetItemIndex(1);
    // Cleared first, so the next check proves that a space press itself marks the list modified.
    view.Items()->SetModified(false);
    QTest::keyClick(&view, Qt::Key_Space);
    EXPECT_TRUE(checked(1));
    EXPECT_TRUE(view.Items()->Modified());
    EXPECT_EQ(view.Items()->CheckedCount(), 1);
    QTest::keyClick(&view, Qt::Key_Space);
    EXPECT_FALSE(checked(1));
    EXPECT_EQ(view.Items()->CheckedCount(), 0);

    view.SetItemIndex(0);
    QTest::keyClick(&view, Qt::Key_Space);
    EXPECT_EQ(beeps.count, 1);
    EXPECT_FALSE(checked(0));

    // The check box itself, as a click sets it.
    EXPECT_TRUE(view.model()->setData(view.model()->index(2, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_TRUE(checked(2));
    EXPECT_EQ(view.Items()->CheckedCount(), 1);
}

TEST(VirtualListView, EnterAndBackspaceReachTheirHooks)
{
    TestView view(3);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testenv::kWaitMs));
    view.setFocus();
    std::vector<int> opened;
    // Return and Enter both reach OnItemDblClick with the current row's index.
    view.OnItemDblClick = [&](TVirtualListView *, int index) { opened.push_back(index); };
    view.SetItemIndex(2);
    QTest::keyClick(&view, Qt::Key_Return);
    QTest::keyClick(&view, Qt::Key_Enter);
    EXPECT_EQ(opened, (std::vector<int>{2, 2}));
}

TEST(VirtualListView, DeleteSelectedRemovesItemsAndRows)
{
    TestView view(6);
    view.SetMultiSelect(true);
    // Rows 1, 3 and 4 are selected, so m0, m2 and m5 remain.
    for (int row : {1, 3, 4})
        view.selectionModel()->select(view.model()->index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view.DeleteSelected();
    EXPECT_EQ(view.ItemCount(), 3);
    ASSERT_EQ(view.Items()->Count(), 3);
    EXPECT_EQ(view.Text(0), "m0");
    EXPECT_EQ(view.Text(1), "m2");
    EXPECT_EQ(view.Text(2), "m5");
    // No busy cursor is left behind after the delete.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// A worker inserts a row above the selection before the view has taken the new count: the
// rows the view shows by number now point one item higher, but deleting (and copying) takes the
// items the user selected, and the selection follows them when the count arrives.
TEST(VirtualListView, TheSelectionStaysOnItsItemsWhenAWorkerInsertsAbove)
{
    TestView view(6);
    view.SetMultiSelect(true);
    for (int row : {2, 4})
        view.selectionModel()->select(view.model()->index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The thread is joined, so the insert has finished before the next line runs. The view has not
    // yet taken the new count.
    const auto workerInserts = [&view](const QString &name, std::uint32_t id) {
        std::thread([&] {
            TUpdateLock bracket(*view.Items());
            view.Items()->Insert(0, MakeItem(*view.Items(), {name}, id));
        }).join();
    };
    workerInserts("new", 100);
    ASSERT_EQ(view.ItemCount(), 6) << "the count is still on its way";
    // The selected rows 2 and 4 had Ids 3 and 5. The ids stay with those items, not with the row
    // numbers, which now point at Ids 2 and 4.
    EXPECT_EQ(view.SelectedIds(), (std::vector<std::uint32_t>{3, 5}));

    TestView copies(0);
    view.CopySelection(&copies);
    ASSERT_EQ(copies.Items()->Count(), 2);
    // The copies are m2 and m4, the items the user chose, rather than m1 and m3, which the shifted
    // rows now show.
    EXPECT_EQ(copies.Text(0), "m2");
    EXPECT_EQ(copies.Text(1), "m4");

    view.DeleteSelected();
    // Six items plus the inserted one, less the two deleted, leaves five. Ids 2 and 4, shown at
    // the selected rows, survive.
    ASSERT_EQ(view.Items()->Count(), 5);
    EXPECT_EQ(view.ItemCount(), 5);
    EXPECT_EQ(view.Items()->IndexOfId(3), -1);
    EXPECT_EQ(view.Items()->IndexOfId(5), -1);
    EXPECT_NE(view.Items()->IndexOfId(2), -1);
    EXPECT_NE(view.Items()->IndexOfId(4), -1);

    // When the count arrives, the highlight moves with the items.
    view.ClearSelection();
    view.SetItemIndex(3); // "m3", Id 4
    workerInserts("newer", 101);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.ItemCount() == 6; }, 120000));
    // The newer insert lands above the current item, so row 3 becomes row 4, and the highlight
    // moves with it.
    EXPECT_EQ(view.GetItemIndex(), 4);
    EXPECT_TRUE(view.IsSelected(4));
    EXPECT_FALSE(view.IsSelected(3));
    EXPECT_EQ(view.SelectedIds(), (std::vector<std::uint32_t>{4}));
}

// The list knows no view: any number of observers watch it, and each goes when it is
// destroyed, whichever of list and observer goes first; notices still on their way then reach
// nobody.
TEST(VirtualListView, ObserversComeAndGoInAnyOrder)
{
    struct TRecorder : IVirtItemsObserver {
        std::vector<QString> Heard;
        TVirtItems *Gone = nullptr;
        // Reads the count when the notice is delivered, not when it was posted.
        void ItemsCountChanged(TVirtItems *items, bool) override { Heard.push_back(QString("count %1").arg(items->Count())); }
        void ItemsRowsChanged(TVirtItems *, int row) override { Heard.push_back(QString("rows %1").arg(row)); }
        void ItemsBeginViewUpdate(TVirtItems *) override { Heard.push_back("begin"); }
        void ItemsEndViewUpdate(TVirtItems *) override { Heard.push_back("end"); }
        void ItemsReselect(TVirtItems *) override { Heard.push_back("reselect"); }
        void ItemsNotice(TVirtItems *, QEvent::Type type) override { Heard.push_back(QString("notice %1").arg(int(type))); }
        void ItemsDestroyed(TVirtItems *items) override { Gone = items; }
    };
    // Wraps the list's bracket in the view's bracket and then posts a notice. Joining the thread
    // means every notice has been posted before the test reads anything.
    const auto workerFills = [](TVirtItems &items, int rows) {
        std::thread([&] {
            items.BeginViewUpdate();
            {
                TUpdateLock bracket(items);
                for (int i = 0; i < rows; ++i)
                    items.Add(MakeItem(items, {QString("w%1").arg(i)}));
            }
            items.EndViewUpdate();
            items.PostNotice(WM_LV_FITCOLUMNS);
        }).join();
    };

    // Two views and a window part on one list; all hear a worker's changes.
    {
        TTextItems items;
        TestView first(0);
        TestView second(0);
        first.SetItems(&items, false);
        second.SetItems(&items, false);
        TRecorder recorder;
        items.AddObserver(&recorder);
        // Adding the same observer twice counts once, so the total is three: the two views and the
        // recorder.
        items.AddObserver(&recorder); // once only
        EXPECT_EQ(items.ObserverCount(), 3);
        recorder.Heard.clear();
        workerFills(items, 3);
        // Delivers the posted notices, so the recorder hears the worker's changes in the order
        // shown.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(recorder.Heard, (std::vector<QString>{"begin", "count 3", "rows -1", "end",
                                                        QString("notice %1").arg(int(WM_LV_FITCOLUMNS))}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return first.ItemCount() == 3 && second.ItemCount() == 3; }, 120000));
        // Each view's update counter goes back to 0 after the end notice.
        EXPECT_EQ(first.UpdateCounter(), 0);
        EXPECT_EQ(second.Text(2), "w2");
        // The recorder is removed by hand before it goes out of scope, ahead of the list.
        items.RemoveObserver(&recorder);
    }

    // A view destroyed before its list, with the list's notices still on their way.
    {
        TTextItems items;
        {
            TestView view(0);
            view.SetItems(&items, false);
            workerFills(items, 2);
        }
        // The view detached itself when it was destroyed, even though its list's notices were
        // still pending.
        EXPECT_EQ(items.ObserverCount(), 0);
        QCoreApplication::sendPostedEvents();
        workerFills(items, 1); // nobody listens: nothing is posted
        QCoreApplication::sendPostedEvents();
        // All three items the workers added are there, the last added with no observer.
        EXPECT_EQ(items.Count(), 3);
    }

    // A list destroyed before its observers, with notices on their way.
    {
        TestView view(0);
        TRecorder recorder;
        auto items = std::make_unique<TTextItems>();
        view.SetItems(items.get(), false);
        items->AddObserver(&recorder);
        workerFills(*items, 2);
        TVirtItems *const address = items.get();
        // Destroying the list tells each observer. The view drops its pointer and shows no rows.
        items.reset();
        EXPECT_EQ(recorder.Gone, address);
        EXPECT_EQ(view.Items(), nullptr);
        EXPECT_EQ(view.ItemCount(), 0);
        recorder.Heard.clear();
        QCoreApplication::sendPostedEvents();
        // Notices posted before the list went are delivered to nobody.
        EXPECT_TRUE(recorder.Heard.empty());
        EXPECT_TRUE(view.Text(0).isEmpty());
    }
}

TEST(VirtualListView, CopySelectionCopiesTheItems)
{
    TestView source(4);
    TestView target(1);
    source.SetMultiSelect(true);
    source.Items()->GetVirtItem(2)->SetChecked(true);
    for (int row : {0, 2})
        source.selectionModel()->select(source.model()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The copies are added after the target's own row, making 1 + 2 = 3 rows.
    source.CopySelection(&target);
    ASSERT_EQ(target.ItemCount(), 3);
    EXPECT_EQ(target.Text(1), "m0");
    EXPECT_EQ(target.Text(2), "m2");
    TVirtItem *copy = target.Items()->GetVirtItem(2);
    TVirtItem *original = source.Items()->GetVirtItem(2);
    EXPECT_NE(copy, original);
    EXPECT_EQ(copy->Id(), original->Id());
    EXPECT_TRUE(copy->Checked());
    // Each copy belongs to the target list, while the original stays with the source.
    EXPECT_EQ(copy->Owner(), target.Items());
    EXPECT_EQ(original->Owner(), source.Items());

    // Each list frees its own: emptying the source leaves the copies whole.
    source.Items()->Clear();
    EXPECT_EQ(target.Text(2, 1), "s2");
}

TEST(VirtualListView, RangeSelectionChecksTheRange)
{
    TestView view(6);
    view.SetMultiSelect(true);
    // One range from row 1 to row 3 spans both columns, and every item in it is expected to become
    // checked.
    view.selectionModel()->select(QItemSelection(view.model()->index(1, 0), view.model()->index(3, 1)),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    for (int row = 0; row < 6; ++row)
        EXPECT_EQ(view.Items()->GetVirtItem(row)->Checked(), row >= 1 && row <= 3) << row;
}

TEST(VirtualListView, ReplacingTheItemsFreesTheOldListAndResendsTheCount)
{
    TestView view(3);
    view.SetItemIndex(1);
    auto *items = new TTextItems;
    items->Add(MakeItem(*items, {"x"}));
    // Replacing the list resets the current item and resends the count, 1 for the new list.
    view.SetItems(items);
    EXPECT_EQ(view.Items(), items);
    EXPECT_EQ(view.ItemCount(), 1);
    EXPECT_EQ(view.CurrentItem(), nullptr);
    EXPECT_EQ(view.Text(0), "x");
    // With no list at all, the view has 0 rows and reads nothing.
    view.SetItems(nullptr);
    EXPECT_EQ(view.ItemCount(), 0);
    EXPECT_TRUE(view.Text(0).isEmpty());
}

TEST(VirtualListView, FocusedRowReadsAsItsShownColumns)
{
    TestView view(3);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testenv::kWaitMs));
    // The window is made active, so the view really has focus and accessibility reports a focused
    // child.
    QApplication::setActiveWindow(&view);
    view.setFocus();
    view.SetItemIndex(2);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    QAccessibleInterface *focused = list->focusChild();
    ASSERT_NE(focused, nullptr);
    // The accessible name is the row's text, the same as RowText.
    EXPECT_EQ(focused->text(QAccessible::Name), "m2, s2");
}

TEST(VirtualListView, RowHintAndDoubleClickUseTheRowUnderTheMouse)
{
    TestView view(3);
    // The size leaves empty space below the three rows for the off-row events.
    view.resize(300, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, testenv::kWaitMs));
    std::vector<QString> asked;
    view.OnRowHint = [&](TVirtualListView *, TVirtItem *item, QString &hint) {
        asked.push_back(static_cast<TTextItem *>(item)->Fields.value(0));
        hint = QStringLiteral("hint");
        return true;
    };
    std::vector<int> opened;
    view.OnItemDblClick = [&](TVirtualListView *, int index) { opened.push_back(index); };

    const QPoint onRow1 = view.visualRect(view.model()->index(1, 0)).center();
    QHelpEvent onRow(QEvent::ToolTip, onRow1, view.viewport()->mapToGlobal(onRow1));
    QApplication::sendEvent(view.viewport(), &onRow);
    const QPoint belowRows(5, view.viewport()->height() - 5);
    QHelpEvent offRows(QEvent::ToolTip, belowRows, view.viewport()->mapToGlobal(belowRows));
    QApplication::sendEvent(view.viewport(), &offRows);
    // The hint is asked for the row under the mouse, and not for the empty space below the rows.
    EXPECT_EQ(asked, (std::vector<QString>{"m1"}));

    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, onRow1);
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, belowRows);
    // A double click below the rows opens nothing.
    EXPECT_EQ(opened, (std::vector<int>{1}));
}
