#pragma once
// The dispatcher: every hook turns what it caught into one fixed-size request and writes it into
// a pipe; one handler thread ("-") reads the requests one at a time, builds the exception
// object, calls the registered handlers, shows the box through its port and then lets the
// reporting thread go on, restarts or closes the program. The reporting thread waits meanwhile
// (the main thread in its own event loop, so windows and handlers that need it still work).
//
// A signal handler can only write and read file descriptors, so the request is a plain record
// of 64-bit words, written whole (it is smaller than PIPE_BUF), and the reporting thread waits
// in read() on an eventfd of its own that the handler thread signals.

#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/support/vyxStackTrace.h"
#include "crashreport/capture/vyxDispatchHistory.h"
#include "crashreport/capture/vyxHookPorts.h"

#include <cstdint>
#include <limits.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vyx {

// The request as it goes through the pipe.
struct TRequestRecord
{
    enum : unsigned
    {
        WakeFd = 0,  // the eventfd the reporting thread waits on; 0 in the stop request
        Thread,      // the reporting thread's id
        Kind,        // TRequestKind
        Pending,     // a request from code: its TPendingRequest, else 0
        Address,
        CanContinue,
        StackPointer,
        FramePointer,
        Context,     // a signal's ucontext_t, else 0
        Extra0,
        Source,
        Sender,
        Extra1,
        SignalInfo,  // a signal's siginfo_t, else 0
        Signal,      // the signal's number, else 0
        Reserved,
        Count
    };
    uint64_t Words[Count] = {};
};
static_assert(sizeof(TRequestRecord) <= PIPE_BUF, "a request must reach the pipe in one write");

// Sources: which hook reported.
enum TReportSource : uint8_t
{
    srcFreeze = 1,
    srcTerminate = 2,
    srcEventHandler = 5,
    srcSignal = 15,
    srcThread = 16
};

// ----- The handler thread
bool StartHandlerThread();
// Asks the handler thread to end and waits up to 500 ms. A thread that has not ended by then is
// left alone: stopping it from outside could leave a lock it holds taken for good.
void StopHandlerThread();
bool HandlerThreadRunning();
// In a fork()'s child: forgets the parent's handler thread (the child reports nothing).
void DisownHandlerThread();
// True on the handler thread (and on the reporter's watch threads).
bool OnReporterThread();

// ----- Reporting
// Reports an exception caught in code and waits until the handling is over. Returns true when
// the caller may go on; false when nothing was reported (the reporter is not running, the call
// came from the reporter's own threads, or the class is one that is never reported) and the
// caller falls back to its own default. An exception that cannot continue never returns from
// here while the reporter runs: the handler thread closes or restarts the program.
bool DispatchException(const TExceptionRequest &Request, const TDAPreStackItem *Frames = nullptr);
// Where Request's exception object was thrown, when the throw was seen: its frames go into Frames
// and the throw address into the request. False when no throw site is known.
bool TakeThrowSite(TExceptionRequest &Request, TDAPreStackItem &Frames);
// The signal handler's road: writes a complete record into the pipe (async-signal-safe).
bool WriteRequestRecord(const TRequestRecord &Record);
// The class names that are never reported ("EAbort" and "EBreakThread", and what derives
// from them): the quiet ways to leave a piece of work.
bool IsSilentClass(const TExceptClassInfo &Info);
// Keeps the text of a failed assertion; the SIGABRT that follows on this thread carries it.
void NoteAbortText(const char *Text);

// The main thread waits for its request through this routine (an event loop that returns once
// EventFd is readable, or when the loop is asked to quit). Without one it blocks in read().
using TMainThreadWaiter = void (*)(int EventFd);
void SetMainThreadWaiter(TMainThreadWaiter Waiter);

// The report port tells the dispatcher that work is going on. A report that shows no progress
// for the stall limit (10 s) is taken as hung on a lock the crashed thread holds: the handler's
// watch writes a minimal report of the facts kept at the start and closes the program. The box
// (the user's choice) is not watched.
void ReportProgress();
// The report in hand is in its file (or will not be stored): a second fatal signal during the
// handling waits for this, at most MaxMs, before the program ends (WaitForReportStored is
// async-signal-safe and does not wait on the handler thread, which is the one to store it).
void NoteReportStored();
void WaitForReportStored(unsigned MaxMs);
void SetStallLimitMs(unsigned Ms);

// ----- Registered handlers
enum THandlerKind : int { hkException = 0, hkAction = 1, hkHandlerOnly = 2 };
// Called with the exception, the action (hkAction) or -1, and the handled flag.
using TExceptionHandler = void (*)(void *Data, TIMEException &E, int Action, bool &Handled);
// Mode 0: on any thread; 1: only on the main thread; 2: only there, and only when only
// main-thread handlers are asked for. Stage: the exception's phase the handler runs in.
void RegisterExceptionHandler(THandlerKind Kind, TExceptionHandler Routine, void *Data,
                              uint8_t Mode = 0, TExceptPhase Stage = TExceptPhase::Created);
void UnregisterExceptionHandler(THandlerKind Kind, TExceptionHandler Routine, void *Data);
bool HasStage4Handlers();
// Runs the handlers of Kind whose stage is E's phase: those for any thread here, those for
// the main thread on the main thread (asked through its message handler: an answer 777
// within 1500 ms; without one they run here).
void CallHandlers(THandlerKind Kind, int Action, TIMEException &E, bool &Handled);
// The main thread's message handler (installed by the application after its poster).
bool InstallMainThreadHandler();
void RemoveMainThreadHandler();

// ----- Automatic actions
// Saves, sends and copies E's report as AutoSave, AutoSend and AutoClip say, each once per
// exception; with Wait, waits for a send under way.
void RunAutoActions(TIMEException &E, bool Wait);

// ----- Report plug-ins
using TBugReportPluginCallback = std::string (*)(void *Data);
struct TBugReportPlugin
{
    std::string Name, Description;
    TBugReportPluginCallback Callback = nullptr;
    void *Data = nullptr;
    bool ThreadSafe = false;
};
void RegisterBugReportPlugin(const TBugReportPlugin &Plugin);
// Removes the first plug-in of that name.
void UnregisterBugReportPlugin(const std::string &Name);
std::vector<TBugReportPlugin> BugReportPlugins();

// ----- Pausing
// While paused, threads that pass a pause point (the main thread in its event dispatch) wait,
// except the excepting thread; the main thread is let through while it runs handlers.
void PauseOtherThreads(bool On, pid_t ExceptingThread);
void WaitIfPaused();

// ----- Freeze watch
class IFreezeClock
{
public:
    virtual ~IFreezeClock() = default;
    // Waits Ms milliseconds; false ends the watch.
    virtual bool Sleep(uint32_t Ms) = 0;
};
// Pings the main thread every FreezeTimeout/10 (FreezeTimeout in milliseconds); ten unanswered
// pings in a row report a freeze (source 1, may continue), and the next period is half as
// long again. Clock null: the real clock.
bool StartFreezeWatch(uint32_t TimeoutMs, IFreezeClock *Clock = nullptr);
void StopFreezeWatch();
// While an exception is handled the watch holds still.
void SetExceptionActive(bool On);

} // namespace vyx
