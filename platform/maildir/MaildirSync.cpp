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
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace maildir {

// ---------------------------------------------------------------------------------------------
// Reconciling the index with the disk.

// A directory's size grows with the names it holds (a Maildir name takes some 50-70 bytes on
// ext4; reckoned here at 128, so that a folder is rather listed than wrongly sent away). A
// directory of a few blocks is never taken for a large one.
bool TMaildirEngine::holdsManyFiles(const QByteArray &Base, int Limit)
{
    constexpr qint64 kBytesPerName = 128;
    constexpr qint64 kSmallDirBytes = 64 * 1024;
    qint64 bytes = 0;
    for (const char *sub : {"/cur", "/new"}) {
        struct stat st{};
        if (::stat((Base + sub).constData(), &st) == 0)
            bytes += st.st_size;
    }
    return bytes > kSmallDirBytes && bytes / kBytesPerName > qint64(std::max(0, Limit));
}

bool TMaildirEngine::watchedByFirstReading(const Folder &F)
{
    if (F.Indexed || F.Indexing || m_watch.fd() < 0)
        return false;
    const QByteArray base = folderPath(F);
    auto rec = m_indexFolders.find(F.Id);
    if (rec != m_indexFolders.end() && rec->second.CurMtime && rec->second.CurMtime == mtimeNs(base + "/cur")
        && rec->second.NewMtime == mtimeNs(base + "/new"))
        return false; // taken from the index as it is: no reading comes
    return holdsManyFiles(base, g_inlineIndexFiles.load());
}

bool TMaildirEngine::watchUnlocked(Folder &F, std::unique_lock<std::mutex> &Lock)
{
    const TFolderId id = F.Id;
    const QByteArray base = folderPath(F);
    Lock.unlock();
    const int cur = m_watch.add(base + "/cur", kFileMask);
    const int nw = m_watch.add(base + "/new", kFileMask);
    Lock.lock();
    // Its events count from here; the listing that follows sees what came before.
    Folder *f = messageFolder(id);
    if (!f || f != &F || folderPath(*f) != base)
        return false;
    if (cur >= 0)
        m_wds[cur] = {id, 0};
    if (nw >= 0)
        m_wds[nw] = {id, 1};
    f->Watched = cur >= 0 && nw >= 0;
    return true;
}

bool TMaildirEngine::takeFileInfo(TIndexMessage &M, const TMessageFileInfo &Info)
{
    if (!Info.Ok)
        return false;
    M.Size = Info.Size;
    M.Received = Info.Received;
    M.Sent = Info.Header.Sent;
    M.Priority = Info.Header.Level;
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

void TMaildirEngine::relistMissing(const QByteArray &Base, const std::vector<TIndexMessage> &Rows,
                                   std::vector<NewFile> &Disk)
{
    const auto byUniq = [](const NewFile &A, const NewFile &B) { return A.Uniq < B.Uniq; };
    std::unordered_set<QByteArray> missing;
    for (const TIndexMessage &m : Rows)
        if (!std::binary_search(Disk.begin(), Disk.end(), NewFile{m.Uniq, false, {}}, byUniq))
            missing.insert(m.Uniq);
    bool found = false;
    std::vector<QByteArray> names;
    for (int look = 0; look < 2 && !missing.empty(); ++look) {
        for (int sub = 0; sub < 2; ++sub) {
            if (!listFiles(Base + (sub ? "/new" : "/cur"), names))
                break; // not now: the rows whose files were not found go as before
            for (QByteArray &name : names) {
                TMaildirFileName fn = MaildirSplitFileName(name);
                // A trashed file's row goes; the first name found of a file renamed meanwhile
                // between cur/ and new/ stands (its next one comes through the watch).
                if (MaildirIsTrashed(fn.Suffix) || !missing.erase(fn.Uniq))
                    continue;
                Disk.push_back(NewFile{std::move(fn.Uniq), sub == 1, std::move(fn.Suffix)});
                found = true;
            }
        }
    }
    if (found)
        std::sort(Disk.begin(), Disk.end(), byUniq);
}

std::vector<std::string> TMaildirEngine::filePaths(const Folder &F, const std::vector<NewFile> &Files) const
{
    // Built straight into each string: a first reading makes one per file of the folder.
    const QByteArray base = folderPath(F);
    std::vector<std::string> paths(Files.size());
    for (size_t i = 0; i < Files.size(); ++i) {
        const NewFile &file = Files[i];
        std::string &path = paths[i];
        path.reserve(size_t(base.size() + 5 + file.Uniq.size() + file.Suffix.size()));
        path.append(base.constData(), size_t(base.size()))
            .append(file.InNew ? "/new/" : "/cur/")
            .append(file.Uniq.constData(), size_t(file.Uniq.size()))
            .append(file.Suffix.constData(), size_t(file.Suffix.size()));
    }
    return paths;
}

void TMaildirEngine::syncFolder(Folder &F, bool Force, std::unique_lock<std::mutex> *Lock)
{
    if (F.Id == FOLDERID_ROOT)
        return;
    if (F.Indexing || (F.IndexQueued && !Lock)) {
        // Its first reading ends with the disk as it was listed then, and the watch's events
        // since: a forced look follows it.
        F.ResyncAfter = F.ResyncAfter || Force;
        return;
    }
    F.IndexQueued = false;
    const QByteArray base = folderPath(F);
    const qint64 curTime = mtimeNs(base + "/cur");
    const qint64 newTime = mtimeNs(base + "/new");
    auto rec = m_indexFolders.find(F.Id);
    if (!Force && rec != m_indexFolders.end() && rec->second.CurMtime && rec->second.CurMtime == curTime
        && rec->second.NewMtime == newTime) {
        F.Synced = true;
        F.Indexed = true;
        return;
    }
    // The files on disk sorted by their unique parts: a sorted array is quicker to build than a
    // hash map for a folder of 100,000 files, and new files are stored in that order anyway.
    std::vector<NewFile> disk;
    std::vector<std::pair<bool, QByteArray>> duplicates;
    std::vector<QByteArray> names[2];
    const auto byUniq = [](const NewFile &A, const NewFile &B) { return A.Uniq < B.Uniq; };
    const auto onDisk = [&](const QByteArray &Uniq) -> const NewFile * {
        const auto it = std::lower_bound(disk.begin(), disk.end(), NewFile{Uniq, false, {}}, byUniq);
        return it != disk.end() && it->Uniq == Uniq ? &*it : nullptr;
    };
    // A directory that cannot be read now is not an empty one: leave the index alone and try
    // again at the next use of the folder.
    const auto listDisk = [&] { return listFiles(base + "/cur", names[0]) && listFiles(base + "/new", names[1]); };
    const auto mapDisk = [&] {
        disk.reserve(names[0].size() + names[1].size());
        for (int sub = 0; sub < 2; ++sub) {
            for (QByteArray &name : names[sub]) {
                TMaildirFileName fn = MaildirSplitFileName(name);
                if (MaildirIsTrashed(fn.Suffix))
                    continue; // left for the client that trashed it; a row it had goes below
                disk.push_back(NewFile{std::move(fn.Uniq), sub == 1, std::move(fn.Suffix)});
            }
            names[sub] = {};
        }
        // Of two files with one unique part the first listed (cur/ before new/) keeps it.
        std::stable_sort(disk.begin(), disk.end(), byUniq);
        auto kept = disk.begin();
        for (auto it = disk.begin(); it != disk.end(); ++it) {
            if (kept != disk.begin() && (kept - 1)->Uniq == it->Uniq)
                duplicates.emplace_back(it->InNew, it->Uniq + it->Suffix);
            else if (kept++ != it)
                *(kept - 1) = std::move(*it);
        }
        disk.erase(kept, disk.end());
    };
    if (Lock && !F.Indexed) {
        // A first reading that may wait: the disk is listed without the engine's lock (the
        // folder counts as being read meanwhile, so its watch events wait for the reading).
        const TFolderId id = F.Id;
        F.Indexing = true;
        if (!F.Watched && m_watch.fd() >= 0 && !watchUnlocked(F, *Lock)) {
            if (Folder *f = messageFolder(id)) {
                f->Indexing = false;
                queueIndexing(*f); // the tree was read again meanwhile: the reading starts over
            }
            m_indexEnded.notify_all();
            return;
        }
        Lock->unlock();
        const bool listed = listDisk();
        if (listed)
            mapDisk();
        Lock->lock();
        Folder *f = messageFolder(id);
        if (f)
            f->Indexing = false;
        if (!f || !listed || f != &F || f->Dir.isEmpty() != F.Dir.isEmpty() || folderPath(*f) != base) {
            // The tree was read again meanwhile: the reading starts over.
            if (f && listed)
                queueIndexing(*f);
            m_indexEnded.notify_all();
            return;
        }
    } else {
        // Listing a folder of many thousand files takes tens of milliseconds: a start or the GUI
        // thread leaves a folder that plainly is one to the indexer without listing it.
        if (!Lock && !F.Indexed && holdsManyFiles(base, g_inlineIndexFiles.load())) {
            queueIndexing(F);
            return;
        }
        if (!listDisk())
            return;
        if (!Lock && !F.Indexed && names[0].size() + names[1].size() > size_t(std::max(0, g_inlineIndexFiles.load()))) {
            // A large folder's first reading in this run is the indexer thread's, even when few
            // of its files are new: comparing them with the index is no work for a start or the GUI.
            queueIndexing(F);
            return;
        }
        mapDisk();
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
    relistMissing(base, rows, disk);
    std::unordered_set<QByteArray> known;
    known.reserve(rows.size());
    // A file that is there but could not be read now (or is still empty) must be looked at
    // again: then the index may not be trusted on the directory times alone.
    bool complete = true;
    for (TIndexMessage &m : rows) {
        const NewFile *file = onDisk(m.Uniq);
        if (!file) {
            rowRemoved(F, m);
            continue;
        }
        known.insert(m.Uniq);
        TIndexMessage changed = m;
        changed.InNew = file->InNew;
        changed.Suffix = file->Suffix;
        // An empty file was probably caught while being written in place (a copy into new/):
        // its content is read again, as its directory's time does not change with it.
        if (m.Size == 0 && !takeFileInfo(changed, ReadMessageFileInfo(filePath(F, changed).toStdString())))
            complete = false;
        if (changed.InNew != m.InNew || changed.Suffix != m.Suffix || contentDiffers(m, changed))
            rowChanged(F, m, changed);
    }
    // Two files with one unique part (a copy made by hand): the second gets its own name.
    std::vector<NewFile> files;
    files.reserve(disk.size() - std::min(disk.size(), known.size()) + duplicates.size());
    for (auto &[inNew, name] : duplicates) {
        const TMaildirFileName fn = MaildirSplitFileName(name);
        const QByteArray uniq = MaildirNewUniq();
        if (renameNoReplace(filePath(F, inNew, name), filePath(F, inNew, uniq + fn.Suffix)) == 0)
            files.push_back(NewFile{uniq, inNew, fn.Suffix});
    }
    for (NewFile &file : disk)
        if (known.empty() || !known.count(file.Uniq)) // a first reading knows none
            files.push_back(std::move(file));
    // What the comparison with the index needed goes before the files are read: a folder of a
    // million files would hold it, tens of megabytes, through the whole reading.
    disk = {};
    known = {};
    rows = {};
    // Stored in the order of their unique names (their ids rising in it), so that the index's
    // tables and its index by name grow at their ends: a commit then writes few pages. Only the
    // renamed copies come out of that order.
    if (!duplicates.empty())
        std::sort(files.begin(), files.end(), byUniq);
    std::vector<std::string> paths = filePaths(F, files);
    // A large folder's first reading is too long for one hold of the engine's lock (the GUI
    // thread may be waiting for it): it is read in batches, by the indexer thread or by a
    // listing that waits for it.
    const bool inBatches = !F.Indexed && files.size() > size_t(std::max(0, g_inlineIndexFiles.load())) && m_txDepth == 1;
    if (inBatches && !Lock) {
        commitTx();
        queueIndexing(F);
        return;
    }
    // The first look at a new file makes its row's record too, so that the list reads no file.
    // The rows go into the index while later files are still being read.
    const std::shared_ptr<const IMessageRecorder> recorder = MessageRecorder();
    TMessageRecordMaker maker;
    if (recorder)
        maker = [&recorder](const QByteArray &Bytes, bool Whole, bool &NeedMore, std::uint64_t &Progress) {
            return recorder->Record(Bytes, Whole, NeedMore, Progress);
        };
    bool recordsKept = recorder && !files.empty() && useRowCacheKey(recorder->Key());
    m_ids.reserveMessageIds(files.size());
    if (inBatches) {
        if (!commitTx()) {
            F.Total = F.Unread = -1;
            return;
        }
        const TFolderId id = F.Id;
        F.Indexing = true;
        const bool stored = indexInBatches(id, std::move(files), std::move(paths), recordsKept, complete, *Lock);
        Folder *f = messageFolder(id); // the tree may have been read again meanwhile
        if (f) {
            f->Indexing = false;
            const bool resync = f->ResyncAfter;
            f->ResyncAfter = false;
            std::vector<TWatchEvent> deferred = std::move(f->Deferred);
            f->Deferred.clear();
            if (stored && beginTx()) {
                recordMtimes(*f, complete ? curTime : 0, complete ? newTime : 0);
                if (commitTx()) {
                    f->Synced = f->Indexed = true;
                    f->Unlisted = false;
                }
            }
            // What other programs did meanwhile, as the watch told it.
            if (!deferred.empty())
                processEvents(std::move(deferred));
            if (Folder *again = messageFolder(id); again && resync && again->Indexed)
                syncFolder(*again, true);
        }
        m_indexEnded.notify_all();
        return;
    }
    ReadMessageFileInfos(paths, maker, [&](size_t i, TMessageFileInfo &info) {
        TIndexMessage m;
        return !newFileRow(F.Id, files[i], info, m, complete) || storeNewRow(F, m, info.Record, recordsKept, true);
    });
    recordMtimes(F, complete ? curTime : 0, complete ? newTime : 0);
    if (commitTx()) {
        F.Synced = true;
        F.Indexed = true;
        F.Unlisted = false;
    } else {
        F.Total = F.Unread = -1;
        m_notices.clear();
    }
    // Events that came while the disk was listed without the lock.
    if (!F.Deferred.empty()) {
        std::vector<TWatchEvent> deferred = std::move(F.Deferred);
        F.Deferred.clear();
        processEvents(std::move(deferred));
    }
}

bool TMaildirEngine::indexInBatches(TFolderId Id, std::vector<NewFile> Files, std::vector<std::string> Paths,
                                    bool RecordsKept, bool &Complete, std::unique_lock<std::mutex> &Lock)
{
    const QByteArray dir = messageFolder(Id)->Dir;
    // Rows read for an index that has been rebuilt meanwhile are not stored in the new one.
    const std::uint64_t generation = m_indexGeneration.load();
    const std::shared_ptr<const IMessageRecorder> recorder = RecordsKept ? MessageRecorder() : nullptr;
    const std::uint64_t key = recorder ? recorder->Key() : 0;
    TMessageRecordMaker maker;
    if (recorder)
        maker = [&recorder](const QByteArray &Bytes, bool Whole, bool &NeedMore, std::uint64_t &Progress) {
            return recorder->Record(Bytes, Whole, NeedMore, Progress);
        };
    RecordsKept = RecordsKept && recorder;
    // Each copy of the log into the database syncs it: with the log left to grow, the rows of a
    // large folder go in at the speed the files are read. The indexer thread copies it once the
    // readings are over.
    if (!m_logHeld)
        m_logHeld = m_index.setAutoCheckpoint(false);
    ++m_batchReadings;
    ++m_batchReadingsBegun;
    struct TReadingEnd {
        TMaildirEngine &Engine;
        std::unique_lock<std::mutex> &Lock;
        ~TReadingEnd()
        {
            if (!Lock.owns_lock())
                Lock.lock(); // left by an exception while the files were read
            --Engine.m_batchReadings;
            if (Engine.m_logHeld)
                Engine.wakeIndexer();
        }
    } readingEnd{*this, Lock};
    std::vector<std::pair<NewFile, TMessageFileInfo>> batch;
    batch.reserve(kIndexBatchRows);
    bool ok = true;
    size_t stored = 0;
    const auto store = [&] {
        // Records of other settings (changed meanwhile) are not kept.
        RecordsKept = RecordsKept && rowCacheKeyIs(key);
        ok = ok && m_indexGeneration.load() == generation && storeNewRows(Id, dir, batch, RecordsKept, Complete);
        stored += batch.size();
        batch.clear();
        flush(); // the counts so far
    };
    Lock.unlock();
    ReadMessageFileInfos(Paths, maker, [&](size_t i, TMessageFileInfo &Info) {
        // The file has been read: its path goes (the readers are done with it), so that a
        // large folder's paths do not all stay until the last file is read.
        std::string().swap(Paths[i]);
        batch.emplace_back(std::move(Files[i]), std::move(Info));
        if (batch.size() < kIndexBatchRows)
            return true;
        Lock.lock();
        store();
        const bool listed = handOverBatch(Id, Lock);
        Lock.unlock();
        indexBatchStored(Id, stored);
        // A listing that reads the folder itself and wants no more rows leaves the rest to
        // the indexer thread (streamMessageRows).
        return ok && !m_stopIndexing && listed;
    });
    Lock.lock();
    const bool all = ok && !m_stopIndexing && stored + batch.size() == Files.size();
    if (!batch.empty())
        store();
    return all && ok;
}

bool TMaildirEngine::storeNewRows(TFolderId Id, const QByteArray &Dir,
                                  std::vector<std::pair<NewFile, TMessageFileInfo>> &Batch, bool &RecordsKept,
                                  bool &Complete)
{
    Folder *f = messageFolder(Id);
    if (!f || f->Dir != Dir || !beginTx())
        return false; // gone or moved: its next use reads it again
    bool ok = true;
    std::vector<TIndexMessage> rows;
    std::vector<QByteArray> records;
    rows.reserve(Batch.size());
    records.reserve(Batch.size());
    for (auto &[file, info] : Batch) {
        TIndexMessage m;
        if (!newFileRow(Id, file, info, m, Complete))
            continue;
        rows.push_back(std::move(m));
        records.push_back(RecordsKept ? info.Record : QByteArray());
    }
    // Many rows to a statement; from a statement the index refuses on, one by one (a record the
    // index cannot take then goes without it).
    const TMessageId after = f->LastAdded;
    const size_t together = rowsAddedQuietly(*f, rows, records);
    std::vector<bool> withRecords(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        bool withRecord = !records[i].isEmpty();
        if (i >= together && !storeNewRow(*f, rows[i], records[i], RecordsKept, false, &withRecord)) {
            ok = false;
            rows.resize(i);
            break;
        }
        withRecords[i] = withRecord;
    }
    // The rows as stored, for the listings of the folder under way.
    const bool offer = listingsOf(Id);
    std::vector<StoredRow> stored;
    if (offer && ok) {
        stored.reserve(rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            stored.push_back(StoredRow{std::move(rows[i]), withRecords[i] ? std::move(records[i]) : QByteArray()});
    }
    if (!commitTx()) {
        f->Total = f->Unread = -1;
        return false;
    }
    if (ok && offer)
        offerStoredRows(Id, after, stored);
    return ok;
}

bool TMaildirEngine::newFileRow(TFolderId Folder, const NewFile &File, const TMessageFileInfo &Info, TIndexMessage &M,
                                bool &Complete)
{
    if (!Info.Ok) {
        if (Info.Error != ENOENT && Info.Error != ELOOP && Info.Error != EINVAL)
            Complete = false;
        return false;
    }
    M.Folder = Folder;
    M.Uniq = File.Uniq;
    M.InNew = File.InNew;
    M.Suffix = File.Suffix;
    M.State = MaildirStateFromName(M.InNew, M.Suffix);
    if (!takeFileInfo(M, Info))
        Complete = false; // empty: probably caught while being written in place
    return true;
}

bool TMaildirEngine::storeNewRow(Folder &F, TIndexMessage &M, const QByteArray &Record, bool &RecordsKept, bool Notify,
                                 bool *RecordStored)
{
    // The record goes in with its row: one write of the row rather than two.
    const bool withRecord = RecordsKept && !Record.isEmpty();
    bool added = rowAddedQuietly(F, M, withRecord ? Record : QByteArray());
    if (RecordStored)
        *RecordStored = added && withRecord;
    if (!added && withRecord) {
        RecordsKept = false;
        added = rowAddedQuietly(F, M);
    }
    if (added && Notify)
        queueIds(WM_NEWMSGS, F.Id, M.Id);
    return added;
}

void TMaildirEngine::queueIndexing(Folder &F)
{
    F.IndexQueued = true;
    wakeIndexer();
}

void TMaildirEngine::wakeIndexer()
{
    if (m_stopIndexing)
        return; // the engine is going: a thread started now would never be joined
    if (!m_indexer.joinable())
        m_indexer = std::thread([this] { runIndexer(); });
    m_indexWanted.notify_all();
}

void TMaildirEngine::checkpointHeldLog(std::unique_lock<std::mutex> &Lock)
{
    const QByteArray path = m_root + "/" + kIndexName;
    const std::uint64_t begun = m_batchReadingsBegun;
    Lock.unlock();
    CheckpointIndexFile(path);
    Lock.lock();
    // A reading that began meanwhile keeps the log as it is (what it wrote may not be copied
    // yet): the indexer copies it again once that reading is over.
    if (m_batchReadings == 0 && m_batchReadingsBegun == begun && m_logHeld) {
        m_index.setAutoCheckpoint(true);
        m_logHeld = false;
    }
}

void TMaildirEngine::indexingLetGo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_indexWanted.notify_all();
}

void TMaildirEngine::runIndexer()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopIndexing) {
        if (m_logHeld && m_batchReadings == 0) {
            checkpointHeldLog(lock);
            continue;
        }
        Folder *next = nullptr;
        for (auto &[id, f] : m_folders)
            if (f.IndexQueued && !f.Indexing && !next && !g_indexingHeld)
                next = &f;
        if (!next) {
            m_indexWanted.wait(lock);
            continue;
        }
        syncFolder(*next, false, &lock);
        flush();
        m_indexEnded.notify_all(); // also when it was not read after all (a directory unreadable)
    }
}

Folder *TMaildirEngine::indexedFolder(TFolderId Id, std::unique_lock<std::mutex> &Lock)
{
    for (int tries = 0;;) {
        repairIndex();
        Folder *f = messageFolder(Id);
        if (!f || (f->Indexed && !f->Indexing))
            return f;
        if (f->Indexing) {
            m_indexEnded.wait(Lock);
            continue;
        }
        if (tries++ == 3)
            return f; // the disk will not be read now: the caller takes the folder as it is
        // Nobody reads it now (queued, or never looked at): read here.
        syncFolder(*f, false, &Lock);
        flush();
    }
}

void TMaildirEngine::syncAll(bool Force)
{
    for (auto &[id, f] : m_folders)
        if (id != FOLDERID_ROOT && (Force || !f.Synced))
            syncFolder(f, Force);
}

namespace {

// Another program may put a new version of a message in place under a name the index knows (a
// rewrite through tmp/ and a rename over the old file): its size or time tell it from a rename,
// which changes neither.
bool fileTimeOrSizeDiffers(const QByteArray &Path, const TIndexMessage &Row)
{
    struct stat st{};
    if (::stat(Path.constData(), &st) != 0)
        return false;
    const qint64 mtimeMs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return std::uint32_t(std::min<qint64>(st.st_size, 0xffffffffLL)) != Row.Size || mtimeMs != Row.Received;
}

} // namespace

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
    if (D.ContentChanged || row->Size == 0 || fileTimeOrSizeDiffers(path, *row))
        takeFileInfo(changed, ReadMessageFileInfo(path.toStdString()));
    if (changed.InNew != row->InNew || changed.Suffix != row->Suffix || contentDiffers(*row, changed))
        rowChanged(F, *row, changed);
    return true;
}

void TMaildirEngine::refresh()
{
    repairIndex();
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
    // The GUI thread does not wait while another thread holds the lock (a folder's first
    // reading compares a large listing with the index): it looks again shortly, and the events
    // stay queued meanwhile (any call taking the lock reads them first).
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        m_notifier->setEnabled(false);
        QTimer::singleShot(kWatchRetryMs, m_notifier.get(), [this] { m_notifier->setEnabled(true); });
        return;
    }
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
            if (Folder *f = folder(target.Folder); f && f->Indexing) {
                // Its first reading is under way without the engine's lock: taken when it ends.
                f->Deferred.push_back(e);
                continue;
            }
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
        // Still renaming after all those looks: find the files by their names instead. A listing
        // made while names change can miss a file (its entry moved behind the listing's place),
        // so a file not found is looked for in a second and third listing before its row goes.
        std::map<QByteArray, DirtyFile> onDisk;
        std::vector<QByteArray> names;
        bool listed = true;
        for (int look = 0; look < 3 && !settled && listed && onDisk.size() < uniqs.size(); ++look) {
            for (int sub = 0; sub < 2 && listed; ++sub) {
                listed = listFiles(folderPath(*f) + (sub ? "/new" : "/cur"), names);
                for (const QByteArray &name : names) {
                    const TMaildirFileName fn = MaildirSplitFileName(name);
                    if (uniqs.count(fn.Uniq))
                        onDisk[fn.Uniq].Candidates.emplace_back(sub == 1, fn.Suffix);
                }
            }
        }
        if (!listed) { // not now: the folder is listed afresh at its next use
            f->Synced = false;
            recordMtimes(*f, 0, 0);
            continue;
        }
        for (const QByteArray &uniq : uniqs) {
            auto found = onDisk.find(uniq);
            if (found != onDisk.end()) {
                // Listed, but renamed again before it could be looked at: the file is there, and
                // the watch tells its next name; the folder is listed afresh at its next use.
                if (!reconcileFile(*f, uniq, found->second)) {
                    f->Synced = false;
                    recordMtimes(*f, 0, 0);
                }
                continue;
            }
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
    // Counting a million rows takes the index a few hundred milliseconds, too long for the GUI
    // thread that asks for a folder's properties: a large folder's counts are the ones the index
    // keeps beside its rows, read at once, and the checker thread counts the rows to make sure
    // (what it finds otherwise comes with fnUnreadChanged). One being read for the first time
    // tells its counts as its rows go in. One whose watch the checker adds now is a large one,
    // and its directories are not looked at meanwhile (Folder::WatchAdding).
    if (!F.Indexing && !F.IndexQueued
        && (F.WatchAdding || holdsManyFiles(folderPath(F), g_inlineCountFiles.load()))) {
        bool ok = false;
        const auto [total, unread] = m_index.keptCounts(F.Id, &ok);
        if (ok) {
            F.Total = total;
            F.Unread = unread;
        }
        if (m_countsWanted.insert(F.Id).second)
            wakeChecker();
        return;
    }
    readCounts(F);
}

void TMaildirEngine::settleCounts(Folder &F, std::pair<std::uint32_t, std::uint32_t> Counted)
{
    bool ok = false;
    if ((m_index.keptCounts(F.Id, &ok) != Counted || !ok) && beginTx()) {
        m_index.setKeptCounts(F.Id, Counted.first, Counted.second);
        commitTx();
    }
    if (F.Total == qint64(Counted.first) && F.Unread == qint64(Counted.second))
        return;
    F.Total = Counted.first;
    F.Unread = Counted.second;
    m_countsChanged.insert(F.Id);
}

void TMaildirEngine::readCounts(Folder &F)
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
    ++m_countChanges;
    if (F.Total >= 0) {
        F.Total = std::max<qint64>(0, F.Total + DTotal);
        F.Unread = std::max<qint64>(0, F.Unread + DUnread);
    }
    m_countsChanged.insert(F.Id);
}

bool TMaildirEngine::rowAdded(Folder &F, TIndexMessage &M)
{
    if (!rowAddedQuietly(F, M))
        return false;
    queueIds(WM_NEWMSGS, F.Id, M.Id);
    return true;
}

size_t TMaildirEngine::rowsAddedQuietly(Folder &F, std::vector<TIndexMessage> &Ms, const std::vector<QByteArray> &Records)
{
    size_t ready = 0;
    for (; ready < Ms.size(); ++ready) {
        Ms[ready].Id = m_ids.allocMessageId();
        Ms[ready].Folder = F.Id;
        if (Ms[ready].Id < 0)
            break;
    }
    const size_t added = m_index.insertMessages(std::span(Ms).first(ready), std::span(Records).first(ready));
    if (added == 0)
        return 0;
    F.LastAdded = Ms[added - 1].Id;
    int unread = 0;
    for (size_t i = 0; i < added; ++i) {
        if (Ms[i].Size == 0)
            m_emptyFiles.insert(F.Id);
        unread += (Ms[i].State & stUnread) ? 1 : 0;
    }
    adjustCounts(F, int(added), unread);
    return added;
}

bool TMaildirEngine::rowAddedQuietly(Folder &F, TIndexMessage &M, const QByteArray &Record)
{
    M.Id = m_ids.allocMessageId();
    M.Folder = F.Id;
    if (M.Id < 0 || !m_index.insertMessage(M, Record))
        return false;
    F.LastAdded = M.Id;
    if (M.Size == 0)
        m_emptyFiles.insert(F.Id);
    adjustCounts(F, 1, (M.State & stUnread) ? 1 : 0);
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
    // The index keeps the rank (an index of an older version: the three steps, 1, 3 or 5).
    p.priorityLevel = M.Priority;
    p.priority = M.Priority <= 2 ? 1 : M.Priority == 3 ? 3 : 5;
    p.ftReceived = M.Received;
    p.ftSent = M.Sent;
    return p;
}

void TMaildirEngine::flush()
{
    for (TFolderId id : m_countsChanged)
        if (m_folders.count(id))
            queueFolder(fnUnreadChanged, id);
    m_countsChanged.clear();
    m_notices.flush();
}

} // namespace maildir
