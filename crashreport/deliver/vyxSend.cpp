/*
 * Delivers a bug report by the configured way: SMTP straight to the recipients' mail servers, SMTP
 * through a configured server, or an HTTP upload, falling back to the desktop mail client
 * (sendmail when automatic) and then a mailto link. SendBugReport either hands the request to a
 * thread of its own or builds a TDelivery, whose Run gathers the attachments into a temporary
 * folder, tries the ways in order and reports the outcome through the ports. Background sends are
 * kept in a list guarded by GSendsLock; sends of one exception run one after another by waiting on
 * the earlier send's state. ReapFinishedSends joins the sends that are over, and
 * WaitForBackgroundSends waits for them up to a bound.
 */
#include "crashreport/deliver/vyxSend.h"

#include "crashreport/support/vyxStrings.h"
#include "crashreport/support/vyxZip.h"
#include "crashreport/report/vyxExceptObj.h"
#include "crashreport/report/vyxFields.h"
#include "crashreport/deliver/vyxHttp.h"
#include "crashreport/deliver/vyxReportFile.h"
#include "crashreport/deliver/vyxSmtp.h"
#include "crashreport/deliver/vyxSpawn.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vyx {

namespace {

// Guards replacement of GPorts by SetSendPorts; SendPorts hands out the object itself.
std::mutex GPortsLock;
TSendPorts GPorts;

std::string DefaultTempFolder()
{
    // The folder is made once per process with a random suffix under XDG_RUNTIME_DIR (or /tmp);
    // when mkdtemp fails it stays empty and GatherAttachments attaches nothing.
    static std::once_flag once;
    static std::string folder;
    std::call_once(once, [] {
        const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string pattern = std::string(runtime && *runtime ? runtime : "/tmp") + "/vyxsend-XXXXXX";
        if (mkdtemp(pattern.data()))
            folder = pattern;
    });
    return folder;
}

std::string BaseName(const std::string &Path)
{
    // Both separators count: "a\b/c.zip" gives "c.zip", and a path with neither comes back whole.
    const size_t slash = Path.find_last_of("/\\");
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Subject and body with the exception's message put in (the settings leave "%exceptMsg%" for
// the code that knows the report).
std::string ExpandMailText(std::string Text, const std::string &Report)
{
    // A report without that field puts in an empty text.
    ReplaceText(Text, "%exceptMsg%", GetReportField(Report, "exception message"), false);
    return Text;
}

std::string SenderOf(const IMESettings &Settings, const std::vector<std::string> &Recipients)
{
    // A configured sender wins; otherwise "vyxExcept" plus the first recipient in brackets, and
    // empty when there is neither.
    const std::string from = Settings.MailFrom();
    if (!from.empty() || Recipients.empty())
        return from;
    return "vyxExcept " + BracketAddress(Recipients.front());
}

// One synchronous send. It holds references to the settings, request and ports, so it must not
// outlive SendBugReport's call.
struct TDelivery
{
    IMESettings &Settings;
    const TSendRequest &Request;
    const TSendPorts &Ports;
    TMailMessage Mail;
    std::vector<TPreparedAttachment> Files;
    std::string ReportFile; // the bug-report file itself, when its copy was attached
    std::string TempFolder; // where the attachments were prepared
    std::unique_ptr<ISendProgress> Progress;

    TProgressTexts Texts() const
    {
        return {Settings.MxLookMsg(),   Settings.ConnMsg(),    Settings.AuthMsg(),     Settings.SendMailMsg(),
                Settings.FieldMsg(),    Settings.SendAttMsg(), Settings.SendFinalMsg()};
    }
    // Why the socket way failed, when that is known.
    std::string SocketFailure;

    void GatherAttachments();
    bool SocketWay();
    TSendOutcome MailClientWay();
    TSendOutcome MailtoWay();
    TSendOutcome Run();
};

void TDelivery::GatherAttachments()
{
    // Only a folder from the request or the port is given back through ReleaseTempFolder later;
    // the default folder is kept for the process.
    const bool fromPort = !Request.TempFolder.empty() || Ports.TempFolder;
    const std::string temp = !Request.TempFolder.empty() ? Request.TempFolder
                             : Ports.TempFolder         ? Ports.TempFolder()
                                                        : DefaultTempFolder();
    // Without a usable folder no file is attached at all, the report included.
    if (temp.empty() || !ForceFolder(temp))
        return;
    if (fromPort)
        TempFolder = temp;
    std::vector<TSendAttachment> list;
    if (Settings.AttachBugRep()) {
        const std::string configured = ExpandBugRepFile(Settings);
        const std::string copy = temp + "/" + BaseName(configured);
        bool ready = false;
        if (Settings.AttachBugRepFile()) {
            ReportFile = ResolveBugReportFile(configured);
            const auto &filePorts = ReportFilePorts();
            // The report is in the copy when its entry is: a save may have gone to another
            // file, and the entry stored before the box may have been taken out again (the
            // handling ended while this send was on its way) just before the copy was taken.
            bool inCopy = false;
            const TStoredReport stored = filePorts.StoredReport ? filePorts.StoredReport(Request.Exception) : TStoredReport{};
            // The entry is looked for only when it was stored in this same file; an entry stored
            // elsewhere is not searched for.
            const bool copied = CopyReportFile(ReportFile, copy, stored.File == ReportFile ? stored.Entry : std::string(), inCopy);
            // Without the StoredReport port, the saved mark decides whether the copy already holds
            // the report.
            if (!filePorts.StoredReport)
                inCopy = filePorts.IsReportSaved && filePorts.IsReportSaved(Request.Exception);
            // A missing report is appended to the copy only, so the attachment carries it while
            // the bug-report file stays as it was.
            ready = copied && (inCopy || SaveBugReportWith(copy, Request.Report, Settings));
        }
        if (!ready) {
            // The partial or stale copy goes first, so the fresh file holds only this report and
            // nothing folds into an older copy.
            unlink(copy.c_str());
            ready = SaveBugReportWith(copy, Request.Report, Settings);
        }
        if (ready)
            list.push_back({copy, Settings.BugRepSendAs(), Settings.BugRepZip(), "BugReport"});
    }
    if (!Request.ScreenshotPng.empty())
        list.push_back({Request.ScreenshotPng, Settings.ScrShotSendAs(), Settings.ScrShotZip(), "ScreenShot"});
    TIMEAttachments &extra = Settings.AttachmentList();
    for (int i = 0; i < extra.Count(); ++i) {
        TAttachment a;
        // Entries GetAttachment cannot give are skipped.
        if (extra.GetAttachment(i, a))
            list.push_back({a.File, a.SendAs, a.ZipName, a.FieldName});
    }
    // Attachments sharing a zip name end up packed into one archive.
    Files = PrepareSendAttachments(list, temp);
}

// Why a send failed, in the failure message: the settings' text, then the reason as a
// sentence of its own.
std::string FailureText(const std::string &Message, const std::string &Reason)
{
    // Example: "Sending failed" and "connection refused" give "Sending failed\n\nConnection
    // refused."; an empty reason leaves the message alone.
    if (Reason.empty())
        return Message;
    std::string reason = Reason;
    reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    return Message + "\n\n" + reason + ".";
}

void TellStderr(const std::string &Line)
{
    const std::string text = Line + "\n";
    // One unbuffered write to fd 2; its result is ignored.
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    }
}

// Tries only the first configured socket way, returning false without trying when there is no
// route and the target is not on this machine; SocketFailure receives the callee's reason.
bool TDelivery::SocketWay()
{
    const bool connected = IsInternetConnected(Ports.RouteTable);
    // One bound for the whole way: its lookups, connections and answers together.
    TSocketTimeouts timeouts = Ports.Timeouts;
    // When the ports give no start, the bound counts from now, so every step below shares one
    // deadline.
    if (!timeouts.SendStart)
        timeouts.SendStart = std::chrono::steady_clock::now();
    TSmtpParams smtp;
    smtp.Mail = Mail;
    smtp.Timeouts = timeouts;
    smtp.Dns = Ports.Dns;
    // DNS lookups end at the same deadline as the connections.
    smtp.Dns.Deadline = SendDeadline(timeouts);
    smtp.Progress = Progress.get();
    smtp.Texts = Texts();
    if (Settings.MailAsSmtpServer()) {
        // The servers are found through the recipients, so without recipients or a route there is
        // nothing to try.
        if (Mail.Recipients.empty() || !connected)
            return false;
        const bool sent = SmtpSendToMailServers(smtp, &SocketFailure);
        if (!sent && !SocketFailure.empty())
            TellStderr("The bug report was not sent: " + SocketFailure);
        return sent;
    }
    if (Settings.MailAsSmtpClient()) {
        smtp.Server = Settings.SmtpServer();
        smtp.Port = static_cast<uint16_t>(Settings.SmtpPort());
        smtp.Account = Settings.SmtpAccount();
        smtp.Password = Settings.SmtpPassword();
        // A server on this machine needs no network.
        if (smtp.Server.empty() || !(connected || IsLoopbackHost(smtp.Server)))
            return false;
        // The transfer steps are added before moving past the preparation step that Run added
        // first.
        AddSmtpTransferSteps(smtp, false);
        ProgressNextStep(Progress.get());
        const bool sent = SmtpSendMail(smtp, &SocketFailure);
        if (!sent && !SocketFailure.empty())
            TellStderr("The bug report was not sent: " + SocketFailure);
        return sent;
    }
    if (Settings.UploadViaHttp()) {
        THttpParams http;
        http.Server = Settings.HttpServer();
        http.Port = static_cast<uint16_t>(Settings.HttpPort());
        http.Account = Settings.HttpAccount();
        http.Password = Settings.HttpPassword();
        http.Sender = Mail.Sender;
        http.Timeouts = timeouts;
        http.Progress = Progress.get();
        http.Texts = Texts();
        TIMEFields &fields = Settings.FieldList();
        // Form fields go in the settings' order, then MailFrom when a sender is known, then one
        // file part per prepared attachment.
        for (int i = 0; i < fields.Count(); ++i)
            http.Fields.push_back({fields.ItemName(i), fields.ItemValue(i)});
        if (!Mail.Sender.empty())
            http.Fields.push_back({"MailFrom", Mail.Sender});
        for (const TPreparedAttachment &f : Files)
            http.Files.push_back({f.File, f.SendAs, f.FieldName});
        // The server setting may carry a port; only its host decides whether the network is
        // needed.
        const THttpTarget target = SplitHttpServer(http.Server, http.Port);
        if (target.Host.empty() || !(connected || IsLoopbackHost(target.Host)))
            return false;
        const bool sent = HttpUploadBugReport(http, &SocketFailure);
        if (!sent && !SocketFailure.empty())
            TellStderr("The bug report was not uploaded: " + SocketFailure);
        return sent;
    }
    return false;
}

// Interactively the desktop's composer opens (the user sends, or not: a hand-over); an
// automatic send pipes the message into the local sendmail, whose exit code tells.
TSendOutcome TDelivery::MailClientWay()
{
    // sendmail reads the recipients from the headers (-t) and does not end at a lone dot (-oi);
    // only exit code 0 counts as sent.
    if (Request.Automatic) {
        if (Mail.Recipients.empty())
            return TSendOutcome::Failed;
        std::string text;
        if (!WriteMimeMessage(Mail, "\n", [&text](std::string_view Piece) {
                text += Piece;
                return true;
            }))
            return TSendOutcome::Failed;
        TSpawnResult r = SpawnProgram({"sendmail", "-t", "-oi"}, &text, Ports.ProgramWaitMs);
        // Tried again by its full path when the first could not start, e.g. when it is not on
        // PATH.
        if (!r.Started)
            r = SpawnProgram({"/usr/sbin/sendmail", "-t", "-oi"}, &text, Ports.ProgramWaitMs);
        return r.Exited && r.ExitCode == 0 ? TSendOutcome::Sent : TSendOutcome::Failed;
    }
    std::vector<std::string> argv{"xdg-email", "--utf8", "--subject", Mail.Subject, "--body", Mail.Body};
    for (const TPreparedAttachment &f : Files)
        argv.insert(argv.end(), {"--attach", f.File});
    for (const std::string &r : Mail.Recipients)
        argv.push_back(BareAddress(r));
    const TSpawnResult r = SpawnProgram(argv, nullptr, Ports.ProgramWaitMs);
    // A composer still running when ProgramWaitMs ends counts as handed over, as does one that
    // exited with 0.
    return r.Started && (!r.Exited || r.ExitCode == 0) ? TSendOutcome::HandedOver : TSendOutcome::Failed;
}

TSendOutcome TDelivery::MailtoWay()
{
    // A mailto link carries no attachments.
    const TSpawnResult r =
        SpawnProgram({"xdg-open", MailtoUrl(Mail.Recipients, Mail.Subject, Mail.Body)}, nullptr, Ports.ProgramWaitMs);
    return r.Started && (!r.Exited || r.ExitCode == 0) ? TSendOutcome::HandedOver : TSendOutcome::Failed;
}

TSendOutcome TDelivery::Run()
{
    Mail.Recipients = SplitRecipients(Settings.MailAddr());
    Mail.Sender = SenderOf(Settings, Mail.Recipients);
    Mail.Subject = ExpandMailText(Settings.MailSubj(), Request.Report);
    Mail.Body = ExpandMailText(Settings.MailBody(), Request.Report);
    const bool socketWay = Settings.MailAsSmtpServer() || Settings.MailAsSmtpClient() || Settings.UploadViaHttp();
    // The box is shown for interactive sends, and for automatic ones only when AutoSendBox says
    // so.
    if (Ports.NewProgress)
        Progress = Ports.NewProgress(Settings.SendBoxTitle(), !Request.Automatic || Settings.AutoSendBox());
    ProgressAddStep(Progress.get(), Settings.PrepAttMsg(), 100);
    // Only the socket ways and the mail client carry files, so for the others nothing is prepared.
    if (socketWay || Settings.MailViaMapi())
        GatherAttachments();
    for (const TPreparedAttachment &f : Files)
        Mail.Attachments.push_back({f.File, f.SendAs});

    // The progress box is closed before any mail client or failure box appears.
    TSendOutcome outcome = socketWay && SocketWay() ? TSendOutcome::Sent : TSendOutcome::Failed;
    if (Progress)
        Progress->Close();
    if (outcome == TSendOutcome::Failed && Settings.MailViaMapi())
        outcome = MailClientWay();
    // Automatic sends never open a mailto link: it needs a user to send it.
    if (outcome == TSendOutcome::Failed && Settings.MailViaMailto() && !Request.Automatic)
        outcome = MailtoWay();
    if (outcome == TSendOutcome::Failed && !Request.Automatic && Ports.ShowFailure)
        Ports.ShowFailure(FailureText(Settings.SendFailMsg(), SocketFailure));
    // On a hand-over the folder is kept, because the mail client still reads the attachments from
    // it.
    if (outcome != TSendOutcome::HandedOver && !TempFolder.empty() && Ports.ReleaseTempFolder)
        Ports.ReleaseTempFolder(TempFolder);
    if (outcome == TSendOutcome::Sent) {
        if (Ports.MarkReportSent)
            Ports.MarkReportSent(Request.Exception);
        // ReportFile is set only when the bug-report file itself was attached, so a file never
        // attached is never deleted.
        if (!ReportFile.empty() && Settings.DelBugRepFile())
            unlink(ReportFile.c_str());
    }
    return outcome;
}

char HexDigit(unsigned Value)
{
    // Only the low four bits are used.
    return "0123456789ABCDEF"[Value & 15];
}

// ASCII letters and digits, "-._~" and the characters in AlsoPlain stay; every other byte becomes
// %XX in upper case, so "é" (C3 A9) gives "%C3%A9" and a space "%20".
std::string PercentEncode(std::string_view Text, std::string_view AlsoPlain = {})
{
    std::string out;
    for (unsigned char c : Text) {
        if (std::isalnum(c) && c < 0x80)
            out += static_cast<char>(c);
        else if (std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos ||
                 AlsoPlain.find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else
            out += {'%', HexDigit(c >> 4), HexDigit(c)};
    }
    return out;
}

// After a cut: a UTF-8 character whose escapes were cut short goes as a whole.
void DropBrokenCharacter(std::string &Url)
{
    // Walks the escapes back from the end. Example: "...%E2%82" ends with one continuation byte,
    // and lead E2 needs two, so both escapes go; "...%E2%82%AC" is whole and stays.
    size_t end = Url.size(), continuation = 0;
    while (end >= 3 && Url[end - 3] == '%') {
        const auto byte = static_cast<unsigned char>(std::stoi(Url.substr(end - 2, 2), nullptr, 16));
        if ((byte & 0xC0) != 0x80) {
            const size_t need = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
            if (need != continuation)
                Url.resize(end - 3);
            return;
        }
        // More than three continuation bytes form no character; the text is left as it is.
        if (++continuation > 3)
            return;
        end -= 3;
    }
}

// ----- background sends

// One background send: done once its work is over and its hold on the exception let go.
class TSendThreadState
{
public:
    explicit TSendThreadState(const TIMEException *Owner) : FOwner(Owner) {}
    const TIMEException *Owner() const { return FOwner; }
    pid_t ThreadId() const { return FThreadId; }
    // The kernel thread id, 0 until Begin runs, lets WaitForBackgroundSends skip a caller's own
    // thread.
    void Begin() { FThreadId = static_cast<pid_t>(syscall(SYS_gettid)); }
    void Finish()
    {
        std::lock_guard lock(FLock);
        FDone = true;
        FChanged.notify_all();
    }
    bool Done()
    {
        std::lock_guard lock(FLock);
        return FDone;
    }
    // True when done within Ms.
    bool WaitFor(std::chrono::milliseconds Ms)
    {
        std::unique_lock lock(FLock);
        // The predicate returns at once when already done and ignores spurious wakeups.
        return FChanged.wait_for(lock, Ms, [this] { return FDone; });
    }
    void Wait()
    {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [this] { return FDone; });
    }

private:
    const TIMEException *FOwner; // compared only: the record holds the object itself
    std::atomic<pid_t> FThreadId{0};
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FDone = false;
};

// What the send thread owns; it frees the record when the send is over.
struct TSendThreadRecord
{
    TSendRequest Request;
    // Keeps the exception alive while the thread runs, even when the caller lets it go.
    std::shared_ptr<TIMEException> Exception; // keeps Request.Exception alive
    std::shared_ptr<TSendThreadState> Earlier; // the same exception's send before this one
    std::shared_ptr<TSendThreadState> State;
};

struct TRunningSend
{
    std::thread Thread;
    std::shared_ptr<TSendThreadState> State;
};

std::mutex GSendsLock;
// Never destroyed: a thread object still joinable at the program's end would end it.
std::vector<TRunningSend> &RunningSends()
{
    // Allocated once and never freed, so no destructor runs over still-joinable threads at exit.
    static auto *sends = new std::vector<TRunningSend>;
    return *sends;
}

// Joins the sends that are over (each has only to return).
void ReapFinishedSends()
{
    std::vector<TRunningSend> finished;
    {
        std::lock_guard lock(GSendsLock);
        auto &sends = RunningSends();
        for (auto i = sends.begin(); i != sends.end();) {
            // (never the calling thread itself: it cannot wait for its own end)
            if (i->State->Done() && i->Thread.get_id() != std::this_thread::get_id()) {
                // Moved out and joined only after the lock is released, so other callers of
                // GSendsLock never wait on a join.
                finished.push_back(std::move(*i));
                i = sends.erase(i);
            } else {
                ++i;
            }
        }
    }
    for (TRunningSend &s : finished)
        s.Thread.join();
}

// Called with GSendsLock held. Searches newest first; the send found may be over already, and then
// waiting on it returns at once.
std::shared_ptr<TSendThreadState> LatestSendOf(const TIMEException *Owner)
{
    const auto &sends = RunningSends();
    for (auto i = sends.rbegin(); i != sends.rend(); ++i)
        if (i->State->Owner() == Owner)
            return i->State;
    return nullptr;
}

void SendThreadProc(std::unique_ptr<TSendThreadRecord> Record)
{
    // The record goes first (the exception may end here, on this thread), then the send counts
    // as ended; also when the send throws (the thread's wrapper reports that).
    struct TEnd
    {
        std::unique_ptr<TSendThreadRecord> &Record;
        // A copy of the state, so it survives Record.reset and can still be finished.
        const std::shared_ptr<TSendThreadState> State;
        ~TEnd()
        {
            Record.reset();
            State->Finish();
        }
    } end{Record, Record->State};
    // Begins before waiting, so the thread id is known even while it waits for the earlier send.
    end.State->Begin();
    // One send at a time per exception: both would prepare their attachments in one folder.
    if (Record->Earlier)
        Record->Earlier->Wait();
    // Keeps SendBugReport from starting yet another thread.
    Record->Request.InThread = true;
    SendBugReport(Record->Request);
}

// Hands the send to a thread of its own; false when none could start (the record is then
// dropped and the send runs on the caller).
bool StartBackgroundSend(const TSendRequest &Request, const TSendPorts &Ports)
{
    auto record = std::make_unique<TSendThreadRecord>();
    if (Request.Exception) {
        // weak_from_this locks to null when the exception is not owned by a shared_ptr; the send
        // then runs on the caller.
        record->Exception = Request.Exception->weak_from_this().lock();
        if (!record->Exception)
            return false; // nothing could keep it alive
    }
    record->Request = Request;
    if (record->Request.TempFolder.empty() && Ports.TempFolder)
        record->Request.TempFolder = Ports.TempFolder();
    record->State = std::make_shared<TSendThreadState>(Request.Exception);
    // Called before the lock is taken: it takes GSendsLock itself, and std::mutex cannot be locked
    // twice.
    ReapFinishedSends();
    std::lock_guard lock(GSendsLock);
    if (Request.Exception)
        record->Earlier = LatestSendOf(Request.Exception);
    const std::shared_ptr<TSendThreadState> state = record->State;
    // The thread takes the record out of the slot; a copy of the work holds only the slot.
    auto slot = std::make_shared<std::unique_ptr<TSendThreadRecord>>(std::move(record));
    std::function<void()> work = [slot] { SendThreadProc(std::move(*slot)); };
    std::thread thread;
    try {
        // When no thread starts, the slot and its record die with work, and the send runs on the
        // caller.
        thread = Ports.StartThread ? Ports.StartThread(work) : std::thread(work);
    } catch (const std::exception &) {
        return false;
    }
    if (!thread.joinable())
        return false;
    // Registered while GSendsLock is still held.
    RunningSends().push_back({std::move(thread), state});
    return true;
}

} // namespace

void SetSendPorts(TSendPorts Ports)
{
    std::lock_guard lock(GPortsLock);
    GPorts = std::move(Ports);
}

const TSendPorts &SendPorts()
{
    return GPorts;
}

TSendOutcome SendBugReport(const TSendRequest &Request)
{
    const TSendPorts &ports = SendPorts();
    if (Request.Background && !Request.InThread && StartBackgroundSend(Request, ports))
        return TSendOutcome::Started;
    std::shared_ptr<IMEModuleSettings> process;
    // Settings come from the request, else from the exception, else from the process object, which
    // process keeps alive until Run ends.
    IMESettings *settings = Request.Settings ? Request.Settings : Request.Exception;
    if (!settings) {
        process = ProcessSettings();
        settings = process.get();
    }
    TDelivery delivery{*settings, Request, ports, {}, {}, {}, {}, {}, {}};
    return delivery.Run();
}

// Takes a snapshot of the sends, then waits outside the lock in slices of at most 100 ms, calling
// Heartbeat between them. It stops at the first send still running at the deadline; with BoundMs
// 250 it waits 100, 100 and 50 ms, then checks once more at 0. Sends started after the snapshot
// are not waited for.
bool WaitForBackgroundSends(uint32_t BoundMs, pid_t Skip, const std::function<void()> &Heartbeat)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
    std::vector<std::shared_ptr<TSendThreadState>> states;
    {
        std::lock_guard lock(GSendsLock);
        for (const TRunningSend &s : RunningSends())
            states.push_back(s.State);
    }
    bool allEnded = true;
    for (const auto &state : states) {
        if (Skip != 0 && state->ThreadId() == Skip)
            continue;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (state->WaitFor(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(100))))
                break;
            if (left <= std::chrono::milliseconds(0)) {
                allEnded = false;
                break;
            }
            if (Heartbeat)
                Heartbeat();
        }
        if (!allEnded)
            break;
    }
    ReapFinishedSends();
    return allEnded;
}

std::vector<TPreparedAttachment> PrepareSendAttachments(const std::vector<TSendAttachment> &Attachments,
                                                        const std::string &TempFolder)
{
    std::vector<TPreparedAttachment> out;
    std::vector<std::string> zipsDone;
    // Example: A zipped as "logs.zip", plain B, C zipped as "LOGS.zip" give the archive (A, C) at
    // A's place, then B; zip names are compared ignoring case.
    for (const TSendAttachment &a : Attachments) {
        if (a.ZipName.empty()) {
            out.push_back({a.File, a.SendAs, a.FieldName});
            continue;
        }
        const bool done = std::any_of(zipsDone.begin(), zipsDone.end(),
                                      [&](const std::string &z) { return strcasecmp(z.c_str(), a.ZipName.c_str()) == 0; });
        if (done)
            continue;
        zipsDone.push_back(a.ZipName);
        std::vector<std::string> files, names;
        for (const TSendAttachment &b : Attachments)
            if (strcasecmp(b.ZipName.c_str(), a.ZipName.c_str()) == 0) {
                files.push_back(b.File);
                names.push_back(b.SendAs);
            }
        // Only the last part of the zip name is used, so the archive always lands in TempFolder.
        const std::string zip = TempFolder + "/" + BaseName(a.ZipName);
        // The archive takes the first member's name and field; when it cannot be made, all its
        // members are dropped.
        if (CreateZipFile(zip, files, names))
            out.push_back({zip, a.ZipName, a.FieldName});
    }
    return out;
}

std::string MailtoUrl(const std::vector<std::string> &Recipients, const std::string &Subject,
                      const std::string &Body)
{
    constexpr size_t kLimit = 131072; // one argument of a new program must stay below it
    std::string url = "mailto:";
    for (size_t i = 0; i < Recipients.size(); ++i)
        url += (i ? "," : "") + PercentEncode(BareAddress(Recipients[i]), "@+");
    url += "?subject=" + PercentEncode(Subject) + "&body=" + PercentEncode(Body);
    if (url.size() >= kLimit) {
        // An escape cut short ("%C" of "%C3") is removed first, then any character whose escapes
        // no longer end whole.
        url.resize(kLimit - 1);
        const size_t percent = url.rfind('%');
        if (percent != std::string::npos && percent + 3 > url.size())
            url.resize(percent);
        DropBrokenCharacter(url);
    }
    return url;
}

std::vector<std::string> SplitRecipients(std::string List)
{
    NormaliseRecipients(List);
    std::vector<std::string> out;
    std::istringstream parts(List);
    std::string part;
    // Parts that are empty after trimming are dropped.
    while (std::getline(parts, part, ','))
        if (!TrimmedStr(part).empty())
            out.push_back(TrimmedStr(part));
    return out;
}

bool IsInternetConnected(const std::string &RouteTable)
{
    const char *proxy = std::getenv("http_proxy");
    // A set http_proxy counts as connected without looking at routes.
    if (proxy && *proxy)
        return true;
    std::ifstream table(RouteTable);
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string iface, destination, gateway;
        unsigned flags = 0;
        // Rows read as in /proc/net/route: interface, destination, gateway, hex flags. A default
        // route (destination 00000000) whose flag bit 1 (up) is set means connected; a table that
        // cannot be read means none.
        if (words >> iface >> destination >> gateway >> std::hex >> flags && destination == "00000000" && (flags & 1))
            return true;
    }
    return false;
}

} // namespace vyx
