#pragma once
// Delivering a bug report: the attachments are gathered (report, screenshot, extra files, zipped
// where configured), then the ways are tried in a fixed order until one ends the chain:
//   1. one socket way, the first switched on: SMTP to the recipients' own servers, SMTP through
//      the configured server, or the HTTP upload;
//   2. the mail client: interactively xdg-email (it only opens a composer: a hand-over), or,
//      for an automatic send, the message piped into sendmail -t -oi;
//   3. a mailto: link opened with xdg-open (a hand-over; never for an automatic send);
//   4. the failure message (never for an automatic send).
// Only a delivery that is known to have arrived counts as sent (SMTP 250, HTTP 200/302,
// sendmail's exit code 0): then the report is marked sent and, when configured, the report file
// is deleted. A hand-over keeps the file and shows no failure message.

#include "crashreport/deliver/vyxDns.h"
#include "crashreport/deliver/vyxMime.h"
#include "crashreport/deliver/vyxSendProgress.h"
#include "crashreport/deliver/vyxSockets.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vyx {

class IMESettings;
class TIMEException;

// Started: the send goes on in the background (its result is not known yet).
enum class TSendOutcome { Sent, HandedOver, Failed, Started };

struct TSendRequest
{
    std::string Report;
    std::string ScreenshotPng; // a PNG file already written, or ''
    // A background send holds a reference to the exception (it must be one made by
    // TIMEException::Create) until it ended, so the report may end before the send does.
    TIMEException *Exception = nullptr;
    // The settings to send by: these, else the exception's, else the process's. Settings given
    // here for a background send must outlive it (WaitForBackgroundSends).
    IMESettings *Settings = nullptr;
    bool Automatic = false;  // no window, no mail client dialog, no failure message
    bool Background = false; // send on a thread of its own (SendInBackgr)
    bool InThread = false;   // already on that thread
    // Where the attachments are prepared; '' asks the port. A background send asks when it is
    // started, so that a later report's folder is never taken for this one's.
    std::string TempFolder;
};

// Ports to code built elsewhere; set once at start. Each default is noted.
struct TSendPorts
{
    // The reporter's temporary folder (made and private). Default: a folder under
    // $XDG_RUNTIME_DIR (or /tmp) made on first use.
    std::function<std::string()> TempFolder;
    // Called with that folder when the send is over, unless it was handed over (the mail
    // client still reads the attachments from it). Default: the folder stays.
    std::function<void(const std::string &Folder)> ReleaseTempFolder;
    // The progress window (caption, shown?). Default: none.
    std::function<std::unique_ptr<ISendProgress>(const std::string &Caption, bool Show)> NewProgress;
    // The failure message (SendFailMsg). Default: nothing shown.
    std::function<void(const std::string &Text)> ShowFailure;
    // The report was delivered. Default: nothing recorded.
    std::function<void(TIMEException *)> MarkReportSent;
    // Starts a background send's thread. Default: a std::thread, which goes through the
    // reporter's pthread_create stand-in like every thread of the program (entered in the
    // thread list, an exception escaping it reported).
    std::function<std::thread(std::function<void()>)> StartThread;
    // Waits of the socket ways and the DNS servers (tests shorten and redirect them).
    TSocketTimeouts Timeouts;
    TDnsConfig Dns;
    // The routing table that tells whether the machine is connected.
    std::string RouteTable = "/proc/net/route";
    // A hand-over or pipe may take this long to start or finish.
    int ProgramWaitMs = 30000;
};
void SetSendPorts(TSendPorts Ports);
const TSendPorts &SendPorts();

// Sends the report. With Background (and not InThread) the work moves to a thread of its own
// (SendThreadProc) and the result is Started; when no thread can start, the send runs here.
// Sends of one exception run one after the other: a later one waits for the earlier to end.
TSendOutcome SendBugReport(const TSendRequest &Request);

// Waits for the background sends under way, at most BoundMs, calling Heartbeat about every
// 100 ms meanwhile; a send running on thread Skip (the thread whose exception is being
// handled: it waits for the handler, which waits here) is not waited for. True when none of
// the others is left. The program's close and restart wait here before it ends.
bool WaitForBackgroundSends(uint32_t BoundMs, pid_t Skip = 0, const std::function<void()> &Heartbeat = {});

// One file to attach, and where it goes.
struct TSendAttachment
{
    std::string File, SendAs, ZipName, FieldName;
};
struct TPreparedAttachment
{
    std::string File, SendAs, FieldName;
};
// Attachments without a zip name go as they are; those sharing a zip name (without regard to
// case) become one zip of that name in TempFolder, sent under that name with the first one's
// field name. A zip that cannot be written drops its files.
std::vector<TPreparedAttachment> PrepareSendAttachments(const std::vector<TSendAttachment> &Attachments,
                                                        const std::string &TempFolder);

// The mailto: URL: addresses, then subject and body with every byte other than a letter, a
// digit or "-._~" percent-encoded ("&", "=", "#" and "?" too: no text can add fields). Cut to
// below 131072 bytes (the limit of one argument), never inside a "%XX".
std::string MailtoUrl(const std::vector<std::string> &Recipients, const std::string &Subject,
                      const std::string &Body);
// The recipients of a list ("a@x;b@y", "Ann <a@x>, b@y").
std::vector<std::string> SplitRecipients(std::string List);
// A default route in the routing table, or a proxy in http_proxy.
bool IsInternetConnected(const std::string &RouteTable);

} // namespace vyx
