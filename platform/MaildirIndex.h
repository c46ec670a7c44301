#pragma once
// The mail store's SQLite index: which folder directory has which id, when each folder was last
// reconciled with the disk, and one row per message (its id, where its file is, and the cached
// properties that let a folder be listed without reading any message file).
//
// The index is a cache of the disk plus the id counters: everything in it but the state bits
// that Maildir file names cannot hold can be rebuilt from the tree. Later versions add to it
// (a per-message record keyed by the message id, say) and upgrade an older index in place.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

struct TIndexMessage {
    std::int32_t Id = -1;
    std::int32_t Folder = -1;
    QByteArray Uniq;       // unique part of the file name
    bool InNew = false;    // in new/ rather than cur/
    QByteArray Suffix;     // the rest of the file name (":2,FLAGS" or empty)
    std::uint32_t State = 0;
    std::uint32_t Size = 0;
    qint64 Received = 0;
    qint64 Sent = 0;
    int Priority = 3;      // the rank, 1 highest .. 5 lowest (TMessageHeaderInfo::Level)
};

// A message with its row cache record (empty: none).
struct TIndexRowCache {
    TIndexMessage Message;
    QByteArray Record;
};

struct TIndexFolder {
    std::int32_t Id = -1;
    QByteArray Dir;         // "" for the Inbox (the root), ".A.B" otherwise
    qint64 CurMtime = 0;    // cur/ and new/ modification times (ns) when the folder was last
    qint64 NewMtime = 0;    // known to match the index; 0 = unknown
};

class TMaildirIndex
{
public:
    TMaildirIndex() = default;
    ~TMaildirIndex();
    TMaildirIndex(const TMaildirIndex &) = delete;
    TMaildirIndex &operator=(const TMaildirIndex &) = delete;

    // Opens or creates the index at Path. A file that is not an index of this version, or that
    // SQLite finds damaged, is moved aside (Path + ".broken") and a fresh index is made; then
    // *Rebuilt is true. False when no index can be made at all, or when the index cannot be
    // opened for now (locked by another program, an I/O error): then it is left as it is.
    // CheckPages false leaves out the look at every page (PRAGMA quick_check), which a large
    // index takes a second for: its owner has it done by a TMaildirIndexReader on another thread.
    bool open(const QString &Path, bool *Rebuilt, bool CheckPages = true);
    // Closes the index; one that SQLite found damaged while in use is then moved aside, so that
    // the next open rebuilds it.
    void close();
    bool isOpen() const { return m_db != nullptr; }
    QString lastError() const { return m_error; }
    // SQLite has found damage since the index was opened (or another connection to it has:
    // noteDamage).
    bool damaged() const { return m_damaged; }
    void noteDamage();
    // Sets the damaged index aside (Path + ".broken") and opens a fresh, empty one at the same
    // place, in use at once; false when none can be made.
    bool rebuild();
    QString path() const { return m_path; }
    // The last open found a damaged file and set it aside (not merely a missing one).
    bool setAsideAtOpen() const { return m_setAside; }

    bool begin();
    bool commit();
    void rollback();

    qint64 meta(const char *Key, qint64 Default);
    bool setMeta(const char *Key, qint64 Value);

    std::vector<TIndexFolder> folders();
    bool putFolder(const TIndexFolder &Folder);
    bool removeFolder(std::int32_t Id); // with its messages

    // Record: the message's row cache record, stored with it (empty: none).
    bool insertMessage(const TIndexMessage &Message, const QByteArray &Record = QByteArray());
    // Inserts Messages[i] with Records[i] (empty: none), several rows to a statement, in order;
    // how many went in: all, or those before the first statement the index refused (none of
    // that statement's rows is in then).
    size_t insertMessages(std::span<const TIndexMessage> Messages, std::span<const QByteArray> Records);
    bool updateMessage(const TIndexMessage &Message); // every column, by Id
    bool removeMessage(std::int32_t Id);
    std::optional<TIndexMessage> messageById(std::int32_t Id);
    std::optional<TIndexMessage> messageByUniq(std::int32_t Folder, const QByteArray &Uniq);
    // The lists below set *Ok (when given) to false when they could not be read to their end.
    std::vector<TIndexMessage> folderMessages(std::int32_t Folder, bool *Ok = nullptr);
    // Messages of Folder with an id above AfterId, in id order, at most Limit.
    std::vector<TIndexMessage> messagePage(std::int32_t Folder, std::int32_t AfterId, int Limit, bool *Ok = nullptr);
    // (message count, unread count) of Folder.
    std::pair<std::uint32_t, std::uint32_t> counts(std::int32_t Folder, bool *Ok = nullptr);
    // The same counts as the index keeps them beside the rows, changed with every row: read at
    // once however large the folder. *Ok false when they could not be read or make no sense.
    std::pair<std::uint32_t, std::uint32_t> keptCounts(std::int32_t Folder, bool *Ok = nullptr);
    // Puts counts right that a count of the rows found wrong.
    bool setKeptCounts(std::int32_t Folder, std::uint32_t Total, std::uint32_t Unread);

    // The row cache: a record per message, which the index holds without reading it. Changing
    // a message's file (its unique part, size, time or Date) drops its record.
    bool rowCaches(std::int32_t Folder, std::vector<TIndexRowCache> &Out); // in id order
    // The same for the messages with an id above AfterId, at most Limit of them (a listing's page).
    bool rowCachePage(std::int32_t Folder, std::int32_t AfterId, int Limit, std::vector<TIndexRowCache> &Out);
    bool putRowCache(std::int32_t Id, const QByteArray &Record);
    bool clearRowCaches();
    // Whether a commit copies the write-ahead log back into the database once it has grown
    // (the default). A first reading of a large folder turns it off while it stores its rows:
    // each copy syncs the database file, and CheckpointIndexFile does it afterwards instead.
    bool setAutoCheckpoint(bool On);

private:
    bool exec(const char *Sql);
    sqlite3_stmt *prepare(sqlite3_stmt *&Slot, const char *Sql);
    bool step(sqlite3_stmt *Statement); // runs a statement that returns no rows, then resets it
    bool createSchema();
    // PRAGMA quick_check: every page of every table and index read once.
    bool quickCheckPasses();
    static void setAside(const QString &Path);
    enum TOpenResult { orOk, orDamaged, orFailed };
    TOpenResult openFile(const QString &Path, bool CheckPages);
    static TIndexMessage readMessage(sqlite3_stmt *Statement);
    static TIndexRowCache readRowCache(sqlite3_stmt *Statement);
    // Steps a bound row cache page into Out; true when it ran to its end (Rc: the last step).
    static bool readRowCachePage(sqlite3_stmt *Statement, int Limit, std::vector<TIndexRowCache> &Out, int &Rc);
    friend class TMaildirIndexReader;
    void noteError();
    bool finished(int Rc); // true when a row loop ended at SQLITE_DONE, else notes the error

    sqlite3 *m_db = nullptr;
    QString m_path;
    bool m_damaged = false;
    bool m_setAside = false;
    QString m_error;
    std::vector<sqlite3_stmt **> m_slots;
    sqlite3_stmt *m_getMeta = nullptr, *m_setMeta = nullptr, *m_folders = nullptr, *m_putFolder = nullptr,
                 *m_delFolder = nullptr, *m_delFolderMsgs = nullptr, *m_insert = nullptr, *m_insertMany = nullptr, *m_update = nullptr,
                 *m_remove = nullptr, *m_byId = nullptr, *m_byUniq = nullptr, *m_ofFolder = nullptr,
                 *m_page = nullptr, *m_counts = nullptr, *m_rowCaches = nullptr, *m_putRowCache = nullptr;
    sqlite3_stmt *m_rowCachePage = nullptr, *m_keptCounts = nullptr, *m_setKeptCounts = nullptr,
                 *m_delFolderCounts = nullptr;
};

// Whether an SQLite result code says the file is damaged (rather than busy or refused).
bool IsIndexDamageCode(int Code);

// sqlite3_open_v2 for every connection to an index: the first call sets up the library as the
// index wants it before SQLite starts. Db is set whatever the result (close it on failure too).
int OpenIndexConnection(const char *Path, int Flags, sqlite3 **Db);

// Copies the write-ahead log of the index at Path back into the database, as far as the
// readers let it, on a connection of its own (no lock of the engine's is needed for it).
bool CheckpointIndexFile(const QByteArray &Path);

// A connection of its own that only reads the index (a listing's pages), beside the engine's
// connection: it sees what the index has committed and takes none of the engine's locks. One
// thread at a time.
class TMaildirIndexReader
{
public:
    TMaildirIndexReader() = default;
    ~TMaildirIndexReader();
    TMaildirIndexReader(const TMaildirIndexReader &) = delete;
    TMaildirIndexReader &operator=(const TMaildirIndexReader &) = delete;

    // False when the index cannot be opened (the caller reads through the engine's connection).
    bool open(const QByteArray &Path);
    bool isOpen() const { return m_db != nullptr; }
    qint64 meta(const char *Key, qint64 Default);
    // As TMaildirIndex::rowCachePage.
    bool rowCachePage(std::int32_t Folder, std::int32_t AfterId, int Limit, std::vector<TIndexRowCache> &Out);
    // As TMaildirIndex::counts, false when they could not be read.
    bool counts(std::int32_t Folder, std::pair<std::uint32_t, std::uint32_t> &Out);
    // Looks at every page of the index (PRAGMA quick_check), as TMaildirIndex::open does; gives
    // up (cpUndecided) soon after Stop turns true, or when the index cannot be read now.
    enum TPageCheck { cpPassed, cpDamaged, cpUndecided };
    TPageCheck checkPages(const std::atomic<bool> &Stop);
    // A page failed because the index is damaged (not merely busy).
    bool damaged() const { return m_damaged; }

private:
    bool m_damaged = false;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_meta = nullptr, *m_page = nullptr, *m_counts = nullptr;
};
