#pragma once
// The bug report of one exception: a header of named fields, made at once on the handler
// thread, and sections (the threads' stacks, the plug-ins, registers, a stack dump and the code
// around the crash) that a calculation thread fills while the exception box is already shown.
// Until then they read "will be calculated soon".
//
// Text layout: lines joined by CR LF. Header lines are the name padded with blanks to one more
// than the longest name, ": ", and the value on one line. Each section follows an empty line:
// its name with ":" (unless the name holds one), then its lines, right-trimmed, an empty one
// written as ".".

#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/report/vyxFields.h"
#include "crashreport/support/MemView.h"
#include "crashreport/support/vyxStackTrace.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vyx {

inline constexpr const char *CalculatedSoon = "will be calculated soon";

// "1 day 3 hours", "2 hours", "1 minute 1 second": the two largest units that apply, units of
// value 0 left out.
std::string DurationText(uint64_t Seconds);
// The program's up time: under a second "<n> milliseconds", else a duration.
std::string UpTimeText(uint64_t Milliseconds);
// The exception's message as the report shows it: a std::exception's message, else the class
// name; control characters but CR and LF deleted, trimmed, trailing periods and exclamation
// marks replaced by one period; "Unknown" when nothing is left.
std::string ReportMessageText(const TIMEException &Exception);
// The language of a locale name in English: "de_DE.UTF-8" -> "German"; a code the table does
// not know stays as it is; the C locale is "English".
std::string LanguageName(const std::string &Locale);
// The registers, one "name = value" line each: rax to rbp, rip, rsp, then r8-r15 with 16
// digits; for a 32-bit view the nine eax..ebp lines with 8 digits.
std::string RegistersText(const TCpuContext &Context, unsigned AddressBits);
// At most 20 lines of 16 bytes from Address, up to the end of the readable memory there.
std::string StackDumpText(const TMemView &View, uint64_t Address);

// Raises a thread of this process to the best priority it is allowed (nice -20 with the right
// to it, else as far as RLIMIT_NICE lets); a thread already there, or one that may not be raised,
// is left alone. Returns whether it changed; then Saved holds the nice to restore.
bool RaiseThreadPriority(pid_t Thread, int &Saved);
void RestoreThreadPriority(pid_t Thread, int Saved);

// The screen as the program's window thread last saw it (fed from the GUI thread).
struct TDisplayRect
{
    int X = 0, Y = 0, Width = 0, Height = 0;
};
struct TDisplayInfo
{
    int Width = 0, Height = 0, Depth = 0;
    std::vector<TDisplayRect> Windows; // the program's top-level windows
};
void SetDisplayInfo(const TDisplayInfo &Info);
// False while nothing was fed.
bool GetDisplayInfo(TDisplayInfo &Info);

// Told of every new state of a report: whether it is complete, its text, the exception.
using TReportCallback = void (*)(void *Data, bool Complete, const std::string &Report, TIMEException &Exception);

class TBugReport
{
public:
    explicit TBugReport(TIMEException &Owner);
    TBugReport(const TBugReport &) = delete;
    TBugReport &operator=(const TBugReport &) = delete;

    TIMEFields &Fields() { return FFields; }
    // The view the stacks and the dump are read through (default: this process).
    void SetMemView(std::shared_ptr<const TMemView> View);
    std::shared_ptr<const TMemView> MemView() const;

    // The sections in report order; setting one that is not there appends it.
    void SetSection(const std::string &Name, const std::string &Text);
    std::vector<std::pair<std::string, std::string>> Sections() const;
    // A thread's call stack: a section that counts as a stack from then on (the details view
    // gathers the stacks in one tab).
    void SetStackSection(const std::string &Name, const std::string &Text);
    bool IsStackSection(const std::string &Name) const;

    // The text as of now and the generation it shows.
    std::string Compose(uint64_t &Generation) const;
    // Keeps Text as the stored report unless a change came after Generation. True when kept.
    bool Store(const std::string &Text, uint64_t Generation);
    // The stored text, '' when a change dropped it.
    std::string StoredText() const;
    uint64_t Generation() const;

    // True for the first caller only: the calculation is planned once.
    bool ClaimCalculation() { return !FCalculationClaimed.exchange(true); }
    bool CalculationClaimed() const { return FCalculationClaimed; }
    bool Complete() const;
    void MarkComplete();
    // Waits until MarkComplete has told the callbacks (or the exception ends).
    void WaitComplete();
    // Someone waits for the complete report: from the first BeginWaiting to the last EndWaiting
    // the calculation thread runs at the best priority it is allowed.
    void BeginWaiting();
    void EndWaiting();
    // The calculation thread enters and leaves: its id is known only while it runs, so a
    // waiter never changes the priority of a thread that took over a reused id.
    void CalculationThreadStarted();
    void CalculationThreadEnding();
    // The stack captured where a report from code was raised (std::terminate): the exception
    // thread's stack when there is neither a saved context nor a throw site.
    void SetRaiseStack(TDAPreStackItem Frames);
    TDAPreStackItem RaiseStack() const;
    // The registers of the reported thread where it stood when the report was asked for, taken
    // by a snapshot, for a report that has no context of its own (a freeze: the main thread is
    // still there, blocked, and its stack is walked from them).
    void SetThreadRegisters(const TRegisterContext &Registers);
    std::optional<TRegisterContext> ThreadRegisters() const;
    uint32_t CallstackCrc(int Index) const;
    void SetCallstackCrcs(const uint32_t Crcs[3]);

    // A callback is a routine with its data (null for a plain routine); the pair is its
    // identity. Registering a present one only changes its flag; a new one is called at once
    // with the report as it is.
    void RegisterReportCallback(TReportCallback Routine, void *Data, uint8_t Flag);
    void UnregisterReportCallback(TReportCallback Routine, void *Data);
    bool HasFlaggedCallbacks() const;

    // Readers hold the use count while they work through the lists: a change meanwhile is
    // only marked, and the last EndUse rebuilds the report and tells the callbacks.
    void BeginUse();
    void EndUse();
    // Tells the callbacks of a change made since the last call (when no reader holds the use
    // count). The builder calls it after each of its changes. Callbacks run one at a time on the
    // changing thread; one must not wait for another thread that changes this report.
    void NotifyChanges();

private:
    struct TCallback
    {
        TReportCallback Routine;
        void *Data;
        uint8_t Flag;
    };
    void Changed();
    void CallCallbacks(const std::vector<TCallback> &Callbacks);
    void RaiseCalculationLocked();

    TIMEException &FOwner;
    mutable std::mutex FLock;
    std::condition_variable FCompleteChanged;
    TIMEFields FFields;
    std::vector<std::pair<std::string, std::string>> FSections;
    std::string FText;
    uint64_t FGeneration = 1;
    bool FComplete = false;
    bool FFinished = false; // complete, and the callbacks were told
    std::atomic<bool> FCalculationClaimed{false};
    uint32_t FCrcs[3] = {0, 0, 0};
    TDAPreStackItem FRaiseStack;
    std::optional<TRegisterContext> FThreadRegisters;
    std::vector<std::string> FStackSections;
    std::shared_ptr<const TMemView> FView;
    std::vector<TCallback> FCallbacks; // guarded by the callbacks' process-wide lock
    int FUseCount = 0;
    bool FChangePending = false;
    pid_t FCalculationThread = 0; // while it runs
    int FWaiters = 0;
    bool FRaised = false;
    int FSavedNice = 0;
    // Callbacks are called one state after the other; a callback may change the report.
    std::recursive_mutex FNotifyLock;
};

// Fills the header fields of the exception's report.
void BuildBugReportHeader(TIMEException &Exception);
// Adds the placeholder sections and starts the calculation thread (once per exception).
bool StartCalculation(TIMEException &Exception);
// The report text; with Wait it first waits for the calculation thread (which runs at the best
// priority allowed meanwhile).
std::string GetBugReport(TIMEException &Exception, bool Wait);
// Captures the screen for the exception through the crash window's port; false without one.
bool TakeScreenshot(TIMEException &Exception);

} // namespace vyx
