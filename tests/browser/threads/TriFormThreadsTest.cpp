// The browser window's summaries built on worker threads (its own builder, its filled-row
// record) while the GUI thread moves through the rows and shows them in the quick editor.
#include <gmime/gmime.h>

#include "browser/TriForms.h"

#include "applib/GlobVars.h"
#include "browser/GOptions.h"
#include "mailviews/MailViewsFixture.h"
#include "browser/ProgramOptionsFixture.h"
#include "mailviews/MesgListView.h"
#include "platform/Registry.h"
#include "store/OEItems.h"

#include <QApplication>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Sets up the mail views first, then the program options; TearDown undoes the two in reverse
// order.
class TriFormThreads : public TProgramOptionsTest {
protected:
    void SetUp() override
    {
        TMailViewsTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(CreateProgramOptions(false));
    }
    void TearDown() override
    {
        FreeProgramOptions();
        TMailViewsTest::TearDown();
    }
};

TEST_F(TriFormThreads, SummariesOnWorkersWhileTheWindowShowsRows)
{
    constexpr int Rows = 120;
    TOEFolders F;
    const TFolderId Inbox = F.OEFindSpecialFolder(sfInbox);
    for (int i = 0; i < Rows; ++i)
        Save(F, Inbox, QStringLiteral("From: a%1@example.org\nSubject: Note %1\n\nFirst line %1.\nSecond line.\nAnn\n")
                           .arg(i)
                           .toUtf8());
    QPointer<TTriForm> Form = OpenFirstBrowser();
    // Waits until every row is loaded and listed, so indices 0 to 119 exist before the workers
    // lock them.
    ASSERT_TRUE(testenv::waitUntil([&] {
        return !Form->OeItems()->Loading() && Form->OeItems()->Count() == Rows && Form->ListView()->ItemCount() == Rows;
    }));
    TOeMesgItems *Items = Form->OeItems();
    std::atomic<int> Empty{0};
    std::vector<std::thread> Workers;
    // Worker w visits rows w, w+2 and so on. Workers 0 and 2 both cover the even rows from 2 up,
    // so the same row is built from two threads at once.
    for (int w = 0; w < 3; ++w)
        Workers.emplace_back([&, w] {
            for (int i = w; i < Rows; i += 2) {
                TSyncItemRef Row(Items->LockItem(i));
                auto *Item = static_cast<TMesgItem *>(Row.get());
                if (Item && Item->SummaryCaption().isEmpty())
                    ++Empty;
            }
        });
    // The GUI thread moves through every third row (0, 3, ..., 117) and processes events, so the
    // quick editor shows each row while the workers run.
    for (int i = 0; i < Rows; i += 3) {
        Form->ListView()->SetItemIndex(i);
        QCoreApplication::processEvents();
    }
    for (std::thread &W : Workers)
        W.join();
    // Every row a worker locked had a non-empty summary caption.
    EXPECT_EQ(Empty.load(), 0);
    delete Form.data();
}

} // namespace
