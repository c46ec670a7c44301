#pragma once
// The mail store's programming interface: a namespace (the folder tree and the operations on
// folders and between folders) and open folders (the messages of one folder), with records of
// folder and message properties and change notices posted to registered receivers.
//
// The real store is a Maildir++ tree (platform/MaildirStore.h); tests of the layers above use
// the in-memory store of platform/FakeMailStore.h through the same interface.
//
// Ids are 32-bit. Folder 0 is the root: it can be enumerated and holds no messages; -1 is no
// folder. Folder and message ids stay the same across runs and are never given out twice.
// Results are TStoreResult: srOk is success, anything else a failure.
#include <QByteArray>
#include <QEvent>
#include <QIODevice>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

class QObject;

using TFolderId = std::int32_t;
using TMessageId = std::int32_t;
using HENUMSTORE = std::uint64_t; // an open enumeration of one connection; 0 is none

constexpr TFolderId FOLDERID_ROOT = 0;
constexpr TFolderId FOLDERID_NONE = -1;
constexpr TMessageId MESSAGEID_NONE = -1;

enum TStoreResult : int {
    srOk = 0,
    srFail,       // the operation was refused
    srNotFound,   // no such folder or message
    srNoMore,     // an enumeration has ended
    srExists,     // a folder of that name is already there
    srInvalidArg, // an argument the store cannot take
    srInUse,      // another process holds the store
    srIoError,    // the disk refused (full, no permission, ...)
    srReservedName, // the name belongs to the Inbox (in any case): no other folder may take it
};

// Special folders (sfType); each is a direct child of the root. Any other folder has a kind
// whose low byte is none of 0..4.
enum : std::int32_t {
    sfInbox = 0,
    sfOutbox = 1,
    sfSent = 2,
    sfDeleted = 3,
    sfDrafts = 4,
    sfNotSpecial = -1,
};

// Message state bits (dwState): twelve bits, 0x0001 .. 0x0800, all kept by the store.
enum : std::uint32_t {
    stUnread = 0x0002,
    stUnsent = 0x0008,
    stReplied = 0x0100,
    stFlagged = 0x0800,
    stAllBits = 0x0fff,
};

struct FOLDERPROPS {
    TFolderId dwFolderId = FOLDERID_NONE;
    std::uint32_t cSubFolders = 0;
    std::int32_t sfType = sfNotSpecial;
    std::uint32_t cUnread = 0;
    std::uint32_t cMessage = 0;
    std::string szName; // UTF-8
};

struct MESSAGEPROPS {
    TMessageId dwMessageId = MESSAGEID_NONE;
    std::uint32_t dwState = 0;
    std::uint32_t cbMessage = 0; // size in bytes
    std::int32_t priority = 3;   // 1 high, 3 normal, 5 low
    // The five ranks a message list sorts by: 1 highest, 2 high, 3 normal, 4 low, 5 lowest
    // (the X-Priority digit, else high or low from Importance and its kin). priority is this in
    // three steps.
    std::int32_t priorityLevel = 3;
    qint64 ftReceived = 0;       // milliseconds since 1970 UTC; 0 unknown
    qint64 ftSent = 0;           // milliseconds since 1970 UTC; 0 unknown
};

using MESSAGEIDLIST = std::span<const TMessageId>;

// A message's record in the store's row cache: what a message list keeps of the message so that
// a later open need not read its file. The store holds the record opaquely; Stamp names the
// version of the message's file the record was made from (the store gives it, a writer hands it
// back), so a record made from a file that has changed since is never stored or given out.
struct TRowCacheEntry {
    TMessageId Id = MESSAGEID_NONE;
    std::uint64_t Stamp = 0;
    QByteArray Record; // empty: none cached
};

// A message as a list loads it: its properties, its file's stamp and its row cache record
// (empty: none), all from one reading of the store's index.
struct TMessageRow {
    MESSAGEPROPS Props;
    std::uint64_t Stamp = 0;
    QByteArray Record;
};

// Takes a listing's rows a chunk at a time (IStoreFolder::StreamMessageRows).
class IMessageRowSink
{
public:
    // The next rows of the listing (ids above every row given before). False: no more are
    // wanted, and the listing ends.
    virtual bool TakeRows(std::vector<TMessageRow> &Rows) = 0;
    // Asked while the listing waits for the store: true ends it.
    virtual bool StopWanted() = 0;

protected:
    ~IMessageRowSink() = default;
};

// Makes a message's row cache record from its bytes (the lists' light row reader lives above
// the store). With one installed, the store fills a new file's record when it first reads the
// file, so a folder's first listing reads each message once and the list reads none.
class IMessageRecorder
{
public:
    virtual ~IMessageRecorder() = default;
    // What the records depend on (the Key of ReadRowCache and WriteRowCache).
    virtual std::uint64_t Key() const = 0;
    // The record of a message; empty when none can be made. Bytes is the whole file when Whole,
    // else its start (its header block, when it has one that is not too long): then a recorder
    // that needs more sets NeedMore and is asked again with more of the file, the whole file at
    // last. Progress is the recorder's own note of how far it got in the bytes it was given, 0 at
    // the first call for a file and handed back unchanged with the longer start of the same file.
    // Called on several threads at once.
    virtual QByteArray Record(const QByteArray &Bytes, bool Whole, bool &NeedMore, std::uint64_t &Progress) const = 0;
};
// Installs the recorder for every store of the process (null: none); the store takes the one
// installed when a listing starts.
void SetMessageRecorder(std::shared_ptr<const IMessageRecorder> Recorder);
std::shared_ptr<const IMessageRecorder> MessageRecorder();

// Notices: events of these types are posted to registered receivers, in the order of the
// changes, for changes made by this process and by other programs. A receiver registered on
// the namespace gets folder notices; one registered on an open folder gets that folder's
// message notices.
enum : int {
    WM_FOLDERNOTIFY = QEvent::User + 1600,   // notifyType, oldId, newId
    WM_NEWMSGS = QEvent::User + 1650,        // ids: the one new message
    WM_DELETEMSGS = QEvent::User + 1651,     // ids: the messages that left the folder
    WM_DELETEFOLDER = QEvent::User + 1652,   // folderId: the folder is gone
    WM_MARKEDASREAD = QEvent::User + 1653,   // ids
    WM_MARKEDASUNREAD = QEvent::User + 1654, // ids
};

// Kinds of folder notices.
enum : std::uint8_t {
    fnNewFolder = 1,
    fnFolderDeleted = 2,
    fnRenamed = 3,
    fnMoved = 4,
    fnUnreadChanged = 5, // the folder's unread or message count changed
    fnImapFlags = 6,
    fnUpdateFlags = 7,
    fnProperties = 8,
};

class TStoreNoticeEvent : public QEvent
{
public:
    TStoreNoticeEvent(int Type, TFolderId Folder) : QEvent(QEvent::Type(Type)), folderId(Folder) {}

    TFolderId folderId;            // the folder the notice is about
    std::uint8_t notifyType = 0;   // WM_FOLDERNOTIFY only
    TFolderId oldId = FOLDERID_NONE;
    TFolderId newId = FOLDERID_NONE;
    std::vector<TMessageId> ids;   // message notices
};

// A notice may be posted from any thread that changed the store (the indexer thread's counts,
// say), and Qt hands it over under its own futex-based lock, which ThreadSanitizer cannot see.
// These two tell it what that lock does: the store calls the first before posting, a receiver
// the second before it reads the event. Nothing outside thread sanitizer builds.
inline void HandOverStoreNotice(QEvent *Event)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(Event);
#else
    (void)Event;
#endif
}
inline void TakeOverStoreNotice(QEvent *Event)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(Event);
#else
    (void)Event;
#endif
}

// Progress of long operations (current, maximum), called on the caller's thread between steps.
class IProgressNotify
{
public:
    virtual void OnProgress(std::uint32_t Current, std::uint32_t Maximum) = 0;

protected:
    ~IProgressNotify() = default;
};

class IStoreFolder
{
public:
    virtual ~IStoreFolder() = default;

    virtual TStoreResult GetFolderProperties(FOLDERPROPS &Props) = 0;
    virtual TStoreResult GetMessageProperties(TMessageId Id, std::uint32_t Flags, MESSAGEPROPS &Props) = 0;
    // Messages in id order, from FirstId (or from the start when FirstId is -1).
    virtual TStoreResult GetFirstMessage(std::uint32_t Flags, std::uint32_t MsgFlags, TMessageId FirstId,
                                         MESSAGEPROPS &Props, HENUMSTORE &Enum) = 0;
    virtual TStoreResult GetNextMessage(HENUMSTORE Enum, std::uint32_t Flags, MESSAGEPROPS &Props) = 0;
    virtual TStoreResult GetMessageClose(HENUMSTORE Enum) = 0;
    // A readable stream over the message's bytes.
    virtual TStoreResult OpenMessage(TMessageId Id, std::unique_ptr<QIODevice> &Stream) = 0;
    // Reads Stream from its current position to its end and stores it with State.
    virtual TStoreResult SaveMessage(QIODevice &Stream, std::uint32_t State, TMessageId &NewId) = 0;
    // Puts a new version of message Id in its place: Stream from its current position to its
    // end. The message keeps its id and state bits and is told anew (WM_NEWMSGS of its id). One
    // step: a crash at any moment leaves the old version or the new one, never both nor
    // neither. A store that cannot replace gives srFail.
    virtual TStoreResult ReplaceMessage(TMessageId Id, QIODevice &Stream)
    {
        (void)Id;
        (void)Stream;
        return srFail;
    }
    // Outside Deleted (and its sub-folders) the messages move to Deleted; inside it they go.
    // With dmRemove they go wherever they are (a message the program replaced by a new version).
    // A failure reports the first message's reason (srNotFound, srIoError, ...).
    virtual TStoreResult DeleteMessages(MESSAGEIDLIST Ids, std::uint32_t Flags, IProgressNotify *Progress) = 0;
    virtual TStoreResult MarkMessagesAsRead(bool Read, std::uint32_t Flags, MESSAGEIDLIST Ids) = 0;
    virtual TStoreResult Compact(std::uint32_t Flags) = 0;
    virtual TStoreResult RegisterNotification(std::uint32_t Flags, QObject *Receiver) = 0;
    virtual TStoreResult UnregisterNotification(std::uint32_t Flags, QObject *Receiver) = 0;
    // The row cache, kept under Key (the reader's settings that the records depend on): every
    // message of the folder with its file's stamp and the record stored with that stamp and
    // Key (empty when there is none). A store without a cache gives srFail.
    virtual TStoreResult ReadRowCache(std::uint64_t Key, std::vector<TRowCacheEntry> &Rows)
    {
        (void)Key;
        Rows.clear();
        return srFail;
    }
    // Every message of the folder in id order, each with its properties, its stamp and its record
    // kept under Key (as ReadRowCache gives them), in one reading of the store: a list loads
    // from it without enumerating. A store without a cache gives srFail (the caller enumerates).
    virtual TStoreResult ReadMessageRows(std::uint64_t Key, std::vector<TMessageRow> &Rows)
    {
        (void)Key;
        Rows.clear();
        return srFail;
    }
    // The rows ReadMessageRows gives, handed to Sink on the calling thread as the store has
    // them, each message once, in id order: while the store reads a folder for the first time,
    // each batch once it is in the index (so a list never holds an id the index does not
    // know); else a page of the index at a time. The store's lock is never held while Sink
    // takes rows. Rows given stay valid when a later step fails. This default gives the whole
    // listing at once.
    virtual TStoreResult StreamMessageRows(std::uint64_t Key, IMessageRowSink &Sink)
    {
        std::vector<TMessageRow> Rows;
        const TStoreResult Result = ReadMessageRows(Key, Rows);
        if (Result == srOk && !Rows.empty())
            Sink.TakeRows(Rows);
        return Result;
    }
    // Stores the records in one transaction; a record whose stamp is not its message's file's
    // present one (or whose message has left the folder) is skipped. Another Key than the
    // cache's drops every record first.
    virtual TStoreResult WriteRowCache(std::uint64_t Key, std::span<const TRowCacheEntry> Rows)
    {
        (void)Key;
        (void)Rows;
        return srFail;
    }
};

enum : std::uint32_t {
    cmMoveMessages = 1, // CopyMoveMessages: move rather than copy
    dmRemove = 1,       // DeleteMessages: remove for good, not into Deleted
};

// Messages that reach their folder together or not at all (an mbox import). They are written
// into a hidden staging folder, which no enumeration lists and no notice names, and moved into
// the target folder by renames at Commit. An import destroyed before Commit (a failure part-way)
// removes its staging folder and leaves the target as it was.
//
// A crash decides by one step of Commit. Commit first syncs the messages staged since the last
// batch, then records the target folder in the staging folder (a file renamed into place and
// synced): that record is the deciding step. A crash before it is on disk (while staging, or
// in Commit while the last batch is synced) leaves an import that the next open of the store
// removes; a crash after it (while the messages are moved in, or before the index has them)
// leaves one that the next open completes. Either way the target ends with all of the import
// or none of it, and no message twice.
class IStoreImport
{
public:
    virtual ~IStoreImport() = default;
    // Reads Stream from its current position to its end and stages it with State.
    virtual TStoreResult SaveMessage(QIODevice &Stream, std::uint32_t State) = 0;
    // Messages staged so far.
    virtual int Count() const = 0;
    // Moves every staged message into the target folder; their ids in the order they were
    // staged. Each arrival is told as a new message of the target. After a failure the target
    // holds none of them.
    virtual TStoreResult Commit(std::vector<TMessageId> &NewIds) = 0;
};

// The process that holds a store that Initialize found in use (srInUse).
struct TStoreHolder {
    qint64 Pid = 0;      // 0 when not known
    std::string Program; // its program's name; empty when not known
};

class IStoreNamespace
{
public:
    virtual ~IStoreNamespace() = default;

    virtual TStoreResult Initialize(std::uint32_t Reserved) = 0;
    // After Initialize gave srInUse: who holds the store, as far as can be told.
    virtual TStoreHolder Holder() const { return {}; }
    virtual TStoreResult OpenFolder(TFolderId Id, std::uint32_t Flags, std::unique_ptr<IStoreFolder> &Folder) = 0;
    virtual TStoreResult GetFolderProperties(TFolderId Id, std::uint32_t Flags, FOLDERPROPS &Props) = 0;
    virtual TStoreResult GetFirstSubFolder(TFolderId Parent, FOLDERPROPS &Props, HENUMSTORE &Enum) = 0;
    virtual TStoreResult GetNextSubFolder(HENUMSTORE Enum, FOLDERPROPS &Props) = 0;
    virtual TStoreResult GetSubFolderClose(HENUMSTORE Enum) = 0;
    virtual TStoreResult CreateFolder(TFolderId Parent, const std::string &Name, std::uint32_t Flags,
                                      TFolderId &NewId) = 0;
    virtual TStoreResult RenameFolder(TFolderId Id, std::uint32_t Flags, const std::string &NewName) = 0;
    virtual TStoreResult MoveFolder(TFolderId Id, TFolderId NewParent, std::uint32_t Flags) = 0;
    // Outside Deleted the folder moves into Deleted; inside it the folder and its sub-folders go.
    virtual TStoreResult DeleteFolder(TFolderId Id, std::uint32_t Flags) = 0;
    virtual TStoreResult CompactAll(std::uint32_t Flags) = 0;
    // Copies (or, with cmMoveMessages, moves) messages of Source into Target. A copy is on disk
    // before any source message is removed.
    virtual TStoreResult CopyMoveMessages(IStoreFolder &Source, IStoreFolder &Target, MESSAGEIDLIST Ids,
                                          std::uint32_t Flags, IProgressNotify *Progress) = 0;
    // Starts an import into the message folder Target (see IStoreImport).
    virtual TStoreResult BeginImport(TFolderId Target, std::unique_ptr<IStoreImport> &Import) = 0;
    virtual TStoreResult RegisterNotification(std::uint32_t Flags, QObject *Receiver) = 0;
    virtual TStoreResult UnregisterNotification(std::uint32_t Flags, QObject *Receiver) = 0;
};

// Makes a new, uninitialised store connection. The default makes a connection to the Maildir
// store; tests install another maker.
using TStoreNamespaceFactory = std::function<std::unique_ptr<IStoreNamespace>()>;
std::unique_ptr<IStoreNamespace> CreateStoreNamespace();
// Installs Factory (an empty one restores the default) and returns the one it replaces.
TStoreNamespaceFactory SetStoreNamespaceFactory(TStoreNamespaceFactory Factory);

// The root of the Maildir store: $MAILDIR when set, else ~/Maildir.
QString MailStoreRoot();
// True when the root is a Maildir (has cur, new and tmp).
bool MailStoreInstalled();
// How often in this process the store at MailStoreRoot() found its index damaged, set it aside
// and rebuilt it from the message files (at its opening or while in use): the browser's status
// bar says so from then on. Another root (a store made afresh) has its own count.
std::uint64_t MailStoreIndexRebuilds();
