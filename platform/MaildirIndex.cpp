#include "platform/MaildirIndex.h"

#include <QFile>

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace {

const int kSchemaVersion = 3;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY, dir BLOB NOT NULL,"
    " cur_mtime INTEGER NOT NULL DEFAULT 0, new_mtime INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY, folder INTEGER NOT NULL,"
    " uniq BLOB NOT NULL, in_new INTEGER NOT NULL, suffix BLOB NOT NULL, state INTEGER NOT NULL,"
    " size INTEGER NOT NULL, received INTEGER NOT NULL, sent INTEGER NOT NULL, priority INTEGER NOT NULL,"
    " row_cache BLOB);"
    "CREATE UNIQUE INDEX IF NOT EXISTS messages_uniq ON messages(folder, uniq);"
    "CREATE INDEX IF NOT EXISTS messages_folder ON messages(folder);"
    "CREATE INDEX IF NOT EXISTS messages_state ON messages(folder, state);"
    "CREATE TABLE IF NOT EXISTS folder_counts(folder INTEGER PRIMARY KEY, total INTEGER NOT NULL,"
    " unread INTEGER NOT NULL);";

// A folder's counts kept beside its rows, so that a start reads a large folder's counts at once
// instead of counting a million rows. Triggers change them in the statement (and so the
// transaction) that changes a row, whichever write it is.
const char kFolderCountsTriggers[] =
    "CREATE TRIGGER IF NOT EXISTS folder_counts_insert AFTER INSERT ON messages"
    " BEGIN INSERT INTO folder_counts(folder, total, unread) VALUES(new.folder, 1, (new.state & 2) / 2)"
    " ON CONFLICT(folder) DO UPDATE SET total=total+1, unread=unread+(new.state & 2) / 2; END;"
    "CREATE TRIGGER IF NOT EXISTS folder_counts_delete AFTER DELETE ON messages"
    " BEGIN UPDATE folder_counts SET total=total-1, unread=unread-(old.state & 2) / 2 WHERE folder=old.folder; END;"
    "CREATE TRIGGER IF NOT EXISTS folder_counts_update AFTER UPDATE OF folder, state ON messages"
    " WHEN old.folder IS NOT new.folder OR (old.state & 2) IS NOT (new.state & 2)"
    " BEGIN UPDATE folder_counts SET total=total-1, unread=unread-(old.state & 2) / 2 WHERE folder=old.folder;"
    " INSERT INTO folder_counts(folder, total, unread) VALUES(new.folder, 1, (new.state & 2) / 2)"
    " ON CONFLICT(folder) DO UPDATE SET total=total+1, unread=unread+(new.state & 2) / 2; END;";

// Counts a folder's rows: what the kept counts are made from and checked against.
const char kRecountAllSql[] = "DELETE FROM folder_counts;"
                              "INSERT INTO folder_counts(folder, total, unread)"
                              " SELECT folder, count(*), sum(state & 2) / 2 FROM messages GROUP BY folder;";

// A row cache record describes the file it was read from: a new version of the file (another
// name, size, time or Date) drops it, a flag rename keeps it.
const char kRowCacheTrigger[] =
    "CREATE TRIGGER IF NOT EXISTS messages_row_cache AFTER UPDATE OF uniq, size, received, sent ON messages"
    " WHEN new.row_cache IS NOT NULL AND (old.uniq IS NOT new.uniq OR old.size IS NOT new.size"
    " OR old.received IS NOT new.received OR old.sent IS NOT new.sent)"
    " BEGIN UPDATE messages SET row_cache=NULL WHERE id=new.id; END;";

const char kMessageColumns[] = "id, folder, uniq, in_new, suffix, state, size, received, sent, priority";

QByteArray blobColumn(sqlite3_stmt *s, int col)
{
    const void *p = sqlite3_column_blob(s, col);
    const int n = sqlite3_column_bytes(s, col);
    return p && n > 0 ? QByteArray(static_cast<const char *>(p), n) : QByteArray("");
}

// An empty value must stay an empty blob, not NULL. The value outlives the statement's step
// (every caller steps and resets before it returns), so SQLite need not copy it.
void bindBlob(sqlite3_stmt *s, int col, const QByteArray &value)
{
    if (value.isEmpty())
        sqlite3_bind_zeroblob(s, col, 0);
    else
        sqlite3_bind_blob(s, col, value.constData(), int(value.size()), SQLITE_STATIC);
}

// The ten columns of a message row, in the order both the insert and the update name them, from
// the parameter First on.
void bindMessage(sqlite3_stmt *s, const TIndexMessage &M, int First = 1)
{
    sqlite3_bind_int(s, First, M.Id);
    sqlite3_bind_int(s, First + 1, M.Folder);
    bindBlob(s, First + 2, M.Uniq);
    sqlite3_bind_int(s, First + 3, M.InNew ? 1 : 0);
    bindBlob(s, First + 4, M.Suffix);
    sqlite3_bind_int64(s, First + 5, M.State);
    sqlite3_bind_int64(s, First + 6, M.Size);
    sqlite3_bind_int64(s, First + 7, M.Received);
    sqlite3_bind_int64(s, First + 8, M.Sent);
    sqlite3_bind_int(s, First + 9, M.Priority);
}

// Rows a statement of insertMessages inserts: each statement costs its own set-up and end (a
// statement journal, as the counts' trigger writes beside the row), which a first reading of a
// large folder would pay for every message.
constexpr size_t kRowsPerInsert = 32;
constexpr int kInsertColumns = 11;

std::string insertManySql()
{
    std::string sql = "INSERT INTO messages(id, folder, uniq, in_new, suffix, state, size, received, sent, priority,"
                      " row_cache) VALUES";
    for (size_t r = 0; r < kRowsPerInsert; ++r) {
        sql += r ? ",(" : "(";
        for (int c = 0; c < kInsertColumns; ++c)
            sql += (c ? ",?" : "?") + std::to_string(r * kInsertColumns + size_t(c) + 1);
        sql += ')';
    }
    return sql;
}

// A value of the meta table through a statement that selects it by key (?1); Default when the
// statement or the key is missing.
qint64 metaValue(sqlite3_stmt *s, const char *Key, qint64 Default)
{
    if (!s)
        return Default;
    sqlite3_bind_text(s, 1, Key, -1, SQLITE_STATIC);
    qint64 v = Default;
    if (sqlite3_step(s) == SQLITE_ROW)
        v = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return v;
}

} // namespace

int OpenIndexConnection(const char *Path, int Flags, sqlite3 **Db)
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Statement journals stay in memory. A statement that inserts many rows (and the
        // counts' trigger beside each) journals more than the default spill threshold, and each
        // transaction of a folder's first reading then made, wrote and deleted a temporary file:
        // some hundred files and 100,000 writes for 100,000 messages. A statement's journal holds
        // the pages it changes, a few dozen at most, freed when it ends. Refused (and harmless)
        // when SQLite has already started.
        sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1);
    });
    return sqlite3_open_v2(Path, Db, Flags, nullptr);
}

TMaildirIndex::~TMaildirIndex()
{
    close();
}

void TMaildirIndex::close()
{
    for (sqlite3_stmt **slot : m_slots) {
        sqlite3_finalize(*slot);
        *slot = nullptr;
    }
    m_slots.clear();
    if (m_db) {
        sqlite3_close(m_db);
        m_db = nullptr;
        // Rebuilt from the disk at the next open, rather than kept with rows it cannot give.
        if (m_damaged && !m_path.isEmpty())
            setAside(m_path);
    }
    m_damaged = false;
}

void TMaildirIndex::setAside(const QString &Path)
{
    QFile::remove(Path + QStringLiteral(".broken"));
    QFile::rename(Path, Path + QStringLiteral(".broken"));
    QFile::remove(Path + QStringLiteral("-wal"));
    QFile::remove(Path + QStringLiteral("-shm"));
}

bool TMaildirIndex::rebuild()
{
    const QString path = m_path;
    m_damaged = true;
    close();
    bool rebuilt = false;
    return !path.isEmpty() && open(path, &rebuilt);
}

void TMaildirIndex::noteDamage()
{
    if (m_db)
        m_damaged = true;
}

bool IsIndexDamageCode(int Code)
{
    Code &= 0xff;
    return Code == SQLITE_CORRUPT || Code == SQLITE_NOTADB;
}

void TMaildirIndex::noteError()
{
    if (!m_db)
        return;
    m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
    if (IsIndexDamageCode(sqlite3_errcode(m_db)))
        m_damaged = true;
}

bool TMaildirIndex::finished(int Rc)
{
    if (Rc == SQLITE_DONE)
        return true;
    noteError();
    return false;
}

bool TMaildirIndex::exec(const char *Sql)
{
    if (!m_db) { // a damaged index that could not be made again
        m_error = QStringLiteral("index not open");
        return false;
    }
    char *err = nullptr;
    if (sqlite3_exec(m_db, Sql, nullptr, nullptr, &err) != SQLITE_OK) {
        noteError();
        m_error = QString::fromUtf8(err ? err : "sqlite error");
        sqlite3_free(err);
        return false;
    }
    return true;
}

namespace {

// PRAGMA quick_check on Db: true when it says "ok". Rc: the last step's result (SQLITE_ROW when
// the check ran to a verdict); Error: what it found otherwise.
bool quickCheck(sqlite3 *Db, int &Rc, QString &Error)
{
    sqlite3_stmt *st = nullptr;
    Rc = sqlite3_prepare_v2(Db, "PRAGMA quick_check", -1, &st, nullptr);
    if (Rc != SQLITE_OK)
        return false;
    bool ok = false;
    Rc = sqlite3_step(st);
    if (Rc == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        ok = text && std::string(text) == "ok";
        if (!ok && text)
            Error = QString::fromUtf8(text);
    }
    sqlite3_finalize(st);
    return ok;
}

} // namespace

TMaildirIndex::TOpenResult TMaildirIndex::openFile(const QString &Path, bool CheckPages)
{
    // What went wrong: a file that is not a usable index, or a refusal of the moment (locked by
    // another program, no descriptor or memory left, an I/O error) that says nothing of the file.
    auto failure = [this] {
        const int code = m_db ? (sqlite3_errcode(m_db) & 0xff) : SQLITE_CANTOPEN;
        noteError();
        m_damaged = false; // open() decides what becomes of the file
        close();
        return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_FORMAT ? orDamaged : orFailed;
    };
    const QByteArray path = QFile::encodeName(Path);
    if (OpenIndexConnection(path.constData(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, &m_db)
        != SQLITE_OK)
        return failure();
    sqlite3_busy_timeout(m_db, 5000);
    // Reading the schema is what finds a file that is not a database at all.
    sqlite3_stmt *st = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (version < 0)
        return failure();
    // An index of a later version is no index of ours; an earlier one is brought up to date in
    // place (versions only ever add tables and columns), so that the state bits it alone holds
    // survive.
    if (version > kSchemaVersion) {
        m_error = QStringLiteral("index version %1").arg(version);
        close();
        return orDamaged;
    }
    // A file without our tables yet (version 0) is made without waiting for the disk: a file
    // cut short while being made holds nothing the Maildir cannot give again (it is found
    // damaged and made afresh). Flushed, its making took six waits for the disk on a first
    // start, before the first window could show.
    const bool making = version == 0;
    // The log grows to a large folder's size during its first reading (setAutoCheckpoint): once
    // copied back, it is cut to what ordinary use needs rather than kept at that size.
    if (!exec(making ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=NORMAL") || !exec("PRAGMA journal_mode=WAL")
        || !exec("PRAGMA journal_size_limit=8388608") || !exec(kSchema))
        return failure();
    // Version 1 had no row cache column.
    if (version == 1 && !exec("ALTER TABLE messages ADD COLUMN row_cache BLOB"))
        return failure();
    if (!exec(kRowCacheTrigger) || !exec(kFolderCountsTriggers))
        return failure();
    // An index made before the counts were kept has them made once.
    if (version >= 1 && version < 3 && !exec(kRecountAllSql))
        return failure();
    if (version < kSchemaVersion && !exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()))
        return failure();
    if (making && !exec("PRAGMA synchronous=NORMAL"))
        return failure();
    // A quick look at the tables finds the damage that the schema check cannot.
    if (!exec("SELECT count(*) FROM folders; SELECT id FROM messages ORDER BY id DESC LIMIT 1"))
        return failure();
    // Damage in the middle of the file (a page of a table or of its indexes) would hide rows
    // from every listing while each call seemed to succeed: every page is looked at once here,
    // which takes a few milliseconds for a small store and a second for one of a million
    // messages (then the owner has it done on another thread).
    if (CheckPages && !quickCheckPasses()) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("index damaged");
        close();
        return orDamaged;
    }
    return orOk;
}

bool TMaildirIndex::quickCheckPasses()
{
    int rc = SQLITE_OK;
    const bool ok = quickCheck(m_db, rc, m_error);
    if (!ok && rc != SQLITE_ROW)
        noteError();
    return ok;
}

bool TMaildirIndex::open(const QString &Path, bool *Rebuilt, bool CheckPages)
{
    close();
    m_path = Path;
    m_setAside = false;
    *Rebuilt = !QFile::exists(Path);
    const TOpenResult r = openFile(Path, CheckPages);
    if (r == orOk)
        return true;
    // A refusal of the moment leaves the index alone: moving it aside would lose the state bits
    // and message ids that only it holds.
    if (r == orFailed)
        return false;
    // Not an index we can use: keep it aside for inspection and start afresh.
    *Rebuilt = true;
    m_setAside = true;
    setAside(Path);
    return openFile(Path, CheckPages) == orOk;
}

sqlite3_stmt *TMaildirIndex::prepare(sqlite3_stmt *&Slot, const char *Sql)
{
    if (!m_db)
        return nullptr;
    if (!Slot) {
        if (sqlite3_prepare_v3(m_db, Sql, -1, SQLITE_PREPARE_PERSISTENT, &Slot, nullptr) != SQLITE_OK) {
            noteError();
            Slot = nullptr;
            return nullptr;
        }
        m_slots.push_back(&Slot);
    }
    sqlite3_reset(Slot);
    sqlite3_clear_bindings(Slot);
    return Slot;
}

bool TMaildirIndex::step(sqlite3_stmt *Statement)
{
    const int rc = sqlite3_step(Statement);
    sqlite3_reset(Statement);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        noteError();
        return false;
    }
    return true;
}

bool TMaildirIndex::begin()
{
    return exec("BEGIN IMMEDIATE");
}

bool TMaildirIndex::commit()
{
    return exec("COMMIT");
}

void TMaildirIndex::rollback()
{
    if (m_db && !sqlite3_get_autocommit(m_db))
        exec("ROLLBACK");
}

qint64 TMaildirIndex::meta(const char *Key, qint64 Default)
{
    return metaValue(prepare(m_getMeta, "SELECT value FROM meta WHERE key=?1"), Key, Default);
}

bool TMaildirIndex::setMeta(const char *Key, qint64 Value)
{
    sqlite3_stmt *s = prepare(m_setMeta, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
    if (!s)
        return false;
    sqlite3_bind_text(s, 1, Key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, Value);
    return step(s);
}

std::vector<TIndexFolder> TMaildirIndex::folders()
{
    std::vector<TIndexFolder> out;
    sqlite3_stmt *s = prepare(m_folders, "SELECT id, dir, cur_mtime, new_mtime FROM folders");
    if (!s)
        return out;
    while (sqlite3_step(s) == SQLITE_ROW) {
        TIndexFolder f;
        f.Id = sqlite3_column_int(s, 0);
        f.Dir = blobColumn(s, 1);
        f.CurMtime = sqlite3_column_int64(s, 2);
        f.NewMtime = sqlite3_column_int64(s, 3);
        out.push_back(f);
    }
    sqlite3_reset(s);
    return out;
}

bool TMaildirIndex::putFolder(const TIndexFolder &Folder)
{
    sqlite3_stmt *s = prepare(m_putFolder,
                              "INSERT OR REPLACE INTO folders(id, dir, cur_mtime, new_mtime) VALUES(?1, ?2, ?3, ?4)");
    if (!s)
        return false;
    sqlite3_bind_int(s, 1, Folder.Id);
    bindBlob(s, 2, Folder.Dir);
    sqlite3_bind_int64(s, 3, Folder.CurMtime);
    sqlite3_bind_int64(s, 4, Folder.NewMtime);
    return step(s);
}

bool TMaildirIndex::removeFolder(std::int32_t Id)
{
    sqlite3_stmt *s = prepare(m_delFolderMsgs, "DELETE FROM messages WHERE folder=?1");
    if (!s)
        return false;
    sqlite3_bind_int(s, 1, Id);
    if (!step(s))
        return false;
    s = prepare(m_delFolder, "DELETE FROM folders WHERE id=?1");
    if (!s)
        return false;
    sqlite3_bind_int(s, 1, Id);
    if (!step(s))
        return false;
    s = prepare(m_delFolderCounts, "DELETE FROM folder_counts WHERE folder=?1");
    if (!s)
        return false;
    sqlite3_bind_int(s, 1, Id);
    return step(s);
}

bool TMaildirIndex::insertMessage(const TIndexMessage &M, const QByteArray &Record)
{
    sqlite3_stmt *s = prepare(m_insert, "INSERT INTO messages(id, folder, uniq, in_new, suffix, state, size, received,"
                                        " sent, priority, row_cache) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!s)
        return false;
    bindMessage(s, M);
    if (!Record.isEmpty()) // else NULL: no record
        bindBlob(s, 11, Record);
    return step(s);
}

size_t TMaildirIndex::insertMessages(std::span<const TIndexMessage> Messages, std::span<const QByteArray> Records)
{
    size_t done = 0;
    static const std::string many = insertManySql();
    while (Messages.size() - done >= kRowsPerInsert) {
        sqlite3_stmt *s = prepare(m_insertMany, many.c_str());
        if (!s)
            break; // the rest one by one
        for (size_t r = 0; r < kRowsPerInsert; ++r) {
            const int first = int(r) * kInsertColumns + 1;
            bindMessage(s, Messages[done + r], first);
            if (!Records[done + r].isEmpty()) // else NULL: no record
                bindBlob(s, first + 10, Records[done + r]);
        }
        if (!step(s))
            return done;
        done += kRowsPerInsert;
    }
    for (; done < Messages.size(); ++done)
        if (!insertMessage(Messages[done], Records[done]))
            return done;
    return done;
}

bool TMaildirIndex::updateMessage(const TIndexMessage &M)
{
    sqlite3_stmt *s = prepare(m_update, "UPDATE messages SET folder=?2, uniq=?3, in_new=?4, suffix=?5, state=?6,"
                                        " size=?7, received=?8, sent=?9, priority=?10 WHERE id=?1");
    if (!s)
        return false;
    bindMessage(s, M);
    return step(s);
}

bool TMaildirIndex::removeMessage(std::int32_t Id)
{
    sqlite3_stmt *s = prepare(m_remove, "DELETE FROM messages WHERE id=?1");
    if (!s)
        return false;
    sqlite3_bind_int(s, 1, Id);
    return step(s);
}

TIndexMessage TMaildirIndex::readMessage(sqlite3_stmt *s)
{
    TIndexMessage m;
    m.Id = sqlite3_column_int(s, 0);
    m.Folder = sqlite3_column_int(s, 1);
    m.Uniq = blobColumn(s, 2);
    m.InNew = sqlite3_column_int(s, 3) != 0;
    m.Suffix = blobColumn(s, 4);
    if (m.Suffix == "")
        m.Suffix.clear();
    m.State = std::uint32_t(sqlite3_column_int64(s, 5));
    m.Size = std::uint32_t(sqlite3_column_int64(s, 6));
    m.Received = sqlite3_column_int64(s, 7);
    m.Sent = sqlite3_column_int64(s, 8);
    m.Priority = sqlite3_column_int(s, 9);
    return m;
}

// A message row and its record (NULL: none), as the row cache queries select them.
TIndexRowCache TMaildirIndex::readRowCache(sqlite3_stmt *s)
{
    TIndexRowCache row;
    row.Message = readMessage(s);
    if (sqlite3_column_type(s, 10) == SQLITE_BLOB)
        row.Record = blobColumn(s, 10);
    return row;
}

std::optional<TIndexMessage> TMaildirIndex::messageById(std::int32_t Id)
{
    static const std::string sql = std::string("SELECT ") + kMessageColumns + " FROM messages WHERE id=?1";
    sqlite3_stmt *s = prepare(m_byId, sql.c_str());
    if (!s)
        return std::nullopt;
    sqlite3_bind_int(s, 1, Id);
    std::optional<TIndexMessage> out;
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        out = readMessage(s);
    else
        finished(rc);
    sqlite3_reset(s);
    return out;
}

std::optional<TIndexMessage> TMaildirIndex::messageByUniq(std::int32_t Folder, const QByteArray &Uniq)
{
    static const std::string sql =
        std::string("SELECT ") + kMessageColumns + " FROM messages WHERE folder=?1 AND uniq=?2";
    sqlite3_stmt *s = prepare(m_byUniq, sql.c_str());
    if (!s)
        return std::nullopt;
    sqlite3_bind_int(s, 1, Folder);
    bindBlob(s, 2, Uniq);
    std::optional<TIndexMessage> out;
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        out = readMessage(s);
    else
        finished(rc);
    sqlite3_reset(s);
    return out;
}

std::vector<TIndexMessage> TMaildirIndex::folderMessages(std::int32_t Folder, bool *Ok)
{
    static const std::string sql = std::string("SELECT ") + kMessageColumns + " FROM messages WHERE folder=?1";
    std::vector<TIndexMessage> out;
    if (Ok)
        *Ok = false;
    sqlite3_stmt *s = prepare(m_ofFolder, sql.c_str());
    if (!s)
        return out;
    sqlite3_bind_int(s, 1, Folder);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        out.push_back(readMessage(s));
    const bool done = finished(rc);
    sqlite3_reset(s);
    if (Ok)
        *Ok = done;
    return out;
}

std::vector<TIndexMessage> TMaildirIndex::messagePage(std::int32_t Folder, std::int32_t AfterId, int Limit, bool *Ok)
{
    static const std::string sql = std::string("SELECT ") + kMessageColumns
                                   + " FROM messages WHERE folder=?1 AND id>?2 ORDER BY id LIMIT ?3";
    std::vector<TIndexMessage> out;
    if (Ok)
        *Ok = false;
    sqlite3_stmt *s = prepare(m_page, sql.c_str());
    if (!s)
        return out;
    sqlite3_bind_int(s, 1, Folder);
    sqlite3_bind_int(s, 2, AfterId);
    sqlite3_bind_int(s, 3, Limit);
    out.reserve(size_t(Limit));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        out.push_back(readMessage(s));
    const bool done = finished(rc);
    sqlite3_reset(s);
    if (Ok)
        *Ok = done;
    return out;
}

namespace {
const char kCountsSql[] = "SELECT count(*), sum(state & 2) / 2 FROM messages WHERE folder=?1";
} // namespace

std::pair<std::uint32_t, std::uint32_t> TMaildirIndex::counts(std::int32_t Folder, bool *Ok)
{
    if (Ok)
        *Ok = false;
    sqlite3_stmt *s = prepare(m_counts, kCountsSql);
    if (!s)
        return {0, 0};
    sqlite3_bind_int(s, 1, Folder);
    std::pair<std::uint32_t, std::uint32_t> out{0, 0};
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        out = {std::uint32_t(sqlite3_column_int64(s, 0)), std::uint32_t(sqlite3_column_int64(s, 1))};
        if (Ok)
            *Ok = true;
    } else {
        finished(rc);
    }
    sqlite3_reset(s);
    return out;
}

std::pair<std::uint32_t, std::uint32_t> TMaildirIndex::keptCounts(std::int32_t Folder, bool *Ok)
{
    if (Ok)
        *Ok = false;
    sqlite3_stmt *s = prepare(m_keptCounts, "SELECT total, unread FROM folder_counts WHERE folder=?1");
    if (!s)
        return {0, 0};
    sqlite3_bind_int(s, 1, Folder);
    std::pair<std::uint32_t, std::uint32_t> out{0, 0}; // no row: the folder never held a message
    const int rc = sqlite3_step(s);
    bool done = false;
    if (rc == SQLITE_ROW) {
        const qint64 total = sqlite3_column_int64(s, 0), unread = sqlite3_column_int64(s, 1);
        // Counts below zero or more unread than messages are no counts: the folder is counted.
        done = total >= 0 && unread >= 0 && unread <= total && total <= qint64(UINT32_MAX);
        out = {std::uint32_t(std::max<qint64>(0, total)), std::uint32_t(std::max<qint64>(0, unread))};
    } else {
        done = finished(rc);
    }
    sqlite3_reset(s);
    if (Ok)
        *Ok = done;
    return out;
}

bool TMaildirIndex::setKeptCounts(std::int32_t Folder, std::uint32_t Total, std::uint32_t Unread)
{
    sqlite3_stmt *s = prepare(m_setKeptCounts, "INSERT OR REPLACE INTO folder_counts(folder, total, unread) VALUES(?1, ?2, ?3)");
    if (!s)
        return false;
    sqlite3_bind_int(s, 1, Folder);
    sqlite3_bind_int64(s, 2, Total);
    sqlite3_bind_int64(s, 3, Unread);
    return step(s);
}

bool TMaildirIndex::rowCaches(std::int32_t Folder, std::vector<TIndexRowCache> &Out)
{
    static const std::string sql =
        std::string("SELECT ") + kMessageColumns + ", row_cache FROM messages WHERE folder=?1 ORDER BY id";
    Out.clear();
    sqlite3_stmt *s = prepare(m_rowCaches, sql.c_str());
    if (!s)
        return false;
    sqlite3_bind_int(s, 1, Folder);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Out.push_back(readRowCache(s));
    }
    const bool done = finished(rc);
    sqlite3_reset(s);
    return done;
}

namespace {

const std::string kRowCachePageSql = std::string("SELECT ") + kMessageColumns
                                     + ", row_cache FROM messages WHERE folder=?1 AND id>?2 ORDER BY id LIMIT ?3";

} // namespace

bool TMaildirIndex::readRowCachePage(sqlite3_stmt *s, int Limit, std::vector<TIndexRowCache> &Out, int &Rc)
{
    Out.reserve(size_t(std::max(0, Limit)));
    while ((Rc = sqlite3_step(s)) == SQLITE_ROW) {
        Out.push_back(readRowCache(s));
    }
    return Rc == SQLITE_DONE;
}

bool TMaildirIndex::rowCachePage(std::int32_t Folder, std::int32_t AfterId, int Limit, std::vector<TIndexRowCache> &Out)
{
    Out.clear();
    sqlite3_stmt *s = prepare(m_rowCachePage, kRowCachePageSql.c_str());
    if (!s)
        return false;
    sqlite3_bind_int(s, 1, Folder);
    sqlite3_bind_int(s, 2, AfterId);
    sqlite3_bind_int(s, 3, Limit);
    int rc = SQLITE_OK;
    readRowCachePage(s, Limit, Out, rc);
    const bool done = finished(rc);
    sqlite3_reset(s);
    return done;
}

bool TMaildirIndex::setAutoCheckpoint(bool On)
{
    return exec(On ? "PRAGMA wal_autocheckpoint=1000" : "PRAGMA wal_autocheckpoint=0");
}

bool CheckpointIndexFile(const QByteArray &Path)
{
    // A connection finds the file in WAL mode only when it first reads it.
    sqlite3 *db = nullptr;
    bool done = OpenIndexConnection(Path.constData(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, &db) == SQLITE_OK
                && sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK
                && sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return done;
}

TMaildirIndexReader::~TMaildirIndexReader()
{
    sqlite3_finalize(m_meta);
    sqlite3_finalize(m_page);
    sqlite3_finalize(m_counts);
    if (m_db)
        sqlite3_close_v2(m_db);
}

bool TMaildirIndexReader::open(const QByteArray &Path)
{
    // Read and write (a read-only connection could not make the WAL's shared memory should it
    // be missing), but it only ever reads.
    if (OpenIndexConnection(Path.constData(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, &m_db) == SQLITE_OK
        && sqlite3_exec(m_db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(m_db, "SELECT value FROM meta WHERE key=?1", -1, &m_meta, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(m_db, kRowCachePageSql.c_str(), -1, &m_page, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(m_db, kCountsSql, -1, &m_counts, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(m_db, 5000);
        return true;
    }
    sqlite3_finalize(m_meta);
    sqlite3_finalize(m_page);
    sqlite3_finalize(m_counts);
    m_meta = m_page = m_counts = nullptr;
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    return false;
}

qint64 TMaildirIndexReader::meta(const char *Key, qint64 Default)
{
    return metaValue(m_meta, Key, Default);
}

bool TMaildirIndexReader::rowCachePage(std::int32_t Folder, std::int32_t AfterId, int Limit,
                                       std::vector<TIndexRowCache> &Out)
{
    Out.clear();
    if (!m_page)
        return false;
    sqlite3_bind_int(m_page, 1, Folder);
    sqlite3_bind_int(m_page, 2, AfterId);
    sqlite3_bind_int(m_page, 3, Limit);
    int rc = SQLITE_OK;
    const bool done = TMaildirIndex::readRowCachePage(m_page, Limit, Out, rc);
    sqlite3_reset(m_page);
    if (!done && (IsIndexDamageCode(rc) || IsIndexDamageCode(sqlite3_errcode(m_db))))
        m_damaged = true;
    return done;
}

bool TMaildirIndexReader::counts(std::int32_t Folder, std::pair<std::uint32_t, std::uint32_t> &Out)
{
    if (!m_counts)
        return false;
    sqlite3_bind_int(m_counts, 1, Folder);
    const int rc = sqlite3_step(m_counts);
    if (rc == SQLITE_ROW)
        Out = {std::uint32_t(sqlite3_column_int64(m_counts, 0)), std::uint32_t(sqlite3_column_int64(m_counts, 1))};
    else if (IsIndexDamageCode(rc) || IsIndexDamageCode(sqlite3_errcode(m_db)))
        m_damaged = true;
    sqlite3_reset(m_counts);
    return rc == SQLITE_ROW;
}

TMaildirIndexReader::TPageCheck TMaildirIndexReader::checkPages(const std::atomic<bool> &Stop)
{
    if (!m_db)
        return cpUndecided;
    // The check reads the whole file: it looks at Stop every few thousand steps.
    sqlite3_progress_handler(
        m_db, 4096, [](void *Flag) { return static_cast<const std::atomic<bool> *>(Flag)->load() ? 1 : 0; },
        const_cast<std::atomic<bool> *>(&Stop));
    int rc = SQLITE_OK;
    QString error;
    const bool passed = quickCheck(m_db, rc, error);
    sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    if (passed)
        return cpPassed;
    // A verdict of damage, or a read that failed on a damaged page (a refusal of the moment, an
    // interruption, decides nothing).
    if (rc == SQLITE_ROW || IsIndexDamageCode(rc) || IsIndexDamageCode(sqlite3_errcode(m_db))) {
        m_damaged = true;
        return cpDamaged;
    }
    return cpUndecided;
}

bool TMaildirIndex::putRowCache(std::int32_t Id, const QByteArray &Record)
{
    sqlite3_stmt *s = prepare(m_putRowCache, "UPDATE messages SET row_cache=?2 WHERE id=?1");
    if (!s)
        return false;
    sqlite3_bind_int(s, 1, Id);
    bindBlob(s, 2, Record);
    return step(s);
}

bool TMaildirIndex::clearRowCaches()
{
    return exec("UPDATE messages SET row_cache=NULL WHERE row_cache IS NOT NULL");
}
