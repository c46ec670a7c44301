// The crash UI's side of the wiring (its header names the box actions as the dispatcher's does,
// so the two are not included together).
#include "crashreport/vyxWiring.h"

#include "crashreport/report/vyxBugReport.h"
#include "crashreport/ui/vyxCrashUiAssistant.h"
#include "crashreport/ui/vyxCrashUiClient.h"
#include "crashreport/ui/vyxCrashUiProgress.h"
#include "crashreport/report/vyxExceptObj.h"

#include <climits>
#include <unistd.h>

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
