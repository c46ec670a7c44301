#pragma once
// The folder tree's data, free of widgets: one node per store folder (id, name, counts, kind),
// their order, their captions, how the store's folder notices reach a tree, and filling a
// subtree from the store. The tree view (mailviews/FolderTreeView) shows these nodes.
#include "platform/mailstore.h"

#include <QEvent>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class TOEFolders;

// Posted to a folder tree or a message list view (QEvent::User + n).
constexpr QEvent::Type WM_TREE_SELECTNODE = static_cast<QEvent::Type>(QEvent::User + 167); // node index
constexpr QEvent::Type WM_TREE_SYNCLIST = static_cast<QEvent::Type>(QEvent::User + 168);   // list follows tree
constexpr QEvent::Type WM_DRAG_DONE = static_cast<QEvent::Type>(QEvent::User + 169);       // a drag ended
constexpr QEvent::Type WM_PASTE_BEGIN = static_cast<QEvent::Type>(QEvent::User + 170);
constexpr QEvent::Type WM_PASTE_END = static_cast<QEvent::Type>(QEvent::User + 171);
constexpr QEvent::Type WM_PASTE_PROGRESS = static_cast<QEvent::Type>(QEvent::User + 179);
constexpr QEvent::Type WM_TREE_REFRESH = static_cast<QEvent::Type>(QEvent::User + 180);
constexpr QEvent::Type WM_TREE_FOLDERCHANGED = static_cast<QEvent::Type>(QEvent::User + 183);
constexpr QEvent::Type WM_TREE_FOLDERADDED = static_cast<QEvent::Type>(QEvent::User + 184);
constexpr QEvent::Type WM_LIST_RELOAD = static_cast<QEvent::Type>(QEvent::User + 199);

// Node kinds: 0 the root, 1..5 Inbox, Outbox, Sent, Deleted, Drafts (FolderKindOf), 6 others.
constexpr int FolderKindRoot = 0;
constexpr int FolderKindOrdinary = 6;

class TFolderNode
{
public:
    TFolderNode(TFolderNode *Parent = nullptr) : FParent(Parent) {}

    TFolderId FolderId = FOLDERID_NONE;
    QString Name;
    int UnreadCount = 0;
    int MessageCount = 0;
    int Kind = FolderKindOrdinary;
    bool Present = false; // set by a refresh for every folder it met

    // "Name (3)" with unread messages, else the bare name: the screen reader speaks the count.
    QString Caption() const;
    // Special kinds 1..5 show images 0..4; others none (-1).
    int ImageIndex() const;

    TFolderNode *Parent() const { return FParent; }
    int ChildCount() const { return static_cast<int>(FChildren.size()); }
    TFolderNode *Child(int Index) const { return FChildren.at(static_cast<std::size_t>(Index)).get(); }
    int IndexOf(const TFolderNode *Child) const;
    // This node's place among its parent's children (0 for the root).
    int Row() const { return FParent ? FParent->IndexOf(this) : 0; }
    TFolderNode *AddChild();
    void DeleteChild(int Index);
    void Clear() { FChildren.clear(); }
    // This node or one below it with the folder id; null when none.
    TFolderNode *Find(TFolderId Id);
    // Node is this one or below it.
    bool Contains(const TFolderNode *Node) const;
    // Sorts the children (not deeper) by CompareFolderNodes.
    void SortChildren();
    void SortRecursive();
    // The presence sweep of a refresh.
    void ClearPresenceMarks();
    // Removes the nodes below this one whose mark is clear; true when any went.
    bool DeleteUnmarkedNodes();
    // Takes id, name, counts and kind from the store's properties.
    void Assign(const FOLDERPROPS &Props);

private:
    TFolderNode *FParent;
    std::vector<std::unique_ptr<TFolderNode>> FChildren;
};

// Negative when A sorts first: by kind (root, the five special folders in their order, then
// ordinary folders), equal kinds by name in the user's locale.
int CompareFolderNodes(const TFolderNode &A, const TFolderNode &B);

// Fills Node's subtree from the store: every child folder gets a node (found by id, else added),
// takes the store's properties and its presence mark, and is filled in turn.
void FillFolderNode(TOEFolders &Folders, TFolderNode &Node);

// What a folder notice (kind, old id, new id) asks of a tree: the event to post and its two
// parameters, or no event (Type 0) for a kind that concerns no tree. A new folder's first
// parameter is its parent, which the caller finds (ParentOf).
struct TTreeNotice {
    QEvent::Type Type = QEvent::None;
    std::int64_t WParam = 0;
    std::int64_t LParam = 0;
};
TTreeNotice FolderNoticeToTree(std::uint8_t Kind, TFolderId OldId, TFolderId NewId, TFolderId ParentOfNew);
