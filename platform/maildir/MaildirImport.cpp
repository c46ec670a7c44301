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

namespace {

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

} // namespace

std::unique_ptr<IStoreImport> makeImport(std::shared_ptr<TMaildirEngine> Engine, TFolderId Target, QByteArray Dir)
{
    return std::make_unique<TMaildirImport>(std::move(Engine), Target, std::move(Dir));
}

} // namespace maildir
