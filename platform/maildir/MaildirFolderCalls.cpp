/*
 * Implements the engine's folder namespace calls: reading a folder's properties and its children,
 * checking that it can be opened, and creating, renaming, moving and deleting folders stored as
 * Maildir++ directories side by side in the root. Each call works on m_folders under m_mutex and,
 * on most paths, refreshes from the disk first and flushes before it returns. Rename, move and the
 * first delete of a folder all go through relocateFolder, which renames the folder's directory and
 * those of its sub-folders, then rescans the tree and queues a notice. childProps gathers ids
 * under the lock and then calls folderProps for each one.
 */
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
    // its directories keep their times). Not while the checker adds its watch: the comparison
    // would wait for that (see Folder::WatchAdding), and the checker makes it next; the counts
    // are the index's meanwhile.
    if ((!f->Synced || (!f->Watched && f->Id != FOLDERID_ROOT)) && !f->WatchAdding)
        syncFolder(*f, false);
    loadCounts(*f);
    Props = FOLDERPROPS();
    Props.dwFolderId = f->Id;
    Props.sfType = f->Kind;
    // A negative Total or Unread is reported as 0 rather than wrapping to a huge unsigned count.
    Props.cMessage = std::uint32_t(std::max<qint64>(0, f->Total));
    Props.cUnread = std::uint32_t(std::max<qint64>(0, f->Unread));
    Props.szName = f->Id == FOLDERID_ROOT ? std::string() : f->Name.toStdString();
    // The sub-folder count comes from a scan of every known folder, with the root skipped.
    for (auto &[id, c] : m_folders)
        if (id != FOLDERID_ROOT && c.Parent == f->Id)
            ++Props.cSubFolders;
    return srOk;
}

TStoreResult TMaildirEngine::childProps(TFolderId Parent, std::vector<FOLDERPROPS> &Out)
{
    std::vector<TFolderId> ids;
    {
        // The lock is held only while ids are gathered and sorted, and it is released before the
        // loop below because folderProps takes m_mutex itself.
        std::lock_guard<std::mutex> lock(m_mutex);
        refresh();
        flush();
        if (!folder(Parent))
            return srNotFound;
        for (auto &[id, f] : m_folders)
            if (id != FOLDERID_ROOT && f.Parent == Parent)
                ids.push_back(id);
        // Special kinds from 0 to sfDrafts sort first, in kind order, and every other folder gets
        // rank 100 and sorts by name after them, so a Drafts folder comes before one named
        // "Archive".
        auto rank = [](const Folder &f) { return f.Kind >= 0 && f.Kind <= sfDrafts ? f.Kind : 100; };
        std::sort(ids.begin(), ids.end(), [&](TFolderId a, TFolderId b) {
            const Folder &fa = m_folders[a], &fb = m_folders[b];
            if (rank(fa) != rank(fb))
                return rank(fa) < rank(fb);
            return fa.Name < fb.Name;
        });
    }
    Out.clear();
    // A folder that is gone by the time folderProps looks for it is left out of Out; this does not
    // make the call fail.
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
    Folder *f = currentFolder(Id);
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
    // Empty names and names with any control character below 0x20 are refused.
    if (name.isEmpty() || std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; }))
        return srInvalidArg;
    if (isInboxName(Parent, name))
        return srReservedName;
    if (!takesChildren(*parent))
        return srInvalidArg;
    for (auto &[id, f] : m_folders)
        if (id != FOLDERID_ROOT && f.Parent == Parent && f.Name == name)
            return srExists;
    // The directory name is the parent's child prefix, a dot and the encoded name, and a name
    // longer than 255 bytes is refused.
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
    // Syncs the root so that the new directory entry is on disk before the rescan gives it an id.
    fsyncPath(m_root);
    scanTree(true);
    // The rescan assigns the id, so the new folder is found by its directory name, then synced
    // from scratch.
    for (auto &[id, f] : m_folders)
        if (f.Dir == dir) {
            f.Synced = false;
            syncFolder(f, true);
            NewId = id;
        }
    // If the scan did not take up the new directory, it is removed so that no stray folder is left
    // behind.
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
    // Pairs each old directory with its new one: the folder's own pair comes first, and each
    // sub-folder keeps what follows the old prefix, so with oldDir ".A", a sub-folder ".A.B" and
    // NewDir ".C", the sub-folder goes to ".C.B".
    std::vector<std::pair<QByteArray, QByteArray>> moves{{oldDir, NewDir}};
    for (TFolderId id : subtree(F.Id)) {
        const QByteArray d = m_folders[id].Dir;
        moves.emplace_back(d, NewDir + d.mid(oldDir.size()));
    }
    // Every target is checked before anything is renamed, so a name that is too long or already
    // taken fails with nothing moved.
    for (auto &[from, to] : moves)
        if (to.size() > 255 || pathExists(m_root + "/" + to))
            return to.size() > 255 ? srInvalidArg : srExists;
    // The folder first, then its sub-folders (Maildir++ keeps them side by side in the root).
    std::sort(moves.begin() + 1, moves.end(), [](auto &a, auto &b) { return a.first.size() < b.first.size(); });
    bool partial = false;
    for (size_t i = 0; i < moves.size(); ++i) {
        if (renameNoReplace(m_root + "/" + moves[i].first, m_root + "/" + moves[i].second) != 0) {
            // The folder itself moves first, so when its rename fails nothing has moved yet.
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
    // The notice is queued only if the folder's id is still known after the rescan.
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
    // The root and special folders cannot be renamed.
    if (Id == FOLDERID_ROOT || f->Kind != sfNotSpecial)
        return srFail;
    const QString name = QString::fromStdString(NewName);
    if (name.isEmpty() || std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; }))
        return srInvalidArg;
    if (name == f->Name)
        return srOk;
    if (isInboxName(f->Parent, name))
        return srReservedName;
    // Checks for a clash with sibling names, leaving out the folder itself.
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
    // A folder cannot be moved into itself or into one of its own descendants.
    if (Id == FOLDERID_ROOT || f->Kind != sfNotSpecial || NewParent == Id || isAncestor(Id, NewParent))
        return srFail;
    // When the folder is already under that parent, the call succeeds without touching the disk.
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
    // A folder outside Deleted is moved into Deleted, and only a folder already inside it is
    // removed from the disk.
    if (!insideKind(*f, sfDeleted)) {
        if (!specialFolder(sfDeleted) && ensureSpecialFolders())
            scanTree(true);
        Folder *deleted = specialFolder(sfDeleted);
        // f is looked up again because the scan above can change m_folders.
        f = folder(Id);
        if (!deleted || !f)
            return srIoError;
        // Into Deleted, under a free name.
        QString name = f->Name;
        // Tries Name, then "Name (2)", "Name (3)" and so on, until one clashes neither with a
        // known child of Deleted nor with a directory on disk.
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
    // Every directory gets its removal attempt even after one fails, and ok records whether any of
    // them failed.
    for (TFolderId v : victims) {
        const QByteArray path = folderPath(m_folders[v]);
        if (!removeTree(path))
            ok = false;
    }
    fsyncPath(m_root);
    // The rescan drops the removed folders from m_folders.
    scanTree(true);
    flush();
    return ok ? srOk : srIoError;
}

} // namespace maildir
