#pragma once
// Snapshots of the other threads at a crash: each thread's registers and the top of its stack,
// taken without stopping anyone.
//
// The caller (the handler thread) maps one slot per thread, then sends each thread a real-time
// signal. The signal's handler, on that thread, copies its register context and up to 64 KB of
// its stack from the stack pointer into its slot and returns: the thread goes on at once (a
// blocking call it was in is restarted, or returns as it does for any signal), and no thread is
// ever held, so none can be left holding a lock. A thread that does not answer within 200 ms
// (it blocks the signal, or is stopped) is listed without a stack.
//
// The handler is async-signal-safe: it allocates nothing, takes no lock, keeps errno, and reads
// the stack with process_vm_readv, which fails on an unmapped page instead of faulting.
//
// A thread that took a fatal signal of its own waits in the crash handler, on its signal stack,
// until the program ends: a snapshot signal would catch it there, in the handler's frames. Its
// handler leaves the fault's signal and context in a table first (NoteFaultingThread), and the
// snapshot takes such a thread from that, at the place of its fault, without a signal.

#include "crashreport/support/MemView.h"
#include "crashreport/support/vyxStackTrace.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

namespace vyx {

// The most of a stack a snapshot keeps, from the stack pointer up.
constexpr size_t SnapshotStackBytes = 64 * 1024;
// How long the caller waits for the threads' answers.
constexpr unsigned SnapshotTimeoutMs = 200;
// How long it waits for the one thread a report is about (a frozen main thread): on a busy
// machine a thread may not run for longer than the others' bound, and its stack is the report.
constexpr unsigned AwaitedSnapshotTimeoutMs = 3000;

// One thread as its snapshot found it.
class TThreadSnapshot
{
public:
    // A slot's state: waiting for the thread, being filled by it, filled, the thread had ended.
    static constexpr int kPending = 0, kCopying = 1, kDone = 2, kGone = 3;

    pid_t ThreadId() const { return FThreadId; }
    // False: the thread did not answer in time (or had ended); it has no context and no stack.
    bool Answered() const { return FState == kDone; }
    // The context the signal interrupted (its FPU state points into this snapshot).
    const ucontext_t &Context() const { return FContext; }
    TRegisterContext Registers() const { return RegistersOfSignal(FContext); }
    // True when the thread had taken a fatal signal: Context is then that of its fault, and
    // Fault tells the signal.
    bool Faulted() const { return FFaulted; }
    const siginfo_t &Fault() const { return FFault; }
    // The copied stack: [StackStart, StackStart + StackSize).
    TAddrRange Stack() const { return {FStackStart, FStackStart + FStackSize}; }
    const uint8_t *StackBytes() const { return FStack; }

    // Puts the stack copy into View at its own addresses, for the stack walker.
    void AddTo(TOverlayMemView &View) const;
    // Options for StackTrace over a view that holds this copy (AddTo): registers and range.
    // The result points into this snapshot and into Registers, which must outlive the walk.
    void FillWalkOptions(TStackTraceOptions &Options, TRegisterContext &Registers) const;

private:
    friend class TThreadSnapshots;
    friend struct TSnapshotAccess;

    int FState; // changed with atomic operations only
    pid_t FThreadId;
    uint64_t FStackLimit; // the end of the thread's stack when known, else 0
    uint64_t FStackStart;
    uint64_t FStackSize;
    bool FFaulted;
    siginfo_t FFault;
    ucontext_t FContext;
    struct _libc_fpstate FFpu;
    alignas(16) uint8_t FStack[SnapshotStackBytes];
};

// The snapshots of one call, in the order of the thread list. Owns the mapped slots.
class TThreadSnapshots
{
public:
    TThreadSnapshots() = default;
    TThreadSnapshots(TThreadSnapshots &&Other) noexcept;
    TThreadSnapshots &operator=(TThreadSnapshots &&Other) noexcept;
    ~TThreadSnapshots();

    size_t Count() const { return FCount; }
    const TThreadSnapshot &operator[](size_t Index) const { return FSlots[Index]; }
    // The snapshot of a thread, or null.
    const TThreadSnapshot *Find(pid_t ThreadId) const;

private:
    friend TThreadSnapshots SnapshotThreads(pid_t, unsigned, pid_t, unsigned);
    TThreadSnapshot *FSlots = nullptr;
    size_t FCount = 0;
    size_t FMappedBytes = 0;
};

// Snapshots every thread of the process but ExceptThread (the crashed one, whose context the
// crash gave) and the calling thread. One call at a time in the process (others wait). The
// thread Awaited (0: none) is waited for on until AwaitedMs have passed.
TThreadSnapshots SnapshotThreads(pid_t ExceptThread, unsigned TimeoutMs = SnapshotTimeoutMs, pid_t Awaited = 0,
                                 unsigned AwaitedMs = 0);

// The real-time signal the snapshots use.
int SnapshotSignal();

// ----- Threads that took a fatal signal

// How many faulting threads the table keeps; later ones are caught by the snapshot signal.
constexpr size_t MaxFaultingThreads = 16;
// Called by the fatal-signal handler on the faulting thread before it waits for the reporter.
// Async-signal-safe.
void NoteFaultingThread(const siginfo_t &Info, const ucontext_t &Context);
// True when the thread noted a fault (and the signal it took, when Info is given).
bool FaultingThreadNoted(pid_t ThreadId, siginfo_t *Info = nullptr);

} // namespace vyx
