/*
 * Builds the browser window's menus and key commands from tables of rows. A row either names an
 * action the window already has, makes a generic applib action, or pairs an enabled test with a
 * function to run. BuildCommandTables turns each table into QActions, puts them in a named menu
 * (made before the Options menu when missing) or on the window itself, and registers their keys.
 * Each TTriForm gets a TBrowserCommands, made by the factory that InstallBrowserCommands
 * registers; it supplies the rows and wraps every runnable row so it stops once the window is
 * being destroyed. Optional dialogs come from one process-wide hook set, and a row whose hook is
 * unset when the tables are built is left out.
 */
#include "browser/BrowserCommands.h"

#include "applib/ActsEdit.h"
#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/IndexListView.h"
#include "applib/MyBoxes.h"
#include "applib/Streams.h"
#include "browser/GOptions.h"
#include "browser/MainForms.h"
#include "browser/MEditors.h"
#include "browser/TaskForms.h"
#include "browser/TriForms.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "store/MboxFiles.h"
#include "store/OEItems.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QTextDocument>

namespace {

const QString kMenuSection = QStringLiteral("Menu");

// A function-local static, so there is one hook set per process, made on first use;
// SetBrowserCommandHooks replaces it in place.
TBrowserCommandHooks &Hooks()
{
    static TBrowserCommandHooks hooks;
    return hooks;
}

// Searches every descendant of the window, not only direct children, and returns the first action
// with that object name, or null when there is none.
QAction *FindAction(QWidget *Window, const QString &Name)
{
    for (QAction *a : Window->findChildren<QAction *>(Name))
        if (a->objectName() == Name)
            return a;
    return nullptr;
}

// A menu already in the window is reused by object name. A new one is inserted before the Options
// menu, or appended at the end of the menu bar when the window has no Options menu (a null
// "before" appends).
QMenu *FindOrAddMenu(TTaskForm *Window, const QString &Name)
{
    if (QMenu *m = Window->findChild<QMenu *>(Name))
        return m;
    auto *menu = new QMenu(Name, Window);
    menu->setObjectName(Name);
    QAction *before = Window->OptionsMenu() ? Window->OptionsMenu()->menuAction() : nullptr;
    Window->menuBar()->insertMenu(before, menu);
    return menu;
}

// Tried in order: an action already in the window, then the row's factory, then its function to
// run. A row with none of these yields null.
QAction *MakeRowAction(TTaskForm *Window, const TCommandRow &Row)
{
    // An action the window made already (a tool bar button's) is the command itself.
    if (QAction *existing = FindAction(Window, Row.Name))
        return existing;
    // The factory's action gets the row name as its object name and text, so FindAction and
    // TBrowserCommands::Command find it later by that name.
    if (Row.Make) {
        QAction *a = Row.Make(Window);
        a->setObjectName(Row.Name);
        a->setText(Row.Name);
        return a;
    }
    // An Existing row whose action the window lacks ends here; the caller keeps the null in its
    // result.
    if (!Row.Execute)
        return nullptr;
    auto *a = new TAction(Row.Name, Window);
    a->setObjectName(Row.Name);
    // Copies are captured, not the row, because the row belongs to a table that is gone once the
    // build returns.
    const auto enabled = Row.Enabled;
    const auto execute = Row.Execute;
    // The enabled state is refreshed on each update pass. A row with no test gives an action that
    // stays enabled.
    if (enabled)
        QObject::connect(a, &TAction::Update, a, [a, enabled] { a->setEnabled(enabled()); });
    // A key pressed before the idle update saw a change must not act on a stale state.
    QObject::connect(a, &QAction::triggered, a, [enabled, execute] {
        if (!enabled || enabled())
            execute();
    });
    return a;
}

} // namespace

// Returns the replaced hooks so a caller can put them back. Which rows exist is decided from the
// hooks when a TBrowserCommands builds its tables; a command calls whatever hook is set when it
// runs.
TBrowserCommandHooks SetBrowserCommandHooks(TBrowserCommandHooks NewHooks)
{
    TBrowserCommandHooks old = Hooks();
    Hooks() = std::move(NewHooks);
    return old;
}

const TBrowserCommandHooks &BrowserCommandHooks()
{
    return Hooks();
}

// The result has one entry for each row, in table order, with null where a row made no action. A
// table with an empty name puts its actions on the window itself, so their keys work without a
// menu.
std::vector<QAction *> BuildCommandTables(TTaskForm *Window, const std::vector<TMenuTable> &Tables)
{
    std::vector<QAction *> made;
    for (const TMenuTable &table : Tables) {
        QMenu *menu = table.Name.isEmpty() ? nullptr : FindOrAddMenu(Window, table.Name);
        for (const TCommandRow &row : table.Rows) {
            QAction *a = MakeRowAction(Window, row);
            made.push_back(a);
            if (!a)
                continue;
            if (menu) {
                // Removing first moves an action the menu already holds to the end, so the menu
                // follows the table's order.
                menu->removeAction(a);
                menu->addAction(a);
            }
            else
                Window->addAction(a);
            if (!row.Key.isEmpty())
                Window->Shortcuts().Add(a, row.Key);
        }
    }
    // Runs once after all tables are built, so every menu and action made above is included.
    Window->TranslateMenus();
    return made;
}

// Keeps a name that ends in .mbox or .mbx; otherwise the extension is replaced, so "mail.txt"
// becomes "mail.mbox".
QString MboxExportFileName(const QString &Chosen)
{
    if (HasFileExt(Chosen, QStringLiteral(".mbox")) || HasFileExt(Chosen, QStringLiteral(".mbx")))
        return Chosen;
    return Chosen.left(Chosen.size() - ExtractFileExt(Chosen).size()) + QStringLiteral(".mbox");
}

// ----- TBrowserCommands

namespace {

// The language-file section that this class's own messages are read from.
const QString kSection = QStringLiteral("BrowserCommands");

// A row of the window's own commands.
TCommandRow Row(const char *Name, QKeySequence Key, std::function<bool()> Enabled, std::function<void()> Execute)
{
    // The last member, the action factory, stays empty.
    return {QString::fromLatin1(Name), Key, std::move(Enabled), std::move(Execute), {}};
}

// A row of a generic action of applib (edit, next/previous), optionally fixed to a control.
template <class TGeneric>
TCommandRow GenericRow(const char *Name, QKeySequence Key, QWidget *Control = nullptr)
{
    // Held by a guarded pointer, so a control destroyed before the factory runs leaves the action
    // unfixed instead of pointing at a dead widget.
    QPointer<QWidget> control = Control;
    return {QString::fromLatin1(Name), Key, {}, {}, [control](QObject *Parent) -> QAction * {
                auto *a = new TGeneric(Parent);
                if (control)
                    a->SetControl(control);
                return a;
            }};
}

// A row naming an action the window already has.
TCommandRow Existing(const char *Name, QKeySequence Key = {})
{
    // No test, function or factory: MakeRowAction can only find the action by name, or give null.
    return {QString::fromLatin1(Name), Key, {}, {}, {}};
}

// Used when no ChooseMboxFile hook is set. It returns the chosen path, or an empty string when the
// dialog is cancelled or nothing was chosen; callers test for empty.
QString DefaultChooseMboxFile(QWidget *Parent, bool Save, const QString &Title, const QString &Start, const QString &Filter)
{
    QFileDialog dialog(Parent, Title, Start, Filter);
    if (Save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QStringLiteral("mbox"));
        // The name may still change (".txt" becomes ".mbox"): the command asks about the file
        // it will really replace.
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
    }
    else
        dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

// The folder of the chosen file, remembered as the start folder of the next mbox dialog.
QString FolderOf(const QString &FileName)
{
    return QFileInfo(FileName).absolutePath();
}

// The windows' charset dialog is set (the shared hooks are read back by putting them in again).
bool HasCharsetDialog()
{
    // The hooks can only be read by swapping in an empty set and restoring the old one; between
    // the two calls the shared hooks are empty.
    TCommonFormHooks hooks = SetCommonFormHooks({});
    const bool has = bool(hooks.ChooseCharset);
    SetCommonFormHooks(std::move(hooks));
    return has;
}

// Runs a dialog hook with the focus given back afterwards.
template <class F>
auto WithFocusKept(F &&Run)
{
    // The keeper lives for the whole run of the hook, and the hook's result is passed back.
    TFocusKeeper keeper;
    return Run();
}

} // namespace

// Each window gets its own instance, parented to the window, so it is destroyed with it.
TBrowserCommands::TBrowserCommands(TTriForm *Window) : QObject(Window), FWindow(Window)
{
    // Goes with the window's message list, early in the window's destruction.
    FAlive = new QObject(&Window->OeItems()->Folders());
    // The panes are read before any enabled test can run, since the tests reach them through
    // Tree() and Editor().
    PanesChanged();
    // FActions keeps the built actions in row order, nulls included; Command() searches it by
    // name.
    FActions = BuildCommandTables(Window, Tables());
    connect(Window, &TTriForm::FolderChanged, this, [this](TFolderId) { FolderChanged(); });
    connect(Window, &TTriForm::PanesChanged, this, &TBrowserCommands::PanesChanged);
    // BuildCommandTables just found or made the menu with this name, so the favorites entries are
    // rebuilt each time it opens.
    if (QMenu *favorites = Window->findChild<QMenu *>(QStringLiteral("FavoritesMenu"))) {
        FFavoritesMenu = favorites;
        connect(favorites, &QMenu::aboutToShow, this, &TBrowserCommands::FillFavoritesMenu);
    }
}

TBrowserCommands::~TBrowserCommands() = default;

// Finds only actions this object built or reused for its rows, skipping rows that gave none; null
// when the name matches none.
QAction *TBrowserCommands::Command(const QString &Name) const
{
    for (QAction *a : FActions)
        if (a && a->objectName() == Name)
            return a;
    return nullptr;
}

std::vector<TMenuTable> TBrowserCommands::Tables()
{
    std::vector<TMenuTable> tables{
        {QStringLiteral("FileMenu"), FileRows()},
        {QStringLiteral("EditMenu"), EditRows()},
        {QStringLiteral("ViewMenu"), ViewRows()},
        {QStringLiteral("MessageMenu"), MessageRows()},
        {QStringLiteral("FavoritesMenu"), FavoriteRows()},
        {QStringLiteral("OptionsMenu"), OptionsRows()},
        {QString(), ButtonRows()},
    };
    // The update pass may run while the window is being destroyed (closing it moves the focus):
    // from then on the commands are disabled and do nothing.
    for (TMenuTable &table : tables)
        for (TCommandRow &row : table.Rows) {
            // Existing and generic rows have no function to run and are left unwrapped; their
            // actions are governed by their own code.
            if (!row.Execute)
                continue;
            // Alive() comes first so the row's own test, which reads the window, is never reached
            // once destruction has begun. A row that had no test now gets one, so its action is
            // also disabled from then on.
            row.Enabled = [this, enabled = std::move(row.Enabled)] { return Alive() && (!enabled || enabled()); };
            row.Execute = [this, execute = std::move(row.Execute)] {
                if (Alive())
                    execute();
            };
        }
    return tables;
}

std::vector<TCommandRow> TBrowserCommands::FileRows()
{
    std::vector<TCommandRow> rows{
        Row("mNewBrowser", QKeySequence(Qt::CTRL | Qt::Key_N), {}, [this] { FWindow->CloneWindow(); }),
        Row("ASave", QKeySequence(Qt::CTRL | Qt::Key_S), [this] { return CanSaveEdited(); }, [this] { SaveEdited(); }),
    };
    // Creating and renaming folders both need a name dialog, so both are offered only when that
    // hook is set.
    if (Hooks().FolderName) {
        rows.push_back(Row("mCreateFolder", QKeySequence(Qt::SHIFT | Qt::Key_F7),
                           [this] { return CurrentFolder() != FOLDERID_NONE; }, [this] { CreateFolder(); }));
        rows.push_back(Row("mRenameFolder", QKeySequence(Qt::Key_F6), [this] { return CanRenameFolder(); },
                           [this] { RenameFolder(); }));
    }
    rows.push_back(Row("mCompactFolder", {}, [this] { return CurrentFolder() != FOLDERID_NONE; }, [this] { CompactFolder(); }));
    rows.push_back(Row("mCompactAll", {}, {}, [this] { CompactAll(); }));
    rows.push_back(Row("MExportToMBox", {}, [this] { return CanExportToMbox(); }, [this] { ExportToMbox(); }));
    rows.push_back(Row("mImportFromMbox", {}, [this] { return CanImportFromMbox(); }, [this] { ImportFromMbox(); }));
    rows.push_back(Existing("mSaveWindowsAndExit"));
    rows.push_back(Existing("mExit", QKeySequence(Qt::ALT | Qt::Key_F4)));
    return rows;
}

std::vector<TCommandRow> TBrowserCommands::EditRows()
{
    std::vector<TCommandRow> rows{
        GenericRow<TAEditUndo>("AEditUndo", QKeySequence(Qt::CTRL | Qt::Key_Z)),
        GenericRow<TAEditRedo>("AEditRedo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)),
        GenericRow<TAEditCut>("AEditCut", QKeySequence(Qt::CTRL | Qt::Key_X)),
        GenericRow<TAEditCopy>("AEditCopy", QKeySequence(Qt::CTRL | Qt::Key_C)),
        GenericRow<TAEditPaste>("AEditPaste", QKeySequence(Qt::CTRL | Qt::Key_V)),
        GenericRow<TAEditDelete>("AEditDelete", QKeySequence(Qt::Key_Delete)),
        GenericRow<TAEditSelectAll>("AEditSelectAll", QKeySequence(Qt::CTRL | Qt::Key_A)),
    };
    // Copy and move both need the folder dialog hook.
    if (Hooks().ChooseFolder) {
        rows.push_back(Row("ACopyTo", QKeySequence(Qt::ALT | Qt::SHIFT | Qt::Key_C), [this] { return CanCopyOrMoveTo(false); },
                           [this] { CopyOrMoveTo(false); }));
        rows.push_back(Row("AMoveTo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V), [this] { return CanCopyOrMoveTo(true); },
                           [this] { CopyOrMoveTo(true); }));
    }
    rows.push_back(GenericRow<TAEditFind>("AEditFind", QKeySequence(Qt::CTRL | Qt::Key_F)));
    rows.push_back(GenericRow<TAEditSearchAgain>("AEditSearchAgain", QKeySequence(Qt::Key_F3)));
    return rows;
}

std::vector<TCommandRow> TBrowserCommands::ViewRows()
{
    std::vector<TCommandRow> rows;
    if (Hooks().Columns)
        rows.push_back(Row("mColumns", {}, {}, [this] {
            // The dialog's result is not used; the focus is given back whatever the dialog
            // returns.
            WithFocusKept([this] { return Hooks().Columns(FWindow, FWindow->ListView()); });
        }));
    if (Hooks().Sort)
        rows.push_back(Row("mMesgSort", {}, {}, [this] {
            WithFocusKept([this] { return Hooks().Sort(FWindow, FWindow->ListView()); });
        }));
    if (Hooks().Layout)
        rows.push_back(Row("mLayout", {}, {}, [this] { WithFocusKept([this] { return Hooks().Layout(FWindow); }); }));
    rows.push_back(Row("mGoToInbox", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I), {}, [this] { FWindow->OeItems()->GoToInbox(); }));
    rows.push_back(Row("APrevFolder", QKeySequence(Qt::ALT | Qt::Key_Left), [this] { return FHistory.CanGoBack(); }, [this] { GoBack(); }));
    rows.push_back(Row("ANextFolder", QKeySequence(Qt::ALT | Qt::Key_Right), [this] { return FHistory.CanGoForward(); },
                       [this] { GoForward(); }));
    rows.push_back(Row("mReread", QKeySequence(Qt::Key_F5), [this] { return !FWindow->OeItems()->Loading(); },
                       [this] { FWindow->OeItems()->Load(); }));
    return rows;
}

// The list view is read once here: the previous, next and delete actions are fixed to this list
// for the window's whole life.
std::vector<TCommandRow> TBrowserCommands::MessageRows()
{
    TMesgListView *list = FWindow->ListView();
    std::vector<TCommandRow> rows{
        Row("ASaveAsMesg", QKeySequence(Qt::Key_F2), [this] { return CanSaveAsMesg(); }, [this] {
            FWindow->SetFileName(QString());
            FWindow->SaveAs();
        }),
        GenericRow<TPrevItemListAction>("APrevMesg", QKeySequence(Qt::CTRL | Qt::Key_Comma), list),
        GenericRow<TNextItemListAction>("aNextMesg", QKeySequence(Qt::CTRL | Qt::Key_Period), list),
        GenericRow<TAEditDelete>("ADeleteMesg", QKeySequence(Qt::CTRL | Qt::Key_D), list),
        Row("aMarkAsUnRead", {}, [this] { return HasSelection(); }, [this] { MarkSelected(false); }),
        Row("aMarkAsRead", {}, [this] { return HasSelection(); }, [this] { MarkSelected(true); }),
        Row("aReloadWithoutAdFilter", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A), [this] { return CanReloadWithoutAdFilter(); },
            [this] { ReloadWithoutAdFilter(); }),
    };
    // Inserted before the last row, so the charset command comes just ahead of the reload command
    // in the menu.
    if (HasCharsetDialog())
        rows.insert(rows.end() - 1, Row("aChangeCharset", {}, [this] { return Editor() && Editor()->Message(); },
                                        [this] { FWindow->ChangeCharset(); }));
    if (Hooks().SpellCheck)
        rows.push_back(Row("aSpellCheck", QKeySequence(Qt::Key_F7), [this] { return CanSpellCheck(); }, [this] { SpellCheck(); }));
    return rows;
}

std::vector<TCommandRow> TBrowserCommands::FavoriteRows()
{
    std::vector<TCommandRow> rows;
    if (Hooks().AddFavorite)
        rows.push_back(Row("AAddFavorites", {}, [this] { return CanAddFavorite(); }, [this] {
            // The folder is read before the dialog opens, so the favorite added is the one current
            // when the command was chosen.
            const TFolderId id = CurrentFolder();
            WithFocusKept([&] { Hooks().AddFavorite(FWindow, id); });
        }));
    if (Hooks().OrganiseFavorites)
        rows.push_back(Row("AOrganiseFavorites", {}, [] { return Favorites() && Favorites()->Count() > 0; },
                           [this] { WithFocusKept([this] { Hooks().OrganiseFavorites(FWindow); }); }));
    return rows;
}

std::vector<TCommandRow> TBrowserCommands::OptionsRows()
{
    // Names of actions the main window makes itself; this class only gives them their place in the
    // Options menu.
    std::vector<TCommandRow> rows{Existing("mFont"), Existing("mEditorOptions"), Existing("mFilter"), Existing("MAddFilter")};
    if (Hooks().SpellCheckOptions)
        rows.push_back(Row("mSpellCheckOptions", {}, {}, [this] {
            WithFocusKept([this] { Hooks().SpellCheckOptions(FWindow); });
        }));
    return rows;
}

// These rows go in the table without a name, so their actions sit on the window, and Alt+comma and
// Alt+period work with no menu.
std::vector<TCommandRow> TBrowserCommands::ButtonRows()
{
    TMesgListView *list = FWindow->ListView();
    return {
        GenericRow<TPrevItemListAction>("APrevMsgButton", QKeySequence(Qt::ALT | Qt::Key_Comma), list),
        GenericRow<TNextItemListAction>("aNextMsgButton", QKeySequence(Qt::ALT | Qt::Key_Period), list),
    };
}

// ----- state

void TBrowserCommands::PanesChanged()
{
    // Read again each time the window reports that its panes changed; the enabled tests and
    // commands only read them through Tree() and Editor().
    FTree = FWindow->Tree();
    FEditor = FWindow->Editor();
}

// The panes as this object holds them: a pane being destroyed (hiding it moves the focus, which
// runs the update pass) is no longer of its class here, and reads as none.
TOETreeView *TBrowserCommands::Tree() const
{
    // A failed cast gives null, so every caller treats a pane that is being destroyed as no pane.
    return qobject_cast<TOETreeView *>(FTree.data());
}

TAbstractMesgEditor *TBrowserCommands::Editor() const
{
    return qobject_cast<TAbstractMesgEditor *>(FEditor.data());
}

bool TBrowserCommands::Alive() const
{
    // FAlive first: once the window's own destructor has run, FWindow must not even be read as
    // a TTriForm.
    return FAlive && FWindow;
}

bool TBrowserCommands::TreeHasFocus() const
{
    return IsWorkingControl(Tree());
}

bool TBrowserCommands::HasSelection() const
{
    // True when the list view has at least one selected message id.
    return !FWindow->ListView()->SelectedIds().empty();
}

TFolderId TBrowserCommands::CurrentFolder() const
{
    return FWindow->OeItems()->FolderId();
}

TOEFavorites *TBrowserCommands::Favorites()
{
    // Null when the program has no options object, so callers must test the result.
    TOptions *options = ProgramOptions();
    return options ? options->Favorites() : nullptr;
}

bool TBrowserCommands::CanAddFavorite() const
{
    const TFolderId id = CurrentFolder();
    TOEFavorites *favorites = Favorites();
    // Offered only for a positive folder id that the favorites list does not hold yet.
    return id > 0 && favorites && favorites->IndexOf(id) < 0;
}

// ----- folder navigation

void TBrowserCommands::FolderChanged()
{
    FHistory.FolderChanged(CurrentFolder());
}

void TBrowserCommands::GoBack()
{
    // The history is tested again, as the state may have changed since the last update pass.
    if (FHistory.CanGoBack())
        FWindow->GoToFolder(FHistory.GoBack());
}

void TBrowserCommands::GoForward()
{
    if (FHistory.CanGoForward())
        FWindow->GoToFolder(FHistory.GoForward());
}

void TBrowserCommands::FillFavoritesMenu()
{
    TOEFavorites *favorites = Favorites();
    // The count is zero when there are no favorites or the menu is gone; then every existing entry
    // is deleted.
    const int count = favorites && FFavoritesMenu ? favorites->Count() : 0;
    // Items are kept from one opening to the next (the main form gives them their hot keys), so
    // only those beyond the list go.
    while (int(FFavoriteItems.size()) > count) {
        // Deleting an action also removes it from the menu.
        delete FFavoriteItems.back();
        FFavoriteItems.pop_back();
    }
    for (int i = 0; i < count; ++i) {
        // The list grows one entry at a time, so a new entry is made only when the index reaches
        // its end; the names run mFavorite0, mFavorite1 and so on.
        if (i == int(FFavoriteItems.size())) {
            QAction *a = FFavoritesMenu->addAction(QString());
            a->setObjectName(QStringLiteral("mFavorite%1").arg(i));
            // The folder id is read from the action's data when it fires, so a reused entry always
            // goes to the folder it now shows.
            connect(a, &QAction::triggered, this, [this, a] {
                if (Alive())
                    FWindow->GoToFolder(a->data().toInt());
            });
            FFavoriteItems.push_back(a);
        }
        QString name = favorites->Names(i);
        // A single & would mark the next letter as a mnemonic; doubled, it shows as itself.
        name.replace(u'&', QStringLiteral("&&"));
        // Numbers as the entries' letters: folder names would share theirs with the commands.
        FFavoriteItems[i]->setText(i < 9 ? QStringLiteral("&%1 %2").arg(i + 1).arg(name) : name);
        FFavoriteItems[i]->setData(favorites->FolderIds(i));
    }
}

// ----- copy and move

bool TBrowserCommands::CanCopyOrMoveTo(bool Move) const
{
    // Without a tree pane there is no folder dialog to show, so both commands are disabled.
    TOETreeView *tree = Tree();
    if (!tree)
        return false;
    if (TreeHasFocus())
        return Move ? tree->CanMoveToFolder() : tree->CanCopyToFolder();
    TMesgListView *list = FWindow->ListView();
    return HasSelection() && (Move ? list->CanMoveTo() : list->CanCopyTo());
}

void TBrowserCommands::CopyOrMoveTo(bool Move)
{
    TOETreeView *tree = Tree();
    if (!tree || !CanCopyOrMoveTo(Move))
        return;
    // The same test as the update's: with the tree focused the folder is the object, otherwise
    // the selected messages. The choice is made before the dialog takes the focus.
    const bool folder = TreeHasFocus();
    const TFolderId source = folder ? tree->FolderId() : CurrentFolder();
    // The selection is copied now, since the dialog may change the list's focus and selection.
    const std::vector<std::uint32_t> ids = folder ? std::vector<std::uint32_t>() : FWindow->ListView()->SelectedIds();
    TFocusKeeper keeper;
    // The dialog starts at the last folder chosen, or else at the current folder.
    TFolderId target = FLastChosen != FOLDERID_NONE ? FLastChosen : CurrentFolder();
    // The hook may change the target; false means cancelled, and nothing is copied or moved.
    if (!Hooks().ChooseFolder(FWindow, tree, Move, target))
        return;
    // Remembered only when the dialog was accepted.
    FLastChosen = target;
    if (folder)
        CopyOrMoveFolder(source, target, Move);
    else
        FWindow->OeItems()->Folders().CopyMoveMessages(std::vector<TMessageId>(ids.begin(), ids.end()), target, Move);
}

void TBrowserCommands::CopyOrMoveFolder(TFolderId Folder, TFolderId Target, bool Move)
{
    TOEFolders &folders = FWindow->OeItems()->Folders();
    // Checked before either a copy or a move; when it fails, an error is shown and nothing is
    // done.
    if (!folders.CanMoveFolder(Folder, Target)) {
        ShowStoreError(3);
        return;
    }
    if (Move) {
        if (const TStoreResult Result = folders.MoveFolder(Folder, Target); Result != srOk)
            ShowStoreError(QStringLiteral("MoveFailed"), Result);
        return;
    }
    Tree()->CopyFolderWithProgress(Folder, Target);  // shows its own error
}

// ----- marking

void TBrowserCommands::MarkSelected(bool Read)
{
    // Nothing selected means no store call and no list update.
    const std::vector<std::uint32_t> ids = FWindow->ListView()->SelectedIds();
    if (ids.empty())
        return;
    const TStoreResult result =
        FWindow->OeItems()->Folders().MarkMessagesRead(std::vector<TMessageId>(ids.begin(), ids.end()), Read);
    // Posted even when the store call failed; the list view handles it later, from the event
    // queue.
    QCoreApplication::postEvent(FWindow->ListView(), new QEvent(WM_LV_ENDUPDATE));
    if (result != srOk) {
        TFocusKeeper keeper;
        ShowErrorBox(LangFormat(kSection, QStringLiteral("MarkFailed"), {StoreResultText(result)}));
    }
}

// ----- folders

void TBrowserCommands::CreateFolder()
{
    // The new folder goes under the folder the list shows, not under the folder selected in the
    // tree.
    const TFolderId parent = CurrentFolder();
    QString name;
    TFocusKeeper keeper;
    // The hook fills the name. Cancelling, or a name of only spaces, stops here.
    if (!Hooks().FolderName(FWindow, name) || name.trimmed().isEmpty())
        return;
    // The store takes the name as it is (UTF-8 on disk, IMAP modified UTF-7 in Maildir++ names).
    if (FWindow->OeItems()->Folders().CreateFolder(parent, name) == FOLDERID_NONE)
        ShowErrorBox(LangFormat(QStringLiteral("OutlookError"), 10, {name}));
}

bool TBrowserCommands::CanRenameFolder() const
{
    return TreeHasFocus() && TMainForm::CanRenameFolder(false);
}

void TBrowserCommands::RenameFolder()
{
    if (!CanRenameFolder())
        return;
    // The folder comes from the main form's folder command node, the same test CanRenameFolder
    // just passed.
    const TFolderId id = TMainForm::FolderCommandNode(false)->FolderId;
    TOEFolders &folders = FWindow->OeItems()->Folders();
    FOLDERPROPS props;
    if (id <= 0 || folders.GetFolderProps(id, props) != srOk)
        return;
    const QString old = QString::fromStdString(props.szName);
    QString name = old;
    TFocusKeeper keeper;
    // An unchanged name makes no store call.
    if (!Hooks().FolderName(FWindow, name) || name.trimmed().isEmpty() || name == old)
        return;
    if (!folders.RenameFolder(id, name))
        ShowErrorFmt(21, {old, name});  // the same words as the folder tree's own Rename
}

void TBrowserCommands::CompactFolder()
{
    FWindow->OeItems()->Folders().CompactFolder();
}

void TBrowserCommands::CompactAll()
{
    if (!FWindow->OeItems()->Folders().CompactAll()) {
        TFocusKeeper keeper;
        ShowErrorBox(LangText(kSection, QStringLiteral("CompactFailed")));
    }
}

// ----- mbox

QString TBrowserCommands::MboxFilter() const
{
    return BuildFileExtFilter({QStringLiteral("mbox"), QStringLiteral("*.*")});
}

bool TBrowserCommands::CanExportToMbox() const
{
    // Export needs rows to write and no load running, neither in the message list nor in the
    // window.
    return FWindow->ListView()->ItemCount() > 0 && !FWindow->OeItems()->Loading() && !FWindow->InLoad();
}

bool TBrowserCommands::CanImportFromMbox() const
{
    return CurrentFolder() != FOLDERID_NONE && !FWindow->OeItems()->Loading() && !FWindow->InLoad();
}

QString TBrowserCommands::ChooseMboxFile(bool Save)
{
    const QString title = LangText(QStringLiteral("Common"), Save ? QStringLiteral("SaveFile") : QStringLiteral("OpenFile"));
    TFocusKeeper keeper;
    // The hook and the default have the same signature, so either is called in the same way.
    const auto &choose = Hooks().ChooseMboxFile ? Hooks().ChooseMboxFile : DefaultChooseMboxFile;
    return choose(FWindow, Save, title, FWindow->UnixBoxPath(), MboxFilter());
}

void TBrowserCommands::ExportToMbox()
{
    const QString chosen = ChooseMboxFile(true);
    if (chosen.isEmpty())
        return;
    // The folder is remembered even if the export is then cancelled at the replace question.
    FWindow->SetUnixBoxPath(FolderOf(chosen));
    // The name written may differ from the one chosen, which is why the dialog does not ask about
    // overwriting and the question is asked here, about this name.
    const QString name = MboxExportFileName(chosen);
    TFocusKeeper keeper;
    if (QFileInfo::exists(name) &&
        WideMessageDlg(LangFormat(kSection, QStringLiteral("ReplaceFile"), {name}), mtConfirmation, {mbYes, mbNo}) != mrYes)
        return;
    TMesgItems &list = *FWindow->OeItems();
    // Written beside the target and renamed over it: a failed export keeps the old file whole.
    TryFileOperation(name, [&](const QString &Target) {
        SaveThroughTempFile(Target, [&](const QString &Temp) {
            TFileStream file(Temp, TFileStream::fmCreate);
            SaveMbox(list, file);
        });
    });
}

void TBrowserCommands::ImportFromMbox()
{
    const QString chosen = ChooseMboxFile(false);
    if (chosen.isEmpty())
        return;
    FWindow->SetUnixBoxPath(FolderOf(chosen));
    // An import counts as a load: a close asked meanwhile stops it. Failures reach the error
    // box through the worker-error queue.
    FWindow->RunAsLoad([&] { ImportMboxFile(*FWindow->OeItems(), chosen, false); });
}

// ----- the edited message

bool TBrowserCommands::CanSaveEdited() const
{
    TAbstractMesgEditor *editor = Editor();
    // Saving needs an editor that is writable and modified, and a row for the edit to go back to.
    return editor && !editor->ReadOnly() && editor->Modified() && FWindow->EditorRow();
}

void TBrowserCommands::SaveEdited()
{
    // Saved to the row the edit was loaded from, which may not be the row that is current now.
    if (CanSaveEdited())
        FWindow->SaveEditorTo(FWindow->EditorRow());  // the row the edit belongs to
}

bool TBrowserCommands::CanSaveAsMesg() const
{
    // Needs an editor, at least one row in the list and a current row.
    return Editor() && FWindow->ListView()->ItemCount() > 0 && FWindow->CurrentRow();
}

bool TBrowserCommands::CanReloadWithoutAdFilter() const
{
    TOptions *options = ProgramOptions();
    // Offered only while the ad filter option is on, with no load running and a current row.
    return options && options->AdvertismentFilter() && Editor() && !FWindow->OeItems()->Loading() &&
           FWindow->CurrentRow();
}

void TBrowserCommands::ReloadWithoutAdFilter()
{
    TMesgItem *row = FWindow->CurrentRow();
    TAbstractMesgEditor *editor = Editor();
    if (!row || !editor)
        return;
    // The load's own parameter: the option stays as it is, parser threads read it meanwhile.
    editor->LoadMessageText(row->ReadRawMessage(), true);
    // The editor stays writable only for a message whose flags include mfUnsent; every other
    // message is shown read-only.
    editor->SetReadOnly(!(row->Flags & mfUnsent));
}

bool TBrowserCommands::CanSpellCheck() const
{
    TAbstractMesgEditor *editor = Editor();
    // Needs a body editor that is writable and holds some text.
    return editor && editor->BodyEdit() && !editor->BodyEdit()->isReadOnly() && !editor->BodyEdit()->document()->isEmpty();
}

void TBrowserCommands::SpellCheck()
{
    TAbstractMesgEditor *editor = Editor();
    // The tests are made again here, as the panes may have changed since the last update pass.
    if (!editor || !editor->BodyEdit())
        return;
    TFocusKeeper keeper;
    // The check itself says when it reached the end: one box, not two.
    Hooks().SpellCheck(FWindow, editor->BodyEdit());
}

void InstallBrowserCommands()
{
    // Every browser window made after this call gets its own TBrowserCommands.
    SetBrowserCommandsFactory([](TTriForm *Window) { return new TBrowserCommands(Window); });
}
