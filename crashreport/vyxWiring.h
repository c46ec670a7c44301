#pragma once
// Connects the reporter's units at start-up: every port (hooks, report builder, crash UI,
// report file, sending, threads, snapshots, temporary folders, reserve, restart hand-over,
// trace export, plug-ins) gets the routine of the unit that owns it. Called once by
// StartCrashReporter, before the start-up runs.

#include "crashreport/support/vyxStackTrace.h"
#include "crashreport/vyxSendProgress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

void WireCrashReporter(int argc, char **argv);

class TIMEException;

// The exception box (the crash UI and the dispatcher name their box actions each in a header
// of their own, so the box is reached from a unit apart): what its buttons do in this process.
struct TWiredBoxPorts
{
    std::function<bool(int32_t Action)> CallHandlers; // true when a handler claimed it
    std::function<bool(int32_t Action)> RunAction;    // send, save, print, restart, close
    std::function<bool(int32_t Value)> AutoDue;       // AutoClose/AutoRestart against the history
    std::function<std::string()> TempFolder;          // where the screenshot page edits the picture
};
// Shows E's box with Report (updated while the report changes); the action that ended it.
int WiredShowBox(TIMEException &E, const std::string &Report, const TWiredBoxPorts &Ports);
// Takes E's screenshot through the crash windows' helper (started here when none runs yet), so
// the picture shows the program, not a crash window; false when none could be had.
bool WiredTakeScreenshot(TIMEException &E);
// The PNG of E's screenshot (ScrShotDepth: 8 and more in colour, less in greys) written as
// "screenShot.png" into Folder, for the report's attachments; '' when E has no screenshot to
// send or the file could not be written.
std::string WiredScreenshotPng(TIMEException &E, const std::string &Folder);
// Prints Report through the crash windows' helper (its print dialog); false when no helper runs.
bool WiredPrint(const std::string &Report, const std::string &DocumentName);
// The save dialog of the crash windows' helper while it runs (the box is open); none when
// cancelled or no helper runs.
std::optional<std::string> WiredAskFileName(const std::string &Title, const std::string &Folder,
                                            const std::string &Name);
// Puts Text on the clipboard through the crash windows' helper.
void WiredClipboard(const std::string &Text);
// The send's failure message (SendFailMsg), over the box in the crash windows' helper (stderr
// when none runs). It does not wait for the user: a background send may end while the box
// reads its actions.
void WiredShowFailure(const std::string &Text);
// The report's please-wait window, in the crash windows' helper, until Done() is true.
void WiredPleaseWait(TIMEException &E, const std::function<bool()> &Done);
// The send's progress window, in the crash windows' helper.
std::unique_ptr<ISendProgress> WiredSendProgress(const std::string &Caption, bool Show);

// One thread of a snapshot, in a form that needs neither snapshot header (the snapshot unit's
// and the report builder's thread records share a name, so no unit can include both).
struct TWiredSnapshot
{
    pid_t Id = 0;
    bool Answered = false;
    TRegisterContext Registers;
    uint64_t StackStart = 0;
    std::vector<uint8_t> Stack;
    // A thread that had crashed itself: its exception's class and message, and where.
    std::string Fault;
    uint64_t FaultAddress = 0;
};
// The other threads (all but ExceptThread and the caller), caught where they stand.
std::vector<TWiredSnapshot> WiredSnapshots(pid_t ExceptThread);
// The registers of one other thread; false when it did not answer.
bool WiredSnapshotOf(pid_t ThreadId, TRegisterContext &Registers);

// The restart hand-over's "NAME=value" for the restarted copy: this process and its ten crash
// times, newest first.
std::string RestartHandOverValue(pid_t OldPid, const uint64_t *Times);
// The history a restarted copy takes over goes to Receive (ten times, newest first).
void WireHistoryReceiver(void (*Receive)(const uint64_t *Times));
