#pragma once
// The menus, commands and keys of the browser window: folder navigation with Back and Forward,
// copying and moving messages or folders, marking read and unread, mbox export and import,
// favourites, the charset, spell check, saving an edited message and the view dialogs.
//
// Every command of a window is one row of a table (object name, which is also its caption key in
// the language section "Menu"; key; when it is enabled; what it does). The menus are built from
// the table and every key goes into the window's one TShortcutTable, so no key is given twice.
// A command is a TAction: the update pass keeps its state current while the program is idle and
// before a menu opens, and its handler checks the state again before it acts.
//
// The dialogs come from other units; they are reached through TBrowserCommandHooks, so tests
// answer them. A command whose dialog is not set is left out of the menus: no entry does nothing.
#include "browser/FolderHistory.h"
#include "platform/mailstore.h"

#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QAction;
class QMenu;
class QWidget;
class TAction;
class TMesgListView;
class TOETreeView;
class TTriForm;
class TWideRichEdit;

// The dialogs the browser commands open. Each is called with the browser window as its parent;
// the focus goes back where it was after each.
struct TBrowserCommandHooks {
    // The copy/move folder chooser: captioned for a move or a copy, its folders taken from Tree
    // (the window's folder tree), Folder selected at the start. True, Folder the chosen one, on OK.
    std::function<bool(QWidget *Parent, TOETreeView *Tree, bool Move, TFolderId &Folder)> ChooseFolder;
    // The folder-name dialog, starting with Name (empty for a new folder). True on OK.
    std::function<bool(QWidget *Parent, QString &Name)> FolderName;
    // The columns and the sort dialogs of the window's message list. True on OK.
    std::function<bool(QWidget *Parent, TMesgListView *List)> Columns;
    std::function<bool(QWidget *Parent, TMesgListView *List)> Sort;
    // The layout dialog: check boxes bound to the window's ShowTextToolbar, ShowTree, ShowEditor
    // and ShowStatusBar properties, applied on OK. True on OK.
    std::function<bool(QWidget *Window)> Layout;
    // The add-favourite dialog for folder Id, and the favourites dialog.
    std::function<void(QWidget *Parent, TFolderId Id)> AddFavorite;
    std::function<void(QWidget *Parent)> OrganiseFavorites;
    // The spell check over Edit; it tells the user itself when it reached the end of the text.
    // True then, false when the user stopped it.
    std::function<bool(QWidget *Parent, TWideRichEdit *Edit)> SpellCheck;
    // The spell checker's options page.
    std::function<void(QWidget *Parent)> SpellCheckOptions;
    // The mbox file choice: a save dialog (Save true) or an open dialog, starting in Start. The
    // chosen file, empty when cancelled. Unset, the file dialogs are used (the save dialog adds
    // ".mbox" to a name without an extension and leaves the replace question to the command).
    std::function<QString(QWidget *Parent, bool Save, const QString &Title, const QString &Start, const QString &Filter)> ChooseMboxFile;
};
// Replaces the hooks; the previous ones are returned. Windows read them when they build their
// menus, so set them before a window is made.
TBrowserCommandHooks SetBrowserCommandHooks(TBrowserCommandHooks Hooks);
const TBrowserCommandHooks &BrowserCommandHooks();

// One command of a window: its object name (and caption key in "Menu"), its key (may be
// empty), when it is enabled (unset: always) and what it does. Make, when set, makes a generic
// action (an edit or next/previous action of applib/ActsEdit.h) in place of Enabled and Execute.
// A row with neither Execute nor Make names an action the window already has, which the table
// puts in its place and gives its key (left out when the window has no such action).
struct TCommandRow {
    QString Name;
    QKeySequence Key;
    std::function<bool()> Enabled;
    std::function<void()> Execute;
    std::function<QAction *(QObject *Parent)> Make;
};

// One menu of the menu bar (Name: its object name and caption key), or, with an empty Name,
// commands that are in no menu and reached by their keys and buttons alone.
struct TMenuTable {
    QString Name;
    std::vector<TCommandRow> Rows;
};

// Builds Tables into Window: a menu found by its object name is filled in the table's order
// (entries the table does not name stay before them), a new one is put before the Options menu;
// every key goes into Window's shortcut table; captions come from "Menu". Returns the actions
// made or adopted, by row.
std::vector<QAction *> BuildCommandTables(class TTaskForm *Window, const std::vector<TMenuTable> &Tables);

// The file an mbox export writes for the chosen name: a name ending in ".mbox" or ".mbx" (any
// case) is kept, any other extension is replaced by ".mbox", a name without one gets it.
QString MboxExportFileName(const QString &Chosen);

// Every browser window made from now on gets its commands (the program calls it at start).
void InstallBrowserCommands();

// The commands of one browser window; the window owns it.
class TBrowserCommands : public QObject {
    Q_OBJECT
public:
    explicit TBrowserCommands(TTriForm *Window);
    ~TBrowserCommands() override;

    // The window's list opened a folder (the items object's folder-changed event).
    void FolderChanged();

    const TFolderHistory &History() const { return FHistory; }
    // The folder last chosen in the copy/move dialog (none yet: FOLDERID_NONE).
    TFolderId LastChosenFolder() const { return FLastChosen; }
    // The command of that object name; null when the window has none.
    QAction *Command(const QString &Name) const;

    // The commands, also for tests that run them without a key.
    void GoBack();
    void GoForward();
    bool CanCopyOrMoveTo(bool Move) const;
    // The update's test decides the object: with the tree focused its folder, otherwise the
    // selected messages.
    void CopyOrMoveTo(bool Move);
    void MarkSelected(bool Read);
    void CreateFolder();
    // Rename (F6) is for an ordinary folder chosen in this window's folder tree: the root and
    // the special folders keep their names, and from the message list it renames nothing.
    bool CanRenameFolder() const;
    void RenameFolder();
    void CompactFolder();
    void CompactAll();
    bool CanExportToMbox() const;
    void ExportToMbox();
    bool CanImportFromMbox() const;
    void ImportFromMbox();
    bool CanReloadWithoutAdFilter() const;
    void ReloadWithoutAdFilter();
    bool CanSaveEdited() const;
    void SaveEdited();
    bool CanSaveAsMesg() const;
    bool CanSpellCheck() const;
    void SpellCheck();

private:
    std::vector<TMenuTable> Tables();
    std::vector<TCommandRow> FileRows();
    std::vector<TCommandRow> EditRows();
    std::vector<TCommandRow> ViewRows();
    std::vector<TCommandRow> MessageRows();
    std::vector<TCommandRow> FavoriteRows();
    std::vector<TCommandRow> OptionsRows();
    std::vector<TCommandRow> ButtonRows();
    void FillFavoritesMenu();
    static class TOEFavorites *Favorites();
    bool CanAddFavorite() const;
    // The tree has the focus (also while a menu of the menu bar is worked from the keyboard):
    // Copy to and Move to act on its folder, not on messages.
    bool TreeHasFocus() const;
    bool HasSelection() const;
    TFolderId CurrentFolder() const;
    void CopyOrMoveFolder(TFolderId Folder, TFolderId Target, bool Move);
    QString MboxFilter() const;
    QString ChooseMboxFile(bool Save);

    bool Alive() const;
    void PanesChanged();
    TOETreeView *Tree() const;
    class TAbstractMesgEditor *Editor() const;

    QPointer<TTriForm> FWindow;
    QPointer<QObject> FAlive;
    QPointer<QWidget> FTree;
    QPointer<QWidget> FEditor;
    TFolderHistory FHistory;
    TFolderId FLastChosen = FOLDERID_NONE;
    std::vector<QAction *> FActions;
    QPointer<QMenu> FFavoritesMenu;
    std::vector<QAction *> FFavoriteItems;  // owned by the menu
};
