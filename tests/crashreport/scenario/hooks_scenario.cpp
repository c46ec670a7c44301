// Runs one way of crashing under the reporter, as the program would: the tests start it as a
// process and read its exit status and what it wrote. The box port writes a line per call and
// answers as the command line says; the report port is the default (facts and stack on stderr).
// With "report" the ports the start wired stay (the whole report is built) and the box writes
// every state the report's callback was told, then the complete report, and closes.
//   hooks_scenario <scenario> [close|restart|continue|none|report]
#undef NDEBUG
#include "crashreport/report/vyxBugReport.h"
#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/vyxExcept.h"
#include "crashreport/capture/vyxHooks.h"
#include "crashreport/capture/vyxSnapshots.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vyx;

// The quiet way to stop a worker, as the program's thread classes name it.
struct EBreakThread : std::exception
{
};

extern "C" void LibRunThrowingThread();
extern "C" void LibRunQuietThreads();

namespace {

// A fault without a null pointer (the undefined-behaviour checker stops at a null store first).
constexpr uintptr_t kUnmappedAddress = 0x10;
int gAnswer = actNone;
std::mutex gHeldByCrashedThread;

int ScriptedBox(TIMEException &E)
{
    fprintf(stderr, "box: class=%s source=%d continuable=%d\n", E.ExceptClass().c_str(),
            static_cast<int>(E.Source()), E.CanContinue() ? 1 : 0);
    return gAnswer;
}

void ReportWaitingForTheLock(TIMEException &, const TCrashFacts &)
{
    std::lock_guard<std::mutex> guard(gHeldByCrashedThread);
}

extern "C" __attribute__((noinline)) void ScenarioFaultingFunction(volatile int *Target)
{
    *Target = 1;
}

extern "C" __attribute__((noinline)) void ScenarioSecondFaultingFunction(volatile int *Target)
{
    *Target = 2;
}

extern "C" [[noreturn]] __attribute__((noinline)) void ScenarioTerminatingFunction()
{
    std::terminate();
}

extern "C" __attribute__((noinline)) void ScenarioThrowingFunction()
{
    throw std::runtime_error("thrown on a worker");
}

// ----- the whole report

// One line per section of a report state: its title, and whether it still waits ("soon").
std::string SectionSummary(const std::string &Report)
{
    std::string summary;
    size_t at = Report.find("\r\n\r\n");
    while (at != std::string::npos) {
        const size_t titleStart = at + 4;
        const size_t titleEnd = Report.find("\r\n", titleStart);
        at = Report.find("\r\n\r\n", titleStart);
        const std::string title = Report.substr(titleStart, titleEnd - titleStart);
        const std::string body =
            titleEnd == std::string::npos ? "" : Report.substr(titleEnd + 2, at == std::string::npos ? at : at - titleEnd - 2);
        const bool soon = body == ">> will be calculated soon" || body == ">> stack will be calculated soon";
        summary += "\t" + title + (soon ? " [soon]" : " [done]");
    }
    return summary;
}

void TellState(void *, bool Complete, const std::string &Report, TIMEException &)
{
    fprintf(stderr, "told: complete=%d%s\n", Complete ? 1 : 0, SectionSummary(Report).c_str());
}

// ----- two threads faulting together

constexpr auto kMeetingLimit = std::chrono::seconds(30);
std::atomic<pid_t> gFaultingThreads[2] = {0, 0};
std::atomic<int> gAtTheFault{0};

bool WaitUntil(const std::function<bool()> &Condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kMeetingLimit;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Both threads fault once both are there.
void FaultTogether(int Index)
{
    gFaultingThreads[Index] = static_cast<pid_t>(syscall(SYS_gettid));
    gAtTheFault.fetch_add(1);
    if (!WaitUntil([] { return gAtTheFault.load() == 2; })) {
        fprintf(stderr, "the other thread did not come\n");
        _exit(3);
    }
    if (Index == 0)
        ScenarioFaultingFunction(reinterpret_cast<volatile int *>(kUnmappedAddress));
    else
        ScenarioSecondFaultingFunction(reinterpret_cast<volatile int *>(kUnmappedAddress + 8));
}

// The report of the first fault is begun once the other thread is in its crash handler too (the
// two faults come together, but a loaded machine may hold one thread back a while).
void WaitForTheOtherFault(const TIMEException &E)
{
    const pid_t other = gFaultingThreads[0] == E.ExceptThread() ? gFaultingThreads[1] : gFaultingThreads[0];
    if (!WaitUntil([other] { return other != 0 && FaultingThreadNoted(other); }))
        fprintf(stderr, "the other thread did not fault\n");
}

// Runs on the handler thread before the report is begun, so the callback is told every state.
// Nothing leaves the process: no file, no clipboard, no window.
void WatchReport(void *, TIMEException &E, int, bool &)
{
    if (gFaultingThreads[0] != 0)
        WaitForTheOtherFault(E);
    E.SetAutoSave(false);
    E.SetAutoClip(false);
    E.SetAutoSend(false);
    E.SetPlWaitBox(false);
    E.BugReport().RegisterReportCallback(TellState, nullptr, 0);
}

int ReportingBox(TIMEException &E)
{
    const std::string report = GetBugReport(E, true);
    E.BugReport().UnregisterReportCallback(TellState, nullptr);
    fprintf(stderr, "report:\n%s\nreport end\n", report.c_str());
    return actClose;
}

volatile bool gKeepGoing = true;

__attribute__((noinline)) int Overflow(int Depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(Depth);
    if (!gKeepGoing)
        return 0;
    return Overflow(Depth + 1) + frame[0];
}

__attribute__((noinline)) void Thrower()
{
    throw std::runtime_error("escaped a noexcept function");
}

void NoExceptThrower() noexcept
{
    Thrower();
}

int RunOnWorker(void (*Work)())
{
    std::thread worker(Work);
    worker.join();
    return 0;
}

// The process's threads now, by id.
std::set<pid_t> TasksNow()
{
    std::set<pid_t> tasks;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        tasks.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return tasks;
}

std::set<pid_t> gTasksBeforeReporter;

// A SIGSEGV as another process's sigqueue gives it, landing on one of the reporter's own threads
// (what the kernel may pick for a signal sent to the process); the main thread then waits.
int SentToAReporterThread()
{
    pid_t reporterThread = 0;
    for (const pid_t tid : TasksNow())
        if (tid != getpid() && !gTasksBeforeReporter.contains(tid))
            reporterThread = tid;
    if (reporterThread == 0) {
        fprintf(stderr, "no reporter thread\n");
        return 4;
    }
    siginfo_t info = {};
    info.si_signo = SIGSEGV;
    info.si_code = SI_QUEUE;
    info.si_pid = getppid();
    info.si_uid = getuid();
    if (syscall(SYS_rt_tgsigqueueinfo, getpid(), reporterThread, SIGSEGV, &info) != 0) {
        fprintf(stderr, "cannot send: %s\n", strerror(errno));
        return 4;
    }
    // The reporter ends the process; a bound only, for a signal that was lost.
    for (int i = 0; i < 1200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fprintf(stderr, "the sent signal was not reported\n");
    return 4;
}

int Scenario(const std::string &Name)
{
    if (Name == "sent-to-reporter-thread")
        return SentToAReporterThread();
    if (Name == "throw-worker")
        return RunOnWorker([] { ScenarioThrowingFunction(); });
    if (Name == "segv-worker")
        return RunOnWorker([] { ScenarioFaultingFunction(reinterpret_cast<volatile int *>(kUnmappedAddress)); });
    if (Name == "segv-two-threads") {
        std::thread first(FaultTogether, 0), second(FaultTogether, 1);
        first.join();
        second.join();
        return 0;
    }
    if (Name == "overflow-early-thread")
        return 0; // the thread made before the start overflowed already
    if (Name == "overflow-worker")
        return RunOnWorker([] { Overflow(0); });
    if (Name == "abort") {
        abort();
    }
    if (Name == "assert") {
        assert(Name == "the assertion's text");
        return 0;
    }
    if (Name == "terminate-active") {
        NoExceptThrower();
        return 0;
    }
    if (Name == "terminate-none")
        ScenarioTerminatingFunction();
    if (Name == "library-thread") {
        LibRunThrowingThread();
        return 0;
    }
    if (Name == "quiet-threads") {
        LibRunQuietThreads();
        return 0;
    }
    if (Name == "break-thread")
        return RunOnWorker([] { throw EBreakThread(); });
    if (Name == "fork-segv") {
        const pid_t child = fork();
        if (child == 0) {
            ScenarioFaultingFunction(reinterpret_cast<volatile int *>(kUnmappedAddress));
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        fprintf(stderr, "child signal=%d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return 0;
    }
    if (Name == "stalled-report") {
        TCrashPorts ports = CrashPorts();
        ports.Report = ReportWaitingForTheLock;
        SetCrashPorts(ports);
        SetStallLimitMs(300);
        return RunOnWorker([] {
            gHeldByCrashedThread.lock();
            ScenarioFaultingFunction(reinterpret_cast<volatile int *>(kUnmappedAddress));
        });
    }
    fprintf(stderr, "unknown scenario %s\n", Name.c_str());
    return 3;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 3;
    // A thread that is there before the reporter starts (as a library's may be), and overflows
    // its stack afterwards.
    std::atomic<bool> reporterStarted{false};
    std::thread early;
    if (std::string(argv[1]) == "overflow-early-thread")
        early = std::thread([&] {
            while (!reporterStarted)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Overflow(0);
        });
    gTasksBeforeReporter = TasksNow();
    StartCrashReporter(argc, argv);
    // The hooks are under test, not the stall watch (its own scenario sets a short limit): a
    // report made under ThreadSanitizer on a loaded machine may take longer than a user's.
    SetStallLimitMs(120000);
    const std::string answer = argc > 2 ? argv[2] : "none";
    gAnswer = answer == "close"      ? actClose
              : answer == "restart"  ? actRestart
              : answer == "continue" ? actContinue
                                     : actNone;
    if (answer == "report") {
        TCrashPorts ports = CrashPorts();
        ports.Box = ReportingBox;
        SetCrashPorts(ports);
        RegisterExceptionHandler(hkException, WatchReport, nullptr);
    } else {
        // The hooks are under test here, not the units the start wires in: the other ports keep
        // their defaults (the report's facts on stderr, no files written).
        TCrashPorts ports;
        ports.Box = ScriptedBox;
        SetCrashPorts(ports);
    }
    reporterStarted = true;
    if (early.joinable())
        early.join();
    const int result = Scenario(argv[1]);
    fprintf(stderr, "scenario ended\n");
    return result;
}
