// The message list view sorts its list on a worker while the GUI thread goes on painting and
// another worker adds rows: the last order asked for is the one the list ends in.
#include "mailviews/MesgListView.h"

#include "applib/GlobStrings.h"
#include "support/StoreNotices.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

TMesgItem *NewRow(TMesgItems &List, int I)
{
    auto *Row = static_cast<TMesgItem *>(List.CreateItem());
    Row->Subject = QStringLiteral("Subject %1").arg((I * 7919LL) % 5003);
    Row->FromRealName = QStringLiteral("Sender %1").arg((I * 104729LL) % 977);
    Row->DateSent = 1'600'000'000'000LL + static_cast<std::int64_t>((I * 15485863LL) % 100000) * 1000;
    return Row;
}

} // namespace

TEST(MesgListViewSort, SortChangesRunOffTheGuiThreadAndTheLastOneWins)
{
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
    TMesgItems List;
    {
        std::vector<TSyncItem *> Rows;
        for (int I = 0; I < 20000; ++I)
            Rows.push_back(NewRow(List, I));
        List.AddSorted(Rows);
    }
    // Not shown: painting would run Qt's own image threads, which ThreadSanitizer cannot see
    // into. The GUI thread reads rows as painting does, through the model.
    TMesgListView View;
    View.SetMesgItems(&List);
    List.UpdateViewCount();

    std::atomic<bool> Stop{false};
    std::thread Adder([&] {
        for (int I = 20000; I < 22000 && !Stop; ++I) {
            List.AddSorted({NewRow(List, I)});
            if (I % 200 == 0)
                List.UpdateViewCount();
        }
    });
    const auto ReadRows = [&] {
        QAbstractItemModel *Model = View.model();
        for (int Row = 0; Row < Model->rowCount(); Row += 97)
            (void)Model->index(Row, 0).data(Qt::DisplayRole);
    };
    for (TMessageSort Sort : {msFrom, msSubject, msDateReceived, msFromRealName, msDateSent}) {
        View.SetMessageSort(Sort);
        QCoreApplication::processEvents();
        ReadRows();
    }
    while (View.SortRunning()) {
        QCoreApplication::processEvents();
        ReadRows();
    }
    Adder.join();
    // The adder's last rows may come after the last sort has finished: the count is taken again
    // once all are in, as a parser does at its end.
    List.UpdateViewCount();
    View.WaitForSort();
    ASSERT_TRUE(testenv::waitUntil([&] { return View.ItemCount() == 22000; }));
    EXPECT_EQ(List.SortOrder().Sort, msDateSent);
    TReadLock Lock(List);
    for (int I = 1; I < List.Count(); ++I)
        ASSERT_LE(static_cast<TMesgItem *>(List.Items(I - 1))->DateSent, static_cast<TMesgItem *>(List.Items(I))->DateSent)
            << "row " << I;
}

// A list freed while its view still sorts it: the view's sort ends before any part of the list
// goes, and the view lets go of it.
TEST(MesgListViewSort, AListFreedWhileItsViewSortsItWaitsForTheSort)
{
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
    TMesgListView View;
    for (int Round = 0; Round < 3; ++Round) {
        auto List = std::make_unique<TMesgItems>();
        std::vector<TSyncItem *> Rows;
        for (int I = 0; I < 30000; ++I)
            Rows.push_back(NewRow(*List, I));
        List->AddSorted(Rows);
        View.SetMesgItems(List.get());
        View.SetMessageSort(Round % 2 ? msFrom : msSubject);
        List.reset();
        EXPECT_FALSE(View.SortRunning());
        EXPECT_EQ(View.MesgItems(), nullptr);
    }
}
