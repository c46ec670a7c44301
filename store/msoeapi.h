#pragma once
// The one place where the program talks to the mail store (platform/mailstore.h).
//
// TOEFolder wraps one store connection: the namespace, at most one open folder, the receiver
// of the store's notices (NotifyWindow) and the events that turn those notices into calls into
// the message model. Each browser window, the clipboard and the favourites list hold their own.
// Every call runs on the thread that made the object (the main thread).
#include "platform/Exceptions.h"
#include "platform/mailstore.h"

#include <QObject>
#include <QString>

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QEvent;
class QIODevice;

// A failure of the store, with its text from the language file (section "StoreAccess") and the
// store's reason, so that a caller can tell a full disk from a message that is gone.
class EOutlookError : public EVoxtrailError
{
public:
    explicit EOutlookError(const QString &Message = QString(), TStoreResult Result = srFail)
        : EVoxtrailError(Message), FResult(Result)
    {
    }
    TStoreResult Result() const noexcept { return FResult; }

private:
    TStoreResult FResult;
};

// The user's words for a store result (section "StoreAccess"); empty for srOk.
QString StoreResultText(TStoreResult Result);

// A message's store state as a set: member i stands for the state bit 1 << i (12 members).
using TStoreMesgFlags = std::bitset<12>;
// Members that the message model uses.
enum TStoreMesgFlag : int { smfUnread = 1, smfUnsent = 3, smfReplied = 8, smfFlagged = 11 };

std::uint32_t MesgFlagsToStore(const TStoreMesgFlags &Flags);
TStoreMesgFlags StoreToMesgFlags(std::uint32_t State); // bits above 0x0800 are dropped

class TOEFolder : public QObject
{
    Q_OBJECT
public:
    // Connects to the store; EOutlookError "Can not Initialize" when it cannot be opened.
    explicit TOEFolder(QObject *AOwner = nullptr);
    // Closes the folder and unregisters; never throws.
    ~TOEFolder() override;

    QObject *NotifyWindow() const { return FNotifyWindow; }
    TFolderId FolderId() const { return FFolderId; }
    TFolderId ParentId() const { return FParentId; }
    QString FolderName() const { return FFolderName; }
    std::int32_t FolderType() const { return FFolderType; }

    // Events ("when assigned").
    std::function<void(std::uint32_t Current, std::uint32_t Maximum)> OnProgress;
    std::function<void(std::uint8_t Kind, TFolderId OldId, TFolderId NewId)> OnFolderNotify;
    std::function<void(TOEFolder *Sender, MESSAGEPROPS &Props)> OnNewMessage;
    std::function<void(TOEFolder *Sender, const std::vector<TMessageId> &Ids)> OnMessagesDeleted;
    std::function<void(TOEFolder *Sender, const std::vector<TMessageId> &Ids)> OnMarkedRead;
    std::function<void(TOEFolder *Sender, const std::vector<TMessageId> &Ids)> OnMarkedUnread;
    std::function<void(TOEFolder *Sender, TFolderId Id)> OnFolderDeleted;

    // Makes Handle the receiver of the notices (null: none); registrations follow it.
    void OESetNotifyWindow(QObject *Handle);
    // Opens folder Id (0 or -1: closes the open folder). Opening the open folder does nothing.
    void OEOpenFolder(TFolderId Id);
    virtual void CloseFolder();
    void RefreshFolderInfo();
    TStoreResult GetCurrentFolderProps(FOLDERPROPS &Props);
    TStoreResult GetFolderProps(TFolderId Id, FOLDERPROPS &Props);
    bool FolderExists(TFolderId Id);
    // The folder that holds Id (0 for a top-level folder); -1 when Id is not in the store.
    TFolderId FindParentFolder(TFolderId Id);
    // The first direct child of the root of that kind; -1 when there is none.
    TFolderId OEFindSpecialFolder(std::int32_t Kind);
    TFolderId CreateFolder(TFolderId ParentId, const QString &Name); // -1 on failure
    bool RenameFolder(TFolderId Id, const QString &NewName);
    // Moving and deleting a folder answer the store's result: srOk, or its reason for refusing.
    // A folder that is not in Deleted goes there; one in Deleted is removed for good.
    TStoreResult MoveFolder(TFolderId Id, TFolderId NewParentId);
    TStoreResult DeleteFolder(TFolderId Id);
    bool CompactAll();
    void CompactFolder();

    void GetMessageProps(TMessageId Id, MESSAGEPROPS &Props);
    TStoreMesgFlags GetMessageFlags(TMessageId Id);
    // Deleting and marking answer the store's result: srOk, or its reason for refusing
    // (srNotFound without an open folder, srInvalidArg for an empty list, without a store call).
    // Flags: dmRemove removes the messages for good rather than moving them to Deleted.
    TStoreResult OEDeleteMessages(MESSAGEIDLIST List, std::uint32_t Flags = 0);
    TStoreResult DeleteMessage(TMessageId Id);
    TStoreResult DeleteMessageList(const std::vector<TMessageId> &List);
    // Removes the message for good, wherever it is (an old version the program replaced).
    TStoreResult RemoveMessage(TMessageId Id);
    TStoreResult MarkMessagesRead(const std::vector<TMessageId> &List, bool Read);
    TStoreResult MarkMessageRead(TMessageId Id);
    // Stores Stream (from its current position) in the open folder; the new message's id.
    TMessageId OESaveMessage(QIODevice &Stream, const TStoreMesgFlags &Flags);
    // Puts Stream (from its current position) in place of message Id of the open folder, which
    // keeps its id and state; the store's result (srNotFound without an open folder).
    TStoreResult ReplaceMessage(TMessageId Id, QIODevice &Stream);

    // Handles one notice posted to NotifyWindow; false for any other event.
    virtual bool WndProc(QEvent *Message);
    virtual void DoProgress(std::uint32_t Current, std::uint32_t Maximum);

    // For the store's own layers above (copy and move, message streams).
    IStoreNamespace *StoreNamespace() const { return FNamespace.get(); }
    IStoreFolder *StoreFolder() const { return FFolder.get(); }
    IProgressNotify *ProgressNotify() { return &FProgress; }

private:
    struct TProgressSink : IProgressNotify {
        TOEFolder *Owner = nullptr;
        void OnProgress(std::uint32_t Current, std::uint32_t Maximum) override;
    };
    TFolderId FindParentIn(TFolderId Parent, TFolderId Id);

    std::unique_ptr<IStoreNamespace> FNamespace;
    std::unique_ptr<IStoreFolder> FFolder;
    QObject *FNotifyWindow = nullptr;
    TFolderId FFolderId = 0;
    TFolderId FParentId = FOLDERID_NONE;
    QString FFolderName;
    std::int32_t FFolderType = sfNotSpecial;
    TProgressSink FProgress;
};

// A receiver for the notices of one TOEFolder: hands every event to TOEFolder::WndProc. An
// exception from a handler is queued for the main thread's error box rather than let loose in
// the event loop.
class TStoreNotifyWindow : public QObject
{
    Q_OBJECT
public:
    explicit TStoreNotifyWindow(TOEFolder *Folder, QObject *Parent = nullptr);
    bool event(QEvent *Event) override;

private:
    TOEFolder *FFolder;
};
