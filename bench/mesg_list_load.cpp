// Opens a store folder as a browser window does and times it side by side with the mblaze
// pipeline sorted the same way, in one run: the program's own road is TOeMesgItems::Load on the
// GUI thread (enumerating through the store and queuing one row per message) into a
// TVirtualListView, with the parser thread's workers reading, placing and sorting the rows,
// until the last row is in place and the view has adopted the count. Each sort (date sent,
// subject) is timed on a first open (the store's index removed, so the store meets every file
// anew) and on a later open (index in place). Prints each time, the ratio to the pipeline, the
// memory the loaded list holds per message (heap in use with the list loaded, less before), the
// process's peak resident set during the open per message (the line after the table gives the
// whole run's), and the longest time the GUI thread's event loop was held up during the load. Beside the elapsed
// times, which a busy machine stretches, stand the CPU time (user and system) of the process and
// of the whole pipeline, and the bytes each read per message (rchar), with the load average. The clock runs from
// the list's creation: its store connection starts the store (on a first open its indexer
// thread then reads the never-seen folder, which the listing waits for while the event loop
// runs). The stall counts from the list's creation too; the time the list's constructor took
// (the store connection's start, on the GUI thread) is printed on its own at the end of the line.
//
//   bench_mesg_list_load ROOT [FOLDER] [--sort date|subject|both] [--later-only | --first-only]
//                        [--captions-cached] [--stall-trace MS]
//
// FOLDER is a folder name (default: the folder with the most messages). --captions-cached asks
// every row for its caption before each later open, so that the store's row cache holds them. The pipeline:
// `mlist DIR | mblaze-sort -d | mscan` (date) and `mblaze-sort -s` (subject); mblaze keeps no
// index, so its one figure stands against both opens. --stall-trace MS prints the GUI thread's
// stack (to stderr; resolve with addr2line -f -C -e bench_mesg_list_load OFFSET) whenever its
// event loop has been held up for MS milliseconds, again every MS while it stays held up, and the
// stall's length when it ends, to show where a stall comes from.
#include "bench/LoadAverage.h"
#include "applib/ExtStreams.h"
#include "applib/GlobStrings.h"
#include "applib/VirtualListViewWidgets.h"
#include "platform/MaildirStore.h"
#include "platform/ProcessHeap.h"
#include "platform/maildir/MaildirEngine.h"
#include "store/OEItems.h"
#include "store/MLists.h"
#include "store/ParserThread.h"
#include "store/msoeapi.h"

#include <QApplication>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <limits>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>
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

// Bytes the process has read so far through read calls (rchar of /proc/self/io): what the
// page cache served counts too, so the figure does not depend on what other programs left there.
// The children it has waited for are counted in it as well.
double rcharKb()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toDouble() / 1024.0;
    return 0;
}

// The CPU time (user and system) of the children waited for so far.
double childrenCpuMs()
{
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

long peakKb()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The peak resident set since the last ResetPeakRss (VmHWM of /proc/self/status), so that each
// open's own peak shows; 0 where the system does not tell it.
long openPeakKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

// Starts the peak anew from the present resident set (Linux: "5" to clear_refs). The whole
// run's peak is kept apart (g_runPeakKb), since the reset restarts getrusage's figure too.
long g_runPeakKb = 0;
void resetPeakRss()
{
    g_runPeakKb = std::max({g_runPeakKb, openPeakKb(), peakKb()});
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// The stall tracer: a watchdog thread signals the GUI thread when its event loop has not ticked
// for g_stallTraceMs; the GUI thread's handler prints its own stack.
std::atomic<long long> g_lastTickMs{0};
std::atomic<bool> g_loading{false}; // the ticker runs
int g_stallTraceMs = 0;
pthread_t g_guiThread;

long long steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void printStack(int)
{
    void *frames[64];
    const int n = ::backtrace(frames, 64);
    static const char head[] = "--- GUI thread held up; its stack:\n";
    (void)!::write(2, head, sizeof head - 1);
    ::backtrace_symbols_fd(frames, n, 2);
}

void startStallTracer()
{
    g_guiThread = ::pthread_self();
    std::signal(SIGUSR2, printStack);
    g_lastTickMs = steadyMs();
    // A long stall is traced again every g_stallTraceMs, so that each part of it shows, and its
    // length is printed when it ends.
    std::thread([] {
        long long traced = -1;   // the tick whose stall is being traced
        long long tracedAt = 0;  // how long it had lasted at its last trace
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const long long tick = g_lastTickMs.load();
            const long long held = steadyMs() - tick;
            if (traced >= 0 && tick != traced) {
                char line[96];
                const int n = std::snprintf(line, sizeof line, "--- the stall ended after about %lld ms\n",
                                            tick - traced);
                (void)!::write(2, line, size_t(n));
                traced = -1;
            }
            if (g_loading && held > g_stallTraceMs && (tick != traced || held - tracedAt > g_stallTraceMs)) {
                traced = tick;
                tracedAt = held;
                ::pthread_kill(g_guiThread, SIGUSR2);
            }
        }
    }).detach();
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




struct TLoadFigures
{
    double Ms = 0;
    double EnumerateMs = 0; // until Load returned: the GUI thread's enumeration and queuing
    double StartMs = 0;     // the list's store connection made (on a first open: the store's start, which indexes every folder)
    double CpuMs = 0;
    double ReadKb = 0; // read by the process during the open (rchar)
    qint64 StallMs = 0;
    qint64 StallAtMs = 0; // when the longest stall ended, from the start of the open
    int Rows = 0;
    long Misplaced = 0;
    double HeapKbPerMessage = 0;
    double RowsKbPerMessage = 0; // of that, what the rows themselves hold (freed by emptying the list)
    double PeakKbPerMessage = 0; // the process's peak resident set during the open, per message
    int Workers = 0;
};

double heapKb()
{
    malloc_trim(0);
    return double(mallinfo2().uordblks) / 1024.0;
}

// One open of the folder into a new list and view; the list is freed again afterwards.
TLoadFigures loadOnce(TFolderId folder, bool bySubject)
{
    TLoadFigures f;
    const double heapBefore = heapKb();
    resetPeakRss();
    QElapsedTimer clock;
    clock.start();
    const double cpuStart = cpuMs();
    const double readStart = rcharKb();
    // The event loop's ticks are timed from before the list's creation, so that a store start
    // holding up the GUI thread counts as a stall.
    qint64 lastTick = clock.elapsed();
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        g_lastTickMs = steadyMs();
        const qint64 now = clock.elapsed();
        if (now - lastTick > f.StallMs) {
            f.StallMs = now - lastTick;
            f.StallAtMs = now;
        }
        lastTick = now;
    });
    g_lastTickMs = steadyMs();
    ticker.start();
    g_loading = true;
    auto *list = new TOeMesgItems();
    f.StartMs = clock.nsecsElapsed() / 1e6;
    TMesgSortOrder order;
    order.Sort = bySubject ? msSubject : msDateSent;
    list->SetSortOrder(order);
    TVirtualListView view(list, nullptr);
    view.Columns().Add()->SetCaption(QStringLiteral("Subject"));
    view.resize(900, 700);
    view.show();
    QCoreApplication::processEvents();
    f.Workers = list->Parser()->ParseWorkers();
    // The store list's own road: open, enumerate and queue (pumping events), parse and place.
    list->Folders().OEOpenFolder(folder);
    list->Load();
    f.EnumerateMs = clock.nsecsElapsed() / 1e6;
    bool finished = false;
    while (!finished || view.ItemCount() != list->Count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!finished)
            finished = list->Parser()->WaitFinished(0);
    }
    f.Ms = clock.nsecsElapsed() / 1e6;
    f.CpuMs = cpuMs() - cpuStart;
    f.ReadKb = rcharKb() - readStart;
    const qint64 now = clock.elapsed();
    if (now - lastTick > f.StallMs) {
        f.StallMs = now - lastTick;
        f.StallAtMs = now;
    }
    g_loading = false;
    ticker.stop();
    {
        TReadLock lock(*list);
        f.Rows = list->Count();
        for (int i = 1; i < f.Rows; ++i)
            if (list->CompareItems(list->Items(i - 1), list->Items(i)) > 0)
                ++f.Misplaced;
    }
    f.PeakKbPerMessage = f.Rows ? double(openPeakKb()) / f.Rows : 0.0;
    const double heapLoaded = heapKb();
    f.HeapKbPerMessage = f.Rows ? (heapLoaded - heapBefore) / f.Rows : 0.0;
    list->Clear();
    f.RowsKbPerMessage = f.Rows ? (heapLoaded - heapKb()) / f.Rows : 0.0;
    view.SetItems(nullptr); // frees the list, which the view owns
    return f;
}

// Opens the folder once and asks every row for its caption, as a reader who went through the
// whole folder; the list writes the captions to the store's row cache when it goes. A later
// open then finds a caption in every row's record.
void buildEveryCaption(TFolderId folder)
{
    auto *list = new TOeMesgItems();
    list->Folders().OEOpenFolder(folder);
    list->Load();
    while (!list->Parser()->WaitFinished(0))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    for (int i = 0; i < list->Count(); ++i)
        static_cast<TMesgItem *>(list->Items(i))->SummaryCaption();
    QCoreApplication::processEvents();
    delete list;
}

struct TPeerFigures
{
    double Ms = 0;
    double CpuMs = 0;  // user and system of the whole pipeline
    double ReadKb = 0; // read by the whole pipeline (rchar)
};

TPeerFigures mblaze(const QString &dir, bool bySubject)
{
    // The shell's own rchar counts its children's once it has waited for them: it prints it
    // when the pipeline has ended.
    const QString command =
        QStringLiteral("mlist '%1' | mblaze-sort %2 | mscan > /dev/null; grep '^rchar:' /proc/$$/io")
            .arg(dir, bySubject ? "-s" : "-d");
    TPeerFigures f;
    const double cpuStart = childrenCpuMs();
    QElapsedTimer t;
    t.start();
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    shell.waitForFinished(-1);
    f.Ms = t.nsecsElapsed() / 1e6;
    f.CpuMs = childrenCpuMs() - cpuStart;
    if (shell.exitCode() != 0)
        std::fprintf(stderr, "%s: exit %d\n", qPrintable(command), shell.exitCode());
    f.ReadKb = shell.readAllStandardOutput().mid(6).trimmed().toDouble() / 1024.0;
    return f;
}

void removeIndex(const QString &root)
{
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(root + QStringLiteral("/voxtrail-index.sqlite3") + QLatin1String(suffix));
}

} // namespace

int main(int argc, char **argv)
{
    TuneProcessHeap(); // as the program does
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString root, wanted;
    std::vector<bool> sorts{false, true};
    bool laterOnly = false;
    bool firstOnly = false;
    bool captionsCached = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sort") == 0 && i + 1 < argc) {
            const char *s = argv[++i];
            sorts = std::strcmp(s, "date") == 0 ? std::vector<bool>{false}
                  : std::strcmp(s, "subject") == 0 ? std::vector<bool>{true} : std::vector<bool>{false, true};
        } else if (std::strcmp(argv[i], "--later-only") == 0) {
            laterOnly = true;
        } else if (std::strcmp(argv[i], "--first-only") == 0) {
            firstOnly = true;
        } else if (std::strcmp(argv[i], "--captions-cached") == 0) {
            captionsCached = true;
        } else if (std::strcmp(argv[i], "--stall-trace") == 0 && i + 1 < argc) {
            g_stallTraceMs = std::atoi(argv[++i]);
        } else if (root.isEmpty()) {
            root = QDir(QString::fromLocal8Bit(argv[i])).absolutePath();
        } else {
            wanted = QString::fromLocal8Bit(argv[i]);
        }
    }
    if (root.isEmpty()) {
        std::fprintf(stderr, "usage: %s ROOT [FOLDER] [--sort date|subject|both] [--later-only | --first-only] [--captions-cached]\n", argv[0]);
        return 2;
    }
    qputenv("MAILDIR", root.toLocal8Bit());
    if (g_stallTraceMs > 0)
        startStallTracer();
    GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/") + kDefaultLanguageFile);

    TFolderChoice target;
    {
        // The folder is chosen by its count: the store counts even a large folder at once here
        // (the GUI thread is told later, by a notice).
        const int inlineCounts = maildir::g_inlineCountFiles.exchange(std::numeric_limits<int>::max());
        TOEFolder store;
        std::vector<TFolderChoice> folders;
        walk(*store.StoreNamespace(), FOLDERID_ROOT, folders);
        const TFolderChoice *found = nullptr;
        for (const TFolderChoice &f : folders)
            if (wanted.isEmpty() ? (!found || f.Messages > found->Messages) : QString::fromStdString(f.Name) == wanted)
                found = &f;
        if (!found) {
            std::fprintf(stderr, "no such folder\n");
            return 1;
        }
        target = *found;
        maildir::g_inlineCountFiles = inlineCounts;
    }
    const QString dir =
        target.Type == sfInbox ? root : root + QStringLiteral("/.") + QString::fromStdString(target.Name);
    std::printf("folder %s: %u messages; GUI thread plus %d parse workers\n", target.Name.c_str(), target.Messages,
                TParserThread::DefaultParseWorkers());
    std::printf("%-8s %-6s %10s %10s %7s %10s %10s %7s %8s %8s %7s %8s %8s %8s %9s %5s %s\n", "sort", "open", "ours ms",
                "mblaze ms", "ratio", "cpu ms", "mblaze cpu", "ratio", "read KB", "mblaze", "ratio", "KB/msg",
                "rows KB", "peak KB", "stall ms", "load",
                "rows (out of order), stall ended at ms, Load returned at ms, list made in ms (store start, GUI thread)");
    std::printf("(read KB: read by the process per message, /proc/self/io rchar; load: the 1-minute load average "
                "before the open; KB/msg: heap held by the loaded list and view per message; peak KB: the process's peak "
                "resident set during the open per message)\n");
    int rows = 0;
    for (bool bySubject : sorts) {
        for (bool first : {true, false}) {
            if ((first && laterOnly) || (!first && firstOnly))
                continue;
            if (first)
                removeIndex(root);
            else if (captionsCached)
                buildEveryCaption(target.Id);
            const double load = loadAverage();
            const TLoadFigures ours = loadOnce(target.Id, bySubject);
            rows = std::max(rows, ours.Rows);
            const TPeerFigures theirs = mblaze(dir, bySubject);
            const double messages = std::max(1, ours.Rows);
            const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
            std::printf("%-8s %-6s %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f %8.2f %8.2f %7.2f %8.2f %8.2f %8.2f %9lld %5.1f "
                        "%d (%ld), %lld, %.0f, %.0f\n",
                        bySubject ? "subject" : "date", first ? "first" : "later", ours.Ms, theirs.Ms,
                        ratio(ours.Ms, theirs.Ms), ours.CpuMs, theirs.CpuMs, ratio(ours.CpuMs, theirs.CpuMs),
                        ours.ReadKb / messages, theirs.ReadKb / messages, ratio(ours.ReadKb, theirs.ReadKb),
                        ours.HeapKbPerMessage, ours.RowsKbPerMessage, ours.PeakKbPerMessage,
                        static_cast<long long>(ours.StallMs), load,
                        ours.Rows, ours.Misplaced, static_cast<long long>(ours.StallAtMs), ours.EnumerateMs,
                        ours.StartMs);
            std::fflush(stdout);
        }
    }
    const long runPeak = std::max({g_runPeakKb, openPeakKb(), peakKb()});
    std::printf("peak RSS %.1f MB, %.2f KB per message\n", runPeak / 1024.0, double(runPeak) / std::max(1, rows));
    return 0;
}
