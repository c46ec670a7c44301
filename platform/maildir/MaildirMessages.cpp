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
#include <chrono>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace maildir {

// ---------------------------------------------------------------------------------------------
// Message calls.

std::optional<TIndexMessage> TMaildirEngine::rowIn(const Folder &F, TMessageId Id)
{
    std::optional<TIndexMessage> m = m_index.messageById(Id);
    if (m && m->Folder != F.Id)
        return std::nullopt;
    return m;
}

Folder *TMaildirEngine::currentFolder(TFolderId F)
{
    refresh();
    flush();
    return messageFolder(F);
}

std::optional<TIndexMessage> TMaildirEngine::currentRow(TFolderId F, TMessageId Id, Folder *&Found)
{
    Found = currentFolder(F);
    if (!Found)
        return std::nullopt;
    return rowIn(*Found, Id);
}

TStoreResult TMaildirEngine::messageProps(TFolderId F, TMessageId Id, MESSAGEPROPS &Props)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Folder *f = nullptr;
    std::optional<TIndexMessage> m = currentRow(F, Id, f);
    if (!m)
        return srNotFound;
    Props = propsOf(*m);
    return srOk;
}

TStoreResult TMaildirEngine::messagePage(TFolderId F, TMessageId AfterId, std::deque<MESSAGEPROPS> &Out)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!currentFolder(F))
        return srNotFound;
    const std::uint64_t generation = m_indexGeneration.load();
    for (int attempt = 0;; ++attempt) {
        Folder *f = indexedFolder(F, lock); // a listing shows the whole folder
        if (!f)
            return srNotFound;
        if (!f->Synced || (!f->Watched && AfterId <= 0))
            syncFolder(*f, false);
        flush();
        // The ids of an enumeration begun before the index was rebuilt are gone: it cannot go on.
        if (f->Unlisted || (AfterId > 0 && m_indexGeneration.load() != generation))
            return srIoError;
        bool ok = false;
        std::vector<TIndexMessage> page = m_index.messagePage(F, AfterId, kPageSize, &ok);
        // A damaged index is rebuilt from the files, and a first page read again from it.
        if (!ok && attempt == 0 && AfterId <= 0 && repairIndex())
            continue;
        for (const TIndexMessage &m : page)
            Out.push_back(propsOf(m));
        // A page the index could not give to its end is a failure, not the end of the folder.
        return ok ? srOk : srIoError;
    }
}

namespace {

// Opens the file at Path for reading; false when it is not there (or cannot be read).
bool openFileStream(const QByteArray &Path, std::unique_ptr<QIODevice> &Stream)
{
    g_messageFileOpens.fetch_add(1, std::memory_order_relaxed);
    auto file = std::make_unique<QFile>(QFile::decodeName(Path));
    if (QFile::encodeName(file->fileName()) == Path) {
        if (file->open(QIODevice::ReadOnly)) {
            Stream = std::move(file);
            return true;
        }
    } else if (const int fd = ::open(Path.constData(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        // A file name that is not UTF-8 does not survive a trip through QString: opened by
        // its bytes.
        if (file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            Stream = std::move(file);
            return true;
        }
        ::close(fd);
    }
    return false;
}

} // namespace

TStoreResult TMaildirEngine::openMessage(TFolderId F, TMessageId Id, std::unique_ptr<QIODevice> &Stream)
{
    // Where the index says the file is, without the engine's lock, so that several readers open
    // messages at once. A file that is not there (renamed or removed since: the watch may not
    // have been read yet) is looked up again below, as the engine knows it.
    if (const std::optional<QByteArray> path = m_locator.filePath(F, Id); path && openFileStream(*path, Stream))
        return srOk;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Folder *f = nullptr;
        std::optional<TIndexMessage> m = currentRow(F, Id, f);
        if (!m)
            return srNotFound;
        if (openFileStream(filePath(*f, *m), Stream))
            return srOk;
        // Renamed or removed by another program since the index saw it: look again.
        if (attempt == 0 && !pathExists(filePath(*f, *m)) && !f->Watched)
            syncFolder(*f, true);
    }
    return srNotFound;
}

namespace {

// The version of a message's file a row cache record stands for: the file's unique part, size,
// time and Date (what a new version of the file changes), not its flags.
std::uint64_t rowCacheStamp(const TIndexMessage &M)
{
    std::uint64_t h = 1469598103934665603ull; // FNV-1a
    const auto mix = [&h](const void *Data, size_t Size) {
        for (size_t i = 0; i < Size; ++i) {
            h ^= static_cast<const unsigned char *>(Data)[i];
            h *= 1099511628211ull;
        }
    };
    mix(M.Uniq.constData(), size_t(M.Uniq.size()));
    mix(&M.Size, sizeof M.Size);
    mix(&M.Received, sizeof M.Received);
    mix(&M.Sent, sizeof M.Sent);
    return h;
}

const char kRowCacheKey[] = "row_cache_key";
// The message whose replace has been noted in the index and whose file may not have been put in
// place yet (0: none).
const char kReplacePending[] = "replace_pending";

} // namespace

TStoreResult TMaildirEngine::readRowCache(TFolderId F, std::uint64_t Key, std::vector<TRowCacheEntry> &Out)
{
    Out.clear();
    std::vector<TMessageRow> rows;
    const TStoreResult r = readMessageRows(F, Key, rows);
    if (r != srOk)
        return r;
    Out.reserve(rows.size());
    for (TMessageRow &row : rows)
        Out.push_back(TRowCacheEntry{row.Props.dwMessageId, row.Stamp, std::move(row.Record)});
    return srOk;
}

// ---------------------------------------------------------------------------------------------
// Listings in chunks. Message ids only grow, so the rows stored after a page was read have ids
// above it: paging by id gives each row once, while a first reading still stores rows. A row
// that comes into the folder otherwise meanwhile (moved in with its id) is told by its notice.

namespace {

// Rows a listing hands over at a time.
constexpr int kListingPageRows = 1024;
// How often a listing waiting for another thread's reading asks whether it is still wanted.
constexpr auto kListingPollTime = std::chrono::milliseconds(20);

} // namespace

struct TMaildirEngine::RowListing {
    TFolderId Folder = FOLDERID_NONE;
    std::uint64_t Key = 0;
    IMessageRowSink *Sink = nullptr;
    TMessageId Last = 0; // the highest id handed over
    bool Hinted = false; // its files' names have gone to the locator
    bool Stopped = false; // the sink wants no more rows
    bool Failed = false;  // the index could not give a page
    std::uint64_t Generation = 0; // of the index it reads
    std::vector<TMessageId> Given; // the ids handed over, in order
    std::unique_ptr<TMaildirIndexReader> Reader; // its own connection to the index
    // The batches of the folder's first reading stored since the listing began, as they went
    // into the index (offerStoredRows): a batch that follows the last row given is given as it
    // is, rather than read back from the index.
    struct StoredBatch {
        TMessageId After = MESSAGEID_NONE; // the folder's row added right before the batch
        std::shared_ptr<const std::vector<StoredRow>> Rows; // shared by the listings of the folder
        bool KeyMatches = false; // its records were made under the listing's key
    };
    std::deque<StoredBatch> Stored;
};

thread_local TMaildirEngine::RowListing *TMaildirEngine::s_ownListing = nullptr;

bool TMaildirEngine::listingsOf(TFolderId Id) const
{
    // (A listing's own state is its thread's: a listing that has ended is soon gone.)
    return std::any_of(m_listings.begin(), m_listings.end(), [Id](const RowListing *L) { return L->Folder == Id; });
}

void TMaildirEngine::offerStoredRows(TFolderId Id, TMessageId After, std::vector<StoredRow> &Rows)
{
    if (Rows.empty())
        return;
    // The listings turn them into their rows on their own threads: this one stores the next
    // batch meanwhile.
    const auto rows = std::make_shared<const std::vector<StoredRow>>(std::move(Rows));
    const std::uint64_t key = std::uint64_t(m_index.meta(kRowCacheKey, 0));
    const std::uint64_t generation = m_indexGeneration.load();
    for (RowListing *l : m_listings)
        if (l->Folder == Id && l->Generation == generation)
            l->Stored.push_back(RowListing::StoredBatch{After, rows, key == l->Key});
}

bool TMaildirEngine::feedListing(RowListing &L, std::unique_lock<std::mutex> &Lock)
{
    while (!L.Stopped && !L.Failed) {
        // Stored batches that follow the rows given so far are given as they are; those the
        // index's pages gave already are dropped. A batch after a gap (rows of the folder
        // stored otherwise, not given yet) leaves the pages to give what follows.
        while (!L.Stored.empty() && L.Stored.front().Rows->back().Message.Id <= L.Last)
            L.Stored.pop_front();
        if (!L.Stored.empty() && L.Last > 0 && L.Stored.front().After == L.Last) {
            if (L.Generation != m_indexGeneration.load()) {
                L.Failed = true;
                break;
            }
            const RowListing::StoredBatch batch = std::move(L.Stored.front());
            L.Stored.pop_front();
            L.Last = batch.Rows->back().Message.Id;
            Lock.unlock();
            // As a page of the index would give them.
            std::vector<TMessageRow> rows(batch.Rows->size());
            std::unordered_map<TMessageId, QByteArray> toRead;
            for (size_t i = 0; i < rows.size(); ++i) {
                const StoredRow &stored = (*batch.Rows)[i];
                const TIndexMessage &m = stored.Message;
                rows[i].Props = propsOf(m);
                rows[i].Stamp = rowCacheStamp(m);
                if (batch.KeyMatches)
                    rows[i].Record = stored.Record;
                if (rows[i].Record.isEmpty())
                    toRead.emplace(m.Id, (m.InNew ? QByteArrayLiteral("new/") : QByteArrayLiteral("cur/")) + m.Uniq
                                             + m.Suffix);
                L.Given.push_back(m.Id);
            }
            m_locator.hint(L.Folder, std::move(toRead), L.Hinted);
            L.Hinted = true;
            L.Stopped = !L.Sink->TakeRows(rows);
            Lock.lock();
            continue;
        }
        std::vector<TIndexRowCache> page;
        bool read = false;
        std::uint64_t key = 0;
        if (L.Reader->isOpen()) {
            Lock.unlock();
            read = L.Reader->rowCachePage(L.Folder, L.Last, kListingPageRows, page);
            key = std::uint64_t(L.Reader->meta(kRowCacheKey, 0));
        } else {
            read = m_index.rowCachePage(L.Folder, L.Last, kListingPageRows, page);
            key = std::uint64_t(m_index.meta(kRowCacheKey, 0));
            Lock.unlock();
        }
        // A page read from an index that has been rebuilt meanwhile names ids that are gone.
        L.Failed = !read || L.Generation != m_indexGeneration.load();
        if (L.Failed || page.empty()) {
            Lock.lock();
            if (!read && L.Reader->damaged())
                m_index.noteDamage();
            break;
        }
        // Records kept under other settings describe rows those settings would read otherwise.
        const bool keyMatches = key == L.Key;
        std::vector<TMessageRow> rows(page.size());
        std::unordered_map<TMessageId, QByteArray> toRead;
        for (size_t i = 0; i < page.size(); ++i) {
            const TIndexMessage &m = page[i].Message;
            rows[i].Props = propsOf(m);
            rows[i].Stamp = rowCacheStamp(m);
            if (keyMatches)
                rows[i].Record = std::move(page[i].Record);
            if (rows[i].Record.isEmpty())
                toRead.emplace(m.Id, (m.InNew ? QByteArrayLiteral("new/") : QByteArrayLiteral("cur/")) + m.Uniq + m.Suffix);
        }
        L.Last = page.back().Message.Id;
        for (const TMessageRow &row : rows)
            L.Given.push_back(row.Props.dwMessageId);
        m_locator.hint(L.Folder, std::move(toRead), L.Hinted);
        L.Hinted = true;
        const bool full = page.size() == size_t(kListingPageRows);
        page = {};
        L.Stopped = !L.Sink->TakeRows(rows);
        Lock.lock();
        if (!full)
            break;
    }
    return !L.Stopped && !L.Failed;
}

bool TMaildirEngine::handOverBatch(TFolderId Id, std::unique_lock<std::mutex> &Lock)
{
    ++m_batchesStored;
    m_indexEnded.notify_all();
    RowListing *own = s_ownListing;
    if (!own || own->Folder != Id)
        return true;
    feedListing(*own, Lock);
    return !own->Stopped;
}

TStoreResult TMaildirEngine::streamMessageRows(TFolderId F, std::uint64_t Key, IMessageRowSink &Sink)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    refresh();
    flush();
    RowListing listing;
    listing.Folder = F;
    listing.Key = Key;
    listing.Sink = &Sink;
    // Known to the first reading's batches while it runs (under m_mutex, also when it ends by an
    // exception).
    m_listings.push_back(&listing);
    struct TListed {
        std::vector<RowListing *> &Listings;
        RowListing *Listing;
        std::unique_lock<std::mutex> &Lock;
        ~TListed()
        {
            if (!Lock.owns_lock())
                Lock.lock();
            std::erase(Listings, Listing);
        }
    } listed{m_listings, &listing, lock};
    for (int attempt = 0;; ++attempt) {
        listing.Failed = false;
        listing.Hinted = false;
        listing.Stored.clear();
        listing.Generation = m_indexGeneration.load();
        listing.Reader = std::make_unique<TMaildirIndexReader>();
        listing.Reader->open(m_root + "/" + kIndexName);
        const TStoreResult r = streamOnce(listing, lock);
        if (r != srIoError || attempt > 0 || listing.Stopped)
            return r;
        // Found damaged (here or by another call): the index is rebuilt from the files and the
        // folder listed again. The rows handed over so far carry ids that are gone: the
        // folder's receivers hear that they left, and their messages come again with new ids,
        // above every id given before.
        if (listing.Generation == m_indexGeneration.load() && !repairIndex())
            return r;
        for (TMessageId id : listing.Given)
            queueIds(WM_DELETEMSGS, F, id);
        listing.Given.clear();
        flush();
    }
}

TStoreResult TMaildirEngine::streamOnce(RowListing &Listing, std::unique_lock<std::mutex> &Lock)
{
    const TFolderId F = Listing.Folder;
    IMessageRowSink &Sink = *Listing.Sink;
    const auto result = [&Listing] { return Listing.Failed ? srIoError : srOk; };
    // The folder's first reading in this run: the rows it has stored so far, then each batch as
    // it goes into the index, read here when nobody reads the folder (as indexedFolder does).
    for (int tries = 0;;) {
        repairIndex();
        Folder *f = messageFolder(F);
        if (!f)
            return srNotFound;
        if (f->Indexed && !f->Indexing)
            break;
        if (f->Indexing) {
            const std::uint64_t seen = m_batchesStored;
            if (!feedListing(Listing, Lock))
                return result();
            const auto moved = [&] {
                const Folder *g = messageFolder(F);
                return m_batchesStored != seen || !g || !g->Indexing;
            };
            m_indexEnded.wait_for(Lock, kListingPollTime, moved);
            if (Sink.StopWanted())
                return srOk;
            continue;
        }
        if (tries++ == 3)
            break; // the disk will not be read now: the folder is listed as the index has it
        s_ownListing = &Listing;
        syncFolder(*f, false, &Lock);
        s_ownListing = nullptr;
        flush();
        if (Listing.Stopped || Listing.Failed) {
            // The reading was cut short with the listing: the indexer thread reads the rest.
            if (Folder *g = messageFolder(F); g && !g->Indexed && !g->Indexing)
                queueIndexing(*g);
            return result();
        }
    }
    Folder *f = messageFolder(F);
    if (!f)
        return srNotFound;
    if (!f->Synced || !f->Watched)
        syncFolder(*f, false);
    flush();
    if (f->Unlisted)
        return srIoError; // its rows went with a damaged index and could not be read back
    feedListing(Listing, Lock);
    return result();
}

TStoreResult TMaildirEngine::readMessageRows(TFolderId F, std::uint64_t Key, std::vector<TMessageRow> &Out)
{
    Out.clear();
    std::unique_lock<std::mutex> lock(m_mutex);
    refresh();
    flush();
    std::vector<TIndexRowCache> rows;
    for (int attempt = 0;; ++attempt) {
        Folder *f = indexedFolder(F, lock); // a listing shows the whole folder
        if (!f)
            return srNotFound;
        if (!f->Synced || !f->Watched)
            syncFolder(*f, false);
        flush();
        if (f->Unlisted)
            return srIoError;
        if (m_index.rowCaches(F, rows))
            break;
        // A damaged index is rebuilt from the files, and the folder read again from it.
        if (attempt > 0 || !repairIndex())
            return srIoError;
    }
    // Records kept under other settings describe rows those settings would read otherwise.
    const bool keyMatches = std::uint64_t(m_index.meta(kRowCacheKey, 0)) == Key;
    Out.resize(rows.size());
    // The messages without a record are about to be read: their files are found without
    // asking the index once more for each.
    std::unordered_map<TMessageId, QByteArray> toRead;
    for (size_t i = 0; i < rows.size(); ++i) {
        TMessageRow &e = Out[i];
        const TIndexMessage &m = rows[i].Message;
        e.Props = propsOf(m);
        e.Stamp = rowCacheStamp(m);
        if (keyMatches)
            e.Record = std::move(rows[i].Record);
        if (e.Record.isEmpty())
            toRead.emplace(m.Id, (m.InNew ? QByteArrayLiteral("new/") : QByteArrayLiteral("cur/")) + m.Uniq + m.Suffix);
    }
    m_locator.hint(F, std::move(toRead));
    return srOk;
}

bool TMaildirEngine::rowCacheKeyIs(std::uint64_t Key)
{
    return std::uint64_t(m_index.meta(kRowCacheKey, 0)) == Key;
}

bool TMaildirEngine::useRowCacheKey(std::uint64_t Key)
{
    if (std::uint64_t(m_index.meta(kRowCacheKey, 0)) == Key)
        return true;
    return m_index.clearRowCaches() && m_index.setMeta(kRowCacheKey, qint64(Key));
}

TStoreResult TMaildirEngine::writeRowCache(TFolderId F, std::uint64_t Key, std::span<const TRowCacheEntry> Rows)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    refresh();
    flush();
    if (!messageFolder(F))
        return srNotFound;
    if (!beginTx())
        return srIoError;
    bool ok = useRowCacheKey(Key);
    for (const TRowCacheEntry &e : Rows) {
        if (!ok)
            break;
        // Only for the file the record was read from: one changed since keeps no record.
        const std::optional<TIndexMessage> m = m_index.messageById(e.Id);
        if (m && m->Folder == F && rowCacheStamp(*m) == e.Stamp)
            ok = m_index.putRowCache(e.Id, e.Record);
    }
    if (!ok) {
        m_index.rollback();
        m_txDepth = 0;
        return srIoError;
    }
    return commitTx() ? srOk : srIoError;
}

namespace {

std::mutex g_replaceHookMutex;
std::function<void(TReplaceStep)> g_replaceHook;

} // namespace

void setReplaceStepHookForTest(std::function<void(TReplaceStep Step)> Hook)
{
    std::lock_guard<std::mutex> lock(g_replaceHookMutex);
    g_replaceHook = std::move(Hook);
}

void replaceStep(TReplaceStep Step)
{
    std::function<void(TReplaceStep)> hook;
    {
        std::lock_guard<std::mutex> lock(g_replaceHookMutex);
        hook = g_replaceHook;
    }
    if (hook)
        hook(Step);
}

bool TMaildirEngine::writeMessageFile(const QByteArray &Path, QIODevice &Stream, std::string &Header, qint64 &Size)
{
    const int fd = ::open(Path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool headerDone = false, ok = true;
    char buf[64 * 1024];
    Size = 0;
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
        Size += r;
        if (!headerDone) {
            Header.append(buf, size_t(r));
            headerDone = Header.find("\n\n") != std::string::npos || Header.find("\n\r\n") != std::string::npos
                         || Header.size() > 256 * 1024;
        }
    }
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    if (!ok)
        ::unlink(Path.constData());
    return ok;
}

TStoreResult TMaildirEngine::replaceMessage(TFolderId F, TMessageId Id, QIODevice &Stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Folder *f = nullptr;
    const std::optional<TIndexMessage> old = currentRow(F, Id, f);
    if (!old)
        return srNotFound;
    // The new text is complete on disk before it takes the message's name: a crash before the
    // rename leaves the old version (its draft in tmp/ goes at the next start), one after it the
    // new one. The name, and with it the id, the state bits and the flags, stays the same.
    const QByteArray tmp = tmpDir(*f) + "/" + MaildirNewUniq();
    std::string header;
    qint64 size = 0;
    if (!writeMessageFile(tmp, Stream, header, size))
        return srIoError;
    replaceStep(rsWritten);
    const QByteArray dest = filePath(*f, *old);
    TIndexMessage m = *old;
    const TMessageHeaderInfo info = ScanMessageHeader(header);
    struct stat st{};
    ::stat(tmp.constData(), &st);
    m.Size = size > 0xffffffffLL ? 0xffffffffu : std::uint32_t(size);
    m.Received = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    m.Sent = info.Sent;
    m.Priority = info.Level;
    // The row takes the new text's properties, and the index notes the replace as under way, in
    // one transaction before the rename: a crash on either side of the rename leaves that note,
    // and the next start reads the file that is in place into the row (finishLeftoverReplace).
    // Should the index refuse it, the rename is not made and the old version stays.
    if (!beginTx() || !m_index.updateMessage(m) || !m_index.putRowCache(Id, QByteArray())
        || !m_index.setMeta(kReplacePending, Id) || !commitTx()) {
        if (m_txDepth > 0) {
            m_txDepth = 0;
            m_index.rollback();
        }
        ::unlink(tmp.constData());
        return srIoError;
    }
    replaceStep(rsIndexed);
    if (::rename(tmp.constData(), dest.constData()) != 0) {
        ::unlink(tmp.constData());
        // The old version stays: its row goes back to what its file says.
        finishLeftoverReplace();
        return srIoError;
    }
    fsyncPath(folderPath(*f) + (m.InNew ? "/new" : "/cur"));
    replaceStep(rsRenamed);
    if (beginTx()) {
        m_index.setMeta(kReplacePending, 0);
        commitTx();
    }
    // New text in the file: lists read the message again, as for a new one of that id.
    queueIds(WM_NEWMSGS, F, Id);
    flush();
    return srOk;
}

void TMaildirEngine::finishLeftoverReplace()
{
    const auto id = TMessageId(m_index.meta(kReplacePending, 0));
    if (id <= 0)
        return;
    std::optional<TIndexMessage> row = m_index.messageById(id);
    if (row) {
        const Folder *f = messageFolder(row->Folder);
        const TMessageFileInfo info =
            f ? ReadMessageFileInfo(filePath(*f, *row).toStdString()) : TMessageFileInfo();
        TIndexMessage m = *row;
        if (!takeFileInfo(m, info))
            return; // not readable now: looked at again at the next start
        if (!beginTx())
            return;
        m_index.updateMessage(m);
        m_index.putRowCache(id, QByteArray());
    } else if (!beginTx()) {
        return;
    }
    m_index.setMeta(kReplacePending, 0);
    commitTx();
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
    std::string header; // kept until the end of the header block, for the cached properties
    qint64 size = 0;
    const bool ok = writeMessageFile(tmp, Stream, header, size);
    const QByteArray suffix = MaildirSuffixForState(":2,", State);
    const QByteArray dest = filePath(*f, false, uniq + suffix);
    if (!ok || renameNoReplace(tmp, dest) != 0) {
        if (ok)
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
    m.Priority = info.Level;
    // A save the index refuses fails as a whole: the file goes again, so that a caller who
    // tries once more (or keeps the original because of the failure) makes no second copy.
    const size_t told = m_notices.mark();
    const bool begun = beginTx();
    if (!begun || !rowAdded(*f, m) || !commitTx()) {
        if (begun && m_txDepth > 0) { // rowAdded failed: end the transaction it was in
            m_txDepth = 0;
            m_index.rollback();
        }
        m_notices.dropAfter(told);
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
        Folder *f = currentFolder(F);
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
    Folder *f = currentFolder(F);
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

} // namespace maildir
