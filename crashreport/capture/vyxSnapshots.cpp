#include "crashreport/capture/vyxSnapshots.h"

#include "crashreport/capture/vyxThreads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace vyx {

// The signal handler's side reaches the private parts of a slot through this.
struct TSnapshotAccess
{
    static void Capture(TThreadSnapshot &Slot, const ucontext_t &Context);
    static int &State(TThreadSnapshot &Slot) { return Slot.FState; }
    static void Prepare(TThreadSnapshot &Slot, pid_t ThreadId, uint64_t StackLimit)
    {
        Slot.FThreadId = ThreadId;
        Slot.FStackLimit = StackLimit;
        Slot.FFaulted = false;
        Slot.FState = TThreadSnapshot::kPending;
    }
    static bool CaptureFault(TThreadSnapshot &Slot);
};

namespace {

constexpr size_t kMaxThreads = 4096;
constexpr uint64_t kPage = 4096;

// The slots of the snapshot under way, published to the signal handler. A handler counts
// itself in gInside before it looks at gSlots, and the caller withdraws gSlots before it waits
// for gInside to reach 0: after that no handler touches the slots, however late its signal.
std::atomic<TThreadSnapshot *> gSlots{nullptr};
std::atomic<size_t> gCount{0};
std::atomic<int> gInside{0};
int gAnswerFd = -1; // eventfd: each answer adds 1

// The faulting threads' table. A slot is claimed by moving its state from free to writing, and
// is read only once ready; a faulting thread never leaves its handler, so a slot is never freed.
struct TFaultRecord
{
    static constexpr int kFree = 0, kWriting = 1, kReady = 2;
    std::atomic<int> State{kFree};
    pid_t ThreadId = 0;
    siginfo_t Info;
    ucontext_t Context;
    struct _libc_fpstate Fpu;
};
TFaultRecord gFaults[MaxFaultingThreads];

const TFaultRecord *FindFault(pid_t ThreadId)
{
    for (const TFaultRecord &record : gFaults)
        if (record.State.load(std::memory_order_acquire) == TFaultRecord::kReady && record.ThreadId == ThreadId)
            return &record;
    return nullptr;
}

int StateOf(TThreadSnapshot &Slot, std::memory_order Order = std::memory_order_acquire)
{
    return std::atomic_ref<int>(TSnapshotAccess::State(Slot)).load(Order);
}

bool MoveState(TThreadSnapshot &Slot, int From, int To)
{
    return std::atomic_ref<int>(TSnapshotAccess::State(Slot)).compare_exchange_strong(From, To);
}

// Reads [Start, Start + Size) of our own memory into Dst, one page per piece so that an
// unmapped page ends the copy there (the kernel never splits one piece). Returns the bytes read,
// or -1 when the call itself is refused.
ssize_t ReadOwnMemory(uint64_t Start, size_t Size, uint8_t *Dst)
{
    iovec remote[SnapshotStackBytes / kPage + 1];
    size_t pieces = 0;
    for (uint64_t at = Start, end = Start + Size; at < end && pieces < std::size(remote); ++pieces) {
        const uint64_t next = std::min(end, (at & ~(kPage - 1)) + kPage);
        remote[pieces] = iovec{reinterpret_cast<void *>(at), size_t(next - at)};
        at = next;
    }
    iovec local{Dst, Size};
    return ssize_t(syscall(SYS_process_vm_readv, getpid(), &local, 1UL, remote, pieces, 0UL));
}

void OnSnapshotSignal(int, siginfo_t *Info, void *Context)
{
    const int savedErrno = errno;
    gInside.fetch_add(1);
    TThreadSnapshot *slots = gSlots.load();
    // Only our own snapshot's signal (tgkill from this process) is answered.
    if (slots && Info && Info->si_code == SI_TKILL && Info->si_pid == getpid() && Context) {
        const size_t count = gCount.load();
        const pid_t self = pid_t(syscall(SYS_gettid));
        for (size_t i = 0; i < count; ++i)
            if (slots[i].ThreadId() == self) {
                TSnapshotAccess::Capture(slots[i], *static_cast<const ucontext_t *>(Context));
                break;
            }
    }
    gInside.fetch_sub(1);
    errno = savedErrno;
}

bool InstallHandler()
{
    gAnswerFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (gAnswerFd < 0)
        return false;
    struct sigaction action = {};
    action.sa_sigaction = OnSnapshotSignal;
    // SA_RESTART: a read or a wait the signal interrupts goes on by itself. SA_ONSTACK: a thread
    // close to the end of its stack answers on its alternate stack, if it has one.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SnapshotSignal(), &action, nullptr) == 0;
}

uint64_t DrainAnswers()
{
    uint64_t value = 0;
    return read(gAnswerFd, &value, sizeof(value)) == ssize_t(sizeof(value)) ? value : 0;
}

size_t CountAnswered(TThreadSnapshot *Slots, size_t Count)
{
    size_t answered = 0;
    for (size_t i = 0; i < Count; ++i)
        answered += StateOf(Slots[i]) == TThreadSnapshot::kDone;
    return answered;
}

// Takes the threads' answers as they come until Done() holds, or TimeoutMs from now have passed.
template <typename TDone>
void TakeAnswersUntil(TDone Done, unsigned TimeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return;
        pollfd answer{gAnswerFd, POLLIN, 0};
        poll(&answer, 1, int(std::min<long long>(left, 1000)));
        DrainAnswers();
    }
}

// Waits until every signalled thread answered, or the time is up.
void WaitForAnswers(TThreadSnapshot *Slots, size_t Count, size_t Sent, unsigned TimeoutMs)
{
    TakeAnswersUntil([&] { return CountAnswered(Slots, Count) >= Sent; }, TimeoutMs);
}

// Waits on for one thread's answer, until TimeoutMs from now.
void WaitForAnswer(TThreadSnapshot &Slot, unsigned TimeoutMs)
{
    TakeAnswersUntil([&] {
        const int state = StateOf(Slot);
        return state != TThreadSnapshot::kPending && state != TThreadSnapshot::kCopying;
    }, TimeoutMs);
}

// Withdraws the slots from the handler and waits for handlers still inside it. A handler never
// blocks, so this is short; should it not end within a second, the slots stay mapped for good.
bool WithdrawSlots()
{
    gSlots.store(nullptr);
    for (int turn = 0; gInside.load() != 0; ++turn) {
        if (turn > 10000)
            return false;
        if (turn < 100)
            sched_yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    gCount.store(0);
    return true;
}

} // namespace

void TSnapshotAccess::Capture(TThreadSnapshot &Slot, const ucontext_t &Context)
{
    if (!MoveState(Slot, TThreadSnapshot::kPending, TThreadSnapshot::kCopying))
        return;
    std::memcpy(&Slot.FContext, &Context, sizeof(Context));
    if (Context.uc_mcontext.fpregs) {
        std::memcpy(&Slot.FFpu, Context.uc_mcontext.fpregs, sizeof(Slot.FFpu));
        Slot.FContext.uc_mcontext.fpregs = &Slot.FFpu;
    }
    const uint64_t sp = uint64_t(Context.uc_mcontext.gregs[REG_RSP]);
    size_t size = SnapshotStackBytes;
    if (Slot.FStackLimit > sp)
        size = size_t(std::min<uint64_t>(size, Slot.FStackLimit - sp));
    ssize_t copied = ReadOwnMemory(sp, size, Slot.FStack);
    if (copied < 0 && (errno == EPERM || errno == ENOSYS) && Slot.FStackLimit > sp) {
        // The system refuses the call itself: the stack's known end bounds a plain copy.
        std::memcpy(Slot.FStack, reinterpret_cast<const void *>(sp), size);
        copied = ssize_t(size);
    }
    Slot.FStackStart = sp;
    Slot.FStackSize = copied > 0 ? uint64_t(copied) : 0;
    std::atomic_ref<int>(Slot.FState).store(TThreadSnapshot::kDone, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(gAnswerFd, &one, sizeof(one));
}

// A faulting thread's slot, filled on the caller's thread from the context its handler left.
bool TSnapshotAccess::CaptureFault(TThreadSnapshot &Slot)
{
    const TFaultRecord *record = FindFault(Slot.FThreadId);
    if (!record)
        return false;
    Slot.FFaulted = true;
    Slot.FFault = record->Info;
    Capture(Slot, record->Context);
    return StateOf(Slot) == TThreadSnapshot::kDone;
}

void TThreadSnapshot::AddTo(TOverlayMemView &View) const
{
    if (Answered() && FStackSize > 0)
        View.AddCopy(FStackStart, std::vector<uint8_t>(FStack, FStack + FStackSize));
}

void TThreadSnapshot::FillWalkOptions(TStackTraceOptions &Options, TRegisterContext &Registers) const
{
    Registers = this->Registers();
    Options.Registers = &Registers;
    Options.Stack = Stack();
}

TThreadSnapshots::TThreadSnapshots(TThreadSnapshots &&Other) noexcept
    : FSlots(std::exchange(Other.FSlots, nullptr)), FCount(std::exchange(Other.FCount, 0)),
      FMappedBytes(std::exchange(Other.FMappedBytes, 0))
{
}

TThreadSnapshots &TThreadSnapshots::operator=(TThreadSnapshots &&Other) noexcept
{
    if (this != &Other) {
        this->~TThreadSnapshots();
        new (this) TThreadSnapshots(std::move(Other));
    }
    return *this;
}

TThreadSnapshots::~TThreadSnapshots()
{
    if (FSlots && FMappedBytes)
        munmap(FSlots, FMappedBytes);
}

const TThreadSnapshot *TThreadSnapshots::Find(pid_t ThreadId) const
{
    for (size_t i = 0; i < FCount; ++i)
        if (FSlots[i].ThreadId() == ThreadId)
            return &FSlots[i];
    return nullptr;
}

int SnapshotSignal()
{
    // Above the C library's own real-time signals.
    return SIGRTMIN + 6;
}

TThreadSnapshots SnapshotThreads(pid_t ExceptThread, unsigned TimeoutMs, pid_t Awaited, unsigned AwaitedMs)
{
    static std::mutex oneAtATime;
    static const bool installed = InstallHandler();
    TThreadSnapshots result;
    if (!installed)
        return result;
    std::lock_guard lock(oneAtATime);

    pid_t ids[kMaxThreads];
    const pid_t self = pid_t(syscall(SYS_gettid));
    size_t count = std::min(GetThreadList(ids, kMaxThreads), kMaxThreads);
    count = size_t(std::remove_if(ids, ids + count, [&](pid_t id) { return id == self || id == ExceptThread; }) - ids);
    if (count == 0)
        return result;
    uint64_t stackEnds[kMaxThreads];
    GetThreadStackEnds(ids, count, stackEnds);

    const size_t bytes = (count * sizeof(TThreadSnapshot) + kPage - 1) & ~(kPage - 1);
    void *area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return result;
    auto *slots = static_cast<TThreadSnapshot *>(area);
    for (size_t i = 0; i < count; ++i)
        TSnapshotAccess::Prepare(*new (&slots[i]) TThreadSnapshot, ids[i], stackEnds[i]);

    DrainAnswers();
    gCount.store(count);
    gSlots.store(slots);
    // Every thread counts as asked: a faulting one answers here, from its table entry.
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i) {
        if (TSnapshotAccess::CaptureFault(slots[i]))
            ++sent;
        else if (syscall(SYS_tgkill, getpid(), ids[i], SnapshotSignal()) == 0)
            ++sent;
        else
            MoveState(slots[i], TThreadSnapshot::kPending, TThreadSnapshot::kGone); // ended meanwhile
    }
    WaitForAnswers(slots, count, sent, TimeoutMs);
    for (size_t i = 0; i < count && Awaited != 0 && AwaitedMs > TimeoutMs; ++i)
        if (ids[i] == Awaited)
            WaitForAnswer(slots[i], AwaitedMs - TimeoutMs);
    const bool withdrawn = WithdrawSlots();

    result.FSlots = slots;
    result.FCount = count;
    result.FMappedBytes = withdrawn ? bytes : 0; // a handler still inside keeps the slots mapped
    return result;
}

void NoteFaultingThread(const siginfo_t &Info, const ucontext_t &Context)
{
    const pid_t self = pid_t(syscall(SYS_gettid));
    for (TFaultRecord &record : gFaults) {
        int expected = TFaultRecord::kFree;
        if (!record.State.compare_exchange_strong(expected, TFaultRecord::kWriting))
            continue;
        record.ThreadId = self;
        std::memcpy(&record.Info, &Info, sizeof(Info));
        std::memcpy(&record.Context, &Context, sizeof(Context));
        if (Context.uc_mcontext.fpregs) {
            std::memcpy(&record.Fpu, Context.uc_mcontext.fpregs, sizeof(record.Fpu));
            record.Context.uc_mcontext.fpregs = &record.Fpu;
        }
        record.State.store(TFaultRecord::kReady, std::memory_order_release);
        return;
    }
}

bool FaultingThreadNoted(pid_t ThreadId, siginfo_t *Info)
{
    const TFaultRecord *record = FindFault(ThreadId);
    if (record && Info)
        *Info = record->Info;
    return record != nullptr;
}

} // namespace vyx
