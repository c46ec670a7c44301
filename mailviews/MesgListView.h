#pragma once
// The message list of a browser window: a TVirtualListView over a TMesgItems (a store folder's
// list, or any other), with the columns of a TMailColumnsList, the rows' styles (bold unread,
// italic unsent, red high priority, blue flagged, kept on selected rows), and the clipboard: the
// window's edit commands (Ctrl+C, Ctrl+X, Ctrl+V, Delete) copy, cut, paste and delete the
// messages of the focused list (IEditInterface), which is the keyboard road of every drag and
// drop.
#include "applib/ActsEdit.h"
#include "applib/VirtualListViewWidgets.h"
#include "store/MailColumns.h"
#include "store/MesgUtils.h"
#include "store/MLists.h"

#include <QPointer>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class QMimeData;

class TFolderTreeView;
class TOeMesgItems;

class TMesgListView : public TVirtualListView, public IDefineIniProperties, public IEditInterface
{
    Q_OBJECT
    Q_PROPERTY(MesgEnums::TMessageSort MessageSort READ MessageSort WRITE SetMessageSort)
    Q_PROPERTY(bool InvertSort READ InvertSort WRITE SetInvertSort)
    Q_PROPERTY(int DateTimeDetails READ DateTimeDetails WRITE SetDateTimeDetails)
public:
    explicit TMesgListView(QWidget *Parent = nullptr);
    ~TMesgListView() override;

    // The list shown; it stays its owner's (null detaches).
    void SetMesgItems(TMesgItems *Items);
    TMesgItems *MesgItems() const;
    // The list when it is a store folder's, else null.
    TOeMesgItems *StoreItems() const;

    TMailColumnsList &ColumnsList() { return FColumns; }
    // The column kind of model column Column.
    TMailColumnType ColumnKind(int Column) const;
    // Rebuilds the header from the column list.
    void ColumnsChanged();

    // Waits until the list has taken the view's sort settings and sorted itself.
    void WaitForSort();
    // A sort of the list runs now.
    bool SortRunning();

    TMessageSort MessageSort() const { return FSort; }
    void SetMessageSort(TMessageSort Value);
    bool InvertSort() const { return FInvert; }
    void SetInvertSort(bool Value);
    int DateTimeDetails() const { return static_cast<int>(FDetails); }
    void SetDateTimeDetails(int Value);

    // The linked folder tree (both ways; null unlinks).
    TFolderTreeView *FolderTree() const;
    void SetFolderTree(TFolderTreeView *Tree);
    // The store list opens the tree's folder; a load of another folder is cancelled by that
    // switch, never by a click on the folder open now.
    void SyncWithFolderTree();

    // The summary of a row for the preview: empty while the list loads on this thread, else the
    // item-text event's answer (the row's summary caption when there is no event).
    QString GetSummaryText(TVirtItem *Item);

    // The selected rows as data, put on the clipboard's store list or (ForDrag) the drag's own;
    // null without a selection. Copy, Cut and a drag offer this.
    QMimeData *SelectionData(bool Cut, bool ForDrag = false);

    // Transfers are possible: a store folder is open and no load runs.
    bool CanTransferItems() const;
    bool CanCopyTo() const;
    bool CanMoveTo() const { return CanCopyTo(); }
    bool CanDelete() const override { return CanCopyTo(); }
    bool CanPaste() const override;
    void CopyToClipboard();
    void CutToClipboard();
    void PasteFromClipboard();
    // The selected messages (by id) are deleted in the store; their rows go with its notices.
    void DeleteSelected();
    // Pastes Data into the list's folder with the paste dialog; Move for a drop that moves.
    int PasteMesgs(const QMimeData *Data, std::optional<bool> Move = std::nullopt);

    // The edit commands of the window (IEditInterface).
    bool CanCopy() const override { return CanCopyTo(); }
    void Copy() override { CopyToClipboard(); }
    bool CanCut() const override { return CanMoveTo(); }
    void Cut() override { CutToClipboard(); }
    void Paste() override { PasteFromClipboard(); }
    void Delete() override { DeleteSelected(); }
    bool CanSelectAll() const override { return ItemCount() > 0; }
    void SelectAll() override { TVirtualListView::SelectAll(); }

    // Events: the item text (the window's summary provider), a row opened, the row changed.
    std::function<void(TMesgListView *, TVirtItem *, QString &Text)> OnItemText;
    std::function<void(TMesgListView *, int Row)> OnOpenRow;
    std::function<void(TMesgListView *, int Row)> OnRowChanged;

    QVariant GetDispInfo(int index, int column, int role) const override;

    // The columns ("ColumnsCount", "Column<i>") in the filer's section.
    void DefineIniProperties(TIniFiler &Filer) override;

protected:
    void CreateColumns() override;
    void ColClick(TListColumn *Column) override;
    QString GetItemText(TVirtItem *Item, int Column) const override;
    // What a screen reader says for a row: the shown columns, each as speech may have it, a
    // subject or a sender (or recipient) that says nothing named as missing ("no subject",
    // "unknown sender"), then the words of the row's state ("unread", "flagged", "attachment").
    QString ItemRowText(TVirtItem *Item, const QList<int> &Columns) const override;
    void ItemDblClick(int Index) override;
    void CurrentItemChanged(TVirtItem *Item) override;

    void ItemsDestroyed(TVirtItems *Items) override;
    bool event(QEvent *Event) override;
    // A language switch: the list's name and the column captions again.
    void changeEvent(QEvent *Event) override;
    void EmptinessChanged(bool Empty) override;
    void startDrag(Qt::DropActions Actions) override;
    void dragEnterEvent(QDragEnterEvent *Event) override;
    void dragMoveEvent(QDragMoveEvent *Event) override;
    void dropEvent(QDropEvent *Event) override;

private:
    // The text of a row's field as its column shows it.
    QString FieldText(const TMesgItem &Row, TMailColumnType Kind) const;
    void PutOnClipboard(bool Cut);
    // Hands the view's sort settings to the list, which sorts on a worker of the view's own: a
    // sort of a large list takes seconds, which the GUI thread must not spend away from its
    // events. Changes while a sort runs are taken by that worker when it has finished.
    void ApplySortOrder();
    void SortWorker(TMesgItems *List);
    void StopSorting();

    TMailColumnsList FColumns{{mcSubject, mcFromRealName, mcFromEmail}};
    TMessageSort FSort = msSubject;
    bool FInvert = false;
    TDateDetails FDetails = TDateDetails::ddDateAndTime;
    QPointer<TFolderTreeView> FTree;
    int FPasteBrackets = 0;
    std::thread FSorter;
    std::mutex FSortMutex;     // guards the three below
    TMesgSortOrder FSortWanted; // the order the list is to take
    int FSortRequests = 0;      // raised per change; the worker sorts until it has met them all
    bool FSorting = false;
};
