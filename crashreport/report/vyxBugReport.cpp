/*
 * Builds a crash report out of header fields and named text sections, and keeps it consistent
 * between threads. BuildBugReportHeader fills the fields from /proc, the C library and the
 * exception. StartCalculation claims the one calculation, writes placeholder sections and hands a
 * plan to a thread. On that thread Calculate walks the stacks, calls the thread-safe plug-ins and
 * marks the report complete. TBugReport guards its state with FLock; each change raises a
 * generation counter, drops the cached text and leads to callbacks. GetBugReport can wait for the
 * calculation, then returns the cached text or composes it.
 */
#include "crashreport/report/vyxBugReport.h"

#include "crashreport/report/vyxDisAsmHook.h"
#include "crashreport/report/vyxPluginPort.h"
#include "crashreport/report/vyxPluginText.h"
#include "crashreport/report/vyxReportPorts.h"
#include "crashreport/support/vyxStackTrace.h"
#include "crashreport/support/vyxStrings.h"
#include "crashreport/support/vyxTools.h"
#include "crashreport/support/vyxZip.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <cerrno>
#include <pwd.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vyx {

namespace {

constexpr const char *CalculatedSoonLine = ">> will be calculated soon";
constexpr const char *ReporterVersion = "3.0b";

// Numbers reports within the process; the pre-increment in BuildBugReportHeader gives the first
// report 1.
std::atomic<uint64_t> ExceptionCounter{0};

// Guards the callback lists of every report (one lock, made on first use).
std::mutex &CallbackLock()
{
    // A function-local static, so it is constructed on first use in a thread-safe way.
    static std::mutex lock;
    return lock;
}

// Guards HaveDisplay and Display, which SetDisplayInfo sets and GetDisplayInfo reads.
std::mutex DisplayLock;
bool HaveDisplay = false;
TDisplayInfo Display;

uint64_t ClockMs(clockid_t Clock)
{
    timespec now{};
    clock_gettime(Clock, &now);
    // Milliseconds of the given clock; 2 s and 500000000 ns give 2500.
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// Lower-case hexadecimal with Digits digits.
std::string HexDigits(uint32_t Value, int Digits)
{
    char buf[16];
    // The width Digits is a minimum: 255 with 2 gives "ff", and the process id 4660 with 1 gives
    // "1234".
    snprintf(buf, sizeof buf, "%0*x", Digits, Value);
    return buf;
}

std::string Two(int Value)
{
    return IntToStrPad(Value, 2, '0');
}

std::string DateTimeText(time_t Seconds)
{
    tm local{};
    localtime_r(&Seconds, &local);
    return IntToStrPad(local.tm_year + 1900, 4, '0') + "-" + Two(local.tm_mon + 1) + "-" + Two(local.tm_mday) +
           " " + Two(local.tm_hour) + ":" + Two(local.tm_min) + ":" + Two(local.tm_sec);
}

std::string NowText()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // DateTimeText gives "YYYY-MM-DD hh:mm:ss". Position 10, the space, becomes a comma and a
    // space is inserted after it, then the milliseconds are added: "YYYY-MM-DD, hh:mm:ss, 123ms".
    std::string text = DateTimeText(now.tv_sec);
    text[10] = ',';
    text.insert(11, " ");
    return text + ", " + std::to_string(now.tv_nsec / 1000000) + "ms";
}

std::string ComputerName()
{
    char name[256] = {};
    // The size minus one and the zero-filled buffer keep a terminating null even when gethostname
    // cuts the name short.
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

std::string UserName()
{
    const uid_t uid = geteuid();
    passwd entry{}, *found = nullptr;
    char buf[4096];
    // With no password entry or an error, the numeric user id stands in for the name; root gets
    // the admin mark.
    std::string name = getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found ? found->pw_name
                                                                                   : std::to_string(uid);
    return uid == 0 ? name + "  <admin>" : name;
}

// "key : value" lines of /proc/cpuinfo: the first value of Key.
std::string CpuInfoValue(const std::string &Key)
{
    // Only the first matching line counts. When the file repeats the key once for each processor,
    // the first one's value is used.
    std::istringstream lines(ReadSmallFile("/proc/cpuinfo"));
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && TrimmedStr(line.substr(0, colon)) == Key)
            return TrimmedStr(line.substr(colon + 1));
    }
    return {};
}

// A "Name:   1234 kB" line of a /proc status file, in bytes; -1 when missing.
int64_t KilobyteValue(const std::string &Text, const std::string &Name)
{
    // Matches "Name:" at the start of a line, and atoll skips the spaces and stops at " kB". So
    // "MemTotal:  2048 kB" gives 2048 * 1024 = 2097152 bytes.
    std::istringstream lines(Text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(Name + ":"))
            return std::atoll(line.c_str() + Name.size() + 1) * 1024;
    return -1;
}

std::string Megabytes(int64_t Bytes)
{
    // Rounds to the nearest megabyte: 1572864 bytes (1.5 MB) plus 524288 gives 2.
    return std::to_string((Bytes + 512 * 1024) / (1024 * 1024));
}

int64_t FreeBytes(const std::string &Path)
{
    struct statvfs fs{};
    // f_bavail counts the blocks free to unprivileged users, so this is the space the program
    // itself could use.
    return statvfs(Path.c_str(), &fs) == 0 ? int64_t(fs.f_bavail) * int64_t(fs.f_frsize) : -1;
}

// The mount point holding Path: its highest folder still on the same device.
std::string MountPointOf(const std::string &Path)
{
    // Climbs FolderOfPath while each folder is on Path's device, and returns the last folder that
    // was. If the climb ends with "/" on the same device as well, the mount point is "/". A path
    // that cannot be read gives an empty result.
    struct stat st{};
    if (stat(Path.c_str(), &st) != 0)
        return {};
    std::string point = Path;
    for (std::string up = FolderOfPath(Path); !up.empty(); up = FolderOfPath(up)) {
        struct stat upSt{};
        if (stat(up.c_str(), &upSt) != 0 || upSt.st_dev != st.st_dev)
            return point;
        point = up;
    }
    struct stat rootSt{};
    return stat("/", &rootSt) == 0 && rootSt.st_dev == st.st_dev ? "/" : point;
}

std::string FreeDiskText(const std::string &Executable)
{
    std::string text;
    const int64_t root = FreeBytes("/");
    if (root >= 0)
        text = "(/) " + SizeToText(root);
    const std::string mount = MountPointOf(Executable);
    // When the executable lies on the root file system, only the root figure is shown, for example
    // "(/) <size>". Otherwise the executable's own mount is added, as in "(/) <size> (/opt)
    // <size>".
    if (!mount.empty() && mount != "/") {
        const int64_t free = FreeBytes(mount);
        if (free >= 0)
            text += (text.empty() ? "(" : " (") + mount + ") " + SizeToText(free);
    }
    return text;
}

std::string CommandLineText()
{
    const std::string raw = ReadSmallFile("/proc/self/cmdline");
    std::vector<std::string> args;
    // The arguments in /proc/self/cmdline each end with a NUL. For example, "a\0b\0" gives "a" and
    // "b", with no empty item after the last NUL.
    for (size_t start = 0; start < raw.size();) {
        const size_t end = raw.find('\0', start);
        args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? raw.size() : end + 1;
    }
    // With only the program name and no arguments, the field stays empty.
    if (args.size() < 2)
        return {};
    std::string text;
    for (const std::string &arg : args) {
        if (!text.empty())
            text += ' ';
        // Arguments that hold a space, and empty ones, are put in double quotes.
        text += arg.find(' ') == std::string::npos && !arg.empty() ? arg : "\"" + arg + "\"";
    }
    return text;
}

std::string ProcessorsField(std::string &Name)
{
    // Name is set to the field's label, plural when more than one processor is online, for example
    // "8x <model>" under "processors".
    const std::string model = CpuInfoValue("model name");
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count > 1) {
        Name = "processors";
        return std::to_string(count) + "x " + model;
    }
    Name = "processor";
    return model;
}

std::string FileDateText(const std::string &Path)
{
    struct stat st{};
    return stat(Path.c_str(), &st) == 0 ? DateTimeText(st.st_mtime) : "";
}

std::string SingleLine(std::string Value)
{
    // CR LF becomes one space before single CRs and LFs are replaced, and runs of spaces are
    // halved while ReplaceStr returns true. The whole value ends up on one line with single
    // spaces.
    ReplaceStr(Value, "\r\n", " ", false);
    std::replace(Value.begin(), Value.end(), '\r', ' ');
    std::replace(Value.begin(), Value.end(), '\n', ' ');
    while (ReplaceStr(Value, "  ", " ", false)) {
    }
    return Value;
}

std::string RightTrimmed(std::string Line)
{
    // A line of blanks only becomes empty.
    Line.erase(Line.find_last_not_of(" \t") == std::string::npos ? 0 : Line.find_last_not_of(" \t") + 1);
    return Line;
}

std::vector<std::string> SplitLines(const std::string &Text)
{
    std::vector<std::string> lines;
    std::string line;
    // CR, LF and CR LF each end a line. Text that ends with a line break gives a last empty line,
    // and empty text gives one empty line.
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r' || Text[i] == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
                ++i;
        } else {
            line += Text[i];
        }
    }
    lines.push_back(std::move(line));
    return lines;
}

std::string CrcText(const uint32_t Crcs[3])
{
    return "$" + HexDigits(Crcs[0], 8) + ", $" + HexDigits(Crcs[1], 8) + ", $" + HexDigits(Crcs[2], 8);
}

TRegisterContext RegistersOfContext(const TCpuContext &Context)
{
    TRegisterContext r;
    // Maps the ucontext register indices into TRegisterContext's order; r8 to r15 come from the
    // high table in order.
    const auto reg = [&](int Index) { return uint64_t(Context.Regs[Index]); };
    r.Regs[TRegisterContext::Rax] = reg(REG_RAX);
    r.Regs[TRegisterContext::Rdx] = reg(REG_RDX);
    r.Regs[TRegisterContext::Rcx] = reg(REG_RCX);
    r.Regs[TRegisterContext::Rbx] = reg(REG_RBX);
    r.Regs[TRegisterContext::Rsi] = reg(REG_RSI);
    r.Regs[TRegisterContext::Rdi] = reg(REG_RDI);
    r.Regs[TRegisterContext::Rbp] = reg(REG_RBP);
    r.Regs[TRegisterContext::Rsp] = reg(REG_RSP);
    const int high[] = {REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 8; ++i)
        r.Regs[TRegisterContext::R8 + i] = reg(high[i]);
    r.Regs[TRegisterContext::Rip] = reg(REG_RIP);
    return r;
}

// The end of the readable memory that holds Address (touching regions read as one); 0 when
// Address is not readable.
uint64_t ReadableEnd(const TMemView &View, uint64_t Address)
{
    // Finds the region holding Address, then joins each later region in the list that starts
    // exactly where the current end is. For example, [1000, 2000) holding 1800 followed by [2000,
    // 3000) gives 3000.
    uint64_t end = 0;
    for (const TMemRegion &region : View.Regions()) {
        if (end == 0 && region.Range.Contains(Address))
            end = region.Range.End;
        else if (end != 0 && region.Range.Start == end)
            end = region.Range.End;
    }
    return end;
}

// The stack checksums, from finest to coarsest: every frame with its offsets, every frame's
// names only, the innermost frame's names only.
void ComputeCrcs(const TStackTraceResult &Walk, uint32_t Crcs[3])
{
    Crcs[0] = Walk.CrcAll;
    // Starts with all ones and is inverted at the end, as CRC-32 does. Names are lower-cased, so a
    // difference in case does not change the sums. An empty walk gives 0 for both Crcs[1] and
    // Crcs[2].
    uint32_t names = 0xFFFFFFFF;
    for (const TStackItem &item : Walk.Items) {
        const std::string text = LowCaseStr(item.ModuleName + "|" + item.FunctionName + "\n");
        names = UpdateCrc32(names, text.data(), text.size());
    }
    Crcs[1] = ~names;
    uint32_t first = 0xFFFFFFFF;
    if (!Walk.Items.empty()) {
        // Unlike the sum over all frames, the innermost frame's text has no trailing newline, so
        // the two sums differ even for a walk of one frame.
        const std::string text = LowCaseStr(Walk.Items[0].ModuleName + "|" + Walk.Items[0].FunctionName);
        first = UpdateCrc32(first, text.data(), text.size());
    }
    Crcs[2] = ~first;
}

TStackTraceOptions WalkOptions(const TIMEException &Exception, const std::atomic<bool> &Stop)
{
    TStackTraceOptions options;
    options.HideUglyItems = Exception.HideUglyItems();
    options.ShowRelAddrs = Exception.ShowRelAddrs();
    options.ShowRelLines = Exception.ShowRelLines();
    // The walk checks Stop through this pointer, so a long walk ends when the report is stopped.
    options.Cancel = &Stop;
    return options;
}

std::string ThreadTitle(pid_t Thread, bool Suspended, int Priority)
{
    std::string title = PortThreadName(Thread);
    if (Suspended)
        title += " <suspended>";
    if (Priority != 0)
        title += " <priority:" + std::to_string(Priority) + ">";
    return title;
}

// Where the exception was raised: its address, else the innermost frame of the stack captured
// where the report was raised.
uint64_t ExceptionLocation(TIMEException &Exception)
{
    // The exception address comes first, then the instruction pointer of the registers a snapshot
    // took, then the innermost captured frame; with none of these the location is 0.
    if (Exception.ExceptAddress() != 0)
        return Exception.ExceptAddress();
    if (const std::optional<TRegisterContext> registers = Exception.BugReport().ThreadRegisters())
        return registers->Ip();
    const TDAPreStackItem frames = Exception.BugReport().RaiseStack();
    return frames.empty() ? 0 : frames.front().Address;
}

std::string ExceptionThreadTitle(TIMEException &Exception, const TMemView &View)
{
    return ThreadTitle(Exception.ExceptThread(), false, 0) + ", exception location: " +
           StackAddrToText(View, ExceptionLocation(Exception), Exception.ShowRelAddrs(), Exception.ShowRelLines());
}

// Another thread's title; one that crashed as well names its location as the exception's does.
std::string OtherThreadTitle(TIMEException &Exception, const TMemView &View, const TReportThread &Thread)
{
    std::string title = ThreadTitle(Thread.Id, Thread.Suspended, Thread.Priority);
    if (!Thread.Fault.empty())
        title += ", exception location: " +
                 StackAddrToText(View, Thread.FaultAddress, Exception.ShowRelAddrs(), Exception.ShowRelLines());
    return title;
}

// The exception thread's stack: from the saved context, else from the registers a snapshot
// took of it (a freeze), else from the frames saved where it was thrown, else from those
// captured where the report was raised (std::terminate).
bool WalkExceptionThread(TIMEException &Exception, const TMemView &View, const std::atomic<bool> &Stop,
                         TStackTraceResult &Walk)
{
    TStackTraceOptions options = WalkOptions(Exception, Stop);
    TRegisterContext registers;
    TDAPreStackItem frames;
    const TCpuContext *context = Exception.Context();
    // The snapshot's registers are fetched only when there is no saved context, and the context
    // wins when both exist.
    const std::optional<TRegisterContext> snapshot = context ? std::nullopt : Exception.BugReport().ThreadRegisters();
    if (context || snapshot) {
        registers = context ? RegistersOfContext(*context) : *snapshot;
        options.Registers = &registers;
        // The stack runs from the stack pointer to the end of the readable memory that holds it.
        // An unreadable stack pointer gives an end of 0 and no walk.
        options.Stack = {registers.Sp(), ReadableEnd(View, registers.Sp())};
        if (options.Stack.End == 0)
            return false;
    } else if (PortThrowSite(Exception, frames) || !(frames = Exception.BugReport().RaiseStack()).empty()) {
        options.PreItems = &frames;
        options.TrimRaiseFrames = true;
    } else {
        return false;
    }
    Walk = StackTrace(View, options);
    return !Walk.Items.empty();
}

// Notes the extra debug-information files (".vyx" beside a module) that named a walk's frames,
// each once, in the order met.
void NoteDebugFiles(const TMemView &View, const TStackTrace &Items, std::vector<std::string> &Files)
{
    for (const TStackItem &item : Items) {
        // Finds each frame's map file by its address; empty names and names already listed are
        // skipped.
        const std::string file = GetMapFileByAddress(View, item.Address)->DebugFile();
        if (!file.empty() && std::find(Files.begin(), Files.end(), file) == Files.end())
            Files.push_back(file);
    }
}

std::string WalkSnapshot(const TIMEException &Exception, const TMemView &Below, const TReportThread &Thread,
                         const std::atomic<bool> &Stop, std::vector<std::string> &DebugFiles)
{
    // Puts the thread's copied stack over the memory below it, so the walk reads the stack as the
    // snapshot saw it.
    TOverlayMemView view(Below);
    if (!Thread.StackCopy.empty())
        view.AddCopy(Thread.StackStart, Thread.StackCopy);
    TStackTraceOptions options = WalkOptions(Exception, Stop);
    std::string text = ">> stack not accessible";
    if (Thread.HasRegisters) {
        options.Registers = &Thread.Registers;
        // The stack ends with the copy, at StackStart plus the copy's size.
        options.Stack = {Thread.Registers.Sp(), Thread.StackStart + Thread.StackCopy.size()};
        const TStackTraceResult walk = StackTrace(view, options);
        NoteDebugFiles(view, walk.Items, DebugFiles);
        if (!walk.Items.empty())
            text = walk.Text;
    }
    if (!Thread.Fault.empty())
        text = ">> " + Thread.Fault + "\r\n" + text;
    // The creation stack is given as ready frames with no registers, and is walked on the memory
    // below without the overlay.
    if (!Thread.CreatedBy.empty()) {
        TStackTraceOptions creation = WalkOptions(Exception, Stop);
        creation.PreItems = &Thread.CreationStack;
        const TStackTraceResult walk = StackTrace(Below, creation);
        NoteDebugFiles(Below, walk.Items, DebugFiles);
        text += "\r\n>> created by " + Thread.CreatedBy + " at:\r\n" + walk.Text;
    }
    return text;
}

struct TPlannedSections
{
    // Decided by StartCalculation before the thread starts; OtherTitles[i] is the title of
    // Others[i].
    std::string ExceptionTitle;
    std::vector<TReportThread> Others;
    std::vector<std::string> OtherTitles;
    std::vector<TReportPlugin> Plugins;
    bool Registers = false, Dump = false, DisAsm = false;
};

// The calculation thread is known to its report while it runs.
class TCalculationThreadScope
{
public:
    // Tells the report of the thread when the scope starts and again when it ends, also when
    // Calculate leaves early.
    explicit TCalculationThreadScope(TBugReport &Report) : FReport(Report) { FReport.CalculationThreadStarted(); }
    ~TCalculationThreadScope() { FReport.CalculationThreadEnding(); }
    TCalculationThreadScope(const TCalculationThreadScope &) = delete;
    TCalculationThreadScope &operator=(const TCalculationThreadScope &) = delete;

private:
    TBugReport &FReport;
};

void Calculate(TIMEException &Exception, TPlannedSections Plan, const std::atomic<bool> &Stop)
{
    TBugReport &report = Exception.BugReport();
    const TCalculationThreadScope running(report);
    PortNameThread("-");
    const std::shared_ptr<const TMemView> view = report.MemView();
    std::vector<std::string> debugFiles;
    TStackTraceResult walk;
    const bool walked = WalkExceptionThread(Exception, *view, Stop, walk);
    NoteDebugFiles(*view, walk.Items, debugFiles);
    report.SetStackSection(Plan.ExceptionTitle, walked ? walk.Text : ">> stack not accessible");
    // The sums stay 0 when the exception thread could not be walked.
    uint32_t crcs[3] = {0, 0, 0};
    if (walked)
        ComputeCrcs(walk, crcs);
    report.SetCallstackCrcs(crcs);
    // Once Stop is set, the remaining sections keep their placeholder text, but the report is
    // still marked complete below.
    for (size_t i = 0; i < Plan.Others.size() && !Stop; ++i)
        report.SetStackSection(Plan.OtherTitles[i], WalkSnapshot(Exception, *view, Plan.Others[i], Stop, debugFiles));
    for (const TReportPlugin &plugin : Plan.Plugins)
        if (!Stop)
            report.SetSection(plugin.Name, CallReportPlugin(plugin, Exception));
    const TCpuContext *context = Exception.Context();
    if (Plan.Registers && context)
        report.SetSection("cpu registers", RegistersText(*context, view->AddressBits()));
    if (Plan.Dump)
        report.SetSection("stack dump", StackDumpText(*view, Exception.StackPointer()));
    if (Plan.DisAsm)
        if (TDisAsmRoutine routine = GetDisAsmRoutine()) {
            // Disassembly starts at the start of the innermost frame's function when the walk
            // found it, else at the exception address.
            const uint64_t entry = walk.FirstFunctionStart ? walk.FirstFunctionStart : Exception.ExceptAddress();
            report.SetSection("disassembling",
                              routine(*view, entry, Exception.ExceptAddress(), Exception.LimitDisAsm()));
        }
    report.Fields().SetContents("callstack crc", CrcText(crcs));
    // Which tables named the frames, in the complete report itself (so before it is marked
    // complete: a waiter takes the text as soon as it is).
    for (const std::string &file : debugFiles)
        report.Fields().SetContents(FileNameOfPath(file), file);
    report.MarkComplete();
}

// Plug-ins named in the Plugins setting, in its order, that are registered.
std::vector<TReportPlugin> ChosenPlugins(const TIMEException &Exception, bool ThreadSafe)
{
    std::vector<TReportPlugin> chosen;
    const std::vector<TReportPlugin> registered = ReportPlugins();
    const std::string list = Exception.Plugins();
    // GetItem counts from 1. Each listed name is matched against the registered plug-ins with
    // SameTextFold, and the first match is taken only when its ThreadSafe flag equals the one
    // asked for. Thread-safe plug-ins run in the calculation thread; the others are called during
    // BuildBugReportHeader. A name listed twice is chosen twice.
    for (int i = 1, count = CountItems(list, '|'); i <= count; ++i) {
        const std::string name = TrimmedStr(GetItem(list, i, '|'));
        for (const TReportPlugin &plugin : registered)
            if (SameTextFold(plugin.Name, name)) {
                if (plugin.ThreadSafe == ThreadSafe)
                    chosen.push_back(plugin);
                break;
            }
    }
    return chosen;
}

std::string ExecutablePath()
{
    return ReadLinkText("/proc/self/exe");
}

// The loader names the executable as it was started (a relative path), so files are compared,
// not names.
bool SameFile(const std::string &A, const std::string &B)
{
    struct stat a{}, b{};
    // When either file cannot be read, the two paths are compared as strings.
    if (stat(A.c_str(), &a) != 0 || stat(B.c_str(), &b) != 0)
        return A == B;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

// ----- Texts

std::string DurationText(uint64_t Seconds)
{
    struct TUnit
    {
        uint64_t Seconds;
        const char *Name;
    };
    static const TUnit units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    // Skips the units larger than Seconds and shows two neighbouring units, leaving out zero
    // values. For example, 90061 gives "1 day 1 hour", 3600 gives "1 hour", 59 gives "59 seconds",
    // 1 gives "1 second" and 0 gives "0 seconds".
    size_t first = 0;
    while (first + 1 < std::size(units) && Seconds < units[first].Seconds)
        ++first;
    if (first == 3)
        first = 2; // under a minute: minutes (0, left out) and seconds
    std::string text;
    uint64_t rest = Seconds;
    for (size_t i = first; i < first + 2 && i < std::size(units); ++i) {
        const uint64_t value = rest / units[i].Seconds;
        rest %= units[i].Seconds;
        if (value == 0)
            continue;
        if (!text.empty())
            text += ' ';
        text += std::to_string(value) + " " + units[i].Name + (value == 1 ? "" : "s");
    }
    return text.empty() ? "0 seconds" : text;
}

std::string UpTimeText(uint64_t Milliseconds)
{
    // Below one second the value is shown in milliseconds, otherwise in whole seconds through
    // DurationText.
    return Milliseconds < 1000 ? std::to_string(Milliseconds) + " milliseconds" : DurationText(Milliseconds / 1000);
}

std::string ReportMessageText(const TIMEException &Exception)
{
    std::string text = Exception.HasMessage() ? Exception.ExceptMessage() : Exception.ExceptClass();
    // Drops control characters other than CR and LF. Trailing dots and exclamation marks are
    // replaced by a single dot, so "Access violation!!" becomes "Access violation.", and an empty
    // text becomes "Unknown".
    std::erase_if(text, [](char c) { return (unsigned char)c < 32 && c != '\r' && c != '\n'; });
    TrimStr(text);
    while (!text.empty() && (text.back() == '.' || text.back() == '!'))
        text.pop_back();
    TrimStr(text);
    return text.empty() ? "Unknown" : text + ".";
}

std::string LanguageName(const std::string &Locale)
{
    static const std::pair<const char *, const char *> names[] = {
        {"ar", "Arabic"},     {"bg", "Bulgarian"},  {"ca", "Catalan"},   {"cs", "Czech"},    {"da", "Danish"},
        {"de", "German"},     {"el", "Greek"},      {"en", "English"},   {"es", "Spanish"},  {"et", "Estonian"},
        {"eu", "Basque"},     {"fa", "Persian"},    {"fi", "Finnish"},   {"fr", "French"},   {"ga", "Irish"},
        {"gl", "Galician"},   {"he", "Hebrew"},     {"hi", "Hindi"},     {"hr", "Croatian"}, {"hu", "Hungarian"},
        {"id", "Indonesian"}, {"is", "Icelandic"},  {"it", "Italian"},   {"ja", "Japanese"}, {"ko", "Korean"},
        {"lt", "Lithuanian"}, {"lv", "Latvian"},    {"nb", "Norwegian"}, {"nl", "Dutch"},    {"nn", "Norwegian"},
        {"no", "Norwegian"},  {"pl", "Polish"},     {"pt", "Portuguese"}, {"ro", "Romanian"}, {"ru", "Russian"},
        {"sk", "Slovak"},     {"sl", "Slovenian"},  {"sr", "Serbian"},   {"sv", "Swedish"},  {"th", "Thai"},
        {"tr", "Turkish"},    {"uk", "Ukrainian"},  {"vi", "Vietnamese"}, {"zh", "Chinese"},
    };
    // The language code is the part before "_", "." or "@". "de_DE.UTF-8" gives German and
    // "sr@latin" gives Serbian, an unknown code is returned as it is, and an empty, C or POSIX
    // locale gives English.
    const std::string code = Locale.substr(0, Locale.find_first_of("_.@"));
    if (code.empty() || code == "C" || code == "POSIX")
        return "English";
    for (const auto &[key, name] : names)
        if (code == key)
            return name;
    return code;
}

std::string RegistersText(const TCpuContext &Context, unsigned AddressBits)
{
    struct TReg
    {
        const char *Name;
        int Index;
    };
    static const TReg wide[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                                {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"rip", REG_RIP}, {"rsp", REG_RSP},
                                {"rbp", REG_RBP}, {"r8 ", REG_R8},  {"r9 ", REG_R9},  {"r10", REG_R10},
                                {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                                {"r15", REG_R15}};
    std::vector<std::string> lines;
    // At 32 bits or fewer, only the first nine registers of the table are shown, from rax to rbp.
    // Their names begin with "e" instead of "r" and their values are cut to 32 bits.
    const bool narrow = AddressBits <= 32;
    for (size_t i = 0; i < (narrow ? 9 : std::size(wide)); ++i) {
        const uint64_t value = uint64_t(Context.Regs[wide[i].Index]);
        std::string name = wide[i].Name;
        if (narrow)
            name[0] = 'e';
        lines.push_back(name + " = " + AddrToHex(narrow ? value & 0xFFFFFFFF : value, narrow ? 32 : 64));
    }
    return JoinLines(lines);
}

std::string StackDumpText(const TMemView &View, uint64_t Address)
{
    const uint64_t end = ReadableEnd(View, Address);
    std::vector<std::string> lines;
    // At most 20 lines of 16 bytes (320 bytes) are shown, and the dump stops at the end of the
    // readable memory that holds Address; with an unreadable address there are no lines.
    for (uint64_t line = Address; line < end && lines.size() < 20; line += 16) {
        std::string hex = AddrToHex(line, View.AddressBits()) + "  ";
        std::string chars;
        for (uint64_t i = 0; i < 16; ++i) {
            // The dash between the eighth and the ninth byte appears only when the ninth byte is
            // still readable.
            if (i == 8)
                hex += line + i < end ? "- " : "  ";
            uint8_t byte = 0;
            if (line + i < end && View.ReadU8(line + i, byte)) {
                hex += HexDigits(byte, 2) + " ";
                // Only bytes 33 to 126 are shown as characters, so a space shows as a dot;
                // unreadable bytes are left blank in both columns.
                chars += byte >= 33 && byte <= 126 ? char(byte) : '.';
            } else {
                hex += "   ";
                chars += ' ';
            }
        }
        // Right-trimmed, so a short last line carries no trailing blanks.
        lines.push_back(RightTrimmed(hex + " " + chars));
    }
    return JoinLines(lines);
}

// ----- The calculation thread's priority

namespace {

// The lowest nice value the process may set without the right to any (20 - RLIMIT_NICE).
int NiceFloor()
{
    // If getrlimit fails, 20 is returned, which allows no lowering. An RLIMIT_NICE of 0 gives 20,
    // 25 gives -5, and 40 or more (or no limit) gives -20.
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0)
        return 20;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40)
        return -20;
    return 20 - int(limit.rlim_cur);
}

} // namespace

bool RaiseThreadPriority(pid_t Thread, int &Saved)
{
    if (Thread <= 0)
        return false;
    // getpriority may return -1 as a real nice value, so errno is cleared first and only a set
    // errno counts as failure.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, id_t(Thread));
    if (current == -1 && errno != 0)
        return false;
    // The highest with the right to it (CAP_SYS_NICE), else as far as RLIMIT_NICE allows.
    for (const int target : {-20, NiceFloor()})
        if (target < current && setpriority(PRIO_PROCESS, id_t(Thread), target) == 0) {
            // Tries -20 first and then the floor, and only values below the current one. On Linux,
            // a thread id given with PRIO_PROCESS names that one thread. Saved is written only
            // when a change succeeded.
            Saved = current;
            return true;
        }
    return false;
}

void RestoreThreadPriority(pid_t Thread, int Saved)
{
    if (Thread > 0) // a higher nice value is always allowed
        setpriority(PRIO_PROCESS, id_t(Thread), Saved);
}

void SetDisplayInfo(const TDisplayInfo &Info)
{
    std::lock_guard lock(DisplayLock);
    Display = Info;
    HaveDisplay = true;
}

bool GetDisplayInfo(TDisplayInfo &Info)
{
    std::lock_guard lock(DisplayLock);
    if (HaveDisplay)
        Info = Display;
    return HaveDisplay;
}

// ----- TBugReport

TBugReport &TIMEException::BugReport()
{
    std::lock_guard lock(FBugReportLock);
    // Created once, on the first call, under FBugReportLock.
    if (!FBugReport)
        FBugReport = std::make_shared<TBugReport>(*this);
    return *FBugReport;
}

TBugReport::TBugReport(TIMEException &Owner)
    : FOwner(Owner), FFields(true, [this](const std::string &) { Changed(); })
{
}

void TBugReport::SetMemView(std::shared_ptr<const TMemView> View)
{
    std::lock_guard lock(FLock);
    FView = std::move(View);
}

std::shared_ptr<const TMemView> TBugReport::MemView() const
{
    std::lock_guard lock(FLock);
    if (!FView)
        const_cast<TBugReport *>(this)->FView = std::make_shared<TLiveMemView>();
    return FView;
}

void TBugReport::Changed()
{
    std::lock_guard lock(FLock);
    // The new generation makes Store reject any text composed before this change, and
    // FChangePending lets the next NotifyChanges send it.
    ++FGeneration;
    FText.clear();
    FChangePending = true;
}

void TBugReport::RegisterReportCallback(TReportCallback Routine, void *Data, uint8_t Flag)
{
    if (!Routine)
        return;
    {
        std::lock_guard lock(CallbackLock());
        // A routine already registered with the same data only gets its flag updated and is not
        // called again.
        for (TCallback &callback : FCallbacks)
            if (callback.Routine == Routine && callback.Data == Data) {
                callback.Flag = Flag;
                return;
            }
        FCallbacks.push_back(TCallback{Routine, Data, Flag});
    }
    // A new callback is called once right away with the current state. FNotifyLock keeps that
    // first call from running at the same time as another notification of this report.
    std::lock_guard notifying(FNotifyLock);
    Routine(Data, Complete(), GetBugReport(FOwner, false), FOwner);
}

void TBugReport::UnregisterReportCallback(TReportCallback Routine, void *Data)
{
    std::lock_guard lock(CallbackLock());
    std::erase_if(FCallbacks, [&](const TCallback &c) { return c.Routine == Routine && c.Data == Data; });
}

bool TBugReport::HasFlaggedCallbacks() const
{
    std::lock_guard lock(CallbackLock());
    return std::any_of(FCallbacks.begin(), FCallbacks.end(), [](const TCallback &c) { return c.Flag != 0; });
}

void TBugReport::BeginUse()
{
    std::lock_guard lock(FLock);
    // While the count is above zero, NotifyChanges holds back; EndUse sends one notification for
    // all the changes made in between.
    ++FUseCount;
}

void TBugReport::EndUse()
{
    {
        std::lock_guard lock(FLock);
        // The count never goes below zero.
        if (FUseCount > 0)
            --FUseCount;
    }
    NotifyChanges();
}

void TBugReport::NotifyChanges()
{
    // Held for the whole notification, so the callbacks of two notifications never run at the same
    // time.
    std::lock_guard notifying(FNotifyLock);
    {
        std::lock_guard lock(FLock);
        if (FUseCount > 0 || !FChangePending)
            return;
        // The pending flag is cleared before the text is built, so a change made while the
        // callbacks run leads to another notification.
        FChangePending = false;
    }
    std::vector<TCallback> callbacks;
    {
        std::lock_guard lock(CallbackLock());
        // The list is copied under CallbackLock and the copy is called without that lock held.
        callbacks = FCallbacks;
    }
    // With no callbacks, the pending change is used up anyway, and a later registrant gets its own
    // first call.
    if (callbacks.empty())
        return;
    const bool complete = Complete();
    const std::string text = GetBugReport(FOwner, false);
    for (const TCallback &callback : callbacks)
        callback.Routine(callback.Data, complete, text, FOwner);
}

void TBugReport::SetSection(const std::string &Name, const std::string &Text)
{
    {
        std::lock_guard lock(FLock);
        // A new name is added at the end, and a known name keeps its place and gets the new text.
        // The placeholders written by StartCalculation therefore fix the order of the sections.
        auto found = std::find_if(FSections.begin(), FSections.end(), [&](const auto &s) { return s.first == Name; });
        if (found == FSections.end())
            FSections.emplace_back(Name, Text);
        else
            found->second = Text;
    }
    Changed();
    NotifyChanges();
}

std::vector<std::pair<std::string, std::string>> TBugReport::Sections() const
{
    std::lock_guard lock(FLock);
    return FSections;
}

void TBugReport::SetStackSection(const std::string &Name, const std::string &Text)
{
    {
        std::lock_guard lock(FLock);
        // Each name is listed once, however often it is set.
        if (std::find(FStackSections.begin(), FStackSections.end(), Name) == FStackSections.end())
            FStackSections.push_back(Name);
    }
    SetSection(Name, Text);
}

bool TBugReport::IsStackSection(const std::string &Name) const
{
    std::lock_guard lock(FLock);
    return std::find(FStackSections.begin(), FStackSections.end(), Name) != FStackSections.end();
}

std::string TBugReport::Compose(uint64_t &Generation) const
{
    std::vector<std::pair<std::string, std::string>> sections;
    {
        // The generation is read together with the sections, so Store can tell whether anything
        // changed since.
        std::lock_guard lock(FLock);
        Generation = FGeneration;
        sections = FSections;
    }
    // The fields take their own lock; never both at once (a field change calls Changed).
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0, count = FFields.Count(); i < count; ++i)
        fields.emplace_back(FFields.ItemName(i), FFields.ItemValue(i));
    // Names are padded to the longest name plus one, so "user name" (9) and "executable" (10) give
    // "user name  : x" and "executable : y". A field with an empty value ends in ":" after the
    // trim.
    size_t width = 0;
    for (const auto &field : fields)
        width = std::max(width, field.first.size());
    std::vector<std::string> lines;
    for (const auto &[name, value] : fields)
        lines.push_back(RightTrimmed(name + std::string(width + 1 - name.size(), ' ') + ": " + SingleLine(value)));
    for (const auto &[name, text] : sections) {
        lines.emplace_back();
        // Each section starts after an empty line, with its name as title and a colon added unless
        // the name already holds one.
        lines.push_back(name.find(':') == std::string::npos ? name + ":" : name);
        for (const std::string &line : SplitLines(text)) {
            const std::string trimmed = RightTrimmed(line);
            // Empty lines inside a section become ".", so the only empty lines in the report are
            // those between sections.
            lines.push_back(trimmed.empty() ? "." : trimmed);
        }
    }
    return JoinLines(lines);
}

bool TBugReport::Store(const std::string &Text, uint64_t Generation)
{
    std::lock_guard lock(FLock);
    // A change since Compose read the generation leaves the stored text empty and returns false.
    if (Generation != FGeneration)
        return false;
    FText = Text;
    return true;
}

std::string TBugReport::StoredText() const
{
    std::lock_guard lock(FLock);
    return FText;
}

uint64_t TBugReport::Generation() const
{
    std::lock_guard lock(FLock);
    return FGeneration;
}

bool TBugReport::Complete() const
{
    std::lock_guard lock(FLock);
    return FComplete;
}

void TBugReport::MarkComplete()
{
    {
        std::lock_guard lock(FLock);
        // Setting the pending flag makes NotifyChanges send a notification even when no other
        // change is waiting.
        FComplete = true;
        FChangePending = true;
    }
    // Waiters go on once the callbacks know the report is complete.
    NotifyChanges();
    {
        std::lock_guard lock(FLock);
        // FFinished is set only after the callbacks ran, so WaitComplete returns only then.
        FFinished = true;
    }
    FCompleteChanged.notify_all();
}

void TBugReport::WaitComplete()
{
    std::unique_lock lock(FLock);
    // The wait also ends when the owner's StopRequested is true at a check of the predicate.
    FCompleteChanged.wait(lock, [this] { return FFinished || FOwner.StopRequested(); });
}

void TBugReport::CalculationThreadStarted()
{
    std::lock_guard lock(FLock);
    FCalculationThread = gettid();
    // A thread that starts while someone already waits is raised at once.
    if (FWaiters > 0)
        RaiseCalculationLocked();
}

void TBugReport::CalculationThreadEnding()
{
    std::lock_guard lock(FLock);
    FCalculationThread = 0; // a thread that ends needs nothing put back
    FRaised = false;
}

void TBugReport::RaiseCalculationLocked()
{
    // Called with FLock held. FRaised keeps the priority from being raised twice and FSavedNice
    // from being overwritten.
    if (!FRaised && FCalculationThread != 0)
        FRaised = RaiseThreadPriority(FCalculationThread, FSavedNice);
}

void TBugReport::BeginWaiting()
{
    std::lock_guard lock(FLock);
    ++FWaiters;
    RaiseCalculationLocked();
}

void TBugReport::EndWaiting()
{
    std::lock_guard lock(FLock);
    // The priority is put back when the last waiter leaves, and only when it was raised.
    if (FWaiters > 0 && --FWaiters == 0 && FRaised) {
        RestoreThreadPriority(FCalculationThread, FSavedNice);
        FRaised = false;
    }
}

void TBugReport::SetRaiseStack(TDAPreStackItem Frames)
{
    std::lock_guard lock(FLock);
    FRaiseStack = std::move(Frames);
}

TDAPreStackItem TBugReport::RaiseStack() const
{
    std::lock_guard lock(FLock);
    return FRaiseStack;
}

void TBugReport::SetThreadRegisters(const TRegisterContext &Registers)
{
    std::lock_guard lock(FLock);
    FThreadRegisters = Registers;
}

std::optional<TRegisterContext> TBugReport::ThreadRegisters() const
{
    std::lock_guard lock(FLock);
    return FThreadRegisters;
}

uint32_t TBugReport::CallstackCrc(int Index) const
{
    std::lock_guard lock(FLock);
    // An index outside 0 to 2 gives 0.
    return Index >= 0 && Index < 3 ? FCrcs[Index] : 0;
}

void TBugReport::SetCallstackCrcs(const uint32_t Crcs[3])
{
    std::lock_guard lock(FLock);
    std::copy(Crcs, Crcs + 3, FCrcs);
}

// ----- The report

void BuildBugReportHeader(TIMEException &Exception)
{
    TIMEFields &fields = Exception.BugReport().Fields();
    const std::string executable = ExecutablePath();
    const std::string module = Exception.ModulePath();
    // The exception names a module other than the executable, for example a shared library; its
    // name, date and version are then reported as well.
    const bool aboutModule = !module.empty() && !SameFile(module, executable);
    const char *lang = getenv("LANG");

    fields.SetContents("date/time", NowText());
    fields.SetContents("computer name", ComputerName());
    fields.SetContents("user name", UserName());
    fields.SetContents("operating system", GetOsVersionInfo().Description);
    fields.SetContents("system language", LanguageName(lang ? lang : ""));
    // CLOCK_BOOTTIME also counts the time the system was suspended.
    fields.SetContents("system up time", DurationText(ClockMs(CLOCK_BOOTTIME) / 1000));
    const uint64_t now = ClockMs(CLOCK_MONOTONIC), start = PortStartTimeMs();
    // Clamped to 0 when the start time does not lie before now.
    fields.SetContents("program up time", UpTimeText(now > start ? now - start : 0));
    std::string processorsName;
    const std::string processors = ProcessorsField(processorsName);
    fields.SetContents(processorsName, processors);
    const std::string meminfo = ReadSmallFile("/proc/meminfo");
    // The memory field is written only when both values were found; KilobyteValue gives -1 for a
    // missing one.
    const int64_t available = KilobyteValue(meminfo, "MemAvailable"), total = KilobyteValue(meminfo, "MemTotal");
    if (available >= 0 && total >= 0)
        fields.SetContents("physical memory", Megabytes(available) + "/" + Megabytes(total) + " MB (free/total)");
    fields.SetContents("free disk space", FreeDiskText(executable));
    TDisplayInfo display;
    if (GetDisplayInfo(display))
        fields.SetContents("display mode", std::to_string(display.Width) + "x" + std::to_string(display.Height) +
                                               ", " + std::to_string(display.Depth) + " bit");
    // The process id in hexadecimal with no padding, after "$".
    fields.SetContents("process id", "$" + HexDigits(uint32_t(getpid()), 1));
    const int64_t data = KilobyteValue(ReadSmallFile("/proc/self/status"), "VmData");
    if (data >= 0)
        fields.SetContents("allocated memory", SizeToText(data));
    fields.SetContents("command line", CommandLineText());
    fields.SetContents("executable", FileNameOfPath(executable));
    if (aboutModule)
        fields.SetContents("current module", FileNameOfPath(module));
    fields.SetContents(aboutModule ? "module date/time" : "exec. date/time",
                       FileDateText(aboutModule ? module : executable));
    const std::string versionText = Exception.VersionText();
    const uint64_t exeVersion = GetFileVersion(executable);
    // The exception's own version text comes first, then the executable's file version, else the
    // field is empty.
    fields.SetContents("version", !versionText.empty() ? versionText
                                  : exeVersion       ? FileVersionToText(exeVersion)
                                                     : "");
    if (aboutModule)
        if (const uint64_t moduleVersion = GetFileVersion(module))
            fields.SetContents("module version", FileVersionToText(moduleVersion));
    fields.SetContents("vyxExcept version", ReporterVersion);
    // The plug-ins that are not thread-safe are called here, in the calling thread, and their text
    // goes into header fields.
    for (const TReportPlugin &plugin : ChosenPlugins(Exception, false))
        fields.SetContents(plugin.Name, CallReportPlugin(plugin, Exception));
    fields.SetContents("callstack crc", CalculatedSoon);
    fields.SetContents("exception number", std::to_string(++ExceptionCounter));
    // A freeze reports only its message. Otherwise the class is reported, and the message only
    // when there is one and it differs from the class.
    if (Exception.IsFreeze()) {
        fields.SetContents("exception message", Exception.FrozenMsg());
    } else {
        fields.SetContents("exception class", Exception.ExceptClass());
        const std::string message = ReportMessageText(Exception);
        if (Exception.HasMessage() && message != Exception.ExceptClass())
            fields.SetContents("exception message", message);
    }
    // Each SetContents above only calls Changed; this sends one notification for the whole header.
    Exception.BugReport().NotifyChanges();
}

bool StartCalculation(TIMEException &Exception)
{
    TBugReport &report = Exception.BugReport();
    // Only the first caller gets the calculation; any later call returns false.
    if (!report.ClaimCalculation())
        return false;
    const std::shared_ptr<const TMemView> view = report.MemView();
    TPlannedSections plan;
    plan.ExceptionTitle = ExceptionThreadTitle(Exception, *view);
    // Placeholders put every planned section in its final place before the thread starts.
    // Calculate later replaces each one's text in place.
    report.SetStackSection(plan.ExceptionTitle, CalculatedSoonLine);
    if (Exception.ListThreads()) {
        plan.Others = PortOtherThreads(Exception);
        for (const TReportThread &thread : plan.Others) {
            plan.OtherTitles.push_back(OtherThreadTitle(Exception, *view, thread));
            report.SetStackSection(plan.OtherTitles.back(), std::string(">> stack ") + CalculatedSoon);
        }
    }
    plan.Plugins = ChosenPlugins(Exception, true);
    for (const TReportPlugin &plugin : plan.Plugins)
        report.SetSection(plugin.Name, CalculatedSoonLine);
    const bool context = Exception.Context() != nullptr;
    // Registers and the stack dump need a saved CPU context; disassembly needs a registered
    // routine.
    plan.Registers = Exception.CpuRegs() && context;
    plan.Dump = Exception.StackDump() && context;
    plan.DisAsm = Exception.ShowDisAsm() && GetDisAsmRoutine() != nullptr;
    if (plan.Registers)
        report.SetSection("cpu registers", CalculatedSoonLine);
    if (plan.Dump)
        report.SetSection("stack dump", CalculatedSoonLine);
    if (plan.DisAsm)
        report.SetSection("disassembling", CalculatedSoonLine);
    TIMEException *exception = &Exception;
    // The thread gets the plan by move, and the exception through a pointer.
    return Exception.StartCalculation([exception, plan = std::move(plan)](const std::atomic<bool> &Stop) mutable {
        Calculate(*exception, std::move(plan), Stop);
    });
}

std::string GetBugReport(TIMEException &Exception, bool Wait)
{
    TBugReport &report = Exception.BugReport();
    // Waits only when a calculation was claimed and is not yet complete; otherwise the report is
    // returned as it stands, placeholders included.
    if (Wait && report.CalculationClaimed() && !report.Complete()) {
        struct TWaiting
        {
            TBugReport &Report;
            // Holds a waiter on the report for as long as this call waits, so the calculation
            // thread keeps its raised priority; the destructor undoes it on every way out.
            explicit TWaiting(TBugReport &R) : Report(R) { Report.BeginWaiting(); }
            ~TWaiting() { Report.EndWaiting(); }
        } waiting(report);
        auto pleaseWait = ReportPorts().PleaseWait;
        // The please-wait box is shown when the exception asks for it and a port is set. It gets a
        // check that tells it when the report is complete, and the wait below follows it.
        if (Exception.PlWaitBox() && pleaseWait)
            pleaseWait(Exception, [&report] { return report.Complete(); });
        report.WaitComplete();
    }
    // A cached text means nothing changed since it was stored.
    std::string stored = report.StoredText();
    if (!stored.empty())
        return stored;
    uint64_t generation = 0;
    const std::string text = report.Compose(generation);
    // If a change came in while composing, Store refuses, and the text returned is the one just
    // composed.
    report.Store(text, generation);
    return text;
}

bool TakeScreenshot(TIMEException &Exception)
{
    auto port = ReportPorts().TakeScreenshot;
    // Without a screenshot port, false is returned.
    return port && port(Exception);
}

} // namespace vyx
