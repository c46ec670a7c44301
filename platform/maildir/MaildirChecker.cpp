// The checker thread: the looks at a large index that take long (every page checked after the
// start, a large folder's rows counted), read through a connection of its own with the engine's
// lock let go, so that the thread that opened the store (the GUI's) is answered meanwhile.
#include "platform/maildir/MaildirEngine.h"

#include "platform/MaildirIndex.h"

namespace maildir {

namespace {
std::mutex g_checkerHookMutex;
std::function<void(TCheckerStep)> g_checkerHook;

void checkerStep(TCheckerStep Step)
{
    std::function<void(TCheckerStep)> hook;
    {
        std::lock_guard<std::mutex> lock(g_checkerHookMutex);
        hook = g_checkerHook;
    }
    if (hook)
        hook(Step);
}

// Tries before a folder whose counts keep changing is counted under the engine's lock.
constexpr int kCountTries = 3;
} // namespace

void setCheckerHookForTest(std::function<void(TCheckerStep Step)> Hook)
{
    std::lock_guard<std::mutex> lock(g_checkerHookMutex);
    g_checkerHook = std::move(Hook);
}

void TMaildirEngine::wakeChecker()
{
    if (m_stopIndexing)
        return; // the engine is going: a thread started now would never be joined
    if (!m_checker.joinable())
        m_checker = std::thread([this] { runChecker(); });
    m_checkWanted.notify_all();
}

void TMaildirEngine::checksLetGo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pagesUnchecked || !m_watchWanted.empty() || !m_countsWanted.empty())
        wakeChecker();
}

void TMaildirEngine::runChecker()
{
    std::optional<TMaildirIndexReader> reader;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopIndexing) {
        // Held, nothing is done: the first window is being made, and a large folder's watch and
        // count would compete with it for the processors. Until the watch, each look at the
        // folder compares its directories' times; until the count, its kept counts stand.
        const bool held = g_checksHeld;
        // The watches first (until then each call compares a folder with the disk), then the
        // counts (a reader waits for them), then the check.
        if (!held && !m_watchWanted.empty()) {
            const TFolderId id = *m_watchWanted.begin();
            m_watchWanted.erase(m_watchWanted.begin());
            watchOffThread(id, lock);
            continue;
        }
        if (!held && !m_countsWanted.empty()) {
            const TFolderId id = *m_countsWanted.begin();
            m_countsWanted.erase(m_countsWanted.begin());
            countOffThread(id, reader, lock);
            continue;
        }
        if (!held && m_pagesUnchecked) {
            m_pagesUnchecked = false;
            checkPagesOffThread(reader, lock);
            continue;
        }
        lock.unlock();
        checkerStep(csIdle);
        lock.lock();
        const bool workLeft = !m_watchWanted.empty() || !m_countsWanted.empty() || m_pagesUnchecked;
        if ((!workLeft || g_checksHeld) && !m_stopIndexing)
            m_checkWanted.wait(lock);
    }
}

void TMaildirEngine::watchOffThread(TFolderId Id, std::unique_lock<std::mutex> &Lock)
{
    Folder *f = messageFolder(Id);
    // Watched meanwhile (the tree read again), or being read for the first time (that reading
    // watches it).
    if (!f || f->Watched || f->Indexing || m_watch.fd() < 0)
        return;
    // From here until the comparison below, the opener's looks take the index as it is.
    f->WatchAdding = true;
    Lock.unlock();
    checkerStep(csWatch);
    Lock.lock();
    f = messageFolder(Id);
    const bool watched = f && !f->Watched && !f->Indexing && watchUnlocked(*f, Lock);
    if (Folder *now = messageFolder(Id))
        now->WatchAdding = false;
    if (!watched)
        return;
    if (Folder *now = messageFolder(Id); now && !now->Indexing) {
        syncFolder(*now, false);
        flush();
    }
}

bool TMaildirEngine::readerOnIndex(std::optional<TMaildirIndexReader> &Reader, std::uint64_t &Generation)
{
    // A rebuilt index is a new file: a connection to the one set aside would read that.
    const std::uint64_t generation = m_indexGeneration.load();
    if (Reader && Reader->isOpen() && Generation == generation)
        return true;
    Reader.emplace();
    Generation = generation;
    return Reader->open(m_root + "/" + kIndexName);
}

void TMaildirEngine::countOffThread(TFolderId Id, std::optional<TMaildirIndexReader> &Reader,
                                    std::unique_lock<std::mutex> &Lock)
{
    for (int tries = 0; tries < kCountTries && !m_stopIndexing; ++tries) {
        const Folder *f = messageFolder(Id);
        if (!f || f->Indexing || f->IndexQueued)
            return; // gone, or its first reading tells its counts
        // Each change of a count under the lock raises m_countChanges before its commit: unchanged
        // after the read, the read saw the rows that the engine counts from.
        const std::uint64_t changes = m_countChanges;
        const std::uint64_t generation = m_indexGeneration.load();
        Lock.unlock();
        checkerStep(csCounts);
        std::pair<std::uint32_t, std::uint32_t> counts{0, 0};
        const bool read = readerOnIndex(Reader, m_checkerGeneration) && Reader->counts(Id, counts);
        Lock.lock();
        if (!read && Reader->damaged() && m_indexGeneration.load() == generation) {
            m_index.noteDamage();
            repairIndex(); // every folder's counts are read again
            flush();
            return;
        }
        if (!read || m_countChanges != changes || m_indexGeneration.load() != generation)
            continue;
        Folder *now = messageFolder(Id);
        if (!now || now->Indexing || now->IndexQueued)
            return;
        settleCounts(*now, counts);
        flush();
        return;
    }
    // Changed at every try (a busy folder), or not to be read on the side: counted here.
    Folder *f = messageFolder(Id);
    if (!f || f->Indexing || f->IndexQueued || m_stopIndexing)
        return;
    bool ok = false;
    const std::pair<std::uint32_t, std::uint32_t> counts = m_index.counts(Id, &ok);
    if (ok)
        settleCounts(*f, counts);
    else
        readCounts(*f);
    flush();
}

void TMaildirEngine::checkPagesOffThread(std::optional<TMaildirIndexReader> &Reader,
                                         std::unique_lock<std::mutex> &Lock)
{
    const std::uint64_t generation = m_indexGeneration.load();
    Lock.unlock();
    checkerStep(csPages);
    const TMaildirIndexReader::TPageCheck verdict = readerOnIndex(Reader, m_checkerGeneration)
                                                        ? Reader->checkPages(m_stopIndexing)
                                                        : TMaildirIndexReader::cpUndecided;
    Lock.lock();
    // Damage found after the start is mended as damage met in use: the index is set aside and
    // made again from the files, and lists hear of the rows that went and came. A rebuild
    // meanwhile has made a fresh index that needs no check.
    if (verdict == TMaildirIndexReader::cpDamaged && m_indexGeneration.load() == generation && !m_stopIndexing) {
        m_index.noteDamage();
        repairIndex();
        flush();
    }
}

} // namespace maildir
