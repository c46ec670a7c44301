// The browser window on a real Maildir in a temporary folder: its panes, the road from a folder
// to a message shown and marked read, the save question, closing during a load, new windows,
// saved pane sizes, focus and what a screen reader hears.
#include <gmime/gmime.h>

#include "browser/TriForms.h"

#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "browser/GOptions.h"
#include "browser/MEditors.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "mailviews/MailViewsFixture.h"
#include "platform/Registry.h"
#include "store/OEItems.h"
#include "support/ShortcutCheck.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

using testenv::waitUntil;

namespace {

class TriForm : public TMailViewsTest {
protected:
    void SetUp() override
    {
        TMailViewsTest::SetUp();
        ASSERT_EQ(Options(), nullptr);
        OptionsDir = std::make_unique<QTemporaryDir>();
        TRegistryFile::CurrentUser().WriteString(kProgramKey, QStringLiteral("OptionsPath"), OptionsDir->path() + u'/');
        ASSERT_NE(qobject_cast<TOptions *>(CreateOptions(&TOptions::staticMetaObject)), nullptr);
        OldClock = SetTriFormClock([this] { return ClockMs; });
    }
    void TearDown() override
    {
        QList<QPointer<TTriForm>> forms;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *form = qobject_cast<TTriForm *>(w))
                forms << form;
        for (const QPointer<TTriForm> &form : forms)
            delete form.data();
        SetTriFormClock(OldClock);
        FreeGlobalObjects();
        TMailViewsTest::TearDown();
    }

    // Inbox with Count messages; returns the Inbox id.
    TFolderId FillInbox(int Count)
    {
        TOEFolders F;
        const TFolderId Inbox = F.OEFindSpecialFolder(sfInbox);
        for (int i = 0; i < Count; ++i)
            Save(F, Inbox, Message(i));
        return Inbox;
    }

    static bool Loaded(TTriForm *Form, TFolderId Folder, int Count)
    {
        return waitUntil([&] {
            TOeMesgItems *items = Form->OeItems();
            return items->FolderId() == Folder && !items->Loading() && items->Count() == Count &&
                   Form->ListView()->ItemCount() == Count;
        });
    }

    std::int64_t ClockMs = 1000;
    TMonotonicClock OldClock;
    std::unique_ptr<QTemporaryDir> OptionsDir;
};

} // namespace

TEST_F(TriForm, FirstBrowserShowsEveryPaneOnTheInbox)
{
    const TFolderId Inbox = FillInbox(3);
    TTriForm *Form = OpenFirstBrowser();
    ASSERT_TRUE(Loaded(Form, Inbox, 3));
    EXPECT_TRUE(Form->ShowTree());
    EXPECT_TRUE(Form->ShowEditor());
    EXPECT_TRUE(Form->ShowTextToolbar());
    EXPECT_NE(Form->Tree(), nullptr);
    EXPECT_NE(Form->QuickEditor(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), Form->ListView());
}
