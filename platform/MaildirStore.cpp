#include "platform/MaildirStore.h"

#include "platform/MaildirIndex.h"
#include "platform/MaildirNames.h"
#include "platform/MaildirWatch.h"
#include "platform/MessageHeaderScan.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

const char kIndexName[] = "voxtrail-index.sqlite3";
const char kIdsName[] = "voxtrail-ids";
const char kLockName[] = "voxtrail-lock";
const char kFolderIdName[] = "voxtrail-folder-id";
// Staging folders of imports: Maildirs in the root whose names, having no leading ".", are no
// Maildir++ folder, so no folder listing (ours or another program's) shows them. The target
// file inside one names the folder its messages go to; it is written once they may move in.
const char kImportPrefix[] = "voxtrail-import-";
const char kImportTargetName[] = "voxtrail-import-target";
const std::int32_t kFolderReserve = 16;
const std::int32_t kMessageReserve = 1024;
const int kPageSize = 4096;
const qint64 kMtimeSettleNs = 2'000'000'000LL; // mtimes this recent may still hide a change

const std::uint32_t kFileMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_DELETE_SELF
                                | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
const std::uint32_t kRootMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
const std::uint32_t kPendingMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// ---------------------------------------------------------------------------------------------
// File helpers. Paths are local 8-bit (QFile::encodeName).

bool pathExists(const QByteArray &p)
{
    struct stat st{};
    return ::lstat(p.constData(), &st) == 0;
}

bool isDir(const QByteArray &p)
{
    struct stat st{};
    return ::stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

qint64 mtimeNs(const QByteArray &p)
{
    struct stat st{};
    if (::stat(p.constData(), &st) != 0)
        return 0;
    return qint64(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

qint64 nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void fsyncPath(const QByteArray &p)
{
    const int fd = ::open(p.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool makeDir(const QByteArray &p)
{
    return ::mkdir(p.constData(), 0700) == 0 || (errno == EEXIST && isDir(p));
}

bool makeMaildir(const QByteArray &p, bool Subfolder)
{
    if (!makeDir(p) || !makeDir(p + "/tmp") || !makeDir(p + "/new") || !makeDir(p + "/cur"))
        return false;
    if (Subfolder) { // the marker that Maildir++ delivery agents look for
        const int fd = ::open((p + "/maildirfolder").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    return true;
}

// rename() that never replaces an existing file: 0 or an errno.
int renameNoReplace(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE: link() refuses to replace as well.
    if (::link(from.constData(), to.constData()) != 0)
        return errno;
    ::unlink(from.constData());
    return 0;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        size -= size_t(w);
    }
    return true;
}

bool writeFileAtomic(const QByteArray &path, const QByteArray &data)
{
    const QByteArray tmp = path + ".tmp";
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, data.constData(), size_t(data.size())) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.constData(), path.constData()) != 0) {
        ::unlink(tmp.constData());
        return false;
    }
    return true;
}

QByteArray readSmallFile(const QByteArray &path)
{
    // Without blocking: whatever lies at the path (a FIFO even) must not hang the store.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {};
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? QByteArray(buf, int(n)) : QByteArray();
}

// Copies the file From into the new file To (which must not exist), with From's modification
// time, synced to disk. 0 or an errno; on failure To is gone.
int copyFile(const QByteArray &from, const QByteArray &to)
{
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    struct stat st{};
    ::fstat(in, &st);
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return e;
    }
    int err = 0;
    char buf[64 * 1024];
    while (true) {
        const ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (r == 0)
            break;
        if (!writeAll(out, buf, size_t(r))) {
            err = errno ? errno : EIO;
            break;
        }
    }
    if (!err && ::fsync(out) != 0)
        err = errno;
    if (!err) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    ::close(in);
    if (::close(out) != 0 && !err)
        err = errno;
    if (err)
        ::unlink(to.constData());
    return err;
}

// Removes the directory Path and all below it, by the names' bytes, following no symbolic link:
// a folder that is a link goes as a link, never what it points to.
thread_local bool t_removeFailed = false;

int removeEntry(const char *Path, const struct stat *, int, FTW *)
{
    if (::remove(Path) != 0 && errno != ENOENT)
        t_removeFailed = true;
    return 0;
}

bool removeTree(const QByteArray &Path)
{
    t_removeFailed = false;
    if (::nftw(Path.constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT)
        return false;
    return !t_removeFailed;
}

// Calls Take(name, type) for every entry of a directory. False when the directory could not be
// read to its end (no descriptor left, an I/O error, ...): a directory that cannot be read is
// not an empty one.
template <typename F>
bool readDirEntries(const QByteArray &dir, F Take)
{
    DIR *d = ::opendir(dir.constData());
    if (!d)
        return false;
    while (true) {
        errno = 0;
        const dirent *e = ::readdir(d);
        if (!e)
            break;
        Take(e->d_name, e->d_type);
    }
    const bool ok = errno == 0;
    ::closedir(d);
    return ok;
}

// Regular-file names of a directory (no dot files); false as for readDirEntries.
bool listFiles(const QByteArray &dir, std::vector<QByteArray> &Out)
{
    Out.clear();
    return readDirEntries(dir, [&Out](const char *name, unsigned char type) {
        if (name[0] != '.' && (type == DT_REG || type == DT_UNKNOWN || type == DT_LNK))
            Out.emplace_back(name);
    });
}

// Directory names of the root that may be Maildir++ folders, sorted; false as for readDirEntries.
bool listFolderDirs(const QByteArray &root, std::vector<QByteArray> &Out)
{
    Out.clear();
    const bool ok = readDirEntries(root, [&Out](const char *entry, unsigned char type) {
        const QByteArray name(entry);
        if (name.size() < 2 || name[0] != '.' || name == "..")
            return;
        if (type == DT_DIR || type == DT_UNKNOWN || type == DT_LNK)
            Out.push_back(name);
    });
    std::sort(Out.begin(), Out.end());
    return ok;
}

// Ids are handed out below this, so that a ceiling above the last one still fits 32 bits.
const std::int32_t kIdLimit = 0x7fff0000;

// A positive id below Limit in Text, or -1. An id file may hold anything: an id at the top of the
// range is not taken, as no counter could go on from it.
std::int32_t parseId(const QByteArray &text, std::int32_t Limit = kIdLimit)
{
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    return ok && v > 0 && v < Limit ? std::int32_t(v) : -1;
}

struct SpecialName {
    std::int32_t Kind;
    const char *Created; // the name given to a folder made because none was there
    std::vector<const char *> Names;
};

const std::vector<SpecialName> &specialNames()
{
    static const std::vector<SpecialName> names = {
        {sfOutbox, "Outbox", {"Outbox"}},
        {sfSent, "Sent", {"Sent", "Sent Items", "Sent Messages", "Sent Mail"}},
        {sfDeleted, "Trash", {"Trash", "Deleted Items", "Deleted Messages", "Deleted", "Bin"}},
        {sfDrafts, "Drafts", {"Drafts", "Draft"}},
    };
    return names;
}

// ---------------------------------------------------------------------------------------------

struct Folder {
    TFolderId Id = FOLDERID_NONE;
    TFolderId Parent = FOLDERID_NONE;
    QByteArray Dir; // "" for the Inbox; the root folder 0 has no directory
    QString Name;
    std::int32_t Kind = sfNotSpecial;
    bool Synced = false;
    bool Watched = false; // the watch has its cur/ and new/: other programs' changes come in
    qint64 Total = -1; // cached counts; -1 = not known yet
    qint64 Unread = -1;
};

struct Registration {
    const void *Connection;
    TFolderId Scope; // FOLDERID_NONE: the namespace (folder notices); else that folder's notices
    const QObject *Key; // the receiver as registered: compared, never used
    // Null once the receiver is destroyed: a receiver that goes without unregistering is then
    // skipped, never posted to.
    QPointer<QObject> Receiver;
};

struct Pending {
    Pending(int T, TFolderId F) : Type(T), Folder(F) {}
    int Type;
    TFolderId Folder;
    std::uint8_t Kind = 0;
    TFolderId OldId = FOLDERID_NONE, NewId = FOLDERID_NONE;
    std::vector<TMessageId> Ids;
};

struct DirtyFile {
    std::vector<std::pair<bool, QByteArray>> Candidates; // (in new/, suffix) seen arriving
    bool ContentChanged = false;
};

class TMaildirEngine;

std::mutex g_enginesMutex;
std::map<QString, std::weak_ptr<TMaildirEngine>> g_engines;
std::atomic<bool> g_watchEnabled{true};
std::atomic<int> g_lockWaitMs{10'000};

// The pid of the process holding an flock on the file Fd is open on: from the kernel's list of
// locks, else from what the holder wrote into the file; 0 when unknown.
qint64 lockHolderPid(int Fd)
{
    struct stat st{};
    if (::fstat(Fd, &st) != 0)
        return 0;
    QFile locks(QStringLiteral("/proc/locks"));
    if (locks.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiters are marked "->".
        const QByteArray device = QByteArray::number(major(st.st_dev), 16).rightJustified(2, '0') + ":"
                                  + QByteArray::number(minor(st.st_dev), 16).rightJustified(2, '0') + ":"
                                  + QByteArray::number(quint64(st.st_ino));
        for (const QByteArray &line : locks.readAll().split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            if (f.size() >= 6 && f[1] == "FLOCK" && f[5] == device) {
                const qint64 pid = f[4].toLongLong();
                if (pid > 0)
                    return pid;
            }
        }
    }
    char buf[32] = {};
    const ssize_t n = ::pread(Fd, buf, sizeof buf - 1, 0);
    const qint64 pid = n > 0 ? QByteArray(buf, int(n)).trimmed().toLongLong() : 0;
    if (pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM)) // a process of that number lives
        return pid;
    return 0;
}

// The program name of process Pid, as far as /proc tells it.
std::string programOf(qint64 Pid)
{
    const QByteArray base = "/proc/" + QByteArray::number(Pid);
    char exe[4096];
    const ssize_t n = ::readlink((base + "/exe").constData(), exe, sizeof exe - 1);
    if (n > 0) {
        QByteArray path(exe, int(n));
        if (path.endsWith(" (deleted)"))
            path.chop(10);
        return path.mid(path.lastIndexOf('/') + 1).toStdString();
    }
    return readSmallFile(base + "/comm").trimmed().toStdString();
}

TStoreHolder storeHolder(const QString &Root)
{
    TStoreHolder h;
    const QByteArray path = QFile::encodeName(QFileInfo(Root).absoluteFilePath()) + "/" + kLockName;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return h;
    h.Pid = lockHolderPid(fd);
    ::close(fd);
    if (h.Pid > 0)
        h.Program = programOf(h.Pid);
    return h;
}

class TMaildirEngine
{
public:
    static std::shared_ptr<TMaildirEngine> acquire(const QString &Root, TStoreResult &Result);
    ~TMaildirEngine();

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
    TStoreResult saveMessage(TFolderId F, QIODevice &Stream, std::uint32_t State, TMessageId &NewId);
    // Remove: the messages go for good, also outside Deleted.
    TStoreResult deleteMessages(TFolderId F, MESSAGEIDLIST Ids, bool Remove, IProgressNotify *Progress);
    TStoreResult markRead(TFolderId F, bool Read, MESSAGEIDLIST Ids);
    TStoreResult copyMove(TFolderId From, TFolderId To, MESSAGEIDLIST Ids, bool Move, IProgressNotify *Progress);

    TStoreResult registerReceiver(const void *Connection, TFolderId Scope, QObject *Receiver);
    TStoreResult unregisterReceiver(const void *Connection, TFolderId Scope, QObject *Receiver);
    void dropConnection(const void *Connection);

    // Staged imports (IStoreImport).
    struct StagedMessage {
        QByteArray Uniq, Suffix;
        std::uint32_t State = 0;
        std::uint32_t Size = 0;
        qint64 Sent = 0;
        int Priority = 3;
    };
    TStoreResult beginImport(TFolderId Target, QByteArray &Dir);
    TStoreResult stageMessage(const QByteArray &Dir, QIODevice &Stream, std::uint32_t State, StagedMessage &Out);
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

    // Ids.
    bool readCeilings();
    bool writeCeilings();
    std::int32_t allocId(std::int32_t &Next, std::int32_t &Ceiling, std::int32_t Reserve, std::int32_t None);
    TFolderId allocFolderId();
    TMessageId allocMessageId();
    void reserveMessageIds(std::size_t Count);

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
    void syncFolder(Folder &F, bool Force);
    void syncAll(bool Force);
    // False when the message of the index row is nowhere to be found (the row is left for the
    // caller to remove).
    bool reconcileFile(Folder &F, const QByteArray &Uniq, const DirtyFile &D);
    void recordMtimes(Folder &F, qint64 Cur, qint64 New);
    // Takes the size, times and header fields of a read file into M; false when the file could
    // not be read or is empty (then it is to be read again later).
    static bool takeFileInfo(TIndexMessage &M, const TMessageFileInfo &Info);
    static bool contentDiffers(const TIndexMessage &A, const TIndexMessage &B);
    bool ensureSpecialFolders();
    // Staging folders left by a crash: removed, or moved in when the crash came while they were.
    void finishLeftoverImports();

    // Index rows and their notices.
    void loadCounts(Folder &F);
    void adjustCounts(Folder &F, int DTotal, int DUnread);
    bool rowAdded(Folder &F, TIndexMessage &M);
    void rowRemoved(Folder &F, const TIndexMessage &M);
    void rowChanged(Folder &F, const TIndexMessage &Old, const TIndexMessage &New);
    MESSAGEPROPS propsOf(const TIndexMessage &M) const;
    bool hasReceivers(TFolderId Scope) const;

    // Notices.
    void queue(Pending P);
    void queueIds(int Type, TFolderId F, TMessageId Id);
    void queueFolder(std::uint8_t Kind, TFolderId Id);
    void flush();

    // Moving and copying one message. They may catch up with the disk (refresh), which can
    // rebuild the folder tree: so they take folder ids and look the folders up again after it.
    TStoreResult moveOne(TFolderId From, TFolderId To, TIndexMessage M, std::vector<QByteArray> &SyncDirs,
                         std::vector<TMessageId> &Moved);
    TStoreResult copyOne(TFolderId From, TFolderId To, TIndexMessage M, std::vector<QByteArray> &SyncDirs);
    std::optional<TIndexMessage> rowIn(const Folder &F, TMessageId Id);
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
    std::vector<Registration> m_regs;
    std::vector<Pending> m_pending;
    std::set<TFolderId> m_countsChanged;
    TFolderId m_nextFolder = 1, m_ceilFolder = 1;
    TMessageId m_nextMessage = 1, m_ceilMessage = 1;
    bool m_countersDirty = false;
    int m_txDepth = 0;
    bool m_rescan = false; // the last look at the folder tree could not list the root
    std::set<TFolderId> m_emptyFiles; // folders that held an empty message file in this run
};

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
    if (!m_index.open(QFile::decodeName(m_root + "/" + kIndexName), &rebuilt))
        return srIoError;
    readCeilings();
    if (!rebuilt) {
        m_nextFolder = std::max<TFolderId>(m_nextFolder, TFolderId(m_index.meta("next_folder", 1)));
        m_nextMessage = std::max<TMessageId>(m_nextMessage, TMessageId(m_index.meta("next_message", 1)));
    } else {
        // Whatever the lost index gave out lies below the ceilings.
        m_nextFolder = std::max(m_nextFolder, m_ceilFolder);
        m_nextMessage = std::max(m_nextMessage, m_ceilMessage);
    }
    for (const TIndexFolder &f : m_index.folders())
        m_indexFolders[f.Id] = f;
    if (g_watchEnabled && m_watch.open())
        m_rootWd = m_watch.add(m_root, kRootMask);
    scanTree(false);
    if (ensureSpecialFolders())
        scanTree(false);
    if (!specialFolder(sfInbox))
        return srIoError;
    finishLeftoverImports();
    syncAll(false);
    for (auto &[id, f] : m_folders)
        if (id != FOLDERID_ROOT)
            removeStaleTmpFiles(f);
    m_pending.clear();
    m_countsChanged.clear();
    if (m_watch.fd() >= 0 && QCoreApplication::instance() && QThread::currentThread()->eventDispatcher()) {
        m_notifier = std::make_unique<QSocketNotifier>(m_watch.fd(), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { onReadable(); });
    }
    return srOk;
}

TMaildirEngine::~TMaildirEngine()
{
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
        m_index.close();
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

// ---------------------------------------------------------------------------------------------
// Ids.

bool TMaildirEngine::readCeilings()
{
    const QByteArray text = readSmallFile(m_root + "/" + kIdsName);
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() != 2)
            continue;
        const std::int32_t v = parseId(parts[1], 0x7fffffff);
        if (v < 0)
            continue;
        if (parts[0] == "folders")
            m_ceilFolder = std::max(m_ceilFolder, v);
        else if (parts[0] == "messages")
            m_ceilMessage = std::max(m_ceilMessage, v);
    }
    return true;
}

bool TMaildirEngine::writeCeilings()
{
    const QByteArray text = "folders " + QByteArray::number(m_ceilFolder) + "\nmessages "
                            + QByteArray::number(m_ceilMessage) + "\n";
    return writeFileAtomic(m_root + "/" + kIdsName, text);
}

// Takes the next id of one kind. Before an id at or past the saved ceiling is handed out, the
// ceiling is raised and saved, so that a crash can never make a later run give the id again.
std::int32_t TMaildirEngine::allocId(std::int32_t &Next, std::int32_t &Ceiling, std::int32_t Reserve,
                                     std::int32_t None)
{
    if (Next >= kIdLimit)
        return None;
    if (Next >= Ceiling) {
        const std::int32_t old = Ceiling;
        Ceiling = Next + Reserve;
        if (!writeCeilings()) {
            Ceiling = old;
            return None;
        }
    }
    m_countersDirty = true;
    return Next++;
}

TFolderId TMaildirEngine::allocFolderId()
{
    return allocId(m_nextFolder, m_ceilFolder, kFolderReserve, FOLDERID_NONE);
}

TMessageId TMaildirEngine::allocMessageId()
{
    return allocId(m_nextMessage, m_ceilMessage, kMessageReserve, MESSAGEID_NONE);
}

void TMaildirEngine::reserveMessageIds(std::size_t Count)
{
    // One write of the ceiling for a whole batch rather than one per thousand messages.
    const qint64 want = qint64(m_nextMessage) + qint64(Count);
    if (want < m_ceilMessage || want >= kIdLimit)
        return;
    const TMessageId old = m_ceilMessage;
    m_ceilMessage = TMessageId(want + kMessageReserve);
    if (!writeCeilings())
        m_ceilMessage = old;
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
    if (m_countersDirty) {
        m_index.setMeta("next_folder", m_nextFolder);
        m_index.setMeta("next_message", m_nextMessage);
        m_countersDirty = false;
    }
    if (m_index.commit())
        return true;
    m_index.rollback();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Folders.

Folder *TMaildirEngine::folder(TFolderId Id)
{
    auto it = m_folders.find(Id);
    return it == m_folders.end() ? nullptr : &it->second;
}

Folder *TMaildirEngine::messageFolder(TFolderId Id)
{
    return Id == FOLDERID_ROOT ? nullptr : folder(Id);
}

Folder *TMaildirEngine::specialFolder(std::int32_t Kind)
{
    for (auto &[id, f] : m_folders)
        if (f.Kind == Kind && id != FOLDERID_ROOT)
            return &f;
    return nullptr;
}

bool TMaildirEngine::isAncestor(TFolderId Ancestor, TFolderId Id)
{
    for (Folder *f = folder(Id); f && f->Id != FOLDERID_ROOT; f = folder(f->Parent))
        if (f->Parent == Ancestor)
            return true;
    return false;
}

bool TMaildirEngine::insideKind(const Folder &F, std::int32_t Kind)
{
    const Folder *special = specialFolder(Kind);
    return special && (special->Id == F.Id || isAncestor(special->Id, F.Id));
}

std::vector<TFolderId> TMaildirEngine::subtree(TFolderId Id)
{
    std::vector<TFolderId> out;
    for (auto &[id, f] : m_folders)
        if (id != Id && id != FOLDERID_ROOT && isAncestor(Id, id))
            out.push_back(id);
    // Deepest first: a folder's directory name is longer than its parent's.
    std::sort(out.begin(), out.end(),
              [this](TFolderId a, TFolderId b) { return m_folders[a].Dir.size() > m_folders[b].Dir.size(); });
    return out;
}

bool TMaildirEngine::isInboxName(TFolderId Parent, const QString &Name)
{
    // ".INBOX" (in any case) is where the Inbox's children live: a folder of the root by that
    // name would be hidden behind the Inbox, and its mail with it.
    return Parent == FOLDERID_ROOT && Name.compare(QLatin1String("Inbox"), Qt::CaseInsensitive) == 0;
}

bool TMaildirEngine::takesChildren(const Folder &F) const
{
    // A folder ".INBOX" made by another program: its children's names would be those of the
    // Inbox's children.
    return F.Dir.isEmpty() || F.Dir.compare(".INBOX", Qt::CaseInsensitive) != 0;
}

QByteArray TMaildirEngine::childPrefix(const Folder &F) const
{
    if (F.Id == FOLDERID_ROOT)
        return QByteArray();
    if (F.Dir.isEmpty())
        return ".INBOX";
    return F.Dir;
}

bool TMaildirEngine::isLinkedDir(const QByteArray &Dir) const
{
    struct stat st{};
    return !Dir.isEmpty() && ::lstat((m_root + "/" + Dir).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::int32_t TMaildirEngine::readFolderIdFile(const QByteArray &Dir)
{
    // A folder that is a symbolic link keeps its id in the index only: the file behind the
    // link belongs to wherever it points (another Maildir, the folder it stands for).
    if (isLinkedDir(Dir))
        return -1;
    return parseId(readSmallFile((Dir.isEmpty() ? m_root : m_root + "/" + Dir) + "/" + kFolderIdName));
}

void TMaildirEngine::removeStaleTmpFiles(const Folder &F)
{
    if (isLinkedDir(F.Dir))
        return; // nothing is removed through a link
    const QByteArray dir = folderPath(F) + "/tmp";
    const qint64 now = nowNs();
    const qint64 hour = 3600LL * 1'000'000'000LL;
    readDirEntries(dir, [&](const char *name, unsigned char type) {
        if (name[0] == '.' || (type != DT_REG && type != DT_UNKNOWN))
            return;
        const QByteArray path = dir + "/" + name;
        struct stat st{};
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            return;
        const qint64 touched = std::max(qint64(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
                                        qint64(st.st_atim.tv_sec) * 1'000'000'000LL + st.st_atim.tv_nsec);
        // Ours (a copy or save cut short by a crash) after a day; another program's by the
        // Maildir rule, after 36 hours untouched.
        const qint64 limit = MaildirIsOwnUniq(name) ? 24 * hour : 36 * hour;
        if (now - touched > limit)
            ::unlink(path.constData());
    });
}

std::int32_t TMaildirEngine::resolveFolderId(const QByteArray &Dir, TFolderId Stored, std::set<TFolderId> &Claimed,
                                              const std::map<QByteArray, TFolderId> &IndexDirs)
{
    const QByteArray idFile = (Dir.isEmpty() ? m_root : m_root + "/" + Dir) + "/" + kFolderIdName;
    TFolderId id = Stored;
    if (id >= 0 && Claimed.count(id))
        id = -1; // a copied directory carries its original's id: give the copy its own
    if (id < 0) {
        auto it = IndexDirs.find(Dir);
        if (it != IndexDirs.end() && !Claimed.count(it->second))
            id = it->second;
    }
    if (id < 0)
        id = allocFolderId();
    if (id < 0)
        return -1;
    if (id >= m_nextFolder) { // an id from a folder file newer than our counters
        m_nextFolder = id + 1;
        m_countersDirty = true;
        if (m_nextFolder > m_ceilFolder) {
            m_ceilFolder = m_nextFolder + kFolderReserve;
            writeCeilings();
        }
    }
    if (Stored != id && !isLinkedDir(Dir)) // never written through a link
        writeFileAtomic(idFile, QByteArray::number(id) + "\n");
    Claimed.insert(id);
    return id;
}

bool TMaildirEngine::watchFolder(const Folder &F)
{
    const QByteArray base = folderPath(F);
    const int cur = m_watch.add(base + "/cur", kFileMask);
    if (cur >= 0)
        m_wds[cur] = {F.Id, 0};
    const int nw = m_watch.add(base + "/new", kFileMask);
    if (nw >= 0)
        m_wds[nw] = {F.Id, 1};
    return cur >= 0 && nw >= 0;
}

void TMaildirEngine::scanTree(bool Notify)
{
    // A root that cannot be listed now says nothing about which folders are gone: keep the tree
    // as it is and look again at the next call.
    std::vector<QByteArray> dirs;
    m_rescan = !listFolderDirs(m_root, dirs);
    if (m_rescan)
        return;
    // Folders on disk by their path of names.
    std::map<QList<QByteArray>, QByteArray> paths;
    for (const QByteArray &dir : dirs) {
        QList<QByteArray> comps = MaildirSplitDir(dir);
        if (comps.isEmpty())
            continue;
        // ".INBOX.Child" is a child of the Inbox (the root). ".INBOX" itself is not the Inbox:
        // some setups keep their Inbox there, so it is an ordinary folder of that name, with
        // its mail in sight.
        if (comps.size() > 1 && comps[0].compare("INBOX", Qt::CaseInsensitive) == 0)
            comps[0] = "INBOX";
        const QByteArray path = m_root + "/" + dir;
        if (!isDir(path + "/cur") || !isDir(path + "/new")) {
            // Being made by another program: look again when its cur/ or new/ appears.
            const int wd = m_watch.add(path, kPendingMask);
            if (wd >= 0)
                m_wds[wd] = {FOLDERID_NONE, 2};
            continue;
        }
        paths[comps] = dir;
    }
    // A folder whose parent has no directory gets one, so that every folder has a place.
    std::vector<QList<QByteArray>> missing;
    for (const auto &[comps, dir] : paths)
        for (qsizetype n = 1; n < comps.size(); ++n) {
            const QList<QByteArray> prefix = comps.mid(0, n);
            if (prefix.size() == 1 && prefix[0] == "INBOX")
                continue;
            if (!paths.count(prefix))
                missing.push_back(prefix);
        }
    for (const QList<QByteArray> &comps : missing) {
        if (paths.count(comps))
            continue;
        const QByteArray dir = "." + comps.join('.');
        if (makeMaildir(m_root + "/" + dir, true))
            paths[comps] = dir;
    }

    std::map<QByteArray, TFolderId> indexDirs;
    for (const auto &[id, f] : m_indexFolders)
        indexDirs[f.Dir] = id;
    std::set<TFolderId> claimed{FOLDERID_ROOT};
    // Folders that keep their directory keep their id first, then the rest in name order.
    std::map<TFolderId, Folder> next;
    Folder root;
    root.Id = FOLDERID_ROOT;
    root.Synced = true;
    root.Total = root.Unread = 0;
    next[FOLDERID_ROOT] = root;

    std::map<QList<QByteArray>, TFolderId> idOfPath;
    // The id files first, all of them: an id that a directory holds is never given to another
    // one, whatever the order of their names.
    std::map<QByteArray, TFolderId> stored;
    stored[QByteArray()] = readFolderIdFile(QByteArray());
    for (const auto &[comps, dir] : paths)
        stored[dir] = readFolderIdFile(dir);
    for (const auto &[dir, id] : stored)
        if (id >= m_nextFolder) {
            m_nextFolder = id + 1;
            m_countersDirty = true;
        }
    if (m_nextFolder > m_ceilFolder) {
        m_ceilFolder = m_nextFolder + kFolderReserve;
        writeCeilings();
    }
    auto place = [&](const QByteArray &dir, const QList<QByteArray> &comps) {
        const TFolderId id = resolveFolderId(dir, stored[dir], claimed, indexDirs);
        if (id < 0)
            return;
        Folder f;
        f.Id = id;
        f.Dir = dir;
        if (comps.isEmpty()) {
            f.Name = QStringLiteral("Inbox");
            f.Kind = sfInbox;
        } else {
            f.Name = MaildirDecodeName(comps.last());
        }
        next[id] = f;
        idOfPath[comps] = id;
    };
    place(QByteArray(), {}); // the Inbox
    // Directories that the index already knows under their id keep it first (so a copy never
    // takes it from its original), then the other directories with an id file (folders renamed
    // or moved while no one watched), then the rest, each group in name order.
    auto keepsItsPlace = [&](const QByteArray &dir) {
        auto rec = m_indexFolders.find(stored[dir]);
        return rec != m_indexFolders.end() && rec->second.Dir == dir;
    };
    for (int pass = 0; pass < 3; ++pass)
        for (const auto &[comps, dir] : paths) {
            const int group = keepsItsPlace(dir) ? 0 : stored[dir] >= 0 ? 1 : 2;
            if (group == pass)
                place(dir, comps);
        }
    // The parent of ".INBOX.Child" (set after the folders, so that a folder ".INBOX" does not
    // take the Inbox's children).
    idOfPath[{QByteArray("INBOX")}] = idOfPath[{}];
    for (auto &[id, f] : next) {
        if (id == FOLDERID_ROOT)
            continue;
        if (f.Dir.isEmpty()) {
            f.Parent = FOLDERID_ROOT;
            continue;
        }
        const QList<QByteArray> comps = MaildirSplitDir(f.Dir);
        QList<QByteArray> parentComps = comps.mid(0, comps.size() - 1);
        if (!parentComps.isEmpty() && parentComps[0].compare("INBOX", Qt::CaseInsensitive) == 0)
            parentComps[0] = "INBOX";
        auto it = idOfPath.find(parentComps);
        f.Parent = parentComps.isEmpty() || it == idOfPath.end() ? FOLDERID_ROOT : it->second;
    }
    // Special folders among the direct children of the root.
    std::set<TFolderId> taken;
    for (const SpecialName &sn : specialNames()) {
        TFolderId found = FOLDERID_NONE;
        for (const char *name : sn.Names) {
            for (Qt::CaseSensitivity cs : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
                for (auto &[id, f] : next)
                    if (found < 0 && f.Parent == FOLDERID_ROOT && f.Kind == sfNotSpecial && !taken.count(id)
                        && f.Name.compare(QLatin1String(name), cs) == 0)
                        found = id;
                if (found >= 0)
                    break;
            }
            if (found >= 0)
                break;
        }
        if (found >= 0) {
            next[found].Kind = sn.Kind;
            taken.insert(found);
        }
    }

    // Carry over what is known of folders that stay, and tell what changed.
    std::vector<TFolderId> added, gone;
    for (auto &[id, f] : next) {
        auto old = m_folders.find(id);
        if (old == m_folders.end()) {
            if (id != FOLDERID_ROOT)
                added.push_back(id);
            continue;
        }
        f.Synced = old->second.Synced;
        f.Total = old->second.Total;
        f.Unread = old->second.Unread;
        if (Notify && id != FOLDERID_ROOT) {
            if (old->second.Parent != f.Parent)
                queueFolder(fnMoved, id);
            else if (old->second.Name != f.Name)
                queueFolder(fnRenamed, id);
        }
    }
    for (auto &[id, f] : m_folders)
        if (!next.count(id))
            gone.push_back(id);
    // In place: a folder that stays keeps its record where it is, so that a caller holding it
    // across a catch-up with the disk still holds the live record.
    for (TFolderId id : gone)
        m_folders.erase(id);
    for (auto &[id, f] : next)
        m_folders[id] = std::move(f);

    const bool tx = beginTx();
    for (auto &[id, f] : m_folders) {
        if (id == FOLDERID_ROOT)
            continue;
        f.Watched = watchFolder(f);
        auto rec = m_indexFolders.find(id);
        if (rec == m_indexFolders.end() || rec->second.Dir != f.Dir) {
            TIndexFolder r;
            r.Id = id;
            r.Dir = f.Dir;
            if (rec != m_indexFolders.end()) {
                r.CurMtime = rec->second.CurMtime;
                r.NewMtime = rec->second.NewMtime;
            }
            m_indexFolders[id] = r;
            m_index.putFolder(r);
        }
    }
    for (TFolderId id : gone) {
        m_index.removeFolder(id);
        m_indexFolders.erase(id);
        for (auto it = m_wds.begin(); it != m_wds.end();)
            it = it->second.Folder == id ? m_wds.erase(it) : std::next(it);
    }
    // Index rows of folders that are not on disk any more (a folder removed while no one ran).
    for (auto it = m_indexFolders.begin(); it != m_indexFolders.end();) {
        if (!m_folders.count(it->first)) {
            m_index.removeFolder(it->first);
            it = m_indexFolders.erase(it);
        } else {
            ++it;
        }
    }
    if (tx)
        commitTx();
    if (Notify) {
        for (TFolderId id : gone) {
            Pending p{WM_DELETEFOLDER, id};
            queue(p);
            queueFolder(fnFolderDeleted, id);
        }
        for (TFolderId id : added)
            queueFolder(fnNewFolder, id);
    }
}

bool TMaildirEngine::ensureSpecialFolders()
{
    bool made = false;
    for (const SpecialName &sn : specialNames()) {
        if (specialFolder(sn.Kind))
            continue;
        const QByteArray dir = "." + MaildirEncodeName(QLatin1String(sn.Created));
        if (makeMaildir(m_root + "/" + dir, true))
            made = true;
    }
    if (made)
        fsyncPath(m_root);
    return made;
}

// ---------------------------------------------------------------------------------------------
// Reconciling the index with the disk.

bool TMaildirEngine::takeFileInfo(TIndexMessage &M, const TMessageFileInfo &Info)
{
    if (!Info.Ok)
        return false;
    M.Size = Info.Size;
    M.Received = Info.Received;
    M.Sent = Info.Header.Sent;
    M.Priority = Info.Header.Priority;
    return M.Size > 0;
}

bool TMaildirEngine::contentDiffers(const TIndexMessage &A, const TIndexMessage &B)
{
    return A.Size != B.Size || A.Sent != B.Sent || A.Priority != B.Priority || A.Received != B.Received;
}

void TMaildirEngine::recordMtimes(Folder &F, qint64 Cur, qint64 New)
{
    TIndexFolder &rec = m_indexFolders[F.Id];
    rec.Id = F.Id;
    rec.Dir = F.Dir;
    const qint64 settled = nowNs() - kMtimeSettleNs;
    const bool trust = Cur && New && Cur < settled && New < settled;
    rec.CurMtime = trust ? Cur : 0;
    rec.NewMtime = trust ? New : 0;
    m_index.putFolder(rec);
}

void TMaildirEngine::syncFolder(Folder &F, bool Force)
{
    if (F.Id == FOLDERID_ROOT)
        return;
    const QByteArray base = folderPath(F);
    const qint64 curTime = mtimeNs(base + "/cur");
    const qint64 newTime = mtimeNs(base + "/new");
    auto rec = m_indexFolders.find(F.Id);
    if (!Force && rec != m_indexFolders.end() && rec->second.CurMtime && rec->second.CurMtime == curTime
        && rec->second.NewMtime == newTime) {
        F.Synced = true;
        return;
    }
    struct OnDisk {
        bool InNew;
        QByteArray Suffix;
    };
    std::unordered_map<QByteArray, OnDisk> disk;
    std::vector<std::pair<bool, QByteArray>> duplicates;
    std::vector<QByteArray> names[2];
    // A directory that cannot be read now is not an empty one: leave the index alone and try
    // again at the next use of the folder.
    if (!listFiles(base + "/cur", names[0]) || !listFiles(base + "/new", names[1]))
        return;
    for (int sub = 0; sub < 2; ++sub) {
        for (QByteArray &name : names[sub]) {
            TMaildirFileName fn = MaildirSplitFileName(name);
            if (MaildirIsTrashed(fn.Suffix))
                continue; // left for the client that trashed it; a row it had goes below
            auto [it, inserted] = disk.try_emplace(fn.Uniq, OnDisk{sub == 1, fn.Suffix});
            if (!inserted)
                duplicates.emplace_back(sub == 1, name);
        }
    }
    if (!beginTx())
        return;
    loadCounts(F);
    bool rowsOk = false;
    std::vector<TIndexMessage> rows = m_index.folderMessages(F.Id, &rowsOk);
    if (!rowsOk) { // rows the index cannot give would come back as new messages
        commitTx();
        return;
    }
    std::unordered_map<QByteArray, bool> known;
    // A file that is there but could not be read now (or is still empty) must be looked at
    // again: then the index may not be trusted on the directory times alone.
    bool complete = true;
    for (TIndexMessage &m : rows) {
        auto it = disk.find(m.Uniq);
        if (it == disk.end()) {
            rowRemoved(F, m);
            continue;
        }
        known[m.Uniq] = true;
        TIndexMessage changed = m;
        changed.InNew = it->second.InNew;
        changed.Suffix = it->second.Suffix;
        // An empty file was probably caught while being written in place (a copy into new/):
        // its content is read again, as its directory's time does not change with it.
        if (m.Size == 0 && !takeFileInfo(changed, ReadMessageFileInfo(filePath(F, changed).toStdString())))
            complete = false;
        if (changed.InNew != m.InNew || changed.Suffix != m.Suffix || contentDiffers(m, changed))
            rowChanged(F, m, changed);
    }
    // Two files with one unique part (a copy made by hand): the second gets its own name.
    for (auto &[inNew, name] : duplicates) {
        const TMaildirFileName fn = MaildirSplitFileName(name);
        const QByteArray uniq = MaildirNewUniq();
        if (renameNoReplace(filePath(F, inNew, name), filePath(F, inNew, uniq + fn.Suffix)) == 0)
            disk[uniq] = OnDisk{inNew, fn.Suffix};
    }
    std::vector<QByteArray> uniqs;
    std::vector<std::string> paths;
    for (auto &[uniq, d] : disk)
        if (!known.count(uniq)) {
            uniqs.push_back(uniq);
            paths.push_back(filePath(F, d.InNew, uniq + d.Suffix).toStdString());
        }
    const std::vector<TMessageFileInfo> infos = ReadMessageFileInfos(paths);
    reserveMessageIds(uniqs.size());
    for (size_t i = 0; i < uniqs.size(); ++i) {
        if (!infos[i].Ok) {
            if (infos[i].Error != ENOENT && infos[i].Error != ELOOP && infos[i].Error != EINVAL)
                complete = false;
            continue; // gone meanwhile, or not a message file
        }
        const OnDisk &d = disk[uniqs[i]];
        TIndexMessage m;
        m.Folder = F.Id;
        m.Uniq = uniqs[i];
        m.InNew = d.InNew;
        m.Suffix = d.Suffix;
        m.State = MaildirStateFromName(d.InNew, d.Suffix);
        takeFileInfo(m, infos[i]);
        if (m.Size == 0)
            complete = false;
        if (!rowAdded(F, m))
            break;
    }
    recordMtimes(F, complete ? curTime : 0, complete ? newTime : 0);
    if (commitTx()) {
        F.Synced = true;
    } else {
        F.Total = F.Unread = -1;
        m_pending.clear();
    }
}

void TMaildirEngine::syncAll(bool Force)
{
    for (auto &[id, f] : m_folders)
        if (id != FOLDERID_ROOT && (Force || !f.Synced))
            syncFolder(f, Force);
}

bool TMaildirEngine::reconcileFile(Folder &F, const QByteArray &Uniq, const DirtyFile &D)
{
    std::optional<TIndexMessage> row = m_index.messageByUniq(F.Id, Uniq);
    std::optional<std::pair<bool, QByteArray>> found;
    for (auto it = D.Candidates.rbegin(); it != D.Candidates.rend() && !found; ++it)
        if (pathExists(filePath(F, it->first, Uniq + it->second)))
            found = *it;
    if (!found && row && pathExists(filePath(F, *row)))
        found = std::make_pair(row->InNew, row->Suffix);
    if (!found)
        return !row;
    if (MaildirIsTrashed(found->second)) {
        // Trashed by another client: out of the lists, the file left where it is.
        if (row)
            rowRemoved(F, *row);
        return true;
    }
    const QByteArray path = filePath(F, found->first, Uniq + found->second);
    if (!row) {
        const TMessageFileInfo info = ReadMessageFileInfo(path.toStdString());
        if (!info.Ok) {
            if (info.Error != ENOENT && info.Error != ELOOP && info.Error != EINVAL) {
                // There but unreadable for now: the folder is listed afresh at its next use.
                F.Synced = false;
                recordMtimes(F, 0, 0);
            }
            return true;
        }
        TIndexMessage m;
        m.Folder = F.Id;
        m.Uniq = Uniq;
        m.InNew = found->first;
        m.Suffix = found->second;
        m.State = MaildirStateFromName(m.InNew, m.Suffix);
        takeFileInfo(m, info);
        rowAdded(F, m);
        return true;
    }
    TIndexMessage changed = *row;
    changed.InNew = found->first;
    changed.Suffix = found->second;
    // Written to (a file copied in place is created empty and filled afterwards), or an empty
    // row whose file has grown since: read again.
    if (D.ContentChanged || row->Size == 0)
        takeFileInfo(changed, ReadMessageFileInfo(path.toStdString()));
    if (changed.InNew != row->InNew || changed.Suffix != row->Suffix || contentDiffers(*row, changed))
        rowChanged(F, *row, changed);
    return true;
}

void TMaildirEngine::refresh()
{
    if (m_rescan)
        scanTree(true);
    if (m_watch.fd() < 0)
        return;
    std::vector<TWatchEvent> events = m_watch.read();
    if (!events.empty())
        processEvents(events);
}

void TMaildirEngine::onReadable()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    flush();
}

void TMaildirEngine::processEvents(std::vector<TWatchEvent> Events)
{
    // Messages whose files were nowhere to be found. Another program may have renamed such a
    // file again after the events were read (a flag set, then another): its new name is then in
    // the events queued since, so those are read before the message is taken for gone. Else it
    // would come back as a new message, with a new id and without the state bits that only the
    // index holds.
    std::map<TFolderId, std::set<QByteArray>> vanished;
    bool settled = false; // no event came after the last look
    for (int round = 0;; ++round) {
        bool treeDirty = false, overflow = false;
        std::map<TFolderId, std::map<QByteArray, DirtyFile>> dirty;
        for (const TWatchEvent &e : Events) {
            if (e.Mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            if (e.Wd == m_rootWd) {
                if (((e.Mask & IN_ISDIR) && e.Name.startsWith('.')) || (e.Mask & (IN_DELETE_SELF | IN_MOVE_SELF)))
                    treeDirty = true;
                continue;
            }
            auto it = m_wds.find(e.Wd);
            if (it == m_wds.end())
                continue;
            const WatchTarget target = it->second;
            if (e.Mask & IN_IGNORED) {
                if (Folder *f = folder(target.Folder); f && target.Sub != 2)
                    f->Watched = false;
                m_wds.erase(it);
                treeDirty = true;
                continue;
            }
            if (target.Sub == 2 || (e.Mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
                treeDirty = true;
                continue;
            }
            if (e.Name.isEmpty() || e.Name.startsWith('.') || (e.Mask & IN_ISDIR))
                continue;
            const TMaildirFileName fn = MaildirSplitFileName(e.Name);
            DirtyFile &d = dirty[target.Folder][fn.Uniq];
            if (e.Mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE))
                d.Candidates.emplace_back(target.Sub == 1, fn.Suffix);
            if (e.Mask & IN_CLOSE_WRITE)
                d.ContentChanged = true;
        }
        if (overflow) {
            // Events were lost: look at everything again (which settles the vanished too).
            scanTree(true);
            syncAll(true);
            return;
        }
        if (treeDirty)
            scanTree(true);
        if (!dirty.empty() && beginTx()) {
            for (auto &[id, files] : dirty) {
                Folder *f = messageFolder(id);
                if (!f)
                    continue;
                for (auto &[uniq, d] : files) {
                    if (reconcileFile(*f, uniq, d))
                        vanished[id].erase(uniq);
                    else
                        vanished[id].insert(uniq);
                }
            }
            commitTx();
        }
        std::erase_if(vanished, [](const auto &v) { return v.second.empty(); });
        if (vanished.empty() || round == 7)
            break;
        Events = m_watch.read();
        settled = Events.empty();
        if (settled)
            break;
    }
    if (vanished.empty() || !beginTx())
        return;
    for (auto &[id, uniqs] : vanished) {
        Folder *f = messageFolder(id);
        if (!f)
            continue;
        // Still renaming after all those looks: find the files by their names instead.
        std::map<QByteArray, DirtyFile> onDisk;
        std::vector<QByteArray> names;
        bool listed = true;
        for (int sub = 0; sub < 2 && !settled && listed; ++sub) {
            listed = listFiles(folderPath(*f) + (sub ? "/new" : "/cur"), names);
            for (const QByteArray &name : names) {
                const TMaildirFileName fn = MaildirSplitFileName(name);
                if (uniqs.count(fn.Uniq))
                    onDisk[fn.Uniq].Candidates.emplace_back(sub == 1, fn.Suffix);
            }
        }
        if (!listed) { // not now: the folder is listed afresh at its next use
            f->Synced = false;
            recordMtimes(*f, 0, 0);
            continue;
        }
        for (const QByteArray &uniq : uniqs) {
            auto found = onDisk.find(uniq);
            if (found != onDisk.end() && reconcileFile(*f, uniq, found->second))
                continue;
            if (std::optional<TIndexMessage> row = m_index.messageByUniq(id, uniq); row && !pathExists(filePath(*f, *row)))
                rowRemoved(*f, *row);
        }
    }
    commitTx();
}

// ---------------------------------------------------------------------------------------------
// Rows, counts and notices.

void TMaildirEngine::loadCounts(Folder &F)
{
    if (F.Total >= 0 || F.Id == FOLDERID_ROOT)
        return;
    bool ok = false;
    const auto [total, unread] = m_index.counts(F.Id, &ok);
    if (!ok)
        return; // not known; looked for again next time
    F.Total = total;
    F.Unread = unread;
}

void TMaildirEngine::adjustCounts(Folder &F, int DTotal, int DUnread)
{
    if (!DTotal && !DUnread)
        return;
    if (F.Total >= 0) {
        F.Total = std::max<qint64>(0, F.Total + DTotal);
        F.Unread = std::max<qint64>(0, F.Unread + DUnread);
    }
    m_countsChanged.insert(F.Id);
}

bool TMaildirEngine::rowAdded(Folder &F, TIndexMessage &M)
{
    M.Id = allocMessageId();
    M.Folder = F.Id;
    if (M.Id < 0 || !m_index.insertMessage(M))
        return false;
    if (M.Size == 0)
        m_emptyFiles.insert(F.Id);
    adjustCounts(F, 1, (M.State & stUnread) ? 1 : 0);
    queueIds(WM_NEWMSGS, F.Id, M.Id);
    return true;
}

void TMaildirEngine::rowRemoved(Folder &F, const TIndexMessage &M)
{
    if (!m_index.removeMessage(M.Id))
        return;
    adjustCounts(F, -1, (M.State & stUnread) ? -1 : 0);
    queueIds(WM_DELETEMSGS, F.Id, M.Id);
}

void TMaildirEngine::rowChanged(Folder &F, const TIndexMessage &Old, const TIndexMessage &New)
{
    TIndexMessage m = New;
    std::uint32_t nameBits = stUnread | stReplied | stFlagged;
    // The unsent bit follows the name when a "D" comes or goes; otherwise the index keeps it (a
    // message saved unsent before drafts were marked in names has no "D").
    if (MaildirFlags(Old.Suffix).contains('D') != MaildirFlags(m.Suffix).contains('D'))
        nameBits |= stUnsent;
    m.State = (Old.State & ~nameBits) | (MaildirStateFromName(m.InNew, m.Suffix) & nameBits);
    if (!m_index.updateMessage(m))
        return;
    if (m.Size == 0)
        m_emptyFiles.insert(F.Id);
    const bool wasUnread = Old.State & stUnread, isUnread = m.State & stUnread;
    if (wasUnread != isUnread) {
        adjustCounts(F, 0, isUnread ? 1 : -1);
        queueIds(isUnread ? WM_MARKEDASUNREAD : WM_MARKEDASREAD, F.Id, m.Id);
    }
    // New text in the file: lists read the message again, as for a new one of that id.
    if (contentDiffers(Old, m))
        queueIds(WM_NEWMSGS, F.Id, m.Id);
}

MESSAGEPROPS TMaildirEngine::propsOf(const TIndexMessage &M) const
{
    MESSAGEPROPS p;
    p.dwMessageId = M.Id;
    p.dwState = M.State & stAllBits;
    p.cbMessage = M.Size;
    p.priority = M.Priority;
    p.ftReceived = M.Received;
    p.ftSent = M.Sent;
    return p;
}

bool TMaildirEngine::hasReceivers(TFolderId Scope) const
{
    for (const Registration &r : m_regs)
        if (r.Scope == Scope && r.Receiver)
            return true;
    return false;
}

void TMaildirEngine::queue(Pending P)
{
    if (hasReceivers(P.Type == WM_FOLDERNOTIFY ? FOLDERID_NONE : P.Folder))
        m_pending.push_back(std::move(P));
}

void TMaildirEngine::queueIds(int Type, TFolderId F, TMessageId Id)
{
    if (!hasReceivers(F))
        return;
    // Runs of one kind for one folder go out as one notice (a new message is always its own).
    if (Type != WM_NEWMSGS && !m_pending.empty() && m_pending.back().Type == Type && m_pending.back().Folder == F) {
        m_pending.back().Ids.push_back(Id);
        return;
    }
    Pending p{Type, F};
    p.Ids.push_back(Id);
    m_pending.push_back(std::move(p));
}

void TMaildirEngine::queueFolder(std::uint8_t Kind, TFolderId Id)
{
    Pending p{WM_FOLDERNOTIFY, Id};
    p.Kind = Kind;
    p.OldId = Id;
    p.NewId = Id;
    queue(std::move(p));
}

void TMaildirEngine::flush()
{
    for (TFolderId id : m_countsChanged)
        if (m_folders.count(id))
            queueFolder(fnUnreadChanged, id);
    m_countsChanged.clear();
    std::vector<Pending> pending;
    pending.swap(m_pending);
    for (const Pending &p : pending) {
        const TFolderId scope = p.Type == WM_FOLDERNOTIFY ? FOLDERID_NONE : p.Folder;
        for (const Registration &r : m_regs) {
            QObject *receiver = r.Receiver.data();
            if (r.Scope != scope || !receiver)
                continue;
            auto *ev = new TStoreNoticeEvent(p.Type, p.Folder);
            ev->notifyType = p.Kind;
            ev->oldId = p.OldId;
            ev->newId = p.NewId;
            ev->ids = p.Ids;
            QCoreApplication::postEvent(receiver, ev);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Namespace calls.

TStoreResult TMaildirEngine::folderProps(TFolderId Id, FOLDERPROPS &Props)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    flush();
    Folder *f = folder(Id);
    if (!f)
        return srNotFound;
    // A folder the watch does not cover is compared with the disk at each look (cheap while
    // its directories keep their times).
    if (!f->Synced || (!f->Watched && f->Id != FOLDERID_ROOT))
        syncFolder(*f, false);
    loadCounts(*f);
    Props = FOLDERPROPS();
    Props.dwFolderId = f->Id;
    Props.sfType = f->Kind;
    Props.cMessage = std::uint32_t(std::max<qint64>(0, f->Total));
    Props.cUnread = std::uint32_t(std::max<qint64>(0, f->Unread));
    Props.szName = f->Id == FOLDERID_ROOT ? std::string() : f->Name.toStdString();
    for (auto &[id, c] : m_folders)
        if (id != FOLDERID_ROOT && c.Parent == f->Id)
            ++Props.cSubFolders;
    return srOk;
}

TStoreResult TMaildirEngine::childProps(TFolderId Parent, std::vector<FOLDERPROPS> &Out)
{
    std::vector<TFolderId> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        refresh();
        flush();
        if (!folder(Parent))
            return srNotFound;
        for (auto &[id, f] : m_folders)
            if (id != FOLDERID_ROOT && f.Parent == Parent)
                ids.push_back(id);
        auto rank = [](const Folder &f) { return f.Kind >= 0 && f.Kind <= sfDrafts ? f.Kind : 100; };
        std::sort(ids.begin(), ids.end(), [&](TFolderId a, TFolderId b) {
            const Folder &fa = m_folders[a], &fb = m_folders[b];
            if (rank(fa) != rank(fb))
                return rank(fa) < rank(fb);
            return fa.Name < fb.Name;
        });
    }
    Out.clear();
    for (TFolderId id : ids) {
        FOLDERPROPS p;
        if (folderProps(id, p) == srOk)
            Out.push_back(p);
    }
    return srOk;
}

TStoreResult TMaildirEngine::checkOpenable(TFolderId Id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    flush();
    Folder *f = messageFolder(Id);
    if (!f)
        return srNotFound;
    if (!f->Synced)
        syncFolder(*f, false);
    flush();
    return srOk;
}

TStoreResult TMaildirEngine::createFolder(TFolderId Parent, const std::string &Name, TFolderId &NewId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    NewId = FOLDERID_NONE;
    Folder *parent = folder(Parent);
    if (!parent)
        return srNotFound;
    const QString name = QString::fromStdString(Name);
    if (name.isEmpty() || std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; }))
        return srInvalidArg;
    if (isInboxName(Parent, name))
        return srReservedName;
    if (!takesChildren(*parent))
        return srInvalidArg;
    for (auto &[id, f] : m_folders)
        if (id != FOLDERID_ROOT && f.Parent == Parent && f.Name == name)
            return srExists;
    const QByteArray dir = childPrefix(*parent) + "." + MaildirEncodeName(name);
    if (dir.size() > 255)
        return srInvalidArg;
    const QByteArray path = m_root + "/" + dir;
    if (pathExists(path))
        return srExists;
    if (!makeMaildir(path, true)) {
        removeTree(path); // what was made of it: a failed create leaves nothing behind
        return srIoError;
    }
    fsyncPath(m_root);
    scanTree(true);
    for (auto &[id, f] : m_folders)
        if (f.Dir == dir) {
            f.Synced = false;
            syncFolder(f, true);
            NewId = id;
        }
    if (NewId < 0) {
        removeTree(path);
        fsyncPath(m_root);
    }
    flush();
    return NewId >= 0 ? srOk : srIoError;
}

TStoreResult TMaildirEngine::relocateFolder(Folder &F, const QByteArray &NewDir, TFolderId NewParent)
{
    const QByteArray oldDir = F.Dir;
    std::vector<std::pair<QByteArray, QByteArray>> moves{{oldDir, NewDir}};
    for (TFolderId id : subtree(F.Id)) {
        const QByteArray d = m_folders[id].Dir;
        moves.emplace_back(d, NewDir + d.mid(oldDir.size()));
    }
    for (auto &[from, to] : moves)
        if (to.size() > 255 || pathExists(m_root + "/" + to))
            return to.size() > 255 ? srInvalidArg : srExists;
    // The folder first, then its sub-folders (Maildir++ keeps them side by side in the root).
    std::sort(moves.begin() + 1, moves.end(), [](auto &a, auto &b) { return a.first.size() < b.first.size(); });
    bool partial = false;
    for (size_t i = 0; i < moves.size(); ++i) {
        if (renameNoReplace(m_root + "/" + moves[i].first, m_root + "/" + moves[i].second) != 0) {
            if (i == 0)
                return srIoError;
            // A sub-folder that cannot follow stays where it is; the scan below gives it a
            // parent folder again, so no message goes astray. The caller hears that not all
            // of it was done.
            partial = true;
        }
    }
    fsyncPath(m_root);
    const TFolderId id = F.Id;
    const std::uint8_t kind = F.Parent == NewParent ? fnRenamed : fnMoved;
    scanTree(partial);
    if (folder(id))
        queueFolder(kind, id);
    return partial ? srFail : srOk;
}

TStoreResult TMaildirEngine::renameFolder(TFolderId Id, const std::string &NewName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    Folder *f = folder(Id);
    if (!f)
        return srNotFound;
    if (Id == FOLDERID_ROOT || f->Kind != sfNotSpecial)
        return srFail;
    const QString name = QString::fromStdString(NewName);
    if (name.isEmpty() || std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; }))
        return srInvalidArg;
    if (name == f->Name)
        return srOk;
    if (isInboxName(f->Parent, name))
        return srReservedName;
    for (auto &[id, c] : m_folders)
        if (id != Id && id != FOLDERID_ROOT && c.Parent == f->Parent && c.Name == name)
            return srExists;
    Folder *parent = folder(f->Parent);
    const QByteArray dir = childPrefix(*parent) + "." + MaildirEncodeName(name);
    const TStoreResult r = relocateFolder(*f, dir, f->Parent);
    flush();
    return r;
}

TStoreResult TMaildirEngine::moveFolder(TFolderId Id, TFolderId NewParent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    Folder *f = folder(Id);
    Folder *parent = folder(NewParent);
    if (!f || !parent)
        return srNotFound;
    if (Id == FOLDERID_ROOT || f->Kind != sfNotSpecial || NewParent == Id || isAncestor(Id, NewParent))
        return srFail;
    if (f->Parent == NewParent)
        return srOk;
    if (isInboxName(NewParent, f->Name))
        return srReservedName;
    if (!takesChildren(*parent))
        return srInvalidArg;
    for (auto &[id, c] : m_folders)
        if (id != FOLDERID_ROOT && c.Parent == NewParent && c.Name == f->Name)
            return srExists;
    const QByteArray dir = childPrefix(*parent) + "." + MaildirEncodeName(f->Name);
    const TStoreResult r = relocateFolder(*f, dir, NewParent);
    flush();
    return r;
}

TStoreResult TMaildirEngine::deleteFolder(TFolderId Id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    Folder *f = folder(Id);
    if (!f)
        return srNotFound;
    if (Id == FOLDERID_ROOT || f->Kind != sfNotSpecial)
        return srFail;
    if (!insideKind(*f, sfDeleted)) {
        if (!specialFolder(sfDeleted) && ensureSpecialFolders())
            scanTree(true);
        Folder *deleted = specialFolder(sfDeleted);
        f = folder(Id);
        if (!deleted || !f)
            return srIoError;
        // Into Deleted, under a free name.
        QString name = f->Name;
        for (int n = 2;; ++n) {
            bool taken = false;
            for (auto &[id, c] : m_folders)
                if (id != FOLDERID_ROOT && c.Parent == deleted->Id && c.Name == name)
                    taken = true;
            if (!taken && !pathExists(m_root + "/" + childPrefix(*deleted) + "." + MaildirEncodeName(name)))
                break;
            name = QStringLiteral("%1 (%2)").arg(f->Name).arg(n);
        }
        const TStoreResult r =
            relocateFolder(*f, childPrefix(*deleted) + "." + MaildirEncodeName(name), deleted->Id);
        flush();
        return r;
    }
    std::vector<TFolderId> victims = subtree(Id);
    victims.push_back(Id);
    bool ok = true;
    for (TFolderId v : victims) {
        const QByteArray path = folderPath(m_folders[v]);
        if (!removeTree(path))
            ok = false;
    }
    fsyncPath(m_root);
    scanTree(true);
    flush();
    return ok ? srOk : srIoError;
}

// ---------------------------------------------------------------------------------------------
// Message calls.

std::optional<TIndexMessage> TMaildirEngine::rowIn(const Folder &F, TMessageId Id)
{
    std::optional<TIndexMessage> m = m_index.messageById(Id);
    if (m && m->Folder != F.Id)
        return std::nullopt;
    return m;
}

TStoreResult TMaildirEngine::messageProps(TFolderId F, TMessageId Id, MESSAGEPROPS &Props)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    flush();
    Folder *f = messageFolder(F);
    if (!f)
        return srNotFound;
    std::optional<TIndexMessage> m = rowIn(*f, Id);
    if (!m)
        return srNotFound;
    Props = propsOf(*m);
    return srOk;
}

TStoreResult TMaildirEngine::messagePage(TFolderId F, TMessageId AfterId, std::deque<MESSAGEPROPS> &Out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    flush();
    Folder *f = messageFolder(F);
    if (!f)
        return srNotFound;
    if (!f->Synced || (!f->Watched && AfterId <= 0))
        syncFolder(*f, false);
    flush();
    bool ok = false;
    for (const TIndexMessage &m : m_index.messagePage(F, AfterId, kPageSize, &ok))
        Out.push_back(propsOf(m));
    // A page the index could not give to its end is a failure, not the end of the folder.
    return ok ? srOk : srIoError;
}

TStoreResult TMaildirEngine::openMessage(TFolderId F, TMessageId Id, std::unique_ptr<QIODevice> &Stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        refresh();
        flush();
        Folder *f = messageFolder(F);
        if (!f)
            return srNotFound;
        std::optional<TIndexMessage> m = rowIn(*f, Id);
        if (!m)
            return srNotFound;
        const QByteArray path = filePath(*f, *m);
        auto file = std::make_unique<QFile>(QFile::decodeName(path));
        if (QFile::encodeName(file->fileName()) == path) {
            if (file->open(QIODevice::ReadOnly)) {
                Stream = std::move(file);
                return srOk;
            }
        } else if (const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            // A file name that is not UTF-8 does not survive a trip through QString: opened by
            // its bytes.
            if (file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
                Stream = std::move(file);
                return srOk;
            }
            ::close(fd);
        }
        // Renamed or removed by another program since the index saw it: look again.
        if (attempt == 0 && !pathExists(filePath(*f, *m)) && !f->Watched)
            syncFolder(*f, true);
    }
    return srNotFound;
}

TStoreResult TMaildirEngine::saveMessage(TFolderId F, QIODevice &Stream, std::uint32_t State, TMessageId &NewId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    NewId = MESSAGEID_NONE;
    Folder *f = messageFolder(F);
    if (!f)
        return srNotFound;
    const QByteArray base = folderPath(*f);
    const QByteArray uniq = MaildirNewUniq();
    const QByteArray tmp = tmpDir(*f) + "/" + uniq;
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return srIoError;
    std::string header; // kept until the end of the header block, for the cached properties
    bool headerDone = false, ok = true;
    char buf[64 * 1024];
    qint64 size = 0;
    while (true) {
        const qint64 r = Stream.read(buf, sizeof buf);
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0 && (Stream.atEnd() || !Stream.waitForReadyRead(30000)))
            break;
        if (!writeAll(fd, buf, size_t(r))) {
            ok = false;
            break;
        }
        size += r;
        if (!headerDone) {
            header.append(buf, size_t(r));
            headerDone = header.find("\n\n") != std::string::npos || header.find("\n\r\n") != std::string::npos
                         || header.size() > 256 * 1024;
        }
    }
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    const QByteArray suffix = MaildirSuffixForState(":2,", State);
    const QByteArray dest = filePath(*f, false, uniq + suffix);
    if (!ok || renameNoReplace(tmp, dest) != 0) {
        ::unlink(tmp.constData());
        return srIoError;
    }
    fsyncPath(base + "/cur");
    const TMessageHeaderInfo info = ScanMessageHeader(header);
    struct stat st{};
    ::stat(dest.constData(), &st);
    TIndexMessage m;
    m.Uniq = uniq;
    m.Suffix = suffix;
    m.State = (State & stAllBits & ~(stUnread | stReplied | stFlagged)) | MaildirStateFromName(false, suffix);
    m.Size = size > 0xffffffffLL ? 0xffffffffu : std::uint32_t(size);
    m.Received = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    m.Sent = info.Sent;
    m.Priority = info.Priority;
    // A save the index refuses fails as a whole: the file goes again, so that a caller who
    // tries once more (or keeps the original because of the failure) makes no second copy.
    const size_t told = m_pending.size();
    const bool begun = beginTx();
    if (!begun || !rowAdded(*f, m) || !commitTx()) {
        if (begun && m_txDepth > 0) { // rowAdded failed: end the transaction it was in
            m_txDepth = 0;
            m_index.rollback();
        }
        m_pending.erase(m_pending.begin() + std::ptrdiff_t(std::min(told, m_pending.size())), m_pending.end());
        ::unlink(dest.constData());
        fsyncPath(base + "/cur");
        f->Total = f->Unread = -1;
        return srIoError;
    }
    NewId = m.Id;
    flush();
    return srOk;
}

TStoreResult TMaildirEngine::moveOne(TFolderId FromId, TFolderId ToId, TIndexMessage M,
                                     std::vector<QByteArray> &SyncDirs, std::vector<TMessageId> &Moved)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        Folder *from = messageFolder(FromId);
        Folder *to = messageFolder(ToId);
        if (!from || !to)
            return srNotFound;
        QByteArray uniq = M.Uniq;
        if (attempt > 0 || m_index.messageByUniq(ToId, uniq))
            uniq = MaildirNewUniq();
        const QByteArray src = filePath(*from, M);
        const QByteArray dest = filePath(*to, M.InNew, uniq + M.Suffix);
        int err = renameNoReplace(src, dest);
        if (err == EXDEV) {
            // Folders on different file systems: a copy written to the target's tmp/, renamed
            // into place and synced, and only then is the original removed. An original that
            // will not go takes the copy back with it: a message is never in two places.
            const QByteArray tmp = tmpDir(*to) + "/" + uniq;
            err = copyFile(src, tmp);
            if (err == 0 && (err = renameNoReplace(tmp, dest)) != 0)
                ::unlink(tmp.constData());
            if (err == 0) {
                fsyncPath(folderPath(*to) + (M.InNew ? "/new" : "/cur"));
                if (::unlink(src.constData()) != 0) {
                    err = errno; // ENOENT: renamed meanwhile, looked for again below
                    ::unlink(dest.constData());
                }
            }
        }
        if (err == 0) {
            TIndexMessage moved = M;
            moved.Folder = ToId;
            moved.Uniq = uniq;
            if (!m_index.updateMessage(moved))
                return srIoError;
            adjustCounts(*from, -1, (M.State & stUnread) ? -1 : 0);
            adjustCounts(*to, 1, (M.State & stUnread) ? 1 : 0);
            Moved.push_back(M.Id);
            SyncDirs.push_back(folderPath(*from) + (M.InNew ? "/new" : "/cur"));
            SyncDirs.push_back(folderPath(*to) + (M.InNew ? "/new" : "/cur"));
            return srOk;
        }
        if (err == ENOENT) {
            // Renamed (a flag change) or removed by another program: catch up and look again.
            refresh();
            from = messageFolder(FromId);
            if (!from)
                return srNotFound;
            std::optional<TIndexMessage> again = rowIn(*from, M.Id);
            if (!again)
                return srNotFound;
            if (again->InNew == M.InNew && again->Suffix == M.Suffix && again->Uniq == M.Uniq) {
                syncFolder(*from, true);
                again = rowIn(*from, M.Id);
                if (!again)
                    return srNotFound;
            }
            M = *again;
            continue;
        }
        if (err != EEXIST)
            return srIoError;
    }
    return srIoError;
}

TStoreResult TMaildirEngine::copyOne(TFolderId FromId, TFolderId ToId, TIndexMessage M,
                                     std::vector<QByteArray> &SyncDirs)
{
    const QByteArray uniq = MaildirNewUniq();
    Folder *from = messageFolder(FromId);
    Folder *to = messageFolder(ToId);
    if (!from || !to)
        return srNotFound;
    QByteArray tmp = tmpDir(*to) + "/" + uniq;
    int err = copyFile(filePath(*from, M), tmp);
    if (err == ENOENT) {
        refresh();
        from = messageFolder(FromId);
        to = messageFolder(ToId);
        if (!from || !to)
            return srNotFound;
        std::optional<TIndexMessage> again = rowIn(*from, M.Id);
        if (!again)
            return srNotFound;
        M = *again;
        tmp = tmpDir(*to) + "/" + uniq;
        err = copyFile(filePath(*from, M), tmp);
    }
    if (err != 0)
        return srIoError;
    const QByteArray dest = filePath(*to, M.InNew, uniq + M.Suffix);
    if (renameNoReplace(tmp, dest) != 0) {
        ::unlink(tmp.constData());
        return srIoError;
    }
    SyncDirs.push_back(folderPath(*to) + (M.InNew ? "/new" : "/cur"));
    TIndexMessage copy = M;
    copy.Uniq = uniq;
    if (!rowAdded(*to, copy)) {
        ::unlink(dest.constData()); // a copy that failed leaves none behind
        return srIoError;
    }
    return srOk;
}

TStoreResult TMaildirEngine::copyMove(TFolderId From, TFolderId To, MESSAGEIDLIST Ids, bool Move,
                                      IProgressNotify *Progress)
{
    std::vector<TMessageId> ids(Ids.begin(), Ids.end());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        refresh();
        flush();
        if (!messageFolder(From) || !messageFolder(To))
            return srNotFound;
        if (Move && From == To)
            return srOk;
    }
    TStoreResult result = srOk;
    // What this call has moved and not yet told, and the directories to sync. The lock is let go
    // between messages, so these belong to the call, not to the engine that other threads share.
    std::vector<TMessageId> moved;
    std::vector<QByteArray> syncDirs;
    auto tell = [&] {
        // One notice for what left the source, then one per arrival.
        for (TMessageId id : moved)
            queueIds(WM_DELETEMSGS, From, id);
        for (TMessageId id : moved)
            queueIds(WM_NEWMSGS, To, id);
        moved.clear();
        std::sort(syncDirs.begin(), syncDirs.end());
        syncDirs.erase(std::unique(syncDirs.begin(), syncDirs.end()), syncDirs.end());
        for (const QByteArray &d : syncDirs)
            fsyncPath(d);
        syncDirs.clear();
        flush();
    };
    for (size_t i = 0; i < ids.size(); ++i) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            refresh();
            Folder *from = messageFolder(From);
            if (!from || !messageFolder(To)) {
                tell();
                return srNotFound;
            }
            std::optional<TIndexMessage> m = rowIn(*from, ids[i]);
            TStoreResult r = srNotFound;
            if (m && beginTx()) {
                r = Move ? moveOne(From, To, *m, syncDirs, moved) : copyOne(From, To, *m, syncDirs);
                if (!commitTx())
                    r = srIoError;
            }
            if (r != srOk && result == srOk)
                result = r; // the first failure's reason
            if (i + 1 == ids.size() || syncDirs.size() > 64)
                tell();
        }
        if (Progress) {
            try {
                Progress->OnProgress(std::uint32_t(i + 1), std::uint32_t(ids.size()));
            } catch (...) {
                // The caller gives up (a cancel): what has moved is told all the same.
                std::lock_guard<std::mutex> lock(m_mutex);
                tell();
                throw;
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    flush();
    return result;
}

TStoreResult TMaildirEngine::deleteMessages(TFolderId F, MESSAGEIDLIST Ids, bool Remove, IProgressNotify *Progress)
{
    TFolderId deletedId = FOLDERID_NONE;
    bool remove = Remove;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        refresh();
        flush();
        Folder *f = messageFolder(F);
        if (!f)
            return srNotFound;
        remove = remove || insideKind(*f, sfDeleted);
        if (!remove) {
            if (!specialFolder(sfDeleted) && ensureSpecialFolders()) {
                scanTree(true);
                syncAll(false);
            }
            Folder *deleted = specialFolder(sfDeleted);
            if (!deleted)
                return srIoError;
            deletedId = deleted->Id;
        }
    }
    if (!remove)
        return copyMove(F, deletedId, Ids, true, Progress);
    std::vector<TMessageId> ids(Ids.begin(), Ids.end());
    TStoreResult result = srOk;
    // The first failure's reason is the call's answer (a dialog tells "not found" from a full disk).
    const auto fail = [&result](TStoreResult Reason) {
        if (result == srOk)
            result = Reason;
    };
    std::set<QByteArray> dirs;
    for (size_t i = 0; i < ids.size(); ++i) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            refresh();
            Folder *f = messageFolder(F);
            if (!f)
                return srNotFound;
            std::optional<TIndexMessage> m = rowIn(*f, ids[i]);
            if (!m) {
                fail(srNotFound);
            } else if (!beginTx()) {
                fail(srIoError);
            } else {
                dirs.insert(folderPath(*f) + (m->InNew ? "/new" : "/cur"));
                if (::unlink(filePath(*f, *m).constData()) == 0) {
                    rowRemoved(*f, *m);
                } else if (errno == ENOENT) {
                    // Renamed or removed by another program meanwhile: catch up first (which
                    // may rebuild the folder tree: look the folder up again).
                    refresh();
                    f = messageFolder(F);
                    if (!f) {
                        commitTx();
                        return srNotFound;
                    }
                    if (std::optional<TIndexMessage> again = rowIn(*f, ids[i])) {
                        if (::unlink(filePath(*f, *again).constData()) == 0 || !pathExists(filePath(*f, *again)))
                            rowRemoved(*f, *again);
                        else
                            fail(srIoError);
                    }
                } else {
                    fail(srIoError);
                }
                if (!commitTx())
                    fail(srIoError);
            }
            if (i + 1 == ids.size()) {
                for (const QByteArray &d : dirs)
                    fsyncPath(d);
                flush();
            }
        }
        if (Progress)
            Progress->OnProgress(std::uint32_t(i + 1), std::uint32_t(ids.size()));
    }
    return result;
}

TStoreResult TMaildirEngine::markRead(TFolderId F, bool Read, MESSAGEIDLIST Ids)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    flush();
    Folder *f = messageFolder(F);
    if (!f)
        return srNotFound;
    if (!beginTx())
        return srIoError;
    TStoreResult result = srOk;
    for (TMessageId id : Ids) {
        std::optional<TIndexMessage> m = rowIn(*f, id);
        bool done = false;
        for (int attempt = 0; m && attempt < 2 && !done; ++attempt) {
            const bool unread = m->State & stUnread;
            if (unread != Read) { // already so
                done = true;
                break;
            }
            TIndexMessage changed = *m;
            changed.InNew = false;
            changed.Suffix = Read ? MaildirChangeFlags(m->Suffix, "S", "") : MaildirChangeFlags(m->Suffix, "", "S");
            if (renameNoReplace(filePath(*f, *m), filePath(*f, changed)) == 0) {
                rowChanged(*f, *m, changed);
                done = true;
            } else {
                // Renamed or removed by another program since: catch up and try once more
                // (the catch-up may rebuild the folder tree: look the folder up again).
                refresh();
                f = messageFolder(F);
                if (!f) {
                    commitTx();
                    flush();
                    return srNotFound;
                }
                m = rowIn(*f, id);
            }
        }
        if (!done && result == srOk)
            result = m ? srIoError : srNotFound; // the first failure's reason
    }
    if (!commitTx())
        result = srIoError;
    flush();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Receivers.

TStoreResult TMaildirEngine::registerReceiver(const void *Connection, TFolderId Scope, QObject *Receiver)
{
    if (!Receiver)
        return srInvalidArg;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Registrations of receivers destroyed meanwhile go: a new object may have their address.
    std::erase_if(m_regs, [](const Registration &r) { return !r.Receiver; });
    for (const Registration &r : m_regs)
        if (r.Connection == Connection && r.Scope == Scope && r.Key == Receiver)
            return srOk;
    m_regs.push_back({Connection, Scope, Receiver, QPointer<QObject>(Receiver)});
    return srOk;
}

TStoreResult TMaildirEngine::unregisterReceiver(const void *Connection, TFolderId Scope, QObject *Receiver)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // By the address it was registered with: a receiver that is being destroyed (or already
    // is) can still take itself off.
    for (auto it = m_regs.begin(); it != m_regs.end(); ++it)
        if (it->Connection == Connection && it->Scope == Scope && it->Key == Receiver) {
            m_regs.erase(it);
            return srOk;
        }
    return srNotFound;
}

void TMaildirEngine::dropConnection(const void *Connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_regs.erase(std::remove_if(m_regs.begin(), m_regs.end(),
                                [&](const Registration &r) { return r.Connection == Connection; }),
                 m_regs.end());
}

// ---------------------------------------------------------------------------------------------
// Staged imports.

// Writes the rest of Stream to Fd; the start of the message (its header block) goes to Header.
bool writeStreamToFile(int Fd, QIODevice &Stream, std::string &Header, qint64 &Size)
{
    bool headerDone = false;
    char buf[64 * 1024];
    Size = 0;
    while (true) {
        const qint64 r = Stream.read(buf, sizeof buf);
        if (r < 0)
            return false;
        if (r == 0 && (Stream.atEnd() || !Stream.waitForReadyRead(30000)))
            return true;
        if (!writeAll(Fd, buf, size_t(r)))
            return false;
        Size += r;
        if (!headerDone) {
            Header.append(buf, size_t(r));
            headerDone = Header.find("\n\n") != std::string::npos || Header.find("\n\r\n") != std::string::npos
                         || Header.size() > 256 * 1024;
        }
    }
}

// Puts the staged message file From into the cur/ of the folder directory Dir, under its own
// name or, should that be taken, a new unique part: a rename, or for a folder on another file
// system (a link) a synced copy through its tmp/, renamed into place (the staged file then stays
// until its staging folder goes). 0 or an errno; Placed gets the name, Copied how it got there.
int placeStaged(const QByteArray &From, const QByteArray &Dir, const QByteArray &Name, QByteArray &Placed,
                bool &Copied)
{
    const QByteArray suffix = MaildirSplitFileName(Name).Suffix;
    Placed = Name;
    Copied = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QByteArray dest = Dir + "/cur/" + Placed;
        int err = renameNoReplace(From, dest);
        if (err == EXDEV) {
            const QByteArray tmp = Dir + "/tmp/" + MaildirSplitFileName(Placed).Uniq;
            err = copyFile(From, tmp);
            if (err == 0 && (err = renameNoReplace(tmp, dest)) != 0)
                ::unlink(tmp.constData());
            Copied = err == 0;
        }
        if (err != EEXIST)
            return err;
        Placed = MaildirNewUniq() + suffix;
    }
    return EEXIST;
}

TStoreResult TMaildirEngine::beginImport(TFolderId Target, QByteArray &Dir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    if (!messageFolder(Target))
        return srNotFound;
    Dir = m_root + "/" + kImportPrefix + MaildirNewUniq();
    if (!makeMaildir(Dir, false)) {
        removeTree(Dir);
        return srIoError;
    }
    return srOk;
}

TStoreResult TMaildirEngine::stageMessage(const QByteArray &Dir, QIODevice &Stream, std::uint32_t State,
                                          StagedMessage &Out)
{
    // The staging folder is the import's own: no lock, no index, no notice.
    Out = StagedMessage();
    Out.Uniq = MaildirNewUniq();
    const QByteArray tmp = Dir + "/tmp/" + Out.Uniq;
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return srIoError;
    std::string header;
    qint64 size = 0;
    bool ok = writeStreamToFile(fd, Stream, header, size) && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    Out.Suffix = MaildirSuffixForState(":2,", State);
    if (!ok || renameNoReplace(tmp, Dir + "/cur/" + Out.Uniq + Out.Suffix) != 0) {
        ::unlink(tmp.constData());
        return srIoError;
    }
    const TMessageHeaderInfo info = ScanMessageHeader(header);
    Out.State = (State & stAllBits & ~(stUnread | stReplied | stFlagged)) | MaildirStateFromName(false, Out.Suffix);
    Out.Size = size > 0xffffffffLL ? 0xffffffffu : std::uint32_t(size);
    Out.Sent = info.Sent;
    Out.Priority = info.Priority;
    return srOk;
}

TStoreResult TMaildirEngine::commitImport(const QByteArray &Dir, TFolderId Target,
                                          const std::vector<StagedMessage> &Staged, std::vector<TMessageId> &NewIds)
{
    NewIds.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    flush();
    Folder *to = messageFolder(Target);
    if (!to)
        return srNotFound;
    // Every staged file is on disk; from the moment the target file is, a crash means "move
    // them in" rather than "throw them away".
    const QByteArray stagedCur = Dir + "/cur";
    const QByteArray targetCur = folderPath(*to) + "/cur";
    fsyncPath(stagedCur);
    const QByteArray marker = Dir + "/" + kImportTargetName;
    if (!writeFileAtomic(marker, QByteArray::number(Target) + "\n"))
        return srIoError;
    fsyncPath(Dir);
    tmpDir(*to);
    std::vector<QByteArray> names; // the names in the target, in staging order
    std::vector<bool> copied;
    for (const StagedMessage &m : Staged) {
        const QByteArray name = m.Uniq + m.Suffix;
        QByteArray placed;
        bool copy = false;
        if (placeStaged(stagedCur + "/" + name, folderPath(*to), name, placed, copy) != 0) {
            // Back to the staging folder: the target ends as it was.
            for (size_t i = 0; i < names.size(); ++i) {
                const QByteArray there = targetCur + "/" + names[i];
                if (copied[i])
                    ::unlink(there.constData());
                else
                    renameNoReplace(there, stagedCur + "/" + Staged[i].Uniq + Staged[i].Suffix);
            }
            ::unlink(marker.constData());
            fsyncPath(Dir);
            fsyncPath(targetCur);
            return srIoError;
        }
        names.push_back(placed);
        copied.push_back(copy);
    }
    fsyncPath(targetCur);
    reserveMessageIds(Staged.size());
    const size_t told = m_pending.size();
    bool indexed = beginTx();
    for (size_t i = 0; indexed && i < Staged.size(); ++i) {
        TIndexMessage m;
        m.Uniq = MaildirSplitFileName(names[i]).Uniq;
        m.Suffix = Staged[i].Suffix;
        m.State = Staged[i].State;
        m.Size = Staged[i].Size;
        m.Sent = Staged[i].Sent;
        m.Priority = Staged[i].Priority;
        struct stat st{};
        ::stat((targetCur + "/" + names[i]).constData(), &st);
        m.Received = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        indexed = rowAdded(*to, m);
        NewIds.push_back(m.Id);
    }
    if (!indexed || !commitTx()) {
        // The messages are in; the index learns of them from the disk, as of any delivery.
        if (m_txDepth > 0) {
            m_txDepth = 0;
            m_index.rollback();
        }
        m_pending.erase(m_pending.begin() + std::ptrdiff_t(std::min(told, m_pending.size())), m_pending.end());
        NewIds.clear();
        to->Total = to->Unread = -1;
        syncFolder(*to, true);
    }
    flush();
    removeTree(Dir);
    return srOk;
}

void TMaildirEngine::dropImport(const QByteArray &Dir)
{
    removeTree(Dir);
}

void TMaildirEngine::finishLeftoverImports()
{
    std::vector<QByteArray> dirs;
    readDirEntries(m_root, [&dirs](const char *name, unsigned char) {
        if (std::strncmp(name, kImportPrefix, sizeof kImportPrefix - 1) == 0)
            dirs.emplace_back(name);
    });
    for (const QByteArray &name : dirs) {
        const QByteArray dir = m_root + "/" + name;
        const Folder *to = messageFolder(parseId(readSmallFile(dir + "/" + kImportTargetName)));
        if (to) {
            tmpDir(*to);
            std::vector<QByteArray> files;
            listFiles(dir + "/cur", files);
            for (const QByteArray &file : files) {
                QByteArray placed;
                bool copied = false;
                placeStaged(dir + "/cur/" + file, folderPath(*to), file, placed, copied);
            }
            fsyncPath(folderPath(*to) + "/cur");
        }
        removeTree(dir);
    }
}

class TMaildirImport final : public IStoreImport
{
public:
    TMaildirImport(std::shared_ptr<TMaildirEngine> Engine, TFolderId Target, QByteArray Dir)
        : m_engine(std::move(Engine)), m_target(Target), m_dir(std::move(Dir))
    {
    }
    ~TMaildirImport() override
    {
        if (!m_committed)
            m_engine->dropImport(m_dir);
    }
    TStoreResult SaveMessage(QIODevice &Stream, std::uint32_t State) override
    {
        if (m_committed)
            return srFail;
        TMaildirEngine::StagedMessage m;
        const TStoreResult r = m_engine->stageMessage(m_dir, Stream, State, m);
        if (r == srOk)
            m_staged.push_back(std::move(m));
        return r;
    }
    int Count() const override { return int(m_staged.size()); }
    TStoreResult Commit(std::vector<TMessageId> &NewIds) override
    {
        if (m_committed)
            return srFail;
        const TStoreResult r = m_engine->commitImport(m_dir, m_target, m_staged, NewIds);
        m_committed = r == srOk;
        return r;
    }

private:
    std::shared_ptr<TMaildirEngine> m_engine;
    TFolderId m_target;
    QByteArray m_dir;
    std::vector<TMaildirEngine::StagedMessage> m_staged;
    bool m_committed = false;
};

// ---------------------------------------------------------------------------------------------
// Connections.

class TMaildirFolder final : public IStoreFolder
{
public:
    TMaildirFolder(std::shared_ptr<TMaildirEngine> Engine, TFolderId Id) : m_engine(std::move(Engine)), m_id(Id) {}
    ~TMaildirFolder() override { m_engine->dropConnection(this); }

    TFolderId id() const { return m_id; }
    TMaildirEngine *engine() const { return m_engine.get(); }

    TStoreResult GetFolderProperties(FOLDERPROPS &Props) override { return m_engine->folderProps(m_id, Props); }
    TStoreResult GetMessageProperties(TMessageId Id, std::uint32_t, MESSAGEPROPS &Props) override
    {
        return m_engine->messageProps(m_id, Id, Props);
    }
    TStoreResult GetFirstMessage(std::uint32_t, std::uint32_t, TMessageId FirstId, MESSAGEPROPS &Props,
                                 HENUMSTORE &Enum) override
    {
        Enum = 0;
        Enumeration e;
        e.Last = FirstId > 0 ? FirstId - 1 : 0;
        const TStoreResult r = fill(e);
        if (r != srOk)
            return r;
        if (e.Page.empty())
            return srNoMore;
        Props = e.Page.front();
        e.Page.pop_front();
        e.Last = Props.dwMessageId;
        Enum = m_nextEnum++;
        m_enums[Enum] = std::move(e);
        return srOk;
    }
    TStoreResult GetNextMessage(HENUMSTORE Enum, std::uint32_t, MESSAGEPROPS &Props) override
    {
        auto it = m_enums.find(Enum);
        if (it == m_enums.end())
            return srInvalidArg;
        Enumeration &e = it->second;
        if (e.Page.empty() && !e.Ended) {
            const TStoreResult r = fill(e);
            if (r != srOk)
                return r;
        }
        if (e.Page.empty())
            return srNoMore;
        Props = e.Page.front();
        e.Page.pop_front();
        e.Last = Props.dwMessageId;
        return srOk;
    }
    TStoreResult GetMessageClose(HENUMSTORE Enum) override
    {
        if (Enum == 0)
            return srOk;
        return m_enums.erase(Enum) ? srOk : srInvalidArg;
    }
    TStoreResult OpenMessage(TMessageId Id, std::unique_ptr<QIODevice> &Stream) override
    {
        return m_engine->openMessage(m_id, Id, Stream);
    }
    TStoreResult SaveMessage(QIODevice &Stream, std::uint32_t State, TMessageId &NewId) override
    {
        return m_engine->saveMessage(m_id, Stream, State, NewId);
    }
    TStoreResult DeleteMessages(MESSAGEIDLIST Ids, std::uint32_t Flags, IProgressNotify *Progress) override
    {
        return m_engine->deleteMessages(m_id, Ids, (Flags & dmRemove) != 0, Progress);
    }
    TStoreResult MarkMessagesAsRead(bool Read, std::uint32_t, MESSAGEIDLIST Ids) override
    {
        return m_engine->markRead(m_id, Read, Ids);
    }
    TStoreResult Compact(std::uint32_t) override { return srOk; } // a Maildir has nothing to compact
    TStoreResult RegisterNotification(std::uint32_t, QObject *Receiver) override
    {
        return m_engine->registerReceiver(this, m_id, Receiver);
    }
    TStoreResult UnregisterNotification(std::uint32_t, QObject *Receiver) override
    {
        return m_engine->unregisterReceiver(this, m_id, Receiver);
    }

private:
    struct Enumeration {
        TMessageId Last = 0;
        std::deque<MESSAGEPROPS> Page;
        bool Ended = false;
    };
    TStoreResult fill(Enumeration &E)
    {
        const size_t before = E.Page.size();
        const TStoreResult r = m_engine->messagePage(m_id, E.Last, E.Page);
        if (r == srOk && E.Page.size() - before < size_t(kPageSize))
            E.Ended = true;
        return r;
    }

    std::shared_ptr<TMaildirEngine> m_engine;
    TFolderId m_id;
    std::map<HENUMSTORE, Enumeration> m_enums;
    HENUMSTORE m_nextEnum = 1;
};

class TMaildirNamespace final : public IStoreNamespace
{
public:
    explicit TMaildirNamespace(const QString &Root) : m_rootName(Root) {}
    ~TMaildirNamespace() override
    {
        if (m_engine)
            m_engine->dropConnection(this);
    }

    TStoreResult Initialize(std::uint32_t) override
    {
        if (m_engine)
            return srOk;
        TStoreResult r = srFail;
        const QString root = m_rootName.isEmpty() ? MailStoreRoot() : m_rootName;
        m_engine = TMaildirEngine::acquire(root, r);
        m_holder = r == srInUse ? storeHolder(root) : TStoreHolder();
        return m_engine ? srOk : r;
    }
    TStoreHolder Holder() const override { return m_holder; }
    TStoreResult OpenFolder(TFolderId Id, std::uint32_t, std::unique_ptr<IStoreFolder> &Folder) override
    {
        if (!m_engine)
            return srFail;
        const TStoreResult r = m_engine->checkOpenable(Id);
        if (r != srOk)
            return r;
        Folder = std::make_unique<TMaildirFolder>(m_engine, Id);
        return srOk;
    }
    TStoreResult GetFolderProperties(TFolderId Id, std::uint32_t, FOLDERPROPS &Props) override
    {
        return m_engine ? m_engine->folderProps(Id, Props) : srFail;
    }
    TStoreResult GetFirstSubFolder(TFolderId Parent, FOLDERPROPS &Props, HENUMSTORE &Enum) override
    {
        Enum = 0;
        if (!m_engine)
            return srFail;
        std::vector<FOLDERPROPS> children;
        const TStoreResult r = m_engine->childProps(Parent, children);
        if (r != srOk)
            return r;
        if (children.empty())
            return srNoMore;
        Props = children.front();
        Enum = m_nextEnum++;
        m_enums[Enum] = {std::move(children), 1};
        return srOk;
    }
    TStoreResult GetNextSubFolder(HENUMSTORE Enum, FOLDERPROPS &Props) override
    {
        auto it = m_enums.find(Enum);
        if (it == m_enums.end())
            return srInvalidArg;
        if (it->second.second >= it->second.first.size())
            return srNoMore;
        Props = it->second.first[it->second.second++];
        return srOk;
    }
    TStoreResult GetSubFolderClose(HENUMSTORE Enum) override
    {
        if (Enum == 0)
            return srOk;
        return m_enums.erase(Enum) ? srOk : srInvalidArg;
    }
    TStoreResult CreateFolder(TFolderId Parent, const std::string &Name, std::uint32_t, TFolderId &NewId) override
    {
        NewId = FOLDERID_NONE;
        return m_engine ? m_engine->createFolder(Parent, Name, NewId) : srFail;
    }
    TStoreResult RenameFolder(TFolderId Id, std::uint32_t, const std::string &NewName) override
    {
        return m_engine ? m_engine->renameFolder(Id, NewName) : srFail;
    }
    TStoreResult MoveFolder(TFolderId Id, TFolderId NewParent, std::uint32_t) override
    {
        return m_engine ? m_engine->moveFolder(Id, NewParent) : srFail;
    }
    TStoreResult DeleteFolder(TFolderId Id, std::uint32_t) override
    {
        return m_engine ? m_engine->deleteFolder(Id) : srFail;
    }
    TStoreResult CompactAll(std::uint32_t) override { return m_engine ? srOk : srFail; }
    TStoreResult CopyMoveMessages(IStoreFolder &Source, IStoreFolder &Target, MESSAGEIDLIST Ids, std::uint32_t Flags,
                                  IProgressNotify *Progress) override
    {
        auto *from = dynamic_cast<TMaildirFolder *>(&Source);
        auto *to = dynamic_cast<TMaildirFolder *>(&Target);
        if (!m_engine || !from || !to || from->engine() != m_engine.get() || to->engine() != m_engine.get())
            return srInvalidArg;
        return m_engine->copyMove(from->id(), to->id(), Ids, Flags & cmMoveMessages, Progress);
    }
    TStoreResult BeginImport(TFolderId Target, std::unique_ptr<IStoreImport> &Import) override
    {
        Import.reset();
        if (!m_engine)
            return srFail;
        QByteArray dir;
        const TStoreResult r = m_engine->beginImport(Target, dir);
        if (r == srOk)
            Import = std::make_unique<TMaildirImport>(m_engine, Target, dir);
        return r;
    }
    TStoreResult RegisterNotification(std::uint32_t, QObject *Receiver) override
    {
        return m_engine ? m_engine->registerReceiver(this, FOLDERID_NONE, Receiver) : srFail;
    }
    TStoreResult UnregisterNotification(std::uint32_t, QObject *Receiver) override
    {
        return m_engine ? m_engine->unregisterReceiver(this, FOLDERID_NONE, Receiver) : srFail;
    }

private:
    QString m_rootName;
    TStoreHolder m_holder;
    std::shared_ptr<TMaildirEngine> m_engine;
    std::map<HENUMSTORE, std::pair<std::vector<FOLDERPROPS>, size_t>> m_enums;
    HENUMSTORE m_nextEnum = 1;
};

} // namespace

std::unique_ptr<IStoreNamespace> CreateMaildirNamespace(const QString &Root)
{
    return std::make_unique<TMaildirNamespace>(Root);
}

void SetMaildirWatchEnabled(bool Enabled)
{
    g_watchEnabled = Enabled;
}

int SetMaildirLockWait(int Milliseconds)
{
    return g_lockWaitMs.exchange(std::max(0, Milliseconds));
}
