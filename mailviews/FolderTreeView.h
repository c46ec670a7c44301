#pragma once
// The folder trees: TFolderTreeView shows TFolderNodes (a model of our own over them) and links
// with a message list view; TOETreeView fills it from the store, follows the store's folder
// notices, and copies, cuts, pastes, deletes and drags folders, and takes dropped or pasted
// messages into the folder they land on. Every command has a key on the focused tree (Ctrl+C,
// Ctrl+X, Ctrl+V, Delete) and a context menu (Menu key, Shift+F10).
#include "applib/ActsEdit.h"
#include "store/FolderNodes.h"

#include <QAbstractItemModel>
#include <QPointer>
#include <QTreeView>

#include <functional>
#include <optional>

class QAction;
class QMenu;
class QMimeData;
class TMesgListView;
class TOEFolders;
class TOeMesgItems;

constexpr int FolderIdRole = Qt::UserRole + 1;

class TFolderTreeModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    explicit TFolderTreeModel(QObject *Parent = nullptr);

    // The visible root node (the store's root), null when the tree is empty.
    TFolderNode *RootNode() const;
    TFolderNode *NodeOf(const QModelIndex &Index) const;
    QModelIndex IndexOf(const TFolderNode *Node) const;
    TFolderNode *Find(TFolderId Id) const;
    // The node at a position counted over all nodes in display order (root first); null beyond.
    TFolderNode *NodeAtAbsoluteIndex(int Index) const;

    // Builds the tree anew: the root (caption of "Program"/"RootNode") and every store folder.
    void Rebuild(TOEFolders &Folders);
    // The refresh sweep: folders met keep their nodes, new ones are added, gone ones deleted.
    void Refresh(TOEFolders &Folders);
    // A folder's properties changed; false when the tree has no node for OldId.
    bool FolderChanged(TFolderId OldId, const FOLDERPROPS &Props);
    // A folder was made under Parent; false when the tree has no node for Parent.
    bool FolderAdded(TFolderId Parent, const FOLDERPROPS &Props);
    // Replaces the tree with a copy of Source's nodes, sorted.
    void AssignTree(const TFolderNode &Source);
    void Clear();

    QModelIndex index(int Row, int Column, const QModelIndex &Parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &Child) const override;
    int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &Index, int Role) const override;
    Qt::ItemFlags flags(const QModelIndex &Index) const override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;

private:
    void SortChildrenOf(TFolderNode *Parent);

    TFolderNode FTop; // holds the root node as its only child
};

class TFolderTreeView : public QTreeView, public IEditInterface
{
    Q_OBJECT
public:
    explicit TFolderTreeView(QWidget *Parent = nullptr);
    ~TFolderTreeView() override;

    TFolderTreeModel *TreeModel() const { return FModel; }

    // The selected node's folder, else the remembered one.
    TFolderId FolderId() const;
    // Selects the folder later, from the event loop (WM_SELECT_FOLDER).
    void SetFolderId(TFolderId Id);
    // Remembers the id and selects its node (the handler of WM_SELECT_FOLDER).
    void SelectFolderId(TFolderId Id);
    TFolderNode *SelectedNode() const;
    // The node the context menu was opened on; cleared when the menu closes.
    TFolderNode *ContextNode() const { return FContextNode; }
    void SetContextNode(TFolderNode *Node) { FContextNode = Node; }
    QMenu *ContextMenu() const { return FMenu; }

    TMesgListView *ListView() const { return FListView; }
    virtual void SetListView(TMesgListView *View);

    // Action tests.
    bool CanCopyToFolder() const;
    bool IsOrdinaryFolderSelected() const;
    bool CanMoveToFolder() const { return IsOrdinaryFolderSelected(); }
    bool CanCopyContextFolder() const;
    bool CanCutContextFolder() const;
    bool CanDeleteContextFolder() const { return CanCutContextFolder(); }

    // The folder commands; the base tree has no store and does nothing but delete nodes.
    virtual bool DeleteFolder(TFolderNode *Node);
    virtual void CopyFolder(TFolderNode *Node, bool Cut);
    virtual void PasteInto(TFolderNode *Node);
    // A folder dropped (or pasted) onto Target: copied or moved; false when refused.
    virtual bool DropFolder(TFolderId Source, TFolderNode *Target, bool Move);
    // Messages dropped (or pasted) onto Target; the number stored.
    virtual int PasteMessages(const QMimeData *Data, TFolderNode *Target, std::optional<bool> Move);

    // The node a command acts on: the context node while its menu is open, else the selected one.
    TFolderNode *CommandNode() const;
    // The hint for the node (empty when none).
    QString NodeHint(const TFolderNode *Node) const;

    QAction *CopyAction() const { return FCopy; }
    QAction *CutAction() const { return FCut; }
    QAction *PasteAction() const { return FPaste; }
    QAction *DeleteAction() const { return FDelete; }

    // The edit commands of the window act on the command node (IEditInterface).
    bool CanCopy() const override { return CanCopyContextFolder(); }
    void Copy() override { CopyFolder(CommandNode(), false); }
    bool CanCut() const override { return CanCutContextFolder(); }
    void Cut() override { CopyFolder(CommandNode(), true); }
    bool CanPaste() const override;
    void Paste() override { PasteInto(CommandNode()); }
    bool CanDelete() const override { return CanDeleteContextFolder(); }
    void Delete() override { DeleteFolder(CommandNode()); }
    bool CanSelectAll() const override { return false; }
    void SelectAll() override {}

    // Opens the context menu at the selected node, as the Menu key and Shift+F10 do.
    void ShowContextMenuForSelection();

protected:
    // The selected node changed: remember its folder and let the list follow.
    virtual void FolderChanged(TFolderNode *Node);

    bool event(QEvent *Event) override;
    bool viewportEvent(QEvent *Event) override;
    // A language switch: the names and the context menu's captions again.
    void changeEvent(QEvent *Event) override;
    void currentChanged(const QModelIndex &Current, const QModelIndex &Previous) override;
    void mousePressEvent(QMouseEvent *Event) override;
    void keyPressEvent(QKeyEvent *Event) override;
    void contextMenuEvent(QContextMenuEvent *Event) override;
    void startDrag(Qt::DropActions Actions) override;
    void dragEnterEvent(QDragEnterEvent *Event) override;
    void dragMoveEvent(QDragMoveEvent *Event) override;
    void dropEvent(QDropEvent *Event) override;

    // Runs an event-loop handler: nothing it throws crosses the loop.
    static void Guarded(const char *What, const std::function<void()> &Handler);

    TFolderId FRememberedId = FOLDERID_NONE;
    bool FBusy = false; // rebuilding

private:
    void OpenContextMenu(TFolderNode *Node, const QPoint &GlobalPos);
    TFolderNode *DropNode(const QPoint &Pos) const;
    bool AcceptsDrop(const QMimeData *Data, TFolderNode *Target) const;

    TFolderTreeModel *FModel;
    QPointer<TMesgListView> FListView;
    TFolderNode *FContextNode = nullptr;
    QMenu *FMenu;
    QAction *FCopy, *FCut, *FPaste, *FDelete;
};

class TOETreeView : public TFolderTreeView
{
    Q_OBJECT
public:
    explicit TOETreeView(QWidget *Parent = nullptr);
    ~TOETreeView() override;

    // Takes the store list's folders and rebuilds (null: the tree keeps its own connection).
    void SetListView(TMesgListView *View) override;
    // A tree without a list: works on these folders (the caller keeps them).
    void SetFolders(TOEFolders *Folders);
    TOEFolders *Folders() const;

    void RebuildTree();
    void RefreshTree();

    bool DeleteFolder(TFolderNode *Node) override;
    void CopyFolder(TFolderNode *Node, bool Cut) override;
    void PasteInto(TFolderNode *Node) override;
    bool DropFolder(TFolderId Source, TFolderNode *Target, bool Move) override;
    int PasteMessages(const QMimeData *Data, TFolderNode *Target, std::optional<bool> Move) override;
    // Copies Source under Target with the paste dialog; false (error box) when it failed.
    bool CopyFolderWithProgress(TFolderId Source, TFolderId Target);

protected:
    bool event(QEvent *Event) override;

private:
    void Attach(TOEFolders *Folders);
    void Detach();
    void FolderNotice(std::uint8_t Kind, TFolderId OldId, TFolderId NewId);

    QPointer<TOEFolders> FFolders;
    std::function<void(std::uint8_t, TFolderId, TFolderId)> FChainedNotify;
    // The store list whose folder changes the tree follows, and its handler before ours.
    TOeMesgItems *FStore = nullptr;
    std::function<void(TOeMesgItems *)> FChainedOpened;
    // The folder id a cut put on the clipboard (a paste moves it); none after a copy.
    TFolderId FCutFolder = FOLDERID_NONE;
};

// The posted tree messages with their two parameters.
class TTreeEvent : public QEvent
{
public:
    TTreeEvent(QEvent::Type Type, std::int64_t W, std::int64_t L) : QEvent(Type), WParam(W), LParam(L) {}
    std::int64_t WParam, LParam;
};
