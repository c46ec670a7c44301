#pragma once
// The program's manager (TMainForm): the task-window manager of TaskForms.h plus what every
// browser window shares through it:
// - the context menus: a message list's menu lists its window's own edit commands, a folder
//   tree's menu its folder commands (Open, Create, Rename besides the tree's Cut, Copy, Paste
//   and Delete); the Menu key and Shift+F10 open them on the focused row or node. The menus hold
//   the window's own actions, so each key lives once, in the window's shortcut table;
// - the folder commands Open (a new browser on the folder), Create (a sub-folder) and Rename
//   (F6: the selected node, or the node a context menu was opened on);
// - the favourites menus: every browser's Favorites menu lists the favourite folders, with
//   Ctrl+0..Ctrl+9 for those that have a hot key, rebuilt whenever the list changes.
// It is no window: the windows are the task windows it keeps.
#include "browser/TaskForms.h"

#include <QPointer>

#include <functional>

class QMenu;
class QWidget;
class TFolderNode;
class TFolderTreeView;
class TOEFavorites;
class TOETreeView;

// The folder-name dialog the folder commands ask, starting with Name (empty for a new folder, the
// old name for a rename); true and Name changed on OK. The start installs the program's dialog;
// tests put in their own.
using TFolderNameAsker = std::function<bool(QString &Name)>;
TFolderNameAsker SetFolderNameAsker(TFolderNameAsker Asker);

class TMainForm : public TManagerForm {
    Q_OBJECT
public:
    explicit TMainForm(QObject *Parent = nullptr);
    ~TMainForm() override;

    // The start's step after construction: opens the saved window set, brings the window that
    // was active last to the front, and follows the favourites from now on.
    void AfterConstruction();

    // Every browser window's Favorites menu after its fixed items: one item per favourite folder
    // (its name; Ctrl+<hot key> when it has one, in that window's shortcut table).
    void RebuildFavoritesMenus();

    // ----- folder commands, on the folder tree that has the focus in the active window
    // The focused store folder tree of the active window (the one the user works in while the
    // menu bar holds the keyboard); null when the focus is elsewhere.
    static TOETreeView *FocusedFolderTree();
    // The node a command acts on: the context node (Context) or the selected one.
    static TFolderNode *FolderCommandNode(bool Context);
    // Rename applies to ordinary folders (not the root, not the special folders).
    static bool CanRenameFolder(bool Context);
    // Asks for the new name; a refused rename shows error 21 of "Error" with both names.
    void RenameFolder(bool Context);
    // A sub-folder of the context (else the selected) node's folder, named by the user.
    void CreateFolder();
    // A new browser window on the context (else the selected) node's folder.
    void OpenFolder();

    // The context menu of a message list: its window's edit commands. Null without any.
    static QMenu *ListPopup(QWidget *List);

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    void WatchFavorites();
    static QMenu *FavoritesMenu(TTaskForm *Form);
    void RefreshFavoritesMenu(TTaskForm *Form);
    void ApplyFavoriteKeys(TTaskForm *Form);
    void ExtendFolderMenu(TFolderTreeView *Tree);
    bool ShowListPopup(QWidget *List);

    QPointer<TOEFavorites> FFavorites;
    bool FRestoring = false;
};

// The manager as TMainForm; null while none exists (or the manager is of another class).
TMainForm *MainForm();
