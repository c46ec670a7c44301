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

namespace maildir {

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
        id = m_ids.allocFolderId();
    if (id < 0)
        return -1;
    m_ids.adoptFolderId(id); // an id from a folder file newer than our counters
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
        if (id > 0)
            m_ids.adoptFolderId(id);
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
        f.Indexed = old->second.Indexed;
        f.IndexQueued = old->second.IndexQueued;
        f.Indexing = old->second.Indexing;
        f.ResyncAfter = old->second.ResyncAfter;
        f.Unlisted = old->second.Unlisted;
        f.Deferred = std::move(old->second.Deferred);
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
        // A large folder that its first reading will list is watched by that reading, just
        // before it lists the folder: watching a directory of many thousand files costs the
        // kernel tens of milliseconds, which the start or the GUI thread need not wait for.
        // So is a large folder that the start takes from the index as it is: the checker thread
        // watches it, and until then each look at it compares its directories' times.
        if (watchedByFirstReading(f)) {
        } else if (m_starting && m_watch.fd() >= 0 && holdsManyFiles(folderPath(f), g_inlineIndexFiles.load())) {
            m_watchWanted.insert(id);
        } else {
            f.Watched = watchFolder(f);
        }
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
    publishFolderDirs();
    if (Notify) {
        for (TFolderId id : gone) {
            m_notices.queueFolderGone(id);
            queueFolder(fnFolderDeleted, id);
        }
        for (TFolderId id : added)
            queueFolder(fnNewFolder, id);
    }
}

void TMaildirEngine::publishFolderDirs()
{
    std::unordered_map<TFolderId, QByteArray> dirs;
    for (const auto &[id, f] : m_folders)
        if (id != FOLDERID_ROOT)
            dirs.emplace(id, folderPath(f));
    m_locator.publish(std::move(dirs));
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

} // namespace maildir
