// Opens a browser window (offscreen) on a store folder as the program does, and prints, side by
// side in one run with bench_mesg_list_load on the same folder without a window:
// - the time from the window's folder request to its first row shown and to its last row (the
//   parser finished, the view holding the whole count), and the ratio of that last-row time to
//   bench_mesg_list_load's (both on a later open: the store's index in place, subject order);
// - the longest the event loop was held up during the load;
// - the longest it was held up while Down is pressed 30 times a second over 1,000 rows, each
//   row shown in the quick editor, and how far the selection lagged behind the keys.
//
//   bench_tri_form ROOT [FOLDER] [--rounds N] [--keys N]
//
// ROOT is a Maildir (bench_maildir_corpus makes one); FOLDER a folder name (default: the
// Inbox). bench_mesg_list_load is run from the folder this program lives in.
#include <gmime/gmime.h>

#include "applib/GlobStrings.h"
#include "browser/TriForms.h"
#include "mailviews/MesgListView.h"
#include "store/OEItems.h"
#include "store/ParserThread.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Records the longest gap between the ticks of a 1 ms timer: how long the event loop was busy.
class TStallMeter {
public:
    TStallMeter()
    {
        FTimer.setInterval(1);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
    }
    void Start()
    {
        FClock.start();
        FLast = 0;
        FLongest = 0;
        FTimer.start();
    }
    qint64 Stop()
    {
        Tick();
        FTimer.stop();
        return FLongest;
    }
    qint64 Elapsed() const { return FClock.elapsed(); }
    std::function<void(qint64 Now)> OnTick;

private:
    void Tick()
    {
        const qint64 now = FClock.elapsed();
        FLongest = std::max(FLongest, now - FLast);
        FLast = now;
        if (OnTick)
            OnTick(now);
    }
    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLast = 0;
    qint64 FLongest = 0;
};

struct TWindowFigures {
    double FirstRowMs = -1;
    double LastRowMs = 0;
    double LoadReturnedMs = -1;  // the GUI thread's enumeration ended
    qint64 LoadStallMs = 0;
    qint64 KeyStallMs = 0;
    int KeysSent = 0;
    int MaxLag = 0;      // rows the selection was behind the keys at worst
    int Rows = 0;
};

// The parser's finished signal is taken once (it resets itself), so it is latched in Parsed.
bool LoadFinished(TTriForm *Form, bool &Parsed)
{
    TOeMesgItems *items = Form->OeItems();
    if (items->Loading() || items->Count() == 0)
        return false;
    Parsed = Parsed || items->Parser()->WaitFinished(0);
    return Parsed && Form->ListView()->ItemCount() == items->Count();
}

TWindowFigures RunWindow(TFolderId Folder, int Keys)
{
    TWindowFigures f;
    TTriForm *form = OpenFirstBrowser();  // asks for the Inbox, as at every start
    form->resize(1000, 700);
    QElapsedTimer clock;
    TStallMeter meter;
    bool sawLoading = false;
    meter.OnTick = [&](qint64) {
        if (f.FirstRowMs < 0 && form->ListView()->ItemCount() > 0)
            f.FirstRowMs = clock.nsecsElapsed() / 1e6;
        sawLoading = sawLoading || form->OeItems()->Loading();
        if (sawLoading && f.LoadReturnedMs < 0 && !form->OeItems()->Loading())
            f.LoadReturnedMs = clock.nsecsElapsed() / 1e6;
    };
    clock.start();
    meter.Start();
    if (Folder != form->OeItems()->Folders().OEFindSpecialFolder(sfInbox))
        form->GoToFolder(Folder);
    QElapsedTimer report;
    report.start();
    bool parsed = false;
    while (form->OeItems()->FolderId() != Folder || !LoadFinished(form, parsed)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (qEnvironmentVariableIsSet("BENCH_TRACE") && report.elapsed() > 2000) {
            report.restart();
            std::fprintf(stderr, "folder %d loading %d rows %d view %d returned %.0f\n", form->OeItems()->FolderId(),
                         form->OeItems()->Loading(), form->OeItems()->Count(), form->ListView()->ItemCount(), f.LoadReturnedMs);
        }
    }
    f.LastRowMs = clock.nsecsElapsed() / 1e6;
    if (f.FirstRowMs < 0)
        f.FirstRowMs = f.LastRowMs;
    f.LoadStallMs = meter.Stop();
    f.Rows = form->OeItems()->Count();

    // Down 30 times a second; each row is shown in the quick editor as it becomes current.
    TMesgListView *list = form->ListView();
    list->setFocus();
    list->SetItemIndex(0);
    Keys = std::min(Keys, f.Rows - 1);
    QTimer keys;
    keys.setInterval(33);
    QObject::connect(&keys, &QTimer::timeout, [&] {
        if (f.KeysSent >= Keys)
            return;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &press);
        QCoreApplication::sendEvent(list, &release);
        ++f.KeysSent;
        f.MaxLag = std::max(f.MaxLag, f.KeysSent - list->CurrentItemIndex());
    });
    meter.Start();
    keys.start();
    while (f.KeysSent < Keys)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    keys.stop();
    f.KeyStallMs = meter.Stop();
    form->setAttribute(Qt::WA_DeleteOnClose, false);
    form->close();
    delete form;
    return f;
}

struct TPeerFigures {
    double Ms = -1;        // to the last row (negative: not run)
    double StallMs = -1;   // its longest event-loop stall
};

// bench_mesg_list_load's figures for a later open in subject order.
TPeerFigures RunPeer(const QString &Root, const QString &Folder)
{
    QProcess peer;
    QStringList args{Root};
    if (!Folder.isEmpty())
        args << Folder;
    args << QStringLiteral("--sort") << QStringLiteral("subject") << QStringLiteral("--later-only");
    peer.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_mesg_list_load"), args);
    if (!peer.waitForFinished(-1) || peer.exitCode() != 0) {
        std::fprintf(stderr, "bench_mesg_list_load failed: %s\n", peer.readAllStandardError().constData());
        return {};
    }
    // "subject later <ms> <mblaze ms> <ratio> <cpu ms> <KB/msg> <rows KB> <stall ms> ..."
    const QString out = QString::fromLocal8Bit(peer.readAllStandardOutput());
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^subject\\s+later\\s+([0-9.]+)(?:\\s+[0-9.]+){5}\\s+([0-9]+)"),
                           QRegularExpression::MultilineOption)
            .match(out);
    if (!m.hasMatch())
        return {};
    return {m.captured(1).toDouble(), m.captured(2).toDouble()};
}

TFolderId FindFolder(const QString &Name)
{
    TOEFolders folders;
    if (Name.isEmpty())
        return folders.OEFindSpecialFolder(sfInbox);
    std::vector<TFolderId> pending{FOLDERID_ROOT};
    while (!pending.empty()) {
        const TFolderId parent = pending.back();
        pending.pop_back();
        for (const FOLDERPROPS &p : folders.SubFolders(parent)) {
            if (QString::fromUtf8(p.szName) == Name)
                return p.dwFolderId;
            pending.push_back(p.dwFolderId);
        }
    }
    return FOLDERID_NONE;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString root, folderName;
    int rounds = 2, keys = 1000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--keys") == 0 && i + 1 < argc)
            keys = std::max(1, std::atoi(argv[++i]));
        else if (root.isEmpty())
            root = QDir(QString::fromLocal8Bit(argv[i])).absolutePath();
        else
            folderName = QString::fromLocal8Bit(argv[i]);
    }
    if (root.isEmpty()) {
        std::fprintf(stderr, "usage: %s ROOT [FOLDER] [--rounds N] [--keys N]\n", argv[0]);
        return 2;
    }
    qputenv("MAILDIR", root.toLocal8Bit());
    GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/") + kDefaultLanguageFile);
    const TFolderId folder = FindFolder(folderName);
    if (folder == FOLDERID_NONE) {
        std::fprintf(stderr, "no such folder\n");
        return 1;
    }
    // A first open puts the store's index in place: every figure below is of a later open.
    RunWindow(folder, 0);
    std::printf("%-5s %7s %12s %12s %12s %7s %13s %14s %12s %8s\n", "round", "rows", "first row ms", "last row ms",
                "no window ms", "ratio", "load stall ms", "no window stall", "key stall ms", "max lag");
    for (int round = 1; round <= rounds; ++round) {
        const TWindowFigures ours = RunWindow(folder, keys);
        const TPeerFigures peer = RunPeer(root, folderName);
        std::printf("%-5d %7d %12.1f %12.1f %12.1f %7.2f %13lld %14.0f %12lld %8d\n", round, ours.Rows, ours.FirstRowMs,
                    ours.LastRowMs, peer.Ms, peer.Ms > 0 ? ours.LastRowMs / peer.Ms : 0.0,
                    static_cast<long long>(ours.LoadStallMs), peer.StallMs, static_cast<long long>(ours.KeyStallMs),
                    ours.MaxLag);
        std::fflush(stdout);
    }
    return 0;
}
