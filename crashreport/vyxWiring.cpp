#include "crashreport/vyxWiring.h"

#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/capture/vyxHookPorts.h"
#include "crashreport/capture/vyxHooks.h"
#include "crashreport/capture/vyxReserve.h"
#include "crashreport/capture/vyxRestartHandOver.h"
#include "crashreport/capture/vyxSnapshots.h"
#include "crashreport/capture/vyxStartup.h"
#include "crashreport/capture/vyxThreads.h"
#include "crashreport/capture/vyxTraceProcess.h"
#include "crashreport/deliver/vyxReportFile.h"
#include "crashreport/deliver/vyxSend.h"
#include "crashreport/deliver/vyxTempFolder.h"
#include "crashreport/report/vyxBugReport.h"
#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/report/vyxListHardware.h"
#include "crashreport/report/vyxListModules.h"
#include "crashreport/report/vyxListProcesses.h"
#include "crashreport/report/vyxPluginPort.h"
#include "crashreport/report/vyxReportPorts.h"
#include "crashreport/ui/vyxCrashUiAssistant.h"
#include "crashreport/ui/vyxCrashUiClient.h"
#include "crashreport/ui/vyxCrashUiProgress.h"

#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

namespace vyx {

// ----- the crash UI

namespace {

TUiReport UiReportOf(TIMEException &E, const std::string &Text)
{
    TUiReport report;
    report.Text = Text;
    TIMEFields &fields = E.BugReport().Fields();
    for (int i = 0; i < fields.Count(); ++i)
        report.Fields.emplace_back(fields.ItemName(i), fields.ItemValue(i));
    for (auto &[name, text] : E.BugReport().Sections())
        report.Sections.push_back({name, text, E.BugReport().IsStackSection(name)});
    return report;
}

// An open box shows the slow parts of the report as they come.
void ReportChanged(void *, bool, const std::string &Report, TIMEException &E)
{
    BugReportChanged(UiReportOf(E, Report));
}

// The executable's file name without folder and extension.
std::string ProgramName()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    std::string name(path, static_cast<size_t>(n));
    name = name.substr(name.find_last_of('/') + 1);
    return name.substr(0, name.find('.'));
}

// An assistant's forms start from the kept values; the screenshot page's check box from the
// exception's choice (the page sets it from there).
std::optional<TUiRunAssistant> AssistantOf(TIMEException &E, const std::string &Name, const TWiredBoxPorts &Ports)
{
    const INVBitmapRef shot = E.CreateScreenShot() ? E.Screenshot() : nullptr;
    std::optional<TUiRunAssistant> run =
        MakeRunAssistant(E, Name, shot ? shot->BmpData() : std::string(), Ports.TempFolder ? Ports.TempFolder() : std::string());
    if (run && shot) {
        std::erase_if(run->Values, [](const auto &Value) { return Value.first == "AttachCheck"; });
        run->Values.emplace_back("AttachCheck", E.AppendScreenShot() ? "+" : "-");
    }
    return run;
}

// A confirmed assistant: its fields go into the report's header, the picture as the user left
// it and the choice to attach it to the exception.
void TakeAssistantResult(TIMEException &E, const TUiAssistantResult &Result)
{
    TIMEFields &fields = E.BugReport().Fields();
    for (const auto &[name, value] : Result.Fields)
        fields.SetContents(name, value);
    if (!E.Screenshot())
        return;
    if (INVBitmapRef edited = BitmapFromBmpData(Result.Screenshot))
        E.SetScreenshot(std::move(edited));
    E.SetAppendScreenShot(Result.AttachScreenshot);
}

} // namespace

bool WiredTakeScreenshot(TIMEException &E)
{
    TCrashUiClient &client = CrashUiClient();
    if (!client.Connected() && !client.Start("/proc/self/exe"))
        return false;
    TUiScreenshotRequest request;
    // The crashed process cannot ask its toolkit where its windows are (it is not to be trusted
    // now), so it names none: the helper finds them on the display by this process's id.
    request.AppOnly = E.ScrShotAppOnly();
    INVBitmapRef shot = BitmapFromBmpData(CaptureOnHelper(client, request));
    if (!shot)
        return false;
    E.SetScreenshot(std::move(shot));
    return true;
}

std::string WiredScreenshotPng(TIMEException &E, const std::string &Folder)
{
    const INVBitmapRef shot = E.Screenshot();
    if (!shot || !E.AppendScreenShot() || Folder.empty())
        return {};
    const std::string file = Folder + "/screenShot.png";
    return shot->SavePng(file, E.ScrShotDepth() >= 8 ? pngColour : pngGrey) ? file : std::string();
}

int WiredShowBox(TIMEException &E, const std::string &Report, const TWiredBoxPorts &Ports)
{
    TExceptionUiFacts facts;
    facts.Settings = &E;
    facts.Message = E.ExceptMessage();
    facts.IsFreeze = E.IsFreeze();
    facts.CanContinue = E.CanContinue();
    facts.Mode = E.ShowSetting();
    facts.Report = UiReportOf(E, Report);
    facts.ProgramName = ProgramName();
    facts.StoreNote = E.ReportStore().Note;

    TExceptionUiPorts ports;
    ports.CallHandlers = Ports.CallHandlers;
    ports.RunAction = Ports.RunAction;
    ports.AutoDue = Ports.AutoDue;
    // Mode 1: the send assistant of the exception's settings; none when they name none.
    ports.GetAssistant = [&E, &Ports] { return AssistantOf(E, E.SendAssis(), Ports); };
    ports.GetActionAssistant = [&E, &Ports](int32_t Action) -> std::optional<TUiRunAssistant> {
        switch (Action) {
        case actSend: return AssistantOf(E, E.SendAssis(), Ports);
        case actSave: return AssistantOf(E, E.SaveAssis(), Ports);
        case actPrint: return AssistantOf(E, E.PrintAssis(), Ports);
        default: return std::nullopt;
        }
    };
    ports.AssistantDone = [&E](const TUiAssistantResult &Result) { TakeAssistantResult(E, Result); };
    E.BugReport().RegisterReportCallback(ReportChanged, nullptr, 0);
    const int32_t action = ShowExceptionUi(facts, ports);
    E.BugReport().UnregisterReportCallback(ReportChanged, nullptr);
    return action;
}

bool WiredPrint(const std::string &Report, const std::string &DocumentName)
{
    TCrashUiClient &client = CrashUiClient();
    return client.Connected() && PrintOnHelper(client, {DocumentName, Report, {}});
}

std::optional<std::string> WiredAskFileName(const std::string &Title, const std::string &Folder,
                                            const std::string &Name)
{
    // Only the open box's helper asks: a save without the box is never held up by a dialog.
    TCrashUiClient &client = CrashUiClient();
    if (!client.Connected())
        return std::nullopt;
    return AskFileNameOnHelper(client, {Title, Folder, Name, "*.txt (*.txt)"});
}

void WiredClipboard(const std::string &Text)
{
    TCrashUiClient &client = CrashUiClient();
    if (client.Connected() || client.Start("/proc/self/exe"))
        client.Send(TUiFrameKind::Clipboard, Text);
}

void WiredShowFailure(const std::string &Text)
{
    // The box's helper shows it over the box; without one the terminal hears of it.
    TCrashUiClient &client = CrashUiClient();
    if (client.Connected() && client.Send(TUiFrameKind::Message, EncodeMessage({ProgramName(), Text})))
        return;
    const std::string line = Text + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    }
}

void WiredPleaseWait(TIMEException &E, const std::function<bool()> &Done)
{
    ShowCrashUiPleaseWait(E, Done);
}

std::unique_ptr<ISendProgress> WiredSendProgress(const std::string &Caption, bool Show)
{
    return NewCrashUiSendProgress(Caption, Show);
}

namespace {

std::string ReportFolder();

// ----- the report

// The full report, built once per exception; waits for the calculation thread.
std::string FullReport(TIMEException &E)
{
    if (E.BugReport().CalculationClaimed())
        return GetBugReport(E, true);
    BuildBugReportHeader(E);
    StartCalculation(E);
    return GetBugReport(E, true);
}

// The dispatcher's report step: the header and the calculation start; the box and the actions
// wait for the rest. A report from code brings the stack captured where it was raised; a
// freeze the registers of the blocked main thread, from which its stack is walked.
void BuildReport(TIMEException &E, const TCrashFacts &Facts)
{
    if (Facts.Registers && !E.Context())
        E.BugReport().SetThreadRegisters(*Facts.Registers);
    if (Facts.Frames && Facts.FrameCount > 0) {
        TDAPreStackItem frames;
        for (int i = 0; i < Facts.FrameCount; ++i)
            frames.push_back({true, Facts.Frames[i]});
        E.BugReport().SetRaiseStack(std::move(frames));
    }
    BuildBugReportHeader(E);
    ReportProgress();
    StartCalculation(E);
}

// ----- actions

// From the box the save dialog asks where a relative report file goes; automatic saves do not.
// A save asked for keeps the report when the handling ends.
bool SaveReportOf(TIMEException &E, bool NoDialog = true)
{
    if (!SaveBugReport("", FullReport(E), &E, NoDialog))
        return false;
    TIMEException::TReportStore store = E.ReportStore();
    store.Keep = true;
    E.SetReportStore(std::move(store));
    return true;
}

// The report goes into its file before the box shows: the user may take long, and a second
// crash meanwhile (or one in the box's own code) must not lose it. A later save replaces this
// entry; when no save is asked for, the entry goes again once the handling ends.
void StoreBeforeBox(TIMEException &E, const std::string &Report)
{
    SaveBugReport("", Report, &E, true);
    NoteReportStored();
}

void SettleReportPort(TIMEException &E)
{
    TIMEException::TReportStore store = E.ReportStore();
    if (store.Keep || store.Entry.empty())
        return;
    RemoveStoredReport({store.File, store.Entry, store.Folded});
    store = {};
    E.SetReportStore(std::move(store));
}

// With SendInBackgr the send goes on on a thread of its own and the box (or the handling)
// goes on at once.
bool SendReportOf(TIMEException &E, bool Automatic)
{
    TSendRequest request;
    request.Report = FullReport(E);
    request.ScreenshotPng = WiredScreenshotPng(E, ReportFolder());
    request.Exception = &E;
    request.Automatic = Automatic;
    request.Background = E.SendInBackgr();
    return SendBugReport(request) == TSendOutcome::Sent;
}

// The automatic save: a report already sent from the box is not saved again when the settings
// keep only reports that did not go (the send removed the file it delivered).
void SaveReportPort(TIMEException &E)
{
    if (E.AutoSaveIfNotSent() && E.ReportSent())
        return;
    SaveReportOf(E);
}

bool SendReportPort(TIMEException &E)
{
    return SendReportOf(E, true);
}

void CopyReportPort(TIMEException &E)
{
    WiredClipboard(FullReport(E));
}

// The longest the close or restart waits for background sends. Each of a send's steps is
// bounded (connect 15 s, each reply 7 s, a helper program 30 s), so a healthy send ends well
// within it; a stuck one must not keep a crashed program from ending.
constexpr uint32_t kSendWaitBoundMs = 180000;

// Before the program ends: every background send under way is waited for (the handling goes
// on meanwhile, so the stall watch leaves it alone), except one on the thread whose crash is
// being handled, which waits for the handler itself.
void WaitForSendPort(TIMEException &E)
{
    WaitForBackgroundSends(kSendWaitBoundMs, E.ExceptThread(), ReportProgress);
}

int ShowBox(TIMEException &E)
{
    TWiredBoxPorts ports;
    ports.CallHandlers = [&E](int32_t Action) {
        bool handled = false;
        CallHandlers(hkAction, Action, E, handled);
        return handled;
    };
    ports.RunAction = [&E](int32_t Action) {
        switch (Action) {
        case actSend:
            return SendReportOf(E, false);
        case actSave:
            return SaveReportOf(E, false);
        case actPrint:
            return WiredPrint(FullReport(E), E.PrintBtnTxt());
        case actRestart:
            RunAutoActions(E, true);
            SettleReportPort(E);
            RestartApplication();
        case actClose:
            RunAutoActions(E, true);
            SettleReportPort(E);
            CloseApplication();
        default:
            return false;
        }
    };
    ports.AutoDue = [](int32_t Value) { return CrashHistory().AutoDue(Value, TCrashHistory::Now()); };
    ports.TempFolder = ReportFolder;
    const std::string report = FullReport(E);
    StoreBeforeBox(E, report);
    return WiredShowBox(E, report, ports);
}

__attribute__((noreturn)) void ClosePort(TIMEException *E)
{
    if (E)
        SettleReportPort(*E);
    CloseApplication();
}

__attribute__((noreturn)) void RestartPort(TIMEException *E)
{
    if (E)
        SettleReportPort(*E);
    RestartApplication();
}

// The restarted copy takes this one's crash history over.
void AddHandOver(std::vector<std::string> &Environment)
{
    const std::string value = EncodeRestartHandOver(getpid(), CrashHistory());
    Environment.push_back(std::string(kRestartVariable) + "=" + value);
}

void ReceiveHistory(const TCrashHistory &History)
{
    CrashHistory() = History;
}

// ----- the throw site

// The stack the hooks kept where the exception's object was thrown.
bool ThrowSitePort(const TIMEException &E, TDAPreStackItem &Frames)
{
    TThrowSite site;
    if (!E.HasObject() || !FindThrowSite(ThrownObject(E.ExceptObject()), site))
        return false;
    Frames.clear();
    for (uint64_t address : ThrowSiteFrames(site))
        Frames.push_back({true, address});
    return !Frames.empty();
}

// ----- threads, folders, reserve

void ThreadStartedPort(pid_t Creator, void *(*Routine)(void *), void *, const TDAPreStackItem &CreationStack)
{
    TThreadStartInfo info;
    info.CreatorId = Creator;
    info.StartRoutine = reinterpret_cast<uint64_t>(Routine);
    info.CreationStack = CreationStack;
    ThreadStarted(info);
}

void ThreadEndingPort()
{
    ThreadEnded(0);
}

void NameThreadPort(const char *Name)
{
    SetThreadName(0, Name ? Name : "");
}

// The folder of the report in hand (the handler thread makes one per exception).
std::mutex gFolderLock;
std::string gReportFolder;

void NewReportFolderPort()
{
    std::string folder = NewExceptionTempFolder();
    std::lock_guard<std::mutex> guard(gFolderLock);
    gReportFolder = std::move(folder);
}

std::string ReportFolder()
{
    {
        std::lock_guard<std::mutex> guard(gFolderLock);
        if (!gReportFolder.empty())
            return gReportFolder;
    }
    NewReportFolderPort();
    std::lock_guard<std::mutex> guard(gFolderLock);
    return gReportFolder;
}

void ReleaseFolder(const std::string &Folder)
{
    {
        std::lock_guard<std::mutex> guard(gFolderLock);
        if (Folder == gReportFolder)
            gReportFolder.clear();
    }
    RemoveTempFolder(Folder);
}

void ReleaseReservePort()
{
    ReleaseEmergencyReserve();
}

void RestoreReservePort()
{
    RestoreEmergencyReserve();
}

// ----- the report builder's ports

// A snapshot as the report lists it, with the thread's creator when the thread list knows it.
TReportThread ReportThreadOf(const TThreadSnapshot &Snapshot)
{
    TReportThread thread;
    thread.Id = Snapshot.ThreadId();
    thread.HasRegisters = Snapshot.Answered();
    if (thread.HasRegisters) {
        thread.Registers = Snapshot.Registers();
        const TAddrRange stack = Snapshot.Stack();
        thread.StackStart = stack.Start;
        thread.StackCopy.assign(Snapshot.StackBytes(), Snapshot.StackBytes() + (stack.End - stack.Start));
    }
    if (Snapshot.Faulted()) {
        const TExceptClassInfo fault = ClassInfoOfSignal(Snapshot.Fault(), &Snapshot.Context());
        thread.Fault = fault.ClassName + ": " + fault.Message;
        thread.FaultAddress = Snapshot.Registers().Ip();
    }
    TThreadEntryInfo entry;
    if (GetThreadEntry(thread.Id, entry)) {
        if (entry.CreatorId)
            thread.CreatedBy = GetThreadName(entry.CreatorId);
        thread.CreationStack = entry.CreationStack;
    }
    return thread;
}

std::vector<TReportThread> OtherThreadsPort(const TIMEException &E)
{
    const TThreadSnapshots snapshots = SnapshotThreads(E.ExceptThread());
    std::vector<TReportThread> out;
    out.reserve(snapshots.Count());
    for (size_t i = 0; i < snapshots.Count(); ++i) {
        // The reporter's own threads (named "-") have no place among the program's.
        if (GetThreadName(snapshots[i].ThreadId(), true).empty())
            continue;
        out.push_back(ReportThreadOf(snapshots[i]));
    }
    return out;
}

// The registers of one other thread; false when it did not answer.
bool SnapshotThreadPort(pid_t ThreadId, TRegisterContext &Registers)
{
    // Every thread but the caller is caught; the one asked for is then picked out.
    const TThreadSnapshots snapshots = SnapshotThreads(0, SnapshotTimeoutMs, ThreadId, AwaitedSnapshotTimeoutMs);
    const TThreadSnapshot *snapshot = snapshots.Find(ThreadId);
    if (!snapshot || !snapshot->Answered())
        return false;
    Registers = snapshot->Registers();
    return true;
}

std::string ThreadNamePort(pid_t Thread)
{
    return GetThreadName(Thread);
}

// ----- plug-ins: the builder's records kept whole in the dispatcher's registry

std::string CallKeptPlugin(void *Data)
{
    const auto *plugin = static_cast<const TReportPlugin *>(Data);
    return plugin->Callback ? plugin->Callback() : std::string();
}

// The registry's entries point at these records; they stay for the process's life (a deque
// never moves what it holds).
std::mutex gKeptLock;
std::deque<TReportPlugin> gKeptPlugins;

const TReportPlugin &KeepPlugin(const TReportPlugin &Plugin)
{
    std::lock_guard<std::mutex> guard(gKeptLock);
    return gKeptPlugins.emplace_back(Plugin);
}

void RegisterPlugin(const TReportPlugin &Plugin)
{
    TBugReportPlugin entry;
    entry.Name = Plugin.Name;
    entry.Description = Plugin.Description;
    entry.Callback = CallKeptPlugin;
    entry.Data = const_cast<TReportPlugin *>(&KeepPlugin(Plugin));
    entry.ThreadSafe = Plugin.ThreadSafe;
    RegisterBugReportPlugin(entry);
}

void UnregisterPlugin(std::string_view Name)
{
    UnregisterBugReportPlugin(std::string(Name));
}

std::vector<TReportPlugin> ListPlugins()
{
    std::vector<TReportPlugin> out;
    for (const TBugReportPlugin &entry : BugReportPlugins()) {
        if (entry.Callback == CallKeptPlugin) {
            out.push_back(*static_cast<const TReportPlugin *>(entry.Data));
            continue;
        }
        TReportPlugin plugin;
        plugin.Name = entry.Name;
        plugin.Description = entry.Description;
        plugin.ThreadSafe = entry.ThreadSafe;
        out.push_back(plugin);
    }
    return out;
}

std::string TraceReport(TIMEException &E)
{
    return FullReport(E);
}

// Test mode only (VOXTRAIL_CRASH_TEST=1): VOXTRAIL_CRASH_SEND_MS bounds a whole send instead of
// the user's minute, so that a test of a server that trickles its answer need not wait as long.
int TestModeSendMs(int Default)
{
    const char *testMode = std::getenv("VOXTRAIL_CRASH_TEST");
    const char *ms = std::getenv("VOXTRAIL_CRASH_SEND_MS");
    if (!testMode || std::string_view(testMode) != "1" || !ms)
        return Default;
    const int value = std::atoi(ms);
    return value > 0 ? value : Default;
}

} // namespace

void WireCrashReporter(int argc, char **argv)
{
    static std::once_flag once;
    std::call_once(once, [&] {
        KeepRestartArguments(argc, argv);

        TCrashPorts crash;
        crash.Report = BuildReport;
        crash.Box = ShowBox;
        crash.Close = ClosePort;
        crash.Restart = RestartPort;
        crash.ReleaseReserve = ReleaseReservePort;
        crash.RestoreReserve = RestoreReservePort;
        crash.ThreadStarted = ThreadStartedPort;
        crash.ThreadEnding = ThreadEndingPort;
        crash.NameThread = NameThreadPort;
        crash.NewReportFolder = NewReportFolderPort;
        crash.SaveReport = SaveReportPort;
        crash.SendReport = SendReportPort;
        crash.CopyReport = CopyReportPort;
        crash.WaitForSend = WaitForSendPort;
        crash.SettleReport = SettleReportPort;
        crash.SnapshotThread = SnapshotThreadPort;
        crash.Screenshot = [](TIMEException &E) { TakeScreenshot(E); };
        SetCrashPorts(crash);

        TReportPorts report = ReportPorts();
        report.OtherThreads = OtherThreadsPort;
        report.ThreadName = ThreadNamePort;
        report.NameThread = NameThreadPort;
        report.ThrowSite = ThrowSitePort;
        report.StartTimeMs = ProgramStartTimeMs;
        report.PleaseWait = WiredPleaseWait;
        report.TakeScreenshot = WiredTakeScreenshot;
        SetReportPorts(report);

        SetPluginRegistryPort({RegisterPlugin, UnregisterPlugin, ListPlugins});
        InitListHardware();
        InitListProcesses();
        InitListModules();

        TSendPorts send = SendPorts();
        send.TempFolder = ReportFolder;
        send.ReleaseTempFolder = ReleaseFolder;
        send.MarkReportSent = [](TIMEException *E) {
            if (E)
                E->MarkReportSent();
        };
        send.NewProgress = WiredSendProgress;
        send.ShowFailure = WiredShowFailure;
        send.Timeouts.SendMs = TestModeSendMs(send.Timeouts.SendMs);
        SetSendPorts(send);

        TReportFilePorts file = ReportFilePorts();
        file.MarkReportSaved = [](TIMEException *E) {
            if (E)
                E->MarkReportSaved();
        };
        file.IsReportSaved = [](TIMEException *E) { return E && E->ReportSaved(); };
        file.StoredReport = [](TIMEException *E) {
            if (!E)
                return TStoredReport{};
            const TIMEException::TReportStore store = E->ReportStore();
            return TStoredReport{store.File, store.Entry, store.Folded};
        };
        file.ReportStored = [](TIMEException *E, const TStoreOutcome &Outcome) {
            if (!E)
                return;
            TIMEException::TReportStore store = E->ReportStore();
            if (Outcome.Stored) {
                store.File = Outcome.Entry.File;
                store.Entry = Outcome.Entry.Entry;
                store.Folded = Outcome.Entry.Folded;
            }
            store.Note = Outcome.Note;
            E->SetReportStore(std::move(store));
        };
        file.AskFileName = WiredAskFileName;
        SetReportFilePorts(file);
        SetRestartEnvironmentPort(AddHandOver);

        SetCrashHistoryReceiver(ReceiveHistory);
        SetTraceReportBuilder(TraceReport);
        SetClipboardWriter(WiredClipboard);
    });
}

} // namespace vyx
