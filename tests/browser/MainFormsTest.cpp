// The main form: the favourites menus of every browser window with their Control+digit keys, the
// context menus of the lists and folder trees (the windows' own actions), and the folder
// commands Open, Create and Rename, on a real Maildir with real browser windows.
#include <gmime/gmime.h>

#include "browser/MainForms.h"

#include "applib/ActsEdit.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "browser/BrowserCommands.h"
#include "browser/GOptions.h"
#include "browser/TriForms.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MailViewsFixture.h"
#include "browser/ProgramOptionsFixture.h"
#include "mailviews/MesgListView.h"
#include "platform/Registry.h"
#include "store/FolderNodes.h"
#include "store/OEItems.h"
#include "support/ShortcutCheck.h"
#include "support/BoxAnswers.h"
#include "support/EventWaits.h"

#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using testenv::waitUntil;

using testenv::TBoxAnswers;

namespace {

class MainFormTest : public TProgramOptionsTest {
protected:
    void SetUp() override
    {
        TMailViewsTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(CreateProgramOptions(true));
        OldFactory = SetBrowserCommandsFactory({});
        InstallBrowserCommands();
        TBrowserCommandHooks hooks;
        hooks.AddFavorite = [](QWidget *, TFolderId) {};
        hooks.OrganiseFavorites = [](QWidget *) {};
        hooks.FolderName = [](QWidget *, QString &) { return false; };
        OldHooks = SetBrowserCommandHooks(hooks);
        OldAsker = SetFolderNameAsker([this](QString &Name) {
            AskedWith << Name;
            Name = Answer;
            return !Answer.isEmpty();
        });
        Manager = std::make_unique<TMainForm>();
        Manager->AfterConstruction();
        Work = NewFolder(QStringLiteral("Work"), 2);
    }
    void TearDown() override
    {
        for (TTaskForm *form : QList<TTaskForm *>(Manager->Forms()))
            delete form;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Manager.reset();
        SetFolderNameAsker(OldAsker);
        SetBrowserCommandHooks(OldHooks);
        SetBrowserCommandsFactory(OldFactory);
        FreeProgramOptions();
        TMailViewsTest::TearDown();
    }

    // A shown, active browser window on the Inbox with its tree, the focus in its list.
    TTriForm *OpenWindow()
    {
        auto *form = new TTriForm;
        form->SetShowTree(true);
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(form, testenv::kWaitMs));
        form->OeItems()->SetFolderId(Inbox());
        EXPECT_TRUE(waitUntil([&] { return form->OeItems()->FolderId() == Inbox() && !form->OeItems()->Loading(); }));
        form->ListView()->setFocus();
        return form;
    }
    static void Activate(TTriForm *Form)
    {
        Form->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(Form, testenv::kWaitMs));
    }
    // The tree of Form focused on folder Id.
    static TOETreeView *FocusTree(TTriForm *Form, TFolderId Id)
    {
        Activate(Form);
        TOETreeView *tree = Form->Tree();
        tree->setFocus();
        tree->SelectFolderId(Id);
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::focusWidget(), tree);
        EXPECT_TRUE(tree->SelectedNode() && tree->SelectedNode()->FolderId == Id);
        return tree;
    }
    static QList<QAction *> FavoriteItems(TTriForm *Form)
    {
        QList<QAction *> items;
        if (QMenu *menu = Form->findChild<QMenu *>(QStringLiteral("FavoritesMenu")))
            for (QAction *a : menu->actions())
                if (a->objectName().startsWith(QStringLiteral("mFavorite")))
                    items << a;
        return items;
    }
    // The menu that popped up (it is closed again on the way out).
    static QMenu *OpenPopup()
    {
        QMenu *menu = nullptr;
        waitUntil([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; });
        return menu;
    }
    static QAction *Item(const QMenu *Menu, const char *Name)
    {
        for (QAction *a : Menu->actions())
            if (a->objectName() == QLatin1String(Name))
                return a;
        return nullptr;
    }
    static QStringList Names(const QMenu *Menu)
    {
        QStringList names;
        for (QAction *a : Menu->actions())
            if (!a->isSeparator())
                names << a->objectName();
        return names;
    }

    TFolderId Inbox()
    {
        TOEFolders f;
        return f.OEFindSpecialFolder(sfInbox);
    }
    TFolderId NewFolder(const QString &Name, int Messages = 0, TFolderId Parent = FOLDERID_ROOT)
    {
        TOEFolders f;
        const TFolderId id = f.CreateFolder(Parent, Name);
        EXPECT_NE(id, FOLDERID_NONE);
        for (int i = 0; i < Messages; ++i)
            Save(f, id, Message(i));
        return id;
    }
    static QString StoreName(TFolderId Id)
    {
        TOEFolders f;
        FOLDERPROPS props;
        return f.GetFolderProps(Id, props) == srOk ? QString::fromStdString(props.szName) : QString();
    }
    static QStringList SubFolderNames(TFolderId Parent)
    {
        TOEFolders f;
        QStringList names;
        for (const FOLDERPROPS &p : f.SubFolders(Parent))
            names << QString::fromStdString(p.szName);
        return names;
    }

    std::unique_ptr<TMainForm> Manager;
    TBrowserCommandsFactory OldFactory;
    TBrowserCommandHooks OldHooks;
    TFolderNameAsker OldAsker;
    QString Answer;
    QStringList AskedWith;
    TFolderId Work = FOLDERID_NONE;
};

// A favourite with hot key 3 shows Control+3 in every browser's Favorites menu (a window opened
// later too), Control+3 opens it in the window it is pressed in, and once deleted it leaves
// every menu and its key does nothing.
TEST_F(MainFormTest, FavoriteHotKeysReachEveryBrowserAndLeaveWithTheFavorite)
{
    TTriForm *first = OpenWindow();
    TTriForm *second = OpenWindow();
    Favorites->Add(Work, 3);
    TTriForm *third = OpenWindow();
    const QKeySequence ctrl3(Qt::CTRL | Qt::Key_3);
    for (TTriForm *form : {first, second, third}) {
        const QList<QAction *> items = FavoriteItems(form);
        ASSERT_EQ(items.size(), 1) << form->windowTitle().toStdString();
        EXPECT_EQ(items[0]->shortcut(), ctrl3);
        EXPECT_TRUE(items[0]->text().contains(QStringLiteral("Work")));
        bool inTable = false;
        for (const auto &entry : form->Shortcuts().Entries())
            inTable |= entry.Action == items[0] && entry.Keys.contains(ctrl3);
        EXPECT_TRUE(inTable) << "the key lives in the window's own table";
        EXPECT_NO_SHORTCUT_CLASHES(form);
    }

    Activate(second);
    second->ListView()->setFocus();
    QTest::keyClick(second, Qt::Key_3, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return second->OeItems()->FolderId() == Work && !second->OeItems()->Loading(); }));
    EXPECT_EQ(first->OeItems()->FolderId(), Inbox()) << "only the window the key was pressed in goes there";

    Favorites->Delete(Favorites->IndexOf(Work));
    for (TTriForm *form : {first, second, third})
        EXPECT_TRUE(FavoriteItems(form).isEmpty()) << form->windowTitle().toStdString();
    Activate(first);
    first->ListView()->setFocus();
    QTest::keyClick(first, Qt::Key_3, Qt::ControlModifier);
    testenv::ProcessPostedUntilMarker();  // a switch the key had asked for would have run by now
    EXPECT_EQ(first->OeItems()->FolderId(), Inbox());
    EXPECT_FALSE(first->OeItems()->Loading());
}

// A favourite without a hot key has its item and no key; giving it one later puts the key in
// every window.
TEST_F(MainFormTest, HotKeyGivenLaterReachesOpenWindows)
{
    TTriForm *form = OpenWindow();
    Favorites->Add(Work);
    ASSERT_EQ(FavoriteItems(form).size(), 1);
    EXPECT_TRUE(FavoriteItems(form)[0]->shortcut().isEmpty());
    Favorites->SetHotKey(7, Work);
    ASSERT_EQ(FavoriteItems(form).size(), 1);
    EXPECT_EQ(FavoriteItems(form)[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_7));
}

// The Menu key and Shift+F10 on the message list open its menu at the focused row: the window's
// own edit actions (the very objects of its table, so each key stays once in the window).
TEST_F(MainFormTest, ListMenuHoldsTheWindowsOwnEditActions)
{
    TTriForm *form = OpenWindow();
    for (const auto &[key, mods] : {std::pair{Qt::Key_Menu, Qt::NoModifier}, std::pair{Qt::Key_F10, Qt::ShiftModifier}}) {
        QTest::keyClick(form->ListView(), key, mods);
        QMenu *menu = OpenPopup();
        ASSERT_NE(menu, nullptr) << "key " << key;
        EXPECT_EQ(menu->objectName(), QStringLiteral("PopupTextEdit"));
        EXPECT_FALSE(menu->accessibleName().isEmpty());
        const QStringList names = Names(menu);
        for (const char *name : {"AEditCut", "AEditCopy", "AEditPaste", "AEditDelete", "AEditSelectAll"}) {
            EXPECT_TRUE(names.contains(QString::fromLatin1(name))) << name << " in " << names.join(u',').toStdString();
            if (QAction *own = form->findChild<QAction *>(QString::fromLatin1(name))) {
                EXPECT_TRUE(menu->actions().contains(own)) << name;
            }
        }
        menu->close();
        QCoreApplication::processEvents();
        EXPECT_NO_SHORTCUT_CLASHES(form);
    }
}

// The folder tree's menu (Menu key) adds Open, Create and Rename to the tree's Cut, Copy, Paste
// and Delete; those three act on the node the menu was opened on.
TEST_F(MainFormTest, FolderMenuOpensCreatesAndRenamesOnItsNode)
{
    TTriForm *form = OpenWindow();
    TOETreeView *tree = FocusTree(form, Work);
    QTest::keyClick(tree, Qt::Key_Menu);
    QMenu *menu = OpenPopup();
    ASSERT_NE(menu, nullptr);
    const QStringList names = Names(menu);
    for (const char *name : {"mOpenFolder", "ACopyFolder", "ACutFolder", "APasteFolder", "ADeleteFolder", "mCreateFolder3",
                             "AContextRenameFolder"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(name))) << name << " in " << names.join(u',').toStdString();
    for (QAction *a : menu->actions()) {
        if (!a->isSeparator()) {
            EXPECT_FALSE(a->text().isEmpty()) << a->objectName().toStdString();
        }
    }

    // Rename: a Cyrillic name reaches the store whole (as UTF-8, not as 8-bit text).
    QAction *rename = Item(menu, "AContextRenameFolder");
    ASSERT_NE(rename, nullptr);
    EXPECT_TRUE(rename->isEnabled());
    Answer = QStringLiteral("Работа");
    rename->trigger();
    menu->close();
    EXPECT_EQ(AskedWith.value(0), QStringLiteral("Work")) << "the dialog starts with the old name";
    EXPECT_EQ(StoreName(Work), QStringLiteral("Работа"));

    // Create: a sub-folder of the node, its name as typed.
    tree = FocusTree(form, Work);
    QTest::keyClick(tree, Qt::Key_F10, Qt::ShiftModifier);
    menu = OpenPopup();
    ASSERT_NE(menu, nullptr);
    Answer = QStringLiteral("Отчёты 2026");
    ASSERT_NE(Item(menu, "mCreateFolder3"), nullptr);
    Item(menu, "mCreateFolder3")->trigger();
    menu->close();
    EXPECT_EQ(SubFolderNames(Work), QStringList{QStringLiteral("Отчёты 2026")});

    // Open: a new browser on the node's folder.
    tree = FocusTree(form, Work);
    QTest::keyClick(tree, Qt::Key_Menu);
    menu = OpenPopup();
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(Item(menu, "mOpenFolder"), nullptr);
    Item(menu, "mOpenFolder")->trigger();
    menu->close();
    ASSERT_TRUE(waitUntil([&] { return Manager->Forms().size() == 2; }));
    auto *opened = qobject_cast<TTriForm *>(Manager->Forms().last());
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(waitUntil([&] {
        return opened->OeItems()->FolderId() == Work && !opened->OeItems()->Loading() && opened->OeItems()->Count() == 2;
    })) << "the new window shows the node's folder with its two messages";
    EXPECT_TRUE(QTest::qWaitForWindowActive(opened, testenv::kWaitMs)) << "the window the user opened takes the keys";
}

// A rename the store refuses leaves the old name and says so with both names (error 21).
TEST_F(MainFormTest, RefusedRenameShowsBothNames)
{
    NewFolder(QStringLiteral("Home"));
    TTriForm *form = OpenWindow();
    FocusTree(form, Work);
    TBoxAnswers boxes;
    Answer = QStringLiteral("Home");  // taken
    ASSERT_TRUE(Manager->CanRenameFolder(false));
    Manager->RenameFolder(false);
    EXPECT_EQ(StoreName(Work), QStringLiteral("Work"));
    ASSERT_EQ(boxes.Texts.size(), 1);
    EXPECT_EQ(boxes.Texts[0], LangFormat(QStringLiteral("Error"), 21, {QStringLiteral("Work"), QStringLiteral("Home")}));
    EXPECT_TRUE(boxes.Texts[0].contains(QStringLiteral("Work")) && boxes.Texts[0].contains(QStringLiteral("Home")));
}

// The folder commands act only while a folder tree has the focus, and Rename never on the root
// or a special folder.
TEST_F(MainFormTest, FolderCommandsNeedTheTreeAndAnOrdinaryFolder)
{
    TTriForm *form = OpenWindow();
    form->ListView()->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(TMainForm::FocusedFolderTree(), nullptr);
    EXPECT_FALSE(Manager->CanRenameFolder(false));
    Answer = QStringLiteral("Never");
    Manager->RenameFolder(false);
    Manager->CreateFolder();
    EXPECT_TRUE(AskedWith.isEmpty()) << "nothing asked while the list has the focus";

    FocusTree(form, Inbox());
    EXPECT_NE(TMainForm::FocusedFolderTree(), nullptr);
    EXPECT_FALSE(Manager->CanRenameFolder(false)) << "the Inbox keeps its name";
    FocusTree(form, Work);
    EXPECT_TRUE(Manager->CanRenameFolder(false));
}

} // namespace
