/*
 * The message list view over a store's item list shows one row per message with columns from
 * FColumns and sorts them on a worker thread. It speaks rows for screen readers and moves messages
 * through the clipboard and through drag and drop. ApplySortOrder records the wanted order and
 * bumps a request count under FSortMutex, and at most one worker runs until no new request is
 * left. StopSorting joins that worker, and the destructor, SetMesgItems and ItemsDestroyed call it
 * before the list can change. Copy, cut and drag build their data in SelectionData; paste and drop
 * land through PasteMesgs. The view and its TFolderTreeView point at each other, and SetFolderTree
 * and the destructor keep both links in step.
 */
#include "mailviews/MesgListView.h"

#include "mailviews/DropVirtualMesgs.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/PasteDialogs.h"

#include "applib/GlobStrings.h"
#include "applib/WStrUtils.h"
#include "store/FolderNodes.h"
#include "store/OEItems.h"

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFont>
#include <QMimeData>
#include <QHash>
#include <QThread>

#include <algorithm>

namespace {

const QString kSection = QStringLiteral("MesgListView");

} // namespace

TMesgListView::TMesgListView(QWidget *Parent) : TVirtualListView(nullptr, Parent)
{
    setObjectName(QStringLiteral("MesgListView"));
    setAccessibleName(LangText(kSection, QStringLiteral("Name")));
    // A new view has no rows yet, so the empty description is set from the start.
    EmptinessChanged(true);
    SetRowSelect(true);
    SetMultiSelect(true);
    SetHeaderDragDrop(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);


    // The handler is set before the first ColumnsChanged, so later column edits rebuild the header
    // and sort again, while this call builds the columns now.
    FColumns.OnChange = [this] { ColumnsChanged(); };
    ColumnsChanged();
}

TMesgListView::~TMesgListView()
{
    // The worker thread captured this, so it must end before the members it touches are destroyed.
    StopSorting();
    // Unlinks this view from its tree so the tree keeps no pointer to a destroyed list.
    if (FTree)
        FTree->SetListView(nullptr);
}

void TMesgListView::SetMesgItems(TMesgItems *Items)
{
    // The running worker holds the old list pointer, so it is joined before the items are swapped;
    // ApplySortOrder then starts a sort of the new list.
    StopSorting();
    SetItems(Items, false);
    ApplySortOrder();
}

TMesgItems *TMesgListView::MesgItems() const
{
    return dynamic_cast<TMesgItems *>(Items());
}

TOeMesgItems *TMesgListView::StoreItems() const
{
    return dynamic_cast<TOeMesgItems *>(Items());
}

TMailColumnType TMesgListView::ColumnKind(int Column) const
{
    // An out-of-range column, such as -1, reads as the subject column.
    if (Column < 0 || Column >= FColumns.Count())
        return mcSubject;
    return FColumns.Items(Column);
}

void TMesgListView::ColumnsChanged()
{
    RebuildColumns();
    ApplySortOrder();
}

void TMesgListView::CreateColumns()
{
    for (int I = 0; I < FColumns.Count(); ++I)
        Columns().Add()->SetCaption(FColumns.Caption(I));
    TVirtualListView::CreateColumns();
}

// An empty list has nothing to read: its description tells a new user where to go instead. The
// status bar keeps the counts.
void TMesgListView::EmptinessChanged(bool Empty)
{
    setAccessibleDescription(Empty ? LangText(kSection, QStringLiteral("Empty")) : QString());
}

void TMesgListView::changeEvent(QEvent *Event)
{
    if (Event->type() == QEvent::LanguageChange) {
        setAccessibleName(LangText(kSection, QStringLiteral("Name")));
        EmptinessChanged(ItemCount() == 0);
        for (int I = 0; I < FColumns.Count() && I < Columns().Count(); ++I)
            Columns()[I]->SetCaption(FColumns.Caption(I));
    }
    TVirtualListView::changeEvent(Event);
}

void TMesgListView::SetMessageSort(TMessageSort Value)
{
    if (FSort == Value)
        return;
    FSort = Value;
    ApplySortOrder();
}

void TMesgListView::SetInvertSort(bool Value)
{
    if (FInvert == Value)
        return;
    FInvert = Value;
    ApplySortOrder();
}

void TMesgListView::SetDateTimeDetails(int Value)
{
    // Out-of-range values are pulled into 0..2, so 5 becomes 2 and -1 becomes 0; the repaint
    // redraws the dates in the new detail.
    FDetails = static_cast<TDateDetails>(std::clamp(Value, 0, 2));
    viewport()->update();
}

void TMesgListView::ApplySortOrder()
{
    TMesgItems *List = MesgItems();
    // Without a message list the order is only kept in FSort and FInvert, and it is applied when
    // SetMesgItems installs a list.
    if (!List)
        return;
    TMesgSortOrder Order;
    Order.Sort = FSort;
    Order.Invert = FInvert;
    Order.Columns = FColumns.Kinds();
    std::lock_guard Lock(FSortMutex);
    FSortWanted = Order;
    // The counter lets a running worker see that a newer order arrived while it was sorting.
    ++FSortRequests;
    if (FSorting)
        return; // the running worker takes the new order when it has finished
    // A std::thread that is still joinable must be joined before a new thread is assigned to it,
    // since assigning over it terminates the program.
    if (FSorter.joinable())
        FSorter.join(); // a worker that has just finished
    FSorting = true;
    FSorter = std::thread([this, List] { SortWorker(List); });
}

// The worker sorts until the request count stops moving. With one request, Done goes from 0 to 1,
// it sorts once, and the next pass finds Done equal to 1 and stops. If a click raised the count to
// 2 meanwhile, it sorts again with the latest order. FSorting is cleared under the same lock as
// the check, so a later request starts a new thread.
void TMesgListView::SortWorker(TMesgItems *List)
{
    int Done = 0;
    for (;;) {
        TMesgSortOrder Order;
        {
            std::lock_guard Lock(FSortMutex);
            if (Done == FSortRequests) {
                FSorting = false;
                return;
            }
            Done = FSortRequests;
            Order = FSortWanted;
        }
        try {
            const TMesgSortOrder Old = List->SortOrder();
            // A pass is skipped when the list already has the wanted order.
            if (Old.Sort != Order.Sort || Old.Invert != Order.Invert || Old.Columns != Order.Columns) {
                List->SetSortOrder(Order);
                List->SortAll();
                // The focused message stays focused where the sort put it.
                List->Reselect();
            }
        } catch (const std::exception &E) {
            qWarning("sorting the message list: %s", E.what());
        }
    }
}

void TMesgListView::StopSorting()
{
    // A sort cannot be broken off; it is short next to what a view's end waits for otherwise.
    if (FSorter.joinable())
        FSorter.join();
    // The flag is reset under the lock after the join, so ApplySortOrder next starts a fresh
    // worker.
    std::lock_guard Lock(FSortMutex);
    FSorting = false;
}

void TMesgListView::ItemsDestroyed(TVirtItems *Items)
{
    // The owner should free the view first; one that frees the list first must not leave it
    // to a sort still running.
    StopSorting();
    TVirtualListView::ItemsDestroyed(Items);
}

bool TMesgListView::SortRunning()
{
    std::lock_guard Lock(FSortMutex);
    return FSorting;
}

void TMesgListView::WaitForSort()
{
    // Returns once any running sort has finished.
    StopSorting();
}

void TMesgListView::ColClick(TListColumn *Column)
{
    // Clicking the column of the current sort flips its direction; another column switches the
    // sort and keeps the direction. Either setter starts a sort.
    const TMessageSort Sort = ColumnToMessageSort(ColumnKind(Column->Index()));
    if (Sort == FSort)
        SetInvertSort(!FInvert);
    else
        SetMessageSort(Sort);
    TVirtualListView::ColClick(Column);
}

QString TMesgListView::FieldText(const TMesgItem &Row, TMailColumnType Kind) const
{
    // Unknown kinds give empty text; the two dates follow the detail level set by
    // SetDateTimeDetails.
    switch (Kind) {
    case mcSubject: return Row.Subject;
    case mcFromRealName: return Row.FromRealName;
    case mcFromEmail: return Row.FromEmail;
    case mcToRealName: return Row.ToRealName;
    case mcToEmail: return Row.ToEmail;
    case mcDateSent: return FormatMesgDate(FDetails, Row.DateSentTime());
    case mcDateReceived: return FormatMesgDate(FDetails, Row.DateReceivedTime());
    case mcSize: return QString::number(Row.Size);
    default: return QString();
    }
}

QString TMesgListView::GetItemText(TVirtItem *Item, int Column) const
{
    const auto *Row = dynamic_cast<const TMesgItem *>(Item);
    return Row ? FieldText(*Row, ColumnKind(Column)) : TVirtualListView::GetItemText(Item, Column);
}

QVariant TMesgListView::GetDispInfo(int index, int column, int role) const
{
    // Only font and colour are decided here; every other role goes to the base view.
    if (role != Qt::FontRole && role != Qt::ForegroundRole)
        return TVirtualListView::GetDispInfo(index, column, role);
    TVirtItems *List = Items();
    const TSyncItemRef Ref(List ? List->LockItem(index) : nullptr);
    const auto *Row = dynamic_cast<const TMesgItem *>(Ref.get());
    if (!Row)
        return {};
    // The flags are copied under the row's read lock, and the font and colour are built after the
    // lock is released.
    std::uint8_t Flags, Priority;
    {
        TReadLock Lock(*Row);
        Flags = Row->Flags;
        Priority = Row->Priority;
    }
    if (role == Qt::FontRole) {
        // Unread gives bold and unsent gives italic, so a row with both flags is bold italic.
        if (!(Flags & (mfUnread | mfUnsent)))
            return {};
        QFont Font = font();
        Font.setBold(Flags & mfUnread);
        Font.setItalic(Flags & mfUnsent);
        return Font;
    }
    // The delegate keeps a row's own colour when it is selected.
    if (Flags & mfFlagged)
        return QColor(Qt::blue);
    if (Priority == mpHighest || Priority == mpHigh)
        return QColor(Qt::red);
    return {};
}

QString TMesgListView::ItemRowText(TVirtItem *Item, const QList<int> &Columns) const
{
    const auto *Row = dynamic_cast<const TMesgItem *>(Item);
    if (!Row)
        return TVirtualListView::ItemRowText(Item, Columns);
    // The sender's (or recipient's) name and address are one party: when both say nothing, the
    // party is named as unknown once, where its first column stands.
    auto Party = [&](TMailColumnType Kind) -> int {
        switch (Kind) {
        case mcFromRealName:
        case mcFromEmail:
            return 1;
        case mcToRealName:
        case mcToEmail:
            return 2;
        default:
            return 0;
        }
    };
    const QString Sender = SpokenText(Row->FromRealName) + SpokenText(Row->FromEmail);
    const QString Recipient = SpokenText(Row->ToRealName) + SpokenText(Row->ToEmail);
    QStringList Parts;
    bool Named[3] = {false, false, false};
    for (int Column : Columns) {
        const TMailColumnType Kind = ColumnKind(Column);
        const int Who = Party(Kind);
        const QString Text = SpokenText(FieldText(*Row, Kind));
        if (!Text.isEmpty()) {
            Parts << Text;
        } else if (Kind == mcSubject) {
            Parts << LangText(kSection, QStringLiteral("NoSubject"));
        } else if (Who != 0 && !Named[Who] && (Who == 1 ? Sender : Recipient).isEmpty()) {
            Parts << LangText(kSection, Who == 1 ? QStringLiteral("UnknownSender") : QStringLiteral("UnknownRecipient"));
        }
        // The party is marked as soon as its first column passes, even with text, so a later empty
        // column of the same party is never named unknown.
        if (Who != 0)
            Named[Who] = true;
    }
    const std::uint8_t Flags = Row->Flags;
    if (Flags & mfUnread)
        Parts << LangText(kSection, QStringLiteral("Unread"));
    if (Flags & mfFlagged)
        Parts << LangText(kSection, QStringLiteral("Flagged"));
    if (Flags & mfAttachment)
        Parts << LangText(kSection, QStringLiteral("Attachment"));
    return Parts.join(QStringLiteral(", "));
}

void TMesgListView::DefineIniProperties(TIniFiler &Filer)
{
    FColumns.DefineIniProperties(Filer);
}

TFolderTreeView *TMesgListView::FolderTree() const
{
    return FTree.data();
}

void TMesgListView::SetFolderTree(TFolderTreeView *Tree)
{
    if (FTree == Tree)
        return;
    TFolderTreeView *Old = FTree;
    FTree = Tree;
    // The old tree is unlinked only if it still serves this view, so a tree already moved to
    // another list keeps that list. FTree is set first, so a call back into this method with the
    // same tree returns at the first test.
    if (Old && Old->ListView() == this)
        Old->SetListView(nullptr);
    if (Tree && Tree->ListView() != this)
        Tree->SetListView(this);
}

void TMesgListView::SyncWithFolderTree()
{
    TOeMesgItems *Store = StoreItems();
    if (!FTree || !Store)
        return;
    const TFolderId Id = FTree->FolderId();
    // Neither "none" nor the root is a message folder, so the list keeps its folder.
    if (Id == FOLDERID_NONE || Id == FOLDERID_ROOT)
        return;
    // The store list cancels a running load only when the folder really changes.
    Store->SetFolderId(Id);
}

QString TMesgListView::GetSummaryText(TVirtItem *Item)
{
    QString Text;
    TMesgItems *List = MesgItems();
    // While the list loads, a call on the view's own thread gets empty text. OnItemText, when set,
    // replaces the row's own caption.
    if (!Item || (List && List->Loading() && QThread::currentThread() == thread()))
        return Text;
    if (OnItemText) {
        OnItemText(this, Item, Text);
        return Text;
    }
    if (auto *Row = dynamic_cast<TMesgItem *>(Item))
        Text = Row->SummaryCaption();
    return Text;
}

void TMesgListView::ItemDblClick(int Index)
{
    TVirtualListView::ItemDblClick(Index);
    // A negative index opens nothing.
    if (Index >= 0 && OnOpenRow)
        OnOpenRow(this, Index);
}

void TMesgListView::CurrentItemChanged(TVirtItem *Item)
{
    TVirtualListView::CurrentItemChanged(Item);
    if (OnRowChanged)
        OnRowChanged(this, CurrentItemIndex());
}

// ---- clipboard

bool TMesgListView::CanTransferItems() const
{
    // Transfers need a store list on a real folder that is not loading.
    const TOeMesgItems *Store = StoreItems();
    return Store && Store->FolderId() != FOLDERID_NONE && Store->FolderId() != FOLDERID_ROOT
           && !Store->Loading();
}

bool TMesgListView::CanCopyTo() const
{
    return CanTransferItems() && ItemCount() > 0 && !SelectedIds().empty();
}

bool TMesgListView::CanPaste() const
{
    return CanTransferItems() && TMailClipboard::CanAcceptMessages(QApplication::clipboard()->mimeData());
}

QMimeData *TMesgListView::SelectionData(bool Cut, bool ForDrag)
{
    TOeMesgItems *Store = StoreItems();
    TMailClipboard *Drop = MailDropClipboard();
    // A drag fills the drop clipboard's drag store, so dragging leaves copied or cut messages on
    // the clipboard untouched.
    TOEClipboard *Clipboard = ForDrag ? Drop->DragStore() : MailClipboard();
    if (!Store || !Clipboard)
        return nullptr;
    std::vector<TMessageId> Ids;
    QHash<TMessageId, QString> Subjects;
    // Rows that are not messages are skipped; each id and subject is read under the row's read
    // lock.
    for (const TSyncItemRef &Ref : SelectedItems()) {
        const auto *Row = dynamic_cast<const TMesgItem *>(Ref.get());
        if (!Row)
            continue;
        TReadLock Lock(*Row);
        Ids.push_back(static_cast<TMessageId>(Row->Id()));
        Subjects.insert(Ids.back(), Row->Subject);
    }
    if (Ids.empty())
        return nullptr;
    Store->PrepareDragOut(*Clipboard, Ids, Cut ? TOEClipboard::tkCut : TOEClipboard::tkCopy);
    QStringList Names;
    // Names follow the clipboard's own id order after PrepareDragOut, so each subject lines up
    // with its id; an id with no recorded subject gets empty text.
    for (TMessageId Id : Clipboard->Ids())
        Names << Subjects.value(Id);
    Drop->Source = this;
    return Drop->MessagesData(*Clipboard, Names, ForDrag ? TMailClipboard::roDrag : TMailClipboard::roClipboard);
}

void TMesgListView::PutOnClipboard(bool Cut)
{
    if (!CanCopyTo())
        return;
    // The wait cursor covers only the gathering of the selection and is restored before the
    // clipboard is set; a null result leaves the clipboard as it was.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QMimeData *Data = SelectionData(Cut);
    QApplication::restoreOverrideCursor();
    if (Data)
        QApplication::clipboard()->setMimeData(Data);
}

void TMesgListView::CopyToClipboard()
{
    PutOnClipboard(false);
}

void TMesgListView::CutToClipboard()
{
    PutOnClipboard(true);
}

void TMesgListView::PasteFromClipboard()
{
    if (!CanPaste())
        return;
    // Marks this view as the place the messages land.
    MailDropClipboard()->Target = this;
    PasteMesgs(QApplication::clipboard()->mimeData());
}

int TMesgListView::PasteMesgs(const QMimeData *Data, std::optional<bool> Move)
{
    TOeMesgItems *Store = StoreItems();
    if (!Store || !Data)
        return 0;
    BeginUpdate();
    // BeginUpdate and the bracket count are undone on an exception before it is rethrown, so every
    // BeginUpdate gets its EndUpdate. An empty Move lets the import decide between copy and move.
    ++FPasteBrackets;
    int Stored = 0;
    try {
        Stored = MailDropClipboard()->ImportMessages(this, Data, Store->Folders(), Store->FolderId(), Move);
    } catch (...) {
        --FPasteBrackets;
        EndUpdate();
        throw;
    }
    --FPasteBrackets;
    EndUpdate();
    return Stored;
}

void TMesgListView::DeleteSelected()
{
    if (!CanDelete())
        return;
    const std::vector<std::uint32_t> Selected = SelectedIds();
    // The selected 32-bit ids are converted to message ids for the store.
    const std::vector<TMessageId> Ids(Selected.begin(), Selected.end());
    StoreItems()->DeleteMessages(Ids);
}

// ---- events, drag and drop

bool TMesgListView::event(QEvent *Event)
{
    // Posted messages: a paste started later, closing the paste dialog, a reload of the list, and
    // the end of a drag, which is only consumed.
    switch (int(Event->type())) {
    case int(WM_PASTE_BEGIN):
        Guarded("paste", [this] { PasteFromClipboard(); });
        return true;
    case int(WM_PASTE_END):
        TPasteDialog::ClosePasteDialog();
        return true;
    case int(WM_LIST_RELOAD):
        if (TMesgItems *List = MesgItems())
            Guarded("reload", [List] { List->Load(); });
        return true;
    case int(WM_DRAG_DONE):
        return true;
    default:
        return TVirtualListView::event(Event);
    }
}

void TMesgListView::startDrag(Qt::DropActions Actions)
{
    if (!CanCopyTo())
        return;
    QMimeData *Data = SelectionData(false, true);
    if (!Data)
        return;
    // Only copy and move are offered, and copy is the default; once exec returns, WM_DRAG_DONE is
    // posted to this view.
    auto *Drag = new QDrag(this);
    Drag->setMimeData(Data);
    const Qt::DropAction Result = Drag->exec(Actions & (Qt::CopyAction | Qt::MoveAction), Qt::CopyAction);
    QCoreApplication::postEvent(this, new QEvent(WM_DRAG_DONE));
    (void)Result;
}

void TMesgListView::dragEnterEvent(QDragEnterEvent *Event)
{
    // Enter and move use the same test as the drop, so the cursor shows whether a drop would be
    // taken.
    if (CanTransferItems() && TMailClipboard::CanAcceptMessages(Event->mimeData()))
        Event->acceptProposedAction();
    else
        Event->ignore();
}

void TMesgListView::dragMoveEvent(QDragMoveEvent *Event)
{
    if (CanTransferItems() && TMailClipboard::CanAcceptMessages(Event->mimeData()))
        Event->acceptProposedAction();
    else
        Event->ignore();
}

void TMesgListView::dropEvent(QDropEvent *Event)
{
    if (!CanTransferItems() || !TMailClipboard::CanAcceptMessages(Event->mimeData())) {
        Event->ignore();
        return;
    }
    // The drop action decides copy or move. If nothing is stored, including when the paste threw
    // inside Guarded, the drop is reported as ignored.
    const bool Move = Event->dropAction() == Qt::MoveAction;
    MailDropClipboard()->Target = this;
    int Stored = 0;
    Guarded("drop", [&] { Stored = PasteMesgs(Event->mimeData(), Move); });
    if (Stored > 0) {
        Event->setDropAction(Move ? Qt::MoveAction : Qt::CopyAction);
        Event->accept();
    } else {
        Event->ignore();
    }
}
