// The crash UI's side of the wiring (its header names the box actions as the dispatcher's does,
// so the two are not included together).
#include "crashreport/vyxWiring.h"

#include "crashreport/vyxBugReport.h"
#include "crashreport/vyxCrashUiAssistant.h"
#include "crashreport/vyxCrashUiClient.h"
#include "crashreport/vyxCrashUiProgress.h"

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
        report.Sections.push_back({name, text, false});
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

} // namespace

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

    TExceptionUiPorts ports;
    ports.CallHandlers = Ports.CallHandlers;
    ports.RunAction = Ports.RunAction;
    ports.AutoDue = Ports.AutoDue;
    // The send assistant of the exception's settings; none when they name none.
    ports.GetAssistant = [&E] { return MakeRunAssistant(E, E.SendAssis()); };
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

void WiredPleaseWait(TIMEException &E, const std::function<bool()> &Done)
{
    ShowCrashUiPleaseWait(E, Done);
}

std::unique_ptr<ISendProgress> WiredSendProgress(const std::string &Caption, bool Show)
{
    return NewCrashUiSendProgress(Caption, Show);
}
