// Opens a mail store root, walks its folders and enumerates one folder's messages with their
// properties; prints the counts, the wall times, messages per second and the peak memory.
//
//   bench_maildir_list ROOT [FOLDER] [--cold]
//
// FOLDER is a folder name (default: the folder with the most messages). --cold removes the
// index first, so that opening the store reads every message file's header again.
#include "platform/MaildirStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/resource.h>

namespace {

// One row per folder found by walk(), with the message count the store reports in the folder
// properties.
struct FolderInfo {
    TFolderId Id;
    std::string Name;
    std::uint32_t Messages;
};

// Collects the children's ids first and recurses only after closing the enumeration, so at most
// one sub-folder enumeration is open at a time; each level is listed in full before its
// descendants.
void walk(IStoreNamespace &Ns, TFolderId Parent, std::vector<FolderInfo> &Out)
{
    FOLDERPROPS p;
    HENUMSTORE e = 0;
    std::vector<TFolderId> children;
    for (TStoreResult r = Ns.GetFirstSubFolder(Parent, p, e); r == srOk; r = Ns.GetNextSubFolder(e, p)) {
        Out.push_back({p.dwFolderId, p.szName, p.cMessage});
        children.push_back(p.dwFolderId);
    }
    Ns.GetSubFolderClose(e);
    for (TFolderId c : children)
        walk(Ns, c, Out);
}

long peakKb()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // On Linux ru_maxrss is the peak resident set size in kilobytes.
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString root, wanted;
    bool cold = false;
    // The first non-flag argument is the root; any later ones replace the folder name, so the last
    // one wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cold") == 0)
            cold = true;
        else if (root.isEmpty())
            root = QString::fromLocal8Bit(argv[i]);
        else
            wanted = QString::fromLocal8Bit(argv[i]);
    }
    if (root.isEmpty()) {
        std::fprintf(stderr, "usage: %s ROOT [FOLDER] [--cold]\n", argv[0]);
        return 2;
    }
    // Removes the SQLite index together with its WAL and shared-memory files, so no stale journal
    // survives into the next open.
    if (cold)
        for (const char *f : {"voxtrail-index.sqlite3", "voxtrail-index.sqlite3-wal", "voxtrail-index.sqlite3-shm"})
            QFile::remove(root + QLatin1Char('/') + QLatin1String(f));

    QElapsedTimer total;
    total.start();
    QElapsedTimer t;
    t.start();
    // The open time covers creating the namespace and Initialize, which builds or reads the index.
    auto ns = CreateMaildirNamespace(root);
    if (const TStoreResult r = ns->Initialize(0); r != srOk) {
        std::fprintf(stderr, "cannot open the store at %s (%d)\n", qPrintable(root), int(r));
        return 1;
    }
    const double openMs = t.nsecsElapsed() / 1e6;

    t.restart();
    std::vector<FolderInfo> folders;
    walk(*ns, FOLDERID_ROOT, folders);
    const double walkMs = t.nsecsElapsed() / 1e6;
    if (folders.empty()) {
        std::fprintf(stderr, "no folders\n");
        return 1;
    }
    // Without a name, the folder with the most messages wins, the earlier one on ties; with a
    // name, the last match wins, and if none matches the first folder is used.
    const FolderInfo *target = &folders[0];
    for (const FolderInfo &f : folders)
        if (wanted.isEmpty() ? f.Messages > target->Messages : QString::fromStdString(f.Name) == wanted)
            target = &f;

    t.restart();
    std::unique_ptr<IStoreFolder> folder;
    if (ns->OpenFolder(target->Id, 0, folder) != srOk) {
        std::fprintf(stderr, "cannot open folder %s\n", target->Name.c_str());
        return 1;
    }
    std::uint64_t count = 0, bytes = 0, unread = 0;
    MESSAGEPROPS p;
    HENUMSTORE e = 0;
    for (TStoreResult r = folder->GetFirstMessage(1, 0, -1, p, e); r == srOk; r = folder->GetNextMessage(e, 0, p)) {
        ++count;
        bytes += p.cbMessage;
        // Unread is taken from the stUnread bit of each message's state.
        unread += (p.dwState & stUnread) ? 1 : 0;
    }
    folder->GetMessageClose(e);
    const double listMs = t.nsecsElapsed() / 1e6;
    const double totalMs = total.nsecsElapsed() / 1e6;

    std::printf("store      %s (%s index)\n", qPrintable(root), cold ? "cold" : "warm");
    std::printf("folders    %zu, walked in %.1f ms\n", folders.size(), walkMs);
    std::printf("open       %.1f ms\n", openMs);
    std::printf("folder     %s: %llu messages (%llu unread, %.1f MB)\n", target->Name.c_str(),
                (unsigned long long)count, (unsigned long long)unread, double(bytes) / 1e6);
    // The rate is guarded against a zero elapsed time, printing 0 instead.
    std::printf("enumerate  %.1f ms, %.0f messages/s\n", listMs, listMs > 0 ? count / (listMs / 1000) : 0.0);
    std::printf("total      %.1f ms, %.0f messages/s\n", totalMs, totalMs > 0 ? count / (totalMs / 1000) : 0.0);
    std::printf("peak RSS   %.1f MB\n", peakKb() / 1024.0);
    return 0;
}
