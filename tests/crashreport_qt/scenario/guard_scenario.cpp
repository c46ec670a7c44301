// The application guard in a real program: an exception out of an event handler, a handler
// that wants the main thread, a quit while the main thread waits for its report, and the
// freeze watch on a clock of the program's own. The tests read what it writes.
//   guard_scenario <scenario>
#include "crashreport/qt/vyxCrashGuardApp.h"
#include "crashreport/report/vyxBugReport.h"
#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/vyxExcept.h"
#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/capture/vyxHooks.h"

#include <QEvent>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vyx;

namespace {

std::string gScenario;
const QObject *gThrower = nullptr;
std::atomic<bool> gMainLeftTheWait{false};
std::atomic<bool> gReleaseTheBlock{false};
std::atomic<bool> gWatchHadEnough{false};

bool OnMainThread()
{
    return syscall(SYS_gettid) == getpid();
}

int ScriptedBox(TIMEException &E)
{
    fprintf(stderr, "box: class=%s source=%d continuable=%d sender-is-receiver=%d\n",
            E.ExceptClass().c_str(), static_cast<int>(E.Source()), E.CanContinue() ? 1 : 0,
            E.Sender() && E.Sender() == gThrower ? 1 : 0);
    // The wired report builder's whole report, as the box would show it (the main thread is
    // still blocked meanwhile).
    if (gScenario == "freeze-report")
        fprintf(stderr, "report:\n%s\nend of report\n", GetBugReport(E, true).c_str());
    if (gScenario == "quit-during-wait") {
        while (!gMainLeftTheWait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fprintf(stderr, "box returned after the wait ended\n");
    }
    gReleaseTheBlock = true;
    return actContinue;
}

std::atomic<bool> gAutoActionsRan{false};
void NoteAutoActions(TIMEException &)
{
    gAutoActionsRan = true;
}

void MainThreadHandler(void *, TIMEException &, int, bool &)
{
    fprintf(stderr, "handler on the main thread=%d\n", OnMainThread() ? 1 : 0);
}

// The thread list's snapshot, as this program's stand-in: the main thread is stopped for a
// moment by a signal whose handler copies its registers.
std::atomic<bool> gSnapshotTaken{false};
TRegisterContext gSnapshot;

void CopyRegisters(int, siginfo_t *, void *Context)
{
    gSnapshot = RegistersOfSignal(*static_cast<ucontext_t *>(Context));
    gSnapshotTaken = true;
}

bool SnapshotBySignal(pid_t ThreadId, TRegisterContext &Registers)
{
    struct sigaction action = {};
    action.sa_sigaction = CopyRegisters;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGUSR2, &action, nullptr);
    gSnapshotTaken = false;
    syscall(SYS_tgkill, getpid(), ThreadId, SIGUSR2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gSnapshotTaken && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!gSnapshotTaken)
        return false;
    Registers = gSnapshot;
    return true;
}

class TThrower : public QObject
{
public:
    bool event(QEvent *Event) override
    {
        if (Event->type() != QEvent::User)
            return QObject::event(Event);
        throw std::runtime_error("thrown in an event handler");
    }
};

// Holds the main thread in an event handler until the box has been shown.
extern "C" __attribute__((noinline)) void FrozenInTheEventHandler()
{
    while (!gReleaseTheBlock)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class TBlocker : public QObject
{
public:
    bool event(QEvent *Event) override
    {
        if (Event->type() != QEvent::User)
            return QObject::event(Event);
        FrozenInTheEventHandler();
        return true;
    }
};

// Runs on the main thread once it has handled what was posted to it before (the watch's ping
// among it), however slow the machine is; false when it did not come for a long while.
bool MainThreadCaughtUp()
{
    struct TState {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Ran = false;
    };
    auto state = std::make_shared<TState>();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [state] {
        std::lock_guard<std::mutex> guard(state->Lock);
        state->Ran = true;
        state->Changed.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(state->Lock);
    return state->Changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->Ran; });
}

// Each period is written down as the watch asked for it. It passes in a short real wait while
// the main thread is blocked (it never answers then); with a main thread that answers, it
// lasts until the main thread has handled the ping. After StopAfter periods the watch ends.
class TRecordingClock : public IFreezeClock
{
public:
    TRecordingClock(int RealMs, int StopAfter, bool UntilAnswered)
        : FRealMs(RealMs), FStopAfter(StopAfter), FUntilAnswered(UntilAnswered)
    {
    }
    bool Sleep(uint32_t Ms) override
    {
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (static_cast<int>(FPeriods.size()) >= FStopAfter)
                return false;
        }
        if (FUntilAnswered)
            MainThreadCaughtUp();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(FRealMs));
        std::lock_guard<std::mutex> guard(FLock);
        FPeriods.push_back(Ms);
        if (static_cast<int>(FPeriods.size()) == FStopAfter)
            gWatchHadEnough = true;
        return true;
    }
    std::string Periods()
    {
        std::lock_guard<std::mutex> guard(FLock);
        std::string text;
        for (size_t i = 0; i < FPeriods.size() && i < 11; ++i)
            text += std::to_string(FPeriods[i]) + " ";
        return text;
    }

private:
    int FRealMs, FStopAfter;
    bool FUntilAnswered;
    std::mutex FLock;
    std::vector<uint32_t> FPeriods;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 3;
    gScenario = argv[1];
    StartCrashReporter(argc, argv);
    // The stall watch is not under test here: on a loaded machine a step of the report may go
    // on for longer than its ten seconds without being hung.
    SetStallLimitMs(120000);
    // The scenarios learn that the automatic actions ran through the copy to the clipboard,
    // which the program's own settings leave off.
    ProcessSettings()->SetAutoClip(true);
    TCrashGuardApp app(argc, argv);
    // The hooks are under test here, not the units the start wires in: the other ports keep
    // their defaults (the report's facts on stderr, no files written). "freeze-report" keeps
    // the wired report builder and thread snapshots, and no window is asked for.
    const bool wired = gScenario == "freeze-report";
    TCrashPorts ports = wired ? CrashPorts() : TCrashPorts{};
    ports.Box = ScriptedBox;
    ports.CopyReport = NoteAutoActions;
    if (!wired)
        ports.SnapshotThread = SnapshotBySignal;
    if (wired)
        ProcessSettings()->SetPlWaitBox(false);
    SetCrashPorts(ports);

    TThrower thrower;
    gThrower = &thrower;
    TBlocker blocker;
    if (gScenario == "event-throw") {
        RegisterExceptionHandler(hkException, MainThreadHandler, nullptr, 1);
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        // Back in the application's own loop after the report: the loop goes on.
        QTimer finisher;
        QObject::connect(&finisher, &QTimer::timeout, [] {
            if (gReleaseTheBlock && QThread::currentThread()->loopLevel() == 1) {
                fprintf(stderr, "the loop went on\n");
                QCoreApplication::quit();
            }
        });
        finisher.start(10);
        app.exec();
    } else if (gScenario == "quit-during-wait") {
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        // A real timer: events posted before the wait began are only delivered after it.
        QTimer::singleShot(20, [] { QCoreApplication::quit(); });
        app.exec();
        fprintf(stderr, "the wait ended\n");
        gMainLeftTheWait = true;
        // The handler thread finishes the request it took (and signals the wait that is over)
        // before it is asked to stop.
        while (!gAutoActionsRan)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        RemoveCrashHooks();
    } else if (gScenario == "freeze" || gScenario == "freeze-answering" || gScenario == "freeze-report") {
        const bool blocked = gScenario != "freeze-answering";
        TRecordingClock clock(10, blocked ? 14 : 25, !blocked);
        if (blocked)
            QCoreApplication::postEvent(&blocker, new QEvent(QEvent::User));
        StartFreezeWatch(2000, &clock);
        QTimer stopper;
        QObject::connect(&stopper, &QTimer::timeout, [] {
            if (gWatchHadEnough)
                QCoreApplication::quit();
        });
        stopper.start(10);
        app.exec();
        StopFreezeWatch();
        fprintf(stderr, "periods: %s\n", clock.Periods().c_str());
    } else {
        return 3;
    }
    fprintf(stderr, "scenario ended\n");
    return 0;
}
