#include "platform/maildir/MaildirEngine.h"

#include "platform/MaildirIndex.h"
#include "platform/MaildirNames.h"
#include "platform/MaildirWatch.h"
#include "platform/MessageHeaderScan.h"
#include "platform/maildir/MaildirFiles.h"
#include "platform/maildir/MaildirLayout.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <sys/file.h>
#include <thread>

namespace maildir {

namespace {

std::mutex g_enginesMutex;
std::map<QString, std::weak_ptr<TMaildirEngine>> g_engines;

} // namespace

std::atomic<bool> g_watchEnabled{true};
std::atomic<int> g_lockWaitMs{10'000};
std::atomic<int> g_messageFileOpens{0};
std::atomic<int> g_inlineIndexFiles{1000};
std::atomic<int> g_inlineCountFiles{20'000};
std::atomic<qint64> g_inlineCheckBytes{32 << 20};
std::atomic<bool> g_checksHeld{false};
std::atomic<bool> g_indexingHeld{false};

namespace {

// Sets Flag under the engines' lock and, when it is let go, calls LetGo on every engine.
void holdForAllEngines(std::atomic<bool> &Flag, bool Held, void (TMaildirEngine::*LetGo)())
{
    std::vector<std::shared_ptr<TMaildirEngine>> engines;
    {
        std::lock_guard<std::mutex> lock(g_enginesMutex);
        Flag = Held;
        if (!Held)
            for (const auto &[root, weak] : g_engines)
                if (std::shared_ptr<TMaildirEngine> engine = weak.lock())
                    engines.push_back(std::move(engine));
    }
    for (const std::shared_ptr<TMaildirEngine> &engine : engines)
        (engine.get()->*LetGo)();
}

} // namespace

void holdChecks(bool Held)
{
    holdForAllEngines(g_checksHeld, Held, &TMaildirEngine::checksLetGo);
}

void holdIndexing(bool Held)
{
    holdForAllEngines(g_indexingHeld, Held, &TMaildirEngine::indexingLetGo);
}

namespace {
std::atomic<std::uint64_t> g_indexRebuilds{0};
// The same per store (by its root's absolute path): a window tells about its own store, and a
// store made afresh (a test's, another root) starts with none.
std::mutex g_rebuildsMutex;
std::map<QString, std::uint64_t> g_rebuildsByRoot;

void noteIndexRebuild(const QString &Root)
{
    g_indexRebuilds.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_rebuildsMutex);
    ++g_rebuildsByRoot[Root];
}
} // namespace

namespace {
std::mutex g_indexHookMutex;
std::function<void(TFolderId, size_t)> g_indexBatchHook;
} // namespace

void setIndexBatchHookForTest(std::function<void(TFolderId Folder, size_t Stored)> Hook)
{
    std::lock_guard<std::mutex> lock(g_indexHookMutex);
    g_indexBatchHook = std::move(Hook);
}

void indexBatchStored(TFolderId Folder, size_t Stored)
{
    std::function<void(TFolderId, size_t)> hook;
    {
        std::lock_guard<std::mutex> lock(g_indexHookMutex);
        hook = g_indexBatchHook;
    }
    if (hook)
        hook(Folder, Stored);
}

// ---------------------------------------------------------------------------------------------
// Start and stop.

std::shared_ptr<TMaildirEngine> TMaildirEngine::acquire(const QString &Root, TStoreResult &Result)
{
    const QString key = QFileInfo(Root).absoluteFilePath();
    // Another process may hold the store for a moment (one that is ending, or a crashed copy
    // being restarted): it is waited for, each try a new engine, with the engines' lock let go
    // in between so that an engine of this process that is going away can finish.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lockWaitMs.load());
    while (true) {
        std::shared_ptr<TMaildirEngine> failed; // goes after the lock is released: its destructor takes it
        {
            std::lock_guard<std::mutex> lock(g_enginesMutex);
            if (auto existing = g_engines[key].lock()) {
                Result = srOk;
                return existing;
            }
            std::shared_ptr<TMaildirEngine> engine(new TMaildirEngine);
            Result = engine->start(key);
            if (Result == srOk) {
                g_engines[key] = engine;
                return engine;
            }
            failed = std::move(engine);
        }
        failed.reset();
        if (Result != srInUse || std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TStoreResult TMaildirEngine::start(const QString &Root)
{
    // The indexer thread may be started below: it waits for the start to end.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rootName = Root;
    m_root = QFile::encodeName(Root);
    if (!isDir(m_root + "/cur") || !isDir(m_root + "/new") || !isDir(m_root + "/tmp"))
        return srNotFound;
    m_lockFd = ::open((m_root + "/" + kLockName).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0)
        return srIoError;
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0)
        return srInUse;
    // Who holds the store, for a process that finds it taken (besides /proc/locks).
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + "\n";
    if (::ftruncate(m_lockFd, 0) == 0)
        (void)!::pwrite(m_lockFd, pid.constData(), size_t(pid.size()), 0);
    bool rebuilt = false;
    // A large index's pages are checked by the checker thread once the start is over: the
    // check reads the whole file, a second for a million messages, while the opener (the GUI
    // thread) waits.
    struct stat indexStat{};
    const bool checkLater = ::stat((m_root + "/" + kIndexName).constData(), &indexStat) == 0
                            && indexStat.st_size > g_inlineCheckBytes.load();
    if (!m_index.open(QFile::decodeName(m_root + "/" + kIndexName), &rebuilt, !checkLater))
        return srIoError;
    m_pagesUnchecked = checkLater && !rebuilt;
    if (m_index.setAsideAtOpen())
        noteIndexRebuild(m_rootName);
    if (!rebuilt)
        m_ids.start(m_root, TFolderId(m_index.meta("next_folder", 1)), TMessageId(m_index.meta("next_message", 1)));
    else
        m_ids.start(m_root, 0, 0);
    m_locator.start(m_root + "/" + kIndexName);
    for (const TIndexFolder &f : m_index.folders())
        m_indexFolders[f.Id] = f;
    if (g_watchEnabled && m_watch.open())
        m_rootWd = m_watch.add(m_root, kRootMask);
    m_starting = true;
    scanTree(false);
    if (ensureSpecialFolders())
        scanTree(false);
    m_starting = false;
    if (!specialFolder(sfInbox))
        return srIoError;
    finishLeftoverImports();
    finishLeftoverReplace();
    syncAll(false);
    for (auto &[id, f] : m_folders)
        if (id != FOLDERID_ROOT)
            removeStaleTmpFiles(f);
    m_notices.clear();
    m_countsChanged.clear();
    if (m_watch.fd() >= 0 && QCoreApplication::instance() && QThread::currentThread()->eventDispatcher()) {
        m_notifier = std::make_unique<QSocketNotifier>(m_watch.fd(), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { onReadable(); });
    }
    if (m_pagesUnchecked || !m_watchWanted.empty())
        wakeChecker();
    return srOk;
}

TMaildirEngine::~TMaildirEngine()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopIndexing = true;
    }
    m_indexWanted.notify_all();
    m_checkWanted.notify_all();
    if (m_indexer.joinable())
        m_indexer.join();
    if (m_checker.joinable())
        m_checker.join();
    {
        std::lock_guard<std::mutex> lock(g_enginesMutex);
        auto it = g_engines.find(m_rootName);
        if (it != g_engines.end() && it->second.expired())
            g_engines.erase(it);
    }
    m_notifier.reset();
    if (m_index.isOpen()) {
        // Remember each folder's directory times as of now, so that the next start can trust
        // the index for folders that nobody changes meanwhile. Only for folders whose changes
        // the watch has brought in: without it (no inotify to be had) the index may lag behind
        // the disk, and the times of the last listing stay in force.
        std::map<TFolderId, std::pair<qint64, qint64>> times;
        // Nor for folders that had an empty message file: it may be filled in place later,
        // which leaves the directory times as they are, so the folder is listed again.
        for (auto &[id, f] : m_folders)
            if (id != FOLDERID_ROOT && f.Synced && f.Watched && !m_emptyFiles.count(id))
                times[id] = {mtimeNs(folderPath(f) + "/cur"), mtimeNs(folderPath(f) + "/new")};
        refresh();
        flush();
        if (beginTx()) {
            for (auto &[id, t] : times)
                if (Folder *f = folder(id); f && f->Synced)
                    recordMtimes(*f, t.first, t.second);
            commitTx();
        }
        m_locator.close(); // before the index: the last connection to go cleans up after WAL
        m_index.close();
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

std::uint64_t IndexRebuildCount()
{
    return g_indexRebuilds.load();
}

std::uint64_t IndexRebuildCount(const QString &Root)
{
    const QString key = QFileInfo(Root).absoluteFilePath();
    std::lock_guard<std::mutex> lock(g_rebuildsMutex);
    const auto found = g_rebuildsByRoot.find(key);
    return found == g_rebuildsByRoot.end() ? 0 : found->second;
}

bool TMaildirEngine::repairIndex()
{
    if (!m_index.damaged() || m_txDepth > 0)
        return false;
    m_locator.restart();
    if (!m_index.rebuild())
        return false;
    m_indexGeneration.fetch_add(1);
    noteIndexRebuild(m_rootName);
    m_logHeld = false; // a fresh connection copies its log back at its commits
    m_indexFolders.clear();
    m_ids.markChanged();
    for (auto &[id, f] : m_folders) {
        if (id == FOLDERID_ROOT)
            continue;
        f.Synced = f.Indexed = false;
        f.Unlisted = true;
        f.Total = f.Unread = -1;
        if (!f.Indexing)
            f.IndexQueued = false;
        m_countsChanged.insert(id);
    }
    if (beginTx()) {
        for (auto &[id, f] : m_folders)
            if (id != FOLDERID_ROOT)
                recordMtimes(f, 0, 0);
        commitTx();
    }
    // The message state bits that file names hold come back with the files' rows.
    syncAll(false);
    flush();
    return true;
}

bool TMaildirEngine::beginTx()
{
    if (m_txDepth++ > 0)
        return true; // part of the enclosing transaction
    if (m_index.begin())
        return true;
    m_txDepth = 0;
    return false;
}

bool TMaildirEngine::commitTx()
{
    if (m_txDepth == 0 || --m_txDepth > 0)
        return true;
    if (const auto counters = m_ids.takeChanged()) {
        m_index.setMeta("next_folder", counters->first);
        m_index.setMeta("next_message", counters->second);
    }
    if (m_index.commit())
        return true;
    m_index.rollback();
    return false;
}

} // namespace maildir
