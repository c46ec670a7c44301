#pragma once
// Where a message's file is, found without the engine's lock: the directory of every message
// folder (a copy the engine publishes whenever its folder tree changes) and the message's row
// read through read-only index connections of its own (WAL lets them read beside the engine's
// writer, which they never wait for). It sees what the index has committed; a file that is not
// where the row says (renamed or removed since) is for the caller to look up again under the
// engine's lock.
//
// Locks: a shared mutex over the folder directories (publish writes, lookups read) and a mutex
// over the pool of idle connections (held only to take or give back one); neither is held while
// the other is taken, nor while SQLite runs; the hints' mutex is held only to take one. The engine publishes under its own lock (engine,
// then locator); lookups take no other lock.
#include "platform/mailstore.h"

#include <QByteArray>

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace maildir {

class TMaildirLocator
{
public:
    TMaildirLocator() = default;
    ~TMaildirLocator();
    TMaildirLocator(const TMaildirLocator &) = delete;
    TMaildirLocator &operator=(const TMaildirLocator &) = delete;

    // The index file the connections read; before any lookup.
    void start(const QByteArray &IndexPath);
    // Closes every idle connection (none may be in use: the engine is going).
    void close();
    // The index file was replaced (a damaged one set aside): connections to the old file are
    // closed, those in use when they are given back.
    void restart();
    // The directories of all message folders, by id.
    void publish(std::unordered_map<TFolderId, QByteArray> Dirs);
    // The path of message Id's file as the index has it, when it is in folder Folder.
    std::optional<QByteArray> filePath(TFolderId Folder, TMessageId Id);
    // The file names ("cur/<name>") of messages of Folder that a listing has just given out to
    // be read, each once: a lookup takes its message's name (and drops it) without asking the
    // index. A name that is stale by then (the file renamed since) fails to open, and the caller
    // looks the file up again as for any other. Replaces the names given before; with More,
    // adds to those of the same folder (a listing's later pages).
    void hint(TFolderId Folder, std::unordered_map<TMessageId, QByteArray> Names, bool More = false);

private:
    struct Reader {
        sqlite3 *Db = nullptr;
        sqlite3_stmt *ById = nullptr;
        std::uint64_t Generation = 0;
    };
    Reader take();
    void giveBack(Reader R);
    static void closeReader(Reader &R);

    std::shared_mutex m_dirsMutex;
    std::unordered_map<TFolderId, QByteArray> m_dirs;
    std::mutex m_poolMutex;
    QByteArray m_indexPath;
    std::vector<Reader> m_idle;
    bool m_closed = false;
    std::uint64_t m_generation = 0; // of the index file the connections read
    std::mutex m_hintsMutex;
    TFolderId m_hintFolder = FOLDERID_NONE;
    std::unordered_map<TMessageId, QByteArray> m_hints;
};

} // namespace maildir
