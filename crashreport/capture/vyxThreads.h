#pragma once
// The threads of this process and the reporter's table of their names and creation data.
//
// The list comes from /proc/self/task, read with getdents64 into a buffer on the stack, so it
// allocates nothing and may be read while another thread holds the allocator's lock.
//
// The name table is one fixed-size table for the process (no allocation after start): per
// thread its name, the thread that created it and its text, the start routine, the stack of the
// creation and the thread's stack bounds. The thread-creation interposer registers each new
// thread on that thread (ThreadStarted) and drops it when the thread ends (ThreadEnded): a
// thread id is reused by a later thread, which must not inherit a dead thread's name. An entry
// whose thread has ended without saying so goes at the next change of the table.
//
// A reader waits at most 50 ms for the table's lock: a report is never held up by a thread that
// stopped (or crashed) while holding it.

#include "crashreport/support/MemView.h"
#include "crashreport/support/vyxStackTrace.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vyx {

// ----- Thread list

// Writes the ids of the process's threads (in the system's order) into Out, at most Max of
// them; returns how many there are (more than Max when Out was too small). Allocates nothing.
size_t GetThreadList(pid_t *Out, size_t Max);
// All of them.
std::vector<pid_t> GetThreadList();
// True while the thread is a live thread of this process.
bool ThreadIsAlive(pid_t ThreadId);
// The kernel's name of a thread (/proc/self/task/<id>/comm), '' when it has none or is gone.
std::string KernelThreadName(pid_t ThreadId);

// ----- Name table

// What the thread-creation interposer knows of a new thread.
struct TThreadStartInfo
{
    pid_t ThreadId = 0;           // 0: the calling thread
    pid_t CreatorId = 0;          // the thread that created it
    std::string CreatorText;      // shown for a thread without a name; '' = none
    uint64_t StartRoutine = 0;    // the routine the thread runs
    TDAPreStackItem CreationStack; // CaptureStack in the creating thread (at most 64 frames kept)
    TAddrRange StackBounds;       // the thread's stack; empty = unknown
};

// One entry as a reader gets it.
struct TThreadEntryInfo
{
    pid_t ThreadId = 0;
    std::string Name;
    pid_t CreatorId = 0;
    std::string CreatorText;
    uint64_t StartRoutine = 0;
    TDAPreStackItem CreationStack;
    TAddrRange StackBounds;
};

// The interposer's calls (another unit wires them): the first on the new thread before its
// routine runs, the second on the thread as it ends (its return, pthread_exit, cancellation).
// Both are safe on any thread and keep errno.
void ThreadStarted(const TThreadStartInfo &Info);
void ThreadEnded(pid_t ThreadId = 0);

// Removes the thread's entry and, when a name or creation data are given, adds it again with
// them; the parts not given (a name, the creation data) keep their old values. Called with
// neither it forgets the thread. Afterwards the first entry of a thread that has ended goes.
void SetThreadInfo(pid_t ThreadId, std::string_view Name, const TThreadStartInfo *Creation = nullptr);
// Names the thread (0 = the calling thread); '' removes the name and keeps the creation data.
void SetThreadName(pid_t ThreadId, std::string_view Name);
// The entry of a thread; false when it has none or the table's lock could not be had in 50 ms.
bool GetThreadEntry(pid_t ThreadId, TThreadEntryInfo &Out);

// How a report and the other windows name a thread ("$" and the id in lower-case hexadecimal):
//   "thread $1a2b"                 no entry, or the table's lock not had within 50 ms
//   "worker ($1a2b)"               a named thread
//   "thread $1a2b (creator text)"  no name but a creator's text
//   "kname ($1a2b)"                no name and no creator's text, but a kernel name other
//                                  than the process's own (pthread_setname_np, a library's)
// The main thread (id = process id) is named "main thread". A thread named "-" (the reporter's
// own) gives '' when ReportNamesOnly, else it reads like an unnamed thread.
std::string GetThreadName(pid_t ThreadId, bool ReportNamesOnly = false, pid_t *CreatorId = nullptr,
                          uint64_t *StartRoutine = nullptr);

// The ends of the threads' stacks as their entries give them (0 where unknown), for Count ids;
// one wait of at most 50 ms for the table's lock, and no allocation.
void GetThreadStackEnds(const pid_t *Ids, size_t Count, uint64_t *Ends);

// Holds the table's lock for as long as the result lives: a reader then gives up after 50 ms.
// (For tests of that limit, and for a caller that must see the table unchanged.)
std::unique_lock<std::mutex> HoldThreadTable();

// How many entries the table holds at most; threads beyond it are named by their id only.
constexpr size_t MaxThreadEntries = 1024;
constexpr size_t MaxCreationFrames = 64;

// ----- Process end

// True once the process has begun to exit: the reporter then waits for nothing that other
// threads would have to finish. Set by the exit path (and at exit() by itself).
bool IsProcessEnding();
void SetProcessEnding(bool Ending = true);

} // namespace vyx
