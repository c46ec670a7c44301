#pragma once
// What the dispatcher hands to other parts of the reporter, as replaceable routines: the report,
// the exception box, closing and restarting, the emergency reserve, and what the thread list
// wants to know of new threads. Each has a default that works on its own (a report of the facts
// and the faulting thread's stack on stderr, the box's console text, _exit), so the reporter is
// useful before every part is there; a part installs its routine with SetCrashPorts.

#include "crashreport/ui/vyxBoxActions.h"

#include <cstdint>
#include <pthread.h>
#include <sys/types.h>
#include <vector>

namespace vyx {

class TIMEException;
struct TRegisterContext;
struct TPreStackItem;


// What the handler thread knows of the thread that reported, beyond the exception object.
struct TCrashFacts
{
    pid_t ThreadId = 0;
    // The registers where a signal stopped the thread; null when the report came from code
    // (a throw, terminate): then Frames holds the stack captured where it was raised.
    const TRegisterContext *Registers = nullptr;
    const uint64_t *Frames = nullptr;
    int FrameCount = 0;
};

struct TCrashPorts
{
    // Builds the report of E. The default writes the facts and the faulting thread's stack to
    // stderr.
    void (*Report)(TIMEException &E, const TCrashFacts &Facts) = nullptr;
    // Takes E's screenshot (E asks for one), before any crash window shows. Default: none.
    void (*Screenshot)(TIMEException &E) = nullptr;
    // Shows the exception box for E and returns the action chosen there (actNone when the box
    // took none, as the console text does). Only this one may wait for the user without limit.
    int (*Box)(TIMEException &E) = nullptr;
    // End the program; E is null when the reporter closes without an exception object (the
    // minimal report). Close's default is _exit(1), Restart's _exit(2).
    // (The GNU spelling: a standard attribute cannot mark a pointer's type as not returning.)
    __attribute__((noreturn)) void (*Close)(TIMEException *E) = nullptr;
    __attribute__((noreturn)) void (*Restart)(TIMEException *E) = nullptr;
    // The emergency reserve: released first when an exception comes, taken again after.
    void (*ReleaseReserve)() = nullptr;
    void (*RestoreReserve)() = nullptr;
    // Runs on every thread started through pthread_create, first and last thing: the thread
    // list enters the thread (its creator, start routine and the creator's stack at the
    // creation) and drops it.
    void (*ThreadStarted)(pid_t Creator, void *(*Routine)(void *), void *Arg,
                          const std::vector<TPreStackItem> &CreationStack) = nullptr;
    void (*ThreadEnding)() = nullptr;
    // Names the calling thread in the thread list (the reporter's own threads are "-").
    void (*NameThread)(const char *Name) = nullptr;
    // Makes the folder of one report (its files stay apart from an earlier report's).
    void (*NewReportFolder)() = nullptr;
    // The automatic actions on E's report: save the report file, send it (true when it went),
    // copy it to the clipboard, and wait for a send still under way.
    void (*SaveReport)(TIMEException &E) = nullptr;
    bool (*SendReport)(TIMEException &E) = nullptr;
    void (*CopyReport)(TIMEException &E) = nullptr;
    void (*WaitForSend)(TIMEException &E) = nullptr;
    // The handling of E ends with the program going on: what was stored of E's report only to
    // keep it safe while the box was open, and is not to be kept, goes again. Default: nothing.
    void (*SettleReport)(TIMEException &E) = nullptr;
    // The registers of another thread of the process, caught where it stands (a freeze report
    // walks the main thread's stack from them); false when none could be had.
    bool (*SnapshotThread)(pid_t ThreadId, TRegisterContext &Registers) = nullptr;
};

// The ports in force: each unset member is the default.
const TCrashPorts &CrashPorts();
// Replaces the ports with Ports (unset members take the defaults); returns the earlier ones.
TCrashPorts SetCrashPorts(const TCrashPorts &Ports);

// The defaults, for a port that wants to add to them.
void DefaultReport(TIMEException &E, const TCrashFacts &Facts);
int DefaultBox(TIMEException &E);

} // namespace vyx
