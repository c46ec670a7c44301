/*
 * Carries exception requests from the threads that hit them to a single handler thread, which does
 * the reporting for each one. A dispatcher, or a hook with no pending object, writes a fixed-size
 * TRequestRecord into a pipe. HandlerLoop reads it, and HandleOne takes the exception through its
 * phases: handlers, pausing other threads, the report, the box and the close/continue/restart
 * decision. It then signals the record's eventfd so the waiting thread resumes. Handlers marked
 * for the main thread reach it by message, while other threads wait in WaitIfPaused. A stall watch
 * and a freeze watch run on their own threads beside the handler thread.
 */
#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/capture/vyxHooks.h"

#include "crashreport/support/vyxTools.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace vyx {

namespace {

// ----- state shared with the hooks

std::atomic<int> gPipeRead{-1}, gPipeWrite{-1};
// Kernel id of the handler thread, which lets WaitForReportStored tell when it is called from that
// thread; reset to 0 on stop.
std::atomic<pid_t> gHandlerTid{0};
// True from StartHandlerThread until HandlerLoop leaves its loop or a stop gives up waiting; with
// a valid write end, it decides whether requests are accepted.
std::atomic<bool> gHandlerRunning{false};
// Optional function the main thread uses to wait on the wake descriptor instead of blocking in
// read.
std::atomic<TMainThreadWaiter> gMainWaiter{nullptr};
// Set on the handler, stall and freeze threads: DispatchException turns them down and WaitIfPaused
// lets them run on.
thread_local bool tReporterThread = false;

// A request from code: what the handler thread needs beyond the record's words, and the
// wake-up of the reporting thread. Both sides hold it; the last one to let go frees it (and
// closes the eventfd), so a waiter that leaves early (its loop was told to quit) never closes
// the descriptor the handler thread is still to signal.
struct TPendingRequest
{
    TExceptionRequest Request;
    std::vector<uint64_t> Frames;
    int WakeFd = -1;
    std::atomic<int> Holders{2};
    // Set before the record goes into the pipe and read by the handler thread first: the pipe
    // orders the two, and this tells the race detectors, which do not see through a raw write.
    std::atomic<bool> Published{false};

    // Whichever holder drops the count from 1 to 0 closes the eventfd and frees the object;
    // neither side may touch it after its own Release.
    void Release()
    {
        if (Holders.fetch_sub(1) == 1) {
            close(WakeFd);
            delete this;
        }
    }
};

pid_t ThreadIdNow()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// On Linux the main thread's kernel id equals the process id.
bool OnMainThread()
{
    return ThreadIdNow() == getpid();
}

// ----- the abort text of a failed assertion

struct TAbortText
{
    // Thread whose abort text is held; RequestOfSignal compares it with the thread of a SIGABRT.
    std::atomic<pid_t> Thread{0};
    char Text[1024] = {};
} gAbortText;

// ----- the stall watch

// Facts formatted before any allocation, so a report that hangs on the allocator's lock still
// leaves something behind.
struct TStallState
{
    // Active spans one HandleOne; Paused covers the time the user spends with the box.
    std::atomic<bool> Active{false}, Paused{false};
    std::atomic<uint64_t> LastProgressMs{0};
    std::atomic<unsigned> LimitMs{10000};
    char Minimal[256] = {};
    // Filled in before Active is set, so the watcher never writes a text that is still being
    // built.
    size_t MinimalLength = 0;
} gStall;

uint64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Appending without the allocator.
struct TFixedText
{
    char *Buffer;
    size_t Capacity, Length = 0;
    // Copies until the input ends or only one byte is left for the terminator; longer input is cut
    // off.
    void Add(const char *Text)
    {
        while (*Text && Length + 1 < Capacity)
            Buffer[Length++] = *Text++;
        Buffer[Length] = 0;
    }
    // Builds the digits lowest first, pads with zeros up to MinDigits, then reverses them. For
    // example, 255 in base 16 with MinDigits 4 gives "ff00", reversed to "00ff".
    void AddNumber(uint64_t Value, unsigned Base, int MinDigits)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[Value % Base];
            Value /= Base;
        } while (Value != 0 || n < MinDigits);
        char reversed[24];
        for (int i = 0; i < n; ++i)
            reversed[i] = digits[n - 1 - i];
        reversed[n] = 0;
        Add(reversed);
    }
};

// Formats the signal, source, thread and address words into gStall.Minimal without allocating; the
// address always takes 16 hex digits.
void PrepareMinimalReport(const TRequestRecord &Record)
{
    TFixedText text{gStall.Minimal, sizeof(gStall.Minimal)};
    text.Add("The crash report could not be made in time.\nSignal: ");
    text.AddNumber(Record.Words[TRequestRecord::Signal], 10, 1);
    text.Add("\nSource: ");
    text.AddNumber(Record.Words[TRequestRecord::Source], 10, 1);
    text.Add("\nThread id: ");
    text.AddNumber(Record.Words[TRequestRecord::Thread], 10, 1);
    text.Add("\nException address: $");
    text.AddNumber(Record.Words[TRequestRecord::Address], 16, 16);
    text.Add("\n");
    gStall.MinimalLength = text.Length;
}

void BeginStallWatch(const TRequestRecord &Record)
{
    PrepareMinimalReport(Record);
    gStall.LastProgressMs = MonotonicMs();
    gStall.Paused = false;
    gStall.Active = true;
}

void EndStallWatch()
{
    gStall.Active = false;
}

// Scoped pause of the stall watch: while it lives the watcher skips its check, and its end
// restarts the clock so the wait is not counted.
struct TPausedStall
{
    TPausedStall() { gStall.Paused = true; }
    ~TPausedStall()
    {
        gStall.LastProgressMs = MonotonicMs();
        gStall.Paused = false;
    }
};

// The request in hand and whether its report is stored yet (read by signal handlers).
std::atomic<bool> gHandlingRequest{false}, gReportStored{false};

std::atomic<bool> gStallWatchStop{false};
// Threads are held by pointer: a thread object left joinable at exit would end the program.
std::thread *gStallWatch = nullptr;

// Sleeps in steps of a tenth of the limit, kept between 10 and 100 ms: a 10000 ms limit gives 100
// ms steps, and a 50 ms limit gives 10 ms.
void StallWatchLoop()
{
    tReporterThread = true;
    SetUpSignalStack();
    CrashPorts().NameThread("-");
    while (!gStallWatchStop) {
        const unsigned limit = gStall.LimitMs;
        const unsigned step = std::max(10u, std::min(100u, limit / 10));
        timespec pause{0, static_cast<long>(step) * 1000000};
        nanosleep(&pause, nullptr);
        if (!gStall.Active || gStall.Paused)
            continue;
        // Only time since the last ReportProgress counts, so a long report that keeps reporting
        // progress is not cut off.
        if (MonotonicMs() - gStall.LastProgressMs > limit) {
            // Nothing here may allocate: the handler thread is likely stuck in the allocator.
            if (write(STDERR_FILENO, gStall.Minimal, gStall.MinimalLength) < 0) {
            }
            CrashPorts().Close(nullptr);
        }
    }
}

// ----- handlers

struct THandlerEntry
{
    TExceptionHandler Routine;
    void *Data;
    // 0 runs the handler on the handler thread; any other value sends it to the main thread (see
    // Fits).
    uint8_t Mode;
    TExceptPhase Stage;
};
std::mutex gHandlerLock;
// One list per THandlerKind, indexed by the kind, reached only under gHandlerLock.
std::vector<THandlerEntry> gHandlers[3];

// Message id from InstallMainThreadHandler. While it is 0, main-side handlers run on the calling
// thread and no freeze probe is sent.
std::atomic<uint32_t> gMainMsg{0};
// Set while the main thread runs handlers for the handler thread; DispatchException then refuses
// the main thread's own exceptions.
std::atomic<bool> gMainBlocked{false};
// Set by the main thread on message 2; the freeze watch clears it before each probe and reads it
// after.
std::atomic<bool> gFreezeAnswered{false};

// Handed to the main thread by address in message 0; it lives on the sender's stack, which stays
// valid while the sender waits for the reply.
struct TMainCall
{
    std::vector<THandlerEntry> *Entries;
    TIMEException *E;
    int Action;
    bool *Handled;
};

// An entry fits when its stage equals the exception's current phase and its mode matches the side:
// nonzero for the main thread, zero otherwise.
bool Fits(const THandlerEntry &Entry, const TIMEException &E, bool MainSide)
{
    if (Entry.Stage != E.Phase())
        return false;
    return MainSide ? Entry.Mode > 0 : Entry.Mode == 0;
}

void RunEntries(const std::vector<THandlerEntry> &Entries, TIMEException &E, int Action,
                bool &Handled, bool MainSide)
{
    for (const THandlerEntry &entry : Entries)
        if (Fits(entry, E, MainSide))
            entry.Routine(entry.Data, E, Action, Handled);
}

// Runs on the main thread for messages carrying the id in gMainMsg: W 0 runs a TMainCall's
// main-side handlers, W 2 answers a freeze probe, and other values do nothing.
void MainThreadMessage(void *, TMsgCall &Call)
{
    switch (Call.W) {
    case 0: {
        // The handlers that want the main thread; the dispatcher ignores exceptions of the main
        // thread meanwhile, they are its own handlers' business.
        auto *call = reinterpret_cast<TMainCall *>(Call.L);
        gMainBlocked = true;
        RunEntries(*call->Entries, *call->E, call->Action, *call->Handled, true);
        gMainBlocked = false;
        break;
    }
    case 2:
        gFreezeAnswered = true;
        break;
    default:
        break;
    }
    // Every message answers 777, including the W 1 probe from CallHandlers, which takes that value
    // as proof the main thread is listening.
    Call.Result = 777;
}

// ----- pausing

std::mutex gPauseLock;
std::condition_variable gPauseChanged;
bool gPaused = false;
// gPaused as every pause point may read it without the lock: each event of the main thread
// passes one, so the common case (nothing paused) costs one load, not two system calls and a lock.
std::atomic<bool> gPausedSeen{false};
// Set while CallHandlers hands handlers to the main thread, letting the main thread pass its pause
// point.
bool gMainLetThrough = false;
// The excepting thread keeps running while the other threads are paused.
pid_t gPauseExcepting = 0;

// ----- automatic actions: what each exception has done already

struct TAutoDone
{
    // Kept per exception, so the several RunAutoActions calls of one Decide send, copy and save
    // each report at most once.
    bool Saved = false, Sent = false, Copied = false;
};
std::mutex gAutoLock;
// Keyed by the exception's address; HandleOne erases the entry at the end, so a later exception at
// the same address starts clean.
std::map<const TIMEException *, TAutoDone> gAutoDone;

// ----- plug-ins

std::mutex gPluginLock;
std::vector<TBugReportPlugin> gPlugins;

// ----- handling one request

TExceptionRequest RequestOfSignal(const TRequestRecord &Record)
{
    // Rebuilds a request from the words of a record that came without a pending object, as a
    // signal that cannot continue.
    TExceptionRequest request;
    request.Kind = TRequestKind::Exception;
    request.Source = srcSignal;
    request.CanContinue = false;
    request.ThreadId = static_cast<pid_t>(Record.Words[TRequestRecord::Thread]);
    request.Address = Record.Words[TRequestRecord::Address];
    request.Context = reinterpret_cast<const ucontext_t *>(Record.Words[TRequestRecord::Context]);
    if (const auto *info = reinterpret_cast<const siginfo_t *>(Record.Words[TRequestRecord::SignalInfo]))
        request.Signal = *info;
    // An abort gets the NoteAbortText text only when that text came from the aborting thread.
    if (Record.Words[TRequestRecord::Signal] == SIGABRT && gAbortText.Thread == request.ThreadId)
        request.SignalMessage = std::string(gAbortText.Text);
    return request;
}

bool ExitUnderWay()
{
    return false;
}

// Step 7: continue, close or restart.
void Decide(TIMEException &E, int Action)
{
    const TCrashPorts &ports = CrashPorts();
    bool handled = false;
    if (Action == actRestart) {
        RunAutoActions(E, true);
        ports.Restart(&E);
    }
    // actContinue on an exception that cannot continue is treated as a close.
    if (Action == actClose || (Action == actContinue && !E.CanContinue())) {
        RunAutoActions(E, true);
        ports.Close(&E);
    }
    // A continuable exception continues without waiting for a send, unless ShowSetting is 4, the
    // value that also skips the box in HandleOne.
    if (E.CanContinue() && E.ShowSetting() != 4 && !ExitUnderWay()) {
        RunAutoActions(E, false);
        return;
    }
    const uint64_t now = TCrashHistory::Now();
    // restartDue is computed first because a non-continuable exception closes only when no
    // automatic restart is due.
    const bool restartDue = CrashHistory().AutoDue(E.AutoRestart(), now);
    if (CrashHistory().AutoDue(E.AutoClose(), now) || (!E.CanContinue() && !restartDue)) {
        CallHandlers(hkAction, actClose, E, handled);
        RunAutoActions(E, true);
        ports.Close(&E);
    }
    if (restartDue) {
        CallHandlers(hkAction, actRestart, E, handled);
        RunAutoActions(E, true);
        ports.Restart(&E);
    }
    CallHandlers(hkAction, actContinue, E, handled);
    RunAutoActions(E, false);
}

// Serves one request on the handler thread; the stall watch and gHandlingRequest cover it from the
// first handlers to the end, and ReleaseReserve is paired with RestoreReserve.
void HandleOne(const TRequestRecord &Record, TPendingRequest *Pending)
{
    const TCrashPorts &ports = CrashPorts();
    // Cleared before gHandlingRequest is set, so WaitForReportStored never sees the flag left from
    // the previous request.
    gReportStored = false;
    gHandlingRequest = true;
    BeginStallWatch(Record);
    ports.ReleaseReserve();
    ports.NewReportFolder();

    TExceptionRequest request = Pending ? Pending->Request : RequestOfSignal(Record);
    std::shared_ptr<TIMEException> exception = TIMEException::Create(request);
    TIMEException &e = *exception;
    e.SetPhase(TExceptPhase::Created);
    bool handled = false;
    // A handler-only request calls its own handler kind and skips the crash history, pausing,
    // report, box and decision.
    const bool handlerOnly = e.Kind() == TRequestKind::HandlerOnly;
    if (handlerOnly) {
        CallHandlers(hkHandlerOnly, -1, e, handled);
    } else {
        // Each real exception enters the crash history before any handler runs; Decide reads it
        // through AutoDue.
        CrashHistory().Push(TCrashHistory::Now());
        CallHandlers(hkException, -1, e, handled);
    }
    ReportProgress();

    e.SetPhase(TExceptPhase::Reporting);
    bool paused = false;
    if (!handlerOnly) {
        if (!e.IsFreeze() && e.PauseThreads()) {
            PauseOtherThreads(true, e.ExceptThread());
            paused = true;
        }
        // The picture is of the program as the user saw it: taken before the box shows.
        if (e.CreateScreenShot())
            ports.Screenshot(e);
        if (e.CreateBugReport()) {
            TCrashFacts facts;
            facts.ThreadId = e.ExceptThread();
            TRegisterContext registers;
            // Register source in order of preference: the signal's context, a snapshot of the
            // frozen thread, or the stack addresses the dispatcher sent.
            if (request.Context) {
                registers = RegistersOfSignal(*request.Context);
                facts.Registers = &registers;
            } else if (e.IsFreeze() && ports.SnapshotThread(e.ExceptThread(), registers)) {
                facts.Registers = &registers;
            } else if (Pending) {
                facts.Frames = Pending->Frames.data();
                facts.FrameCount = static_cast<int>(Pending->Frames.size());
            }
            ports.Report(e, facts);
            ReportProgress();
        }
        // Handlers are called once per phase; each call runs only the entries whose stage equals
        // the current phase.
        CallHandlers(hkException, -1, e, handled);
    }
    e.SetPhase(TExceptPhase::HandledCalculating);
    CallHandlers(hkException, -1, e, handled);

    if (!handlerOnly) {
        int action = actNone;
        if (e.ShowSetting() != 4) {
            TPausedStall userChoice;
            action = ports.Box(e);
        }
        Decide(e, action);
        ports.SettleReport(e);
    }
    e.SetPhase(TExceptPhase::Done);
    gFreezeAnswered = false;
    if (paused)
        PauseOtherThreads(false, 0);
    {
        std::lock_guard<std::mutex> guard(gAutoLock);
        // Drops the per-exception flags, since the next exception may reuse this address.
        gAutoDone.erase(&e);
    }
    EndStallWatch();
    // WaitForReportStored stops waiting once this is false.
    gHandlingRequest = false;
    ports.RestoreReserve();
}

std::mutex gStopLock;
std::condition_variable gStopped;
std::thread *gHandlerThread = nullptr;

// Each start has its own number: a thread left running by an earlier stop must not mark a later
// one as ended.
std::atomic<uint64_t> gHandlerGeneration{0};

// Reads whole records until a short read, end of file, or a record whose WakeFd word is 0. Each
// record is served by HandleOne, after which its eventfd is given 1 to wake the dispatcher.
void HandlerLoop(int ReadFd, uint64_t Generation)
{
    tReporterThread = true;
    SetUpSignalStack();
    gHandlerTid = ThreadIdNow();
    CrashPorts().NameThread("-");
    for (;;) {
        TRequestRecord record;
        ssize_t n;
        do {
            n = read(ReadFd, &record, sizeof(record));
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof(record)) || record.Words[TRequestRecord::WakeFd] == 0)
            break;
        auto *pending = reinterpret_cast<TPendingRequest *>(record.Words[TRequestRecord::Pending]);
        // The acquire load pairs with the release store in DispatchException.
        if (pending)
            (void)pending->Published.load(std::memory_order_acquire);
        HandleOne(record, pending);
        const uint64_t one = 1;
        const int wake = static_cast<int>(record.Words[TRequestRecord::WakeFd]);
        if (write(wake, &one, sizeof(one)) < 0) {
        }
        // Released after the wake write; the eventfd stays open until both holders have let go.
        if (pending)
            pending->Release();
    }
    // The loop owns the read end, since a detached thread may still read after StopHandlerThread
    // returns.
    close(ReadFd);
    std::lock_guard<std::mutex> guard(gStopLock);
    // Only the start this thread belongs to is marked ended; a later StartHandlerThread has a
    // newer number.
    if (gHandlerGeneration == Generation) {
        gHandlerRunning = false;
        gStopped.notify_all();
    }
}

} // namespace

// ----- handler thread

bool StartHandlerThread()
{
    // A second start while a thread exists does nothing and reports success.
    if (gHandlerThread)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    gPipeRead = fds[0];
    gPipeWrite = fds[1];
    gHandlerRunning = true;
    gHandlerThread = new std::thread(HandlerLoop, fds[0], ++gHandlerGeneration);
    gStallWatchStop = false;
    gStallWatch = new std::thread(StallWatchLoop);
    return true;
}

void StopHandlerThread()
{
    if (!gHandlerThread)
        return;
    // Taking the write end first makes every later WriteRequestRecord fail instead of writing into
    // a closing pipe.
    const int writeFd = gPipeWrite.exchange(-1);
    if (writeFd >= 0) {
        TRequestRecord stop;
        if (write(writeFd, &stop, sizeof(stop)) < 0) {
        }
    }
    bool ended;
    {
        std::unique_lock<std::mutex> lock(gStopLock);
        // Waits up to 500 ms for HandlerLoop to mark itself ended.
        ended = gStopped.wait_for(lock, std::chrono::milliseconds(500), [] { return !gHandlerRunning; });
    }
    gPipeRead = -1;
    if (ended) {
        gHandlerThread->join();
    } else {
        // Still busy with a request (a box, a report): it is left to finish it and then reads
        // the stop request. Killing it could leave a lock it holds taken for good.
        std::lock_guard<std::mutex> guard(gStopLock);
        // With the generation moved on, the detached thread leaves the flags of any later start
        // alone when it ends.
        ++gHandlerGeneration;
        gHandlerRunning = false;
        gHandlerThread->detach();
    }
    delete gHandlerThread;
    gHandlerThread = nullptr;
    // The stop record is already in the pipe, so a detached thread still reads it after this
    // close.
    if (writeFd >= 0)
        close(writeFd);
    gHandlerTid = 0;
    gStallWatchStop = true;
    if (gStallWatch) {
        gStallWatch->join();
        delete gStallWatch;
        gStallWatch = nullptr;
    }
}

// The thread objects are dropped without join, detach or delete, since their threads do not exist
// in the child.
void DisownHandlerThread()
{
    // A fork's child has none of the parent's threads: it must not write into the parent's
    // pipe, nor wait for threads that are not there.
    gPipeWrite = -1;
    gPipeRead = -1;
    gHandlerRunning = false;
    gHandlerThread = nullptr;
    gStallWatch = nullptr;
}

bool HandlerThreadRunning()
{
    // Both are needed: a stop clears the write end at once, while gHandlerRunning may still be
    // true.
    return gHandlerRunning && gPipeWrite >= 0;
}

bool OnReporterThread()
{
    return tReporterThread;
}

// ----- reporting

bool WriteRequestRecord(const TRequestRecord &Record)
{
    const int fd = gPipeWrite.load();
    if (fd < 0)
        return false;
    // A short write counts as failure.
    const long n = syscall(SYS_write, fd, &Record, sizeof(Record));
    return n == static_cast<long>(sizeof(Record));
}

// A class is silent when its own name, or an ancestor's name, is EAbort or EBreakThread once any
// namespace is removed.
bool IsSilentClass(const TExceptClassInfo &Info)
{
    // By the class's own name, whatever namespace holds it.
    auto silent = [](const std::string &Name) {
        const size_t colons = Name.rfind("::");
        const std::string_view own = colons == std::string::npos ? std::string_view(Name)
                                                                 : std::string_view(Name).substr(colons + 2);
        // For "App::Core::EAbort", rfind finds the last "::", and the part after it, "EAbort",
        // matches.
        return own == "EAbort" || own == "EBreakThread";
    };
    return silent(Info.ClassName) || std::any_of(Info.Ancestors.begin(), Info.Ancestors.end(), silent);
}

// Queues a request and blocks the caller until the handler thread is done with it. Returns false
// when nothing could be queued, and true when the request was handled or silently dropped.
bool DispatchException(const TExceptionRequest &Request, const TDAPreStackItem *Frames)
{
    if (tReporterThread || !HandlerThreadRunning())
        return false;
    // The handler thread is then waiting for the main thread's reply, so it could not serve this
    // request before that reply.
    if (OnMainThread() && gMainBlocked)
        return false;
    // A silent class is not reported: if it cannot continue the program is closed, otherwise the
    // call just returns true.
    if (Request.Object && IsSilentClass(ClassInfoOfException(Request.Object))) {
        if (!Request.CanContinue)
            CrashPorts().Close(nullptr);
        return true;
    }
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake == 0) {
        // Descriptor 0 in the record is the stop request: the wake-up moves up.
        wake = fcntl(0, F_DUPFD_CLOEXEC, 1);
        close(0);
    }
    if (wake < 0)
        return false;
    auto *pending = new TPendingRequest;
    pending->Request = Request;
    // A request with no thread id is taken as coming from the calling thread.
    if (pending->Request.ThreadId == 0)
        pending->Request.ThreadId = ThreadIdNow();
    if (Frames)
        for (const TPreStackItem &item : *Frames)
            pending->Frames.push_back(item.Address);
    pending->WakeFd = wake;

    TRequestRecord record;
    record.Words[TRequestRecord::WakeFd] = static_cast<uint64_t>(wake);
    record.Words[TRequestRecord::Thread] = static_cast<uint64_t>(pending->Request.ThreadId);
    record.Words[TRequestRecord::Kind] = static_cast<uint64_t>(Request.Kind);
    record.Words[TRequestRecord::Pending] = reinterpret_cast<uint64_t>(pending);
    record.Words[TRequestRecord::Address] = Request.Address;
    record.Words[TRequestRecord::CanContinue] = Request.CanContinue;
    record.Words[TRequestRecord::Source] = Request.Source;
    // Counts as an active dispatch until the handler thread is done, which keeps the freeze watch
    // from probing.
    SetExceptionActive(true);
    pending->Published.store(true, std::memory_order_release);
    if (!WriteRequestRecord(record)) {
        SetExceptionActive(false);
        // The handler thread never got the pointer, so this single Release frees the object and
        // closes the eventfd.
        pending->Holders = 1;
        pending->Release();
        return false;
    }
    const TMainThreadWaiter waiter = gMainWaiter.load();
    // Only the main thread with a waiter set uses the waiter; every other thread blocks on a read
    // of the eventfd, retried after EINTR.
    if (OnMainThread() && waiter) {
        waiter(wake);
    } else {
        uint64_t value = 0;
        while (read(wake, &value, sizeof(value)) < 0 && errno == EINTR) {
        }
    }
    pending->Release();
    SetExceptionActive(false);
    return true;
}

void SetMainThreadWaiter(TMainThreadWaiter Waiter)
{
    gMainWaiter = Waiter;
}

void ReportProgress()
{
    gStall.LastProgressMs = MonotonicMs();
}

void NoteReportStored()
{
    gReportStored = true;
}

// Polls every 10 ms until the report is stored, the request ends, or MaxMs passes; with MaxMs 100
// that is about ten checks.
void WaitForReportStored(unsigned MaxMs)
{
    // On the handler thread the wait could only run out, since that thread stores the report
    // itself.
    if (tReporterThread && ThreadIdNow() == gHandlerTid)
        return;
    const uint64_t end = MonotonicMs() + MaxMs;
    while (gHandlingRequest && !gReportStored && MonotonicMs() < end) {
        timespec pause{0, 10 * 1000000};
        nanosleep(&pause, nullptr);
    }
}

void SetStallLimitMs(unsigned Ms)
{
    gStall.LimitMs = Ms;
}

// Keeps the text of a failed assertion for the signal that follows; longer texts are cut at 1023
// bytes.
void NoteAbortText(const char *Text)
{
    // Thread is zero while Text is rewritten, so a reader never pairs a thread with a half-written
    // text.
    gAbortText.Thread = 0;
    TFixedText text{gAbortText.Text, sizeof(gAbortText.Text)};
    text.Add(Text);
    gAbortText.Thread = ThreadIdNow();
}

// ----- crash history

uint64_t TCrashHistory::Now()
{
    // 369 years lie between 1601 and 1970.
    constexpr uint64_t secondsFrom1601To1970 = 11644473600ULL;
    return static_cast<uint64_t>(time(nullptr)) + secondsFrom1601To1970;
}

void TCrashHistory::Push(uint64_t Time)
{
    // Shifts the Size entries one place, dropping the oldest, so Times[0] always holds the newest
    // time.
    std::memmove(Times + 1, Times, sizeof(Times[0]) * (Size - 1));
    Times[0] = Time;
}

// Value 0 or less never fires and 1 always fires. A larger value is a span in seconds, and it
// fires when the oldest kept crash lies within that span.
bool TCrashHistory::AutoDue(int32_t Value, uint64_t Time) const
{
    if (Value <= 0)
        return false;
    if (Value == 1)
        return true;
    const uint64_t oldest = Times[Size - 1];
    // An oldest slot of 0 counts as not yet filled. For example, with Value 60 and oldest 1000, a
    // time of 1030 gives 30 ≤ 60 and fires, while 1100 gives 100 and does not.
    return oldest != 0 && Time >= oldest && Time - oldest <= static_cast<uint64_t>(Value);
}

TCrashHistory &CrashHistory()
{
    static TCrashHistory history;
    return history;
}

// ----- handlers

void RegisterExceptionHandler(THandlerKind Kind, TExceptionHandler Routine, void *Data, uint8_t Mode,
                              TExceptPhase Stage)
{
    std::lock_guard<std::mutex> guard(gHandlerLock);
    // Handlers of one kind run in the order they were registered.
    gHandlers[Kind].push_back({Routine, Data, Mode, Stage});
}

void UnregisterExceptionHandler(THandlerKind Kind, TExceptionHandler Routine, void *Data)
{
    std::lock_guard<std::mutex> guard(gHandlerLock);
    auto &list = gHandlers[Kind];
    // Removes every entry with this routine and data, whatever its mode and stage.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const THandlerEntry &E) { return E.Routine == Routine && E.Data == Data; }),
               list.end());
}

bool HasStage4Handlers()
{
    std::lock_guard<std::mutex> guard(gHandlerLock);
    return std::any_of(gHandlers[hkException].begin(), gHandlers[hkException].end(),
                       [](const THandlerEntry &E) { return E.Stage == TExceptPhase::Done; });
}

// Runs the fitting handler-thread entries first, then the main-thread ones. Those run on the main
// thread by message if it answers, otherwise right here. They are skipped when Handled is already
// set or for a freeze.
void CallHandlers(THandlerKind Kind, int Action, TIMEException &E, bool &Handled)
{
    if (!E.HandlersEnabled())
        return;
    std::vector<THandlerEntry> entries;
    {
        std::lock_guard<std::mutex> guard(gHandlerLock);
        // Copied under the lock, so handlers may register or unregister while the copy runs.
        entries = gHandlers[Kind];
    }
    if (entries.empty())
        return;
    RunEntries(entries, E, Action, Handled, false);
    const bool mainWanted = std::any_of(entries.begin(), entries.end(),
                                        [&](const THandlerEntry &H) { return Fits(H, E, true); });
    if (Handled || E.IsFreeze() || !mainWanted)
        return;
    const uint32_t msg = gMainMsg;
    int64_t answer = 0;
    const pid_t main = getpid();
    // The W 1 probe waits at most 1500 ms, and only a 777 reply lets the call go to the main
    // thread.
    if (msg && SendMsgTimeout(main, msg, 1, 0, 1500, &answer) && answer == 777) {
        TMainCall call{&entries, &E, Action, &Handled};
        {
            std::lock_guard<std::mutex> guard(gPauseLock);
            // The main thread may be held at a pause point; it is let through first so it can take
            // the message.
            gMainLetThrough = true;
        }
        gPauseChanged.notify_all();
        // The W 0 call carries the TMainCall address and a timeout of about 2^31 ms, so it waits
        // for the handlers to finish.
        SendMsgTimeout(main, msg, 0, reinterpret_cast<uint64_t>(&call), 2147483646u, &answer);
        std::lock_guard<std::mutex> guard(gPauseLock);
        gMainLetThrough = false;
        return;
    }
    // The main thread does not answer: its handlers run here.
    RunEntries(entries, E, Action, Handled, true);
}

bool InstallMainThreadHandler()
{
    if (!OnMainThread())
        return false;
    // Must run on the main thread, which then receives the messages; returns false when no id was
    // given.
    const uint32_t msg = AddMsgHandler(MainThreadMessage, nullptr, 0);
    gMainMsg = msg;
    return msg != 0;
}

void RemoveMainThreadHandler()
{
    gMainMsg = 0;
    DelMsgHandler(MainThreadMessage, nullptr, 0, getpid());
}

// ----- automatic actions

void RunAutoActions(TIMEException &E, bool Wait)
{
    // Reads the exception's done flags, runs each enabled action not yet done, and writes the
    // flags back. The actions run without gAutoLock. With Wait set, as Decide passes before a
    // close or restart, it then waits for the send.
    const TCrashPorts &ports = CrashPorts();
    TAutoDone done;
    {
        std::lock_guard<std::mutex> guard(gAutoLock);
        done = gAutoDone[&E];
    }
    bool handled = false;
    // An action handler that sets handled takes over the send, and the port is skipped.
    if (E.AutoSend() && !done.Sent) {
        done.Sent = true;
        CallHandlers(hkAction, actSend, E, handled);
        if (!handled)
            ports.SendReport(E);
    }
    handled = false;
    if (E.AutoClip() && !done.Copied) {
        done.Copied = true;
        ports.CopyReport(E);
    }
    // Whether a report that was sent is saved as well is the save port's to decide: it knows
    // whether the send went, so a send that failed still leaves its report in the file.
    if (E.AutoSave() && !done.Saved) {
        done.Saved = true;
        CallHandlers(hkAction, actSave, E, handled);
        if (!handled)
            ports.SaveReport(E);
    }
    {
        std::lock_guard<std::mutex> guard(gAutoLock);
        gAutoDone[&E] = done;
    }
    if (Wait)
        ports.WaitForSend(E);
}

// ----- plug-ins

void RegisterBugReportPlugin(const TBugReportPlugin &Plugin)
{
    std::lock_guard<std::mutex> guard(gPluginLock);
    gPlugins.push_back(Plugin);
}

void UnregisterBugReportPlugin(const std::string &Name)
{
    std::lock_guard<std::mutex> guard(gPluginLock);
    // Removes only the first plug-in with that name.
    auto it = std::find_if(gPlugins.begin(), gPlugins.end(),
                           [&](const TBugReportPlugin &P) { return P.Name == Name; });
    if (it != gPlugins.end())
        gPlugins.erase(it);
}

std::vector<TBugReportPlugin> BugReportPlugins()
{
    std::lock_guard<std::mutex> guard(gPluginLock);
    // Returns a copy, so callers iterate over it without the lock.
    return gPlugins;
}

// ----- pausing

void PauseOtherThreads(bool On, pid_t ExceptingThread)
{
    {
        // Written under the lock so waiters re-check after the notify; gPausedSeen mirrors gPaused
        // for the fast path.
        std::lock_guard<std::mutex> guard(gPauseLock);
        gPaused = On;
        gPausedSeen.store(On, std::memory_order_release);
        gPauseExcepting = ExceptingThread;
    }
    gPauseChanged.notify_all();
    // The main thread's loop reaches its pause point with this message.
    if (On && gMainMsg)
        PostMsg(getpid(), gMainMsg, 3, 0);
}

void WaitIfPaused()
{
    if (tReporterThread || !gPausedSeen.load(std::memory_order_acquire))
        return;
    // errno is restored after the wait, so the code around a pause point sees it unchanged.
    const int savedErrno = errno;
    const pid_t self = ThreadIdNow();
    const bool main = self == getpid();
    std::unique_lock<std::mutex> lock(gPauseLock);
    gPauseChanged.wait(lock, [&] {
        // A thread passes when the pause ends, when it is the excepting thread, or when it is the
        // main thread let through by CallHandlers.
        return !gPaused || self == gPauseExcepting || (main && gMainLetThrough);
    });
    errno = savedErrno;
}

// ----- freeze watch

namespace {

class TRealFreezeClock : public IFreezeClock
{
public:
    bool Sleep(uint32_t Ms) override
    {
        std::unique_lock<std::mutex> lock(Lock);
        // True after the full wait, false as soon as Stop is set, which ends FreezeWatchLoop.
        return !Changed.wait_for(lock, std::chrono::milliseconds(Ms), [&] { return Stop; });
    }
    std::mutex Lock;
    std::condition_variable Changed;
    bool Stop = false;
};

std::mutex gWatchLock;
std::thread gWatchThread;
TRealFreezeClock *gRealClock = nullptr;
std::atomic<bool> gWatchStop{false};
std::atomic<int> gActiveCount{0};

void FreezeWatchLoop(uint32_t TimeoutMs, IFreezeClock *Clock)
{
    tReporterThread = true;
    CrashPorts().NameThread("-");
    // Probes every tenth of TimeoutMs, at least 1 ms; with 5000 ms, a probe goes out every 500 ms
    // and ten misses, about 5 s, raise a freeze.
    const uint32_t basePeriod = std::max<uint32_t>(1, TimeoutMs / 10);
    uint32_t period = basePeriod;
    int misses = 0;
    while (!gWatchStop) {
        // While a dispatch is in progress nothing is probed and the miss count starts over.
        if (gActiveCount > 0) {
            misses = 0;
            if (!Clock->Sleep(period))
                break;
            continue;
        }
        gFreezeAnswered = false;
        const uint32_t msg = gMainMsg;
        if (msg)
            PostMsg(getpid(), msg, 2, 0);
        if (!Clock->Sleep(period))
            break;
        // An answer, or no message id to probe with, resets the count and the period.
        if (gFreezeAnswered || !msg) {
            misses = 0;
            period = basePeriod;
            continue;
        }
        if (++misses < 10)
            continue;
        misses = 0;
        // After each report the period grows by half, from 500 ms to 750 ms, so a main thread that
        // stays stuck is reported less often.
        period += period / 2;
        TExceptionRequest request;
        request.Kind = TRequestKind::Freeze;
        request.CanContinue = true;
        request.Source = srcFreeze;
        request.ThreadId = getpid();
        // Reported from this thread: the handler thread may not refuse it as its own.
        tReporterThread = false;
        // Blocks until the handler thread has finished the freeze report.
        DispatchException(request);
        tReporterThread = true;
    }
}

} // namespace

bool StartFreezeWatch(uint32_t TimeoutMs, IFreezeClock *Clock)
{
    std::lock_guard<std::mutex> guard(gWatchLock);
    if (gWatchThread.joinable())
        return false;
    gWatchStop = false;
    // Without a clock, a TRealFreezeClock is made here and deleted by StopFreezeWatch.
    if (!Clock) {
        gRealClock = new TRealFreezeClock;
        Clock = gRealClock;
    }
    gWatchThread = std::thread(FreezeWatchLoop, TimeoutMs, Clock);
    return true;
}

void StopFreezeWatch()
{
    std::lock_guard<std::mutex> guard(gWatchLock);
    if (!gWatchThread.joinable())
        return;
    gWatchStop = true;
    // Only the owned clock can be woken; a passed clock sees gWatchStop after its current Sleep
    // returns.
    if (gRealClock) {
        {
            std::lock_guard<std::mutex> lock(gRealClock->Lock);
            gRealClock->Stop = true;
        }
        gRealClock->Changed.notify_all();
    }
    gWatchThread.join();
    delete gRealClock;
    gRealClock = nullptr;
}

void SetExceptionActive(bool On)
{
    // Counts concurrent dispatches; the freeze watch stays idle while the count is above zero.
    gActiveCount += On ? 1 : -1;
}

} // namespace vyx
