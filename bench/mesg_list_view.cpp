// Loads a store folder into the message list view as a browser window does (the store list,
// its parser thread, the view adopting the rows), then scrolls the list to the end and back and
// changes the sort, and prints for each step the longest gap between GUI events (a 5 ms timer
// that the event loop must keep firing) beside the limit a keyboard user notices, 100 ms.
//
//   bench_mesg_list_view ROOT [FOLDER]
//
// ROOT is the store (a Maildir, as bench_maildir_corpus writes it); FOLDER a folder name, by
// default the Inbox. Runs under QT_QPA_PLATFORM=offscreen unless another platform is set.
#include "mailviews/MesgListView.h"

#include "applib/GlobStrings.h"
#include "platform/ProcessHeap.h"
#include "store/OEItems.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QScrollBar>
#include <QMetaEnum>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr double kLimitMs = 100.0;

// Notes the time between the ticks of a 5 ms timer: a tick that comes late is time the GUI
// thread spent away from its event loop.
class TGapMeter : public QObject
{
public:
    TGapMeter()
    {
        m_Timer.setInterval(5);
        m_Timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_Timer, &QTimer::timeout, this, [this] { Tick(); });
        m_Timer.start();
        m_Clock.start();
    }
    void Reset()
    {
        m_Longest = 0;
        m_Last = m_Clock.nsecsElapsed();
    }
    // The longest gap since Reset (in ms), also counting the time since the last tick.
    double Longest()
    {
        Tick();
        return m_Longest / 1e6;
    }

private:
    void Tick()
    {
        const qint64 Now = m_Clock.nsecsElapsed();
        m_Longest = std::max(m_Longest, Now - m_Last);
        m_Last = Now;
    }
    QTimer m_Timer;
    QElapsedTimer m_Clock;
    qint64 m_Last = 0, m_Longest = 0;
};

// Runs the event loop until Done holds (or TimeoutMs passes); false on a timeout.
bool RunUntil(const std::function<bool()> &Done, int TimeoutMs)
{
    QElapsedTimer T;
    T.start();
    while (!Done()) {
        if (T.elapsed() > TimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void Pump(int Ms)
{
    QElapsedTimer T;
    T.start();
    while (T.elapsed() < Ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TFolderId FindFolder(TOEFolders &Folders, TFolderId Parent, const QString &Name)
{
    for (const FOLDERPROPS &P : Folders.SubFolders(Parent)) {
        if (QString::fromStdString(P.szName) == Name)
            return P.dwFolderId;
        const TFolderId Found = FindFolder(Folders, P.dwFolderId, Name);
        if (Found != FOLDERID_NONE)
            return Found;
    }
    return FOLDERID_NONE;
}

void Report(const char *Step, double Ms, double Seconds)
{
    std::printf("%-28s longest gap %8.1f ms   limit %5.0f ms   ratio %5.2f   (%.2f s)\n", Step, Ms, kLimitMs,
                Ms / kLimitMs, Seconds);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    TuneProcessHeap(); // as the program does
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [FOLDER]\n", argv[0]);
        return 2;
    }
    qputenv("MAILDIR", argv[1]);
    QApplication App(argc, argv);
    GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/") + kDefaultLanguageFile);

    TOeMesgItems List;
    TMesgListView View;
    View.ColumnsList().Add(mcDateReceived);
    View.ColumnsChanged();
    View.SetMesgItems(&List);
    View.resize(1000, 700);
    View.show();
    TGapMeter Meter;
    QElapsedTimer Clock;

    TFolderId Folder = argc > 2 ? FindFolder(List.Folders(), FOLDERID_ROOT, QString::fromLocal8Bit(argv[2]))
                                : List.Folders().OEFindSpecialFolder(sfInbox);
    if (Folder == FOLDERID_NONE) {
        std::fprintf(stderr, "no such folder\n");
        return 1;
    }
    FOLDERPROPS Props;
    List.Folders().GetFolderProps(Folder, Props);
    const int Total = static_cast<int>(Props.cMessage);
    std::printf("folder with %d messages\n", Total);
    std::fflush(stdout);

    // Load: from the switch until every row is in the view.
    Meter.Reset();
    Clock.start();
    List.SetFolderId(Folder);
    if (!RunUntil([&] { return !List.Loading() && List.FolderId() == Folder && View.ItemCount() >= Total; },
                  30 * 60 * 1000)) {
        std::fprintf(stderr, "load did not finish: %d of %d rows\n", View.ItemCount(), Total);
        return 1;
    }
    Report("load", Meter.Longest(), Clock.elapsed() / 1000.0);
    Pump(200);

    // Scrolling: Ctrl+End and Ctrl+Home as a keyboard user does, then page by page with the
    // scroll bar through the whole list and back.
    View.setFocus();
    Meter.Reset();
    Clock.start();
    for (int Key : {Qt::Key_End, Qt::Key_Home, Qt::Key_End}) {
        QKeyEvent Press(QEvent::KeyPress, Key, Qt::ControlModifier);
        QCoreApplication::sendEvent(&View, &Press);
        Pump(20);
    }
    QScrollBar *Bar = View.verticalScrollBar();
    const int Steps = 200;
    for (int I = Steps; I >= 0; --I) {
        Bar->setValue(Bar->maximum() * I / Steps);
        Pump(2);
    }
    for (int I = 0; I <= Steps; ++I) {
        Bar->setValue(Bar->maximum() * I / Steps);
        Pump(2);
    }
    Report("scroll to the end and back", Meter.Longest(), Clock.elapsed() / 1000.0);

    // Sort changes: by date, by sender, back by subject.
    for (TMessageSort Sort : {msDateSent, msFrom, msSubject}) {
        Meter.Reset();
        Clock.start();
        View.SetMessageSort(Sort);
        // Until the sorted rows are in place and shown.
        RunUntil([&] { return !View.SortRunning(); }, 10 * 60 * 1000);
        Pump(200);
        const QString Name = QStringLiteral("sort by %1").arg(
            QString::fromLatin1(QMetaEnum::fromType<TMessageSort>().valueToKey(Sort)));
        Report(Name.toLatin1().constData(), Meter.Longest(), Clock.elapsed() / 1000.0);
    }
    return 0;
}
