// The browser window's summaries built on worker threads (its own builder, its filled-row
// record) while the GUI thread moves through the rows and shows them in the quick editor.
#include <gmime/gmime.h>

#include "browser/TriForms.h"

#include "applib/GlobVars.h"
#include "browser/GOptions.h"
#include "mailviews/MailViewsFixture.h"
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

class TriFormThreads : public TMailViewsTest {
protected:
    void SetUp() override
    {
        TMailViewsTest::SetUp();
        OptionsDir = std::make_unique<QTemporaryDir>();
        TRegistryFile::CurrentUser().WriteString(kProgramKey, QStringLiteral("OptionsPath"), OptionsDir->path() + u'/');
        ASSERT_NE(CreateOptions(&TOptions::staticMetaObject), nullptr);
    }
    void TearDown() override
    {
        FreeGlobalObjects();
        TMailViewsTest::TearDown();
    }
    std::unique_ptr<QTemporaryDir> OptionsDir;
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
    ASSERT_TRUE(testenv::waitUntil([&] {
        return !Form->OeItems()->Loading() && Form->OeItems()->Count() == Rows && Form->ListView()->ItemCount() == Rows;
    }));
    TOeMesgItems *Items = Form->OeItems();
    std::atomic<int> Empty{0};
    std::vector<std::thread> Workers;
    for (int w = 0; w < 3; ++w)
        Workers.emplace_back([&, w] {
            for (int i = w; i < Rows; i += 2) {
                TSyncItemRef Row(Items->LockItem(i));
                auto *Item = static_cast<TMesgItem *>(Row.get());
                if (Item && Item->SummaryCaption().isEmpty())
                    ++Empty;
            }
        });
    for (int i = 0; i < Rows; i += 3) {
        Form->ListView()->SetItemIndex(i);
        QCoreApplication::processEvents();
    }
    for (std::thread &W : Workers)
        W.join();
    EXPECT_EQ(Empty.load(), 0);
    delete Form.data();
}

} // namespace
