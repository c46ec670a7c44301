#include "store/OEItems.h"

#include "store/MesgRowReader.h"

#include "applib/ErrorSink.h"
#include "applib/ExtStreams.h"
#include "applib/ExtThreads.h"
#include "applib/GlobStrings.h"
#include "store/ParserThread.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

int FolderKindOf(std::int32_t SfType)
{
    switch (SfType) {
    case sfInbox: return 1;
    case sfOutbox: return 2;
    case sfSent: return 3;
    case sfDeleted: return 4;
    case sfDrafts: return 5;
    default: return 6;
    }
}

void ShowStoreError(int Index)
{
    ReportError(LangText(lsOutlookError, Index));
}

void ShowStoreError(const QString &Key, TStoreResult Result)
{
    ReportError(LangFormat(QStringLiteral("OutlookError"), Key, {StoreResultText(Result)}));
}

namespace {

bool IsEmlName(const QString &Name)
{
    return Name.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive);
}

// Copies a store message's bytes into Stream.
bool CopyMessage(IStoreFolder &Folder, TMessageId Id, TStream &Stream)
{
    std::unique_ptr<QIODevice> Device;
    if (Folder.OpenMessage(Id, Device) != srOk || !Device)
        return false;
    QByteArray Buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 N = Device->read(Buffer.data(), Buffer.size());
        if (N < 0)
            return false;
        if (N == 0)
            return true;
        Stream.WriteBuffer(Buffer.constData(), N);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TOEFolders

// The connection's receiver: the store's notices and WM_SELECT_FOLDER. A failure in a handler is
// queued for the main thread's error box, never let loose in the event loop.
class TOEFolders::TReceiver : public QObject
{
public:
    explicit TReceiver(TOEFolders *Folders) : QObject(Folders), FFolders(Folders) {}

    bool event(QEvent *Event) override
    {
        TakeOverStoreNotice(Event);
        const int Type = int(Event->type());
        const bool Store = Type >= WM_FOLDERNOTIFY && Type <= WM_MARKEDASUNREAD;
        if (!Store && Type != WM_SELECT_FOLDER)
            return QObject::event(Event);
        try {
            FFolders->WndProc(Event);
        } catch (...) {
            QueueException(std::current_exception());
        }
        return true;
    }

private:
    TOEFolders *FFolders;
};

TOEFolders::TOEFolders(QObject *AOwner) : TOEFolder(AOwner), FReceiver(new TReceiver(this))
{
    setObjectName(QStringLiteral("OEFolders"));
    OESetNotifyWindow(FReceiver);
}

// The receiver is a child and goes with QObject's destructor, after the base class has
// unregistered it from the store.
TOEFolders::~TOEFolders() = default;

bool TOEFolders::WndProc(QEvent *Message)
{
    if (int(Message->type()) == WM_SELECT_FOLDER) {
        WMOpenFolder(static_cast<TSelectFolderEvent *>(Message)->FolderId);
        return true;
    }
    return TOEFolder::WndProc(Message);
}

void TOEFolders::PostOpenFolder(TFolderId Id)
{
    QCoreApplication::postEvent(FReceiver, new TSelectFolderEvent(Id));
}

namespace {

bool gFolderOpensHeld = false;
// The switches that came while held, by the receiver that took them (gone with its connection).
std::vector<std::pair<QPointer<QObject>, TFolderId>> gHeldFolderOpens;

} // namespace

void HoldFolderOpens(bool Held)
{
    gFolderOpensHeld = Held;
    if (Held)
        return;
    const auto held = std::exchange(gHeldFolderOpens, {});
    for (const auto &[receiver, id] : held)
        if (receiver)
            QCoreApplication::postEvent(receiver, new TSelectFolderEvent(id));
}

void TOEFolders::WMOpenFolder(TFolderId Id)
{
    if (gFolderOpensHeld) {
        gHeldFolderOpens.emplace_back(FReceiver, Id);
        return;
    }
    if (OnDeferOpenFolder && OnDeferOpenFolder(this, Id)) {
        PostOpenFolder(Id);
        return;
    }
    try {
        OEOpenFolder(Id);
    } catch (const EOutlookError &Error) {
        if (!OnFolderOpenFailed)
            throw;
        OnFolderOpenFailed(this, Id, Error);
        return;
    }
    if (OnFolderOpened)
        OnFolderOpened(this, Id);
}

bool TOEFolders::CheckCancel()
{
    return OnCheckCancel && OnCheckCancel();
}

bool TOEFolders::OpenMessageStream(TMessageId Id, TStream &Stream)
{
    IStoreFolder *Folder = StoreFolder();
    if (!Folder)
        return false;
    auto *Mem = dynamic_cast<TFastMemoryStream *>(&Stream);
    if (!Mem)
        return CopyMessage(*Folder, Id, Stream);
    std::unique_ptr<QIODevice> Device;
    if (Folder->OpenMessage(Id, Device) != srOk || !Device)
        return false;
    try {
        Mem->Clear();
        Mem->LoadFromDevice(*Device);
        return true;
    } catch (const EReadError &) {
        // The message went while it was read (another program deleted it): it is not there.
        return false;
    }
}

TMessageId TOEFolders::SaveStream(TStream &Stream, std::uint32_t State)
{
    const std::int64_t Start = Stream.Position();
    TFastMemStreamAdapter Device(Stream);
    if (!Device.open(QIODevice::ReadOnly) || !Device.seek(Start))
        throw EReadError(Device.errorString());
    return OESaveMessage(Device, StoreToMesgFlags(State));
}

TStoreResult TOEFolders::ReplaceStream(TMessageId Id, TStream &Stream)
{
    const std::int64_t Start = Stream.Position();
    TFastMemStreamAdapter Device(Stream);
    if (!Device.open(QIODevice::ReadOnly) || !Device.seek(Start))
        throw EReadError(Device.errorString());
    return ReplaceMessage(Id, Device);
}

TFolderId TOEFolders::ParentOrInbox(TFolderId Id)
{
    const TFolderId Parent = FindParentFolder(Id);
    if (Parent != FOLDERID_NONE && Parent != FOLDERID_ROOT)
        return Parent;
    return OEFindSpecialFolder(sfInbox);
}

std::vector<FOLDERPROPS> TOEFolders::SubFolders(TFolderId Parent)
{
    std::vector<FOLDERPROPS> Result;
    IStoreNamespace *Ns = StoreNamespace();
    FOLDERPROPS Props;
    HENUMSTORE Enum = 0;
    if (Ns->GetFirstSubFolder(Parent, Props, Enum) != srOk)
        return Result;
    do {
        Result.push_back(Props);
        Props = FOLDERPROPS();
    } while (Ns->GetNextSubFolder(Enum, Props) == srOk);
    Ns->GetSubFolderClose(Enum);
    return Result;
}

bool TOEFolders::IsInSubtree(TFolderId FolderId, TFolderId Target)
{
    for (const FOLDERPROPS &Child : SubFolders(FolderId))
        if (Child.dwFolderId == Target || IsInSubtree(Child.dwFolderId, Target))
            return true;
    return false;
}

bool TOEFolders::CanMoveFolder(TFolderId Id, TFolderId NewParent)
{
    if (Id == FOLDERID_ROOT || Id == FOLDERID_NONE || NewParent == FOLDERID_NONE || NewParent == Id)
        return false;
    if (IsInSubtree(Id, NewParent))
        return false;
    return FindParentFolder(Id) != NewParent;
}

bool TOEFolders::IsInDeletedItems(TFolderId Id)
{
    const TFolderId Deleted = OEFindSpecialFolder(sfDeleted);
    if (Deleted == FOLDERID_NONE)
        return false;
    return Id == Deleted || IsInSubtree(Deleted, Id);
}

std::unique_ptr<IStoreFolder> TOEFolders::OpenStoreFolder(TFolderId Id)
{
    std::unique_ptr<IStoreFolder> Folder;
    if (Id == FOLDERID_ROOT || Id == FOLDERID_NONE)
        return Folder;
    if (StoreNamespace()->OpenFolder(Id, 0, Folder) != srOk)
        Folder.reset();
    return Folder;
}

bool TOEFolders::CopyFolderTree(TFolderId Source, TFolderId TargetParent)
{
    FOLDERPROPS Props;
    if (GetFolderProps(Source, Props) != srOk)
        return false;
    // The children are taken before the copy is made: copied into its own subtree, the new
    // folder would otherwise be found among them and copied again without end.
    const std::vector<FOLDERPROPS> Children = SubFolders(Source);
    const TFolderId Copy = CreateFolder(TargetParent, QString::fromStdString(Props.szName));
    if (Copy == FOLDERID_NONE)
        return false;
    if (!CopyFolderMessages(Source, Copy))
        return false;
    for (const FOLDERPROPS &Child : Children)
        if (!CopyFolderTree(Child.dwFolderId, Copy))
            return false;
    return true;
}

bool TOEFolders::CopyFolderMessages(TFolderId Source, TFolderId Target)
{
    std::unique_ptr<IStoreFolder> From = OpenStoreFolder(Source);
    std::unique_ptr<IStoreFolder> To = OpenStoreFolder(Target);
    if (!From || !To)
        return false;
    std::vector<TMessageId> Ids;
    MESSAGEPROPS Props;
    HENUMSTORE Enum = 0;
    if (From->GetFirstMessage(0, 0, MESSAGEID_NONE, Props, Enum) == srOk) {
        do
            Ids.push_back(Props.dwMessageId);
        while (From->GetNextMessage(Enum, 0, Props) == srOk);
        From->GetMessageClose(Enum);
    }
    if (Ids.empty())
        return true;
    return StoreNamespace()->CopyMoveMessages(*From, *To, MESSAGEIDLIST(Ids.data(), Ids.size()), 0,
                                              ProgressNotify())
        == srOk;
}

bool TOEFolders::CopyMoveMessages(const std::vector<TMessageId> &Ids, TFolderId TargetFolder, bool Move)
{
    std::unique_ptr<IStoreFolder> Target = OpenStoreFolder(TargetFolder);
    if (!Target) {
        ShowStoreError(0);
        return false;
    }
    IStoreFolder *Source = StoreFolder();
    if (!Source
        || StoreNamespace()->CopyMoveMessages(*Source, *Target, MESSAGEIDLIST(Ids.data(), Ids.size()),
                                              Move ? std::uint32_t(cmMoveMessages) : 0u, ProgressNotify())
            != srOk) {
        ShowStoreError(1);
        return false;
    }
    return true;
}

template <class TSource>
int TOEFolders::ImportItems(TFolderId Folder, int Count, const TSource &Source)
{
    std::unique_ptr<IStoreFolder> Target = OpenStoreFolder(Folder);
    if (!Target)
        return 0;
    int Stored = 0;
    for (int I = 0; I < Count; ++I) {
        if (CheckCancel())
            break;
        // Source(I, Save) hands the item's contents to Save; false when it was not stored.
        bool Refused = false;
        Source(I, [&](QIODevice &Device) {
            TMessageId NewId = MESSAGEID_NONE;
            if (Target->SaveMessage(Device, stUnread, NewId) == srOk)
                ++Stored;
            else
                Refused = true;
        });
        DoProgress(static_cast<std::uint32_t>(I + 1), static_cast<std::uint32_t>(Count));
        if (Refused) {
            ShowStoreError(1);
            break;
        }
    }
    return Stored;
}

int TOEFolders::ImportFiles(const QStringList &Files, TFolderId Folder)
{
    return ImportItems(Folder, static_cast<int>(Files.size()), [&](int I, const auto &Save) {
        const QString &Name = Files[I];
        if (!IsEmlName(Name) || !QFileInfo(Name).isFile())
            return;
        // Read only: the user's file is never changed.
        QFile File(Name);
        if (!File.open(QIODevice::ReadOnly))
            return;
        Save(File);
    });
}

int TOEFolders::ImportVirtualFiles(std::vector<TVirtualFile> &Files, TFolderId Folder)
{
    return ImportItems(Folder, static_cast<int>(Files.size()), [&](int I, const auto &Save) {
        TVirtualFile &File = Files[static_cast<std::size_t>(I)];
        if (!IsEmlName(File.Name))
            return;
        if (!File.Contents) {
            File.Failed = true;
            return;
        }
        Save(*File.Contents);
    });
}

// ---------------------------------------------------------------------------------------------
// TOEFavorites

TOEFavorites::TOEFavorites(QObject *AOwner) : TOEFolders(AOwner)
{
    setObjectName(QStringLiteral("OEFavorites"));
    OnFolderNotify = [this](std::uint8_t Kind, TFolderId OldId, TFolderId NewId) { FolderNotify(Kind, OldId, NewId); };
}

TOEFavorites::~TOEFavorites() = default;

void TOEFavorites::Changed()
{
    if (OnChange)
        OnChange(this);
    Q_EMIT ListChanged();
}

void TOEFavorites::CheckSlot(int Slot) const
{
    if (Slot < 0 || Slot >= HotKeyCount)
        throw EListError::IndexError(Slot);
}

TFolderId TOEFavorites::FolderIds(int Index) const
{
    if (Index < 0 || Index >= Count())
        throw EListError::IndexError(Index);
    return FIds[static_cast<std::size_t>(Index)];
}

QString TOEFavorites::Names(int Index)
{
    FOLDERPROPS Props;
    if (GetFolderProps(FolderIds(Index), Props) != srOk)
        return QString();
    return QString::fromStdString(Props.szName);
}

TFolderId TOEFavorites::HotKeys(int Slot) const
{
    CheckSlot(Slot);
    return FHotKeys[static_cast<std::size_t>(Slot)];
}

void TOEFavorites::SetHotKey(int Slot, TFolderId Id)
{
    CheckSlot(Slot);
    if (Id != 0 && IndexOf(Id) < 0)
        return;
    for (TFolderId &Held : FHotKeys)
        if (Id != 0 && Held == Id)
            Held = 0;
    FHotKeys[static_cast<std::size_t>(Slot)] = Id;
    Changed();
}

int TOEFavorites::IndexOf(TFolderId Id) const
{
    const auto It = std::find(FIds.begin(), FIds.end(), Id);
    return It == FIds.end() ? -1 : static_cast<int>(It - FIds.begin());
}

int TOEFavorites::HotKeyOf(int Index) const
{
    const TFolderId Id = FolderIds(Index);
    for (int Slot = 0; Slot < HotKeyCount; ++Slot)
        if (FHotKeys[static_cast<std::size_t>(Slot)] == Id)
            return Slot;
    return -1;
}

void TOEFavorites::Add(TFolderId Id, int HotKey)
{
    if (HotKey >= 0)
        CheckSlot(HotKey);
    bool Change = false;
    if (IndexOf(Id) < 0) {
        FIds.push_back(Id);
        Change = true;
    }
    if (HotKey >= 0 && FHotKeys[static_cast<std::size_t>(HotKey)] != Id) {
        for (TFolderId &Held : FHotKeys)
            if (Held == Id)
                Held = 0;
        FHotKeys[static_cast<std::size_t>(HotKey)] = Id;
        Change = true;
    }
    if (Change)
        Changed();
}

void TOEFavorites::Delete(int Index)
{
    if (Index < 0)
        return;
    const TFolderId Id = FolderIds(Index);
    FIds.erase(FIds.begin() + Index);
    for (TFolderId &Held : FHotKeys)
        if (Held == Id)
            Held = 0;
    Changed();
}

void TOEFavorites::Remove(TFolderId Id)
{
    Delete(IndexOf(Id));
}

void TOEFavorites::Move(int CurIndex, int NewIndex)
{
    const TFolderId Id = FolderIds(CurIndex);
    FolderIds(NewIndex);
    if (CurIndex == NewIndex)
        return;
    FIds.erase(FIds.begin() + CurIndex);
    FIds.insert(FIds.begin() + NewIndex, Id);
    Changed();
}

void TOEFavorites::FolderNotify(std::uint8_t Kind, TFolderId OldId, TFolderId NewId)
{
    switch (Kind) {
    case fnFolderDeleted:
        Remove(OldId);
        break;
    case fnRenamed:
    case fnMoved:
    case fnImapFlags:
    case fnUpdateFlags:
    case fnProperties: {
        const int Index = IndexOf(OldId);
        if (Index < 0)
            return;
        if (NewId != OldId) {
            if (IndexOf(NewId) >= 0) {
                // The new id is a favourite already: the old entry goes.
                Delete(Index);
                return;
            }
            FIds[static_cast<std::size_t>(Index)] = NewId;
            for (TFolderId &Held : FHotKeys)
                if (Held == OldId)
                    Held = NewId;
        }
        // Even with the same id the name or place may have changed: the menus show them.
        Changed();
        break;
    }
    default:
        break;
    }
}

void TOEFavorites::DefineIniProperties(TIniFiler &Filer)
{
    static const QString Section = QStringLiteral("Favorites");
    const QString Saved = Filer.CurrentSection();
    Filer.SetCurrentSection(Section);
    if (Filer.Reading()) {
        FIds.clear();
        FHotKeys.fill(0);
        const int N = Filer.ReadInteger(QStringLiteral("Count"));
        for (int I = 0; I < N; ++I) {
            const TFolderId Id = Filer.ReadInteger(QString::number(I));
            if (Id != 0 && Id != FOLDERID_NONE && IndexOf(Id) < 0 && FolderExists(Id))
                FIds.push_back(Id);
        }
        for (int Slot = 0; Slot < HotKeyCount; ++Slot) {
            const TFolderId Id = Filer.ReadInteger(QStringLiteral("hotkey%1").arg(Slot));
            if (Id != 0 && IndexOf(Id) >= 0 && std::find(FHotKeys.begin(), FHotKeys.end(), Id) == FHotKeys.end())
                FHotKeys[static_cast<std::size_t>(Slot)] = Id;
        }
        Filer.SetCurrentSection(Saved);
        Changed();
        return;
    }
    // Written whole, so that entries of a longer list written before do not linger.
    Filer.Ini().EraseSection(Section);
    Filer.WriteInteger(QStringLiteral("Count"), Count());
    for (int I = 0; I < Count(); ++I)
        Filer.WriteInteger(QString::number(I), FIds[static_cast<std::size_t>(I)]);
    for (int Slot = 0; Slot < HotKeyCount; ++Slot)
        Filer.WriteInteger(QStringLiteral("hotkey%1").arg(Slot), FHotKeys[static_cast<std::size_t>(Slot)]);
    Filer.SetCurrentSection(Saved);
}

// ---------------------------------------------------------------------------------------------
// TOEClipboard

namespace {
TOEClipboard *GMailClipboard = nullptr;
}

TOEClipboard *MailClipboard()
{
    return GMailClipboard;
}

void SetMailClipboard(TOEClipboard *Clipboard)
{
    GMailClipboard = Clipboard;
}

TOEClipboard::TOEClipboard(QObject *AOwner) : QObject(AOwner), FFolders(new TOEFolders(this))
{
    setObjectName(QStringLiteral("OEClipboard"));
    FFolders->OnMessagesDeleted = [this](TOEFolder *, const std::vector<TMessageId> &Ids) { MessagesDeleted(Ids); };
}

TOEClipboard::~TOEClipboard()
{
    if (GMailClipboard == this)
        GMailClipboard = nullptr;
}

void TOEClipboard::SetFolder(TFolderId Id, TTransferKind Kind)
{
    FIds.clear();
    FKind = Kind;
    FFolders->OEOpenFolder(Id);
}

TFolderId TOEClipboard::FolderId() const
{
    return FFolders->FolderId();
}

void TOEClipboard::AddId(TMessageId Id)
{
    FIds.push_back(Id);
}

bool TOEClipboard::OpenMessage(int Index, TStream &Stream)
{
    if (Index < 0 || Index >= Count())
        return false;
    return FFolders->OpenMessageStream(FIds[static_cast<std::size_t>(Index)], Stream);
}

bool TOEClipboard::PasteInto(TFolderId FolderId)
{
    if (FIds.empty())
        return false;
    return FFolders->CopyMoveMessages(FIds, FolderId, FKind == tkCut);
}

bool TOEClipboard::PasteInto(TFolderId FolderId, const std::function<bool(int Done, int Total)> &Step)
{
    // A copy: a cut's moves take the ids off the clipboard as their notices arrive.
    const std::vector<TMessageId> Ids = FIds;
    const int Total = static_cast<int>(Ids.size());
    for (int I = 0; I < Total; ++I) {
        if (!FFolders->CopyMoveMessages({Ids[static_cast<std::size_t>(I)]}, FolderId, FKind == tkCut))
            return false;
        if (Step && !Step(I + 1, Total))
            break;
    }
    return Total > 0;
}

void TOEClipboard::Clear()
{
    FIds.clear();
    FFolders->OEOpenFolder(FOLDERID_NONE);
}

void TOEClipboard::MessagesDeleted(const std::vector<TMessageId> &Ids)
{
    std::vector<int> Removed;
    std::vector<TMessageId> Kept;
    Kept.reserve(FIds.size());
    for (std::size_t I = 0; I < FIds.size(); ++I) {
        if (std::find(Ids.begin(), Ids.end(), FIds[I]) != Ids.end())
            Removed.push_back(static_cast<int>(I));
        else
            Kept.push_back(FIds[I]);
    }
    if (Removed.empty())
        return;
    FIds.swap(Kept);
    if (OnItemsRemoved)
        OnItemsRemoved(this, Removed);
}

// ---------------------------------------------------------------------------------------------
// The store message list

namespace {

bool OnMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// The store refused a delete: the user is told why (a full disk reads otherwise than a message
// that has gone), and a caller can look at the reason itself.
[[noreturn]] void RaiseDeleteFailed(TStoreResult Result)
{
    throw EOutlookError(LangFormat(QStringLiteral("StoreAccess"), QStringLiteral("DeleteFailed"), {StoreResultText(Result)}),
                        Result);
}

} // namespace

// A worker thread's own store connection, with the folder it opened last.
class TOeMesgItems::TConnection : public TThreadObject
{
public:
    using TThreadObject::TThreadObject;

    bool Read(TFolderId FolderId, TMessageId Id, TStream &Stream)
    {
        return OpenFolder(FolderId) && CopyMessage(*Folder, Id, Stream);
    }

    // Writes row cache records through this thread's connection; false when the folder cannot
    // be opened or the store refuses them.
    bool WriteRowCache(TFolderId FolderId, std::uint64_t Key, std::span<const TRowCacheEntry> Rows)
    {
        return OpenFolder(FolderId) && Folder->WriteRowCache(Key, Rows) == srOk;
    }

    bool OpenFolder(TFolderId FolderId)
    {
        if (!Namespace) {
            Namespace = CreateStoreNamespace();
            if (!Namespace || Namespace->Initialize(1) != srOk) {
                Namespace.reset();
                return false;
            }
        }
        if (!Folder || Open != FolderId) {
            Folder.reset();
            Open = FOLDERID_NONE;
            if (Namespace->OpenFolder(FolderId, 0, Folder) != srOk || !Folder)
                return false;
            Open = FolderId;
        }
        return true;
    }

    std::unique_ptr<IStoreNamespace> Namespace;
    std::unique_ptr<IStoreFolder> Folder;
    TFolderId Open = FOLDERID_NONE;
};

TOeMesgItem::TOeMesgItem(TSyncItems *Owner) : TMesgItem(Owner) {}

TSyncItem *TOeMesgItem::NewInstance(TSyncItems *Owner) const
{
    return new TOeMesgItem(Owner);
}

void TOeMesgItem::Assign(const TSyncItem *Source)
{
    TMesgItem::Assign(Source);
    if (const auto *Other = dynamic_cast<const TOeMesgItem *>(Source))
        FSource.store(Other->FSource.load());
}

TFolderId TOeMesgItem::StoreFolder() const
{
    return static_cast<TFolderId>(std::uint32_t(FSource.load() >> 32));
}

TMessageId TOeMesgItem::StoreId() const
{
    return static_cast<TMessageId>(std::uint32_t(FSource.load()));
}

void TOeMesgItem::SetStoreSource(TFolderId Folder, TMessageId Id)
{
    FSource.store(std::uint64_t(std::uint32_t(Folder)) << 32 | std::uint32_t(Id));
}

void TOeMesgItem::SetCacheRecord(std::uint64_t Stamp, QByteArray Record)
{
    FCacheStamp.store(Stamp, std::memory_order_relaxed);
    FHasRecord.store(!Record.isEmpty());
    FCaptionCached.store(false, std::memory_order_relaxed);
    FCacheRecord = std::move(Record);
}

QByteArray TOeMesgItem::TakeCacheRecord()
{
    const bool valid = FHasRecord.exchange(false);
    QByteArray record = std::exchange(FCacheRecord, QByteArray());
    return valid ? record : QByteArray();
}

TOeMesgItems *TOeMesgItem::StoreOwner() const
{
    return dynamic_cast<TOeMesgItems *>(Owner());
}

void TOeMesgItem::WriteRawMessage(TStream &Stream)
{
    if (RawStream()) {
        TMesgItem::WriteRawMessage(Stream);
        return;
    }
    // Folder and id in one read, so a row whose id changes meanwhile gives one message or the
    // other, never a mix.
    TOeMesgItems *List = StoreOwner();
    const std::uint64_t Source = FSource.load();
    const auto Folder = static_cast<TFolderId>(std::uint32_t(Source >> 32));
    const auto MessageId = static_cast<TMessageId>(std::uint32_t(Source));
    if (!List || !List->ReadStoreMessage(Folder, MessageId, Stream))
        throw EMesgError(LangText(QStringLiteral("MesgItems"), QStringLiteral("NoSourceStream")));
}

void TOeMesgItem::ReplaceMessage(TStream &Stream)
{
    TOeMesgItems *List = StoreOwner();
    if (!List)
        throw EMesgError(LangText(QStringLiteral("MesgItems"), QStringLiteral("NoSourceStream")));
    const auto Refuse = [](TStoreResult Reason) {
        return EOutlookError(LangText(QStringLiteral("OutlookError"), QStringLiteral("ReplaceFailed")), Reason);
    };
    TOEFolders &Folders = List->Folders();
    TWriteLock Lock(*List);
    // Only the bytes written count: an empty text would replace the message by nothing.
    const std::int64_t Written = Stream.Position();
    if (Written <= 0)
        throw Refuse(srInvalidArg);
    TFastMemoryStream Text(TFastMemoryStream::CalcBlockSize(Written));
    Stream.SetPosition(0);
    Text.CopyFrom(Stream, Written);
    Stream.SetPosition(Written);
    Text.SetPosition(0);
    // One store operation: the message keeps its id and state, and a crash leaves the old text
    // or the new one, never both.
    ReplacePending = true;
    if (const TStoreResult Replaced = Folders.ReplaceStream(static_cast<TMessageId>(Id()), Text); Replaced != srOk) {
        ReplacePending = false;
        throw Refuse(Replaced);
    }
    // The new text's size, date and priority come from its parse, and nothing cached of the old
    // one applies.
    KnownProps = false;
    DropCacheRecord();
    ForgetCacheStamp();
    // The text lives in the store now; the parser reads it from there.
    SetStream(nullptr);
    if (TParserThread *Parser = List->Parser())
        Parser->Enqueue(this);
}

namespace {
std::unique_ptr<QObject> MakeRowCacheFlusher(TOeMesgItems *List);
} // namespace

TOeMesgItems::TOeMesgItems()
    : FFolders(new TOEFolders()),
      FConnections(std::make_unique<TThreadObjectList>(
          [](TThreadObjectList *Owner) -> TThreadObject * { return new TConnection(Owner); }))
{
    ItemClass = [](TSyncItems *Owner) { return new TOeMesgItem(Owner); };
    FRowCacheFlusher = MakeRowCacheFlusher(this);
    FFolders->OnNewMessage = [this](TOEFolder *, MESSAGEPROPS &Props) { MessageAdded(Props); };
    FFolders->OnMessagesDeleted = [this](TOEFolder *, const std::vector<TMessageId> &Ids) { MessagesDeleted(Ids); };
    FFolders->OnMarkedRead = [this](TOEFolder *, const std::vector<TMessageId> &Ids) { MessagesMarked(Ids, false); };
    FFolders->OnMarkedUnread = [this](TOEFolder *, const std::vector<TMessageId> &Ids) { MessagesMarked(Ids, true); };
    FFolders->OnFolderDeleted = [this](TOEFolder *, TFolderId Id) { FolderDeleted(Id); };
    FFolders->OnFolderOpened = [this](TOEFolders *, TFolderId Id) { FolderOpened(Id); };
    FFolders->OnFolderOpenFailed = [this](TOEFolders *, TFolderId Id, const EOutlookError &Error) {
        FolderOpenFailed(Id, Error);
    };
    FFolders->OnProgress = [this](std::uint32_t Current, std::uint32_t Maximum) {
        DoProgress(static_cast<int>(Current), static_cast<int>(Maximum));
    };
    // A switch waits until a running load (or import) has unwound: it must not pull the folder
    // away under it.
    FFolders->OnDeferOpenFolder = [this](TOEFolders *, TFolderId) {
        if (!Loading())
            return false;
        Cancel();
        return true;
    };
    NewThread<TParserThread>(&FParser, false, this);
}

TOeMesgItems::~TOeMesgItems()
{
    ReleaseObservers();
    FreeThread(FParser, true);
    FlushRowCache();
    FRowCacheFlusher.reset(); // with the flushes still posted to it
    Clear();
    FConnections.reset();
    delete FFolders;
}

TParserThread *TOeMesgItems::Parser() const
{
    return FParser.get();
}

bool TOeMesgItems::ReadingRows() const
{
    TParserThread *P = Parser();
    return P && P->Busy();
}

void TOeMesgItems::Notify(TSyncItem *Item, TListNotification Action)
{
    if (auto *Row = dynamic_cast<TOeMesgItem *>(Item)) {
        if (Action == lnAdded)
            FById.Set(Row->Id(), Row);
        else
            FById.Erase(Row->Id(), Row);
    }
    TMesgItems::Notify(Item, Action);
}

void TOeMesgItems::Clear()
{
    TWriteLock Lock(*this);
    TMesgItems::Clear();
    FById.Clear();
}

void TOeMesgItems::RowIdChanged(TOeMesgItem *Row, std::uint32_t OldId)
{
    TWriteLock Lock(*this);
    if (!Row->Listed())
        return;
    FById.Erase(OldId, Row);
    FById.Set(Row->Id(), Row);
}

TSyncItemRef TOeMesgItems::FindStoreRow(TMessageId Id) const
{
    TReadLock Lock(*this);
    if (TOeMesgItem *Row = FById.Find(static_cast<std::uint32_t>(Id))) {
        // A listed row goes only under the write lock: the reference is taken in time.
        Row->AddRef();
        return TSyncItemRef(Row);
    }
    if (TParserThread *P = Parser())
        return P->FindQueuedRow(static_cast<std::uint32_t>(Id));
    return TSyncItemRef();
}

bool TOeMesgItems::ReadStoreMessage(TFolderId Folder, TMessageId Id, TStream &Stream)
{
    if (Folder == FOLDERID_NONE || Folder == FOLDERID_ROOT)
        return false;
    if (OnMainThread()) {
        // Written at the stream's position, as every source writes a row's text.
        if (FFolders->FolderId() == Folder && FFolders->StoreFolder())
            return CopyMessage(*FFolders->StoreFolder(), Id, Stream);
        std::unique_ptr<IStoreFolder> Other;
        if (FFolders->StoreNamespace()->OpenFolder(Folder, 0, Other) != srOk || !Other)
            return false;
        return CopyMessage(*Other, Id, Stream);
    }
    auto *Connection = static_cast<TConnection *>(FConnections->CurrentObject());
    return Connection->Read(Folder, Id, Stream);
}

std::uint8_t TOeMesgItems::RowFlags(std::uint8_t Old, std::uint32_t State)
{
    std::uint8_t Flags = Old & static_cast<std::uint8_t>(~mfSourceFlags);
    if (State & stUnread)
        Flags |= mfUnread;
    if (State & stUnsent)
        Flags |= mfUnsent;
    if (State & stFlagged)
        Flags |= mfFlagged;
    if (State & stReplied)
        Flags |= mfReplied;
    return Flags;
}

TOeMesgItem *TOeMesgItems::NewStoreRow(const MESSAGEPROPS &Props)
{
    auto *Row = static_cast<TOeMesgItem *>(CreateItem());
    Row->SetId(static_cast<std::uint32_t>(Props.dwMessageId));
    Row->SetStoreSource(FolderId(), Props.dwMessageId);
    Row->Flags = RowFlags(0, Props.dwState);
    SetSourceProps(*Row, Props);
    TakeLoadMark(*Row);
    return Row;
}

namespace {

// The list's five ranks from the store's properties. The store gives the rank itself
// (priorityLevel, 1 highest .. 5 lowest) and the same in three steps (priority: 1, 3, 5); a source
// that fills only the three steps (an older index row) is taken at its word.
std::uint8_t StorePriorityRank(const MESSAGEPROPS &Props)
{
    const int Level = Props.priorityLevel;
    const int Steps = Level <= 2 ? 1 : Level == 3 ? 3 : 5;
    if (Level >= 1 && Level <= 5 && Steps == Props.priority)
        return std::uint8_t(Level - 1);
    return Props.priority == 1 ? mpHigh : Props.priority == 5 ? mpLow : mpNormal;
}

} // namespace

void TOeMesgItems::SetSourceProps(TOeMesgItem &Row, const MESSAGEPROPS &Props)
{
    // The store read these when it first met the file: the parse need not work them out again.
    Row.Size = Props.cbMessage;
    Row.DateReceived = Props.ftReceived;
    Row.DateSent = Props.ftSent;
    Row.Priority = StorePriorityRank(Props);
    Row.KnownProps = true;
}

void TOeMesgItems::MessageAdded(const MESSAGEPROPS &Props)
{
    TParserThread *P = Parser();
    const TSyncItemRef Held = FindStoreRow(Props.dwMessageId);
    if (auto *Row = static_cast<TOeMesgItem *>(Held.get())) {
        // Told anew (a file written in place, say): the record the load read may be of the old
        // file, so the row reads its message.
        Row->DropCacheRecord();
        bool Listed = false;
        {
            TWriteLock Lock(*this);
            if (Row->ReplacePending) {
                Row->ReplacePending = false;
                return;
            }
            Listed = Row->Listed();
            if (Listed) {
                SetRowFlags(Row, RowFlags(Row->Flags, Props.dwState));
            } else {
                // Still waiting for the parser: it takes the new state with it.
                Row->Flags = RowFlags(Row->Flags, Props.dwState);
            }
            SetSourceProps(*Row, Props);
        }
        if (Listed && P) {
            P->Enqueue(Row);
            RequestRowCacheFlush();
        }
        return;
    }
    if (!P)
        return;
    if (Loading())
        FLoadIds.insert(static_cast<std::uint32_t>(Props.dwMessageId));
    P->Enqueue(NewStoreRow(Props));
}

void TOeMesgItems::Load()
{
    if (Loading())
        return; // a load runs already (this is a call from inside its event pump)
    TParserThread *P = Parser();
    if (!P)
        return;
    SetLoading(true);
    P->Reset();
    Clear();
    FLoadIds.clear();
    FLoadGone.clear();
    FLoadMarks.clear();
    ResetPumpClock();
    SetTitle(FFolders->FolderName());
    const TFolderId Folder = FolderId();
    FFolderKind = Folder == FOLDERID_NONE || Folder == FOLDERID_ROOT ? 0 : FolderKindOf(FFolders->FolderType());

    // The enumeration runs on a folder object of its own, which nothing can close under it.
    bool Stopped = false;
    if (std::unique_ptr<IStoreFolder> Open = FFolders->OpenStoreFolder(Folder)) {
        StartRowCache(Folder);
        // Notices that came before the load are handled first.
        Stopped = CheckCancel(0);
        if (!Stopped && !ReadListing(*Open, Stopped) && !Stopped)
            Stopped = CancelRequested() || QueueEnumerated(*Open);
    }
    if (!Stopped && !CheckCancel(10))
        P->Finish();
    else
        P->Abort();
    // The records the workers read: written once they are done.
    RequestRowCacheFlush();
    FLoadIds.clear();
    FLoadGone.clear();
    FLoadMarks.clear();
    SetLoading(false);
}

namespace {

// The chunks of rows a listing hands over on its own thread, kept until the GUI thread takes
// them, and the GUI thread's wish to stop.
class TListingFeed final : public IMessageRowSink
{
public:
    bool TakeRows(std::vector<TMessageRow> &Rows) override
    {
        std::lock_guard Lock(m_Mutex);
        if (m_Stop)
            return false;
        m_Chunks.push_back(std::move(Rows));
        m_Changed.notify_all();
        return true;
    }
    bool StopWanted() override
    {
        std::lock_guard Lock(m_Mutex);
        return m_Stop;
    }
    // No more rows are wanted; those waiting are dropped.
    void Stop()
    {
        std::lock_guard Lock(m_Mutex);
        m_Stop = true;
        m_Chunks.clear();
    }
    // The listing has returned (last, after every chunk).
    void End(TStoreResult Result, std::exception_ptr Error)
    {
        std::lock_guard Lock(m_Mutex);
        m_Result = Result;
        m_Error = std::move(Error);
        m_Ended = true;
        m_Changed.notify_all();
    }
    // The chunks that have come, waiting up to Time for one or for the end; Ended tells whether
    // the listing has returned and every chunk was taken.
    std::deque<std::vector<TMessageRow>> Take(std::chrono::milliseconds Time, bool &Ended)
    {
        std::unique_lock Lock(m_Mutex);
        m_Changed.wait_for(Lock, Time, [this] { return m_Ended || !m_Chunks.empty(); });
        Ended = m_Ended;
        return std::exchange(m_Chunks, {});
    }
    TStoreResult Result() const { return m_Result; }
    const std::exception_ptr &Error() const { return m_Error; }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<std::vector<TMessageRow>> m_Chunks;
    bool m_Stop = false;
    bool m_Ended = false;
    TStoreResult m_Result = srFail;
    std::exception_ptr m_Error;
};

} // namespace

bool TOeMesgItems::ReadListing(IStoreFolder &Folder, bool &Stopped)
{
    // The store hands the rows over as it has them (while it still reads a folder it has never
    // seen, each batch it has stored): they are queued here while it reads on, and the event
    // loop goes on meanwhile.
    const std::uint64_t Key = MesgRowRecordKey();
    size_t Queued = 0, Reserved = 0;
    // The index of ids made as large as the folder before any row is placed: growing it later
    // takes the list's write lock on this thread while the placing thread holds the list.
    FOLDERPROPS Props;
    if (Folder.GetFolderProperties(Props) == srOk) {
        ReserveListed(Props.cMessage, Reserved);
        // The placing thread's batches merge into arrays made for the whole folder at once.
        ExpectItems(Props.cMessage);
    }
    TListingFeed Feed;
    std::thread Lister([&] {
        TStoreResult Result = srFail;
        std::exception_ptr Error;
        try {
            Result = Folder.StreamMessageRows(Key, Feed);
        } catch (...) {
            Error = std::current_exception();
        }
        Feed.End(Result, std::move(Error));
    });
    TMessageId Last = MESSAGEID_NONE;
    try {
        for (bool Ended = false; !Ended;) {
            // A stop request is taken at once, but the folder object must outlive the listing:
            // its end is awaited (the store ends it at its next step).
            for (std::vector<TMessageRow> &Chunk : Feed.Take(std::chrono::milliseconds(5), Ended)) {
                if (Stopped || Chunk.empty())
                    continue;
                Last = Chunk.back().Props.dwMessageId;
                ReserveListed(Queued += Chunk.size(), Reserved);
                if (OnListingChunk)
                    OnListingChunk(Chunk);
                Stopped = QueueListing(Chunk);
            }
            if (!Stopped)
                Stopped = CheckCancel(LoadPumpMs);
            if (Stopped)
                Feed.Stop();
        }
    } catch (...) {
        Feed.Stop();
        Lister.join();
        throw;
    }
    Lister.join();
    if (Feed.Error())
        std::rethrow_exception(Feed.Error());
    if (Feed.Result() == srOk || Stopped)
        return true;
    // A listing that failed part-way: the rest of the folder comes from the enumeration.
    if (Queued && !Stopped)
        Stopped = QueueEnumerated(Folder, Last + 1);
    return Queued != 0;
}

void TOeMesgItems::ReserveListed(size_t Listed, size_t &Reserved)
{
    if (Listed <= Reserved)
        return;
    // The rows come in while they are placed: the index of ids grows in a few large steps, so
    // the placing thread (under the list's lock) seldom finds it growing.
    Reserved = std::max({Listed, 2 * Reserved, LoadBatchRows * 4});
    TWriteLock Lock(*this);
    FById.Reserve(Reserved);
}

bool TOeMesgItems::QueueListing(std::vector<TMessageRow> &Listing)
{
    TParserThread *P = Parser();
    std::vector<TMesgItem *> Batch;
    Batch.reserve(std::min(Listing.size(), LoadBatchRows));
    const auto Hand = [&] {
        P->EnqueueRows(Batch);
        Batch.clear();
    };
    for (TMessageRow &Message : Listing) {
        const auto Id = static_cast<std::uint32_t>(Message.Props.dwMessageId);
        if (!FLoadGone.empty() && FLoadGone.count(Message.Props.dwMessageId))
            continue;
        // Only a message that a notice already brought during this load needs a look-up.
        if (!FLoadIds.empty() && FLoadIds.count(Id)) {
            MessageAdded(Message.Props);
            continue;
        }
        TOeMesgItem *Row = NewStoreRow(Message.Props);
        Row->SetCacheRecord(Message.Stamp, std::move(Message.Record));
        Batch.push_back(Row);
        if (Batch.size() == LoadBatchRows) {
            Hand();
            if (CheckCancel(LoadPumpMs))
                return true;
        }
    }
    Hand();
    return false;
}

bool TOeMesgItems::QueueEnumerated(IStoreFolder &Folder, TMessageId FirstId)
{
    TParserThread *P = Parser();
    MESSAGEPROPS Props;
    HENUMSTORE Enum = 0;
    if (Folder.GetFirstMessage(1, 0, FirstId, Props, Enum) != srOk)
        return false;
    bool Stopped = false;
    do {
        const auto Id = static_cast<std::uint32_t>(Props.dwMessageId);
        if (FLoadIds.count(Id))
            MessageAdded(Props);
        else
            P->Enqueue(NewStoreRow(Props));
        if (CheckCancel(LoadPumpMs)) {
            Stopped = true;
            break;
        }
        Props = MESSAGEPROPS();
    } while (Folder.GetNextMessage(Enum, 0, Props) == srOk);
    Folder.GetMessageClose(Enum);
    return Stopped;
}

void TOeMesgItems::SetFolderId(TFolderId Id)
{
    if (ApplicationTerminating())
        return;
    if (Id == FRequested || (FRequested == FOLDERID_NONE && Id == FolderId()))
        return;
    if (Id != FOLDERID_NONE && Id != FOLDERID_ROOT && !FFolders->FolderExists(Id)) {
        const TFolderId Parent = FFolders->ParentId();
        Id = Parent != FOLDERID_NONE && Parent != FOLDERID_ROOT && FFolders->FolderExists(Parent) ? Parent
                                                                                                 : FOLDERID_NONE;
    }
    if (Id == FOLDERID_NONE)
        Id = FFolders->OEFindSpecialFolder(sfInbox);
    if (Id == FRequested)
        return;
    FRequested = Id;
    Cancel();
    FFolders->PostOpenFolder(Id);
}

void TOeMesgItems::FolderOpened(TFolderId Id)
{
    if (Id == FRequested)
        FRequested = FOLDERID_NONE;
    SetLoading(false); // clears a cancel left from before
    if (ApplicationTerminating())
        return;
    Load();
    if (CheckCancel(10))
        return;
    // Another folder was asked for before or during this load (its open is on its way): this
    // one is not announced, or the tree, which follows the list, would ask for it once more and
    // the two would chase each other's stale folder without end. The look above may have
    // opened and announced that folder already (a switch that stopped this load): then this
    // load is over too.
    if (FRequested != FOLDERID_NONE || FolderId() != Id)
        return;
    StatusChanged();
    if (OnFolderChanged)
        OnFolderChanged(this);
}

void TOeMesgItems::FolderOpenFailed(TFolderId Id, const EOutlookError &Error)
{
    if (Id == FRequested)
        FRequested = FOLDERID_NONE;
    SetLoading(false); // clears a cancel left from before
    // The connection has no folder open now: the old folder's rows must not stand for it.
    Clear();
    SetTitle(QString());
    FFolderKind = 0;
    UpdateViewCount();
    StatusChanged();
    if (!ApplicationTerminating())
        ReportError(Error.Message());
}

void TOeMesgItems::FolderDeleted(TFolderId Id)
{
    if (Id != FolderId() || Id == FOLDERID_NONE || Id == FOLDERID_ROOT)
        return;
    const TFolderId Parent = FFolders->ParentId();
    const TFolderId Target = Parent != FOLDERID_NONE && Parent != FOLDERID_ROOT && FFolders->FolderExists(Parent)
                                 ? Parent
                                 : FFolders->OEFindSpecialFolder(sfInbox);
    Cancel();
    Clear();
    FRequested = Target;
    FFolders->PostOpenFolder(Target);
}

void TOeMesgItems::StatusChanged()
{
    PostNotice(WM_UPDATE_STATUSBAR);
}

void TOeMesgItems::MessagesDeleted(const std::vector<TMessageId> &Ids)
{
    if (Ids.empty())
        return;
    // A row still with the parser (queued, or being read: a cached row is placed without a
    // look at its file) is dropped when its turn comes, and a message the running load has
    // listed but not queued yet gets no row. Marked first: a row placed meanwhile is listed by
    // the time the loop below looks.
    if (Loading())
        FLoadGone.insert(Ids.begin(), Ids.end());
    if (TParserThread *P = Parser())
        for (TMessageId Id : Ids)
            if (const TSyncItemRef Held = P->FindQueuedRow(static_cast<std::uint32_t>(Id)))
                static_cast<TMesgItem *>(Held.get())->Generation.store(0); // no load's
    BeginViewUpdate();
    {
        TUpdateLock Update(*this);
        const std::unordered_set<TMessageId> Gone(Ids.begin(), Ids.end());
        for (int I = Count() - 1; I >= 0; --I)
            if (Gone.count(static_cast<TMessageId>(Items(I)->Id())))
                Delete(I);
    }
    EndViewUpdate();
    StatusChanged();
}

void TOeMesgItems::TakeLoadMark(TOeMesgItem &Row)
{
    if (FLoadMarks.empty())
        return;
    const auto Mark = FLoadMarks.find(static_cast<TMessageId>(Row.Id()));
    if (Mark == FLoadMarks.end())
        return;
    // The row is nobody else's yet: no lock is needed to set its state.
    Row.Flags = Mark->second ? std::uint8_t(Row.Flags | mfUnread) : std::uint8_t(Row.Flags & ~mfUnread);
}

void TOeMesgItems::MessagesMarked(const std::vector<TMessageId> &Ids, bool Unread)
{
    bool Changed = false;
    {
        TUpdateLock Update(*this);
        for (TMessageId Id : Ids) {
            const TSyncItemRef Held = FindStoreRow(Id);
            auto *Row = static_cast<TOeMesgItem *>(Held.get());
            if (!Row) {
                // The running load may have listed it already and make its row later.
                if (Loading())
                    FLoadMarks[Id] = Unread;
                continue;
            }
            const std::uint8_t Flags =
                Unread ? (Row->Flags | mfUnread) : static_cast<std::uint8_t>(Row->Flags & ~mfUnread);
            if (Flags == Row->Flags)
                continue;
            if (Row->Listed()) {
                SetRowFlags(Row, Flags);
                Changed = true;
            } else {
                // Still with the parser: the row is counted with this state when it is placed.
                Row->Flags = Flags;
            }
        }
    }
    if (Changed) {
        ItemsChanged();
        StatusChanged();
    }
}

void TOeMesgItems::DeleteMessage(int Index)
{
    std::uint32_t Id = 0;
    {
        TReadLock Lock(*this);
        Id = Items(Index)->Id();
    }
    const TStoreResult Result = FFolders->DeleteMessage(static_cast<TMessageId>(Id));
    if (Result != srOk)
        RaiseDeleteFailed(Result);
    TWriteLock Lock(*this);
    const int Now = IndexOfId(Id);
    if (Now >= 0)
        Delete(Now);
}

std::vector<TMessageId> TOeMesgItems::ListedIds(const std::vector<TMessageId> &Ids) const
{
    std::vector<TMessageId> Listed;
    TReadLock Lock(*this);
    std::unordered_set<TMessageId> Seen;
    for (TMessageId Id : Ids)
        if (FById.Contains(static_cast<std::uint32_t>(Id)) && Seen.insert(Id).second)
            Listed.push_back(Id);
    return Listed;
}

bool TOeMesgItems::DeleteMessages(const std::vector<TMessageId> &Ids)
{
    const std::vector<TMessageId> Listed = ListedIds(Ids);
    if (Listed.empty())
        return false;
    if (FFolders->IsInDeletedItems(FolderId()) && OnConfirmDelete && !OnConfirmDelete(this))
        return false;
    const TStoreResult Result = FFolders->DeleteMessageList(Listed);
    if (Result != srOk)
        RaiseDeleteFailed(Result);
    return true;
}

TMesgItem *TOeMesgItems::AddFromItem(const TMesgItem *Row)
{
    if (const auto *StoreRow = dynamic_cast<const TOeMesgItem *>(Row)) {
        TOeMesgItems *Source = StoreRow->StoreOwner();
        if (Source && Source->FolderId() == StoreRow->StoreFolder() && !StoreRow->RawStream()) {
            Source->Folders().CopyMoveMessages({static_cast<TMessageId>(StoreRow->Id())}, FolderId(), false);
            return nullptr;
        }
    }
    // A row of any other list: its text is stored, so that it really is in the folder.
    TFastMemoryStream Text(TFastMemoryStream::CalcBlockSize(Row->Size));
    const_cast<TMesgItem *>(Row)->WriteRawMessage(Text);
    Text.SetPosition(0);
    return AddFromStream(Text);
}

TMesgItem *TOeMesgItems::AddFromStream(TStream &Stream)
{
    const std::int64_t Start = Stream.Position();
    const TMessageId NewId = FFolders->SaveStream(Stream);
    Stream.SetPosition(Start);
    auto *Row = static_cast<TOeMesgItem *>(CreateItem());
    try {
        Row->LoadFromStream(Stream);
    } catch (...) {
        // The message is stored; its row comes with the store's notice.
        delete Row;
        throw;
    }
    MESSAGEPROPS Props;
    if (FFolders->StoreFolder()->GetMessageProperties(NewId, 1, Props) != srOk)
        Props.dwState = stUnread;
    TWriteLock Lock(*this);
    Row->SetStream(nullptr); // the text is in the store
    Row->SetId(static_cast<std::uint32_t>(NewId));
    Row->SetStoreSource(FolderId(), NewId);
    Row->Flags = RowFlags(Row->Flags, Props.dwState);
    Row->DateReceived = Props.ftReceived;
    Row->ReplacePending = true;
    Resort(Add(Row));
    UpdateViewCount();
    return Row;
}

namespace {

class TStoreMesgImport : public TMesgImport
{
public:
    explicit TStoreMesgImport(std::unique_ptr<IStoreImport> Import) : FImport(std::move(Import)) {}

    void Add(TStream &Message) override
    {
        const std::int64_t Start = Message.Position();
        TFastMemStreamAdapter Device(Message);
        if (!Device.open(QIODevice::ReadOnly) || !Device.seek(Start))
            throw EReadError(Device.errorString());
        if (FImport->SaveMessage(Device, stUnread) != srOk)
            throw EOutlookError(LangText(QStringLiteral("StoreAccess"), QStringLiteral("CreateMessage")));
    }

    int Commit() override
    {
        std::vector<TMessageId> Ids;
        if (FImport->Commit(Ids) != srOk)
            throw EOutlookError(LangText(QStringLiteral("StoreAccess"), QStringLiteral("CreateMessage")));
        return FImport->Count();
    }

private:
    std::unique_ptr<IStoreImport> FImport;
};

} // namespace

std::unique_ptr<TMesgImport> TOeMesgItems::BeginImport()
{
    std::unique_ptr<IStoreImport> Import;
    const TFolderId Folder = FolderId();
    if (Folder == FOLDERID_NONE || Folder == FOLDERID_ROOT
        || FFolders->StoreNamespace()->BeginImport(Folder, Import) != srOk || !Import)
        throw EOutlookError(LangText(QStringLiteral("StoreAccess"), QStringLiteral("CreateMessage")));
    return std::make_unique<TStoreMesgImport>(std::move(Import));
}

bool TOeMesgItems::ImportDroppedItems(TOEClipboard &Source)
{
    return Source.PasteInto(FolderId());
}

int TOeMesgItems::ImportVirtualFiles(std::vector<TVirtualFile> &Files)
{
    return FFolders->ImportVirtualFiles(Files, FolderId());
}

int TOeMesgItems::ImportFiles(const QStringList &Files)
{
    return FFolders->ImportFiles(Files, FolderId());
}

void TOeMesgItems::PrepareDragOut(TOEClipboard &Clipboard, const std::vector<TMessageId> &Ids,
                                  TOEClipboard::TTransferKind Kind)
{
    Clipboard.SetFolder(FolderId(), Kind);
    for (TMessageId Id : ListedIds(Ids))
        Clipboard.AddId(Id);
}

bool TOeMesgItems::Reload()
{
    const TFolderId Parent = FFolders->ParentId();
    if (Parent == FOLDERID_NONE || Parent == FOLDERID_ROOT)
        return false;
    SetFolderId(Parent);
    return true;
}

void TOeMesgItems::GoToInbox()
{
    SetFolderId(FFolders->OEFindSpecialFolder(sfInbox));
}

// ---------------------------------------------------------------------------------------------
// The row cache

namespace {

constexpr QEvent::Type WM_ROWCACHE_FLUSH = static_cast<QEvent::Type>(QEvent::User + 193);

// Receives the posted flushes of a list's row cache on the GUI thread (the store connection's).
class TRowCacheFlusher : public QObject
{
public:
    explicit TRowCacheFlusher(TOeMesgItems *List) : FList(List) {}
    bool event(QEvent *Event) override
    {
        if (Event->type() == QEvent::Timer && static_cast<QTimerEvent *>(Event)->timerId() == FRetry) {
            killTimer(FRetry);
            FRetry = 0;
        } else if (Event->type() != WM_ROWCACHE_FLUSH) {
            return QObject::event(Event);
        }
        // While the parser reads rows its workers write full batches themselves: the GUI
        // thread writes only what is left once they are done.
        if (FList->ReadingRows()) {
            if (!FRetry)
                FRetry = startTimer(RetryMs);
            return true;
        }
        FList->FlushRowCache(TOeMesgItems::RowCacheFlushRows);
        return true;
    }

private:
    static constexpr int RetryMs = 50;
    TOeMesgItems *const FList;
    int FRetry = 0;
};

std::unique_ptr<QObject> MakeRowCacheFlusher(TOeMesgItems *List)
{
    return std::make_unique<TRowCacheFlusher>(List);
}

} // namespace

[[gnu::noinline]] void TOeMesgItems::PostRowCacheFlush()
{
    // A plain event, not a queued call: nothing but its type travels between the threads.
    QCoreApplication::postEvent(FRowCacheFlusher.get(), new QEvent(WM_ROWCACHE_FLUSH));
}

void TOeMesgItems::StartRowCache(TFolderId Id)
{
    // What the last folder's rows left to write goes first: the cache is the new folder's now.
    FlushRowCache();
    const std::uint64_t key = MesgRowRecordKey();
    std::lock_guard lock(FRowCacheMutex);
    FRowCacheFolder = Id;
    FRowCacheKey = key;
}

bool TOeMesgItems::CachedRow(const TMesgItem &Row, TMesgHeaderFields &Fields, QString &Caption)
{
    // Store rows carry the index's size (KnownProps, NewStoreRow): the record need not. The
    // row holds its record itself, so a worker takes it without any lock.
    auto *row = dynamic_cast<TOeMesgItem *>(const_cast<TMesgItem *>(&Row));
    if (!row)
        return false;
    QByteArray record = row->TakeCacheRecord();
    bool hasCaption = false;
    const bool decoded = !record.isEmpty() && DecodeMesgRowFields(record, Fields, hasCaption);
    DropSpentRecord(std::move(record));
    if (!decoded)
        return false;
    // The caption stays in the cache: the row builds it when it is first shown or spoken
    // (TMesgItem::SummaryCaption), as a first open does.
    Caption = QString();
    row->SetCaptionCached(hasCaption && !OnSummaryText);
    return true;
}

void TOeMesgItems::DropSpentRecord(QByteArray Record)
{
    // The records were made on the store's listing thread: freeing one takes that thread's
    // allocator lock, for which every worker freeing its own would queue. One thread frees a
    // batch of them at a time.
    std::vector<QByteArray> batch;
    {
        std::lock_guard lock(FSpentMutex);
        if (FSpentRecords.capacity() < SpentRecordBatch)
            FSpentRecords.reserve(SpentRecordBatch);
        FSpentRecords.push_back(std::move(Record));
        if (FSpentRecords.size() < SpentRecordBatch)
            return;
        batch.swap(FSpentRecords);
    }
}

void TOeMesgItems::RowRead(const TMesgItem &Row, const TMesgHeaderFields &Fields)
{
    auto *row = dynamic_cast<TOeMesgItem *>(const_cast<TMesgItem *>(&Row));
    if (!row)
        return;
    // The record written now holds no caption.
    row->SetCaptionCached(false);
    if (row->CacheStamp())
        QueueRowRecord(*row, EncodeMesgRowRecord(Fields, QString()));
}

void TOeMesgItems::CaptionBuilt(TMesgItem &Row, const QString &Caption)
{
    auto *row = dynamic_cast<TOeMesgItem *>(&Row);
    if (!row || Caption.isEmpty() || !row->CacheStamp() || row->CaptionCached())
        return;
    TMesgHeaderFields fields;
    {
        TReadLock lock(Row);
        fields.Subject = Row.Subject;
        fields.FromRealName = Row.FromRealName;
        fields.FromEmail = Row.FromEmail;
        fields.ToRealName = Row.ToRealName;
        fields.ToEmail = Row.ToEmail;
        fields.MessageId = Row.MessageId;
        fields.InReplyTo = Row.InReplyTo;
        fields.References = Row.References;
        fields.ThreadRoot = Row.ThreadRoot();
        fields.DateSent = Row.DateSent;
        fields.Priority = Row.Priority;
        fields.Attachments = (Row.Flags & mfAttachment) != 0;
        fields.QuotedPrintable = Row.QuotedPrintable;
    }
    QueueRowRecord(*row, EncodeMesgRowRecord(fields, Caption));
}

void TOeMesgItems::RequestRowCacheFlush()
{
    bool post;
    {
        std::lock_guard lock(FRowCacheMutex);
        post = !std::exchange(FRowCacheFlushPosted, true);
    }
    if (post)
        PostRowCacheFlush();
}

void TOeMesgItems::QueueRowRecord(const TOeMesgItem &Row, QByteArray Record)
{
    // A message the load did not list (it came later) has no stamp and waits for the next open.
    const std::uint64_t stamp = Row.CacheStamp();
    if (!stamp)
        return;
    // A worker writes a full batch itself, through its own connection, and posts nothing: the
    // GUI thread asks for the flush of what is short of a batch itself (RequestRowCacheFlush,
    // at the end of a load and after a notice), and posts one for the captions it builds.
    const bool worker = !OnMainThread();
    bool post = false;
    std::vector<TRowCacheEntry> batch;
    TFolderId folder;
    std::uint64_t key;
    {
        std::lock_guard lock(FRowCacheMutex);
        if (Row.StoreFolder() != FRowCacheFolder)
            return;
        FRowCacheWrites.push_back(TRowCacheEntry{Row.StoreId(), stamp, std::move(Record)});
        if (worker && FRowCacheWrites.size() >= RowCacheFlushRows)
            batch.swap(FRowCacheWrites);
        else if (!worker)
            post = !std::exchange(FRowCacheFlushPosted, true);
        folder = FRowCacheFolder;
        key = FRowCacheKey;
    }
    if (post)
        PostRowCacheFlush();
    if (batch.empty())
        return;
    // The cache only saves work: records the store cannot take now are read again next time.
    try {
        static_cast<TConnection *>(FConnections->CurrentObject())->WriteRowCache(folder, key, batch);
    } catch (const EVoxtrailError &) {
    }
}

void TOeMesgItems::FlushRowCache(size_t Limit)
{
    std::vector<TRowCacheEntry> writes;
    TFolderId folder;
    std::uint64_t key;
    bool more = false;
    {
        std::lock_guard lock(FRowCacheMutex);
        if (FRowCacheWrites.size() <= Limit) {
            writes.swap(FRowCacheWrites);
            FRowCacheFlushPosted = false;
        } else {
            const auto end = FRowCacheWrites.begin() + std::ptrdiff_t(Limit);
            writes.assign(std::make_move_iterator(FRowCacheWrites.begin()), std::make_move_iterator(end));
            FRowCacheWrites.erase(FRowCacheWrites.begin(), end);
            more = true; // the flush stays posted
        }
        folder = FRowCacheFolder;
        key = FRowCacheKey;
    }
    if (more)
        PostRowCacheFlush();
    if (writes.empty() || folder == FOLDERID_NONE)
        return;
    // The cache only saves work: a store that cannot take the records now loses nothing else.
    try {
        if (std::unique_ptr<IStoreFolder> open = FFolders->OpenStoreFolder(folder))
            open->WriteRowCache(key, writes);
    } catch (const EVoxtrailError &) {
    }
}
