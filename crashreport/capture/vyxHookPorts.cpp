/*
 * Fills in and serves the replaceable crash routines. WithDefaults gives every unset member a
 * fallback, so a port that is read is never null. SetCrashPorts builds the new set in the copy not
 * in use and then flips the index, which CrashPorts reads with acquire ordering. The fallback
 * report writes the exception's facts and stack to stderr, and the fallback box writes its text to
 * stdout.
 */
#include "crashreport/capture/vyxHookPorts.h"

#include "crashreport/support/vyxStackTrace.h"
#include "crashreport/support/vyxStrings.h"
#include "crashreport/report/vyxExceptObj.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace vyx {

namespace {

// Close's fallback ends the process at once with status 1, through _exit, so no atexit handlers
// run and no stdio buffers are flushed.
__attribute__((noreturn)) void DefaultClose(TIMEException *)
{
    _exit(1);
}

__attribute__((noreturn)) void DefaultRestart(TIMEException *)
{
    // Restart's fallback ends the process with status 2 and does not start anything again.
    _exit(2);
}

void Nothing() {}
void NoReportAction(TIMEException &) {}
bool NotSent(TIMEException &) { return false; }
bool NoSnapshot(pid_t, TRegisterContext &) { return false; }
void NoThreadStarted(pid_t, void *(*)(void *), void *, const std::vector<TPreStackItem> &) {}
void NoName(const char *) {}

// Works on a copy and only fills null members, so any routine the caller set is kept as it is.
TCrashPorts WithDefaults(TCrashPorts Ports)
{
    if (!Ports.Report)
        Ports.Report = DefaultReport;
    if (!Ports.Box)
        Ports.Box = DefaultBox;
    if (!Ports.Close)
        Ports.Close = DefaultClose;
    if (!Ports.Restart)
        Ports.Restart = DefaultRestart;
    if (!Ports.ReleaseReserve)
        Ports.ReleaseReserve = Nothing;
    if (!Ports.RestoreReserve)
        Ports.RestoreReserve = Nothing;
    if (!Ports.ThreadStarted)
        Ports.ThreadStarted = NoThreadStarted;
    if (!Ports.ThreadEnding)
        Ports.ThreadEnding = Nothing;
    if (!Ports.NameThread)
        Ports.NameThread = NoName;
    if (!Ports.NewReportFolder)
        Ports.NewReportFolder = Nothing;
    if (!Ports.SaveReport)
        Ports.SaveReport = NoReportAction;
    if (!Ports.SendReport)
        Ports.SendReport = NotSent;
    if (!Ports.CopyReport)
        Ports.CopyReport = NoReportAction;
    if (!Ports.WaitForSend)
        Ports.WaitForSend = NoReportAction;
    if (!Ports.SettleReport)
        Ports.SettleReport = NoReportAction;
    if (!Ports.SnapshotThread)
        Ports.SnapshotThread = NoSnapshot;
    if (!Ports.Screenshot)
        Ports.Screenshot = NoReportAction;
    return Ports;
}

// Two copies, swapped on a change: a thread that reads the ports while they are replaced reads
// a whole set, never a half-written one.
TCrashPorts gPorts[2] = {WithDefaults({}), WithDefaults({})};
std::atomic<int> gCurrent{0};
std::mutex gSetLock;

// write() may take only part of the text, so it loops. On an error or a zero return it stops
// without reporting it.
void WriteAll(const std::string &Text)
{
    size_t done = 0;
    while (done < Text.size()) {
        const ssize_t n = write(STDERR_FILENO, Text.data() + done, Text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// For example, AddrToHex's 64-bit hex digits with "$" put in front.
std::string Hex64(uint64_t Value)
{
    return "$" + AddrToHex(Value, 64);
}

} // namespace

const TCrashPorts &CrashPorts()
{
    return gPorts[gCurrent.load(std::memory_order_acquire)];
}

// The lock keeps two setters from writing the same spare copy. Example: with gCurrent at 0, the
// new set goes into gPorts[1] and then gCurrent becomes 1. The copy returned was taken before the
// flip.
TCrashPorts SetCrashPorts(const TCrashPorts &Ports)
{
    std::lock_guard<std::mutex> guard(gSetLock);
    const int current = gCurrent.load();
    const TCrashPorts old = gPorts[current];
    gPorts[1 - current] = WithDefaults(Ports);
    gCurrent.store(1 - current, std::memory_order_release);
    return old;
}

void DefaultReport(TIMEException &E, const TCrashFacts &Facts)
{
    std::string text = "Exception class: " + E.ExceptClass() + "\n";
    if (E.HasMessage())
        text += "Exception message: " + E.ExceptMessage() + "\n";
    text += "Exception address: " + Hex64(E.ExceptAddress()) + "\n";
    text += "Thread id: " + std::to_string(Facts.ThreadId) + "\n";
    text += "Source: " + std::to_string(E.Source()) + "\n";
    text += "Call stack:\n";
    static const TLiveMemView view;
    TStackTraceOptions options;
    options.TrimRaiseFrames = true;
    TDAPreStackItem items;
    if (Facts.Registers) {
        // Another thread's stack: the readable mapping its stack pointer lies in.
        options.Registers = Facts.Registers;
        // After an overflow the pointer lies in the guard page below the stack: then the
        // mapping just above it.
        const uint64_t sp = Facts.Registers->Sp();
        for (const TMemRegion &region : view.Regions()) {
            // Example: sp 0x7000FF0 lies in the guard page and the mapping starts at 0x7001000.
            // The gap is 16 bytes, which is within 65536, so the walk starts at max(0x7000FF0,
            // 0x7001000) = 0x7001000. The mask rounds sp down to a multiple of 8.
            if (region.Range.Contains(sp) || (region.Range.Start > sp && region.Range.Start - sp <= 65536)) {
                options.Stack = {std::max(sp & ~uint64_t(7), region.Range.Start), region.Range.End};
                break;
            }
        }
    } else {
        // Frames captured where the exception was raised, each passed on as a pre-item flagged
        // true.
        for (int i = 0; i < Facts.FrameCount; ++i)
            items.push_back({true, Facts.Frames[i]});
        options.PreItems = &items;
    }
    // With no registers and no frames, no walk is made and only the header lines are written.
    if (Facts.Registers || !items.empty()) {
        std::string stack = StackTrace(view, options).Text;
        // Carriage returns in the walker's text become spaces, so stderr gets only '\n' line ends.
        for (char &c : stack)
            if (c == '\r')
                c = ' ';
        text += stack + "\n";
    }
    WriteAll(text);
}

int DefaultBox(TIMEException &E)
{
    // A program without the box's windows writes the box's text to the console.
    const std::string message = E.IsFreeze() ? E.FrozenMsg() : E.ExceptMsg();
    std::string line = message;
    const std::string placeholder = "%exceptMsg%";
    // Only the first "%exceptMsg%" is replaced.
    if (const size_t at = line.find(placeholder); at != std::string::npos)
        line.replace(at, placeholder.size(), E.ExceptMessage());
    line += "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
    // The console text offers no choice, so no action is returned.
    return actNone;
}

} // namespace vyx
