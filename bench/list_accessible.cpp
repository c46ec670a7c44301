// How long the message list takes to answer a screen reader about the row the user moves to:
// loads a store folder into the message list view as a browser window does, focuses it, then
// moves the current row as the keys Down, Page Down and End do and, after each move, asks the
// view's accessible interface what a screen reader asks when the focus lands on a row (the
// focused child, its role, name, states, place and size, its place in the table, the table's
// size and column headers, and the name and states of every other cell of the row). Prints the
// time of those questions per row (median, 95th percentile, longest) beside the limit, 5 ms, and
// the most processor time one row took (on a busy machine the longest time is mostly waiting for
// a processor). Everything runs in this process: the time the accessibility bus and the screen
// reader take comes on top.
//
//   bench_list_accessible ROOT [FOLDER]
//
// ROOT is the store (a Maildir, as bench_maildir_corpus writes it; 20,000 messages make the
// figure the limit is meant for); FOLDER a folder name, by default the Inbox. Runs under
// QT_QPA_PLATFORM=offscreen unless another platform is set.
#include "mailviews/MesgListView.h"

#include "applib/GlobStrings.h"
#include "store/OEItems.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr double kLimitMs = 5.0;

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

// What a screen reader asks when the focus lands on a row; returns the number of characters
// of the answers, so that nothing is left out as unused.
qsizetype AskAboutFocusedRow(QWidget *View)
{
    qsizetype Chars = 0;
    QAccessibleInterface *List = QAccessible::queryAccessibleInterface(View);
    QAccessibleInterface *Focused = List ? List->focusChild() : nullptr;
    if (!Focused)
        return -1;
    Chars += Focused->text(QAccessible::Name).size();
    Chars += Focused->text(QAccessible::Description).size();
    Chars += int(Focused->role()) + int(Focused->state().focused) + Focused->rect().width();
    QAccessibleInterface *Parent = Focused->parent();
    Chars += Parent ? Parent->indexOfChild(Focused) + Parent->childCount() : 0;
    QAccessibleTableInterface *Table = List->tableInterface();
    QAccessibleTableCellInterface *Cell = Focused->tableCellInterface();
    if (!Table || !Cell)
        return Chars;
    const int Row = Cell->rowIndex();
    Chars += Table->rowCount() + Table->columnCount() + Cell->columnIndex();
    for (QAccessibleInterface *Header : Cell->columnHeaderCells())
        Chars += Header->text(QAccessible::Name).size();
    for (int Column = 0; Column < Table->columnCount(); ++Column) {
        QAccessibleInterface *Other = Table->cellAt(Row, Column);
        if (!Other)
            continue;
        Chars += Other->text(QAccessible::Name).size() + int(Other->state().invisible);
        Chars += Other->role();
    }
    return Chars;
}

struct TFigures {
    std::vector<double> Ms;
    std::vector<double> CpuMs;
    void Add(double V, double Cpu = 0) { Ms.push_back(V); CpuMs.push_back(Cpu); }
    void Print(const char *Step)
    {
        if (Ms.empty()) {
            std::printf("%-24s no rows asked about\n", Step);
            return;
        }
        std::sort(Ms.begin(), Ms.end());
        std::sort(CpuMs.begin(), CpuMs.end());
        const double Median = Ms[Ms.size() / 2];
        const double P95 = Ms[std::min(Ms.size() - 1, Ms.size() * 95 / 100)];
        std::printf("%-28s rows %4zu   median %7.3f ms   95%% %7.3f ms   longest %7.3f ms (most processor time %6.3f ms)"
                    "   limit %4.1f ms\n",
                    Step, Ms.size(), Median, P95, Ms.back(), CpuMs.back(), kLimitMs);
        std::fflush(stdout);
    }
};

double ThreadCpuMs()
{
    timespec Now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
    return Now.tv_sec * 1e3 + Now.tv_nsec / 1e6;
}

// Presses Key on the view and then times the questions about the row it moved to: the time
// they took, and the processor time of this thread in it (on a busy machine the difference is
// time the thread waited for a processor).
double KeyThenAsk(QWidget *View, int Key, double *CpuMs = nullptr)
{
    QKeyEvent Press(QEvent::KeyPress, Key, Qt::NoModifier);
    QCoreApplication::sendEvent(View, &Press);
    QElapsedTimer T;
    const double Cpu = ThreadCpuMs();
    T.start();
    if (AskAboutFocusedRow(View) < 0)
        return -1;
    const double Ms = T.nsecsElapsed() / 1e6;
    if (CpuMs)
        *CpuMs = ThreadCpuMs() - Cpu;
    return Ms;
}

} // namespace

int main(int argc, char **argv)
{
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
    View.SetMesgItems(&List);
    View.resize(1000, 700);
    View.show();
    QApplication::setActiveWindow(&View);
    View.setFocus();

    const TFolderId Folder = argc > 2 ? FindFolder(List.Folders(), FOLDERID_ROOT, QString::fromLocal8Bit(argv[2]))
                                      : List.Folders().OEFindSpecialFolder(sfInbox);
    if (Folder == FOLDERID_NONE) {
        std::fprintf(stderr, "no such folder\n");
        return 1;
    }
    // The store counts a folder's messages when it first opens it: the load has ended when the
    // list is no longer loading and its count has stood still for a while.
    List.SetFolderId(Folder);
    QElapsedTimer Still;
    Still.start();
    int Seen = -1;
    if (!RunUntil([&] {
            if (List.Loading() || List.FolderId() != Folder || View.ItemCount() != Seen) {
                Seen = List.Loading() ? -1 : View.ItemCount();
                Still.restart();
                return false;
            }
            return Seen > 0 && Still.elapsed() > 2000;
        }, 30 * 60 * 1000)) {
        std::fprintf(stderr, "load did not finish: %d rows\n", View.ItemCount());
        return 1;
    }
    std::printf("folder with %d messages\n", View.ItemCount());
    std::fflush(stdout);
    RunUntil([&] { return !View.SortRunning(); }, 10 * 60 * 1000);
    QCoreApplication::processEvents();
    View.SetItemIndex(0);
    if (AskAboutFocusedRow(&View) < 0) {
        std::fprintf(stderr, "the view names no focused row\n");
        return 1;
    }
    std::printf("first row: %s\n",
                qPrintable(QAccessible::queryAccessibleInterface(&View)->focusChild()->text(QAccessible::Name)));

    TFigures Down, PageDown, End;
    for (int I = 0; I < 500 && View.GetFocusedIndex() < View.ItemCount() - 1; ++I) {
        double Cpu = 0;
        const double Ms = KeyThenAsk(&View, Qt::Key_Down, &Cpu);
        Down.Add(Ms, Cpu);
    }
    Down.Print("Down (500 rows)");
    for (int I = 0; I < 100 && View.GetFocusedIndex() < View.ItemCount() - 1; ++I) {
        double Cpu = 0;
        const double Ms = KeyThenAsk(&View, Qt::Key_PageDown, &Cpu);
        PageDown.Add(Ms, Cpu);
    }
    PageDown.Print("Page Down (100 pages)");
    for (int I = 0; I < 20; ++I) {
        View.SetItemIndex(0);
        double Cpu = 0;
        const double Ms = KeyThenAsk(&View, Qt::Key_End, &Cpu);
        End.Add(Ms, Cpu);
    }
    End.Print("End from the top (20 times)");
    return 0;
}
