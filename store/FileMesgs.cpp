#include "store/FileMesgs.h"

#include "applib/FileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/Streams.h"
#include "store/MesgRowReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unordered_set>

namespace {

const QString kSection = QStringLiteral("FileMesgs");

// A header block longer than this is no message's: what was read of it is taken.
constexpr qsizetype MaxHeaderBytes = 1024 * 1024;
constexpr qsizetype HeaderBlockBytes = 4096;

// Case-insensitive match of a name with a mask of "*" (any run) and "?" (one character).
bool MatchesMask(const QString &Mask, const QString &Name)
{
    const auto same = [](QChar a, QChar b) { return a == b || a.toCaseFolded() == b.toCaseFolded(); };
    qsizetype m = 0;
    qsizetype n = 0;
    qsizetype star = -1;
    qsizetype resume = 0;
    while (n < Name.size()) {
        if (m < Mask.size() && (Mask[m] == u'?' || (Mask[m] != u'*' && same(Mask[m], Name[n])))) {
            ++m;
            ++n;
        } else if (m < Mask.size() && Mask[m] == u'*') {
            star = m++;
            resume = n;
        } else if (star >= 0) {
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (m < Mask.size() && Mask[m] == u'*')
        ++m;
    return m == Mask.size();
}

// Where the header block of Bytes ends (after its empty line), searching from From; -1 when
// the empty line has not been read yet.
qsizetype HeaderEnd(const QByteArray &Bytes, qsizetype From)
{
    for (qsizetype i = std::max<qsizetype>(From, 0); i < Bytes.size(); ++i) {
        if (Bytes[i] != '\n')
            continue;
        if (i + 1 < Bytes.size() && Bytes[i + 1] == '\n')
            return i + 2;
        if (i + 2 < Bytes.size() && Bytes[i + 1] == '\r' && Bytes[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

// The list's view is told to hold its redraw while the list changes.
class TViewBracket
{
public:
    explicit TViewBracket(TVirtItems &Items) : m_Items(Items) { m_Items.BeginViewUpdate(); }
    ~TViewBracket() { m_Items.EndViewUpdate(); }
    TViewBracket(const TViewBracket &) = delete;
    TViewBracket &operator=(const TViewBracket &) = delete;

private:
    TVirtItems &m_Items;
};

// Frees the rows made for a list that did not take them.
struct TNewRows
{
    std::vector<TSyncItem *> Rows;
    ~TNewRows()
    {
        for (TSyncItem *row : Rows)
            delete row;
    }
    std::vector<TSyncItem *> Take() { return std::exchange(Rows, {}); }
};

} // namespace

// ------------------------------------------------------------------------------------------
// TMesgFileStat, TFileMesgItem

bool TMesgFileStat::DiffersFrom(const TMesgFileStat &Other) const
{
    return Size != Other.Size || WriteTimeNs != Other.WriteTimeNs || Inode != Other.Inode || Mode != Other.Mode;
}

TFileMesgItem::TFileMesgItem(TSyncItems *Owner) : TMesgItem(Owner) {}

TSyncItem *TFileMesgItem::NewInstance(TSyncItems *Owner) const
{
    return new TFileMesgItem(Owner);
}

void TFileMesgItem::Assign(const TSyncItem *Source)
{
    TMesgItem::Assign(Source);
    if (const auto *other = dynamic_cast<const TFileMesgItem *>(Source)) {
        Folder = other->Folder;
        File = other->File;
    }
}

QString TFileMesgItem::GetName() const
{
    return QFileInfo(File.FileName).completeBaseName();
}

void TFileMesgItem::WriteRawMessage(TStream &Stream)
{
    // A row given a text of its own (an edit not saved yet) hands that out.
    if (RawStream()) {
        TMesgItem::WriteRawMessage(Stream);
        return;
    }
    // Folder and file name never change once the row is listed: no lock is needed for them.
    TFileStream file(FilePath(), TFileStream::fmOpenRead);
    std::vector<char> chunk(64 * 1024);
    // To the end as it is now: a file still being written gives what is there.
    for (;;) {
        const std::int64_t got = file.Read(chunk.data(), std::int64_t(chunk.size()));
        if (got <= 0)
            break;
        Stream.WriteBuffer(chunk.data(), got);
    }
}

// ------------------------------------------------------------------------------------------
// TMesgFileList

TMesgFileList::TMesgFileList(TFileMesgItems &Items, int QuietMs) : m_Items(Items)
{
    QString masks = FileMasks();
    QString mask;
    while (TakeFirstListItem(masks, mask))
        if (!mask.trimmed().isEmpty())
            m_Masks.push_back(mask.trimmed());
    TMonitorFolder *monitor = NewThread<TMonitorFolder>(&m_Monitor, QuietMs);
    monitor->OnFolderChange = [this](TMonitorFolder *) { FolderChanged(); };
    monitor->OnPathChange = [this](TMonitorFolder *) { PathChanged(); };
    monitor->Start();
}

TMesgFileList::~TMesgFileList()
{
    FreeThread(m_Monitor, true);
}

QString TMesgFileList::Path() const
{
    std::lock_guard lock(m_Mutex);
    return m_Path;
}

QString TMesgFileList::PathAndGeneration(std::uint64_t &Generation) const
{
    std::lock_guard lock(m_Mutex);
    Generation = m_Generation.load();
    return m_Path;
}

void TMesgFileList::SetPath(const QString &Path)
{
    QString folder;
    if (!Path.isEmpty()) {
        folder = ExcludeTrailingDelimiter(QDir::cleanPath(QFileInfo(Path).absoluteFilePath()));
        // A directory that is not there shows its nearest existing parent.
        const QString existing = NearestExistingFolder(folder);
        if (!existing.isEmpty())
            folder = existing;
    }
    {
        std::lock_guard lock(m_Mutex);
        m_Path = folder;
        m_Generation.fetch_add(1);
    }
    Monitor().SetWatchPath(folder);
    Monitor().RequestWatchAction(TMonitorFolder::waPathChange);
}

bool TMesgFileList::IsMesgFile(const QString &FileName) const
{
    for (const QString &mask : m_Masks)
        if (MatchesMask(mask, FileName))
            return true;
    return false;
}

bool TMesgFileList::Scan(const QString &Folder, std::vector<TMesgFileStat> &Files) const
{
    Files.clear();
    DIR *dir = ::opendir(QFile::encodeName(Folder).constData());
    if (!dir)
        return false;
    const std::unique_ptr<DIR, int (*)(DIR *)> closer(dir, ::closedir);
    const int dirFd = ::dirfd(dir);
    for (int seen = 1;; ++seen) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry)
            return errno == 0; // a listing cut short is no empty directory
        if (entry->d_type == DT_DIR)
            continue; // "." and ".." too
        const QString name = QFile::decodeName(entry->d_name);
        if (!IsMesgFile(name))
            continue;
        struct stat st;
        // Links are followed; a file gone since the listing, or a link to nothing, is skipped.
        if (::fstatat(dirFd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        TMesgFileStat file;
        file.FileName = name;
        file.Size = st.st_size;
        file.WriteTimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        file.Inode = st.st_ino;
        file.Mode = st.st_mode;
        Files.push_back(std::move(file));
        if (seen % 256 == 0)
            CheckThreadBreak();
    }
}

void TMesgFileList::PathChanged()
{
    std::uint64_t generation = 0;
    const QString folder = PathAndGeneration(generation);
    if (folder.isEmpty() || Monitor().WatchingPath()) {
        Reload(folder, generation);
        return;
    }
    // The directory went (the watch waits for it from a parent): the rows stay as they were.
    m_Items.PostNotice(WM_FOLDER_MISSING);
}

void TMesgFileList::FolderChanged()
{
    std::uint64_t generation = 0;
    const QString folder = PathAndGeneration(generation);
    if (folder.isEmpty())
        return;
    if (!Monitor().WatchingPath() || Monitor().WatchPath() != folder || !QFileInfo(folder).isDir()) {
        m_Items.PostNotice(WM_FOLDER_MISSING);
        return;
    }
    Refresh(folder, generation);
}

void TMesgFileList::Reload(const QString &Folder, std::uint64_t Generation)
{
    const TViewBracket bracket(m_Items);
    std::vector<TMesgFileStat> files;
    if (!Folder.isEmpty() && !Scan(Folder, files)) {
        // A directory that cannot be listed shows no rows of the one shown before.
        files.clear();
        m_Items.PostNotice(WM_FOLDER_SCAN_ERROR);
    }
    const QString dir = IncludeTrailingDelimiter(Folder);
    TNewRows rows;
    rows.Rows.reserve(files.size());
    for (const TMesgFileStat &file : files) {
        if (!IsGeneration(Generation))
            return; // another path was set: its own reload follows
        CheckThreadBreak();
        rows.Rows.push_back(m_Items.NewFileRow(dir, file));
    }
    {
        TWriteLock lock(m_Items);
        if (!IsGeneration(Generation))
            return;
        m_Items.Clear();
        m_Items.AddSorted(rows.Take());
    }
    m_Items.UpdateViewCount();
    m_Items.PostNotice(WM_UPDATE_STATUSBAR);
}

void TMesgFileList::Refresh(const QString &Folder, std::uint64_t Generation)
{
    const TViewBracket bracket(m_Items);
    std::vector<TMesgFileStat> files;
    if (!Scan(Folder, files)) {
        // Not listed is not empty: the rows stay.
        m_Items.PostNotice(WM_FOLDER_SCAN_ERROR);
        return;
    }
    const QString dir = IncludeTrailingDelimiter(Folder);
    struct TChanged
    {
        TSyncItemRef Row;
        TMesgFileStat File;
        TMesgHeaderFields Fields;
    };
    std::vector<const TMesgFileStat *> added;
    std::vector<TChanged> changed;
    std::vector<TSyncItemRef> gone;
    {
        // Compared by the exact name: files whose names differ only in case are different files.
        TReadLock lock(m_Items);
        std::unordered_set<QString> present;
        for (const TMesgFileStat &file : files) {
            present.insert(file.FileName);
            TFileMesgItem *row = m_Items.FindFile(file.FileName);
            if (!row) {
                added.push_back(&file);
            } else if (file.DiffersFrom(row->File)) {
                row->AddRef();
                changed.push_back({TSyncItemRef(row), file, {}});
            }
        }
        for (const auto &[name, row] : m_Items.m_ByName)
            if (!present.count(name)) {
                row->AddRef();
                gone.emplace_back(row);
            }
    }
    // The files are read without the list's lock.
    TNewRows rows;
    for (const TMesgFileStat *file : added) {
        CheckThreadBreak();
        rows.Rows.push_back(m_Items.NewFileRow(dir, *file));
    }
    for (TChanged &change : changed) {
        CheckThreadBreak();
        TFileMesgItems::ReadFileHeaders(dir + change.File.FileName, change.Fields);
    }
    bool any = !rows.Rows.empty();
    {
        TWriteLock lock(m_Items);
        if (!IsGeneration(Generation))
            return;
        for (const TSyncItemRef &row : gone)
            if (m_Items.Remove(row.get()) >= 0)
                any = true;
        for (const TChanged &change : changed) {
            auto *row = static_cast<TFileMesgItem *>(change.Row.get());
            const int index = m_Items.IndexOf(row);
            if (index < 0)
                continue;
            TFileMesgItems::ApplyFile(*row, change.File, change.Fields);
            m_Items.Resort(index);
            any = true;
        }
        m_Items.AddSorted(rows.Take());
    }
    if (any) {
        m_Items.UpdateViewCount();
        m_Items.ItemsChanged();
        m_Items.PostNotice(WM_UPDATE_STATUSBAR);
    }
}

// ------------------------------------------------------------------------------------------
// TFileMesgItems

TFileMesgItems::TFileMesgItems(int QuietMs)
{
    ItemClass = [](TSyncItems *owner) { return new TFileMesgItem(owner); };
    m_Files = std::make_unique<TMesgFileList>(*this, QuietMs);
}

TFileMesgItems::~TFileMesgItems()
{
    // The watcher places rows: it stops first. Then the rows go while this class's Notify is
    // still the one called.
    m_Files.reset();
    Clear();
}

TFileMesgItem *TFileMesgItems::FindFile(const QString &FileName) const
{
    TReadLock lock(*this);
    const auto it = m_ByName.find(FileName);
    return it == m_ByName.end() ? nullptr : it->second;
}

int TFileMesgItems::IndexOfName(const QString &Name) const
{
    TReadLock lock(*this);
    return IndexOf(FindFile(Name));
}

void TFileMesgItems::DeleteMessage(int Index)
{
    const TSyncItemRef row(LockItem(Index));
    if (!row)
        throw EListError::IndexError(Index);
    const QString path = static_cast<TFileMesgItem *>(row.get())->FilePath();
    // The user's file goes to the trash, where it can be had back; a file already gone only
    // takes its row with it.
    if (QFileInfo::exists(path) && !RecycleFile(path))
        throw EFileMesgError(LangFormat(kSection, QStringLiteral("RecycleFailed"), {path}));
    {
        TWriteLock lock(*this);
        Remove(row.get());
    }
    UpdateViewCount();
    PostNotice(WM_UPDATE_STATUSBAR);
}

int TFileMesgItems::DeleteMessages(const std::vector<std::uint32_t> &Ids)
{
    int deleted = 0;
    for (std::uint32_t id : Ids) {
        const int index = IndexOfId(id);
        if (index < 0)
            continue;
        DeleteMessage(index);
        ++deleted;
    }
    return deleted;
}

QStringList TFileMesgItems::DragOutFiles(const std::vector<std::uint32_t> &Ids) const
{
    QStringList files;
    TReadLock lock(*this);
    for (std::uint32_t id : Ids)
        if (const auto *row = static_cast<const TFileMesgItem *>(FindById(id)))
            files << row->FilePath();
    return files;
}

bool TFileMesgItems::ReadFileHeaders(const QString &Path, TMesgHeaderFields &Fields)
{
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray header;
    char block[HeaderBlockBytes];
    for (;;) {
        const qint64 got = file.read(block, sizeof block);
        if (got <= 0)
            break;
        // The empty line may straddle two blocks.
        const qsizetype from = header.size() - 2;
        header.append(block, qsizetype(got));
        const qsizetype end = HeaderEnd(header, from);
        if (end >= 0) {
            header.truncate(end);
            break;
        }
        if (header.size() >= MaxHeaderBytes)
            break;
    }
    ReadMesgRow(header, Fields);
    return true;
}

TFileMesgItem *TFileMesgItems::NewFileRow(const QString &Folder, const TMesgFileStat &File)
{
    auto *row = new TFileMesgItem(this);
    row->Folder = Folder;
    row->File.FileName = File.FileName;
    row->SetId(m_NextId.fetch_add(1));
    TMesgHeaderFields fields;
    // A file that cannot be read now is a row without header fields until it changes.
    ReadFileHeaders(row->FilePath(), fields);
    ApplyFile(*row, File, fields);
    return row;
}

void TFileMesgItems::ApplyFile(TFileMesgItem &Row, const TMesgFileStat &File, const TMesgHeaderFields &Fields)
{
    // The name stays: readers use it without the lock.
    Row.File.Size = File.Size;
    Row.File.WriteTimeNs = File.WriteTimeNs;
    Row.File.Inode = File.Inode;
    Row.File.Mode = File.Mode;
    const std::uint8_t flags = Row.Flags;
    Row.KnownProps = false;
    Fields.Apply(Row);
    Row.Size = File.Size;
    Row.DateReceived = File.WriteTimeNs / 1000000;
    // The flag counters of a listed row follow the attachment bit.
    if (TMesgItems *owner = Row.MesgOwner(); owner && Row.Listed() && Row.Flags != flags) {
        const std::uint8_t now = Row.Flags;
        Row.Flags = flags;
        owner->SetRowFlags(&Row, now);
    }
}

void TFileMesgItems::Notify(TSyncItem *Item, TListNotification Action)
{
    if (auto *row = dynamic_cast<TFileMesgItem *>(Item)) {
        if (Action == lnAdded) {
            m_ByName[row->File.FileName] = row;
        } else {
            // Before the base frees the row.
            const auto it = m_ByName.find(row->File.FileName);
            if (it != m_ByName.end() && it->second == row)
                m_ByName.erase(it);
        }
    }
    TMesgItems::Notify(Item, Action);
}
