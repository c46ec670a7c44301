#pragma once
// The engine behind every connection of a process to one store root (platform/MaildirStore.h):
// the folder tree, the index and its reconciliation with the disk (the inotify watch), and the
// calls that change folders and messages. Its units, each under a lock of its own:
//   MaildirEngine.cpp   start and stop, index transactions
//   MaildirTree.cpp     the folder tree: folder lookups, the scan of the root's directories
//   MaildirSync.cpp     reconciling a folder's index rows with its files, the watch's events
//   MaildirFolderCalls  folder calls; MaildirMessages: message calls; MaildirImport: staged imports
//   MaildirIds          id counters and their ceilings file (own mutex)
//   MaildirNotices      receivers and queued notices (own mutex)
//   MaildirLocator      where a message's file is, for opens without the engine's lock
//   MaildirChecker      the checker thread: a large index's slow looks, off the caller's thread
// Lock order: the engine's mutex, then any one of the units' locks; a unit's lock is held only
// inside the unit's own call and never while another is taken. Opening a message takes the
// locator's locks alone, and the engine's only when the file is not where the index had it;
// registering receivers takes the notices' lock alone; staging an import's messages takes none.
// A folder's first reading in this run that meets many new files (a large folder never seen)
// is no start's work: the indexer thread does it, in batches, letting the engine's lock go in
// between, so that calls on the GUI thread are answered meanwhile (counts so far); a listing
// of the folder waits for it. Nor are a large index's slow looks (every page checked, a large
// folder's rows counted): the checker thread does them after the start (till then a large
// folder's counts are the ones the index keeps beside its rows), counts that differ reaching
// receivers as fnUnreadChanged and damage it finds mended as damage met in use is; nor is
// watching a large folder that the index vouches for (the kernel walks every file's entry).
#include "platform/MaildirIndex.h"
#include "platform/MaildirWatch.h"
#include "platform/MessageHeaderScan.h"
#include "platform/maildir/MaildirFiles.h"
#include "platform/maildir/MaildirIds.h"
#include "platform/maildir/MaildirLocator.h"
#include "platform/maildir/MaildirNotices.h"
#include "platform/maildir/MaildirLayout.h"
#include "platform/mailstore.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

class QObject;
class QSocketNotifier;
struct TMessageFileInfo;

namespace maildir {

extern std::atomic<bool> g_watchEnabled;
extern std::atomic<int> g_lockWaitMs;
// Message files opened for reading since the process started (tests count the reads a list
// load makes).
extern std::atomic<int> g_messageFileOpens;
// A folder's first reading with more new files than this runs in batches on the indexer thread.
extern std::atomic<int> g_inlineIndexFiles;
// For tests: called on the reading thread after each batch of a folder's first reading went
// into the index (the engine's lock not held), with the folder and the rows stored so far.
void setIndexBatchHookForTest(std::function<void(TFolderId Folder, size_t Stored)> Hook);
void indexBatchStored(TFolderId Folder, size_t Stored);
// A folder plainly holding more files than this has its counts read on the checker thread.
extern std::atomic<int> g_inlineCountFiles;
// An index file larger than this has its pages checked on the checker thread after the start.
extern std::atomic<qint64> g_inlineCheckBytes;
// Held, the checker thread's work waits: the page checks, the watches of large folders and their
// counts (the program holds it until its first window has shown: the check reads the whole
// index, a large folder's watch costs the kernel tens of milliseconds and its count as much
// again, and each would compete with the window for the disk and the processors); let go, the
// work waiting starts.
void holdChecks(bool Held);
extern std::atomic<bool> g_checksHeld;
// Held, the indexer thread reads no folder (the program holds it until its first window has
// shown, for the same reason); a listing that needs a folder the indexer was to read reads it
// itself meanwhile. Let go, the indexer goes on with the folders queued for it.
void holdIndexing(bool Held);
extern std::atomic<bool> g_indexingHeld;
// For tests: called on the checker thread (the engine's lock not held) before it counts a
// folder's rows, before it checks the index's pages, before it watches a large folder's
// directories, and when it has nothing left to do.
enum TCheckerStep { csCounts, csPages, csWatch, csIdle };
void setCheckerHookForTest(std::function<void(TCheckerStep Step)> Hook);
// Rows a batched first reading stores under one hold of the engine's lock.
inline constexpr size_t kIndexBatchRows = 1024;

class TMaildirEngine
{
public:
    static std::shared_ptr<TMaildirEngine> acquire(const QString &Root, TStoreResult &Result);
    ~TMaildirEngine();
    // Wakes the checker for the work that waited for holdChecks(false).
    void checksLetGo();
    // Wakes the indexer for the folders that waited for holdIndexing(false).
    void indexingLetGo();

    TStoreResult folderProps(TFolderId Id, FOLDERPROPS &Props);
    TStoreResult childProps(TFolderId Parent, std::vector<FOLDERPROPS> &Out);
    TStoreResult checkOpenable(TFolderId Id);
    TStoreResult createFolder(TFolderId Parent, const std::string &Name, TFolderId &NewId);
    TStoreResult renameFolder(TFolderId Id, const std::string &NewName);
    TStoreResult moveFolder(TFolderId Id, TFolderId NewParent);
    TStoreResult deleteFolder(TFolderId Id);

    TStoreResult messageProps(TFolderId F, TMessageId Id, MESSAGEPROPS &Props);
    TStoreResult messagePage(TFolderId F, TMessageId AfterId, std::deque<MESSAGEPROPS> &Out);
    TStoreResult openMessage(TFolderId F, TMessageId Id, std::unique_ptr<QIODevice> &Stream);
    // The row cache (IStoreFolder::ReadRowCache, ReadMessageRows, WriteRowCache).
    TStoreResult readRowCache(TFolderId F, std::uint64_t Key, std::vector<TRowCacheEntry> &Out);
    TStoreResult readMessageRows(TFolderId F, std::uint64_t Key, std::vector<TMessageRow> &Out);
    // The same rows handed to Sink a chunk at a time (IStoreFolder::StreamMessageRows): while
    // the folder's first reading runs (here or on another thread), each batch once stored.
    TStoreResult streamMessageRows(TFolderId F, std::uint64_t Key, IMessageRowSink &Sink);
    TStoreResult writeRowCache(TFolderId F, std::uint64_t Key, std::span<const TRowCacheEntry> Rows);
    TStoreResult saveMessage(TFolderId F, QIODevice &Stream, std::uint32_t State, TMessageId &NewId);
    // IStoreFolder::ReplaceMessage: the new text renamed over the message's file, its row
    // changed in the same transaction.
    TStoreResult replaceMessage(TFolderId F, TMessageId Id, QIODevice &Stream);
    // Remove: the messages go for good, also outside Deleted.
    TStoreResult deleteMessages(TFolderId F, MESSAGEIDLIST Ids, bool Remove, IProgressNotify *Progress);
    TStoreResult markRead(TFolderId F, bool Read, MESSAGEIDLIST Ids);
    TStoreResult copyMove(TFolderId From, TFolderId To, MESSAGEIDLIST Ids, bool Move, IProgressNotify *Progress);

    // Receivers take the notices unit's lock alone.
    TStoreResult registerReceiver(const void *Connection, TFolderId Scope, QObject *Receiver)
    {
        return m_notices.registerReceiver(Connection, Scope, Receiver);
    }
    TStoreResult unregisterReceiver(const void *Connection, TFolderId Scope, QObject *Receiver)
    {
        return m_notices.unregisterReceiver(Connection, Scope, Receiver);
    }
    void dropConnection(const void *Connection) { m_notices.dropConnection(Connection); }

    // For tests: holds the engine's lock, as a long call (a large copy, a folder's first
    // listing) does.
    std::unique_lock<std::mutex> holdLockForTest() { return std::unique_lock<std::mutex>(m_mutex); }

    // Staged imports (IStoreImport).
    struct StagedMessage {
        QByteArray Uniq, Suffix;
        std::uint32_t State = 0;
        std::uint32_t Size = 0;
        qint64 Sent = 0;
        int Priority = 3;
    };
    TStoreResult beginImport(TFolderId Target, QByteArray &Dir);
    // Writes a message into the staging folder Dir, not yet synced: Fd stays open for the
    // batch's sync (syncStagedFiles).
    static TStoreResult stageMessage(const QByteArray &Dir, QIODevice &Stream, std::uint32_t State,
                                     StagedMessage &Out, int &Fd);
    TStoreResult commitImport(const QByteArray &Dir, TFolderId Target, const std::vector<StagedMessage> &Staged,
                              std::vector<TMessageId> &NewIds);
    void dropImport(const QByteArray &Dir);

private:
    TMaildirEngine() = default;
    TStoreResult start(const QString &Root);

    // State on disk.
    QByteArray folderPath(const Folder &F) const { return F.Dir.isEmpty() ? m_root : m_root + "/" + F.Dir; }
    QByteArray filePath(const Folder &F, bool InNew, const QByteArray &Name) const
    {
        return folderPath(F) + (InNew ? "/new/" : "/cur/") + Name;
    }
    QByteArray filePath(const Folder &F, const TIndexMessage &M) const
    {
        return filePath(F, M.InNew, M.Uniq + M.Suffix);
    }
    QByteArray childPrefix(const Folder &F) const;
    // Name is the Inbox's own (in any case) in Parent: no other folder may take it.
    static bool isInboxName(TFolderId Parent, const QString &Name);
    // Sub-folders can be made in F (not in a folder ".INBOX" of another program).
    bool takesChildren(const Folder &F) const;
    // The folder's tmp/, made again when another program left the folder without one.
    QByteArray tmpDir(const Folder &F) const
    {
        const QByteArray dir = folderPath(F) + "/tmp";
        makeDir(dir);
        return dir;
    }
    Folder *folder(TFolderId Id);
    Folder *messageFolder(TFolderId Id); // a folder that holds messages (not the root)
    Folder *specialFolder(std::int32_t Kind);
    bool insideKind(const Folder &F, std::int32_t Kind);
    bool isAncestor(TFolderId Ancestor, TFolderId Id);
    std::vector<TFolderId> subtree(TFolderId Id); // Id's descendants, deepest first

    // When the index has been found damaged (and no transaction is open): it is set aside and a
    // fresh one made at once, every folder to be read back from its files (small ones now, the
    // rest by the indexer thread or the listing that waits for them). The message ids given out
    // before are gone; the new ones lie above them. True when it was rebuilt.
    bool repairIndex();
    // Writes Stream (to its end) into a new file at Path and syncs it; Header gets the start of
    // the text (its header block, when it has one). False (and no file) when it fails.
    static bool writeMessageFile(const QByteArray &Path, QIODevice &Stream, std::string &Header, qint64 &Size);
    // Index transactions; the id counters ride along with each commit.
    bool beginTx();
    bool commitTx();

    // Reconciling with the disk.
    void refresh();
    void onReadable();
    void processEvents(std::vector<TWatchEvent> Events);
    void scanTree(bool Notify);
    bool isLinkedDir(const QByteArray &Dir) const; // the folder's directory is a symbolic link
    std::int32_t readFolderIdFile(const QByteArray &Dir);
    void removeStaleTmpFiles(const Folder &F);
    std::int32_t resolveFolderId(const QByteArray &Dir, TFolderId Stored, std::set<TFolderId> &Claimed,
                                 const std::map<QByteArray, TFolderId> &IndexDirs);
    bool watchFolder(const Folder &F);
    // A folder that its first reading lists with the engine's lock let go, and watches then:
    // never read in this run, many files, directory times the index cannot vouch for.
    bool watchedByFirstReading(const Folder &F);
    // Whether Base's cur/ and new/ plainly hold more than Limit files (told without listing).
    static bool holdsManyFiles(const QByteArray &Base, int Limit);
    // Watches F's directories with the engine's lock let go (a large directory takes the
    // kernel long); false when F is no longer what it was.
    bool watchUnlocked(Folder &F, std::unique_lock<std::mutex> &Lock);
    // Lock: the caller's hold of m_mutex, given by the callers that may let it go (the indexer
    // thread and a listing waiting for the folder): a first reading with many new files then
    // reads them in batches (indexInBatches). Without it such a reading is queued for the
    // indexer thread. A folder being read that way is left alone (a forced sync is done after).
    void syncFolder(Folder &F, bool Force, std::unique_lock<std::mutex> *Lock = nullptr);
    void syncAll(bool Force);
    struct NewFile {
        QByteArray Uniq;
        bool InNew = false;
        QByteArray Suffix;
    };
    // A listing made while another program renames files can miss one (its entry moved behind
    // the listing's place): the files of Rows that Disk (sorted by unique part) lacks are looked
    // for in up to two more listings of the folder at Base, and those found join Disk.
    static void relistMissing(const QByteArray &Base, const std::vector<TIndexMessage> &Rows,
                              std::vector<NewFile> &Disk);
    // The files' paths, as filePath gives them, for the header readers.
    std::vector<std::string> filePaths(const Folder &F, const std::vector<NewFile> &Files) const;
    // Reads the files and stores their rows a batch at a time, m_mutex let go while reading.
    // Returns whether all went into the index (the folder may be gone meanwhile).
    bool indexInBatches(TFolderId Id, std::vector<NewFile> Files, std::vector<std::string> Paths,
                        bool RecordsKept, bool &Complete, std::unique_lock<std::mutex> &Lock);
    // Stores read rows of folder Id (m_mutex held); false when the folder went or moved, or the
    // index refused them.
    bool storeNewRows(TFolderId Id, const QByteArray &Dir, std::vector<std::pair<NewFile, TMessageFileInfo>> &Batch,
                      bool &RecordsKept, bool &Complete);
    // The row of a file read for the first time; false when there is none to store (gone
    // meanwhile, or not a message file). A file that cannot be read now, or is still empty,
    // sets Complete to false: the folder's directory times may not be trusted then.
    static bool newFileRow(TFolderId Folder, const NewFile &File, const TMessageFileInfo &Info, TIndexMessage &M,
                           bool &Complete);
    // Adds a new file's row with its record while RecordsKept (a record the index cannot take
    // is only work saved: RecordsKept goes false and the row goes in without it). Notify: lists
    // hear of the row. RecordStored: whether the record went in with it.
    bool storeNewRow(Folder &F, TIndexMessage &M, const QByteArray &Record, bool &RecordsKept, bool Notify,
                     bool *RecordStored = nullptr);
    // The message folder Id once its first reading has ended (read here when nobody reads it,
    // waited for when another thread does); null when there is no such folder.
    Folder *indexedFolder(TFolderId Id, std::unique_lock<std::mutex> &Lock);
    // A listing that hands its rows over in chunks (streamMessageRows).
    struct RowListing;
    // Hands the listing the folder's rows above the last one it took, a page of the index at a
    // time, read and taken with m_mutex let go (through the listing's own connection, so a
    // first reading stores on meanwhile); pages until one is short. False when the listing is
    // over (its sink wants no more, or the index failed).
    bool feedListing(RowListing &L, std::unique_lock<std::mutex> &Lock);
    // After a batch of folder Id's first reading went into the index (m_mutex held): the
    // listings waiting for the folder wake to take it, and a listing of this thread (which
    // does the reading itself) takes it now. False when that listing wants no more rows.
    bool handOverBatch(TFolderId Id, std::unique_lock<std::mutex> &Lock);
    // A row of a first reading's batch as it went into the index, with the record stored with
    // it (empty: none).
    struct StoredRow {
        TIndexMessage Message;
        QByteArray Record;
    };
    // Whether a listing of folder Id runs now (m_mutex held), so that a batch stored is worth
    // keeping for it.
    bool listingsOf(TFolderId Id) const;
    // After a batch of folder Id's first reading went into the index (m_mutex held): the rows,
    // added right after the row After, go to the listings of the folder as they are, so that a
    // listing that took every row up to After gives them without reading them back from the
    // index and its pages.
    void offerStoredRows(TFolderId Id, TMessageId After, std::vector<StoredRow> &Rows);
    // One pass of streamMessageRows over the index as it is.
    TStoreResult streamOnce(RowListing &Listing, std::unique_lock<std::mutex> &Lock);
    // The listing that the calling thread runs, while it reads the folder itself.
    static thread_local RowListing *s_ownListing;
    void queueIndexing(Folder &F);
    void wakeIndexer();
    // Copies the log back without m_mutex, then lets commits do it again.
    void checkpointHeldLog(std::unique_lock<std::mutex> &Lock);
    void runIndexer();
    // The checker thread's work, from m_watchWanted, m_countsWanted and m_pagesUnchecked.
    void wakeChecker();
    void runChecker();
    // Watches folder Id's directories with m_mutex let go, then compares the folder with the
    // disk once more (what changed before the watch was not heard).
    void watchOffThread(TFolderId Id, std::unique_lock<std::mutex> &Lock);
    // Reads folder Id's counts through Reader with m_mutex let go; they are taken when no count
    // changed meanwhile (else read again, at last under the lock), and told to receivers.
    void countOffThread(TFolderId Id, std::optional<TMaildirIndexReader> &Reader,
                        std::unique_lock<std::mutex> &Lock);
    // Checks every page of the index through Reader with m_mutex let go; damage found rebuilds it.
    void checkPagesOffThread(std::optional<TMaildirIndexReader> &Reader,
                             std::unique_lock<std::mutex> &Lock);
    // Reader open on the index now in use (opened again after a rebuild); m_mutex not held.
    bool readerOnIndex(std::optional<TMaildirIndexReader> &Reader, std::uint64_t &Generation);
    // False when the message of the index row is nowhere to be found (the row is left for the
    // caller to remove).
    bool reconcileFile(Folder &F, const QByteArray &Uniq, const DirtyFile &D);
    void recordMtimes(Folder &F, qint64 Cur, qint64 New);
    // Takes the size, times and header fields of a read file into M; false when the file could
    // not be read or is empty (then it is to be read again later).
    static bool takeFileInfo(TIndexMessage &M, const TMessageFileInfo &Info);
    static bool contentDiffers(const TIndexMessage &A, const TIndexMessage &B);
    bool ensureSpecialFolders();
    // A replace cut short by a crash (noted in the index): the row takes what the file in place
    // says, old text or new.
    void finishLeftoverReplace();
    // Staging folders left by a crash: removed, or moved in when the crash came while they were.
    void finishLeftoverImports();

    // Index rows and their notices.
    // F's counts when not known yet: read now, or for a large folder by the checker thread.
    void loadCounts(Folder &F);
    void readCounts(Folder &F); // read now
    // Counted: the folder's rows counted; the counts kept and told are put right by them.
    void settleCounts(Folder &F, std::pair<std::uint32_t, std::uint32_t> Counted);
    void adjustCounts(Folder &F, int DTotal, int DUnread);
    bool rowAdded(Folder &F, TIndexMessage &M);
    void rowRemoved(Folder &F, const TIndexMessage &M);
    void rowChanged(Folder &F, const TIndexMessage &Old, const TIndexMessage &New);
    MESSAGEPROPS propsOf(const TIndexMessage &M) const;
    // Inside a transaction: the row cache holds records of Key from now on (records of another
    // key are dropped). False when the index could not be changed.
    bool useRowCacheKey(std::uint64_t Key);
    bool rowCacheKeyIs(std::uint64_t Key);

    // Notices.
    void queueIds(int Type, TFolderId F, TMessageId Id) { m_notices.queueIds(Type, F, Id); }
    // Adds the row without a notice (a folder's first reading: no list holds its rows yet).
    bool rowAddedQuietly(Folder &F, TIndexMessage &M, const QByteArray &Record = QByteArray());
    // Adds the rows Ms (each with Records[i], empty: none) as rowAddedQuietly does, several to a
    // statement of the index; how many went in (those after are left to rowAddedQuietly).
    size_t rowsAddedQuietly(Folder &F, std::vector<TIndexMessage> &Ms, const std::vector<QByteArray> &Records);
    void queueFolder(std::uint8_t Kind, TFolderId Id) { m_notices.queueFolder(Kind, Id); }
    void flush();
    // The message folders' directories, for opening files without the engine's lock.
    void publishFolderDirs();

    // Moving and copying one message. They may catch up with the disk (refresh), which can
    // rebuild the folder tree: so they take folder ids and look the folders up again after it.
    TStoreResult moveOne(TFolderId From, TFolderId To, TIndexMessage M, std::vector<QByteArray> &SyncDirs,
                         std::vector<TMessageId> &Moved);
    TStoreResult copyOne(TFolderId From, TFolderId To, TIndexMessage M, std::vector<QByteArray> &SyncDirs);
    std::optional<TIndexMessage> rowIn(const Folder &F, TMessageId Id);
    // The message folder F as the disk has it now (refresh, flush); null when there is none.
    // Called with m_mutex held.
    Folder *currentFolder(TFolderId F);
    // The row Id of that folder as currentFolder finds it, with the folder in Found.
    std::optional<TIndexMessage> currentRow(TFolderId F, TMessageId Id, Folder *&Found);
    TStoreResult relocateFolder(Folder &F, const QByteArray &NewDir, TFolderId NewParent);

    std::mutex m_mutex;
    QString m_rootName;
    QByteArray m_root;
    int m_lockFd = -1;
    TMaildirIndex m_index;
    TMaildirWatch m_watch;
    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_rootWd = -1;
    struct WatchTarget {
        TFolderId Folder;
        int Sub; // 0 cur, 1 new, 2 a folder directory that is not complete yet
    };
    std::unordered_map<int, WatchTarget> m_wds;
    std::map<TFolderId, Folder> m_folders;
    std::map<TFolderId, TIndexFolder> m_indexFolders;
    TMaildirIds m_ids;
    TMaildirNotices m_notices;
    TMaildirLocator m_locator;
    std::set<TFolderId> m_countsChanged;
    int m_txDepth = 0;
    bool m_rescan = false; // the last look at the folder tree could not list the root
    std::set<TFolderId> m_emptyFiles; // folders that held an empty message file in this run
    // The indexer thread (started at the first folder queued for it) and its wake-ups, all
    // under m_mutex; m_indexEnded tells the end of any folder's first reading, and each batch
    // stored (the listings waiting for the folder take it).
    std::thread m_indexer;
    std::condition_variable m_indexWanted;
    std::condition_variable m_indexEnded;
    std::uint64_t m_batchesStored = 0; // batches of first readings stored so far
    std::vector<RowListing *> m_listings; // the listings under way (streamMessageRows)
    // First readings storing rows in batches now, and whether the index's log is left to grow
    // meanwhile (the indexer thread copies it back once none is left: checkpointHeldLog).
    int m_batchReadings = 0;
    std::uint64_t m_batchReadingsBegun = 0;
    bool m_logHeld = false;
    std::atomic<bool> m_stopIndexing{false}; // the engine is going: its threads end
    // The checker thread (started at its first work) and its work, under m_mutex.
    std::thread m_checker;
    std::condition_variable m_checkWanted;
    std::set<TFolderId> m_watchWanted; // large folders the start left unwatched
    std::set<TFolderId> m_countsWanted;
    bool m_pagesUnchecked = false;
    bool m_starting = false; // the start reads the folder tree
    std::uint64_t m_countChanges = 0; // rises with every change of a folder's counts
    std::uint64_t m_checkerGeneration = 0; // of the index the checker's connection reads (its thread only)
    // Rises with each rebuild of a damaged index: a reading or listing begun on the index
    // before it stores and hands over nothing more.
    std::atomic<std::uint64_t> m_indexGeneration{0};
};

// Rebuilds of damaged indexes in this process so far, of every store / of the store at Root.
std::uint64_t IndexRebuildCount();
std::uint64_t IndexRebuildCount(const QString &Root);

// Syncs the staged files Fds (and closes them), then the staging folder Dir's cur/.
bool syncStagedFiles(const QByteArray &Dir, std::vector<int> &Fds);

// For tests: the steps of a staged import, where a test may end its process to see what a
// crash there leaves. Count: messages staged or placed so far. isMarking comes right before the
// deciding step (the target recorded in the staging folder), isMarked right after it.
enum TImportStep { isStaged, isBatchSynced, isMarking, isMarked, isPlaced, isIndexed };
void setImportStepHookForTest(std::function<void(TImportStep Step, int Count)> Hook);
void importStep(TImportStep Step, int Count);

// For tests: the steps of replacing a message (new text synced in tmp/, the index committed
// with the replace noted, the text renamed over the old file), where a test may end its process.
enum TReplaceStep { rsWritten, rsIndexed, rsRenamed };
void setReplaceStepHookForTest(std::function<void(TReplaceStep Step)> Hook);
void replaceStep(TReplaceStep Step);

// The staged import of one connection (IStoreImport) on Engine.
std::unique_ptr<IStoreImport> makeImport(std::shared_ptr<TMaildirEngine> Engine, TFolderId Target, QByteArray Dir);

} // namespace maildir
