/*
 * Wraps one mail store connection: the constructor opens the namespace, and every failure becomes
 * an EOutlookError whose text comes from the "StoreAccess" language section. OEOpenFolder,
 * CloseFolder and OESetNotifyWindow keep the open folder and the notice receiver in step, so that
 * whenever both exist, the folder and the namespace are registered for that receiver. Folder
 * lookups walk the namespace's sub-folder enumeration. Store notices reach
 * TStoreNotifyWindow::event, which hands them to WndProc. WndProc narrows message notices to the
 * open folder and calls the assigned handlers; exceptions are queued instead of escaping into the
 * event loop.
 */
#include "store/msoeapi.h"

#include "applib/ExtThreads.h"
#include "applib/GlobStrings.h"
#include "store/MesgRowReader.h"

#include <QEvent>
#include <QIODevice>

namespace {

const QString kSection = QStringLiteral("StoreAccess");

// Only the message is passed, so every exception raised here carries the default result srFail.
[[noreturn]] void raise(const char *Key, const TFormatArgs &Args = {})
{
    throw EOutlookError(LangFormat(kSection, QLatin1String(Key), Args));
}

// A notice receiver in the texts: its address as a number.
qint64 handleNumber(const QObject *Handle)
{
    return qint64(reinterpret_cast<quintptr>(Handle));
}

// The store stays taken by another process after the wait: say which one, as far as known.
[[noreturn]] void raiseInUse(const TStoreHolder &Holder)
{
    // A Pid of zero or less means the holder is unknown, so the generic text is used; otherwise
    // the text names the process, and the program too when its name is known.
    if (Holder.Pid <= 0)
        raise("InUse");
    if (Holder.Program.empty())
        raise("InUseByProcess", {Holder.Pid});
    raise("InUseByProgram", {QString::fromStdString(Holder.Program), Holder.Pid});
}

} // namespace

QString StoreResultText(TStoreResult Result)
{
    switch (Result) {
    case srOk: return QString();
    case srNotFound: return LangText(kSection, QStringLiteral("ResultNotFound"));
    case srNoMore: return LangText(kSection, QStringLiteral("ResultNoMore"));
    case srExists: return LangText(kSection, QStringLiteral("ResultExists"));
    case srInvalidArg: return LangText(kSection, QStringLiteral("ResultInvalidArg"));
    case srInUse: return LangText(kSection, QStringLiteral("ResultInUse"));
    case srIoError: return LangText(kSection, QStringLiteral("ResultIoError"));
    case srReservedName: return LangText(kSection, QStringLiteral("ResultReservedName"));
    // srFail and any value not listed in the switch fall through to the generic failure text
    // below.
    case srFail: break;
    }
    return LangText(kSection, QStringLiteral("ResultFail"));
}

std::uint32_t MesgFlagsToStore(const TStoreMesgFlags &Flags)
{
    return std::uint32_t(Flags.to_ulong());
}

TStoreMesgFlags StoreToMesgFlags(std::uint32_t State)
{
    // The mask keeps the 12 low bits that the bitset can hold; for example 0x1002 & 0x0fff =
    // 0x0002 sets member 1 (smfUnread) only.
    return TStoreMesgFlags(State & 0x0fffu);
}

// ---------------------------------------------------------------------------------------------

TOEFolder::TOEFolder(QObject *AOwner) : QObject(AOwner)
{
    // The sink needs its owner so that store progress reaches DoProgress and then OnProgress.
    FProgress.Owner = this;
    // The store's first look at a new message file makes its list row too.
    InstallMesgRowRecorder();
    FNamespace = CreateStoreNamespace();
    // A namespace that could not be created counts as srFail and leads to the "Init" text.
    const TStoreResult result = FNamespace ? FNamespace->Initialize(1) : srFail;
    if (result == srInUse) {
        // The holder is read before the namespace is released, because it is the namespace that
        // reports it.
        const TStoreHolder holder = FNamespace->Holder();
        FNamespace.reset();
        raiseInUse(holder);
    }
    if (result != srOk) {
        FNamespace.reset();
        raise("Init");
    }
}

TOEFolder::~TOEFolder()
{
    // Each step on its own: a failure of one must not skip the others, nor leave here.
    try {
        CloseFolder();
    } catch (...) {
    }
    try {
        // CloseFolder has already dropped the folder, even when its unregistering failed, so only
        // the namespace registration is undone here.
        if (FNotifyWindow)
            OESetNotifyWindow(nullptr);
    } catch (...) {
    }
}

void TOEFolder::TProgressSink::OnProgress(std::uint32_t Current, std::uint32_t Maximum)
{
    Owner->DoProgress(Current, Maximum);
}

void TOEFolder::DoProgress(std::uint32_t Current, std::uint32_t Maximum)
{
    if (OnProgress)
        OnProgress(Current, Maximum);
}

void TOEFolder::OESetNotifyWindow(QObject *Handle)
{
    // Passing the current receiver again returns early, so it is never registered twice.
    if (Handle == FNotifyWindow)
        return;
    // The old receiver is unregistered from the folder, then from the namespace; a failure throws
    // before FNotifyWindow changes, so the old receiver stays recorded.
    if (QObject *old = FNotifyWindow) {
        if (FFolder && FFolder->UnregisterNotification(0, old) != srOk)
            raise("Unregister", {handleNumber(old)});
        if (FNamespace->UnregisterNotification(0, old) != srOk)
            raise("Unregister", {handleNumber(old)});
    }
    FNotifyWindow = Handle;
    if (Handle) {
        // Registration runs in the reverse order of unregistering: the namespace first, then the
        // open folder.
        if (FNamespace->RegisterNotification(0, Handle) != srOk)
            raise("Register", {handleNumber(Handle)});
        if (FFolder && FFolder->RegisterNotification(0, Handle) != srOk)
            raise("Register", {handleNumber(Handle)});
    }
}

void TOEFolder::OEOpenFolder(TFolderId Id)
{
    if (Id == FFolderId)
        return;
    // The old folder is released even when CloseFolder throws on unregistering, so a failure here
    // leaves the object closed.
    CloseFolder();
    // The root and "none" are only recorded as ids; no store folder is opened for them, so FFolder
    // stays null.
    if (Id == FOLDERID_ROOT || Id == FOLDERID_NONE) {
        FFolderId = Id;
        return;
    }
    // The folder id changes only once the folder is open, so that after a failure the object
    // does not claim a folder it does not have, and a second try really tries again.
    std::unique_ptr<IStoreFolder> folder;
    if (FNamespace->OpenFolder(Id, 0, folder) != srOk || !folder)
        raise("FolderNotFound", {Id});
    // The new folder is registered while still local; if registration throws, it is released and
    // the object stays closed.
    if (FNotifyWindow && folder->RegisterNotification(0, FNotifyWindow) != srOk)
        raise("Register", {handleNumber(FNotifyWindow)});
    FFolder = std::move(folder);
    FFolderId = Id;
    // This can replace FFolderId with the id the store reports, and fills in the name, type and
    // parent.
    RefreshFolderInfo();
}

void TOEFolder::CloseFolder()
{
    // The unregister result is kept while the state is cleared, so a failed unregister still
    // leaves the object closed when the exception leaves. FFolderType is not reset.
    bool failed = false;
    if (FNotifyWindow && FFolder)
        failed = FFolder->UnregisterNotification(0, FNotifyWindow) != srOk;
    FFolder.reset();
    FFolderId = FOLDERID_NONE;
    FParentId = FOLDERID_NONE;
    FFolderName.clear();
    if (failed)
        raise("Unregister", {handleNumber(FNotifyWindow)});
}

void TOEFolder::RefreshFolderInfo()
{
    if (!FFolder)
        return;
    FOLDERPROPS props;
    if (GetCurrentFolderProps(props) != srOk)
        return; // keep what is known rather than take an empty record
    FFolderId = props.dwFolderId;
    FFolderName = QString::fromStdString(props.szName);
    FFolderType = props.sfType;
    // Finding the parent walks the folder tree from the root, so each refresh costs a full tree
    // search.
    FParentId = FindParentFolder(FFolderId);
}

TStoreResult TOEFolder::GetCurrentFolderProps(FOLDERPROPS &Props)
{
    if (!FFolder)
        raise("UnknownFolder");
    // Props is reset first so that fields the store does not fill hold defaults rather than old
    // values.
    Props = FOLDERPROPS();
    return FFolder->GetFolderProperties(Props);
}

TStoreResult TOEFolder::GetFolderProps(TFolderId Id, FOLDERPROPS &Props)
{
    Props = FOLDERPROPS();
    return FNamespace->GetFolderProperties(Id, 0, Props);
}

bool TOEFolder::FolderExists(TFolderId Id)
{
    FOLDERPROPS props;
    return FNamespace->GetFolderProperties(Id, 0, props) == srOk;
}

TFolderId TOEFolder::FindParentIn(TFolderId Parent, TFolderId Id)
{
    // Depth-first search: returns Parent when Id is a direct child, else the first answer found in
    // a child's subtree. For root→A→B, searching for B: A ≠ B, so the search recurses into A,
    // whose child B matches, and A is returned. A folder without children returns none, and no
    // enumeration is closed.
    FOLDERPROPS props;
    HENUMSTORE e = 0;
    if (FNamespace->GetFirstSubFolder(Parent, props, e) != srOk)
        return FOLDERID_NONE;
    TFolderId result = FOLDERID_NONE;
    do {
        if (props.dwFolderId == Id) {
            result = Parent;
            break;
        }
        const TFolderId found = FindParentIn(props.dwFolderId, Id);
        if (found != FOLDERID_NONE) {
            result = found;
            break;
        }
        // Cleared so that fields the next child leaves unset do not keep the previous child's
        // values.
        props = FOLDERPROPS();
    } while (FNamespace->GetNextSubFolder(e, props) == srOk);
    FNamespace->GetSubFolderClose(e);
    return result;
}

TFolderId TOEFolder::FindParentFolder(TFolderId Id)
{
    return FindParentIn(FOLDERID_ROOT, Id);
}

TFolderId TOEFolder::OEFindSpecialFolder(std::int32_t Kind)
{
    FOLDERPROPS props;
    HENUMSTORE e = 0;
    if (FNamespace->GetFirstSubFolder(FOLDERID_ROOT, props, e) != srOk)
        return FOLDERID_NONE;
    TFolderId result = FOLDERID_NONE;
    do {
        // Only the low 8 bits of both sides are compared, and only direct children of the root are
        // searched.
        if (std::uint8_t(props.sfType) == std::uint8_t(Kind)) {
            result = props.dwFolderId;
            break;
        }
        props = FOLDERPROPS();
    } while (FNamespace->GetNextSubFolder(e, props) == srOk);
    FNamespace->GetSubFolderClose(e);
    return result;
}

TFolderId TOEFolder::CreateFolder(TFolderId ParentId, const QString &Name)
{
    TFolderId id = FOLDERID_NONE;
    if (FNamespace->CreateFolder(ParentId, Name.toStdString(), 0, id) != srOk)
        return FOLDERID_NONE;
    return id;
}

bool TOEFolder::RenameFolder(TFolderId Id, const QString &NewName)
{
    return FNamespace->RenameFolder(Id, 0, NewName.toStdString()) == srOk;
}

TStoreResult TOEFolder::MoveFolder(TFolderId Id, TFolderId NewParentId)
{
    return FNamespace->MoveFolder(Id, NewParentId, 0);
}

TStoreResult TOEFolder::DeleteFolder(TFolderId Id)
{
    return FNamespace->DeleteFolder(Id, 0);
}

bool TOEFolder::CompactAll()
{
    return FNamespace->CompactAll(0) == srOk;
}

void TOEFolder::CompactFolder()
{
    // The compaction result is ignored; without an open folder nothing happens.
    if (FFolder)
        FFolder->Compact(0);
}

void TOEFolder::GetMessageProps(TMessageId Id, MESSAGEPROPS &Props)
{
    Props = MESSAGEPROPS();
    // A missing folder and a store refusal both throw "MessageProperties" with the id.
    if (!FFolder || FFolder->GetMessageProperties(Id, 1, Props) != srOk)
        raise("MessageProperties", {Id});
}

TStoreMesgFlags TOEFolder::GetMessageFlags(TMessageId Id)
{
    MESSAGEPROPS props;
    GetMessageProps(Id, props);
    return StoreToMesgFlags(props.dwState);
}

TStoreResult TOEFolder::OEDeleteMessages(MESSAGEIDLIST List, std::uint32_t Flags)
{
    if (!FFolder)
        return srNotFound;
    // FProgress is passed so that the store's progress reaches OnProgress during the deletion.
    return FFolder->DeleteMessages(List, Flags, &FProgress);
}

TStoreResult TOEFolder::DeleteMessage(TMessageId Id)
{
    // The list points at the local Id, which lives only for this call.
    return OEDeleteMessages(MESSAGEIDLIST(&Id, 1));
}

TStoreResult TOEFolder::DeleteMessageList(const std::vector<TMessageId> &List)
{
    // An empty list is refused before any store call or folder check.
    if (List.empty())
        return srInvalidArg;
    return OEDeleteMessages(MESSAGEIDLIST(List.data(), List.size()));
}

TStoreResult TOEFolder::RemoveMessage(TMessageId Id)
{
    return OEDeleteMessages(MESSAGEIDLIST(&Id, 1), dmRemove);
}

TStoreResult TOEFolder::MarkMessagesRead(const std::vector<TMessageId> &List, bool Read)
{
    if (List.empty())
        return srInvalidArg;
    if (!FFolder)
        return srNotFound;
    return FFolder->MarkMessagesAsRead(Read, 0, MESSAGEIDLIST(List.data(), List.size()));
}

TStoreResult TOEFolder::MarkMessageRead(TMessageId Id)
{
    if (!FFolder)
        return srNotFound;
    return FFolder->MarkMessagesAsRead(true, 0, MESSAGEIDLIST(&Id, 1));
}

TMessageId TOEFolder::OESaveMessage(QIODevice &Stream, const TStoreMesgFlags &Flags)
{
    TMessageId id = MESSAGEID_NONE;
    // Having no open folder also raises "CreateMessage", so a returned id always comes from the
    // store.
    if (!FFolder || FFolder->SaveMessage(Stream, MesgFlagsToStore(Flags), id) != srOk)
        raise("CreateMessage");
    return id;
}

TStoreResult TOEFolder::ReplaceMessage(TMessageId Id, QIODevice &Stream)
{
    return FFolder ? FFolder->ReplaceMessage(Id, Stream) : srNotFound;
}

bool TOEFolder::WndProc(QEvent *Message)
{
    const int type = int(Message->type());
    // Notice types form one contiguous range of event types; anything outside it is left to the
    // caller.
    if (type < WM_FOLDERNOTIFY || type > WM_MARKEDASUNREAD)
        return false;
    // The cast relies on every event in that range being a TStoreNoticeEvent.
    const auto *notice = static_cast<const TStoreNoticeEvent *>(Message);
    // A message notice posted for a folder that has been closed since is not about this list
    // (a moved message keeps its id, so it could otherwise hit a row of the folder open now).
    const bool forOpenFolder = FFolder && notice->folderId == FFolderId;
    switch (type) {
    case WM_FOLDERNOTIFY: {
        const std::uint8_t kind = notice->notifyType;
        // Cached name, type and parent are refreshed only when the notice's new id is the open
        // folder and the change could alter them.
        if (FFolder && (kind == fnRenamed || kind == fnMoved || kind == fnUpdateFlags || kind == fnProperties)
            && notice->newId == FFolderId)
            RefreshFolderInfo();
        // Folder notices reach OnFolderNotify whether or not they concern the open folder.
        if (OnFolderNotify)
            OnFolderNotify(kind, notice->oldId, notice->newId);
        return true;
    }
    case WM_NEWMSGS:
        if (OnNewMessage && forOpenFolder)
            for (TMessageId id : notice->ids) {
                // A message that has gone again by now is nothing to tell.
                MESSAGEPROPS props;
                if (FFolder->GetMessageProperties(id, 1, props) == srOk)
                    OnNewMessage(this, props);
            }
        return true;
    case WM_DELETEMSGS:
        if (OnMessagesDeleted && forOpenFolder)
            OnMessagesDeleted(this, notice->ids);
        return true;
    case WM_DELETEFOLDER:
        // Folder deletions are reported for any folder, not only the open one.
        if (OnFolderDeleted)
            OnFolderDeleted(this, notice->folderId);
        return true;
    case WM_MARKEDASREAD:
        if (OnMarkedRead && forOpenFolder)
            OnMarkedRead(this, notice->ids);
        return true;
    case WM_MARKEDASUNREAD:
        if (OnMarkedUnread && forOpenFolder)
            OnMarkedUnread(this, notice->ids);
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------

TStoreNotifyWindow::TStoreNotifyWindow(TOEFolder *Folder, QObject *Parent) : QObject(Parent), FFolder(Folder)
{
}

bool TStoreNotifyWindow::event(QEvent *Event)
{
    const int type = int(Event->type());
    // Events outside the notice range keep QObject's normal handling.
    if (type < WM_FOLDERNOTIFY || type > WM_MARKEDASUNREAD)
        return QObject::event(Event);
    try {
        FFolder->WndProc(Event);
    } catch (...) {
        QueueException(std::current_exception());
    }
    // A notice counts as handled even when WndProc threw, since the exception is queued for the
    // main thread's error box.
    return true;
}
