#pragma once
// The crashed process's side of the crash UI. The windows run in a helper process (the
// program's own executable started with "--crash-ui <fd>"), because a process that has just
// crashed cannot be trusted to run Qt. The helper is started at an exception's first need and
// kept for later ones; it ends when its socket closes.
//
// Writes never raise SIGPIPE and reads wait a bounded time for the helper to answer. A helper
// that cannot be started, dies, sends garbage or says "no display" leaves the console: the
// message and the report on stderr.

#include "crashreport/ui/vyxCrashUiFrames.h"
#include "crashreport/ui/vyxExceptBoxLogic.h"

#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vyx {

inline constexpr int kCrashUiReadyTimeoutMs = 10000;

class TCrashUiClient
{
public:
    TCrashUiClient() = default;
    ~TCrashUiClient();
    TCrashUiClient(const TCrashUiClient &) = delete;
    TCrashUiClient &operator=(const TCrashUiClient &) = delete;

    // Starts Program as the helper (only fds 0-2 and the socket go with it) and waits for its
    // "ready". True when the helper can show windows; otherwise it is let go again.
    bool Start(const std::string &Program, int ReadyTimeoutMs = kCrashUiReadyTimeoutMs);
    // The same over a socket already connected to a helper (the client owns it from now on).
    bool Attach(int Fd, int ReadyTimeoutMs = kCrashUiReadyTimeoutMs);
    bool Connected() const;
    pid_t HelperPid() const { return FPid; }

    // One frame, whole; false (and the connection dropped) when it cannot be written. Any
    // thread may send.
    bool Send(TUiFrameKind Kind, std::string_view Payload);

    enum TReceive { rcFrame, rcTimeout, rcClosed };
    // The next frame within TimeoutMs (negative: no limit): a kept one (below) first. EOF, a
    // read error or a malformed stream is rcClosed, and the connection is dropped. One thread
    // receives at a time.
    TReceive Receive(TUiFrame &Out, int TimeoutMs);
    // The first frame of Kind (or of one of Kinds). Frames of other kinds that come meanwhile
    // are kept, in order, for the calls that look for them later: a box press made while a
    // print or a save dialog is under way is still carried out after it.
    TReceive ReceiveKind(TUiFrameKind Kind, TUiFrame &Out, int TimeoutMs);
    TReceive ReceiveOneOf(std::initializer_list<TUiFrameKind> Kinds, TUiFrame &Out, int TimeoutMs);
    // Forgets the kept frames of Kind: answers to a request given up, presses of a box that is
    // gone.
    void DropKept(TUiFrameKind Kind);

    // Closes the socket (the helper ends on EOF) and reaps the helper.
    void Close();

private:
    bool WaitReady(int TimeoutMs);
    void Drop();
    // The next frame from the socket, past the kept ones.
    TReceive ReadFrame(TUiFrame &Out, int TimeoutMs);

    mutable std::mutex FSendLock;
    int FFd = -1;
    pid_t FPid = -1;
    TUiFrameReader FReader;
    // Frames that came while a call waited for another kind, oldest first (the receiving
    // thread's own).
    std::deque<TUiFrame> FKept;
};

// The process's own client, started by ShowExceptionUi at the first need.
TCrashUiClient &CrashUiClient();

// What the box's buttons do in this process. Each is optional: an empty port is "nothing
// handled, nothing done".
struct TExceptionUiPorts
{
    // The registered exception handlers for a box action (kind 1); true when one claimed it.
    std::function<bool(int32_t Action)> CallHandlers;
    // Carries out send (0), save (1), print (2), restart (5) or close (6). Save answers whether
    // the report was saved.
    std::function<bool(int32_t Action)> RunAction;
    // Mode 1: the assistant of the exception's group, none when the group has none.
    std::function<std::optional<TUiRunAssistant>()> GetAssistant;
    // Send (0), save (1), print (2): the assistant the settings name for the action (SendAssis,
    // SaveAssis, PrintAssis), none when they name none. The action is carried out only when its
    // assistant ends with OK; a cancelled one leaves the box as it was.
    std::function<std::optional<TUiRunAssistant>(int32_t Action)> GetActionAssistant;
    // An assistant (mode 1's or an action's) ended with OK; its values go to the report's header
    // fields, its screenshot and attach choice to the exception.
    std::function<void(const TUiAssistantResult &Result)> AssistantDone;
    TAutoDueFunc AutoDue;
    // Where the console text goes when no window can be shown.
    int ConsoleFd = 2;
    // The helper's program, "/proc/self/exe" when empty.
    std::string HelperProgram;
};

// Shows the exception in the crash UI as its mode asks and runs every pressed button's action
// (handlers first), until a button ends the box. Returns the action that ended it: continue,
// restart or close (restart and close already carried out through RunAction); actNone when no
// box could be shown (the console text was written) or an assistant ran in its place.
int32_t ShowExceptionUi(TExceptionUiFacts &Facts, const TExceptionUiPorts &Ports = {});
// The same over a given client (started already, or started here).
int32_t ShowExceptionUiOn(TCrashUiClient &Client, TExceptionUiFacts &Facts, const TExceptionUiPorts &Ports);

// The helper prints Request (its print dialog first); returns when the helper is done with it.
// False when the helper is gone or did not answer.
bool PrintOnHelper(TCrashUiClient &Client, const TUiPrint &Request);
// The helper's save dialog: the chosen file, none when cancelled or the helper did not answer.
std::optional<std::string> AskFileNameOnHelper(TCrashUiClient &Client, const TUiSaveAs &Request);
// The helper captures the screen (it handles frames in order, so a capture asked for before the
// box shows none of the helper's windows). The picture as BMP bytes; '' when none could be taken
// or the helper did not answer within TimeoutMs.
std::string CaptureOnHelper(TCrashUiClient &Client, const TUiScreenshotRequest &Request,
                            int TimeoutMs = kCrashUiReadyTimeoutMs);

// The report callback: the report builder filled slow items in; an open box shows them.
void BugReportChanged(const TUiReport &Report);

// Writes the whole of Text to Fd (for the console path).
void WriteAllTo(int Fd, std::string_view Text);

} // namespace vyx
