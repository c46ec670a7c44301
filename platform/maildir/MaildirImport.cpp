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
#include <set>
#include <unistd.h>

namespace maildir {

namespace {

std::function<void(TImportStep, int)> g_importStepHook;

} // namespace

void setImportStepHookForTest(std::function<void(TImportStep, int)> Hook)
{
    g_importStepHook = std::move(Hook);
}

void importStep(TImportStep Step, int Count)
{
    if (g_importStepHook)
        g_importStepHook(Step, Count);
}

// ---------------------------------------------------------------------------------------------
// Staged imports.

namespace {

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

} // namespace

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
                                          StagedMessage &Out, int &Fd)
{
    // The staging folder is the import's own: no lock, no index, no notice. Nor a detour
    // through tmp/: nothing in a staging folder counts until its target file is written, and
    // that waits until every file in it is on disk.
    Out = StagedMessage();
    Out.Uniq = MaildirNewUniq();
    Out.Suffix = MaildirSuffixForState(":2,", State);
    const QByteArray path = Dir + "/cur/" + Out.Uniq + Out.Suffix;
    Fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (Fd < 0)
        return srIoError;
    std::string header;
    qint64 size = 0;
    if (!writeStreamToFile(Fd, Stream, header, size)) {
        ::close(Fd);
        Fd = -1;
        ::unlink(path.constData());
        return srIoError;
    }
    const TMessageHeaderInfo info = ScanMessageHeader(header);
    Out.State = (State & stAllBits & ~(stUnread | stReplied | stFlagged)) | MaildirStateFromName(false, Out.Suffix);
    Out.Size = size > 0xffffffffLL ? 0xffffffffu : std::uint32_t(size);
    Out.Sent = info.Sent;
    Out.Priority = info.Level;
    return srOk;
}

bool syncStagedFiles(const QByteArray &Dir, std::vector<int> &Fds)
{
    // Writeback of every file is started first, so that the disk works on all of them at
    // once; the syncs that follow then mostly wait for what is already under way, and the
    // file system's journal takes the new files' metadata in one commit rather than one each.
    for (int fd : Fds)
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    bool ok = true;
    for (int fd : Fds) {
        if (::fsync(fd) != 0)
            ok = false;
        if (::close(fd) != 0)
            ok = false;
    }
    Fds.clear();
    // Their names: the directory.
    if (ok)
        ok = fsyncDir(Dir + "/cur");
    importStep(isBatchSynced, 0);
    return ok;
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
    importStep(isMarking, 0);
    if (!writeFileAtomic(marker, QByteArray::number(Target) + "\n"))
        return srIoError;
    fsyncPath(Dir);
    importStep(isMarked, 0);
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
        importStep(isPlaced, int(names.size()));
    }
    fsyncPath(targetCur);
    m_ids.reserveMessageIds(Staged.size());
    const size_t told = m_notices.mark();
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
        m_notices.dropAfter(told);
        NewIds.clear();
        to->Total = to->Unread = -1;
        syncFolder(*to, true);
    }
    importStep(isIndexed, int(NewIds.size()));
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
            // A staged file whose unique part the target has already came in before the crash
            // (a copy to another file system leaves its original behind): not a second time.
            std::set<QByteArray> there;
            std::vector<QByteArray> files;
            for (const char *sub : {"/cur", "/new"}) {
                listFiles(folderPath(*to) + sub, files);
                for (const QByteArray &file : files)
                    there.insert(MaildirSplitFileName(file).Uniq);
            }
            listFiles(dir + "/cur", files);
            for (const QByteArray &file : files) {
                if (there.count(MaildirSplitFileName(file).Uniq))
                    continue;
                QByteArray placed;
                bool copied = false;
                placeStaged(dir + "/cur/" + file, folderPath(*to), file, placed, copied);
            }
            fsyncPath(folderPath(*to) + "/cur");
        }
        removeTree(dir);
    }
}

namespace {

// Writes staged messages in batches: a batch's files are synced together, then the staging
// folder's cur/, so the disk's flushes and the journal's commits are shared by many messages.
// Nothing counts as stored before Commit, which syncs the last batch before the staging folder
// gets its target file.
class TMaildirImport final : public IStoreImport
{
public:
    TMaildirImport(std::shared_ptr<TMaildirEngine> Engine, TFolderId Target, QByteArray Dir)
        : m_engine(std::move(Engine)), m_target(Target), m_dir(std::move(Dir))
    {
    }
    ~TMaildirImport() override
    {
        for (int fd : m_unsynced)
            ::close(fd);
        if (!m_committed)
            m_engine->dropImport(m_dir);
    }
    TStoreResult SaveMessage(QIODevice &Stream, std::uint32_t State) override
    {
        if (m_committed || m_failed)
            return srFail;
        TMaildirEngine::StagedMessage m;
        int fd = -1;
        const TStoreResult r = TMaildirEngine::stageMessage(m_dir, Stream, State, m, fd);
        if (r != srOk)
            return r;
        m_unsynced.push_back(fd);
        m_unsyncedBytes += m.Size;
        m_staged.push_back(std::move(m));
        importStep(isStaged, int(m_staged.size()));
        if (m_unsynced.size() >= kBatchFiles || m_unsyncedBytes >= kBatchBytes)
            return syncBatch() ? srOk : srIoError;
        return srOk;
    }
    int Count() const override { return int(m_staged.size()); }
    TStoreResult Commit(std::vector<TMessageId> &NewIds) override
    {
        NewIds.clear();
        if (m_committed || m_failed)
            return srFail;
        if (!syncBatch())
            return srIoError;
        const TStoreResult r = m_engine->commitImport(m_dir, m_target, m_staged, NewIds);
        m_committed = r == srOk;
        return r;
    }

private:
    static constexpr std::size_t kBatchFiles = 256;
    static constexpr qint64 kBatchBytes = 32 << 20;

    // A batch that cannot be synced fails the import: its files may not all be on disk.
    bool syncBatch()
    {
        m_unsyncedBytes = 0;
        if (m_unsynced.empty())
            return true;
        if (!syncStagedFiles(m_dir, m_unsynced))
            m_failed = true;
        return !m_failed;
    }

    std::shared_ptr<TMaildirEngine> m_engine;
    TFolderId m_target;
    QByteArray m_dir;
    std::vector<TMaildirEngine::StagedMessage> m_staged;
    std::vector<int> m_unsynced; // files written since the last batch's sync, still open
    qint64 m_unsyncedBytes = 0;
    bool m_committed = false;
    bool m_failed = false;
};

} // namespace

std::unique_ptr<IStoreImport> makeImport(std::shared_ptr<TMaildirEngine> Engine, TFolderId Target, QByteArray Dir)
{
    return std::make_unique<TMaildirImport>(std::move(Engine), Target, std::move(Dir));
}

} // namespace maildir
