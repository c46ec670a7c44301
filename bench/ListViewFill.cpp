// A worker fills a virtual list view's list with a million items while the GUI thread scrolls
// the view. Prints how long until the view adopted the last count, the longest time the GUI
// thread's event loop was kept from running, and the peak memory.
//   bench_ListViewFill [items] [batch]
#include "applib/VirtualListViewWidgets.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Stores only its number and builds each column's text from it on request, keeping per-item memory
// small.
class TBenchItem : public TVirtItem {
public:
    TBenchItem(TSyncItems *owner, int number) : TVirtItem(owner), m_number(number) {}
    QString GetText(int Column) const override
    {
        switch (Column) {
        case 0:
            return QStringLiteral("Sender %1").arg(m_number % 977);
        case 1:
            return QStringLiteral("Subject of message number %1").arg(m_number);
        default:
            // Columns past the second get a day of 1 to 28 and a minute of 0 to 59, both unpadded.
            return QStringLiteral("2024-01-%1 12:%2").arg(m_number % 28 + 1).arg(m_number % 60);
        }
    }

private:
    int m_number;
};

class TBenchView : public TVirtualListView {
public:
    // Counts the WM_LV_SYNCCOUNT events the view receives; printed at the end.
    int countMessages = 0;
    TBenchView()
    {
        Columns().Add()->SetCaption(QStringLiteral("From"));
        Columns().Add()->SetCaption(QStringLiteral("Subject"));
        Columns().Add()->SetCaption(QStringLiteral("Received"));
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == WM_LV_SYNCCOUNT)
            ++countMessages;
        return TVirtualListView::event(event);
    }
};

// Peak resident size of the process so far, in kilobytes on Linux. It never falls, so the figure
// taken before filling is a floor for the one after.
long PeakMemoryKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    // Runs without a display by default, but keeps a platform the caller set.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A missing or non-numeric argument makes atoi return 0, which max raises to 1.
    const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000000;
    const int batch = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;

    TBenchView view;
    view.resize(900, 700);
    view.show();
    // Handles the events pending from show before the items and the clock are set up.
    QCoreApplication::processEvents();
    TVirtItems *items = view.Items();
    const long memoryBefore = PeakMemoryKb();

    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> filled{false};
    std::atomic<qint64> fillMs{0};
    std::thread worker([&] {
        for (int done = 0; done < total;) {
            const int n = std::min(batch, total - done);
            {
                // Each batch of Add calls runs inside one TUpdateLock, released when the block
                // ends, before the next batch begins.
                TUpdateLock bracket(*items);
                for (int i = 0; i < n; ++i)
                    items->Add(new TBenchItem(items, done + i));
            }
            done += n;
            std::this_thread::yield(); // and at once the next bracket: the hardest case
        }
        // fillMs is stored before filled is set, and main reads it only after join.
        fillMs = clock.elapsed();
        filled = true;
    });

    // The GUI thread scrolls on every tick; the gap between ticks is how long it was held up.
    qint64 lastTick = clock.elapsed();
    qint64 longestStall = 0;
    qint64 adoptedMs = -1;
    long ticks = 0;
    QTimer ticker;
    // A 1 ms interval makes the gap between ticks close to the time the event loop was blocked.
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestStall = std::max(longestStall, now - lastTick);
        lastTick = now;
        ++ticks;
        QScrollBar *bar = view.verticalScrollBar();
        const int step = std::max(1, bar->pageStep());
        // Moves down one page per tick and wraps to the top once the next page would pass the end.
        bar->setValue(bar->value() + step > bar->maximum() ? 0 : bar->value() + step);
        if (ticks % 50 == 0 && view.ItemCount() > 0)
            view.SetItemIndex(int(ticks * 7919 % view.ItemCount()));
        // Ends the run only when the worker is done and the view reports every item; the adoptedMs
        // check records that moment once.
        if (filled && view.ItemCount() == total && adoptedMs < 0) {
            adoptedMs = now;
            QCoreApplication::quit();
        }
    });
    ticker.start();
    app.exec();
    // Quit only follows filled being set, so the worker is past its last batch and join just waits
    // for its thread to end.
    worker.join();

    std::printf("items:                          %d (batches of %d)\n", total, batch);
    std::printf("worker fill time:               %lld ms\n", static_cast<long long>(fillMs.load()));
    std::printf("time until last count adopted:  %lld ms\n", static_cast<long long>(adoptedMs));
    std::printf("count messages received:        %d\n", view.countMessages);
    std::printf("GUI ticks:                      %ld\n", ticks);
    std::printf("longest GUI-thread stall:       %lld ms\n", static_cast<long long>(longestStall));
    std::printf("peak memory:                    %ld MB (%ld MB before filling)\n",
                PeakMemoryKb() / 1024, memoryBefore / 1024);
    return 0;
}
