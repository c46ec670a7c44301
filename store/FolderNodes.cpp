/*
 * Holds the folder tree's nodes and the helpers around them. Each TFolderNode owns its children
 * through unique_ptr and keeps a raw pointer to its parent. A refresh goes in three steps:
 * ClearPresenceMarks, then FillFolderNode (which reuses or adds nodes and marks them present),
 * then DeleteUnmarkedNodes. Order comes from CompareFolderNodes, and FolderNoticeToTree turns a
 * store notice into the event a tree should get.
 */
#include "store/FolderNodes.h"

#include "store/OEItems.h"

#include <algorithm>

QString TFolderNode::Caption() const
{
    // Example: Name "Inbox" with UnreadCount 3 gives "Inbox (3)", and with 0 gives "Inbox".
    if (UnreadCount >= 1)
        return QStringLiteral("%1 (%2)").arg(Name).arg(UnreadCount);
    return Name;
}

int TFolderNode::ImageIndex() const
{
    // Example: Kind 3 gives image 2. The root (0) and ordinary folders (6) give -1.
    return Kind >= 1 && Kind <= 5 ? Kind - 1 : -1;
}

int TFolderNode::IndexOf(const TFolderNode *Child) const
{
    for (std::size_t I = 0; I < FChildren.size(); ++I)
        if (FChildren[I].get() == Child)
            return static_cast<int>(I);
    return -1;
}

TFolderNode *TFolderNode::AddChild()
{
    FChildren.push_back(std::make_unique<TFolderNode>(this));
    return FChildren.back().get();
}

// Index must lie in 0..ChildCount()-1, because erase is not bounds-checked. Removing a child frees
// its whole subtree.
void TFolderNode::DeleteChild(int Index)
{
    FChildren.erase(FChildren.begin() + Index);
}

TFolderNode *TFolderNode::Find(TFolderId Id)
{
    // Searches depth-first, this node before its children, and returns the first node with the id.
    if (FolderId == Id)
        return this;
    for (const auto &Child : FChildren)
        if (TFolderNode *Found = Child->Find(Id))
            return Found;
    return nullptr;
}

bool TFolderNode::Contains(const TFolderNode *Node) const
{
    // Walks up from Node through its parents, so this node counts as containing itself.
    for (; Node; Node = Node->Parent())
        if (Node == this)
            return true;
    return false;
}

void TFolderNode::SortChildren()
{
    std::stable_sort(FChildren.begin(), FChildren.end(),
                     [](const auto &A, const auto &B) { return CompareFolderNodes(*A, *B) < 0; });
}

void TFolderNode::SortRecursive()
{
    SortChildren();
    for (const auto &Child : FChildren)
        Child->SortRecursive();
}

void TFolderNode::ClearPresenceMarks()
{
    Present = false;
    for (const auto &Child : FChildren)
        Child->ClearPresenceMarks();
}

bool TFolderNode::DeleteUnmarkedNodes()
{
    bool Any = false;
    for (int I = ChildCount() - 1; I >= 0; --I) {
        if (!Child(I)->Present) {
            DeleteChild(I);
            Any = true;
        } else if (Child(I)->DeleteUnmarkedNodes()) {
            Any = true;
        }
    }
    return Any;
}

void TFolderNode::Assign(const FOLDERPROPS &Props)
{
    FolderId = Props.dwFolderId;
    Name = QString::fromStdString(Props.szName);
    UnreadCount = static_cast<int>(Props.cUnread);
    MessageCount = static_cast<int>(Props.cMessage);
    Kind = FolderKindOf(Props.sfType);
}

int CompareFolderNodes(const TFolderNode &A, const TFolderNode &B)
{
    // The kind decides first, so the root and then the five special folders come before ordinary
    // ones whatever their names.
    if (A.Kind != B.Kind)
        return A.Kind - B.Kind;
    // Without case first: under a C locale the plain locale order would put every capital
    // before every small letter.
    if (const int ByFold = QString::localeAwareCompare(A.Name.toCaseFolded(), B.Name.toCaseFolded()))
        return ByFold;
    // Only names that are equal without case get here, for example "inbox" and "Inbox", and the
    // plain compare settles their order.
    return QString::localeAwareCompare(A.Name, B.Name);
}

void FillFolderNode(TOEFolders &Folders, TFolderNode &Node)
{
    for (const FOLDERPROPS &Props : Folders.SubFolders(Node.FolderId)) {
        TFolderNode *Child = nullptr;
        // Finds the existing node by folder id with a linear scan of the children, so nodes the
        // tree already holds keep their place and their subtrees.
        for (int I = 0; I < Node.ChildCount() && !Child; ++I)
            if (Node.Child(I)->FolderId == Props.dwFolderId)
                Child = Node.Child(I);
        if (!Child)
            Child = Node.AddChild();
        Child->Assign(Props);
        Child->Present = true;
        FillFolderNode(Folders, *Child);
    }
}

TTreeNotice FolderNoticeToTree(std::uint8_t Kind, TFolderId OldId, TFolderId NewId, TFolderId ParentOfNew)
{
    // Notice kind 1 becomes an added folder under ParentOfNew. Kinds 2 and 4 ask for a full
    // refresh with no parameters. Kinds 3 and 5 to 8 become a changed folder (old id, new id). Any
    // other kind gives Type QEvent::None.
    switch (Kind) {
    case 1:
        return {WM_TREE_FOLDERADDED, ParentOfNew, NewId};
    case 2:
    case 4:
        return {WM_TREE_REFRESH, 0, 0};
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
        return {WM_TREE_FOLDERCHANGED, OldId, NewId};
    default:
        return {};
    }
}
