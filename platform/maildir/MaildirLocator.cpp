/*
 * Turns a folder and message id into the path of that message's file, for callers outside the
 * engine's lock. The engine publishes each folder's directory and may hand over hints (file names
 * of one folder's messages). filePath looks up the directory, then the hints, and otherwise asks
 * the index through a pooled SQLite connection. restart raises a generation so that connections
 * opened before it are closed on return rather than pooled. close closes the idle ones and keeps
 * take from opening more. Each of the three mutexes is held alone, never nested.
 */
#include "platform/maildir/MaildirLocator.h"

#include "platform/MaildirIndex.h"

#include <sqlite3.h>

namespace maildir {

namespace {

QByteArray blobColumn(sqlite3_stmt *s, int col)
{
    const void *p = sqlite3_column_blob(s, col);
    const int n = sqlite3_column_bytes(s, col);
    // A NULL column or an empty blob gives an empty array rather than one built from a null
    // pointer.
    return p && n > 0 ? QByteArray(static_cast<const char *>(p), n) : QByteArray();
}

} // namespace

TMaildirLocator::~TMaildirLocator()
{
    close();
}

void TMaildirLocator::start(const QByteArray &IndexPath)
{
    std::lock_guard<std::mutex> lock(m_poolMutex);
    m_indexPath = IndexPath;
    m_closed = false;
}

void TMaildirLocator::close()
{
    std::lock_guard<std::mutex> lock(m_poolMutex);
    for (Reader &r : m_idle)
        closeReader(r);
    m_idle.clear();
    m_closed = true;
}

void TMaildirLocator::restart()
{
    std::vector<Reader> idle;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        idle.swap(m_idle);
        // Readers that are out at this moment keep the old generation, so giveBack closes them
        // instead of pooling them.
        ++m_generation;
    }
    for (Reader &r : idle)
        closeReader(r);
    std::lock_guard<std::mutex> lock(m_hintsMutex);
    m_hints = {};
    m_hintFolder = FOLDERID_NONE;
}

void TMaildirLocator::closeReader(Reader &R)
{
    sqlite3_finalize(R.ById);
    sqlite3_close(R.Db);
    R = Reader();
}

void TMaildirLocator::publish(std::unordered_map<TFolderId, QByteArray> Dirs)
{
    std::unique_lock<std::shared_mutex> lock(m_dirsMutex);
    m_dirs = std::move(Dirs);
}

TMaildirLocator::Reader TMaildirLocator::take()
{
    QByteArray path;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        if (m_closed || m_indexPath.isEmpty())
            return {};
        if (!m_idle.empty()) {
            Reader r = m_idle.back();
            m_idle.pop_back();
            return r;
        }
        path = m_indexPath;
    }
    Reader r;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        // The generation is read before the connection opens, so a restart during the open makes
        // giveBack discard this reader.
        r.Generation = m_generation;
    }
    // A new connection, opened outside the pool's lock. Read and write (a read-only one could not
    // make the WAL's shared memory should it be missing), but it only ever reads.
    if (OpenIndexConnection(path.constData(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, &r.Db) != SQLITE_OK
        || sqlite3_exec(r.Db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK
        || sqlite3_prepare_v2(r.Db, "SELECT folder, uniq, in_new, suffix FROM messages WHERE id=?", -1, &r.ById,
                              nullptr)
               != SQLITE_OK) {
        closeReader(r);
        return {};
    }
    sqlite3_busy_timeout(r.Db, 5000);
    return r;
}

void TMaildirLocator::giveBack(Reader R)
{
    std::unique_lock<std::mutex> lock(m_poolMutex);
    // The connection is closed after the pool's lock is let go, so a slow sqlite3_close does not
    // hold up other threads.
    if (m_closed || R.Generation != m_generation) {
        lock.unlock();
        closeReader(R);
        return;
    }
    m_idle.push_back(R);
}

void TMaildirLocator::hint(TFolderId Folder, std::unordered_map<TMessageId, QByteArray> Names, bool More)
{
    std::lock_guard<std::mutex> lock(m_hintsMutex);
    // A later batch for the same folder adds its names. On a duplicate id, merge keeps the name
    // already held. Any other call replaces the hints.
    if (More && Folder == m_hintFolder) {
        m_hints.merge(Names);
        return;
    }
    // With no names, no folder matches, so lookups skip the hints entirely.
    m_hintFolder = Names.empty() ? FOLDERID_NONE : Folder;
    m_hints = std::move(Names);
}

std::optional<QByteArray> TMaildirLocator::filePath(TFolderId Folder, TMessageId Id)
{
    QByteArray dir;
    {
        std::shared_lock<std::shared_mutex> lock(m_dirsMutex);
        auto it = m_dirs.find(Folder);
        if (it == m_dirs.end())
            return std::nullopt;
        dir = it->second;
    }
    {
        std::lock_guard<std::mutex> lock(m_hintsMutex);
        if (Folder == m_hintFolder) {
            if (auto it = m_hints.find(Id); it != m_hints.end()) {
                QByteArray path = dir + '/' + it->second;
                // Each hint answers once. With hints for ids 5 and 6, the first filePath(F, 5)
                // uses and erases 5, and a second call for 5 goes to the index.
                m_hints.erase(it);
                if (m_hints.empty()) {
                    m_hints = {}; // its buckets go too
                    m_hintFolder = FOLDERID_NONE;
                }
                return path;
            }
        }
    }
    Reader r = take();
    if (!r.Db)
        return std::nullopt;
    std::optional<QByteArray> path;
    sqlite3_bind_int(r.ById, 1, Id);
    // A row whose folder differs from Folder gives no path, since the file is not in dir.
    if (sqlite3_step(r.ById) == SQLITE_ROW && sqlite3_column_int(r.ById, 0) == Folder)
        path = dir + (sqlite3_column_int(r.ById, 2) ? "/new/" : "/cur/") + blobColumn(r.ById, 1)
               + blobColumn(r.ById, 3);
    // The statement is reset and its row released before the reader returns to the pool, so the
    // next user can bind it again.
    sqlite3_reset(r.ById);
    giveBack(r);
    return path;
}

} // namespace maildir
