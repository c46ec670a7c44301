/*
 * Starts the crash-UI helper with one end of a Unix socket pair, then exchanges framed messages
 * with it: Send writes whole frames under FSendLock, while the receive calls assemble frames in
 * FReader and keep frames nobody is waiting for in FKept until a later call asks for them. Close
 * shuts the socket and reaps or kills the helper. The print, save-as and screenshot requests each
 * send one frame and wait for their answer. TBoxRun drives the exception box, sending the report
 * and layout, handling presses and assistants, and falling back to console text whenever the
 * helper is lost.
 */
#include "crashreport/ui/vyxCrashUiClient.h"

#include "crashreport/ui/vyxCrashUiAssistant.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn, so the helper gets this process's environment.
extern char **environ;

namespace vyx {

namespace {

// The helper finds its end of the socket here.
constexpr int kHelperFd = 3;
// A box's window goes within this time once asked to.
constexpr int kCloseTimeoutMs = 10000;
// The most frames kept for later calls; a helper that sends more than anyone asks for loses
// its oldest (the helper answers every request once, so only a broken one gets there).
constexpr size_t kMaxKeptFrames = 256;

using TClock = std::chrono::steady_clock;

// Clamped at 0, so a deadline already past gives poll a zero wait instead of a negative, unlimited
// one.
int MsLeft(TClock::time_point Deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

// Retries on EINTR and after partial writes; any other error or a zero-byte write ends it
// silently, with no failure reported to the caller.
void WriteAllTo(int Fd, std::string_view Text)
{
    while (!Text.empty()) {
        const ssize_t n = ::write(Fd, Text.data(), Text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        Text.remove_prefix(static_cast<size_t>(n));
    }
}

TCrashUiClient::~TCrashUiClient()
{
    Close();
}

bool TCrashUiClient::Start(const std::string &Program, int ReadyTimeoutMs)
{
    Close();
    int fds[2];
    // SOCK_CLOEXEC keeps both ends out of any program started later; only the dup2 copy made below
    // reaches the helper.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    // The helper's end must come from another number than its own: dup2 onto itself would
    // keep close-on-exec on C libraries that do not clear it then.
    if (fds[1] == kHelperFd) {
        const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kHelperFd + 1);
        ::close(fds[1]);
        if (moved < 0) {
            ::close(fds[0]);
            return false;
        }
        fds[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy at the helper's number has no close-on-exec; every descriptor above it is
    // closed, so the helper holds none of the crashed program's files, sockets or pipes.
    posix_spawn_file_actions_adddup2(&actions, fds[1], kHelperFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kHelperFd + 1);
    // The helper learns its descriptor number from the command line, after "--crash-ui".
    std::string fdText = std::to_string(kHelperFd);
    char arg1[] = "--crash-ui";
    std::string name = kCrashUiAppName;
    // argv[0] is the application name, not Program; posix_spawn needs modifiable char pointers,
    // hence the copies in name, fdText and arg1.
    char *argv[] = {name.data(), arg1, fdText.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, Program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return false;
    }
    // FPid is set only after a successful spawn, so Close waits only for a child that exists.
    FPid = pid;
    // When no Ready frame comes in time, Attach calls Close, which also reaps the new child.
    return Attach(fds[0], ReadyTimeoutMs);
}

bool TCrashUiClient::Attach(int Fd, int ReadyTimeoutMs)
{
    {
        // FFd is read and written under FSendLock everywhere; FReader and FKept are not guarded
        // and are reset here for the new connection.
        std::lock_guard lock(FSendLock);
        FFd = Fd;
    }
    FReader = TUiFrameReader();
    FKept.clear();
    if (WaitReady(ReadyTimeoutMs))
        return true;
    Close();
    return false;
}

bool TCrashUiClient::WaitReady(int TimeoutMs)
{
    TUiFrame frame;
    if (ReceiveKind(TUiFrameKind::Ready, frame, TimeoutMs) != rcFrame)
        return false;
    int32_t display = 0;
    // A Ready payload that does not decode, or a display value of 0, makes the start fail.
    return DecodeI32(frame.Payload, display) && display != 0;
}

bool TCrashUiClient::Connected() const
{
    std::lock_guard lock(FSendLock);
    return FFd >= 0;
}

bool TCrashUiClient::Send(TUiFrameKind Kind, std::string_view Payload)
{
    // Encoding happens before the lock is taken; an empty encoding counts as a failure.
    const std::string bytes = EncodeUiFrame(Kind, Payload);
    std::lock_guard lock(FSendLock);
    if (FFd < 0 || bytes.empty())
        return false;
    std::string_view rest(bytes);
    while (!rest.empty()) {
        // MSG_NOSIGNAL makes a send to a gone helper fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(FFd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The reader notices the dead helper on its next read.
            ::shutdown(FFd, SHUT_WR);
            return false;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void TCrashUiClient::Drop()
{
    std::lock_guard lock(FSendLock);
    // shutdown rather than close: FFd stays valid and is not reused, reads see the end of the
    // stream, and Close releases the number later.
    if (FFd >= 0)
        ::shutdown(FFd, SHUT_RDWR);
}

TCrashUiClient::TReceive TCrashUiClient::Receive(TUiFrame &Out, int TimeoutMs)
{
    // Kept frames come first, oldest first and of any kind, before the socket is read.
    if (!FKept.empty()) {
        Out = std::move(FKept.front());
        FKept.pop_front();
        return rcFrame;
    }
    return ReadFrame(Out, TimeoutMs);
}

TCrashUiClient::TReceive TCrashUiClient::ReadFrame(TUiFrame &Out, int TimeoutMs)
{
    // A negative TimeoutMs means no limit; the deadline then goes unused and poll gets -1.
    const auto deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
    int fd;
    {
        std::lock_guard lock(FSendLock);
        fd = FFd;
    }
    if (fd < 0)
        return rcClosed;
    for (;;) {
        // Frames already buffered in FReader are returned before any new read; a framing error
        // drops the connection.
        switch (FReader.Next(Out)) {
        case TUiFrameReader::frFrame:
            return rcFrame;
        case TUiFrameReader::frError:
            Drop();
            return rcClosed;
        case TUiFrameReader::frNeedMore:
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // With a limit, each pass polls only for the time left, so several partial reads cannot
        // stretch the total wait beyond TimeoutMs.
        const int ready = ::poll(&p, 1, TimeoutMs < 0 ? -1 : MsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return rcTimeout;
        char buffer[65536];
        // A poll error other than EINTR skips recv and is handled like a closed connection.
        const ssize_t n = ready < 0 ? -1 : ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream or a receive error shuts the socket, so later sends fail as well.
        if (n <= 0) {
            Drop();
            return rcClosed;
        }
        FReader.Feed(buffer, static_cast<size_t>(n));
    }
}

TCrashUiClient::TReceive TCrashUiClient::ReceiveKind(TUiFrameKind Kind, TUiFrame &Out, int TimeoutMs)
{
    return ReceiveOneOf({Kind}, Out, TimeoutMs);
}

TCrashUiClient::TReceive TCrashUiClient::ReceiveOneOf(std::initializer_list<TUiFrameKind> Kinds, TUiFrame &Out,
                                                      int TimeoutMs)
{
    auto wanted = [&Kinds](const TUiFrame &Frame) {
        return std::find(Kinds.begin(), Kinds.end(), Frame.Kind) != Kinds.end();
    };
    if (const auto kept = std::find_if(FKept.begin(), FKept.end(), wanted); kept != FKept.end()) {
        Out = std::move(*kept);
        FKept.erase(kept);
        return rcFrame;
    }
    const auto deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
    for (;;) {
        // The time left is recomputed for each frame, so unwanted frames arriving do not restart
        // the timeout.
        const TReceive result = ReadFrame(Out, TimeoutMs < 0 ? -1 : MsLeft(deadline));
        if (result != rcFrame || wanted(Out))
            return result;
        // Unwanted frames wait in FKept for later calls; at kMaxKeptFrames the oldest is
        // discarded.
        if (FKept.size() == kMaxKeptFrames)
            FKept.pop_front();
        FKept.push_back(std::move(Out));
    }
}

void TCrashUiClient::DropKept(TUiFrameKind Kind)
{
    // Removes every kept frame of Kind, so an answer left from an abandoned request is not taken
    // for the next one.
    std::erase_if(FKept, [Kind](const TUiFrame &Frame) { return Frame.Kind == Kind; });
}

void TCrashUiClient::Close()
{
    int fd;
    {
        std::lock_guard lock(FSendLock);
        // FFd becomes -1 before the close, so Send, Drop and Connected see a closed client rather
        // than a number that may be reused.
        fd = FFd;
        FFd = -1;
    }
    if (fd >= 0)
        ::close(fd);
    if (FPid <= 0)
        return;
    // The helper ends on EOF; one that does not within a few seconds is stopped.
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(FPid, nullptr, WNOHANG) != 0) {
            FPid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
}

TCrashUiClient &CrashUiClient()
{
    // One client per process, made on first use; BugReportChanged and ShowExceptionUi share it.
    static TCrashUiClient client;
    return client;
}

// The user sits in the helper's dialog meanwhile: no time limit, only the helper's end.
bool PrintOnHelper(TCrashUiClient &Client, const TUiPrint &Request)
{
    if (!Client.Send(TUiFrameKind::Print, EncodePrint(Request)))
        return false;
    TUiFrame frame;
    // Closed frames from other windows are consumed and ignored; only one reporting cwPrint ends
    // the wait with success.
    while (Client.ReceiveKind(TUiFrameKind::Closed, frame, -1) == TCrashUiClient::rcFrame) {
        int32_t what = -1;
        if (DecodeI32(frame.Payload, what) && what == cwPrint)
            return true;
    }
    return false;
}

std::optional<std::string> AskFileNameOnHelper(TCrashUiClient &Client, const TUiSaveAs &Request)
{
    // An empty name, an undecodable payload and a lost helper all give no name.
    Client.DropKept(TUiFrameKind::FileName);
    if (!Client.Send(TUiFrameKind::SaveAs, EncodeSaveAs(Request)))
        return std::nullopt;
    TUiFrame frame;
    std::string name;
    if (Client.ReceiveKind(TUiFrameKind::FileName, frame, -1) != TCrashUiClient::rcFrame ||
        !DecodeText(frame.Payload, name) || name.empty())
        return std::nullopt;
    return name;
}

std::string CaptureOnHelper(TCrashUiClient &Client, const TUiScreenshotRequest &Request, int TimeoutMs)
{
    // A picture that came after an earlier capture was given up is not this one.
    Client.DropKept(TUiFrameKind::ScreenshotData);
    if (!Client.Send(TUiFrameKind::Screenshot, EncodeScreenshotRequest(Request)))
        return {};
    TUiFrame frame;
    std::string bmp;
    // An empty result means no picture: a failed send, a timeout, a lost helper or an undecodable
    // payload.
    if (Client.ReceiveKind(TUiFrameKind::ScreenshotData, frame, TimeoutMs) != TCrashUiClient::rcFrame ||
        !DecodeText(frame.Payload, bmp))
        return {};
    return bmp;
}

void BugReportChanged(const TUiReport &Report)
{
    TCrashUiClient &client = CrashUiClient();
    // A report change made while no helper is connected is not queued.
    if (client.Connected())
        client.Send(TUiFrameKind::Report, EncodeReport(Report));
}

// ----- the box's run

namespace {

// Action: a button ended the box; Reopen: the details button closed it to show the full box; Lost:
// the helper is gone.
enum class TBoxEnd { Action, Reopen, Lost };

class TBoxRun
{
public:
    TBoxRun(TCrashUiClient &Client, TExceptionUiFacts &Facts, const TExceptionUiPorts &Ports)
        : FClient(Client), FFacts(Facts), FPorts(Ports)
    {
    }

    // In assistant mode, a configured assistant ends the run with its own result; without one the
    // full box is shown. Each pass sends the report, then the layout, and waits for a press;
    // Reopen loops with the expanded settings.
    int32_t Run()
    {
        int32_t mode = FFacts.Mode;
        if (mode == bmAssistant) {
            if (std::optional<int32_t> result = RunAssistant())
                return *result;
            mode = bmFull;
        }
        for (;;) {
            // Rebuilt on each pass from the facts and mode; HideSaveButton later edits and resends
            // this copy.
            FBox = BuildBoxInit(FFacts, mode, FPorts.AutoDue);
            if (!FClient.Send(TUiFrameKind::Report, EncodeReport(FFacts.Report)) ||
                !FClient.Send(TUiFrameKind::Init, EncodeInit(FBox)))
                return Console();
            int32_t action = actNone;
            switch (RunBox(action)) {
            case TBoxEnd::Lost:
                return Console();
            case TBoxEnd::Action:
                return action;
            case TBoxEnd::Reopen:
                Expand();
                mode = bmFull;
                break;
            }
        }
    }

    int32_t Console()
    {
        // The fallback whenever the helper cannot show the box: the exception text goes to the
        // console descriptor and actNone is returned.
        WriteAllTo(FPorts.ConsoleFd, ConsoleExceptionText(FFacts));
        return actNone;
    }

private:
    // The box closed through its details button opens again with the report and no countdown.
    void Expand()
    {
        IMESettings &s = *FFacts.Settings;
        s.SetAutoShowBugRep(true);
        s.SetAutoContinue(false);
        s.SetAutoRestart(0);
        s.SetAutoClose(0);
    }

    std::optional<int32_t> RunAssistant()
    {
        std::optional<TUiRunAssistant> assistant = FPorts.GetAssistant ? FPorts.GetAssistant() : std::nullopt;
        if (!assistant)
            return std::nullopt;
        TUiAssistantResult result;
        if (!ExchangeAssistant(FClient, *assistant, result))
            return Console();
        // A cancelled assistant also ends the run with actNone, keeping nothing.
        if (result.Result == 1)
            TakeAssistantResult(*assistant, result);
        return actNone;
    }

    void TakeAssistantResult(const TUiRunAssistant &Assistant, const TUiAssistantResult &Result)
    {
        if (FFacts.Settings)
            KeepAssistantValues(*FFacts.Settings, Assistant, Result);
        for (const auto &[name, value] : Result.SettingWrites)
            WriteSetting(name, value);
        if (FPorts.AssistantDone)
            FPorts.AssistantDone(Result);
    }

    enum class TAssistantEnd { Confirmed, Cancelled, Lost };

    // Send, save and print ask their assistant first (when the settings name one); the box is
    // not top-most meanwhile, so the pages come in front of it.
    TAssistantEnd RunActionAssistant(int32_t Action)
    {
        if (!FPorts.GetActionAssistant)
            return TAssistantEnd::Confirmed;
        std::optional<TUiRunAssistant> assistant = FPorts.GetActionAssistant(Action);
        if (!assistant)
            return TAssistantEnd::Confirmed;
        TUiAssistantResult result;
        // TopMost 0 lowers the box during the assistant and 1 restores it whatever the outcome;
        // both sends' results are ignored.
        FClient.Send(TUiFrameKind::TopMost, EncodeI32(0));
        const bool answered = ExchangeAssistant(FClient, *assistant, result);
        FClient.Send(TUiFrameKind::TopMost, EncodeI32(1));
        if (!answered)
            return TAssistantEnd::Lost;
        if (result.Result != 1)
            return TAssistantEnd::Cancelled;
        TakeAssistantResult(*assistant, result);
        return TAssistantEnd::Confirmed;
    }

    // A name the settings lack is ignored; otherwise the text is converted by the setting's
    // current kind. Example: "12x" gives 12 through strtol, and only "1" or "true" make a boolean
    // true.
    void WriteSetting(const std::string &Name, const std::string &Value)
    {
        IMESettings &s = *FFacts.Settings;
        TSettingValue current;
        if (!s.FindSetting(Name, current))
            return;
        switch (current.Kind) {
        case TSettingKind::Text: s.SetTextByName(Name, Value); break;
        case TSettingKind::Integer: s.SetIntByName(Name, static_cast<int32_t>(std::strtol(Value.c_str(), nullptr, 10))); break;
        case TSettingKind::Boolean: s.SetBoolByName(Name, Value == "1" || Value == "true"); break;
        }
    }

    // A payload that does not decode, or lies outside 0 to kBoxButtonCount-1, is ignored; a press
    // a handler claims gets no default action.
    TBoxEnd RunBox(int32_t &Ended)
    {
        TUiFrame frame;
        for (;;) {
            if (FClient.ReceiveKind(TUiFrameKind::Action, frame, -1) != TCrashUiClient::rcFrame)
                return TBoxEnd::Lost;
            int32_t action = actNone;
            if (!DecodeI32(frame.Payload, action) || action < 0 || action >= kBoxButtonCount)
                continue;
            if (FPorts.CallHandlers && FPorts.CallHandlers(action))
                continue;
            if (action == actSend || action == actSave || action == actPrint) {
                const TAssistantEnd end = RunActionAssistant(action);
                if (end == TAssistantEnd::Lost)
                    return TBoxEnd::Lost;
                if (end == TAssistantEnd::Cancelled)
                    continue;
            }
            switch (action) {
            case actSend:
            case actPrint:
                Perform(action);
                break;
            case actSave:
                // The save button is hidden only after a successful save to an absolute report
                // path.
                if (Perform(action) && AbsoluteReportFile())
                    HideSaveButton();
                break;
            case actShowDetails:
                if (!CloseBox())
                    return TBoxEnd::Lost;
                return TBoxEnd::Reopen;
            // Other buttons close the box first and then run their action; continue only ends the
            // box.
            default:
                if (!CloseBox())
                    return TBoxEnd::Lost;
                if (action != actContinue)
                    Perform(action);
                Ended = action;
                return TBoxEnd::Action;
            }
        }
    }

    bool Perform(int32_t Action) { return FPorts.RunAction ? FPorts.RunAction(Action) : false; }

    bool AbsoluteReportFile() const
    {
        const std::string file = FFacts.Settings->BugRepFile();
        // Absolute means a leading "/" or "\", or a colon as second character, as in "C:".
        return !file.empty() && (file[0] == '/' || file[0] == '\\' || (file.size() > 1 && file[1] == ':'));
    }

    // Saved for good: saving again would only write the same report twice.
    void HideSaveButton()
    {
        FBox.Buttons[actSave].Visible = false;
        FBox.CountdownBtn = actNone;
        FClient.Send(TUiFrameKind::Init, EncodeInit(FBox));
    }

    // The box's own "closed" (a failure message over it answers with one of its own).
    bool CloseBox()
    {
        if (!FClient.Send(TUiFrameKind::CloseBox, {}))
            return false;
        TUiFrame frame;
        // Each Closed frame is waited for up to kCloseTimeoutMs; one from another window is
        // skipped, and an undecodable one is taken as the box's.
        while (FClient.ReceiveKind(TUiFrameKind::Closed, frame, kCloseTimeoutMs) == TCrashUiClient::rcFrame) {
            int32_t what = -1;
            if (!DecodeI32(frame.Payload, what) || what == cwBox) {
                // Presses that came before the box went belong to it, not to the next one.
                FClient.DropKept(TUiFrameKind::Action);
                return true;
            }
        }
        return false;
    }

    TCrashUiClient &FClient;
    TExceptionUiFacts &FFacts;
    const TExceptionUiPorts &FPorts;
    TUiInit FBox;
};

} // namespace

int32_t ShowExceptionUiOn(TCrashUiClient &Client, TExceptionUiFacts &Facts, const TExceptionUiPorts &Ports)
{
    TBoxRun run(Client, Facts, Ports);
    if (!Client.Connected()) {
        // Without a named helper program, this process's own executable is started as the helper.
        const std::string program = Ports.HelperProgram.empty() ? "/proc/self/exe" : Ports.HelperProgram;
        // A failed start, including no Ready frame in time, falls back to console output.
        if (!Client.Start(program))
            return run.Console();
    }
    return run.Run();
}

int32_t ShowExceptionUi(TExceptionUiFacts &Facts, const TExceptionUiPorts &Ports)
{
    return ShowExceptionUiOn(CrashUiClient(), Facts, Ports);
}

} // namespace vyx
