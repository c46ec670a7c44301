// Loads a whole store folder into a sorted message list through the parser thread, as a
// browser window does: the GUI thread enumerates the folder through the store access layer and
// queues one row per message; the parser thread reads each message from the store, parses it,
// fills the row and its summary text and inserts it in sorted place. Prints the wall time until
// the last row is in place, rows per second and the peak memory above the program's base.
//
//   bench_mesg_list_load ROOT [FOLDER] [--sort date|subject] [--workers N] [--compare]
//
// FOLDER is a folder name (default: the folder with the most messages). --compare also times
// `mlist DIR | mblaze-sort -d | mscan` on the same folder (mblaze reads headers only).
#include "applib/ExtStreams.h"
#include "applib/GlobStrings.h"
#include "platform/MaildirStore.h"
#include "store/MLists.h"
#include "store/ParserThread.h"
#include "store/msoeapi.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>

namespace {

double cpuMs()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

long peakKb()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Reads messages of one folder from the store, with a connection of its own made on the
// thread that first reads (the parser thread), as the store list's rows will.
class TStoreReader
{
public:
    TStoreReader(QString root, TFolderId folder) : m_Root(std::move(root)), m_FolderId(folder) {}

    void Read(TMessageId id, TStream &stream)
    {
        std::unique_ptr<QIODevice> device;
        {
            std::lock_guard lock(m_Mutex);
            if (!m_Folder) {
                m_Namespace = CreateMaildirNamespace(m_Root);
                if (m_Namespace->Initialize(0) != srOk || m_Namespace->OpenFolder(m_FolderId, 0, m_Folder) != srOk)
                    throw EMesgError(QStringLiteral("cannot open the folder"));
            }
            if (m_Folder->OpenMessage(id, device) != srOk || !device)
                throw EMesgError(QStringLiteral("message %1 is gone").arg(id));
        }
        // The message's file is read outside the lock, by as many parse workers as there are.
        const QByteArray bytes = device->readAll();
        stream.WriteBuffer(bytes.constData(), bytes.size());
    }

private:
    std::mutex m_Mutex;
    QString m_Root;
    TFolderId m_FolderId;
    std::unique_ptr<IStoreNamespace> m_Namespace;
    std::unique_ptr<IStoreFolder> m_Folder;
};

class TStoreRow : public TMesgItem
{
public:
    TStoreRow(TSyncItems *owner, TStoreReader *reader) : TMesgItem(owner), m_Reader(reader) {}
    void WriteRawMessage(TStream &Stream) override
    {
        if (RawStream())
            TMesgItem::WriteRawMessage(Stream);
        else
            m_Reader->Read(TMessageId(Id()), Stream);
    }

private:
    TStoreReader *m_Reader;
};

std::uint8_t rowFlags(std::uint32_t state)
{
    std::uint8_t flags = 0;
    if (state & stUnread)
        flags |= mfUnread;
    if (state & stUnsent)
        flags |= mfUnsent;
    if (state & stFlagged)
        flags |= mfFlagged;
    if (state & stReplied)
        flags |= mfReplied;
    return flags;
}

struct TFolderChoice
{
    TFolderId Id = FOLDERID_NONE;
    std::string Name;
    std::uint32_t Messages = 0;
    std::int32_t Type = sfNotSpecial;
};

void walk(IStoreNamespace &ns, TFolderId parent, std::vector<TFolderChoice> &out)
{
    FOLDERPROPS p;
    HENUMSTORE e = 0;
    std::vector<TFolderId> children;
    for (TStoreResult r = ns.GetFirstSubFolder(parent, p, e); r == srOk; r = ns.GetNextSubFolder(e, p)) {
        out.push_back({p.dwFolderId, p.szName, p.cMessage, p.sfType});
        children.push_back(p.dwFolderId);
    }
    ns.GetSubFolderClose(e);
    for (TFolderId c : children)
        walk(ns, c, out);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString root, wanted;
    bool bySubject = false;
    bool compare = false;
    int workers = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc) {
            workers = std::atoi(argv[++i]);
            continue;
        }
        if (std::strcmp(argv[i], "--sort") == 0 && i + 1 < argc)
            bySubject = std::strcmp(argv[++i], "subject") == 0;
        else if (std::strcmp(argv[i], "--compare") == 0)
            compare = true;
        else if (root.isEmpty())
            root = QDir(QString::fromLocal8Bit(argv[i])).absolutePath();
        else
            wanted = QString::fromLocal8Bit(argv[i]);
    }
    if (root.isEmpty()) {
        std::fprintf(stderr, "usage: %s ROOT [FOLDER] [--sort date|subject] [--workers N] [--compare]\n", argv[0]);
        return 2;
    }
    qputenv("MAILDIR", root.toLocal8Bit());
    GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/") + kDefaultLanguageFile);

    // The program's base: the application, the language table, the store open with its folder.
    TOEFolder store;
    std::vector<TFolderChoice> folders;
    walk(*store.StoreNamespace(), FOLDERID_ROOT, folders);
    const TFolderChoice *target = nullptr;
    for (const TFolderChoice &f : folders)
        if (wanted.isEmpty() ? (!target || f.Messages > target->Messages) : QString::fromStdString(f.Name) == wanted)
            target = &f;
    if (!target) {
        std::fprintf(stderr, "no such folder\n");
        return 1;
    }
    store.OEOpenFolder(target->Id);
    TStoreReader reader(root, target->Id);

    TMesgItems list;
    list.ItemClass = [&reader](TSyncItems *owner) { return new TStoreRow(owner, &reader); };
    TMesgSortOrder order;
    order.Sort = bySubject ? msSubject : msDateSent;
    list.SetSortOrder(order);
    TThreadRef<TParserThread> parser;
    NewThread<TParserThread>(&parser, false, &list, workers);
    while (!parser->Started())
        std::this_thread::yield();
    const long baseKb = peakKb();

    // The load, as the store list does it.
    QElapsedTimer total;
    total.start();
    const double cpuStart = cpuMs();
    list.SetLoading(true);
    parser->Reset();
    list.Clear();
    TMesgItems::ResetPumpClock();
    MESSAGEPROPS p;
    HENUMSTORE e = 0;
    IStoreFolder *folder = store.StoreFolder();
    long queued = 0;
    for (TStoreResult r = folder->GetFirstMessage(1, 0, -1, p, e); r == srOk; r = folder->GetNextMessage(e, 0, p)) {
        auto *row = static_cast<TMesgItem *>(list.CreateItem());
        row->SetId(std::uint32_t(p.dwMessageId));
        row->Flags = rowFlags(p.dwState);
        row->DateReceived = p.ftReceived;
        parser->Enqueue(row);
        ++queued;
        if (list.CheckCancel(0))
            break;
    }
    folder->GetMessageClose(e);
    const double enumerateMs = total.nsecsElapsed() / 1e6;
    parser->Finish();
    list.SetLoading(false);
    parser->WaitFinished(24 * 3600 * 1000);
    const double totalMs = total.nsecsElapsed() / 1e6;
    const double cpu = cpuMs() - cpuStart;
    const long peak = peakKb();

    // The list is in order.
    long misplaced = 0;
    {
        TReadLock lock(list);
        for (int i = 1; i < list.Count(); ++i)
            if (list.CompareItems(list.Items(i - 1), list.Items(i)) > 0)
                ++misplaced;
    }
    const int rows = list.Count();
    // What the rows hold: their caption and field texts, in characters and bytes.
    double captionChars = 0, fieldBytes = 0;
    {
        TReadLock lock(list);
        for (int i = 0; i < rows; ++i) {
            const auto *row = static_cast<const TMesgItem *>(list.Items(i));
            captionChars += row->Caption().size();
            fieldBytes += 2.0 * (row->Subject.size() + row->FromRealName.size() + row->ToRealName.size() +
                                 row->FromEmail.size() + row->ToEmail.size()) +
                          row->MessageId.size() + row->InReplyTo.size() + row->References.size() + row->ThreadRoot.size();
        }
    }
    const struct mallinfo2 heap = mallinfo2();

    std::printf("folder        %s: %ld messages queued, %d rows in the list, %ld out of order\n", target->Name.c_str(),
                queued, rows, misplaced);
    std::printf("sorted by     %s; %d parse worker(s)\n", bySubject ? "subject" : "date sent", parser->ParseWorkers());
    std::printf("enumerate     %.1f ms (GUI thread)\n", enumerateMs);
    std::printf("last row in   %.1f ms, %.0f rows/s (processor time %.1f ms)\n", totalMs,
                totalMs > 0 ? rows / (totalMs / 1000) : 0.0, cpu);
    std::printf("peak RSS      %.1f MB, base %.1f MB, above base %.1f MB = %.2f KB per message\n", peak / 1024.0,
                baseKb / 1024.0, (peak - baseKb) / 1024.0, rows ? double(peak - baseKb) / rows : 0.0);
    std::printf("rows hold     caption %.0f characters, fields %.0f bytes per row on average; heap in use %.1f MB\n",
                rows ? captionChars / rows : 0.0, rows ? fieldBytes / rows : 0.0, heap.uordblks / 1048576.0);
    FreeThread(parser, true);

    if (compare) {
        const QString dir = target->Type == sfInbox ? root : root + QStringLiteral("/.") + QString::fromStdString(target->Name);
        const QString command = QStringLiteral("mlist '%1' | mblaze-sort -d | mscan > /dev/null").arg(dir);
        QElapsedTimer t;
        t.start();
        const int rc = QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), command});
        const double ms = t.nsecsElapsed() / 1e6;
        std::printf("side by side  %s: %.1f ms, %.0f messages/s (exit %d)\n", qPrintable(command), ms,
                    ms > 0 ? rows / (ms / 1000) : 0.0, rc);
    }
    return 0;
}
