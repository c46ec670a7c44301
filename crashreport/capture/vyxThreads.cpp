#include "crashreport/capture/vyxThreads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace vyx {

namespace {

constexpr auto kReaderWait = std::chrono::milliseconds(50);
constexpr size_t kNameSize = 64;
constexpr size_t kCreatorTextSize = 128;

pid_t CurrentTid()
{
    return pid_t(syscall(SYS_gettid));
}

// errno as the caller had it, whatever the calls in between did.
class TKeepErrno
{
public:
    TKeepErrno() : FSaved(errno) {}
    ~TKeepErrno() { errno = FSaved; }
    TKeepErrno(const TKeepErrno &) = delete;
    TKeepErrno &operator=(const TKeepErrno &) = delete;

private:
    int FSaved;
};

// Copies Text into a fixed buffer, cut to fit.
template <size_t N> void CopyFixed(char (&Buffer)[N], std::string_view Text)
{
    const size_t n = std::min(Text.size(), N - 1);
    std::memcpy(Buffer, Text.data(), n);
    Buffer[n] = '\0';
}

struct TEntry
{
    pid_t ThreadId = 0; // 0: the slot is free
    char Name[kNameSize] = {};
    bool HasCreation = false;
    pid_t CreatorId = 0;
    char CreatorText[kCreatorTextSize] = {};
    uint64_t StartRoutine = 0;
    TAddrRange StackBounds;
    uint32_t FrameCount = 0;
    TPreStackItem Frames[MaxCreationFrames];
};

// The table's memory is static: after the start the table allocates nothing.
struct TTable
{
    std::mutex Lock;
    TEntry Entries[MaxThreadEntries];
    size_t Used = 0; // entries [0, Used) may be taken; beyond are all free
};

TTable &Table()
{
    static TTable table;
    return table;
}

TEntry *FindLocked(TTable &T, pid_t ThreadId)
{
    for (size_t i = 0; i < T.Used; ++i)
        if (T.Entries[i].ThreadId == ThreadId)
            return &T.Entries[i];
    return nullptr;
}

void FreeLocked(TTable &T, TEntry &E)
{
    E.ThreadId = 0;
    while (T.Used > 0 && T.Entries[T.Used - 1].ThreadId == 0)
        --T.Used;
}

TEntry *NewLocked(TTable &T)
{
    for (size_t i = 0; i < T.Used; ++i)
        if (T.Entries[i].ThreadId == 0)
            return &T.Entries[i];
    return T.Used < MaxThreadEntries ? &T.Entries[T.Used++] : nullptr;
}

void SetCreationLocked(TEntry &E, const TThreadStartInfo &Info)
{
    E.HasCreation = true;
    E.CreatorId = Info.CreatorId;
    CopyFixed(E.CreatorText, Info.CreatorText);
    E.StartRoutine = Info.StartRoutine;
    E.StackBounds = Info.StackBounds;
    E.FrameCount = uint32_t(std::min(Info.CreationStack.size(), MaxCreationFrames));
    std::copy_n(Info.CreationStack.begin(), E.FrameCount, E.Frames);
}

// A thread that ended without telling us (one not started through the interposer, only named)
// leaves its entry behind; one such entry goes at each change, so the table never fills with
// the dead. Threads of the interposer say when they end, so a thread start asks the kernel
// about the named ones only.
void DropOneDeadLocked(TTable &T)
{
    for (size_t i = 0; i < T.Used; ++i) {
        TEntry &e = T.Entries[i];
        if (e.ThreadId != 0 && !e.HasCreation && !ThreadIsAlive(e.ThreadId)) {
            FreeLocked(T, e);
            return;
        }
    }
}

// The table's lock for a reader, who waits at most 50 ms for it. (A polled try_lock rather than a
// timed lock: the thread sanitizer does not see the C library's clock-based lock.)
std::unique_lock<std::mutex> ReaderLock(TTable &T)
{
    std::unique_lock lock(T.Lock, std::try_to_lock);
    const auto deadline = std::chrono::steady_clock::now() + kReaderWait;
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    return lock;
}

std::string HexId(pid_t ThreadId)
{
    char text[24];
    std::snprintf(text, sizeof(text), "$%x", unsigned(ThreadId));
    return text;
}

std::string ReadSmallFile(const char *Path)
{
    const int fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[64];
    ssize_t n;
    do
        n = read(fd, buffer, sizeof(buffer));
    while (n < 0 && errno == EINTR);
    close(fd);
    std::string text(buffer, n > 0 ? size_t(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

std::string ExecutableFileName()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return {};
    const std::string_view whole(path, size_t(n));
    const size_t slash = whole.rfind('/');
    return std::string(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
}

// A kernel name that a thread got from its creator by default tells nothing: such a name is the
// process's own (the executable's file name, cut to 15 bytes as the kernel keeps it).
bool IsTellingKernelName(const std::string &Name)
{
    if (Name.empty())
        return false;
    if (Name == ExecutableFileName().substr(0, 15))
        return false;
    char mainPath[64];
    std::snprintf(mainPath, sizeof(mainPath), "/proc/self/task/%d/comm", int(getpid()));
    return Name != ReadSmallFile(mainPath);
}

std::atomic<bool> gProcessEnding{false};

void MarkEndingAtExit()
{
    gProcessEnding = true;
}

// exit() marks the end by itself; the interception marks it earlier on its own exit paths.
[[maybe_unused]] const bool gEndingHook = [] {
    std::atexit(MarkEndingAtExit);
    return true;
}();

} // namespace

// ----- Thread list

size_t GetThreadList(pid_t *Out, size_t Max)
{
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    alignas(8) char buffer[4096];
    size_t count = 0;
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (name[0] < '0' || name[0] > '9')
                continue;
            long id = 0;
            for (const char *c = name; *c >= '0' && *c <= '9'; ++c)
                id = id * 10 + (*c - '0');
            if (count < Max)
                Out[count] = pid_t(id);
            ++count;
        }
    }
    close(fd);
    return count;
}

std::vector<pid_t> GetThreadList()
{
    std::vector<pid_t> ids(64);
    for (;;) {
        const size_t count = GetThreadList(ids.data(), ids.size());
        if (count <= ids.size()) {
            ids.resize(count);
            return ids;
        }
        ids.resize(count + 16); // threads started meanwhile
    }
}

bool ThreadIsAlive(pid_t ThreadId)
{
    TKeepErrno keep;
    return ThreadId > 0 && (syscall(SYS_tgkill, getpid(), ThreadId, 0) == 0 || errno == EPERM);
}

std::string KernelThreadName(pid_t ThreadId)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/comm", int(ThreadId));
    return ReadSmallFile(path);
}

// ----- Name table

void ThreadStarted(const TThreadStartInfo &Info)
{
    TKeepErrno keep;
    const pid_t id = Info.ThreadId ? Info.ThreadId : CurrentTid();
    TTable &t = Table();
    std::lock_guard lock(t.Lock);
    // A new thread with an id seen before: whatever the old one left is not this thread's.
    if (TEntry *old = FindLocked(t, id))
        FreeLocked(t, *old);
    if (TEntry *e = NewLocked(t)) {
        e->ThreadId = id;
        e->Name[0] = '\0';
        SetCreationLocked(*e, Info);
    }
    DropOneDeadLocked(t);
}

void ThreadEnded(pid_t ThreadId)
{
    TKeepErrno keep;
    const pid_t id = ThreadId ? ThreadId : CurrentTid();
    TTable &t = Table();
    std::lock_guard lock(t.Lock);
    if (TEntry *e = FindLocked(t, id))
        FreeLocked(t, *e);
}

void SetThreadInfo(pid_t ThreadId, std::string_view Name, const TThreadStartInfo *Creation)
{
    TKeepErrno keep;
    const pid_t id = ThreadId ? ThreadId : CurrentTid();
    TTable &t = Table();
    std::lock_guard lock(t.Lock);
    TEntry *e = FindLocked(t, id);
    const bool keepsCreation = e && e->HasCreation;
    if (Name.empty() && !Creation && !keepsCreation) {
        if (e)
            FreeLocked(t, *e);
    } else {
        if (!e)
            e = NewLocked(t);
        if (e) {
            if (e->ThreadId != id) {
                *e = TEntry{};
                e->ThreadId = id;
            }
            CopyFixed(e->Name, Name);
            if (Creation)
                SetCreationLocked(*e, *Creation);
        }
    }
    DropOneDeadLocked(t);
}

void SetThreadName(pid_t ThreadId, std::string_view Name)
{
    SetThreadInfo(ThreadId, Name, nullptr);
}

bool GetThreadEntry(pid_t ThreadId, TThreadEntryInfo &Out)
{
    TTable &t = Table();
    std::unique_lock lock = ReaderLock(t);
    if (!lock.owns_lock())
        return false;
    const TEntry *e = FindLocked(t, ThreadId ? ThreadId : CurrentTid());
    if (!e)
        return false;
    Out.ThreadId = e->ThreadId;
    Out.Name = e->Name;
    Out.CreatorId = e->HasCreation ? e->CreatorId : 0;
    Out.CreatorText = e->HasCreation ? e->CreatorText : "";
    Out.StartRoutine = e->HasCreation ? e->StartRoutine : 0;
    Out.StackBounds = e->HasCreation ? e->StackBounds : TAddrRange{};
    Out.CreationStack.assign(e->Frames, e->Frames + (e->HasCreation ? e->FrameCount : 0));
    return true;
}

std::string GetThreadName(pid_t ThreadId, bool ReportNamesOnly, pid_t *CreatorId, uint64_t *StartRoutine)
{
    const pid_t id = ThreadId ? ThreadId : CurrentTid();
    const std::string unnamed = "thread " + HexId(id);
    std::string name, creatorText;
    pid_t creator = 0;
    uint64_t start = 0;
    {
        TTable &t = Table();
        std::unique_lock lock = ReaderLock(t);
        if (!lock.owns_lock())
            return unnamed;
        if (const TEntry *e = FindLocked(t, id)) {
            name = e->Name;
            if (e->HasCreation) {
                creatorText = e->CreatorText;
                creator = e->CreatorId;
                start = e->StartRoutine;
            }
        }
    }
    if (CreatorId)
        *CreatorId = creator;
    if (StartRoutine)
        *StartRoutine = start;
    if (name == "-") {
        if (ReportNamesOnly)
            return {};
        name.clear();
    }
    if (!name.empty())
        return name + " (" + HexId(id) + ")";
    if (!creatorText.empty())
        return unnamed + " (" + creatorText + ")";
    if (id == getpid())
        return "main thread (" + HexId(id) + ")";
    const std::string kernelName = KernelThreadName(id);
    if (IsTellingKernelName(kernelName))
        return kernelName + " (" + HexId(id) + ")";
    return unnamed;
}

void GetThreadStackEnds(const pid_t *Ids, size_t Count, uint64_t *Ends)
{
    std::fill_n(Ends, Count, 0);
    TTable &t = Table();
    std::unique_lock lock = ReaderLock(t);
    if (!lock.owns_lock())
        return;
    for (size_t i = 0; i < Count; ++i)
        if (const TEntry *e = FindLocked(t, Ids[i]); e && e->HasCreation)
            Ends[i] = e->StackBounds.End;
}

std::unique_lock<std::mutex> HoldThreadTable()
{
    return std::unique_lock<std::mutex>(Table().Lock);
}

// ----- Process end

bool IsProcessEnding()
{
    return gProcessEnding.load();
}

void SetProcessEnding(bool Ending)
{
    gProcessEnding = Ending;
}

} // namespace vyx
