/*
 * A folder tree model and its view. TFolderTreeModel keeps TFolderNode objects under a hidden top
 * node whose single child is the root folder, hands the node pointers out as the indexes' internal
 * pointers, and rebuilds, refreshes or patches them from a TOEFolders object. TFolderTreeView
 * shows that model and offers copy, cut, paste and delete through a context menu and drag and
 * drop; it keeps the selection and the open branches across model resets by folder id. TOETreeView
 * binds the view to a store's folders: it chains onto their notice handler, turns notices into
 * posted tree events, and handles each event by patching or refreshing the model.
 */
#include "mailviews/FolderTreeView.h"

#include "mailviews/DropVirtualMesgs.h"
#include "mailviews/MesgListView.h"
#include "mailviews/PasteDialogs.h"

#include "applib/GlobStrings.h"
#include "applib/ItemViewAccessible.h"
#include "applib/MyBoxes.h"
#include "store/OEItems.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QSet>
#include <QToolTip>

namespace {

const QString kSection = QStringLiteral("FolderTreeView");

// The menu shows the keys; the window's edit commands own them (so they never clash).
QString TreeActionCaption(const QString &Key, const QKeySequence &Keys)
{
    // The caption is the translated text, a tab and the key in native form; QMenu shows the part
    // after the tab in the shortcut column, while the action itself gets no shortcut.
    return LangText(kSection, Key) + QLatin1Char('\t') + Keys.toString(QKeySequence::NativeText);
}

QAction *NewTreeAction(QWidget *View, const char *Name, const QString &Key, const QKeySequence &Keys)
{
    // The action is parented to the view, which deletes it.
    auto *Action = new QAction(TreeActionCaption(Key, Keys), View);
    Action->setObjectName(QString::fromLatin1(Name));
    return Action;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TFolderTreeModel

TFolderTreeModel::TFolderTreeModel(QObject *Parent) : QAbstractItemModel(Parent)
{
}

TFolderNode *TFolderTreeModel::RootNode() const
{
    // FTop is never shown; its only child is the root folder node, and it has no child until a
    // rebuild or AssignTree.
    return FTop.ChildCount() > 0 ? FTop.Child(0) : nullptr;
}

TFolderNode *TFolderTreeModel::NodeOf(const QModelIndex &Index) const
{
    return Index.isValid() ? static_cast<TFolderNode *>(Index.internalPointer()) : nullptr;
}

QModelIndex TFolderTreeModel::IndexOf(const TFolderNode *Node) const
{
    // FTop and nodes without a parent map to the invalid index, which Qt treats as the top of the
    // model.
    if (!Node || Node == &FTop || !Node->Parent())
        return {};
    return createIndex(Node->Row(), 0, const_cast<TFolderNode *>(Node));
}

TFolderNode *TFolderTreeModel::Find(TFolderId Id) const
{
    TFolderNode *Root = RootNode();
    return Root ? Root->Find(Id) : nullptr;
}

TFolderNode *TFolderTreeModel::NodeAtAbsoluteIndex(int Index) const
{
    // This is a depth-first pre-order count: Left drops by one at each node visited. For a root
    // with children A (child A1) and B, index 0 is the root, 1 is A, 2 is A1 and 3 is B.
    std::function<TFolderNode *(TFolderNode *, int &)> Walk = [&](TFolderNode *Node, int &Left) -> TFolderNode * {
        if (Left-- == 0)
            return Node;
        for (int I = 0; I < Node->ChildCount(); ++I)
            if (TFolderNode *Found = Walk(Node->Child(I), Left))
                return Found;
        return nullptr;
    };
    TFolderNode *Root = RootNode();
    if (!Root || Index < 0)
        return nullptr;
    int Left = Index;
    return Walk(Root, Left);
}

void TFolderTreeModel::Clear()
{
    beginResetModel();
    FTop.Clear();
    endResetModel();
}

void TFolderTreeModel::Rebuild(TOEFolders &Folders)
{
    beginResetModel();
    FTop.Clear();
    // A rebuild discards every node and adds a fresh root, so the view can restore its state only
    // by folder id.
    TFolderNode *Root = FTop.AddChild();
    Root->FolderId = FOLDERID_ROOT;
    Root->Kind = FolderKindRoot;
    Root->Name = LangText(QStringLiteral("Program"), QStringLiteral("RootNode"));
    Root->Present = true;
    FillFolderNode(Folders, *Root);
    Root->SortRecursive();
    endResetModel();
}

void TFolderTreeModel::Refresh(TOEFolders &Folders)
{
    TFolderNode *Root = RootNode();
    if (!Root) {
        Rebuild(Folders);
        return;
    }
    // The view keeps its selection and open branches across the reset by folder id.
    beginResetModel();
    // Presence marks are cleared, filling marks the folders still there, and nodes left unmarked
    // are deleted; the root is marked by hand so it survives.
    Root->ClearPresenceMarks();
    Root->Present = true;
    FillFolderNode(Folders, *Root);
    Root->DeleteUnmarkedNodes();
    Root->SortRecursive();
    endResetModel();
}

bool TFolderTreeModel::FolderChanged(TFolderId OldId, const FOLDERPROPS &Props)
{
    TFolderNode *Node = Find(OldId);
    if (!Node)
        return false;
    // The root's properties are never changed; true still tells the caller the notice was handled.
    if (Node->Kind == FolderKindRoot)
        return true;
    Node->Assign(Props);
    const QModelIndex Index = IndexOf(Node);
    emit dataChanged(Index, Index);
    // A rename can change the node's place among its siblings.
    SortChildrenOf(Node->Parent());
    return true;
}

bool TFolderTreeModel::FolderAdded(TFolderId Parent, const FOLDERPROPS &Props)
{
    TFolderNode *Node = Find(Parent);
    if (!Node)
        return false;
    // A folder already under this parent is updated rather than added a second time.
    for (int I = 0; I < Node->ChildCount(); ++I)
        if (Node->Child(I)->FolderId == Props.dwFolderId)
            return FolderChanged(Props.dwFolderId, Props);
    // The row is appended, which is the position views are told about, and only then sorted into
    // place.
    beginInsertRows(IndexOf(Node), Node->ChildCount(), Node->ChildCount());
    TFolderNode *Child = Node->AddChild();
    Child->Assign(Props);
    Child->Present = true;
    endInsertRows();
    SortChildrenOf(Node);
    return true;
}

void TFolderTreeModel::AssignTree(const TFolderNode &Source)
{
    // Node fields are copied recursively into fresh children, and the source tree is left
    // unchanged.
    std::function<void(const TFolderNode &, TFolderNode &)> Copy = [&](const TFolderNode &From, TFolderNode &To) {
        To.FolderId = From.FolderId;
        To.Name = From.Name;
        To.UnreadCount = From.UnreadCount;
        To.MessageCount = From.MessageCount;
        To.Kind = From.Kind;
        To.Present = From.Present;
        for (int I = 0; I < From.ChildCount(); ++I)
            Copy(*From.Child(I), *To.AddChild());
    };
    beginResetModel();
    FTop.Clear();
    Copy(Source, *FTop.AddChild());
    FTop.Child(0)->SortRecursive();
    endResetModel();
}

void TFolderTreeModel::SortChildrenOf(TFolderNode *Parent)
{
    if (!Parent)
        return;
    const QModelIndex ParentIndex = IndexOf(Parent);
    // For the top level Parents stays empty, which the layout signals read as the whole model.
    const QList<QPersistentModelIndex> Parents =
        ParentIndex.isValid() ? QList<QPersistentModelIndex>{ParentIndex} : QList<QPersistentModelIndex>{};
    emit layoutAboutToBeChanged(Parents, QAbstractItemModel::VerticalSortHint);
    // Every persistent index, including the selection, current item and expanded rows, is remapped
    // to its node's new row; the node pointer stays, only the row changes.
    const QModelIndexList Old = persistentIndexList();
    Parent->SortChildren();
    QModelIndexList New;
    New.reserve(Old.size());
    for (const QModelIndex &Index : Old) {
        TFolderNode *Node = NodeOf(Index);
        New << createIndex(Node->Row(), Index.column(), Node);
    }
    changePersistentIndexList(Old, New);
    emit layoutChanged(Parents, QAbstractItemModel::VerticalSortHint);
}

QModelIndex TFolderTreeModel::index(int Row, int Column, const QModelIndex &Parent) const
{
    // Only column 0 exists, and rows out of range give an invalid index.
    const TFolderNode *Node = Parent.isValid() ? NodeOf(Parent) : &FTop;
    if (!Node || Column != 0 || Row < 0 || Row >= Node->ChildCount())
        return {};
    return createIndex(Row, Column, Node->Child(Row));
}

QModelIndex TFolderTreeModel::parent(const QModelIndex &Child) const
{
    const TFolderNode *Node = NodeOf(Child);
    // The root, a child of FTop, reports no parent, so it sits at the model's top level.
    if (!Node || !Node->Parent() || Node->Parent() == &FTop)
        return {};
    return IndexOf(Node->Parent());
}

int TFolderTreeModel::rowCount(const QModelIndex &Parent) const
{
    // Only column 0 items have children.
    if (Parent.column() > 0)
        return 0;
    const TFolderNode *Node = Parent.isValid() ? NodeOf(Parent) : &FTop;
    return Node ? Node->ChildCount() : 0;
}

int TFolderTreeModel::columnCount(const QModelIndex &) const
{
    return 1;
}

QVariant TFolderTreeModel::data(const QModelIndex &Index, int Role) const
{
    const TFolderNode *Node = NodeOf(Index);
    if (!Node)
        return {};
    switch (Role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // The caption carries the unread count, so a screen reader speaks it.
        return Node->Caption();
    case FolderIdRole:
        return Node->FolderId;
    default:
        return {};
    }
}

Qt::ItemFlags TFolderTreeModel::flags(const QModelIndex &Index) const
{
    // The empty area below the items also takes drops; DropNode then falls back to the selected
    // folder.
    if (!Index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}

Qt::DropActions TFolderTreeModel::supportedDropActions() const
{
    return Qt::CopyAction | Qt::MoveAction;
}

Qt::DropActions TFolderTreeModel::supportedDragActions() const
{
    return Qt::CopyAction | Qt::MoveAction;
}

// ---------------------------------------------------------------------------------------------
// TFolderTreeView

TFolderTreeView::TFolderTreeView(QWidget *Parent) : QTreeView(Parent), FModel(new TFolderTreeModel(this))
{
    InstallItemViewAccessibles();
    setObjectName(QStringLiteral("FolderTreeView"));
    setAccessibleName(LangText(kSection, QStringLiteral("Name")));
    setAccessibleDescription(LangText(QStringLiteral("Hint"), QStringLiteral("FolderTree")));
    setModel(FModel);
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    // A drop without a modifier copies.
    setDefaultDropAction(Qt::CopyAction);

    FCopy = NewTreeAction(this, "ACopyFolder", QStringLiteral("Copy"), QKeySequence::Copy);
    FCut = NewTreeAction(this, "ACutFolder", QStringLiteral("Cut"), QKeySequence::Cut);
    FPaste = NewTreeAction(this, "APasteFolder", QStringLiteral("Paste"), QKeySequence::Paste);
    FDelete = NewTreeAction(this, "ADeleteFolder", QStringLiteral("Delete"), QKeySequence(Qt::Key_Delete));
    // Each action runs through Guarded, so a command that throws shows an error box instead of
    // leaving the slot by an exception.
    connect(FCopy, &QAction::triggered, this, [this] { Guarded("copy", [this] { CopyFolder(CommandNode(), false); }); });
    connect(FCut, &QAction::triggered, this, [this] { Guarded("cut", [this] { CopyFolder(CommandNode(), true); }); });
    connect(FPaste, &QAction::triggered, this, [this] { Guarded("paste", [this] { PasteInto(CommandNode()); }); });
    connect(FDelete, &QAction::triggered, this, [this] { Guarded("delete", [this] { DeleteFolder(CommandNode()); }); });

    FMenu = new QMenu(this);
    FMenu->setObjectName(QStringLiteral("FolderMenu"));
    FMenu->setAccessibleName(LangText(kSection, QStringLiteral("Menu")));
    FMenu->addActions({FCopy, FCut, FPaste, FDelete});
    // The command chosen in the menu runs after the menu hid: the context node goes after it.
    connect(FMenu, &QMenu::aboutToHide, this, [this] {
        QMetaObject::invokeMethod(this, [this] { FContextNode = nullptr; }, Qt::QueuedConnection);
    });

    // A rebuild keeps the selected folder and the open branches, by folder id.
    auto Expanded = std::make_shared<QSet<TFolderId>>();
    connect(FModel, &QAbstractItemModel::modelAboutToBeReset, this, [this, Expanded] {
        // FBusy keeps currentChanged from acting on the selection changes that the reset and the
        // restore cause.
        FBusy = true;
        // The context node may point into nodes the reset deletes.
        FContextNode = nullptr;
        if (TFolderNode *Node = SelectedNode())
            FRememberedId = Node->FolderId;
        Expanded->clear();
        std::function<void(const QModelIndex &)> Walk = [&](const QModelIndex &Parent) {
            for (int I = 0; I < FModel->rowCount(Parent); ++I) {
                const QModelIndex Child = FModel->index(I, 0, Parent);
                if (isExpanded(Child))
                    Expanded->insert(FModel->NodeOf(Child)->FolderId);
                Walk(Child);
            }
        };
        // Every branch is visited recursively, collapsed ones included, so expanded folders under
        // closed parents are remembered too.
        Walk({});
    });
    connect(FModel, &QAbstractItemModel::modelReset, this, [this, Expanded] {
        if (TFolderNode *Root = FModel->RootNode())
            expand(FModel->IndexOf(Root));
        for (TFolderId Id : *Expanded)
            if (TFolderNode *Node = FModel->Find(Id))
                expand(FModel->IndexOf(Node));
        if (TFolderNode *Node = FModel->Find(FRememberedId))
            setCurrentIndex(FModel->IndexOf(Node));
        FBusy = false;
    });
}

TFolderTreeView::~TFolderTreeView()
{
    // Set first, so selection changes during destruction do not reach the list.
    FBusy = true;
    // The list is unlinked only if it still points at this tree.
    if (FListView && FListView->FolderTree() == this)
        FListView->SetFolderTree(nullptr);
}

void TFolderTreeView::Guarded(const char *What, const std::function<void()> &Handler)
{
    // The text of a std::exception goes to an error box; anything else only to the debug log, with
    // What naming the command.
    try {
        Handler();
    } catch (const std::exception &E) {
        ShowErrorBox(QString::fromUtf8(E.what()));
    } catch (...) {
        qWarning("folder tree: %s failed", What);
    }
}

TFolderId TFolderTreeView::FolderId() const
{
    if (const TFolderNode *Node = SelectedNode())
        return Node->FolderId;
    // With nothing selected, the last remembered folder counts, else the root; a rebuild that
    // dropped the selected folder still reports its id here.
    return FRememberedId != FOLDERID_NONE ? FRememberedId : FOLDERID_ROOT;
}

void TFolderTreeView::SetFolderId(TFolderId Id)
{
    // Posted, so the selection happens after the current event finishes; event() then calls
    // SelectFolderId.
    QCoreApplication::postEvent(this, new TSelectFolderEvent(Id));
}

void TFolderTreeView::SelectFolderId(TFolderId Id)
{
    // Remembered even when the folder is not in the model yet, so the next reset selects it.
    FRememberedId = Id;
    if (TFolderNode *Node = FModel->Find(Id)) {
        const QModelIndex Index = FModel->IndexOf(Node);
        setCurrentIndex(Index);
        scrollTo(Index);
    }
}

TFolderNode *TFolderTreeView::SelectedNode() const
{
    // A selected index takes precedence over the current index.
    const QModelIndexList Selected = selectionModel() ? selectionModel()->selectedIndexes() : QModelIndexList();
    if (!Selected.isEmpty())
        return FModel->NodeOf(Selected.first());
    return FModel->NodeOf(currentIndex());
}

TFolderNode *TFolderTreeView::CommandNode() const
{
    // A folder right-clicked for the menu takes precedence over the selection until the menu's
    // queued reset clears it.
    return FContextNode ? FContextNode : SelectedNode();
}

void TFolderTreeView::SetListView(TMesgListView *View)
{
    // The FolderTree() checks below link both views to each other without setting either link
    // twice.
    if (FListView == View)
        return;
    TMesgListView *Old = FListView;
    FListView = View;
    if (Old && Old->FolderTree() == this)
        Old->SetFolderTree(nullptr);
    if (View && View->FolderTree() != this)
        View->SetFolderTree(this);
}

bool TFolderTreeView::CanCopyToFolder() const
{
    const TFolderNode *Node = SelectedNode();
    return FModel->RootNode() && Node && Node->Kind != FolderKindRoot;
}

bool TFolderTreeView::CanPaste() const
{
    const QMimeData *Data = QApplication::clipboard()->mimeData();
    // Paste is offered for a folder on the clipboard or for any message data; the target's kind is
    // checked only when the paste runs.
    return CommandNode() && Data
           && (TMailClipboard::FolderOf(Data) != FOLDERID_NONE || TMailClipboard::CanAcceptMessages(Data));
}

bool TFolderTreeView::IsOrdinaryFolderSelected() const
{
    const TFolderNode *Node = SelectedNode();
    return Node && Node->Kind == FolderKindOrdinary;
}

bool TFolderTreeView::CanCopyContextFolder() const
{
    const TFolderNode *Node = CommandNode();
    return Node && Node->Kind != FolderKindRoot;
}

bool TFolderTreeView::CanCutContextFolder() const
{
    const TFolderNode *Node = CommandNode();
    return Node && Node->Kind == FolderKindOrdinary;
}

bool TFolderTreeView::DeleteFolder(TFolderNode *Node)
{
    // Only ordinary folders can be deleted.
    if (!Node || Node->Kind != FolderKindOrdinary)
        return false;
    FModel->Clear();
    return true;
}

// The base tree transfers nothing; TOETreeView supplies these through the store.
void TFolderTreeView::CopyFolder(TFolderNode *, bool) {}
void TFolderTreeView::PasteInto(TFolderNode *) {}

bool TFolderTreeView::DropFolder(TFolderId, TFolderNode *, bool)
{
    return false;
}

int TFolderTreeView::PasteMessages(const QMimeData *, TFolderNode *, std::optional<bool>)
{
    return 0;
}

QString TFolderTreeView::NodeHint(const TFolderNode *Node) const
{
    if (!Node)
        return QString();
    // The tooltip is built from the node's message and unread counts.
    return LangFormat(QStringLiteral("MesgTrailmap"), QStringLiteral("StatusBar"), {Node->MessageCount, Node->UnreadCount});
}

void TFolderTreeView::FolderChanged(TFolderNode *Node)
{
    if (!Node)
        return;
    // The list follows the remembered id.
    FRememberedId = Node->FolderId;
    if (FListView)
        FListView->SyncWithFolderTree();
}

void TFolderTreeView::currentChanged(const QModelIndex &Current, const QModelIndex &Previous)
{
    // QTreeView's own tells screen readers of the new current folder even while the tree has no
    // focus (the list opened another folder, Back or Forward): here only while it has.
    QAbstractItemView::currentChanged(Current, Previous);
    // The old and new current rows are repainted so their look changes at once.
    for (const QModelIndex &Node : {Previous, Current})
        if (Node.isValid())
            viewport()->update(visualRect(Node));
    NotifyCurrentItem(this, Current);
    // Skipped during a model reset, where the current index changes only because the selection is
    // being restored.
    if (!FBusy)
        Guarded("folder change", [&] { FolderChanged(FModel->NodeOf(Current)); });
}

bool TFolderTreeView::event(QEvent *Event)
{
    switch (int(Event->type())) {
    case WM_SELECT_FOLDER:
        SelectFolderId(static_cast<TSelectFolderEvent *>(Event)->FolderId);
        return true;
    case int(WM_TREE_SELECTNODE):
        // LParam is an absolute pre-order index, counted as NodeAtAbsoluteIndex does.
        if (TFolderNode *Node = FModel->NodeAtAbsoluteIndex(static_cast<int>(static_cast<TTreeEvent *>(Event)->LParam))) {
            const QModelIndex Index = FModel->IndexOf(Node);
            setCurrentIndex(Index);
            setFocus();
            scrollTo(Index);
        }
        return true;
    case int(WM_TREE_SYNCLIST):
        if (FListView)
            Guarded("sync", [this] { FListView->SyncWithFolderTree(); });
        return true;
    default:
        return QTreeView::event(Event);
    }
}

void TFolderTreeView::changeEvent(QEvent *Event)
{
    // Every translated text is made again, including the menu captions with their key hints.
    if (Event->type() == QEvent::LanguageChange) {
        setAccessibleName(LangText(kSection, QStringLiteral("Name")));
        setAccessibleDescription(LangText(QStringLiteral("Hint"), QStringLiteral("FolderTree")));
        FMenu->setAccessibleName(LangText(kSection, QStringLiteral("Menu")));
        FCopy->setText(TreeActionCaption(QStringLiteral("Copy"), QKeySequence::Copy));
        FCut->setText(TreeActionCaption(QStringLiteral("Cut"), QKeySequence::Cut));
        FPaste->setText(TreeActionCaption(QStringLiteral("Paste"), QKeySequence::Paste));
        FDelete->setText(TreeActionCaption(QStringLiteral("Delete"), QKeySequence(Qt::Key_Delete)));
    }
    QTreeView::changeEvent(Event);
}

bool TFolderTreeView::viewportEvent(QEvent *Event)
{
    if (Event->type() == QEvent::ToolTip) {
        auto *Help = static_cast<QHelpEvent *>(Event);
        // An empty hint, with no node under the pointer, hides any tooltip shown; returning true
        // keeps the base class from showing its own.
        const QString Hint = NodeHint(FModel->NodeOf(indexAt(Help->pos())));
        if (Hint.isEmpty()) {
            QToolTip::hideText();
            Event->ignore();
        } else {
            QToolTip::showText(Help->globalPos(), Hint, viewport());
        }
        return true;
    }
    return QTreeView::viewportEvent(Event);
}

void TFolderTreeView::mousePressEvent(QMouseEvent *Event)
{
    // A press only selects (or starts a drag); the list follows the selection, and its store
    // list cancels a running load only when the folder really changes.
    QTreeView::mousePressEvent(Event);
    // Posted, so the list syncs only after the base class has finished changing the selection.
    if (FListView && Event->button() == Qt::LeftButton)
        QCoreApplication::postEvent(this, new QEvent(WM_TREE_SYNCLIST));
}

void TFolderTreeView::keyPressEvent(QKeyEvent *Event)
{
    // The Menu key or Shift+F10 opens the menu at the selection.
    const bool ShiftF10 = Event->key() == Qt::Key_F10 && (Event->modifiers() & Qt::ShiftModifier);
    if (Event->key() == Qt::Key_Menu || ShiftF10) {
        ShowContextMenuForSelection();
        Event->accept();
        return;
    }
    QTreeView::keyPressEvent(Event);
}

void TFolderTreeView::ShowContextMenuForSelection()
{
    TFolderNode *Node = SelectedNode();
    // With no selected node, the menu opens at the viewport's top left corner.
    const QRect Rect = Node ? visualRect(FModel->IndexOf(Node)) : QRect();
    OpenContextMenu(Node, viewport()->mapToGlobal(Rect.isValid() ? Rect.center() : QPoint(0, 0)));
}

void TFolderTreeView::contextMenuEvent(QContextMenuEvent *Event)
{
    // Keyboard requests use the selection, not the point under the mouse.
    if (Event->reason() == QContextMenuEvent::Keyboard) {
        ShowContextMenuForSelection();
        return;
    }
    OpenContextMenu(FModel->NodeOf(indexAt(Event->pos())), Event->globalPos());
}

void TFolderTreeView::OpenContextMenu(TFolderNode *Node, const QPoint &GlobalPos)
{
    FContextNode = Node;
    FCopy->setEnabled(CanCopyContextFolder());
    FCut->setEnabled(CanCutContextFolder());
    FDelete->setEnabled(CanDeleteContextFolder());
    // Paste is enabled for any node; PasteInto checks the clipboard when it runs.
    FPaste->setEnabled(Node != nullptr);
    FMenu->popup(GlobalPos);
    // The keys keep working on the tree after the menu closes.
    connect(FMenu, &QMenu::aboutToHide, this, [this] {
        for (QAction *A : {FCopy, FCut, FPaste, FDelete})
            A->setEnabled(true);
    }, Qt::SingleShotConnection);
}

void TFolderTreeView::startDrag(Qt::DropActions Actions)
{
    TFolderNode *Node = SelectedNode();
    // The root folder cannot be dragged.
    if (!Node || Node->Kind == FolderKindRoot)
        return;
    TMailClipboard *Clipboard = MailDropClipboard();
    Clipboard->Source = this;
    auto *Drag = new QDrag(this);
    Drag->setMimeData(Clipboard->FolderData(Node->FolderId));
    // exec runs a nested event loop until the drop ends; copy is the default action.
    Drag->exec(Actions & (Qt::CopyAction | Qt::MoveAction), Qt::CopyAction);
}

TFolderNode *TFolderTreeView::DropNode(const QPoint &Pos) const
{
    // The node under the drop point wins; an old right-click's context node never decides.
    if (TFolderNode *Node = FModel->NodeOf(indexAt(Pos)))
        return Node;
    return SelectedNode();
}

bool TFolderTreeView::AcceptsDrop(const QMimeData *Data, TFolderNode *Target) const
{
    if (!Data || !Target)
        return false;
    // A folder is refused onto any target it contains, which would nest it inside itself, and the
    // root is never accepted; a source folder this tree lacks is left to the store to judge.
    const TFolderId Source = TMailClipboard::FolderOf(Data);
    if (Source != FOLDERID_NONE) {
        const TFolderNode *SourceNode = FModel->Find(Source);
        return Source != FOLDERID_ROOT && !(SourceNode && SourceNode->Contains(Target));
    }
    // Messages cannot go into the root.
    return Target->Kind != FolderKindRoot && TMailClipboard::CanAcceptMessages(Data);
}

void TFolderTreeView::dragEnterEvent(QDragEnterEvent *Event)
{
    // On entry, any folder or message data is accepted; dragMoveEvent then decides for each
    // position.
    if (TMailClipboard::FolderOf(Event->mimeData()) != FOLDERID_NONE
        || TMailClipboard::CanAcceptMessages(Event->mimeData()))
        Event->acceptProposedAction();
    else
        Event->ignore();
}

void TFolderTreeView::dragMoveEvent(QDragMoveEvent *Event)
{
    if (AcceptsDrop(Event->mimeData(), DropNode(Event->position().toPoint())))
        Event->acceptProposedAction();
    else
        Event->ignore();
}

void TFolderTreeView::dropEvent(QDropEvent *Event)
{
    TFolderNode *Target = DropNode(Event->position().toPoint());
    const QMimeData *Data = Event->mimeData();
    const bool Move = Event->dropAction() == Qt::MoveAction;
    bool Done = false;
    if (AcceptsDrop(Data, Target)) {
        const TFolderId Source = TMailClipboard::FolderOf(Data);
        Guarded("drop", [&] {
            // Folder data wins over message data; a message drop counts as done only if at least
            // one message was stored.
            Done = Source != FOLDERID_NONE ? DropFolder(Source, Target, Move) : PasteMessages(Data, Target, Move) > 0;
        });
    }
    if (Done) {
        // On failure, IgnoreAction tells the drag source that nothing was moved.
        Event->setDropAction(Move ? Qt::MoveAction : Qt::CopyAction);
        Event->accept();
    } else {
        Event->setDropAction(Qt::IgnoreAction);
        Event->ignore();
    }
}

// ---------------------------------------------------------------------------------------------
// TOETreeView

TOETreeView::TOETreeView(QWidget *Parent) : TFolderTreeView(Parent)
{
}

TOETreeView::~TOETreeView()
{
    // Restores the handlers this view chained into, so the folders and store never call into a
    // destroyed view.
    Detach();
}

TOEFolders *TOETreeView::Folders() const
{
    return FFolders.data();
}

void TOETreeView::SetListView(TMesgListView *View)
{
    TFolderTreeView::SetListView(View);
    if (View && View->StoreItems()) {
        TOeMesgItems *Store = View->StoreItems();
        Attach(&Store->Folders());
        // The tree follows the folder the list opens by itself (its parent, the Inbox).
        FStore = Store;
        // The previous handler is kept, called first by the new one and put back by Detach.
        FChainedOpened = Store->OnFolderChanged;
        // The QPointer makes the handler do nothing once this view is gone.
        QPointer<TOETreeView> Self(this);
        auto Chained = FChainedOpened;
        Store->OnFolderChanged = [Self, Chained](TOeMesgItems *Sender) {
            if (Chained)
                Chained(Sender);
            // Selects only when the list opened a folder other than the one the tree shows, which
            // keeps the two views from selecting back and forth.
            if (Self && Sender->FolderId() != Self->FolderId())
                Self->SelectFolderId(Sender->FolderId());
        };
        // Remembered so the rebuild below selects the list's folder.
        FRememberedId = Store->FolderId();
        RebuildTree();
    }
}

void TOETreeView::SetFolders(TOEFolders *Folders)
{
    Attach(Folders);
    RebuildTree();
}

void TOETreeView::Attach(TOEFolders *Folders)
{
    // Attaching the same folders again would chain the handler onto itself.
    if (FFolders == Folders)
        return;
    Detach();
    FFolders = Folders;
    if (!Folders)
        return;
    FChainedNotify = Folders->OnFolderNotify;
    QPointer<TOETreeView> Self(this);
    auto Chained = FChainedNotify;
    // Chains onto the folders' notice handler in the same way as the store's folder-change handler
    // above.
    Folders->OnFolderNotify = [Self, Chained](std::uint8_t Kind, TFolderId OldId, TFolderId NewId) {
        if (Chained)
            Chained(Kind, OldId, NewId);
        if (Self)
            Self->FolderNotice(Kind, OldId, NewId);
    };
}

void TOETreeView::Detach()
{
    // The folders go with their store list: while they live, so does the list.
    if (FStore && FFolders && FFolders == &FStore->Folders())
        FStore->OnFolderChanged = FChainedOpened;
    FStore = nullptr;
    FChainedOpened = nullptr;
    // Puts back the handler that was in place before Attach.
    if (FFolders)
        FFolders->OnFolderNotify = FChainedNotify;
    FFolders = nullptr;
    FChainedNotify = nullptr;
}

void TOETreeView::FolderNotice(std::uint8_t Kind, TFolderId OldId, TFolderId NewId)
{
    // Only kind 1 needs the new folder's parent, looked up in the store; other kinds pass
    // FOLDERID_NONE.
    const TFolderId Parent = Kind == 1 && FFolders ? FFolders->FindParentFolder(NewId) : FOLDERID_NONE;
    const TTreeNotice Notice = FolderNoticeToTree(Kind, OldId, NewId, Parent);
    // Notices the tree ignores map to QEvent::None and post nothing; posting defers the model
    // change to the event loop.
    if (Notice.Type != QEvent::None)
        QCoreApplication::postEvent(this, new TTreeEvent(Notice.Type, Notice.WParam, Notice.LParam));
}

void TOETreeView::RebuildTree()
{
    if (!FFolders)
        return;
    TreeModel()->Rebuild(*FFolders);
}

void TOETreeView::RefreshTree()
{
    if (!FFolders)
        return;
    TreeModel()->Refresh(*FFolders);
}

bool TOETreeView::event(QEvent *Event)
{
    const int Type = int(Event->type());
    // Only the three tree notices are handled here; every other event, including the base view's
    // own, passes on.
    if (Type != int(WM_TREE_REFRESH) && Type != int(WM_TREE_FOLDERCHANGED) && Type != int(WM_TREE_FOLDERADDED))
        return TFolderTreeView::event(Event);
    Guarded("folder notice", [&] {
        const auto *Notice = static_cast<TTreeEvent *>(Event);
        if (!FFolders)
            return;
        FOLDERPROPS Props;
        const auto Id = static_cast<TFolderId>(Notice->LParam);
        bool Done = false;
        // A refresh notice refreshes at once, and so does a folder whose properties cannot be
        // read.
        if (Type != int(WM_TREE_REFRESH) && FFolders->GetFolderProps(Id, Props) == srOk) {
            const auto W = static_cast<TFolderId>(Notice->WParam);
            // WParam is the old id for a change and the parent id for an addition; LParam is the
            // folder whose properties were read.
            Done = Type == int(WM_TREE_FOLDERCHANGED) ? TreeModel()->FolderChanged(W, Props)
                                                       : TreeModel()->FolderAdded(W, Props);
        }
        // A notice about a node the tree lacks (or a folder gone again) builds the tree anew.
        if (!Done)
            RefreshTree();
    });
    // The event counts as handled even when no folders are attached.
    return true;
}

bool TOETreeView::DeleteFolder(TFolderNode *Node)
{
    if (!FFolders || !Node || Node->Kind != FolderKindOrdinary)
        return false;
    const TFolderId Id = Node->FolderId;
    // Only a folder inside the deleted items asks the list store's confirm handler, and declining
    // cancels; without a store or handler the folder is deleted without asking.
    if (FFolders->IsInDeletedItems(Id)) {
        TOeMesgItems *Store = ListView() ? ListView()->StoreItems() : nullptr;
        if (Store && Store->OnConfirmDelete && !Store->OnConfirmDelete(Store))
            return false;
    }
    // The node goes with the store's notice.
    if (const TStoreResult Result = FFolders->DeleteFolder(Id); Result != srOk) {
        ShowErrorBox(LangFormat(kSection, QStringLiteral("DeleteFailed"), {StoreResultText(Result)}));
        return false;
    }
    return true;
}

void TOETreeView::CopyFolder(TFolderNode *Node, bool Cut)
{
    // The root is never copied, and only ordinary folders can be cut.
    if (!Node || Node->Kind == FolderKindRoot || (Cut && Node->Kind != FolderKindOrdinary))
        return;
    TMailClipboard *Clipboard = MailDropClipboard();
    Clipboard->Source = this;
    // The cut is remembered in this view, not on the clipboard, so only a paste here moves the
    // folder.
    FCutFolder = Cut ? Node->FolderId : FOLDERID_NONE;
    // The system clipboard takes ownership of the mime data.
    QApplication::clipboard()->setMimeData(Clipboard->FolderData(Node->FolderId));
}

void TOETreeView::PasteInto(TFolderNode *Node)
{
    const QMimeData *Data = QApplication::clipboard()->mimeData();
    if (!Node || !Data)
        return;
    MailDropClipboard()->Target = this;
    const TFolderId Source = TMailClipboard::FolderOf(Data);
    if (Source != FOLDERID_NONE) {
        // For example, after cutting folder 12, a paste moves it and clears FCutFolder, so pasting
        // the same data again copies.
        const bool Move = Source == FCutFolder;
        if (DropFolder(Source, Node, Move) && Move)
            FCutFolder = FOLDERID_NONE;
        return;
    }
    if (TMailClipboard::CanAcceptMessages(Data))
        PasteMessages(Data, Node, std::nullopt);
}

bool TOETreeView::DropFolder(TFolderId Source, TFolderNode *Target, bool Move)
{
    // CanMoveFolder is checked for copies as well as moves.
    if (!FFolders || !Target || !FFolders->CanMoveFolder(Source, Target->FolderId))
        return false;
    if (!Move)
        return CopyFolderWithProgress(Source, Target->FolderId);
    if (const TStoreResult Result = FFolders->MoveFolder(Source, Target->FolderId); Result != srOk) {
        ShowStoreError(QStringLiteral("MoveFailed"), Result);
        return false;
    }
    return true;
}

bool TOETreeView::CopyFolderWithProgress(TFolderId Source, TFolderId Target)
{
    bool Ok = false;
    // The dialog gets a maximum of 0; the copy runs in its callback and is skipped if the paste
    // was cancelled before it started.
    TPasteDialog::Run(this, 0, [&](TPasteDialog &) {
        if (!PasteCancelled())
            Ok = FFolders->CopyFolderTree(Source, Target);
    });
    // A cancelled copy shows no error.
    if (!Ok && !PasteCancelled())
        ShowStoreError(2);
    return Ok;
}

int TOETreeView::PasteMessages(const QMimeData *Data, TFolderNode *Target, std::optional<bool> Move)
{
    // Messages cannot be pasted into the root.
    if (!FFolders || !Target || Target->Kind == FolderKindRoot)
        return 0;
    return MailDropClipboard()->ImportMessages(this, Data, *FFolders, Target->FolderId, Move);
}
