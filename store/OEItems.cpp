#include "store/OEItems.h"

#include "applib/ExtStreams.h"
#include "applib/ExtThreads.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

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
    ShowSectionError(Index, GlobStrings().CachedSection(lsOutlookError));
}

namespace {

bool IsEmlName(const QString &Name)
{
    return Name.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive);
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

void TOEFolders::WMOpenFolder(TFolderId Id)
{
    OEOpenFolder(Id);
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
    std::unique_ptr<QIODevice> Device;
    if (Folder->OpenMessage(Id, Device) != srOk || !Device)
        return false;
    try {
        if (auto *Mem = dynamic_cast<TFastMemoryStream *>(&Stream)) {
            Mem->Clear();
            Mem->LoadFromDevice(*Device);
            return true;
        }
        if (!Device->isSequential() && !Device->seek(0))
            return false;
        QByteArray Buffer(64 * 1024, Qt::Uninitialized);
        for (;;) {
            const qint64 N = Device->read(Buffer.data(), Buffer.size());
            if (N < 0)
                return false;
            if (N == 0)
                break;
            Stream.WriteBuffer(Buffer.constData(), N);
        }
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
