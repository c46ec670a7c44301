#pragma once
// The program's message sources over the mail store:
// - TOEFolders: one store connection with its notice receiver, plus copying folder trees,
//   copying and moving messages with progress, importing ".eml" files and a stored message as a
//   stream;
// - TOeMesgItems / TOeMesgItem: the message list of one open store folder (each browser window
//   has one), loaded on the main thread, parsed on its parser thread and kept current by the
//   store's notices;
// - TOEFavorites: the favourite folders and their ten hot-key slots, kept in the settings
//   section "Favorites" and following the store's folder notices;
// - TOEClipboard: the one message clipboard's store side: the ids of the messages copied or cut
//   from one folder, handed out as streams and pasted into another folder.
// Everything here runs on the main thread, as the store connection does.
#include "applib/ExtThreads.h"
#include "applib/IniProps.h"
#include "store/MLists.h"
#include "store/MboxFiles.h"
#include "store/RowIdIndex.h"
#include "store/msoeapi.h"

#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class QIODevice;
class TStream;

// Posted to a store connection's receiver (or a folder tree) to switch to a folder later, from
// the event loop, so that a running folder load can see its cancel first.
constexpr int WM_SELECT_FOLDER = QEvent::User + 182;

class TSelectFolderEvent : public QEvent
{
public:
    explicit TSelectFolderEvent(TFolderId Id) : QEvent(QEvent::Type(WM_SELECT_FOLDER)), FolderId(Id) {}
    TFolderId FolderId;
};

// The folder kind of a special-folder type: 1..5 for Inbox, Outbox, Sent, Deleted and Drafts,
// 6 for any other folder.
int FolderKindOf(std::int32_t SfType);

// A file offered by a drop without a path of its own: its name and its contents (null when the
// source gave none; the import then marks it Failed).
struct TVirtualFile {
    QString Name;
    QIODevice *Contents = nullptr;
    bool Failed = false;
};

class TOEFolders : public TOEFolder
{
    Q_OBJECT
public:
    explicit TOEFolders(QObject *AOwner = nullptr);
    ~TOEFolders() override;

    // Fired after a posted folder switch opened the folder.
    std::function<void(TOEFolders *Sender, TFolderId FolderId)> OnFolderOpened;
    // Fired when a posted folder switch could not open its folder (the connection then has no
    // folder open), with the store's error; unassigned, the error is raised.
    std::function<void(TOEFolders *Sender, TFolderId FolderId, const EOutlookError &Error)> OnFolderOpenFailed;
    // Asked between the files of an import (and other long steps); true stops them.
    std::function<bool()> OnCheckCancel;
    // Asked before a posted switch opens its folder; true puts the switch back at the end of
    // the event queue (a folder load running now must unwind first).
    std::function<bool(TOEFolders *Sender, TFolderId FolderId)> OnDeferOpenFolder;

    // Posts WM_SELECT_FOLDER: the folder opens when the event loop gets to it.
    void PostOpenFolder(TFolderId Id);
    // The handler of WM_SELECT_FOLDER: opens Id, then OnFolderOpened (OnFolderOpenFailed when
    // the folder cannot be opened).
    void WMOpenFolder(TFolderId Id);

    // The message's bytes into Stream (a TFastMemoryStream is loaded whole and rewound, any
    // other stream is written at its position). False when no folder is open, the store
    // refuses the message or it cannot be read.
    bool OpenMessageStream(TMessageId Id, TStream &Stream);
    // Stores Stream, from its position on, in the open folder as an unread message; the new id.
    // EOutlookError when the store refuses it.
    TMessageId SaveStream(TStream &Stream, std::uint32_t State = stUnread);
    // Puts Stream, from its position on, in place of message Id of the open folder (which keeps
    // its id and state); the store's result.
    TStoreResult ReplaceStream(TMessageId Id, TStream &Stream);

    // The folder that holds Id, or the Inbox when Id is in no folder (the root is none).
    TFolderId ParentOrInbox(TFolderId Id);
    // Target lies below FolderId, at any depth.
    bool IsInSubtree(TFolderId FolderId, TFolderId Target);
    // Id may go under NewParent: not the root or none, not into itself or its own subtree, not
    // where it already is.
    bool CanMoveFolder(TFolderId Id, TFolderId NewParent);
    // Id is the Deleted folder or lies inside it.
    bool IsInDeletedItems(TFolderId Id);

    // Copies Source with its messages and, depth first, its sub-folders under TargetParent.
    // Stops at the first failure.
    bool CopyFolderTree(TFolderId Source, TFolderId TargetParent);
    // Copies all messages of Source into Target in one store call.
    bool CopyFolderMessages(TFolderId Source, TFolderId Target);
    // Copies (or moves) messages of the open folder into TargetFolder. A target that cannot be
    // opened or a store refusal shows the store's error box and gives false.
    bool CopyMoveMessages(const std::vector<TMessageId> &Ids, TFolderId TargetFolder, bool Move);

    // Stores every ".eml" file (by name, without case) into Folder as an unread message, with
    // progress per file; stops when OnCheckCancel says so, or at a store refusal (error box).
    // The files are only read. Returns how many were stored.
    int ImportFiles(const QStringList &Files, TFolderId Folder);
    int ImportVirtualFiles(std::vector<TVirtualFile> &Files, TFolderId Folder);

    bool WndProc(QEvent *Message) override;

    // Opens a folder of its own (not the connection's open one); null when it cannot.
    std::unique_ptr<IStoreFolder> OpenStoreFolder(TFolderId Id);
    // The direct sub-folders of Parent.
    std::vector<FOLDERPROPS> SubFolders(TFolderId Parent);

protected:
    bool CheckCancel();

private:
    class TReceiver;
    template <class TSource>
    int ImportItems(TFolderId Folder, int Count, const TSource &Source);

    TReceiver *FReceiver;
};

// While held, a posted folder switch of any connection waits (in the order it came); letting go
// posts the switches that waited. The program holds them until its first window has shown: a
// folder's load (reading its files on all cores) would otherwise race that window's first frame
// for the processor. GUI thread only.
void HoldFolderOpens(bool Held);

// Shows error text Index of the store's error section ("OutlookError").
void ShowStoreError(int Index);
// Shows error text Key of that section with the store's reason for refusing in words.
void ShowStoreError(const QString &Key, TStoreResult Result);

class TOEFavorites : public TOEFolders, public IDefineIniProperties
{
    Q_OBJECT
public:
    static constexpr int HotKeyCount = 10;

    explicit TOEFavorites(QObject *AOwner = nullptr);
    ~TOEFavorites() override;

    int Count() const { return static_cast<int>(FIds.size()); }
    // Favourite Index; EListError outside the list.
    TFolderId FolderIds(int Index) const;
    // The folder's name now, from the store (empty when it is gone).
    QString Names(int Index);
    // The folder in hot-key slot 0..9 (0: free); EListError for another slot.
    TFolderId HotKeys(int Slot) const;
    // Puts the folder (which must be a favourite, or 0 to free the slot) into Slot; a folder has
    // at most one slot, so it leaves any other.
    void SetHotKey(int Slot, TFolderId Id);

    // Appends Id unless it is there; HotKey >= 0 also gives it that slot.
    void Add(TFolderId Id, int HotKey = -1);
    // Removes favourite Index and frees its slot; a negative index does nothing.
    void Delete(int Index);
    void Remove(TFolderId Id);
    // Moves favourite CurIndex to NewIndex.
    void Move(int CurIndex, int NewIndex);
    int IndexOf(TFolderId Id) const;
    // The slot of favourite Index, -1 when it has none.
    int HotKeyOf(int Index) const;

    // Reads or writes the section "Favorites" of the filer's store ("Count", "0", "1", ...,
    // "hotkey0" .. "hotkey9"). Reading takes only folders that exist and hot keys of favourites.
    void DefineIniProperties(TIniFiler &Filer) override;

    // Fired after every change.
    std::function<void(TOEFavorites *Sender)> OnChange;

Q_SIGNALS:
    // Emitted after every change too, for any number of listeners (the options object saves the
    // list on it, whoever holds OnChange).
    void ListChanged();

private:
    void Changed();
    void FolderNotify(std::uint8_t Kind, TFolderId OldId, TFolderId NewId);
    void CheckSlot(int Slot) const;

    std::vector<TFolderId> FIds;
    std::array<TFolderId, HotKeyCount> FHotKeys{};
};

// The store side of the message clipboard: the messages copied or cut from one folder.
class TOEClipboard : public QObject
{
    Q_OBJECT
public:
    enum TTransferKind { tkCopy, tkCut };

    explicit TOEClipboard(QObject *AOwner = nullptr);
    ~TOEClipboard() override;

    // Starts a new content: the folder the messages come from and how they go.
    void SetFolder(TFolderId Id, TTransferKind Kind = tkCopy);
    TFolderId FolderId() const;
    TTransferKind TransferKind() const { return FKind; }
    // A drop decides how the messages go only when it lands (copy or move).
    void SetTransferKind(TTransferKind Kind) { FKind = Kind; }
    void AddId(TMessageId Id);
    const std::vector<TMessageId> &Ids() const { return FIds; }
    int Count() const { return static_cast<int>(FIds.size()); }

    // Message Index as a stream (the drag source's file contents); false outside the list or
    // when the store refuses.
    bool OpenMessage(int Index, TStream &Stream);
    // Copies, or for a cut moves, the messages into FolderId.
    bool PasteInto(TFolderId FolderId);
    // The same one message at a time: Step(done, total) after each; false from it stops there
    // (the messages pasted so far stay, none is half written). False when nothing was pasted
    // or the store refused one (its error box shown).
    bool PasteInto(TFolderId FolderId, const std::function<bool(int Done, int Total)> &Step);
    // Closes the folder and forgets the ids.
    void Clear();

    // Fired with the indexes (in the list before the change, ascending) of messages that left
    // the clipboard because the store deleted or moved them away.
    std::function<void(TOEClipboard *Sender, const std::vector<int> &Indexes)> OnItemsRemoved;

    TOEFolders &Folders() { return *FFolders; }

private:
    void MessagesDeleted(const std::vector<TMessageId> &Ids);

    TOEFolders *FFolders;
    std::vector<TMessageId> FIds;
    TTransferKind FKind = tkCopy;
};

// ---------------------------------------------------------------------------------------------
// The store message list

class TParserThread;
class TOeMesgItems;

// A row of a store list: its Id is the store's message id. Its text is read from the store
// whenever it is wanted (on any thread), unless the row holds a raw stream.
class TOeMesgItem : public TMesgItem
{
public:
    explicit TOeMesgItem(TSyncItems *Owner);

    TSyncItem *NewInstance(TSyncItems *Owner) const override;
    void Assign(const TSyncItem *Source) override;

    // The message's text from the store (or the raw stream when the row has one). EMesgError
    // when the store no longer has it.
    void WriteRawMessage(TStream &Stream) override;
    // Puts what the caller wrote into Stream (from its start up to its position: a stream
    // rewound and written again keeps an old, longer tail beyond that, which is not the message)
    // in place of the row's message, in one store operation: the message keeps its id and store
    // state, and a crash leaves the old text or the new one, never both. The row is parsed
    // again. When the store refuses, EOutlookError (with the store's reason) is raised and the
    // message stays as it was; nothing written (position 0) is refused the same way. Main thread.
    void ReplaceMessage(TStream &Stream);

    TOeMesgItems *StoreOwner() const;

    // The folder and the store id the message is read by. They are recorded when the row is
    // made for the store (and again when its id changes), as one atomic word, so that a parse
    // worker reads the message without taking the list's lock.
    TFolderId StoreFolder() const;
    TMessageId StoreId() const;
    void SetStoreSource(TFolderId Folder, TMessageId Id);
    // The program stored this message itself: the store's new-message notice about it is
    // expected and changes nothing (it only clears the mark).
    bool ReplacePending = false;

    // The row cache: the stamp of the message's file that the load listed (0: none, so nothing
    // read of this row is written to the cache) and the record the store kept for it. The load
    // sets both before it queues the row; the worker that reads the row takes the record, once.
    void SetCacheRecord(std::uint64_t Stamp, QByteArray Record);
    std::uint64_t CacheStamp() const { return FCacheStamp.load(std::memory_order_relaxed); }
    // The record, once (empty when there is none, or when it was dropped). Only the thread
    // that reads the row calls it.
    QByteArray TakeCacheRecord();
    // The record may be of an older file (the message was told anew): the row reads its message.
    // Any thread.
    void DropCacheRecord() { FHasRecord.store(false); }
    // The message is another one now (a replacement): nothing of the listed file applies.
    void ForgetCacheStamp() { FCacheStamp.store(0, std::memory_order_relaxed); }
    // The record the row was loaded from holds its caption already, so a caption built for
    // the row later need not be written to the cache again. Any thread.
    bool CaptionCached() const { return FCaptionCached.load(std::memory_order_relaxed); }
    void SetCaptionCached(bool Cached) { FCaptionCached.store(Cached, std::memory_order_relaxed); }

private:
    // The flags first: they fit in the padding at the end of the base row, and a million rows
    // are a million times these bytes.
    std::atomic<bool> FHasRecord{false};
    std::atomic<bool> FCaptionCached{false};
    std::atomic<std::uint64_t> FSource{std::uint64_t(std::uint32_t(FOLDERID_NONE)) << 32};
    std::atomic<std::uint64_t> FCacheStamp{0};
    QByteArray FCacheRecord; // set before the row is queued, then only by the thread reading it
};

class TOeMesgItems : public TMesgItems, public IMesgImportTarget
{
public:
    using TConfirmEvent = std::function<bool(TOeMesgItems *Sender)>;
    using TListEvent = std::function<void(TOeMesgItems *Sender)>;

    // Connects to the store and starts the parser thread.
    TOeMesgItems();
    // Stops the parser thread before anything else goes.
    ~TOeMesgItems() override;

    TOEFolders &Folders() const { return *FFolders; }
    TParserThread *Parser() const;
    // The parser has rows queued or being read.
    bool ReadingRows() const;

    // The open folder (-1 or 0: none) and its kind (1..5 special, 6 other, 0 none).
    TFolderId FolderId() const { return FFolders->FolderId(); }
    int FolderKind() const { return FFolderKind; }
    // Switches to folder Id later, from the event loop, after a running load has stopped. A
    // folder that is gone gives the open folder's parent (the Inbox when that is the root or
    // none); -1 gives the Inbox. Nothing while the program quits or when Id is the folder
    // open or asked for last.
    void SetFolderId(TFolderId Id);

    // Reads the open folder's messages into the list (main thread, pumping events between
    // messages); the parser thread parses and places the rows.
    void Load() override;
    // Opens the open folder's parent; false when it has none (the window beeps).
    bool Reload() override;
    // Opens the Inbox (the window moves the focus to its list).
    void GoToInbox();

    // Called on the GUI thread with each chunk of a listing just before its rows are made (a
    // test's way into the moment between the store's listing and the list's rows).
    std::function<void(const std::vector<TMessageRow> &Chunk)> OnListingChunk;

    // The store's notices (also called directly by tests).
    void MessageAdded(const MESSAGEPROPS &Props);
    void MessagesDeleted(const std::vector<TMessageId> &Ids);
    void MessagesMarked(const std::vector<TMessageId> &Ids, bool Unread);
    void FolderDeleted(TFolderId Id);
    void FolderOpened(TFolderId Id);
    // A posted switch to Id failed: the request is over (a later one is taken), the list is
    // emptied rather than showing the old folder's rows as the new one's, and the error box
    // shows the store's error.
    void FolderOpenFailed(TFolderId Id, const EOutlookError &Error);

    // Deletes the row's message from the store, then the row. EOutlookError with the store's
    // reason (Result()) when the store refuses.
    void DeleteMessage(int Index);
    // Deletes the messages (by store id: the window passes the ids of the rows the user
    // selected, so rows that moved meanwhile change nothing) that are rows of this list; inside
    // Deleted only when OnConfirmDelete agrees (an unassigned event agrees). The rows go when
    // the store's notice arrives. False when nothing was deleted or the user declined;
    // EOutlookError with the store's reason (Result()) when the store refused.
    bool DeleteMessages(const std::vector<TMessageId> &Ids);

    // A row of a store list: its message is copied in the store into the open folder (the new
    // row comes with the store's notice; null is returned). Any other row: its text is stored.
    TMesgItem *AddFromItem(const TMesgItem *Row) override;
    // Stores Stream's text (from its position) in the open folder as an unread message and adds
    // a row for it. EOutlookError when no folder is open or the store refuses it.
    TMesgItem *AddFromStream(TStream &Stream) override;
    // Pastes the clipboard's messages (copy or, for a cut, move) into the open folder.
    bool ImportDroppedItems(TOEClipboard &Source);
    int ImportVirtualFiles(std::vector<TVirtualFile> &Files);
    int ImportFiles(const QStringList &Files);
    // An import (of an mbox file) into the open folder, staged in the store and moved in whole
    // at Commit; the rows come with the store's notices. EOutlookError when no folder is open
    // or the store refuses a message.
    std::unique_ptr<TMesgImport> BeginImport() override;
    // Puts these messages (rows of the list, by store id) on the clipboard, from the open folder.
    void PrepareDragOut(TOEClipboard &Clipboard, const std::vector<TMessageId> &Ids,
                        TOEClipboard::TTransferKind Kind = TOEClipboard::tkCopy);

    void Clear() override;

    TConfirmEvent OnConfirmDelete;
    // Fired when a folder has been opened and loaded (not after a cancelled load).
    TListEvent OnFolderChanged;

    // The message's text from the store into Stream, on any thread (a worker uses a store
    // connection of its own). False when the store does not have it.
    bool ReadStoreMessage(TFolderId Folder, TMessageId Id, TStream &Stream);

    // The store's row cache: rows of the open folder that were read before come from it, and
    // the rows and captions read now go into it (in batches, from the event loop).
    bool CachedRow(const TMesgItem &Row, TMesgHeaderFields &Fields, QString &Caption) override;
    void RowRead(const TMesgItem &Row, const TMesgHeaderFields &Fields) override;
    void CaptionBuilt(TMesgItem &Row, const QString &Caption) override;
    // Writes the rows and captions read since the last flush into the store's row cache, at
    // most Limit of them (the posted flushes write a batch at a time, so that the event loop
    // is never held up long; the rest is posted again). Main thread.
    void FlushRowCache(size_t Limit = SIZE_MAX);
    static constexpr size_t RowCacheFlushRows = 2048;
    // A load queues its rows this many at a time and lets the event loop run at most this
    // often (so the window answers, and notices are taken, while a large folder loads).
    static constexpr size_t LoadBatchRows = 1024;
    static constexpr std::uint32_t LoadPumpMs = 15;
    // The most rows a listing hands over ahead of their parse (see TListingFeed): a few tenths
    // of a second of the workers' reading, so that they never wait for the listing. Tests
    // lower it to hold a small folder's listing back.
    static inline std::atomic<size_t> MaxUnreadListedRows{65536};

protected:
    void Notify(TSyncItem *Item, TListNotification Action) override;

private:
    friend class TOeMesgItem;
    // The row cache now serves folder Id (main thread, at the start of a load): what the last
    // folder's rows left to write goes first.
    void StartRowCache(TFolderId Id);
    // Lists the folder with its cached records (StreamMessageRows) on a thread of its own and
    // queues each chunk of rows as it comes, while the event loop runs on; false when the
    // store gives no such listing (nothing was queued). Stopped: the load was stopped.
    bool ReadListing(IStoreFolder &Folder, bool &Stopped);
    // Room in the index of ids and in the list for Listed rows of the load (Reserved: the room
    // made so far).
    void ReserveListed(size_t Listed, size_t &Reserved);
    // Makes and queues a chunk of listed rows in batches, pumping events between them; true
    // when the load was stopped.
    bool QueueListing(std::vector<TMessageRow> &Listing);
    // The enumeration of a store that gives no listing (from FirstId on, when a listing failed
    // part-way): one row per message; true when stopped.
    bool QueueEnumerated(IStoreFolder &Folder, TMessageId FirstId = MESSAGEID_NONE);
    // Queues a row's record for the store, under the cache's mutex (a row of another folder,
    // or one the load did not list, has none); the first one posts the flush.
    void QueueRowRecord(const TOeMesgItem &Row, QByteArray Record);
    void PostRowCacheFlush();
    // Posts a flush unless one is on its way (GUI thread): it writes once the parser is idle.
    void RequestRowCacheFlush();
    class TConnection;

    // The row of a store message, listed or still with the parser, held by a reference (a
    // worker may drop a queued row meanwhile); empty when none.
    TSyncItemRef FindStoreRow(TMessageId Id) const;
    // Those of Ids that are rows of the list, each once, in the given order.
    std::vector<TMessageId> ListedIds(const std::vector<TMessageId> &Ids) const;
    // A row of the store's message, with a read or unread mark told before it was made.
    TOeMesgItem *NewStoreRow(const MESSAGEPROPS &Props);
    void TakeLoadMark(TOeMesgItem &Row);
    static std::uint8_t RowFlags(std::uint8_t Old, std::uint32_t State);
    // Size, both dates and the priority as the store gives them (KnownProps).
    static void SetSourceProps(TOeMesgItem &Row, const MESSAGEPROPS &Props);
    void StatusChanged();
    void RowIdChanged(TOeMesgItem *Row, std::uint32_t OldId);

    TOEFolders *FFolders; // owned (deleted after the parser has stopped)
    TThreadRef<TParserThread> FParser;
    std::unique_ptr<TThreadObjectList> FConnections;
    TRowIdIndex FById; // listed rows, under the write lock
    std::unordered_set<std::uint32_t> FLoadIds;              // ids the running load has met
    std::unordered_set<TMessageId> FLoadGone;                // ids deleted while the load runs
    // Read (false) or unread (true) marks told while the load runs for ids it has no row for
    // yet: a listing read before the mark gives the old state, which the mark then corrects.
    std::unordered_map<TMessageId, bool> FLoadMarks;
    TFolderId FRequested = FOLDERID_NONE;
    int FFolderKind = 0;

    // The row cache of the folder the last load read (each row holds its own stamp and record)
    // and the records waiting to be written. Under FRowCacheMutex.
    std::mutex FRowCacheMutex;
    TFolderId FRowCacheFolder = FOLDERID_NONE;
    std::uint64_t FRowCacheKey = 0;
    std::vector<TRowCacheEntry> FRowCacheWrites;
    bool FRowCacheFlushPosted = false;
    std::unique_ptr<QObject> FRowCacheFlusher; // takes the posted flushes on the GUI thread

    // Records the parse workers have decoded, freed a batch at a time (DropSpentRecord).
    void DropSpentRecord(QByteArray Record);
    static constexpr size_t SpentRecordBatch = 2048;
    std::mutex FSpentMutex;
    std::vector<QByteArray> FSpentRecords; // under FSpentMutex
};

// The one message clipboard of the program (null until the start routine makes it).
TOEClipboard *MailClipboard();
void SetMailClipboard(TOEClipboard *Clipboard);
