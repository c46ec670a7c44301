// A virtual list view on the GUI thread while real worker threads fill, empty and reorder its
// list. Run under AddressSanitizer and ThreadSanitizer.
//
// The views here are not shown: painting would bring in Qt's own paint threads, whose hand-offs
// ThreadSanitizer cannot see. The GUI thread reads the rows as painting and a screen reader do,
// through the model and the row text, in passes that hold the list's read lock as a paint does.
#include "applib/VirtualListViewWidgets.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

class TTextItem : public TVirtItem {
public:
    using TVirtItem::TVirtItem;
    QString Name;
    QString GetText(int Column) const override
    {
        return Column == 0 ? Name : QStringLiteral("subject of ") + Name;
    }
};

TTextItem *MakeItem(TSyncItems &list, const QString &name)
{
    auto *item = new TTextItem(&list);
    item->Name = name;
    return item;
}

class TestView : public TVirtualListView {
public:
    int updatesOff = 0;
    int updatesOn = 0;
    TestView()
    {
        Columns().Add()->SetCaption("From");
        Columns().Add()->SetCaption("Subject");
        resize(400, 300);
    }
    QString Text(int row, int column = 0) const
    {
        return model()->data(model()->index(row, column)).toString();
    }
    QString CurrentName() const
    {
        auto *item = dynamic_cast<TTextItem *>(CurrentItem());
        return item ? item->Name : QString();
    }
    // What painting asks for: a page of rows, every column, as a screen reader reads them.
    void ReadRows(int first)
    {
        BeginRowReads();
        for (int row = std::max(0, first); row < std::min(ItemCount(), first + 30); ++row) {
            (void)Text(row, 0);
            (void)Text(row, 1);
            (void)model()->data(model()->index(row, 0), Qt::CheckStateRole);
        }
        EndRowReads();
        for (int row = std::max(0, first); row < std::min(ItemCount(), first + 5); ++row)
            (void)RowText(row); // cell by cell, each read under its own lock
    }
    void ReadVisibleRows() { ReadRows(0); }
    void ReadLastRows() { ReadRows(ItemCount() - 30); }

protected:
    void SetUpdateState(bool updating) override
    {
        ++(updating ? updatesOff : updatesOn);
        TVirtualListView::SetUpdateState(updating);
    }
};

// Runs the GUI thread's event loop until done() holds; a test that would hang fails instead.
bool PumpUntil(const std::function<bool()> &done, const std::function<void()> &each = {})
{
    QElapsedTimer guard;
    guard.start();
    while (!done()) {
        if (guard.elapsed() > 120000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (each)
            each();
    }
    return true;
}

} // namespace

TEST(VirtualListViewThreads, WorkerFillsTenThousandItemsWhileTheViewReads)
{
    TestView view;
    TVirtItems *items = view.Items();
    constexpr int Total = 10000;
    std::atomic<bool> finished{false};

    std::thread worker([&] {
        for (int batch = 0; batch < Total / 100; ++batch) {
            const bool viewBracket = batch % 10 == 0;
            if (viewBracket)
                items->BeginViewUpdate();
            {
                TUpdateLock bracket(*items);
                for (int i = 0; i < 100; ++i)
                    items->Add(MakeItem(*items, QString("w%1").arg(batch * 100 + i)));
            }
            if (viewBracket)
                items->EndViewUpdate();
            if (batch % 7 == 0)
                std::this_thread::yield();
        }
        finished = true;
    });

    int scrolls = 0;
    const bool done = PumpUntil([&] { return finished && view.ItemCount() == Total; }, [&] {
        view.ReadVisibleRows();
        if (++scrolls % 3 == 0)
            view.ReadLastRows();
    });
    worker.join();
    ASSERT_TRUE(done);
    QCoreApplication::processEvents();

    EXPECT_EQ(view.ItemCount(), Total);
    EXPECT_EQ(view.UpdateCounter(), 0);
    EXPECT_TRUE(view.viewport()->updatesEnabled());
    for (int row : {0, 1, 4321, Total - 1})
        EXPECT_EQ(view.Text(row), QString("w%1").arg(row));
    EXPECT_EQ(view.RowText(Total - 1), QString("w%1, subject of w%1").arg(Total - 1));
}

TEST(VirtualListViewThreads, WorkerDeletesRowsTheViewIsReading)
{
    TestView view;
    TVirtItems *items = view.Items();
    {
        TUpdateLock bracket(*items);
        for (int i = 0; i < 3000; ++i)
            items->Add(MakeItem(*items, QString("d%1").arg(i)));
    }
    ASSERT_EQ(view.ItemCount(), 3000);
    std::atomic<bool> finished{false};

    // Deletes from the end, without telling the view, and sometimes from the front.
    std::thread worker([&] {
        for (int step = 0; step < 1000; ++step) {
            if (step % 50 == 0) {
                TUpdateLock bracket(*items);
                items->Delete(0);
            } else {
                items->Delete(items->Count() - 1);
            }
            if (step % 13 == 0)
                std::this_thread::yield();
        }
        finished = true;
    });

    const bool done = PumpUntil([&] { return finished.load(); }, [&] {
        view.ReadVisibleRows();
        view.ReadLastRows(); // the rows most likely to be gone
    });
    worker.join();
    ASSERT_TRUE(done);
    // The last rows asked for are gone: they answered nothing and the count was sent again.
    (void)view.Text(view.ItemCount() - 1);
    ASSERT_TRUE(PumpUntil([&] { return view.ItemCount() == 2000; }));
    EXPECT_EQ(view.Text(0), "d20");
    EXPECT_EQ(view.Text(1999), "d2019");
}

TEST(VirtualListViewThreads, PostedBracketsNestWithDirectCalls)
{
    TestView view;
    TVirtItems *items = view.Items();

    std::thread worker([&] {
        items->BeginViewUpdate();
        TUpdateLock bracket(*items);
        items->Add(MakeItem(*items, "posted"));
    });
    worker.join();
    view.BeginUpdate();
    std::thread closer([&] { items->EndViewUpdate(); });
    closer.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.UpdateCounter(), 1);
    EXPECT_FALSE(view.viewport()->updatesEnabled());
    EXPECT_EQ(view.ItemCount(), 0) << "the count waits for the bracket to close";
    view.EndUpdate();
    EXPECT_EQ(view.UpdateCounter(), 0);
    EXPECT_TRUE(view.viewport()->updatesEnabled());
    EXPECT_EQ(view.updatesOff, 1);
    EXPECT_EQ(view.updatesOn, 1);
    EXPECT_EQ(view.ItemCount(), 1);
    EXPECT_EQ(view.Text(0), "posted");
}

TEST(VirtualListViewThreads, CurrentItemIsKeptWhileAWorkerInsertsAboveIt)
{
    TestView view;
    TVirtItems *items = view.Items();
    {
        TUpdateLock bracket(*items);
        for (int i = 0; i < 100; ++i)
            items->Add(MakeItem(*items, QString("m%1").arg(i)));
    }
    view.SetItemIndex(50);
    ASSERT_EQ(view.CurrentName(), "m50");
    int changes = 0;
    view.OnCurrentItemChanged = [&](TVirtualListView *, TVirtItem *) { ++changes; };
    std::atomic<bool> finished{false};

    std::thread worker([&] {
        for (int i = 0; i < 40; ++i) {
            const bool viewBracket = i % 2 == 0;
            if (viewBracket)
                items->BeginViewUpdate();
            {
                TUpdateLock bracket(*items);
                items->Insert(0, MakeItem(*items, QString("new%1").arg(i)));
            }
            if (viewBracket)
                items->EndViewUpdate();
            std::this_thread::yield();
        }
        finished = true;
    });
    const bool done = PumpUntil([&] { return finished && view.ItemCount() == 140; },
                                [&] { view.ReadVisibleRows(); });
    worker.join();
    ASSERT_TRUE(done);
    QCoreApplication::processEvents();

    EXPECT_EQ(view.CurrentName(), "m50");
    EXPECT_EQ(view.GetItemIndex(), 90);
    EXPECT_EQ(view.Text(90), "m50");
    EXPECT_EQ(changes, 0);
}

TEST(VirtualListViewThreads, OnlyTheGuiThreadForgetsTheCurrentItem)
{
    TestView view;
    TVirtItems *items = view.Items();
    {
        TUpdateLock bracket(*items);
        for (int i = 0; i < 10; ++i)
            items->Add(MakeItem(*items, QString("c%1").arg(i)));
    }
    view.SetItemIndex(5);
    TVirtItem *current = view.CurrentItem();
    ASSERT_NE(current, nullptr);

    std::thread worker([&] { items->Clear(); });
    worker.join();
    // The worker emptied the list but left the view alone: the current item is still held (and
    // alive), the rows still counted, until the GUI thread takes the count.
    EXPECT_EQ(view.CurrentItem(), current);
    EXPECT_TRUE(current->PendingFree());
    EXPECT_EQ(view.ItemCount(), 10);
    EXPECT_TRUE(view.Text(5).isEmpty());

    ASSERT_TRUE(PumpUntil([&] { return view.ItemCount() == 0; }));
    EXPECT_EQ(view.CurrentItem(), nullptr);
    EXPECT_EQ(view.CurrentItemIndex(), -1);
    EXPECT_EQ(view.CurrentItemId(), 0u);
}

TEST(VirtualListViewThreads, CurrentItemStaysWhenItsRowIsNotShownYet)
{
    // A worker puts rows above the current item, and a re-selection comes before the view has
    // taken the new count: the item's row lies beyond the rows shown. It stays the current item
    // (its neighbour must not take its place), and the count to come moves the focus to it.
    struct TCase
    {
        const char *what;
        int rows;
        int current;
    };
    for (const TCase &c : {TCase{"last of ten rows", 10, 9}, TCase{"a single row", 1, 0}}) {
        TestView view;
        TVirtItems *items = view.Items();
        {
            TUpdateLock bracket(*items);
            for (int i = 0; i < c.rows; ++i)
                items->Add(MakeItem(*items, QString("m%1").arg(i)));
        }
        view.SetItemIndex(c.current);
        const QString name = QString("m%1").arg(c.current);
        ASSERT_EQ(view.CurrentName(), name) << c.what;
        int changes = 0;
        view.OnCurrentItemChanged = [&](TVirtualListView *, TVirtItem *) { ++changes; };

        std::thread worker([&] {
            TUpdateLock bracket(*items);
            items->Insert(0, MakeItem(*items, "new0"));
            items->Insert(0, MakeItem(*items, "new1"));
        });
        worker.join();
        ASSERT_EQ(view.ItemCount(), c.rows) << c.what << ": the count is still on its way";
        QEvent reselect(WM_LV_RESELECT);
        QCoreApplication::sendEvent(&view, &reselect);
        EXPECT_EQ(view.CurrentName(), name) << c.what;
        EXPECT_EQ(changes, 0) << c.what;

        ASSERT_TRUE(PumpUntil([&] { return view.ItemCount() == c.rows + 2; })) << c.what;
        QCoreApplication::processEvents();
        EXPECT_EQ(view.CurrentName(), name) << c.what;
        EXPECT_EQ(view.GetItemIndex(), c.current + 2) << c.what;
        EXPECT_EQ(changes, 0) << c.what;
    }
}
