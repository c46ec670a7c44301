// The browser window's commands: their menus and keys, folder history, copy and move, marking,
// folders, mbox export and import, and the dialogs they call.
#include <gmime/gmime.h>

#include "browser/BrowserCommands.h"
#include "browser/SpellDlgs.h"

#include "applib/ActsEdit.h"
#include "applib/ExtThreads.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "applib/WRichEdit.h"
#include "browser/GOptions.h"
#include "browser/MEditors.h"
#include "browser/TaskForms.h"
#include "browser/TriForms.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MailViewsFixture.h"
#include "browser/ProgramOptionsFixture.h"
#include "mailviews/MesgListView.h"
#include "platform/Registry.h"
#include "store/AdvertismentFilters.h"
#include "store/OEItems.h"
#include "support/ShortcutCheck.h"
#include "support/BoxAnswers.h"
#include "support/EventWaits.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

using testenv::waitUntil;

using testenv::TBoxAnswers;

namespace {

// The letter after a single "&" of Caption, lower-cased; null when it has none.
QChar Mnemonic(const QString &Caption)
{
    // Walks each pair of neighbouring characters. A lone "&" yields the letter after it, and a
    // trailing "&" with nothing after it is never read. For example, "Save && &Close" skips the
    // "&&" at 5 and 6, then finds "&C" and returns 'c'.
    for (int i = 0; i + 1 < Caption.size(); ++i) {
        if (Caption[i] != u'&')
            continue;
        if (Caption[i + 1] != u'&')
            return Caption[i + 1].toLower();
        // "&&" is an escaped ampersand. Stepping past its second "&" keeps that character from
        // being taken as the start of a mnemonic.
        ++i;
    }
    // A null QChar means "no letter", and the callers test for it with isNull.
    return QChar();
}

// "Menu: letter shared by A, B" for every letter used twice in one menu or on the menu bar.
QStringList MnemonicClashes(QMainWindow *Window)
{
    // The report is one line per clashing letter per place, so an empty list means every menu and
    // the bar itself are clash-free.
    QStringList clashes;
    // Only visible, non-separator actions that have a letter take part. A hidden action, such as
    // Undo without a control to undo, cannot clash. std::map keeps the letters sorted, so the
    // report's order is stable.
    auto check = [&](const QString &Where, const QList<QAction *> &Actions) {
        std::map<QChar, QStringList> byLetter;
        for (QAction *a : Actions)
            if (!a->isSeparator() && a->isVisible() && !Mnemonic(a->text()).isNull())
                byLetter[Mnemonic(a->text())] << a->text();
        // Only letters shared by two or more captions are reported, e.g. "File: n shared by &New,
        // &Next".
        for (const auto &[letter, names] : byLetter)
            if (names.size() > 1)
                clashes << Where + QStringLiteral(": ") + letter + QStringLiteral(" shared by ") + names.join(u", ");
    };
    // The top-level menu titles are checked against each other first. Then each top-level menu's
    // own entries are checked; submenus below that are not walked.
    check(QStringLiteral("menu bar"), Window->menuBar()->actions());
    for (QAction *top : Window->menuBar()->actions())
        if (QMenu *menu = top->menu())
            check(menu->title(), menu->actions());
    return clashes;
}

class CommandTableTest : public ::testing::Test {
protected:
    // Loads the English language file once for the whole suite, so captions such as "&New browser
    // window" come from it rather than from the table names.
    static void SetUpTestSuite() { GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini")); }
};

TEST_F(CommandTableTest, TableBuildsMenusInOrderWithKeysAndAdoptsTheWindowsActions)
{
    // The window is created bare, without the browser fixture, and deleted by hand at the end.
    auto *window = new TTaskForm;
    int runs = 0;
    bool enabled = false;
    // Each entry gives a name, a key, an enabled test and a handler. mSaveWindowsAndExit and mExit
    // have no handler, so they must adopt the window's existing actions. mNoSuchAction has neither
    // a handler nor an existing action to adopt.
    const std::vector<TMenuTable> tables{
        {QStringLiteral("FileMenu"),
         {{QStringLiteral("mNewBrowser"), QKeySequence(Qt::CTRL | Qt::Key_N), {}, [&] { ++runs; }, {}},
          {QStringLiteral("mSaveWindowsAndExit"), {}, {}, {}, {}},
          {QStringLiteral("mExit"), QKeySequence(Qt::ALT | Qt::Key_F4), {}, {}, {}},
          {QStringLiteral("mNoSuchAction"), {}, {}, {}, {}}}},
        {QStringLiteral("EditMenu"),
         {{QStringLiteral("ACopyTo"), QKeySequence(Qt::ALT | Qt::SHIFT | Qt::Key_C), [&] { return enabled; }, [&] { runs += 10; }, {}}}},
    };
    // The result has one slot per entry, in table order: four from FileMenu plus one from EditMenu
    // makes 5. Slot 3 is mNoSuchAction.
    const std::vector<QAction *> made = BuildCommandTables(window, tables);
    ASSERT_EQ(made.size(), 5u);
    EXPECT_EQ(made[3], nullptr);  // nothing to adopt: left out

    // The File menu lists only the three real actions; the unmatched entry leaves no empty item
    // behind.
    QMenu *file = window->FileMenu();
    QStringList names;
    for (QAction *a : file->actions())
        names << a->objectName();
    EXPECT_EQ(names, (QStringList{QStringLiteral("mNewBrowser"), QStringLiteral("mSaveWindowsAndExit"), QStringLiteral("mExit")}));
    // An adopted entry is the window's own QAction object, found by its object name, not a new
    // action.
    EXPECT_EQ(made[1], window->findChild<QAction *>(QStringLiteral("mSaveWindowsAndExit")));
    EXPECT_EQ(made[0]->text(), QStringLiteral("&New browser window"));

    // The new menu stands before Options, its caption from the language file.
    const QList<QAction *> bar = window->menuBar()->actions();
    // The new menu is found through its menu's objectName, because its caption comes from the
    // language file.
    const auto edit = std::find_if(bar.begin(), bar.end(), [](QAction *a) { return a->menu() && a->menu()->objectName() == QStringLiteral("EditMenu"); });
    ASSERT_NE(edit, bar.end());
    EXPECT_EQ((*edit)->text(), QStringLiteral("&Edit"));
    // A new table menu is placed directly before the Options menu on the bar.
    EXPECT_EQ(*(edit + 1), window->OptionsMenu()->menuAction());

    // Every key is in the window's one table.
    int keyed = 0;
    // Counts the shortcut table entries that point at the three keyed commands. 3 means each key
    // was registered once in the window's single table.
    for (const auto &entry : window->Shortcuts().Entries())
        keyed += entry.Action == made[0] || entry.Action == made[2] || entry.Action == made[4];
    EXPECT_EQ(keyed, 3);

    // A disabled command does nothing, even when its trigger comes before the update pass.
    window->show();
    // The window must be active before key clicks can reach its shortcuts.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, testenv::kWaitMs));
    // Ctrl+N runs the mNewBrowser handler, which has no enabled test: runs goes from 0 to 1.
    QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(runs, 1);
    // Forcing the action on mimics a stale enabled state from before the next update pass.
    // Triggering it still leaves runs at 1, because the enabled test (false) is asked again at
    // trigger time.
    made[4]->setEnabled(true);
    made[4]->trigger();
    EXPECT_EQ(runs, 1);
    // The update pass applies each entry's enabled test to its action.
    UpdateActions();
    EXPECT_FALSE(made[4]->isEnabled());
    enabled = true;
    // With the test now true, the update pass enables ACopyTo, and Alt+Shift+C adds 10: runs
    // becomes 11.
    UpdateActions();
    QTest::keyClick(window, Qt::Key_C, Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_EQ(runs, 11);
    EXPECT_NO_SHORTCUT_CLASHES(window);
    // On failure, the clash list is printed one line per clash.
    EXPECT_TRUE(MnemonicClashes(window).isEmpty()) << MnemonicClashes(window).join(u'\n').toStdString();
    delete window;
}

// Extensions .mbox and .mbx are kept in any letter case. Any other extension is replaced, and a
// name without one gains ".mbox". A dot in a directory name, as in "u.d", is not an extension.
// Only the last suffix is replaced, so "mail.box.txt" becomes "mail.box.mbox".
TEST(BrowserCommandsTest, ExportNameKeepsMboxExtensionsAndReplacesOthers)
{
    const struct {
        const char *Chosen, *Written;
    } cases[] = {
        {"/home/u/mail.mbox", "/home/u/mail.mbox"},
        {"/home/u/mail.mbx", "/home/u/mail.mbx"},
        {"/home/u/MAIL.MBOX", "/home/u/MAIL.MBOX"},
        {"/home/u/Mail.Mbx", "/home/u/Mail.Mbx"},
        {"/home/u/mail.txt", "/home/u/mail.mbox"},
        {"/home/u/mail", "/home/u/mail.mbox"},
        {"/home/u.d/mail", "/home/u.d/mail.mbox"},
        {"/home/u/mail.box.txt", "/home/u/mail.box.mbox"},
    };
    // The chosen name is printed on failure, so a failing case can be identified.
    for (const auto &c : cases)
        EXPECT_EQ(MboxExportFileName(QString::fromUtf8(c.Chosen)), QString::fromUtf8(c.Written)) << c.Chosen;
}

} // namespace

namespace {

// A browser window with its commands on a real Maildir, every dialog answered by the test.
class BrowserCommands : public TProgramOptionsTest {
protected:
    void SetUp() override
    {
        // The mail store base is set up first. Program options are then created before the
        // commands are installed and the hooks swapped.
        TMailViewsTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(CreateProgramOptions(true));
        // Each Set... call returns what it replaces. The old factory, hooks and common hooks are
        // kept so that TearDown can restore them in reverse order.
        OldFactory = SetBrowserCommandsFactory({});
        InstallBrowserCommands();
        // The test hooks are installed before any window is opened, so every dialog a command
        // would show is answered by a lambda below.
        OldHooks = SetBrowserCommandHooks(AllHooks());
        TCommonFormHooks common;
        // The comma operator counts the call and then returns false, i.e. the charset choice
        // reports no choice made.
        common.ChooseCharset = [this](QWidget *, TIdCharSet &) { return ++Dialogs, false; };
        common.EditorOptions = [this](QWidget *, int) { ++Dialogs; };
        common.AddFilterSample = [this](QWidget *) { ++Dialogs; };
        OldCommonHooks = SetCommonFormHooks(std::move(common));
    }
    void TearDown() override
    {
        // The forms are gathered first and then deleted. QPointer turns a form already destroyed
        // by an earlier delete into null, and delete on null does nothing. Ctrl+N in the key test
        // opens extra windows.
        QList<QPointer<TTriForm>> forms;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *form = qobject_cast<TTriForm *>(w))
                forms << form;
        for (const QPointer<TTriForm> &form : forms)
            delete form.data();
        // The hooks are restored before the options are freed and the store base is torn down, in
        // reverse of SetUp.
        SetBrowserCommandHooks(OldHooks);
        SetCommonFormHooks(OldCommonHooks);
        SetBrowserCommandsFactory(OldFactory);
        FreeProgramOptions();
        TMailViewsTest::TearDown();
    }

    TBrowserCommandHooks AllHooks()
    {
        TBrowserCommandHooks h;
        // Records whether each chooser call is for a move and which folder it started on, then
        // answers with ChosenFolder. FOLDERID_NONE stands for a cancelled choice.
        h.ChooseFolder = [this](QWidget *, TOETreeView *, bool Move, TFolderId &Folder) {
            ChooserMoves << Move;
            ChooserStart = Folder;
            Folder = ChosenFolder;
            return ChosenFolder != FOLDERID_NONE;
        };
        // An empty NewFolderName makes the name dialog count as cancelled.
        h.FolderName = [this](QWidget *, QString &Name) {
            Name = NewFolderName;
            return !Name.isEmpty();
        };
        // Each dialog hook only counts its call in Dialogs and reports success, so the tests can
        // see that a command reached its dialog.
        h.Columns = [this](QWidget *, TMesgListView *) { return ++Dialogs, true; };
        h.Sort = [this](QWidget *, TMesgListView *) { return ++Dialogs, true; };
        h.Layout = [this](QWidget *) { return ++Dialogs, true; };
        h.AddFavorite = [this](QWidget *, TFolderId) { ++Dialogs; };
        h.OrganiseFavorites = [this](QWidget *) { ++Dialogs; };
        h.SpellCheck = [this](QWidget *, TWideRichEdit *) { return ++Dialogs, true; };
        h.SpellCheckOptions = [this](QWidget *) { ++Dialogs; };
        // Every mbox file choice must offer *.mbox. Save picks the export answer; otherwise the
        // import answer is used.
        h.ChooseMboxFile = [this](QWidget *, bool Save, const QString &, const QString &, const QString &Filter) {
            EXPECT_TRUE(Filter.contains(QStringLiteral("*.mbox"))) << Filter.toStdString();
            return Save ? ExportChoice : ImportChoice;
        };
        return h;
    }

    // A shown browser window on Folder, loaded with Count rows, the focus in its list.
    TTriForm *OpenWindow(TFolderId Folder, int Count)
    {
        auto *form = new TTriForm;
        // The tree and the editor are shown so that Tree() and QuickEditor() exist for the tests
        // that use them.
        form->SetShowTree(true);
        form->SetShowEditor(true);
        form->show();
        // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that
        // returns a pointer.
        EXPECT_TRUE(QTest::qWaitForWindowActive(form, testenv::kWaitMs));
        // The folder is set after the window is shown, and it loads asynchronously, hence the wait
        // in Loaded.
        form->OeItems()->SetFolderId(Folder);
        EXPECT_TRUE(Loaded(form, Folder, Count));
        // With the list focused, commands act on the selected messages rather than on the tree's
        // folder.
        form->ListView()->setFocus();
        return form;
    }

    static bool Loaded(TTriForm *Form, TFolderId Folder, int Count)
    {
        // Both the item store and the list view must reach Count rows, and loading must have
        // finished. The view can lag behind the store, so checking only one would let a test act
        // on a stale list.
        return waitUntil([&] {
            TOeMesgItems *items = Form->OeItems();
            return items->FolderId() == Folder && !items->Loading() && items->Count() == Count &&
                   Form->ListView()->ItemCount() == Count;
        });
    }

    // Returns null when the window's commands object is not a TBrowserCommands.
    static TBrowserCommands *Commands(TTriForm *Form) { return qobject_cast<TBrowserCommands *>(Form->Commands()); }

    static void SelectRow(TTriForm *Form, int Row)
    {
        TMesgListView *list = Form->ListView();
        // Making a row current selects it. processEvents then delivers the selection signals
        // before the caller's update pass.
        list->setCurrentIndex(list->model()->index(Row, 0));
        QCoreApplication::processEvents();
    }

    TFolderId Inbox()
    {
        TOEFolders F;
        return F.OEFindSpecialFolder(sfInbox);
    }

    // Each message gets a distinct text built from the folder name and its index, e.g. "Source0"
    // for i 0, so the messages of one folder differ.
    TFolderId NewFolder(const QString &Name, int Messages = 0, TFolderId Parent = FOLDERID_ROOT)
    {
        TOEFolders F;
        const TFolderId id = F.CreateFolder(Parent, Name);
        EXPECT_NE(id, FOLDERID_NONE);
        for (int i = 0; i < Messages; ++i)
            Save(F, id, Message(i, (Name + QString::number(i)).toUtf8().constData()));
        return id;
    }

    static std::vector<FOLDERPROPS> SubFolders(TFolderId Parent)
    {
        TOEFolders F;
        return F.SubFolders(Parent);
    }

    // The files of a folder's directory (".Name" below the root, the root itself for "").
    QStringList Files(const QString &Dir, const char *Sub = "cur") const
    {
        // Sub chooses the Maildir subdirectory, "cur" or "new"; for example, Files(".Trash") lists
        // root/.Trash/cur.
        return QDir(root + u'/' + Dir + u'/' + QLatin1String(Sub)).entryList(QDir::Files);
    }

    TBrowserCommandsFactory OldFactory;
    TBrowserCommandHooks OldHooks;
    TCommonFormHooks OldCommonHooks;
    // The answer the folder chooser gives. FOLDERID_NONE makes it cancel.
    TFolderId ChosenFolder = FOLDERID_NONE;
    // The folder the last chooser call started on.
    TFolderId ChooserStart = FOLDERID_NONE;
    // One entry per chooser call, true when that call was for a move.
    QList<bool> ChooserMoves;
    QString NewFolderName;
    QString ExportChoice, ImportChoice;
    // Counts every dialog hook call, so a test can compare it before and after a command.
    int Dialogs = 0;
};

QStringList ActionNames(QMenu *Menu)
{
    QStringList names;
    for (QAction *a : Menu->actions())
        names << a->objectName();
    return names;
}

} // namespace

TEST_F(BrowserCommands, MenusHoldEveryCommandWithUniqueLettersAndKeys)
{
    TTriForm *form = OpenWindow(Inbox(), 0);
    // Menus are looked up by objectName, independent of their translated captions.
    auto menu = [&](const char *Name) { return form->findChild<QMenu *>(QString::fromLatin1(Name)); };
    ASSERT_NE(menu("EditMenu"), nullptr);
    EXPECT_EQ(ActionNames(menu("ViewMenu")),
              (QStringList{"mColumns", "mMesgSort", "mLayout", "mGoToInbox", "APrevFolder", "ANextFolder", "mReread"}));
    EXPECT_EQ(ActionNames(menu("MessageMenu")),
              (QStringList{"ASaveAsMesg", "APrevMesg", "aNextMesg", "ADeleteMesg", "aMarkAsUnRead", "aMarkAsRead", "aChangeCharset",
                           "aReloadWithoutAdFilter", "aSpellCheck"}));
    EXPECT_EQ(ActionNames(menu("FileMenu")),
              (QStringList{"mNewBrowser", "ASave", "mCreateFolder", "mRenameFolder", "mCompactFolder", "mCompactAll", "MExportToMBox",
                           "mImportFromMbox", "mSaveWindowsAndExit", "mExit"}));
    // Captions are the language file's, and every one has its letter.
    EXPECT_EQ(Commands(form)->Command(QStringLiteral("APrevMesg"))->text(), QStringLiteral("&Previous message"));
    EXPECT_EQ(Commands(form)->Command(QStringLiteral("aReloadWithoutAdFilter"))->text(),
              QStringLiteral("Reload &without advertisement filter"));
    // Every top-level menu caption needs a letter. So does every entry of every menu except the
    // Window menu, whose entries are left out of that check.
    for (QAction *top : form->menuBar()->actions()) {
        EXPECT_FALSE(Mnemonic(top->text()).isNull()) << top->text().toStdString();
        if (top->menu() && top->menu() != form->WindowMenu()) {
            for (QAction *a : top->menu()->actions())
                EXPECT_TRUE(a->isSeparator() || !Mnemonic(a->text()).isNull()) << a->objectName().toStdString();
        }
    }
    EXPECT_EQ(ActionNames(menu("OptionsMenu")),
              (QStringList{"mFont", "mEditorOptions", "mFilter", "MAddFilter", "mSpellCheckOptions"}));
    EXPECT_TRUE(MnemonicClashes(form).isEmpty()) << MnemonicClashes(form).join(u'\n').toStdString();
    EXPECT_NO_SHORTCUT_CLASHES(form);
}

TEST_F(BrowserCommands, EntriesWithoutTheirDialogAreLeftOut)
{
    // Both hook sets are cleared before the window is opened, so its commands are built with no
    // dialogs to call.
    SetBrowserCommandHooks({});
    SetCommonFormHooks({});
    TTriForm *form = OpenWindow(Inbox(), 0);
    for (const char *name : {"aChangeCharset", "mEditorOptions", "mColumns", "mMesgSort", "mLayout", "ACopyTo", "AMoveTo", "mCreateFolder", "mRenameFolder", "aSpellCheck",
                             "AAddFavorites", "AOrganiseFavorites", "mSpellCheckOptions"})
        EXPECT_EQ(form->findChild<QAction *>(QString::fromLatin1(name)), nullptr) << name;
    // The mbox file choice has the file dialogs to fall back on.
    EXPECT_NE(form->findChild<QAction *>(QStringLiteral("MExportToMBox")), nullptr);
    EXPECT_NO_SHORTCUT_CLASHES(form);
    EXPECT_TRUE(MnemonicClashes(form).isEmpty()) << MnemonicClashes(form).join(u'\n').toStdString();
}

// Every keyed command of the window fires from its key, pressed in the message list.
TEST_F(BrowserCommands, EachTableCommandFiresFromItsKey)
{
    // A new, empty folder keeps the keyed commands from acting on messages while their keys are
    // pressed.
    TTriForm *form = OpenWindow(NewFolder(QStringLiteral("Keys")), 0);
    QList<QPair<QPointer<QAction>, QKeySequence>> keyed;
    // Each keyed action's first key is collected. mExit is left out because Alt+F4 closes the
    // window; it is pressed last.
    for (const auto &entry : form->Shortcuts().Entries())
        if (entry.Action && !entry.Keys.isEmpty() && entry.Action->objectName() != QStringLiteral("mExit"))
            keyed << qMakePair(entry.Action, entry.Keys.first());
    // At least 25 keyed commands must be present, so that a table that lost its keys fails here.
    EXPECT_GE(keyed.size(), 25);
    for (const auto &[action, key] : keyed) {
        ASSERT_TRUE(action) << key.toString().toStdString();
        form->activateWindow();  // Ctrl+N opened another window
        ASSERT_TRUE(QTest::qWaitForWindowActive(form, testenv::kWaitMs));
        form->ListView()->setFocus();
        // The update pass runs first, and the action is then forced on. The test is about whether
        // the key is delivered, not whether the command may act.
        UpdateActions();
        // Whether the command may act is its own affair (it checks again); the key must reach it.
        action->setEnabled(true);
        action->setVisible(true);  // Undo and Redo hide without a control that undoes
        // Exactly one trigger means the key reached its action, and only once.
        QSignalSpy fired(action.data(), &QAction::triggered);
        // Only the first chord of the first key sequence is pressed.
        const QKeyCombination combo = key[0];
        QTest::keyClick(form->ListView(), combo.key(), combo.keyboardModifiers());
        EXPECT_EQ(fired.count(), 1) << action->objectName().toStdString() << " " << key.toString().toStdString();
        // Lets the command's queued work finish before the next key is pressed.
        QCoreApplication::processEvents();
    }
    // Alt+F4 closes the window, last.
    QPointer<TTriForm> guard = form;
    // The window may be deleted or only hidden on close; the QPointer turns null if it is deleted.
    QTest::keyClick(form->ListView(), Qt::Key_F4, Qt::AltModifier);
    EXPECT_TRUE(waitUntil([&] { return guard.isNull() || !guard->isVisible(); }));
}

TEST_F(BrowserCommands, BackTwiceThenAnotherFolderLeavesTheFirstAndTheNewOne)
{
    const TFolderId a = NewFolder(QStringLiteral("A"), 1), b = NewFolder(QStringLiteral("B"), 2), c = NewFolder(QStringLiteral("C"), 3),
                    d = NewFolder(QStringLiteral("D"), 4);
    TTriForm *form = OpenWindow(a, 1);
    form->OeItems()->SetFolderId(b);
    ASSERT_TRUE(Loaded(form, b, 2));
    form->OeItems()->SetFolderId(c);
    ASSERT_TRUE(Loaded(form, c, 3));
    QAction *back = Commands(form)->Command(QStringLiteral("APrevFolder"));
    QAction *forward = Commands(form)->Command(QStringLiteral("ANextFolder"));
    // The history is at its newest entry, c, so there is nothing to go forward to.
    UpdateActions();
    EXPECT_FALSE(forward->isEnabled());
    // Alt+Left steps back twice: from c to b, then to a.
    QTest::keyClick(form->ListView(), Qt::Key_Left, Qt::AltModifier);
    ASSERT_TRUE(Loaded(form, b, 2));
    QTest::keyClick(form->ListView(), Qt::Key_Left, Qt::AltModifier);
    ASSERT_TRUE(Loaded(form, a, 1));
    UpdateActions();
    // a is the oldest entry, so back is disabled and forward is enabled.
    EXPECT_FALSE(back->isEnabled());
    EXPECT_TRUE(forward->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), form->ListView());

    // Opening d while standing at a drops the forward entries b and c. The history becomes {a, d}.
    form->OeItems()->SetFolderId(d);
    ASSERT_TRUE(Loaded(form, d, 4));
    EXPECT_EQ(Commands(form)->History().Folders(), (std::vector<TFolderId>{a, d}));
    UpdateActions();
    EXPECT_FALSE(forward->isEnabled());
    EXPECT_TRUE(back->isEnabled());
    QTest::keyClick(form->ListView(), Qt::Key_Right, Qt::AltModifier);  // disabled: nothing
    // Back from d returns to a, the only entry left before it.
    QTest::keyClick(form->ListView(), Qt::Key_Left, Qt::AltModifier);
    EXPECT_TRUE(Loaded(form, a, 1));
}

TEST_F(BrowserCommands, CopyAndMoveToTakeMessagesFromTheListAndTheFolderFromTheTree)
{
    const TFolderId source = NewFolder(QStringLiteral("Source"), 3);
    const TFolderId target = NewFolder(QStringLiteral("Target"));
    const TFolderId moveTarget = NewFolder(QStringLiteral("MoveTarget"));
    TTriForm *form = OpenWindow(source, 3);
    // The chooser will answer with Target for both the copy and the move.
    ChosenFolder = target;

    SelectRow(form, 0);
    const std::vector<std::uint32_t> ids = form->ListView()->SelectedIds();
    ASSERT_EQ(ids.size(), 1u);
    UpdateActions();
    // Alt+Shift+C copies the selected message. The chooser is asked once with Move false, and the
    // source keeps all 3 messages.
    QTest::keyClick(form->ListView(), Qt::Key_C, Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_EQ(ChooserMoves, QList<bool>{false});
    EXPECT_EQ(ChooserStart, source);  // nothing chosen yet: the window's folder
    EXPECT_EQ(Messages(target).size(), 1u);
    EXPECT_EQ(Messages(source).size(), 3u);
    EXPECT_EQ(QApplication::focusWidget(), form->ListView());

    SelectRow(form, 1);
    UpdateActions();
    // Ctrl+Shift+V moves the second row: Target rises to 2 and Source falls to 2.
    QTest::keyClick(form->ListView(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(ChooserStart, target);  // the folder chosen last
    EXPECT_EQ(Messages(target).size(), 2u);
    EXPECT_EQ(Messages(source).size(), 2u);

    // The tree focused: the folder itself goes, copied and then moved into Target.
    TOETreeView *tree = form->Tree();
    ASSERT_NE(tree, nullptr);
    // With the tree focused, the commands act on the tree's folder instead of the messages.
    tree->setFocus();
    tree->SelectFolderId(source);
    QCoreApplication::processEvents();
    UpdateActions();
    QTest::keyClick(tree, Qt::Key_C, Qt::AltModifier | Qt::ShiftModifier);
    // The folder copy appears in the store asynchronously, so the test waits for Target to have
    // one subfolder.
    ASSERT_TRUE(waitUntil([&] { return SubFolders(target).size() == 1; }));
    const TFolderId copy = SubFolders(target)[0].dwFolderId;
    // The copy holds the 2 messages left in Source.
    EXPECT_EQ(Messages(copy).size(), 2u);
    EXPECT_EQ(Messages(source).size(), 2u);
    // The tree takes the new folder from the store's notice; a selection made before that could
    // be moved by it.
    ASSERT_TRUE(waitUntil([&] { return tree->TreeModel()->Find(copy) != nullptr; }));

    ChosenFolder = moveTarget;
    tree->setFocus();
    tree->SelectFolderId(source);
    // The move must start from Source being the tree's current folder, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return tree->FolderId() == source; }));
    UpdateActions();
    QTest::keyClick(tree, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return SubFolders(moveTarget).size() == 1; }));
    // A moved folder keeps its id under the new parent.
    EXPECT_EQ(SubFolders(moveTarget)[0].dwFolderId, source);  // moved, not copied
    // Four chooser calls: copy messages, move messages, copy folder, move folder.
    EXPECT_EQ(ChooserMoves, (QList<bool>{false, true, false, true}));
    // Source no longer sits at the root. Target's copy also bears the name Source, but it is not
    // at the root.
    for (const FOLDERPROPS &p : SubFolders(FOLDERID_ROOT))
        EXPECT_NE(p.szName, "Source");

    // Into Target, which holds the copy of the same name: the store refuses and the box says why.
    ASSERT_TRUE(waitUntil([&] {
        // The move into Target must start only after the tree shows Source under MoveTarget.
        TFolderNode *node = tree->TreeModel()->Find(source);
        return node && node->Parent() && node->Parent()->FolderId == moveTarget;
    }));
    ChosenFolder = target;
    tree->setFocus();
    tree->SelectFolderId(source);
    QCoreApplication::processEvents();
    UpdateActions();
    {
        // The box is answered with OK, and its text is recorded.
        TBoxAnswers ok(mrOk);
        QTest::keyClick(tree, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
        // The refusal is reported through OutlookError's MoveFailed text, filled with the store's
        // text for srExists.
        EXPECT_EQ(ok.Texts, QStringList{LangFormat(QStringLiteral("OutlookError"), QStringLiteral("MoveFailed"),
                                                   {StoreResultText(srExists)})});
    }
    // After the refusal, the folder is still under MoveTarget.
    EXPECT_EQ(form->OeItems()->Folders().FindParentFolder(source), moveTarget);
}

// Move to with the focus in the preview (neither the tree nor the list) moves the selected
// messages, which is what the command's enabled state promised, never the folder.
TEST_F(BrowserCommands, MoveToFromTheEditorMovesTheSelectedMessagesNotTheFolder)
{
    const TFolderId source = NewFolder(QStringLiteral("Source"), 2);
    const TFolderId target = NewFolder(QStringLiteral("Target"));
    TTriForm *form = OpenWindow(source, 2);
    ChosenFolder = target;
    SelectRow(form, 0);
    ASSERT_NE(form->QuickEditor(), nullptr);
    QWidget *body = form->QuickEditor()->BodyEdit();
    body->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), body);
    // The row selected in the list keeps Move to enabled while the body of the preview holds the
    // focus.
    UpdateActions();
    ASSERT_TRUE(Commands(form)->Command(QStringLiteral("AMoveTo"))->isEnabled());
    QTest::keyClick(body, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Messages(target).size(), 1u);
    EXPECT_EQ(Messages(source).size(), 1u);
    // No subfolder appears in Target, so the folder itself was not moved.
    EXPECT_TRUE(SubFolders(target).empty());
    EXPECT_EQ(QApplication::focusWidget(), body);
}

TEST_F(BrowserCommands, DeleteMovesToTrashAndMarkingRenamesTheFile)
{
    const TFolderId inbox = Inbox();
    TOEFolders F;
    Save(F, inbox, Message(1));
    Save(F, inbox, Message(2));
    TTriForm *form = OpenWindow(inbox, 2);
    // A new message may sit in "cur" or "new", so both are counted.
    ASSERT_EQ(Files(QString(), "cur").size() + Files(QString(), "new").size(), 2);

    // Marking read and unread renames the selected message's file.
    SelectRow(form, 0);
    // selectAll after a current row, so that marking acts on both messages.
    form->ListView()->selectAll();
    UpdateActions();
    Commands(form)->Command(QStringLiteral("aMarkAsRead"))->trigger();
    // A Maildir file name carries its flags after ":2,". section gives the text after that
    // separator, or empty when it is absent. For example, "x:2,S" gives "S". Sorting makes the
    // order of the files irrelevant.
    auto flags = [&] {
        QStringList all = Files(QString(), "cur") + Files(QString(), "new");
        QStringList suffixes;
        for (const QString &f : all)
            suffixes << f.section(QStringLiteral(":2,"), 1);
        suffixes.sort();
        return suffixes;
    };
    // Both files now carry S, and the unread count drops to 0.
    EXPECT_TRUE(waitUntil([&] { return flags() == QStringList{QStringLiteral("S"), QStringLiteral("S")}; })) << flags().join(u' ').toStdString();
    EXPECT_TRUE(waitUntil([&] { return form->OeItems()->UnreadCount() == 0; }));
    SelectRow(form, 1);
    UpdateActions();
    Commands(form)->Command(QStringLiteral("aMarkAsUnRead"))->trigger();
    // One file has lost its S. The empty string sorts before "S", giving {"", "S"}.
    EXPECT_TRUE(waitUntil([&] { return flags() == QStringList{QString(), QStringLiteral("S")}; })) << flags().join(u' ').toStdString();

    // Ctrl+D deletes the selected message: its file goes to Deleted.
    SelectRow(form, 0);
    UpdateActions();
    QTest::keyClick(form->ListView(), Qt::Key_D, Qt::ControlModifier);
    // The deleted file lands in the Trash folder's "cur", and the list reloads with 1 row.
    EXPECT_TRUE(waitUntil([&] { return Files(QStringLiteral(".Trash")).size() == 1; }));
    EXPECT_TRUE(Loaded(form, inbox, 1));
}

TEST_F(BrowserCommands, ExportNamesTheFileAsAMailboxAsksBeforeReplacingAndImportsBack)
{
    const TFolderId source = NewFolder(QStringLiteral("Source"), 3);
    const TFolderId target = NewFolder(QStringLiteral("Target"));
    TTriForm *form = OpenWindow(source, 3);
    QTemporaryDir dir;
    // Each export sets the file dialog's answer, runs the update pass, then triggers the command.
    auto exportTo = [&](const QString &Chosen) {
        ExportChoice = dir.filePath(Chosen);
        UpdateActions();
        Commands(form)->Command(QStringLiteral("MExportToMBox"))->trigger();
    };

    // A name without an extension is written as "plain.mbox", and the window remembers the
    // directory.
    exportTo(QStringLiteral("plain"));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("plain.mbox"))));
    EXPECT_EQ(form->UnixBoxPath(), dir.path());
    // "notes.txt" is written as notes.mbox, and no .txt file is created.
    exportTo(QStringLiteral("notes.txt"));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("notes.mbox"))));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("notes.txt"))));
    // Both .mbx and .MBOX are kept exactly as chosen.
    exportTo(QStringLiteral("kept.mbx"));
    exportTo(QStringLiteral("KEPT.MBOX"));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("kept.mbx"))));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("KEPT.MBOX"))));

    // "old.txt" becomes "old.mbox", which is there already: the user is asked first.
    const QString old = dir.filePath(QStringLiteral("old.mbox"));
    // The existing old.mbox receives content that is not mbox, so an overwrite would show.
    SaveBytesToFile(old, "keep me");
    {
        // Answering No to the replace question must leave the file as it was.
        TBoxAnswers no(mrNo);
        exportTo(QStringLiteral("old.txt"));
        // Exactly one question, and it names the full path of old.mbox, not the "old.txt" chosen.
        ASSERT_EQ(no.Texts.size(), 1);
        EXPECT_TRUE(no.Texts[0].contains(old)) << no.Texts[0].toStdString();
    }
    EXPECT_EQ(FileBytes(old), QByteArray("keep me"));
    {
        // Answering Yes replaces the file after the same single question.
        TBoxAnswers yes(mrYes);
        exportTo(QStringLiteral("old.txt"));
        EXPECT_EQ(yes.Texts.size(), 1);
    }
    // The replaced file starts with "From ", as an mbox does. The directory then holds exactly
    // five files, plain.mbox, notes.mbox, kept.mbx, KEPT.MBOX and old.mbox. QDir::Hidden also
    // counts any dot-named temporary file left behind.
    EXPECT_TRUE(FileBytes(old).startsWith("From "));
    // Written through a temporary file that was renamed: nothing else is left in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 5);

    // A folder that cannot take the file: the user is told, nothing is pretended.
    {
        // A path whose directories do not exist yields one message box and no file.
        TBoxAnswers ok(mrOk);
        exportTo(QStringLiteral("missing/sub/file"));
        EXPECT_EQ(ok.Texts.size(), 1);
    }
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("missing/sub/file.mbox"))));

    // The file read back into another folder gives the same messages.
    form->OeItems()->SetFolderId(target);
    ASSERT_TRUE(Loaded(form, target, 0));
    // old.mbox holds Source's 3 messages from the export answered with Yes.
    ImportChoice = old;
    UpdateActions();
    Commands(form)->Command(QStringLiteral("mImportFromMbox"))->trigger();
    ASSERT_TRUE(Loaded(form, target, 3));
    // The imported messages equal the originals, compared as Messages lists for both folders.
    EXPECT_EQ(Messages(target), Messages(source));
}

TEST_F(BrowserCommands, CreateFolderTakesAnyNameAndReportsARefusalWithTheName)
{
    TTriForm *form = OpenWindow(Inbox(), 0);
    QAction *create = Commands(form)->Command(QStringLiteral("mCreateFolder"));
    // The name has non-ASCII letters, so the name must pass through unchanged.
    NewFolderName = QStringLiteral("Grüße 日本");
    UpdateActions();
    // Shift+F7 runs Create folder, which gets its name from the FolderName hook.
    QTest::keyClick(form->ListView(), Qt::Key_F7, Qt::ShiftModifier);
    const TFolderId parent = form->OeItems()->FolderId();
    // Counts the subfolders of the window's folder that have exactly the new name: 1 means it was
    // created once.
    auto named = [&] {
        int n = 0;
        for (const FOLDERPROPS &p : SubFolders(parent))
            n += QString::fromStdString(p.szName) == NewFolderName;
        return n;
    };
    EXPECT_EQ(named(), 1);

    // The same name again: the store refuses, and the box names the folder.
    {
        // A second creation with the same name is refused. The box, answered OK, must carry the
        // name.
        TBoxAnswers ok(mrOk);
        create->trigger();
        ASSERT_EQ(ok.Texts.size(), 1);
        EXPECT_EQ(ok.Texts[0], LangFormat(QStringLiteral("OutlookError"), 10, {NewFolderName}));
        EXPECT_TRUE(ok.Texts[0].contains(NewFolderName));
    }
    // Still exactly one folder of that name after the refusal.
    EXPECT_EQ(named(), 1);
    EXPECT_EQ(QApplication::focusWidget(), form->ListView());
}

// F6 renames an ordinary folder chosen in the folder tree, starting from its name; from the
// message list, or on the root or a special folder, it renames nothing. The File menu opened
// from the keyboard offers it exactly then.
TEST_F(BrowserCommands, RenameFolderIsForAnOrdinaryFolderChosenInTheTree)
{
    const TFolderId work = NewFolder(QStringLiteral("Work"));
    TTriForm *form = OpenWindow(work, 0);
    int asked = 0;
    QString started;
    // The current test hooks are copied, and only FolderName is replaced. This is set after the
    // window exists, and the rename below still reaches this lambda.
    TBrowserCommandHooks hooks = BrowserCommandHooks();
    hooks.FolderName = [&](QWidget *, QString &Name) {
        ++asked;
        started = Name;
        Name = QStringLiteral("Arbeit ü");
        return true;
    };
    SetBrowserCommandHooks(hooks);
    QAction *rename = Commands(form)->Command(QStringLiteral("mRenameFolder"));
    ASSERT_NE(rename, nullptr);
    QMenu *fileMenu = form->FileMenu();
    // Opens File with Alt+F and reads Rename's state while the menu is open, without a separate
    // update pass. It then closes the menu and the bar, and brings the focus back to Focused
    // before the next keys.
    auto fileMenuOffersRename = [&](QWidget *Focused) {
        QTest::keyClick(form, Qt::Key_F, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return fileMenu->isVisible(); }, 30000));
        const bool offered = rename->isEnabled() && rename->isVisible();
        QTest::keyClick(fileMenu, Qt::Key_Escape);
        QTest::keyClick(form->menuBar(), Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !fileMenu->isVisible() && QApplication::focusWidget() == Focused; }, 30000));
        // The offscreen platform hands the window's activation to a popup and may give it back
        // late: the window is made active again before the next keys.
        form->activateWindow();
        Focused->setFocus();
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == Focused; }, 30000));
        return offered;
    };

    // The list has the focus, its folder an ordinary one: nothing to rename from here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == form->ListView(); }, 30000));
    UpdateActions();
    EXPECT_FALSE(rename->isEnabled());
    // From the message list, the menu does not offer Rename, and F6 never asks for a name.
    EXPECT_FALSE(fileMenuOffersRename(form->ListView()));
    QTest::keyClick(form->ListView(), Qt::Key_F6);
    EXPECT_EQ(asked, 0);

    TOETreeView *tree = form->Tree();
    ASSERT_NE(tree, nullptr);
    tree->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == tree; }, 30000));
    TOEFolders F;
    // The Inbox and Deleted folders are special: Rename stays disabled on them, and F6 asks
    // nothing.
    for (const TFolderId special : {F.OEFindSpecialFolder(sfInbox), F.OEFindSpecialFolder(sfDeleted)}) {
        tree->SelectFolderId(special);
        QCoreApplication::processEvents();
        UpdateActions();
        EXPECT_FALSE(rename->isEnabled()) << special;
        QTest::keyClick(tree, Qt::Key_F6);
        EXPECT_EQ(asked, 0) << special;
    }

    tree->SelectFolderId(work);
    QCoreApplication::processEvents();
    // For the ordinary folder Work chosen in the tree, the menu offers Rename. F6 then asks once,
    // starting from the name "Work".
    EXPECT_TRUE(fileMenuOffersRename(tree));
    QTest::keyClick(tree, Qt::Key_F6);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(started, QStringLiteral("Work"));
    FOLDERPROPS props;
    // The new name, with its non-ASCII letter, is stored in the folder's properties.
    ASSERT_EQ(F.GetFolderProps(work, props), srOk);
    EXPECT_EQ(QString::fromStdString(props.szName), QStringLiteral("Arbeit ü"));
}

TEST_F(BrowserCommands, CompactSucceedsWithNothingToDo)
{
    TTriForm *form = OpenWindow(Inbox(), 0);
    // The shared test checks fail on any box.
    Commands(form)->Command(QStringLiteral("mCompactFolder"))->trigger();
    // Compacting an empty Inbox, and then all folders, must finish without any box.
    Commands(form)->Command(QStringLiteral("mCompactAll"))->trigger();
    QCoreApplication::processEvents();
}

// The advertisement cut is left out of one load by the load's own parameter: the option stays
// on the whole time (parser threads read it).
TEST_F(BrowserCommands, ReloadWithoutAdFilterShowsTheFooterAndLeavesTheOptionOn)
{
    const QString footer = QStringLiteral("Get your own free mailbox today at mail.example.net");
    // The footer is registered as an advertisement sample, so normal display cuts it from the
    // body.
    AdSamples().Add(footer);
    TOEFolders F;
    const TFolderId inbox = Inbox();
    Save(F, inbox,
         "From: a@example.org\nTo: b@example.org\nSubject: hello\n\nThe real text.\n\n" + footer.toUtf8() + "\n");
    TTriForm *form = OpenWindow(inbox, 1);
    SelectRow(form, 0);
    TWideRichEdit *body = form->QuickEditor()->BodyEdit();
    ASSERT_TRUE(waitUntil([&] { return body->toPlainText().contains(QStringLiteral("The real text.")); }));
    // The real text is shown, but the footer is cut by the filter.
    EXPECT_FALSE(body->toPlainText().contains(footer));

    // The option as the editor sees it while it shows the text again.
    bool seenOff = false;
    // Records whether the option was ever off while the editor's text changed during the reload.
    QObject::connect(body, &QTextEdit::textChanged, body, [&] { seenOff |= !ProgramOptions()->AdvertismentFilter(); });
    UpdateActions();
    QAction *reload = Commands(form)->Command(QStringLiteral("aReloadWithoutAdFilter"));
    ASSERT_TRUE(reload->isEnabled());
    // Ctrl+Shift+A reloads without the filter: the footer appears, yet the option is never seen
    // off.
    QTest::keyClick(form->ListView(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(body->toPlainText().contains(footer)) << body->toPlainText().toStdString();
    EXPECT_FALSE(seenOff);
    EXPECT_TRUE(ProgramOptions()->AdvertismentFilter());
    // The sample list is shared between tests, so it is emptied again.
    AdSamples().Clear();
}

TEST_F(BrowserCommands, DialogEntriesCallTheirDialogsAndGiveTheFocusBack)
{
    const TFolderId work = NewFolder(QStringLiteral("Work"), 1);
    TTriForm *form = OpenWindow(work, 1);
    // Each dialog command must be enabled, call its hook exactly once, and leave the focus in the
    // list.
    for (const char *name : {"mColumns", "mMesgSort", "mLayout", "AAddFavorites", "mSpellCheckOptions"}) {
        const int before = Dialogs;
        UpdateActions();
        QAction *a = Commands(form)->Command(QString::fromLatin1(name));
        ASSERT_NE(a, nullptr) << name;
        EXPECT_TRUE(a->isEnabled()) << name;
        a->trigger();
        EXPECT_EQ(Dialogs, before + 1) << name;
        EXPECT_EQ(QApplication::focusWidget(), form->ListView()) << name;
    }
    // Organise needs a favourite, Add one that is not yet.
    UpdateActions();
    // With no favourites, Organise is disabled.
    EXPECT_FALSE(Commands(form)->Command(QStringLiteral("AOrganiseFavorites"))->isEnabled());
    Favorites->Add(work);
    UpdateActions();
    EXPECT_TRUE(Commands(form)->Command(QStringLiteral("AOrganiseFavorites"))->isEnabled());
    // Work, the window's folder, is already a favourite, so Add is disabled.
    EXPECT_FALSE(Commands(form)->Command(QStringLiteral("AAddFavorites"))->isEnabled());

    // A favourite in the menu opens its folder.
    form->OeItems()->SetFolderId(Inbox());
    ASSERT_TRUE(Loaded(form, Inbox(), 0));
    QMenu *favorites = form->findChild<QMenu *>(QStringLiteral("FavoritesMenu"));
    // Emitting aboutToShow rebuilds the favourite items without opening the menu.
    emit favorites->aboutToShow();
    QAction *item = form->findChild<QAction *>(QStringLiteral("mFavorite0"));
    ASSERT_NE(item, nullptr);
    // Item names count from 0, while their captions count from 1 as the letter: mFavorite0 reads
    // "&1 Work".
    EXPECT_EQ(item->text(), QStringLiteral("&1 Work"));
    item->trigger();
    EXPECT_TRUE(Loaded(form, work, 1));

    // The items follow the list: a second favourite adds one, the first gone moves it up.
    const TFolderId inbox = Inbox();
    // A second favourite adds mFavorite1. Removing Work leaves one item, so mFavorite0 becomes
    // Inbox.
    Favorites->Add(inbox);
    emit favorites->aboutToShow();
    ASSERT_NE(form->findChild<QAction *>(QStringLiteral("mFavorite1")), nullptr);
    Favorites->Remove(work);
    emit favorites->aboutToShow();
    EXPECT_EQ(form->findChild<QAction *>(QStringLiteral("mFavorite1")), nullptr);
    form->findChild<QAction *>(QStringLiteral("mFavorite0"))->trigger();
    EXPECT_TRUE(Loaded(form, inbox, 0));
}

TEST_F(BrowserCommands, SpellCheckRunsOnAnEditableMessageAndSaysWhenItIsComplete)
{
    const TFolderId inbox = Inbox();
    TOEFolders F;
    // The draft is saved with the unsent and unread flags into the opened Inbox, beside one
    // received message.
    F.OEOpenFolder(inbox);
    TFastMemoryStream draft;
    const QByteArray text = "From: a@example.org\nTo: b@example.org\nSubject: draft\n\nSome draft text\n";
    draft.WriteBuffer(text.constData(), text.size());
    draft.SetPosition(0);
    F.SaveStream(draft, stUnsent | stUnread);
    Save(F, inbox, Message(1));
    TTriForm *form = OpenWindow(inbox, 2);
    QAction *check = Commands(form)->Command(QStringLiteral("aSpellCheck"));

    // A received message is read-only: nothing to check.
    const int received = form->ListView()->model()->index(0, 0).data().toString().contains(QStringLiteral("draft")) ? 1 : 0;
    // The row order is not fixed, so the received row is found from the first column's text: if
    // row 0 shows "draft", the received one is row 1.
    SelectRow(form, received);
    UpdateActions();
    EXPECT_FALSE(check->isEnabled());

    SelectRow(form, 1 - received);
    // The editor becomes editable only once the draft is shown, so the test waits before the
    // update pass.
    ASSERT_TRUE(waitUntil([&] { return !form->QuickEditor()->ReadOnly(); }));
    UpdateActions();
    ASSERT_TRUE(check->isEnabled());
    {
        // With the real checker behind the command, the user hears that it is complete once.
        TBrowserCommandHooks real = BrowserCommandHooks();
        // The real checker runs behind the command in this block only.
        real.SpellCheck = [](QWidget *Parent, TWideRichEdit *Edit) { return RunSpellCheck(Edit, Parent); };
        SetBrowserCommandHooks(real);
        TBoxAnswers ok(mrOk);
        // Plain F7 runs the spell check; Shift+F7 would create a folder.
        QTest::keyClick(form->ListView(), Qt::Key_F7);
        // Exactly one box, with the CheckFinished text.
        EXPECT_EQ(ok.Texts, QStringList{LangText(QStringLiteral("SpellCheck"), QStringLiteral("CheckFinished"))});
    }
    EXPECT_EQ(QApplication::focusWidget(), form->ListView());
    // A check the user stopped says nothing.
    TBrowserCommandHooks hooks = BrowserCommandHooks();
    // A check that reports false must show no box at all.
    hooks.SpellCheck = [](QWidget *, TWideRichEdit *) { return false; };
    SetBrowserCommandHooks(hooks);
    check->trigger();
}

// Change character set acts on the message shown: none is shown in an empty folder, and the one
// the panel showed before is forgotten with its text.
TEST_F(BrowserCommands, ChangeCharsetIsForTheMessageShownOnly)
{
    const TFolderId full = NewFolder(QStringLiteral("Full"), 1);
    const TFolderId empty = NewFolder(QStringLiteral("Empty"));
    TTriForm *form = OpenWindow(full, 1);
    QAction *charset = Commands(form)->Command(QStringLiteral("aChangeCharset"));
    ASSERT_NE(charset, nullptr);
    SelectRow(form, 0);
    // The command is enabled only once the preview holds a message.
    ASSERT_TRUE(waitUntil([&] { return form->QuickEditor()->Message() != nullptr; }));
    UpdateActions();
    EXPECT_TRUE(charset->isEnabled());

    // Switching to the empty folder clears the body and drops the message from the preview.
    form->OeItems()->SetFolderId(empty);
    ASSERT_TRUE(Loaded(form, empty, 0));
    ASSERT_TRUE(waitUntil([&] { return form->QuickEditor()->BodyEdit()->document()->isEmpty(); }));
    EXPECT_EQ(form->QuickEditor()->Message(), nullptr);
    UpdateActions();
    EXPECT_FALSE(charset->isEnabled());
}

// Hiding a pane that has the focus runs the update pass while the pane is being destroyed: the
// commands must see it as gone (the sanitizer build checks that nothing reads it as its class).
TEST_F(BrowserCommands, HidingPanesDisablesTheirCommands)
{
    const TFolderId source = NewFolder(QStringLiteral("Source"), 2);
    TTriForm *form = OpenWindow(source, 2);
    SelectRow(form, 0);
    // With the tree focused and a row selected, Copy acts on the tree's folder, and Reload acts on
    // the shown message.
    form->Tree()->setFocus();
    UpdateActions();
    QAction *copy = Commands(form)->Command(QStringLiteral("ACopyTo"));
    QAction *reload = Commands(form)->Command(QStringLiteral("aReloadWithoutAdFilter"));
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_TRUE(reload->isEnabled());
    // Hiding the focused tree disables Copy.
    form->SetShowTree(false);
    UpdateActions();
    EXPECT_FALSE(copy->isEnabled());
    form->QuickEditor()->BodyEdit()->setFocus();
    // Hiding the editor while its body has the focus disables Reload.
    form->SetShowEditor(false);
    UpdateActions();
    EXPECT_FALSE(reload->isEnabled());
    // With both panes back and the list focused, Copy acts on the selected row again.
    form->SetShowTree(true);
    form->SetShowEditor(true);
    form->ListView()->setFocus();
    UpdateActions();
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_TRUE(reload->isEnabled());
}

TEST_F(BrowserCommands, SaveStoresTheEditOfTheRowTheEditorShows)
{
    const TFolderId inbox = Inbox();
    TOEFolders F;
    F.OEOpenFolder(inbox);
    TFastMemoryStream draft;
    const QByteArray text = "From: a@example.org\nTo: b@example.org\nSubject: draft\n\nFirst words\n";
    draft.WriteBuffer(text.constData(), text.size());
    draft.SetPosition(0);
    F.SaveStream(draft, stUnsent | stUnread);
    TTriForm *form = OpenWindow(inbox, 1);
    QAction *save = Commands(form)->Command(QStringLiteral("ASave"));
    SelectRow(form, 0);
    // The draft's editor is editable only after it loads.
    ASSERT_TRUE(waitUntil([&] { return !form->QuickEditor()->ReadOnly(); }));
    UpdateActions();
    EXPECT_FALSE(save->isEnabled());  // nothing changed yet

    TWideRichEdit *body = form->QuickEditor()->BodyEdit();
    body->setFocus();
    body->moveCursor(QTextCursor::End);
    // Typing text changes the edit, which enables Save.
    QTest::keyClicks(body, QStringLiteral(" and more"));
    UpdateActions();
    ASSERT_TRUE(save->isEnabled());
    QTest::keyClick(body, Qt::Key_S, Qt::ControlModifier);
    // The single stored message now contains the new words, and no second copy is made.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<QByteArray> stored = Messages(inbox);
        return stored.size() == 1 && stored[0].contains("and more");
    }));
    // The focus stays in the body after saving.
    EXPECT_EQ(QApplication::focusWidget(), body);
}
