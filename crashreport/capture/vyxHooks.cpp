#include "crashreport/capture/vyxHooks.h"

#include "crashreport/support/vyxStackTrace.h"
#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/capture/vyxSnapshots.h"
#include "crashreport/capture/vyxThreads.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unwind.h>
#include <unistd.h>

BcbTermination::~BcbTermination() = default;

namespace vyx {

// The stand-ins (vyxInterposers.cpp) ask these.
bool HooksActiveForInterposers();
void RecordThrowSite(const void *Object, uint64_t ThrowAddress);
void *RunThreadStart(void *(*Routine)(void *), void *Arg);
TDAPreStackItem *NewCreationStack();
void FreeCreationStack(TDAPreStackItem *Stack);

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;
constexpr unsigned kSecondSignalWaitMs = 10000;

std::atomic<bool> gInstalled{false};
struct sigaction gOldActions[std::size(kFatalSignals)];
std::terminate_handler gOldTerminate = nullptr;

// Plain data only: the signal handler reads it, and a thread_local with a constructor would be
// set up on first use, with the allocator.
struct TThreadSlot
{
    bool InSignal;
    bool InThrowHook;
    bool InTerminate;
    void *AltStack;
    TThrowSite LastThrow;
};
thread_local TThreadSlot tSlot;

pid_t ThreadIdNow()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// ----- signals

// The default action, at once: the signal again with the default handling. A fault that
// returns from here also runs into it again.
void DieByDefault(int Signal)
{
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(Signal, &byDefault, nullptr);
    syscall(SYS_tgkill, getpid(), ThreadIdNow(), Signal);
}

// A signal sent by a process (kill -SEGV) goes to any thread that does not block it. Landing on
// one of the reporter's own threads it would end the program unreported, so it goes on to the
// main thread as it came (the report names its sender). Only a sent one: a fault there is real.
bool PassedOnToTheMainThread(int Signal, siginfo_t *Info)
{
    if (!gInstalled || !Info || Info->si_code > 0 || !OnReporterThread() || ThreadIdNow() == getpid())
        return false;
    // The kernel lets a thread pass on another's signal only as a queued one; sender and user stay.
    siginfo_t passed = *Info;
    passed.si_code = SI_QUEUE;
    return syscall(SYS_rt_tgsigqueueinfo, getpid(), getpid(), Signal, &passed) == 0;
}

void OnFatalSignal(int Signal, siginfo_t *Info, void *Context)
{
    const int savedErrno = errno;
    if (PassedOnToTheMainThread(Signal, Info)) {
        errno = savedErrno;
        return;
    }
    if (!gInstalled || tSlot.InSignal || OnReporterThread() || !HandlerThreadRunning()) {
        // A fault while a report is handled (on a thread already reporting, or in the reporter
        // itself): the report in hand is stored first, unless that takes too long.
        if (gInstalled && HandlerThreadRunning())
            WaitForReportStored(kSecondSignalWaitMs);
        DieByDefault(Signal);
        return;
    }
    tSlot.InSignal = true;
    // Another thread's report may list this one while it waits here: it is to be shown where
    // it faulted, not in this handler.
    if (Info && Context)
        NoteFaultingThread(*Info, *static_cast<const ucontext_t *>(Context));
    // Descriptor 0 would read as the stop request: then no report (stdin closed, a rare case).
    const long wake = syscall(SYS_eventfd2, 0, EFD_CLOEXEC);
    if (wake > 0) {
        TRequestRecord record;
        const auto *context = static_cast<const ucontext_t *>(Context);
        record.Words[TRequestRecord::WakeFd] = static_cast<uint64_t>(wake);
        record.Words[TRequestRecord::Thread] = static_cast<uint64_t>(ThreadIdNow());
        record.Words[TRequestRecord::Kind] = static_cast<uint64_t>(TRequestKind::Exception);
        record.Words[TRequestRecord::Address] = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
        record.Words[TRequestRecord::StackPointer] = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
        record.Words[TRequestRecord::FramePointer] = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
        record.Words[TRequestRecord::Context] = reinterpret_cast<uint64_t>(Context);
        record.Words[TRequestRecord::SignalInfo] = reinterpret_cast<uint64_t>(Info);
        record.Words[TRequestRecord::Signal] = static_cast<uint64_t>(Signal);
        record.Words[TRequestRecord::Source] = srcSignal;
        if (WriteRequestRecord(record)) {
            uint64_t value = 0;
            while (syscall(SYS_read, wake, &value, sizeof(value)) < 0 && errno == EINTR) {
            }
        }
        syscall(SYS_close, wake);
    }
    // A signal never goes on: the handler thread closes or restarts the program. Reaching this
    // line means it could not (it stopped meanwhile).
    errno = savedErrno;
    DieByDefault(Signal);
}

void InstallSignalHandlers()
{
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction action = {};
        action.sa_sigaction = OnFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(kFatalSignals[i], &action, &gOldActions[i]);
    }
}

void RestoreSignalHandlers()
{
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
        sigaction(kFatalSignals[i], &gOldActions[i], nullptr);
}

// ----- terminate

[[noreturn]] void OnTerminate()
{
    if (gInstalled && !tSlot.InTerminate) {
        tSlot.InTerminate = true;
        TExceptionRequest request;
        request.Source = srcTerminate;
        request.CanContinue = false;
        request.Object = std::current_exception();
        TDAPreStackItem frames;
        if (!request.Object || !TakeThrowSite(request, frames)) {
            frames = CaptureStack(TThrowSite::MaxFrames);
            if (!request.Object)
                request.Object = std::make_exception_ptr(BcbTermination("Abnormal program termination"));
        }
        DispatchException(request, &frames);
    }
    // Not reported (or the reporter could not end it): the run-time's own way, without a second
    // report of its abort.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &byDefault, nullptr);
    if (gOldTerminate)
        gOldTerminate();
    abort();
}

// ----- fork

void ChildAfterFork()
{
    gInstalled = false;
    DisownHandlerThread();
}

// ----- throw sites

constexpr int kRingSize = 16;
TThrowSite gRing[kRingSize];
int gRingNext = 0;
std::atomic_flag gRingLock = ATOMIC_FLAG_INIT;

struct TRingGuard
{
    TRingGuard()
    {
        while (gRingLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TRingGuard() { gRingLock.clear(std::memory_order_release); }
};

// Every throw pays for this, so it walks with the unwinder's own tables in this process (as
// the throw itself does), not with the crash walker, whose reads go through a memory view and
// cost thirty times a throw. Its own frame and the stand-in's are left out.
struct TFrameCollector
{
    uint64_t *Frames;
    int Max, Count, Skip;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context *Context, void *Arg)
{
    auto *collector = static_cast<TFrameCollector *>(Arg);
    if (collector->Skip > 0) {
        --collector->Skip;
        return _URC_NO_REASON;
    }
    if (collector->Count >= collector->Max)
        return _URC_END_OF_STACK;
    collector->Frames[collector->Count++] = static_cast<uint64_t>(_Unwind_GetIP(Context));
    return _URC_NO_REASON;
}

__attribute__((noinline)) int CaptureThrowFrames(uint64_t *Frames, int Max)
{
    // This function, RecordThrowSite and __cxa_throw.
    TFrameCollector collector{Frames, Max, 0, 3};
    _Unwind_Backtrace(CollectFrame, &collector);
    return collector.Count;
}

// Every thread start pays for this too (the first window alone starts a few dozen: workers,
// the painter's pool), so it walks with the unwinder's own tables as a throw does. The first
// frame kept is the caller's, as CaptureStack gives it.
__attribute__((noinline)) TDAPreStackItem CaptureCreationFrames()
{
    uint64_t frames[64];
    TFrameCollector collector{frames, 64, 0, 1};
    _Unwind_Backtrace(CollectFrame, &collector);
    TDAPreStackItem items(size_t(collector.Count));
    for (int i = 0; i < collector.Count; ++i)
        items[size_t(i)] = {true, frames[i]};
    return items;
}

} // namespace

// ----- called by the stand-ins

bool HooksActiveForInterposers()
{
    return gInstalled.load(std::memory_order_relaxed);
}

__attribute__((noinline)) void RecordThrowSite(const void *Object, uint64_t ThrowAddress)
{
    if (tSlot.InThrowHook || tSlot.InSignal)
        return;
    tSlot.InThrowHook = true;
    TThrowSite &site = tSlot.LastThrow;
    site.Object = Object;
    site.ThrowAddress = ThrowAddress;
    site.Check = ThrowAddress ^ TThrowSite::MarkerKey;
    site.FrameCount = CaptureThrowFrames(site.Frames, TThrowSite::MaxFrames);
    {
        TRingGuard guard;
        gRing[gRingNext] = site;
        gRingNext = (gRingNext + 1) % kRingSize;
    }
    tSlot.InThrowHook = false;
}

// The creator's stack at pthread_create, for the thread list (at most 64 frames). None for the
// reporter's own threads: they are never listed, and the handler thread starts them while the
// crashed thread is stopped wherever the signal found it, perhaps inside a capture of its own,
// holding the capture's lock.
TDAPreStackItem *NewCreationStack()
{
    if (OnReporterThread())
        return new TDAPreStackItem();
    return new TDAPreStackItem(CaptureCreationFrames());
}

void FreeCreationStack(TDAPreStackItem *Stack)
{
    delete Stack;
}

void *RunThreadStart(void *(*Routine)(void *), void *Arg)
{
    // Torn down also when the thread leaves by pthread_exit or a cancel (both unwind).
    struct TThreadLife
    {
        TThreadLife() { SetUpSignalStack(); }
        ~TThreadLife()
        {
            CrashPorts().ThreadEnding();
            ReleaseSignalStack();
        }
    } life;
    try {
        return Routine(Arg);
    } catch (...) {
        // pthread_exit and a cancel unwind as abi::__forced_unwind, which carries no C++ object
        // (so it is told by its missing type, not caught by reference): the thread's normal
        // way out, passed on.
        if (!abi::__cxa_current_exception_type())
            throw;
        TExceptionRequest request;
        request.Source = srcThread;
        request.CanContinue = true;
        request.Object = std::current_exception();
        TDAPreStackItem frames;
        TakeThrowSite(request, frames);
        DispatchException(request, &frames);
    }
    return nullptr;
}

namespace {
// Below, beside the other signal-stack helpers.
void GiveOlderThreadsSignalStacks(const std::vector<pid_t> &Older);
} // namespace

// ----- public

bool InstallCrashHooks()
{
    if (gInstalled)
        return true;
    // The reporter's own threads, started next, set up their signal stacks themselves: waiting
    // for threads that have only just been made to be run held up every start.
    const std::vector<pid_t> older = GetThreadList();
    if (!StartHandlerThread())
        return false;
    SetUpSignalStack();
    GiveOlderThreadsSignalStacks(older);
    InstallSignalHandlers();
    gOldTerminate = std::set_terminate(OnTerminate);
    static std::once_flag forkHook;
    std::call_once(forkHook, [] { pthread_atfork(nullptr, nullptr, ChildAfterFork); });
    gInstalled = true;
    if (const auto settings = ProcessSettings(); settings->CheckFreeze())
        StartFreezeWatch(static_cast<uint32_t>(settings->FreezeTimeout()));
    return true;
}

void RemoveCrashHooks()
{
    if (!gInstalled.exchange(false))
        return;
    StopFreezeWatch();
    std::set_terminate(gOldTerminate);
    RestoreSignalHandlers();
    StopHandlerThread();
}

bool CrashHooksInstalled()
{
    return gInstalled;
}

namespace {

// Stacks of ended threads, kept for the next ones: a thread start then costs no mapping.
constexpr int kSpareStacks = 32;
std::mutex gSpareLock;
void *gSpareStacks[kSpareStacks];
int gSpareCount = 0;

size_t PageSize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

void *TakeSpareStack()
{
    std::lock_guard<std::mutex> guard(gSpareLock);
    return gSpareCount > 0 ? gSpareStacks[--gSpareCount] : nullptr;
}

bool KeepSpareStack(void *Memory)
{
    std::lock_guard<std::mutex> guard(gSpareLock);
    if (gSpareCount == kSpareStacks)
        return false;
    gSpareStacks[gSpareCount++] = Memory;
    return true;
}

void *NewSignalStackMemory()
{
    // A guard page below the stack, so a handler that overruns it faults instead of writing
    // into whatever lies there.
    void *memory = mmap(nullptr, kAltStackSize + PageSize(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    mprotect(memory, PageSize(), PROT_NONE);
    return memory;
}

// ----- signal stacks for threads that were there before the hooks

std::atomic<int> gStacksAnswered{0};

int StackSignal()
{
    return SIGRTMIN + 7;
}

// Runs on a thread that started before the hooks (without the stand-in's signal stack): it
// gets one now, so that its stack overflow can still be reported. Only system calls here: the
// thread may be anywhere, holding any lock.
void OnStackSignal(int, siginfo_t *, void *Context)
{
    const int savedErrno = errno;
    stack_t current = {};
    if (!tSlot.AltStack && sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        if (void *memory = NewSignalStackMemory()) {
            stack_t stack = {};
            stack.ss_sp = static_cast<char *>(memory) + PageSize();
            stack.ss_size = kAltStackSize;
            // The return from a handler puts back the signal stack its context holds: the new
            // one goes there.
            static_cast<ucontext_t *>(Context)->uc_stack = stack;
            tSlot.AltStack = memory;
        }
    }
    gStacksAnswered.fetch_add(1);
    errno = savedErrno;
}

// Asks the other threads of Older (the process's threads before the hooks) to take a signal
// stack, and waits (up to 500 ms) until they have: a thread that blocks the signal, or has
// ended since, is left as it is.
void GiveOlderThreadsSignalStacks(const std::vector<pid_t> &Older)
{
    struct sigaction action = {}, old = {};
    action.sa_sigaction = OnStackSignal;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(StackSignal(), &action, &old) != 0)
        return;
    gStacksAnswered = 0;
    int asked = 0;
    const pid_t self = ThreadIdNow();
    for (const pid_t tid : Older)
        if (tid > 0 && tid != self && syscall(SYS_tgkill, getpid(), tid, StackSignal()) == 0)
            ++asked;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (gStacksAnswered < asked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

bool SetUpSignalStack()
{
    if (tSlot.AltStack)
        return true;
    const size_t page = PageSize();
    void *memory = TakeSpareStack();
    if (!memory)
        memory = NewSignalStackMemory();
    if (!memory)
        return false;
    stack_t stack = {};
    stack.ss_sp = static_cast<char *>(memory) + page;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAltStackSize + page);
        return false;
    }
    tSlot.AltStack = memory;
    return true;
}

void ReleaseSignalStack()
{
    if (!tSlot.AltStack)
        return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    if (!KeepSpareStack(tSlot.AltStack))
        munmap(tSlot.AltStack, kAltStackSize + PageSize());
    tSlot.AltStack = nullptr;
}

bool FindThrowSite(const void *Object, TThrowSite &Site)
{
    if (!Object)
        return false;
    if (tSlot.LastThrow.Object == Object && tSlot.LastThrow.Valid()) {
        Site = tSlot.LastThrow;
        return true;
    }
    TRingGuard guard;
    for (int i = 1; i <= kRingSize; ++i) {
        const TThrowSite &entry = gRing[(gRingNext - i + kRingSize) % kRingSize];
        if (entry.Object == Object && entry.Valid()) {
            Site = entry;
            return true;
        }
    }
    return false;
}

bool TakeThrowSite(TExceptionRequest &Request, TDAPreStackItem &Frames)
{
    TThrowSite site;
    if (!FindThrowSite(ThrownObject(Request.Object), site))
        return false;
    for (int i = 0; i < site.FrameCount; ++i)
        Frames.push_back({true, site.Frames[i]});
    Request.Address = site.ThrowAddress;
    return true;
}

const void *ThrownObject(const std::exception_ptr &Object)
{
    // libstdc++'s exception_ptr holds nothing but the thrown object's address.
    static_assert(sizeof(std::exception_ptr) == sizeof(void *));
    const void *object = nullptr;
    std::memcpy(&object, &Object, sizeof(object));
    return object;
}

std::vector<uint64_t> ThrowSiteFrames(const TThrowSite &Site)
{
    return std::vector<uint64_t>(Site.Frames, Site.Frames + Site.FrameCount);
}

} // namespace vyx
